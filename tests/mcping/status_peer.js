'use strict'
// A real game server's status responder on 127.0.0.1 for the ping tests. Argument: createServer
// options as JSON, plus playerCount. Prints one JSON line when listening and one per handshake;
// exits when its standard input closes.
const mc = require('minecraft-protocol')

const options = JSON.parse(process.argv[2] || '{}')
const server = mc.createServer({ 'online-mode': false, host: '127.0.0.1', port: 0, ...options })
if (options.playerCount !== undefined) server.playerCount = options.playerCount

server.on('connection', client => {
  client.on('set_protocol', p => {
    console.log(JSON.stringify({
      handshake: { host: p.serverHost, port: p.serverPort, protocol: p.protocolVersion, nextState: p.nextState }
    }))
  })
})
server.on('listening', () => console.log(JSON.stringify({ port: server.socketServer.address().port })))
server.on('error', err => {
  console.error(err)
  process.exit(1)
})
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
