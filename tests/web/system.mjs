// The whole platform for the browser tests, inside a network namespace of the test's own: the
// real server on its fixed port 8080, nginx rendered from deploy/nginx.conf on 8000 serving the
// built front end, a scripted game server, and Debian's chromium driven by playwright-core.
// PostgreSQL stays outside: the database is reached through a Unix socket, which crosses
// network namespaces, bridged by the outer half of the test (browser_test.mjs).
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { promises as fs, createWriteStream, readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BASE = 'http://127.0.0.1:8000';
const require = createRequire(path.join(ROOT, 'tests', 'web', 'package.json'));
const peersRequire = createRequire(path.join(ROOT, 'tests', 'peers', 'package.json'));

export const { chromium } = require('playwright-core');
export const jwt = peersRequire('jsonwebtoken');

// Every process started here ends with the test: `setpriv --pdeathsig` sends it TERM should this
// process die first (a CTest time-out), and stopAll() ends the rest in order.
const started = [];

export function start(name, cmd, args, { env, log, cwd } = {}) {
  const out = createWriteStream(log);
  const p = spawn('setpriv', ['--pdeathsig', 'TERM', '--', cmd, ...args], {
    env: env ?? process.env,
    cwd,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  p.stdout.pipe(out);
  p.stderr.pipe(out);
  p.exited = once(p, 'exit');
  p.label = name;
  p.log = log;
  started.push(p);
  return p;
}

export async function stop(p, signal = 'SIGTERM') {
  p.critical = false;
  if (p.exitCode === null && p.signalCode === null) {
    p.kill(signal);
    const t = setTimeout(() => p.kill('SIGKILL'), 10_000);
    await p.exited;
    clearTimeout(t);
  }
  return p.exitCode;
}

export async function stopAll() {
  for (const p of started.reverse()) await stop(p).catch(() => {});
}

export function check(cond, what) {
  if (!cond) throw new Error(what);
}

// Waits for `cond` (an observable state) until it holds, while the system's processes live.
export async function waitFor(what, cond, { limit = 30_000, every = 50 } = {}) {
  const deadline = Date.now() + limit;
  for (;;) {
    for (const p of started)
      if (p.exitCode !== null && p.critical) throw new Error(`${p.label} exited (status ${p.exitCode}) while waiting for ${what}; see ${p.log}`);
    let value;
    try {
      value = await cond();
    } catch {
      value = undefined;
    }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

export function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.error) throw r.error;
  return r;
}

export function psql(dbUrl, sql) {
  const r = run('psql', ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', dbUrl], {
    input: sql,
    env: { ...process.env, PGOPTIONS: '-c client_min_messages=warning' },
  });
  if (r.status !== 0) throw new Error(`psql: ${r.stderr.trim()}`);
  return r.stdout.trim();
}

// ---- HTTP through nginx, as another client would ----

export async function api(method, p, { json, token, form, headers = {} } = {}) {
  const h = { ...headers };
  let body;
  if (json !== undefined) {
    h['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  }
  if (form) body = form;
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(`${BASE}${p}`, { method, headers: h, body });
  const buf = Buffer.from(await res.arrayBuffer());
  const text = buf.toString('utf8');
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, headers: res.headers, text, data, body: buf };
}

export async function register(username, email, password) {
  const r = await api('POST', '/api/register', { json: { username, email, password } });
  check(r.status === 201, `register ${username}: ${r.status} ${r.text}`);
}

export async function token(login, password) {
  const r = await api('POST', '/api/login', { json: { login, password } });
  check(r.status === 200, `login ${login}: ${r.status} ${r.text}`);
  return r.data.token;
}

// ---- fixtures ----

// A PNG of `width` x `height` pixels of one colour; `badCrc` damages the header's checksum, and
// `pad` adds an ancillary chunk of that many bytes.
export function png(width, height, [r, g, b, a = 255], { badCrc = false, pad = 0 } = {}) {
  const zlib = require('node:zlib');
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b, a]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  const head = chunk('IHDR', ihdr);
  if (badCrc) head[head.length - 1] ^= 0xff;
  const parts = [Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), head];
  if (pad > 0) parts.push(chunk('tEXt', Buffer.concat([Buffer.from('Comment\0'), Buffer.alloc(pad, 0x61)])));
  parts.push(chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}

// A zip of `files` ({path: Buffer}), made by Debian's zip in `dir`.
export async function zipOf(dir, files) {
  const src = path.join(dir, 'src');
  await fs.rm(src, { recursive: true, force: true });
  for (const [p, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(src, p)), { recursive: true });
    await fs.writeFile(path.join(src, p), content);
  }
  const out = path.join(dir, 'pack.zip');
  await fs.rm(out, { force: true });
  const r = run('zip', ['-q', '-r', '-0', out, '.'], { cwd: src });
  check(r.status === 0, `zip: ${r.stderr}`);
  return readFileSync(out);
}

// ---- the system ----

export async function startSystem(cfg) {
  const { tmp, server, dbUrl } = cfg;
  const r = run('ip', ['link', 'set', 'lo', 'up']);
  check(r.status === 0, `ip link set lo up: ${r.stderr}`);

  const textures = path.join(tmp, 'textures');
  const modpacks = path.join(tmp, 'modpacks');
  await fs.mkdir(textures, { recursive: true, mode: 0o755 });
  await fs.mkdir(modpacks, { recursive: true, mode: 0o755 });
  await fs.chmod(textures, 0o755);
  await fs.chmod(modpacks, 0o755);

  // A game server that answers status pings, with a message of the day in colours.
  const motd = {
    text: '',
    extra: [
      { text: 'Gold ', color: 'gold' },
      { text: 'bold red', bold: true, color: 'red' },
      { text: ' italic', italic: true },
      { text: ' \u00a7aLegacy green' },
      { text: ' <script>window.__injected = 1</script>', color: 'aqua', underlined: true },
    ],
  };
  const peer = start('game server', 'node', [path.join(ROOT, 'tests', 'mcping', 'status_peer.js'), JSON.stringify({ motdMsg: motd, maxPlayers: 20, playerCount: 3, version: '1.20.1' })], {
    env: { ...process.env, NODE_PATH: path.join(ROOT, 'tests', 'peers', 'node_modules') },
    log: path.join(tmp, 'game-server.log'),
  });
  peer.critical = true;
  let peerOut = '';
  peer.stdout.on('data', (d) => (peerOut += d));
  const port = await waitFor('the game server to listen', () => {
    const m = /"port":(\d+)/.exec(peerOut);
    return m && Number(m[1]);
  });
  const gameAddress = `127.0.0.1:${port}`;
  // The poller pings at start-up: the server is in the table before the backend starts.
  psql(dbUrl, `INSERT INTO game_servers (name, address, is_enabled) VALUES ('Colour test <b>not bold</b>', '${gameAddress}', true)`);

  const key = path.join(tmp, 'signing.pem');
  check(run('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', key]).status === 0, 'openssl genpkey');
  const secret = (await import('node:crypto')).randomBytes(32).toString('hex');
  const env = {
    PATH: process.env.PATH,
    DATABASE_URL: dbUrl,
    RSA_PRIVATE_KEY_PATH: key,
    APP_DOMAIN: '127.0.0.1:8000',
    MODPACKS_STORAGE_PATH: modpacks,
    TEXTURES_STORAGE_PATH: textures,
    JWT_SECRET_KEY: secret,
  };
  const serverLog = path.join(tmp, 'server.log');
  const startServer = async (log = serverLog) => {
    const p = start('server', server, [], { env, log });
    p.critical = true;
    await waitFor('the server to answer /health', async () => (await fetch('http://127.0.0.1:8080/health')).status === 200);
    return p;
  };
  const backend = await startServer();

  const nginxDir = path.join(tmp, 'nginx');
  await fs.mkdir(path.join(nginxDir, 'tmp'), { recursive: true });
  const conf = run(path.join(ROOT, 'deploy', 'render-nginx-conf'), ['--standalone', nginxDir], {
    env: {
      ...process.env,
      TEXTURES_STORAGE_PATH: textures,
      MODPACKS_STORAGE_PATH: modpacks,
      NGINX_LISTEN: '127.0.0.1:8000',
      NGINX_UPSTREAMS: '127.0.0.1:8080',
      NGINX_WEB_ROOT: path.join(tmp, 'web'),
    },
  });
  check(conf.status === 0, `render-nginx-conf: ${conf.stderr}`);
  await fs.writeFile(path.join(nginxDir, 'nginx.conf'), conf.stdout);
  const nginx = start('nginx', 'nginx', ['-p', nginxDir, '-c', path.join(nginxDir, 'nginx.conf'), '-e', path.join(nginxDir, 'error.log')], {
    log: path.join(nginxDir, 'stderr.log'),
  });
  nginx.critical = true;
  await waitFor('nginx to serve /', async () => (await fetch(`${BASE}/`)).status === 200);

  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  // Playwright starts the browser headless, with a new empty profile directory, and adds
  // --no-sandbox itself (needed as root).
  const browser = await chromium.launch({ executablePath: cfg.chromium, args, headless: true });

  return {
    browser,
    secret,
    gameAddress,
    serverLog,
    backend,
    startServer,
    nginx,
    env,
    textures,
    logs: () => [serverLog, path.join(nginxDir, 'error.log'), path.join(tmp, 'game-server.log')],
  };
}
