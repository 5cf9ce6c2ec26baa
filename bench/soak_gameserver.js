'use strict'
// A game server for bench/soak: the real protocol library answering the server-list ping on
// 127.0.0.1. Arguments: the message of the day and the slot count. Prints {"port": N} once it
// listens; ends on SIGTERM. bench/soak silences it with SIGSTOP: the kernel still accepts
// connections for it, and nothing answers them.
const mc = require('minecraft-protocol')

const [motd, maxPlayers] = process.argv.slice(2)
const server = mc.createServer({
  'online-mode': false,
  host: '127.0.0.1',
  port: 0,
  motd: motd || 'A soak server',
  maxPlayers: Number(maxPlayers || 20)
})
server.on('listening', () => console.log(JSON.stringify({ port: server.socketServer.address().port })))
server.on('error', err => {
  console.error(err)
  process.exit(1)
})
process.on('SIGTERM', () => process.exit(0))
