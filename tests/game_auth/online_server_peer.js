// Real game servers in online mode and real game clients (minecraft-protocol), all of whose
// session calls go to the platform under test: BASE + ROOT (the API root a launcher is given).
// Prints one JSON line with what the servers and clients saw; session_test's peer test reads it.
'use strict'

const crypto = require('crypto')
const ygg = require('yggdrasil')

const { BASE, ROOT, PASS } = process.env
const sessionHost = BASE + ROOT + '/sessionserver'
const authHost = BASE + ROOT + '/authserver'
const version = '1.16.5'

// The game library asks `yggdrasil.server` for its session client on both sides; the one it gets
// talks to the platform. A client may be told to go on after a refused join (as a cheating client
// would) or to join with another server's key.
const plans = {} // profile id -> { ignoreRefusal, serverKey }
const joins = [] // { profile, ok } per join call
const realServer = ygg.server
ygg.server = (options) => {
  const s = realServer({ ...options, host: sessionHost })
  return {
    hasJoined: s.hasJoined,
    join (token, profile, serverId, secret, key, cb) {
      const plan = plans[profile] || {}
      s.join(token, profile, serverId, secret, plan.serverKey || key, (err, data) => {
        joins.push({ profile, ok: !err })
        cb(plan.ignoreRefusal ? null : err, data)
      })
    }
  }
}
const mc = require('minecraft-protocol')

function within (ms, what, promise) {
  let timer
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no ' + what + ' within ' + ms + ' ms')), ms)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

function startServer () {
  const server = mc.createServer({ 'online-mode': true, host: '127.0.0.1', port: 0, version, hideErrors: true })
  server.admitted = []
  server.on('login', (client) => {
    server.admitted.push({ uuid: client.uuid, username: client.username, properties: client.profile.properties })
    client.end('see you')
  })
  return within(10000, 'listening server', new Promise((resolve) => server.on('listening', () => resolve(server))))
}

// Connects a client and resolves with how its connection ended: the disconnect reason sent by the
// server while logging in (a kick), whether it reached the game, and its errors.
function connect (server, options) {
  const client = mc.createClient({
    host: '127.0.0.1',
    port: server.socketServer.address().port,
    version,
    auth: 'mojang',
    authServer: authHost,
    sessionServer: sessionHost,
    profilesFolder: false,
    hideErrors: true,
    ...options
  })
  const outcome = { kicked: null, played: false, errors: [] }
  client.on('error', (e) => outcome.errors.push(String(e && e.message)))
  client.on('disconnect', (p) => { outcome.kicked = p.reason })
  client.on('state', (s) => { if (s === 'play') outcome.played = true })
  return within(20000, 'end of a client', new Promise((resolve) => client.on('end', () => resolve(outcome))))
}

async function post (path, body) {
  const r = await fetch(BASE + ROOT + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
  return { status: r.status, body: r.status === 204 ? null : await r.json() }
}

function publicDer (server) {
  const pem = server.serverKey.exportKey('pkcs8-public-pem')
  return Buffer.from(pem.split('\n').filter((l) => !l.startsWith('-----')).join(''), 'base64')
}

(async () => {
  const out = {}
  const root = await (await fetch(BASE + ROOT + '/')).json()
  out.serverName = root.meta.serverName
  const first = await startServer()
  const second = await startServer()

  // A player logging in with the platform's credentials, then joining the first server.
  out.honest = await connect(first, { username: 'Steve_01', password: PASS })
  out.admitted = first.admitted.slice()
  out.verified = first.admitted.map((p) => {
    const t = p.properties.find((x) => x.name === 'textures')
    return crypto.verify('RSA-SHA1', Buffer.from(t.value, 'ascii'), root.signaturePublickey, Buffer.from(t.signature, 'base64'))
  })
  out.textures = first.admitted.map((p) => JSON.parse(Buffer.from(p.properties.find((x) => x.name === 'textures').value, 'base64').toString()))

  // A launcher's stored token: validated first; a stale one is refreshed or replaced by a login.
  const login = await post('/authserver/authenticate', { username: 'Steve_01', password: PASS, clientToken: 'peer' })
  const id = login.body.selectedProfile.id
  out.stored = await connect(first, { username: 'Steve_01', session: { accessToken: login.body.accessToken, clientToken: 'peer', selectedProfile: login.body.selectedProfile } })
  const refreshed = await post('/authserver/refresh', { accessToken: login.body.accessToken, clientToken: 'peer' })
  out.refreshedStatus = refreshed.status
  out.stale = await connect(first, { username: 'Steve_01', password: PASS, session: { accessToken: login.body.accessToken, clientToken: 'peer', selectedProfile: login.body.selectedProfile } })
  out.admittedCount = first.admitted.length

  // A client that goes on although its join was refused is kicked by the server.
  const alex = await post('/authserver/authenticate', { username: 'Alex', password: PASS })
  plans[alex.body.selectedProfile.id] = { ignoreRefusal: true }
  out.refused = await connect(first, { username: 'Alex', skipValidation: true, session: { accessToken: 'never issued', clientToken: 'x', selectedProfile: alex.body.selectedProfile } })
  out.refusedJoin = joins.filter((j) => j.profile === alex.body.selectedProfile.id)

  // A join made for the first server does not admit the player to the second.
  plans[id] = { serverKey: publicDer(first) }
  out.wrongServer = await connect(second, { username: 'Steve_01', skipValidation: true, session: { accessToken: refreshed.body.accessToken, clientToken: 'peer', selectedProfile: refreshed.body.selectedProfile } })
  out.wrongServerJoin = joins[joins.length - 1]
  out.secondAdmitted = second.admitted.length
  out.firstAdmitted = first.admitted.length

  first.close()
  second.close()
  console.log(JSON.stringify(out))
  process.exit(0)
})().catch((e) => { console.error(e); process.exit(1) })
