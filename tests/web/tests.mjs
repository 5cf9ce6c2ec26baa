// The browser tests proper, run by browser_test.mjs inside a network namespace of their own.
// Each test opens a fresh browser context; a test fails on any console error or page error it
// did not expect, and saves a screenshot of its page when it fails.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BASE, ROOT, api, jwt, png, psql, register, run, startSystem, stop, stopAll, token, waitFor, zipOf } from './system.mjs';

const cfg = JSON.parse(process.env.WEB_TEST_CONFIG ?? '{}');
const PASSWORD = 'correct horse battery';
let sys;

before(async () => {
  sys = await startSystem(cfg);
});

after(async () => {
  await sys?.browser.close().catch(() => {});
  await stopAll();
  if (process.exitCode) {
    for (const log of sys?.logs() ?? []) {
      const text = await fs.readFile(log, 'utf8').catch(() => '');
      console.log(`---- ${path.basename(log)} (last lines) ----\n${text.slice(-3000)}`);
    }
  }
});

const sql = (s) => psql(cfg.dbUrl, s);

// A test with a page of its own. `allow` lists (or a function gives) the HTTP statuses whose
// failed fetches the browser may log as console errors (a refusal the test provokes on purpose);
// anything else in the console fails the test.
function browserTest(name, opts, fn) {
  if (typeof opts === 'function') [fn, opts] = [opts, {}];
  test(name, async (t) => {
    const context = await sys.browser.newContext({
      viewport: opts.viewport ?? { width: 1280, height: 900 },
      colorScheme: opts.colorScheme ?? 'light',
      reducedMotion: opts.reducedMotion ?? 'no-preference',
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
    context.setDefaultTimeout(15_000);
    const page = await context.newPage();
    const problems = [];
    const allowed = new Set(typeof opts.allow === 'function' ? await opts.allow() : opts.allow ?? []);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const status = /status of (\d{3})/.exec(m.text());
      if (status && allowed.has(Number(status[1]))) return;
      problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    try {
      await fn(t, page, context);
      assert.deepEqual(problems, [], 'no console errors');
    } catch (err) {
      const file = path.join(cfg.shots, `${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 80)}.png`);
      await page
        .screenshot({ path: file, fullPage: true })
        .then(() => console.log(`# screenshot of the failed page: ${file}`))
        .catch(() => {});
      if (problems.length) console.log(`# console of the failed page:\n${problems.join('\n')}`);
      throw err;
    } finally {
      await context.close();
    }
  });
}

async function uiLogin(page, login, password) {
  await page.goto(`${BASE}/#/login`);
  await page.getByLabel('Username or e-mail address').fill(login);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(/#\/account$/);
}

const fieldError = (page, field) => page.locator(`[data-field="${field}"] .field-error`);

// A stored session, as a login would leave it, in place before the page's first script runs.
async function seedSession(context, tok, username) {
  await context.addInitScript(
    ([tok, username]) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('platform.session', JSON.stringify({ token: tok, username }));
    },
    [tok, username],
  );
}

async function clipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// ---- nginx ----

test('nginx serves the front end at / with its header, compressed, and the API beside it', async () => {
  const home = await api('GET', '/', { headers: { 'Accept-Encoding': 'gzip' } });
  assert.equal(home.status, 200);
  assert.equal(home.headers.get('x-authlib-injector-api-location'), '/api/yggdrasil/');
  assert.match(home.headers.get('content-type'), /^text\/html/);
  assert.match(home.headers.get('content-security-policy'), /script-src 'self'/);
  // fetch decompresses; the raw answer says how it travelled.
  const raw = run('curl', ['-s', '-D', '-', '-o', '/dev/null', '-H', 'Accept-Encoding: gzip', `${BASE}/`]).stdout;
  assert.match(raw, /content-encoding: gzip/i);
  const script = /src="(\/assets\/main-[A-Z0-9]+\.js)"/.exec(home.text)?.[1];
  assert.ok(script, 'the document names its script');
  const js = run('curl', ['-s', '-D', '-', '-o', '/dev/null', '-H', 'Accept-Encoding: gzip', `${BASE}${script}`]).stdout;
  assert.match(js, /^HTTP\/1\.1 200/);
  assert.match(js, /content-type: application\/javascript/i);
  assert.match(js, /content-encoding: gzip/i);
  assert.match(js, /cache-control: public, max-age=31536000, immutable/i);

  const health = await api('GET', '/health');
  assert.equal(health.text, 'OK');
  const servers = await api('GET', '/api/servers');
  assert.equal(servers.status, 200);
  assert.ok(Array.isArray(servers.data));
  const unknown = await api('GET', '/api/no-such-route');
  assert.equal(unknown.status, 404);
  assert.equal(unknown.text.trim(), '404 page not found', 'the backend, not nginx, answers API paths');
  const auth = await api('POST', '/authserver/authenticate', { json: {} });
  assert.notEqual(auth.status, 404, 'the game login reaches the backend');
  const file = await api('GET', `/files/textures/${'0'.repeat(40)}`);
  assert.equal(file.status, 404);
  const asset = await api('GET', '/assets/missing.js');
  assert.equal(asset.status, 404);
});

// ---- the server list ----

browserTest('the server list shows what the real poller stored, MOTD colours and styles included', async (t, page) => {
  // The poller pinged the game server at start-up.
  await waitFor(
    'the poller to store the game server',
    async () => (await fs.readFile(sys.serverLog, 'utf8')).includes('"msg":"Poller: successfully polled server"'),
  );
  const stored = sql("SELECT version_name || '|' || player_count || '|' || max_players || '|' || ping_backend_server FROM game_servers WHERE address = '" + sys.gameAddress + "'");
  const [version, players, max] = stored.split('|');
  assert.equal(players, '3');

  // The home page formats its times without Intl, whose first use costs a cold page tens of
  // milliseconds before the list shows.
  await page.addInitScript(() => {
    const Real = Intl.DateTimeFormat;
    window.__intlDates = 0;
    Intl.DateTimeFormat = function (...args) {
      window.__intlDates++;
      return new Real(...args);
    };
  });
  await page.goto(`${BASE}/`);
  const card = page.locator('.server-card', { hasText: 'Colour test' });
  await card.waitFor();
  assert.equal(await page.evaluate(() => window.__intlDates), 0);
  // The name is text: its markup shows as written.
  assert.equal(await card.locator('.server-name').textContent(), 'Colour test <b>not bold</b>');
  assert.equal(await card.locator('.server-name b').count(), 0);
  assert.equal(await card.locator('.status').textContent(), 'Online');
  // Online since the poller's first answer, today.
  assert.match(await card.locator('.since').textContent(), /^Online since \d\d:\d\d$/);
  assert.equal(await card.locator('.players').textContent(), `${players} / ${max}`);
  assert.equal(await card.locator('.version').textContent(), version);
  assert.match(await card.locator('.latency').textContent(), /^\d+ ms$/);

  const style = (text) =>
    card.locator('.motd span', { hasText: text }).first().evaluate((el) => {
      const s = getComputedStyle(el);
      return { color: s.color, weight: s.fontWeight, italic: s.fontStyle, line: s.textDecorationLine };
    });
  assert.deepEqual(await style('Gold'), { color: 'rgb(255, 170, 0)', weight: '400', italic: 'normal', line: 'none' });
  const bold = await style('bold red');
  assert.equal(bold.color, 'rgb(255, 85, 85)');
  assert.equal(bold.weight, '700');
  assert.equal((await style('italic')).italic, 'italic');
  assert.equal((await style('Legacy green')).color, 'rgb(85, 255, 85)');
  const scripted = await style('<script>');
  assert.equal(scripted.color, 'rgb(85, 255, 255)');
  assert.equal(scripted.line, 'underline');
  assert.equal(await card.locator('.motd script').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  // No escape character is left in the text.
  assert.doesNotMatch(await card.locator('.motd').textContent(), /\u001b|\[\d*m/);

  await card.getByRole('button', { name: `Copy the address ${sys.gameAddress}` }).click();
  await card.getByText('Copied').waitFor();
  assert.equal(await clipboard(page), sys.gameAddress);
});

browserTest(
  'a list of 500 servers with hostile names and every MOTD sequence stays whole at phone width',
  { viewport: { width: 360, height: 740 } },
  async (t, page) => {
    const esc = "chr(27) || '['";
    const codes = ['30', '31', '32', '33', '34', '35', '36', '37', '90', '91', '92', '93', '94', '95', '96', '97'];
    const every = codes.map((c) => `${esc} || '${c}mC${c} ' `).join(' || ');
    const styles = `${esc} || '1mB ' || ${esc} || '3mI ' || ${esc} || '4mU ' || ${esc} || '9mS ' || ${esc} || '0mR ' || ${esc} || 'mE ' || ${esc} || '1;mX ' || ${esc} || '1;3;4;9;96mall' || ${esc} || '0m'`;
    // Sequences the backend never writes but a game server's own text may carry.
    const raw = `chr(27) || ']8;;javascript:alert(1)' || chr(7) || 'link' || chr(27) || ']8;;' || chr(7) || ${esc} || '38;2;1;2;3mtrue' || ${esc} || '2J' || chr(7)`;
    sql(`
      INSERT INTO game_servers (name, address, is_enabled, last_polled_at, online_since, offline_since, motd, player_count, max_players, version_name, ping_backend_server)
      SELECT CASE i % 5
               WHEN 0 THEN repeat('W', 400)
               WHEN 1 THEN '<img src=x onerror="window.__injected=1">' || i
               WHEN 2 THEN repeat('long name ', 40) || i
               ELSE 'bulk ' || i END,
             CASE WHEN i % 5 = 3 THEN repeat('a', 300) || '.example.com:25565' ELSE '127.0.0.1:1' END,
             true,
             CASE i % 3 WHEN 0 THEN now() WHEN 1 THEN now() - interval '3 hours' ELSE NULL END,
             CASE i % 3 WHEN 0 THEN now() - interval '1 hour' END,
             CASE i % 3 WHEN 1 THEN now() - interval '3 hours' END,
             CASE i % 4
               WHEN 0 THEN ${every} || ${styles}
               WHEN 1 THEN ${raw}
               WHEN 2 THEN repeat(${esc} || '93mlong motd ', 600)
               ELSE '<b>markup</b> &amp; ' || chr(10) || 'second line' END,
             i, 100, '<i>1.20</i>', i
      FROM generate_series(1, 500) AS i`);
    try {
      await page.goto(`${BASE}/`);
      await page.locator('.server-card').nth(500).waitFor();
      assert.equal(await page.locator('.server-card').count(), 501);
      assert.match(await page.locator('.summary').textContent(), /^501 servers, \d+ online/);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      assert.equal(await page.locator('.server-list img, .server-list b, .server-list i, .server-list a').count(), 0);
      assert.ok((await page.getByText('<img src=x onerror="window.__injected=1">1', { exact: true }).count()) === 1);
      assert.ok((await page.getByText('<b>markup</b> &amp;', { exact: false }).count()) > 0);
      // Nothing wider than the phone's screen.
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 360, `the page is ${width}px wide at a 360px screen`);
      for (const c of ['black', 'dark-blue', 'dark-green', 'dark-aqua', 'dark-red', 'dark-purple', 'gold', 'gray', 'dark-gray', 'blue', 'green', 'aqua', 'red', 'light-purple', 'yellow', 'white'])
        assert.ok((await page.locator(`.motd .mc-${c}`).count()) > 0, `colour ${c} is shown`);
      for (const s of ['bold', 'italic', 'underline', 'strike']) assert.ok((await page.locator(`.motd .mc-${s}`).count()) > 0, `style ${s} is shown`);
      // A reset ends every style; an empty code (the backend's colour outside the sixteen) is no
      // code at all: after ESC[m nothing is set, after ESC[1;m bold is.
      const after = await page.locator('.motd', { hasText: 'C30 ' }).first().evaluate((el) => {
        const find = (t) => [...el.childNodes].find((n) => n.textContent === t);
        const cls = (n) => (n && n.nodeType === 1 ? n.className : '');
        return { r: cls(find('R ')), e: cls(find('E ')), x: cls(find('X ')), all: cls(find('all')) };
      });
      assert.deepEqual(after, { r: '', e: '', x: 'mc-bold', all: 'mc-aqua mc-bold mc-italic mc-underline mc-strike' });
      const rawMotd = await page.locator('.motd', { hasText: 'true' }).first().textContent();
      assert.equal(rawMotd, 'linktrue');
      assert.ok((await page.locator('.status', { hasText: 'Offline' }).count()) > 0);
      assert.ok((await page.locator('.status', { hasText: 'Unknown' }).count()) > 0);
      // Since when, as the poller stored it.
      assert.ok((await page.locator('.since', { hasText: /^Online since \d\d:\d\d$/ }).count()) > 0);
      assert.ok((await page.locator('.since', { hasText: /^Offline since .+, last answered 3 hours ago$/ }).count()) > 0);
    } finally {
      sql("DELETE FROM game_servers WHERE address <> '" + sys.gameAddress + "'");
    }
  },
);

browserTest('the server list refreshes every minute without a reload', async (t, page) => {
  await page.clock.install();
  await page.goto(`${BASE}/`);
  await page.locator('.server-card', { hasText: 'Colour test' }).waitFor();
  await page.evaluate(() => (window.__samePage = true));
  sql("UPDATE game_servers SET name = 'Renamed while open' WHERE address = '" + sys.gameAddress + "'");
  try {
    await page.clock.fastForward('00:59');
    assert.equal(await page.getByText('Renamed while open').count(), 0, 'not before the minute');
    await page.clock.fastForward('00:02');
    await page.getByText('Renamed while open').waitFor();
    assert.equal(await page.evaluate(() => window.__samePage), true, 'the page was not reloaded');
  } finally {
    sql("UPDATE game_servers SET name = 'Colour test <b>not bold</b>' WHERE address = '" + sys.gameAddress + "'");
  }
});

// ---- accounts ----

browserTest('sign up shows each refusal under its field, then logs in; log out, log in by e-mail', { allow: [400, 401, 409] }, async (t, page) => {
  await page.goto(`${BASE}/#/signup`);
  const form = async (username, email, password) => {
    await page.getByLabel('Username').fill(username);
    await page.getByLabel('E-mail address').fill(email);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign up' }).click();
  };
  const cases = [
    ['ab', 'ok@example.com', PASSWORD, 'username', /3 to 16 characters/],
    ['Good_Name', 'not-an-email', PASSWORD, 'email', /does not look like an e-mail address/],
    ['Good_Name', 'ok@example.com', 'short', 'password', /too short/],
    ['Good_Name', 'ok@example.com', 'é'.repeat(37), 'password', /too long: at most 72 bytes/],
  ];
  for (const [u, e, p, field, words] of cases) {
    await form(u, e, p);
    await fieldError(page, field).waitFor();
    assert.match(await fieldError(page, field).textContent(), words, `${field} refusal for ${u} ${e}`);
    for (const other of ['username', 'email', 'password'].filter((f) => f !== field))
      assert.equal(await fieldError(page, other).count(), 0, `no ${other} error for the ${field} case`);
    assert.equal(await page.getByLabel(field === 'email' ? 'E-mail address' : field === 'username' ? 'Username' : 'Password').getAttribute('aria-invalid'), 'true');
  }

  await form('Player_One', 'player.one@example.com', PASSWORD);
  await page.waitForURL(/#\/account$/);
  await page.locator('[data-fact="username"]', { hasText: 'Player_One' }).waitFor();
  assert.equal(await page.locator('[data-fact="email"]').textContent(), 'player.one@example.com');
  assert.equal(await page.locator('[data-fact="role"]').textContent(), 'user');
  assert.match(await page.locator('[data-fact="uuid"]').textContent(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.doesNotMatch(await page.locator('[data-fact="created"]').textContent(), /unknown/);
  assert.equal(await page.getByRole('link', { name: 'Administration' }).count(), 0);

  await page.getByRole('button', { name: /Log out/ }).click();
  await page.getByRole('link', { name: 'Log in' }).waitFor();
  await page.goto(`${BASE}/#/signup`);
  await form('Player_One', 'other@example.com', PASSWORD);
  await fieldError(page, 'username').waitFor();
  assert.match(await fieldError(page, 'username').textContent(), /already registered/);

  await page.goto(`${BASE}/#/login`);
  await page.getByLabel('Username or e-mail address').fill('player.one@example.com');
  await page.getByLabel('Password').fill('wrong password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await fieldError(page, 'password').waitFor();
  assert.match(await fieldError(page, 'password').textContent(), /Wrong username, e-mail address or password/);
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(/#\/account$/);
  await page.locator('[data-fact="username"]', { hasText: 'Player_One' }).waitFor();
});

// The share of the preview's pixels that have a colour's hue (the model is lit, so shades vary).
async function hueShare(page, hue) {
  return page.locator('.skin-preview canvas').evaluate((c, hue) => {
    const t = document.createElement('canvas');
    t.width = c.width;
    t.height = c.height;
    const g = t.getContext('2d');
    g.drawImage(c, 0, 0);
    const d = g.getImageData(0, 0, t.width, t.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      const [r, gr, b, a] = [d[i], d[i + 1], d[i + 2], d[i + 3]];
      if (a < 200) continue;
      if (hue === 'magenta' && r > 100 && b > 100 && gr < 60) n++;
      if (hue === 'cyan' && gr > 100 && b > 100 && r < 60) n++;
    }
    return n / (d.length / 4);
  }, hue);
}

browserTest('a skin: wrong files refused in words, the 3D preview follows the file, then the stored skin', { allow: [400], reducedMotion: 'reduce' }, async (t, page) => {
  await register('Skin_User', 'skin@example.com', PASSWORD);
  await uiLogin(page, 'Skin_User', PASSWORD);
  const preview = page.locator('.skin-preview');
  await page.locator('.skin-preview canvas').waitFor();
  await page.getByText('No skin yet').waitFor();
  assert.equal(await hueShare(page, 'magenta'), 0);
  const input = page.getByLabel('Skin file (PNG, 64×64 pixels)');
  const upload = page.getByRole('button', { name: 'Upload skin' });

  const refused = [
    ['notes.png', Buffer.from('just some text, not an image'), /not a PNG image/],
    ['wide.png', png(64, 32, [255, 0, 255]), /is 64×32 pixels; a skin must be exactly 64×64/],
    ['huge.png', png(64, 64, [255, 0, 255], { pad: 1536 * 1024 }), /up to 1 MiB/],
    ['empty.png', Buffer.alloc(0), /empty/],
  ];
  for (const [name, buffer, words] of refused) {
    await input.setInputFiles({ name, mimeType: 'image/png', buffer });
    await fieldError(page, 'skin').waitFor();
    assert.match(await fieldError(page, 'skin').textContent(), words, name);
    assert.equal(await upload.isDisabled(), true, `${name} cannot be uploaded`);
  }

  // A header that passes the quick check but not the server's: the server's refusal, in words.
  await input.setInputFiles({ name: 'damaged.png', mimeType: 'image/png', buffer: png(64, 64, [255, 0, 255], { badCrc: true }) });
  await upload.click();
  await page.locator('.alert-error', { hasText: 'not a valid PNG image' }).waitFor();

  const magenta = png(64, 64, [255, 0, 255]);
  await input.setInputFiles({ name: 'magenta.png', mimeType: 'image/png', buffer: magenta });
  await page.locator('.skin-preview[data-preview="file:magenta.png:default"]').waitFor();
  assert.match(await preview.locator('figcaption').textContent(), /Preview of magenta\.png \(not saved yet\)/);
  await waitFor('the preview to show the chosen skin', async () => (await hueShare(page, 'magenta')) > 0.02);

  await page.getByLabel('Slim').check();
  await page.locator('.skin-preview[data-preview="file:magenta.png:slim"]').waitFor();
  await page.getByLabel('Wide (the default model)').check();
  await upload.click();
  await page.getByText('Your skin is saved').waitFor();
  const hash = createHash('sha1').update(magenta).digest('hex');
  await page.locator(`.skin-preview[data-preview="stored:${hash}:default"]`).waitFor();
  assert.equal(await preview.locator('figcaption').textContent(), 'Your skin, as players see it');
  await waitFor('the preview to show the stored skin', async () => (await hueShare(page, 'magenta')) > 0.02);

  // The stored skin is what the signed profile names, and nginx serves those bytes.
  const me = await api('GET', '/api/user/me', { token: await token('Skin_User', PASSWORD) });
  const profile = await api('GET', `/sessionserver/session/minecraft/profile/${me.data.uuid.replace(/-/g, '')}`);
  const textures = JSON.parse(Buffer.from(profile.data.properties[0].value, 'base64').toString());
  assert.equal(new URL(textures.textures.SKIN.url).pathname, `/files/textures/${hash}`);
  const served = await api('GET', `/files/textures/${hash}`);
  assert.deepEqual(served.body, magenta);

  // Another file: the preview changes to it.
  await input.setInputFiles({ name: 'cyan.png', mimeType: 'image/png', buffer: png(64, 64, [0, 255, 255]) });
  await page.locator('.skin-preview[data-preview="file:cyan.png:default"]').waitFor();
  await waitFor('the preview to change to the new file', async () => (await hueShare(page, 'cyan')) > 0.02 && (await hueShare(page, 'magenta')) === 0);
});

browserTest('the slim arm model is stored with the skin', { reducedMotion: 'reduce' }, async (t, page) => {
  await register('Slim_User', 'slim@example.com', PASSWORD);
  await uiLogin(page, 'Slim_User', PASSWORD);
  const skin = png(64, 64, [255, 0, 255]);
  await page.getByLabel('Skin file (PNG, 64×64 pixels)').setInputFiles({ name: 'slim.png', mimeType: 'image/png', buffer: skin });
  await page.getByLabel('Slim').check();
  await page.getByRole('button', { name: 'Upload skin' }).click();
  await page.getByText('Your skin is saved').waitFor();
  const me = await api('GET', '/api/user/me', { token: await token('Slim_User', PASSWORD) });
  const profile = await api('GET', `/sessionserver/session/minecraft/profile/${me.data.uuid.replace(/-/g, '')}`);
  const textures = JSON.parse(Buffer.from(profile.data.properties[0].value, 'base64').toString());
  assert.equal(textures.textures.SKIN.metadata?.model, 'slim');
  const hash = createHash('sha1').update(skin).digest('hex');
  await page.locator(`.skin-preview[data-preview="stored:${hash}:slim"]`).waitFor();
  assert.equal(await page.getByLabel('Slim').isChecked(), true);
});

browserTest('an expired token sends the user to log in again, while the page is open', async (t, page, context) => {
  await register('Expiring', 'expiring@example.com', PASSWORD);
  const id = Number(sql("SELECT id FROM users WHERE username = 'Expiring'"));
  const now = Math.floor(Date.now() / 1000);
  const short = jwt.sign({ user_id: id, role: 'user', iat: now, exp: now + 60 }, sys.secret, { algorithm: 'HS256', noTimestamp: true });
  await page.clock.install();
  await seedSession(context, short, 'Expiring');
  await page.goto(`${BASE}/#/account`);
  await page.locator('[data-fact="username"]', { hasText: 'Expiring' }).waitFor();
  await page.clock.fastForward('01:05');
  await page.waitForURL(/#\/login$/);
  await page.getByText('Your session has expired').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('platform.session')), null);
});

browserTest('a refused token sends the user to log in, and back to the page after', { allow: [401] }, async (t, page, context) => {
  const id = Number(sql("SELECT id FROM users WHERE username = 'Expiring'"));
  const now = Math.floor(Date.now() / 1000);
  const forged = jwt.sign({ user_id: id, role: 'admin', iat: now, exp: now + 3600 }, 'not the secret', { algorithm: 'HS256', noTimestamp: true });
  await seedSession(context, forged, 'Expiring');
  await page.goto(`${BASE}/#/account`);
  await page.waitForURL(/#\/login$/);
  await page.getByText('no longer valid').waitFor();
  await page.getByLabel('Username or e-mail address').fill('Expiring');
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(/#\/account$/);
  await page.locator('[data-fact="username"]', { hasText: 'Expiring' }).waitFor();
});

// ---- administration ----

let adminToken;
const importId = (req) => new URL(req.url()).searchParams.get('importId');

test('scripts/make-admin makes the first administrator, and says what it did', async () => {
  await register('Admin_One', 'admin@example.com', PASSWORD);
  await register('Member_Two', 'member@example.com', PASSWORD);
  const makeAdmin = (name) => run(path.join(ROOT, 'scripts', 'make-admin'), [name], { env: { ...process.env, DATABASE_URL: cfg.dbUrl } });
  const made = makeAdmin('Admin_One');
  assert.equal(made.status, 0, made.stderr);
  assert.match(made.stdout, /Admin_One is an administrator now \(was: user\)/);
  assert.match(makeAdmin('Admin_One').stdout, /already is an administrator/);
  const missing = makeAdmin("No'body");
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /no account is named 'No'body'/);
  assert.equal(sql("SELECT role FROM users WHERE username = 'Admin_One'"), 'admin');
  adminToken = await token('Admin_One', PASSWORD);
  const me = await api('GET', '/api/admin/users', { token: adminToken });
  assert.equal(me.status, 200, 'the new administrator is let in after logging in again');
});

browserTest('the administrator changes a user role in place', async (t, page) => {
  assert.ok(adminToken, 'the administrator exists');
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.getByRole('link', { name: 'Administration' }).click();
  const row = page.locator('tr[data-user="Member_Two"]');
  await row.waitFor();
  await row.getByLabel('Role of Member_Two').selectOption('admin');
  await row.getByText('Saved').waitFor();
  assert.equal(sql("SELECT role FROM users WHERE username = 'Member_Two'"), 'admin');
  await row.getByLabel('Role of Member_Two').selectOption('user');
  await row.getByText('Saved').waitFor();
  assert.equal(sql("SELECT role FROM users WHERE username = 'Member_Two'"), 'user');
});

async function throttleUpload(context, page, bytesPerSecond) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

async function fillImport(page, name, file) {
  await page.getByLabel('A plain archive (.zip) of the game directory').check();
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Display name').fill(`Pack ${name}`);
  await page.getByLabel('Game version').fill('1.20.1');
  await page.getByLabel('Pack file', { exact: true }).setInputFiles(file);
}

browserTest('an administrator imports a modpack from a file with the upload progress moving, and sees it under Modpacks', async (t, page, context) => {
  assert.ok(adminToken, 'the administrator exists');
  const dir = path.join(cfg.tmp, 'pack-small');
  await fs.mkdir(dir, { recursive: true });
  const big = (await import('node:crypto')).randomBytes(3 * 1024 * 1024);
  const files = { 'config/a.txt': Buffer.from('alpha\n'), 'mods/big.jar': big, 'readme.txt': Buffer.from('hello') };
  const zip = await zipOf(dir, files);
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.goto(`${BASE}/#/admin/modpacks`);
  await fillImport(page, 'smallpack', { name: 'pack.zip', mimeType: 'application/zip', buffer: zip });

  // Seen frame by frame: the bar's value and its words.
  await page.evaluate(() => {
    window.__progress = [];
    const f = () => {
      const p = document.getElementById('upload-progress');
      if (p) window.__progress.push([p.value, p.max, document.querySelector('.progress-text')?.textContent ?? '']);
      requestAnimationFrame(f);
    };
    requestAnimationFrame(f);
  });
  await throttleUpload(context, page, 1024 * 1024);
  const sent = page.waitForRequest((r) => r.url().includes('/api/admin/modpacks/import?importId='));
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const id = importId(await sent);
  assert.match(id, /^[A-Za-z0-9-]{1,64}$/);
  await page.locator('.alert-success', { hasText: "Modpack 'Pack smallpack' imported successfully with 3 files." }).waitFor({ timeout: 60_000 });

  const seen = await page.evaluate(() => window.__progress);
  const between = new Set(seen.filter(([v, max]) => v > 0 && v < max).map(([v]) => v));
  assert.ok(between.size >= 3, `the bar moved through ${between.size} values on the way (${seen.length} frames)`);
  assert.ok(seen.some(([, , text]) => /^[\d.,]+ (B|KiB|MiB) of [\d.,]+ MiB \(\d+ %\)/.test(text)), 'bytes and percent are shown');

  await page.getByRole('link', { name: 'See the modpacks' }).click();
  const card = page.locator('.pack-card[data-pack="smallpack"]');
  await card.waitFor();
  await card.locator('.pack-files', { hasText: '3' }).waitFor();
  const total = Object.values(files).reduce((s, b) => s + b.length, 0);
  assert.equal(await card.locator('.pack-size').textContent(), await page.evaluate((n) => `${(n / 1048576).toLocaleString(undefined, { maximumFractionDigits: 1 })} MiB`, total));
  assert.equal(await card.locator('.pack-version').textContent(), '1.20.1');
  assert.equal(await card.locator('.pack-title').textContent(), 'Pack smallpack');
});

browserTest("the import shows the server's own progress, then its answer", async (t, page) => {
  const dir = path.join(cfg.tmp, 'pack-progress');
  await fs.mkdir(dir, { recursive: true });
  const files = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`config/file-${i}.txt`, Buffer.from(`file ${i}\n`)]));
  const zip = await zipOf(dir, files);
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.goto(`${BASE}/#/admin/modpacks`);
  await fillImport(page, 'progresspack', { name: 'pack.zip', mimeType: 'application/zip', buffer: zip });
  // The answer is held back until the page has shown what the progress route says.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(/\/api\/admin\/modpacks\/import\?importId=/, async (route) => {
    const answer = await route.fetch();
    await held;
    await route.fulfill({ response: answer });
  });
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('.import-status', { hasText: '40 of 40 files stored' }).waitFor({ timeout: 60_000 });
  release();
  await page.locator('.alert-success', { hasText: 'imported successfully with 40 files' }).waitFor();
});

browserTest('a modpack upload cancelled mid-way imports nothing and says so', async (t, page, context) => {
  const dir = path.join(cfg.tmp, 'pack-cancel');
  await fs.mkdir(dir, { recursive: true });
  const zip = await zipOf(dir, { 'mods/huge.jar': (await import('node:crypto')).randomBytes(8 * 1024 * 1024) });
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.goto(`${BASE}/#/admin/modpacks`);
  await fillImport(page, 'cancelpack', { name: 'pack.zip', mimeType: 'application/zip', buffer: zip });
  await throttleUpload(context, page, 512 * 1024);
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await waitFor('the upload to be under way', () => page.locator('#upload-progress').evaluate((p) => p.value > 0));
  await page.getByRole('button', { name: 'Cancel the upload' }).click();
  await page.locator('.alert-error', { hasText: 'The upload was cancelled. Nothing was imported.' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Import', exact: true }).isEnabled(), true);
  const summary = await api('GET', '/api/launcher/modpacks/summary');
  assert.ok(!(summary.data ?? []).some((p) => p.name === 'cancelpack'), 'no cancelpack in the summary');
  assert.equal(sql("SELECT count(*) FROM modpacks WHERE name = 'cancelpack'"), '0');
});

browserTest('an administrator retires a modpack and re-activating a taken name is refused', { allow: [409] }, async (t, page) => {
  const listed = await api('GET', '/api/admin/modpacks', { token: adminToken });
  assert.equal(listed.status, 200);
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.goto(`${BASE}/#/admin/modpacks`);
  const row = page.locator('tr[data-pack="smallpack"]').first();
  await row.getByRole('button', { name: 'Retire' }).click();
  await row.locator('.badge', { hasText: 'Retired' }).waitFor();
  let summary = await api('GET', '/api/launcher/modpacks/summary');
  assert.ok(!(summary.data ?? []).some((p) => p.name === 'smallpack'), 'a retired pack leaves the launcher');

  // The name is free again: a new import takes it, and the old row cannot come back.
  const dir = path.join(cfg.tmp, 'pack-again');
  await fs.mkdir(dir, { recursive: true });
  const zip = await zipOf(dir, { 'a.txt': Buffer.from('again') });
  const form = new FormData();
  for (const [k, v] of Object.entries({ importerType: 'simple', importMethod: 'file', name: 'smallpack', displayName: 'Again', mcVersion: '1.21' })) form.append(k, v);
  form.append('file', new Blob([zip]), 'pack.zip');
  const again = await api('POST', '/api/admin/modpacks/import', { token: adminToken, form });
  assert.equal(again.status, 201, again.text);
  await page.reload();
  const old = page.locator(`tr[data-pack-id="${listed.data.find((p) => p.name === 'smallpack').id}"]`);
  await old.getByRole('button', { name: 'Activate again' }).click();
  await old.getByText('Another active modpack is named smallpack').waitFor();
  summary = await api('GET', '/api/launcher/modpacks/summary');
  assert.equal((summary.data ?? []).filter((p) => p.name === 'smallpack').length, 1);
});

browserTest('an administrator adds, edits, disables and removes a game server', { allow: [400] }, async (t, page) => {
  await uiLogin(page, 'Admin_One', PASSWORD);
  await page.goto(`${BASE}/#/admin/servers`);
  const add = page.locator('form.server-form').first();
  await add.getByLabel('Name').fill('Added by the page');
  await add.getByLabel('Address').fill('not a valid address:port:x');
  await add.getByRole('button', { name: 'Add server' }).click();
  await add.locator('.field-error, .alert-error').first().waitFor();
  await add.getByLabel('Address').fill('127.0.0.1:25999');
  await add.getByRole('button', { name: 'Add server' }).click();
  await page.getByText('Added Added by the page.').waitFor();
  const publicList = async () => (await api('GET', '/api/servers')).data ?? [];
  assert.ok((await publicList()).some((s) => s.name === 'Added by the page'));

  // Found by its id: its title follows the name once the change is saved.
  const added = page.locator('.admin-servers li', { has: page.locator('h3', { hasText: 'Added by the page' }) });
  const item = page.locator(`.admin-servers li[data-server-id="${await added.getAttribute('data-server-id')}"]`);
  await item.getByLabel('Name').fill('Edited by the page');
  await item.getByLabel('Enabled: polled and listed').uncheck();
  await item.getByRole('button', { name: 'Save' }).click();
  await item.getByText('Saved.').waitFor();
  assert.ok(!(await publicList()).some((s) => s.name.includes('by the page')), 'a disabled server is not listed');
  const all = await api('GET', '/api/admin/servers', { token: adminToken });
  assert.ok(all.data.some((s) => s.name === 'Edited by the page' && s.is_enabled === false));

  await item.getByRole('button', { name: 'Remove' }).click();
  await item.getByRole('button', { name: 'Yes, remove' }).click();
  await item.waitFor({ state: 'detached' });
  const after = await api('GET', '/api/admin/servers', { token: adminToken });
  assert.ok(!after.data.some((s) => s.name === 'Edited by the page'));
});

browserTest('a user who is not an administrator sees no administration, and the backend refuses the calls', { allow: [403] }, async (t, page) => {
  await register('Plain_User', 'plain@example.com', PASSWORD);
  await uiLogin(page, 'Plain_User', PASSWORD);
  await page.locator('[data-fact="role"]', { hasText: 'user' }).waitFor();
  assert.equal(await page.getByRole('link', { name: 'Administration' }).count(), 0);
  assert.match(await page.locator('main').textContent(), /scripts\/make-admin USERNAME/);
  await page.goto(`${BASE}/#/admin`);
  await page.getByText('Forbidden: insufficient permissions').waitFor();
  assert.match(await page.locator('.alert-error').textContent(), /scripts\/make-admin USERNAME/);
  assert.equal(await page.locator('table').count(), 0);

  const plain = await token('Plain_User', PASSWORD);
  const form = new FormData();
  form.append('importerType', 'simple');
  const calls = [
    ['GET', '/api/admin/users', {}],
    ['GET', '/api/admin/users?include=id', {}],
    ['PATCH', '/api/admin/users/1/role', { json: { role: 'admin' } }],
    ['POST', '/api/admin/modpacks/import', { form }],
    ['GET', '/api/admin/modpacks/import/x', {}],
    ['GET', '/api/admin/modpacks', {}],
    ['PATCH', '/api/admin/modpacks/1', { json: { is_active: false } }],
    ['GET', '/api/admin/servers', {}],
    ['POST', '/api/admin/servers', { json: { name: 'x', address: 'x' } }],
    ['PATCH', '/api/admin/servers/1', { json: { name: 'x' } }],
    ['DELETE', '/api/admin/servers/1', {}],
  ];
  for (const [method, p, opts] of calls) {
    const r = await api(method, p, { token: plain, ...opts });
    assert.equal(r.status, 403, `${method} ${p}`);
    assert.equal(r.text.trim(), 'Forbidden: insufficient permissions');
  }
  assert.equal(sql("SELECT role FROM users WHERE username = 'Plain_User'"), 'user');
});

// ---- the rest of the pages ----

browserTest('the launcher page gives the API root address to copy', { allow: [404] }, async (t, page) => {
  await page.goto(`${BASE}/#/launcher`);
  const address = `${BASE}/api/yggdrasil/`;
  assert.equal(await page.getByLabel('API root address', { exact: true }).inputValue(), address);
  await page.getByRole('button', { name: 'Copy the API root address' }).click();
  await page.getByText('Copied').waitFor();
  assert.equal(await clipboard(page), address);
  const root = await api('GET', '/api/yggdrasil/');
  if (root.status === 404) await page.getByText('does not answer at this address yet (404)').waitFor();
  else await page.getByText('The address answers').waitFor();
});

const pages = [
  ['/', 'Servers'],
  ['/modpacks', 'Modpacks'],
  ['/launcher', 'Launcher set-up'],
  ['/login', 'Log in'],
  ['/signup', 'Sign up'],
  ['/account', 'My account', 'Skin_User'],
  ['/admin', 'Administration', 'Admin_One'],
  ['/admin/modpacks', 'Administration', 'Admin_One'],
  ['/admin/servers', 'Administration', 'Admin_One'],
];

// Opens each page of the table in turn, logged in as its row says, as a fresh document: a
// change of the hash alone would leave the load states (networkidle) of the first one.
async function* eachPage(page) {
  let as = null;
  for (const [route, title, user] of pages) {
    if (user && user !== as) {
      await uiLogin(page, user, PASSWORD);
      as = user;
    }
    await page.goto(`${BASE}/#${route}`);
    await page.reload();
    yield [route, title];
  }
}

// Data as long as the backend lets it be, in every table and card of the pages above; names
// carry markup that must stay text.
const injection = `<img src=x onerror="window.__injected=1">`;
let longData = null;
function addLongData() {
  longData ??= (async () => {
    await register('Long_Mail', `${'m'.repeat(120)}@${'d'.repeat(120)}.example.com`, PASSWORD);
    sql(`INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ('${'p'.repeat(200)}', '${injection}${'D'.repeat(300)}', '1.20.1-${'v'.repeat(300)}')`);
  })();
  return longData;
}

for (const scheme of ['light', 'dark']) {
  browserTest(`every page fits a phone and a desktop, is labelled and works by keyboard (${scheme})`, { colorScheme: scheme, allow: [404] }, async (t, page) => {
    await addLongData();
    sql(`INSERT INTO game_servers (name, address, is_enabled) VALUES ('${injection}${'L'.repeat(300)}', '${'h'.repeat(240)}.example.com:25565', true)`);
    try {
      for (const screen of [{ width: 360, height: 740 }, { width: 1280, height: 900 }]) {
        await page.setViewportSize(screen);
        for await (const [route, title] of eachPage(page)) {
          await page.getByRole('heading', { level: 1, name: title }).waitFor();
          await page.waitForLoadState('networkidle');
          const width = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(width <= screen.width, `${route} is ${width}px wide on a ${screen.width}px screen`);
          assert.equal(await page.evaluate(() => window.__injected), undefined, `no markup from the data runs on ${route}`);
          assert.equal(await page.locator('main img:not(.skin-flat)').count(), 0, `no markup from the data is made on ${route}`);
          if (screen.width > 360) continue;
          const unlabelled = await page.evaluate(() =>
            [...document.querySelectorAll('input, select, textarea')]
              .filter((el) => el.type !== 'hidden' && !(el.labels?.length || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby')))
              .map((el) => el.outerHTML.slice(0, 80)),
          );
          assert.deepEqual(unlabelled, [], `every input of ${route} has a label`);
          // Every control of the page, reached by Tab, shows where the focus is.
          await page.locator('main').focus();
          for (let stops = 0; stops < 40; stops++) {
            await page.keyboard.press('Tab');
            const focus = await page.evaluate(() => {
              const el = document.activeElement;
              const s = getComputedStyle(el);
              const box = el.getBoundingClientRect();
              return { inMain: !!el.closest('main'), what: el.outerHTML.slice(0, 60), style: s.outlineStyle, width: parseFloat(s.outlineWidth), seen: box.width > 0 && box.height > 0 };
            });
            if (!focus.inMain) break;
            assert.ok(focus.style !== 'none' && focus.width >= 2 && focus.seen, `focus on ${focus.what} of ${route} is visible (${JSON.stringify(focus)})`);
          }
        }
      }
    } finally {
      sql("DELETE FROM game_servers WHERE address <> '" + sys.gameAddress + "'");
    }
    // The keyboard from the top: the first Tab reaches the skip link, which shows itself, then
    // the links; each focused control has a visible outline.
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(`${BASE}/#/`);
    await page.reload();
    await page.locator('.server-card').first().waitFor();
    await page.keyboard.press('Tab');
    const skip = await page.evaluate(() => ({ text: document.activeElement.textContent, top: document.activeElement.getBoundingClientRect().top }));
    assert.equal(skip.text, 'Skip to the content');
    assert.ok(skip.top >= 0, 'the skip link is on screen when focused');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      const outline = await page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), tag: document.activeElement.tagName };
      });
      assert.ok(outline.style !== 'none' && outline.width >= 2, `focus on ${outline.tag} is visible (${JSON.stringify(outline)})`);
    }
    await page.keyboard.press('Enter');
    await page.waitForURL(/#\/(modpacks|launcher|account|login|signup|admin)/);
    const colours = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    if (scheme === 'dark') assert.equal(colours, 'rgb(20, 23, 27)');
    else assert.equal(colours, 'rgb(246, 247, 249)');
  });
}

// Each page loads its data after its first paint: what it shows meanwhile has the size of what
// comes, so nothing on it moves (the layout shifts of a fresh load add up to nothing).
browserTest('nothing moves while a page loads its data, on a phone', { viewport: { width: 360, height: 740 }, allow: [404] }, async (t, page) => {
  await addLongData();
  for await (const [route, title] of eachPage(page)) {
    await page.getByRole('heading', { level: 1, name: title }).waitFor();
    await page.waitForLoadState('networkidle');
    const shift = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const moved = [];
          new PerformanceObserver((list) => {
            for (const e of list.getEntries())
              if (!e.hadRecentInput) moved.push(`${e.value.toFixed(4)}: ${e.sources.map((s) => s.node?.outerHTML?.slice(0, 60) ?? '?').join(' ')}`);
          }).observe({ type: 'layout-shift', buffered: true });
          setTimeout(() => resolve(moved), 200);
        }),
    );
    assert.deepEqual(shift, [], `nothing on ${route} moves while it loads`);
    if (route === '/') assert.equal(await page.evaluate(() => performance.getEntriesByName('servers-shown').length), 1, 'the list marks when it is shown');
  }
});

// Last: stops the backend.
browserTest('with the backend down every page says so in words, and recovers', { allow: [502] }, async (t, page, context) => {
  assert.equal(await stop(sys.backend), 0, 'the server stops cleanly');
  await seedSession(context, adminToken, 'Admin_One');
  await page.goto(`${BASE}/#/`);
  await page.locator('.alert-error', { hasText: "The platform's backend is not answering right now (status 502)" }).waitFor();
  for (const [route, check] of [
    ['/modpacks', async () => page.locator('.alert-error', { hasText: 'not answering' }).waitFor()],
    [
      '/login',
      async () => {
        await page.getByLabel('Username or e-mail address').fill('Plain_User');
        await page.getByLabel('Password').fill(PASSWORD);
        await page.getByRole('button', { name: 'Log in' }).click();
        await page.locator('.alert-error', { hasText: 'not answering' }).waitFor();
      },
    ],
    // A backend that does not answer has not refused the token: the session stays.
    ['/account', async () => page.locator('.alert-error', { hasText: 'not answering' }).waitFor()],
    ['/admin', async () => page.locator('.alert-error', { hasText: 'not answering' }).waitFor()],
  ]) {
    await page.goto(`${BASE}/#${route}`);
    await check();
    const text = await page.locator('main').textContent();
    assert.doesNotMatch(text, /<html|<center>|nginx/i, `${route} shows no raw page from nginx`);
    assert.notEqual(await page.evaluate(() => localStorage.getItem('platform.session')), null, `still logged in on ${route}`);
  }
  sys.backend = await sys.startServer(`${sys.serverLog}.2`);
  await page.goto(`${BASE}/#/`);
  await page.locator('.server-card', { hasText: 'Colour test' }).waitFor();
  assert.equal(await page.locator('.alert-error').count(), 0);
});
