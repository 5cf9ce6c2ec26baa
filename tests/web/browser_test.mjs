#!/usr/bin/env node
// The web front end in a real browser, against the real system: build/server, PostgreSQL, nginx
// rendered from deploy/nginx.conf serving the front end built from web/, and a scripted game
// server that the real poller pings.
//
//   node tests/web/browser_test.mjs SERVER_BINARY SCREENSHOT_DIR
//
// TEST_PG_URL names a PostgreSQL superuser (scripts/test sets it); CHROMIUM may name the browser
// (default: chromium on PATH). Needs root, for a network namespace of its own in which the
// server keeps its fixed port 8080 clear of other tests. A failing test leaves a screenshot of
// its page in SCREENSHOT_DIR.
//
// This half prepares what must be reached from outside the namespace (the database, through a
// Unix socket bridged to TEST_PG_URL), builds the front end, and runs the other half
// (tests.mjs) inside the namespace.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, psql, run, waitFor } from './system.mjs';

const DB_NAME = 'web_browser';

function cannotRun(why) {
  console.log(`error: this test cannot run here: ${why}`);
  process.exit(1);
}

function which(cmd) {
  const r = run('sh', ['-c', `command -v "$1"`, 'sh', cmd]);
  return r.status === 0 ? r.stdout.trim() : null;
}

const [serverArg, shotsArg] = process.argv.slice(2);
if (!serverArg || !shotsArg) {
  console.log('usage: browser_test.mjs SERVER_BINARY SCREENSHOT_DIR');
  process.exit(2);
}
const server = path.resolve(serverArg);
const shots = path.resolve(shotsArg);

if (process.getuid?.() !== 0) cannotRun('it must run as root, to make a network namespace');
for (const [tool, pkg] of Object.entries({ unshare: 'util-linux', setpriv: 'util-linux', ip: 'iproute2', nginx: 'nginx', socat: 'socat', psql: 'postgresql-client-15', openssl: 'openssl', zip: 'zip' }))
  if (!which(tool)) cannotRun(`${tool} is missing (Debian package ${pkg})`);
const browserPath = process.env.CHROMIUM || which('chromium') || which('chromium-browser');
if (!browserPath) cannotRun('chromium is missing (Debian package chromium), or set CHROMIUM to the browser');
if (!existsSync(server)) cannotRun(`no server binary at ${server}`);
const adminUrl = process.env.TEST_PG_URL ?? '';
if (!/^postgres(ql)?:\/\//.test(adminUrl)) cannotRun('TEST_PG_URL must name the test PostgreSQL server as a URL');
for (const [dir, pkg] of [['tests/web', 'playwright-core'], ['tests/peers', 'minecraft-protocol'], ['tests/peers', 'jsonwebtoken'], ['web', 'esbuild']])
  if (!existsSync(path.join(ROOT, dir, 'node_modules', pkg))) cannotRun(`${dir}/node_modules/${pkg} is missing: scripts/test installs it (npm ci in ${dir})`);
if (run('unshare', ['--net', '--', 'true']).status !== 0) cannotRun('unshare --net failed');

const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'web-test-'));
// nginx's workers run as nobody: what they serve must be readable by others.
await fs.chmod(tmp, 0o755);
await fs.mkdir(shots, { recursive: true });
const children = [];
let status = 1;

async function cleanUp() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await Promise.all(children.map((c) => (c.exitCode === null ? once(c, 'exit') : null)));
  try {
    psql(adminUrl, `DROP DATABASE IF EXISTS "${DB_NAME}" WITH (FORCE)`);
  } catch {
    /* the server may be gone */
  }
  await fs.rm(tmp, { recursive: true, force: true });
}

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.on(sig, async () => {
    await cleanUp();
    process.exit(128 + os.constants.signals[sig]);
  });

try {
  const dbAdmin = new URL(adminUrl);
  psql(adminUrl, `DROP DATABASE IF EXISTS "${DB_NAME}" WITH (FORCE)`);
  psql(adminUrl, `CREATE DATABASE "${DB_NAME}"`);
  dbAdmin.pathname = `/${DB_NAME}`;
  const loaded = run('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', dbAdmin.toString(), '-f', path.join(ROOT, 'db', 'schema.sql')]);
  if (loaded.status !== 0) throw new Error(`loading the schema: ${loaded.stderr}`);

  // The database as the namespace sees it: a Unix socket bridged to TEST_PG_URL's server.
  const info = psql(adminUrl, "SELECT coalesce(host(inet_server_addr()), '') || '|' || current_setting('port') || '|' || current_user");
  const [pgHost, pgPort, pgUser] = info.split('|');
  let socketDir = path.join(tmp, 'pg');
  let socketPort = '5432';
  if (pgHost) {
    await fs.mkdir(socketDir, { mode: 0o755 });
    const bridge = spawn('setpriv', ['--pdeathsig', 'TERM', '--', 'socat', `UNIX-LISTEN:${socketDir}/.s.PGSQL.5432,fork,perm=0666`, `TCP:${pgHost}:${pgPort}`], { stdio: 'ignore' });
    children.push(bridge);
    await waitFor('the database bridge', () => existsSync(`${socketDir}/.s.PGSQL.5432`));
  } else {
    socketDir = psql(adminUrl, "SELECT current_setting('unix_socket_directories')").split(',')[0];
    socketPort = pgPort;
  }
  const q = (v) => `'${v.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
  let dbUrl = `host=${q(socketDir)} port=${socketPort} user=${q(pgUser)} dbname=${DB_NAME} sslmode=disable`;
  if (dbAdmin.password) dbUrl += ` password=${q(decodeURIComponent(dbAdmin.password))}`;

  // The front end exactly as the scripts build it.
  const built = run('node', [path.join(ROOT, 'web', 'build.mjs'), '--outdir', path.join(tmp, 'web')]);
  if (built.status !== 0) throw new Error(`building the front end: ${built.stdout}${built.stderr}`);

  const cfg = { tmp, server, dbUrl, shots, chromium: browserPath };
  const inner = spawn(
    'setpriv',
    ['--pdeathsig', 'TERM', '--', 'unshare', '--net', '--', process.execPath, '--test-reporter=spec', path.join(ROOT, 'tests', 'web', 'tests.mjs')],
    { stdio: 'inherit', env: { ...process.env, WEB_TEST_CONFIG: JSON.stringify(cfg) } },
  );
  children.push(inner);
  const [code] = await once(inner, 'exit');
  status = code ?? 1;
} catch (err) {
  console.log(`error: ${err.stack ?? err}`);
  status = 1;
} finally {
  await cleanUp();
}
process.exit(status);
