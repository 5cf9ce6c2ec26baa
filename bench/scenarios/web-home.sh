# shellcheck shell=bash
# web-home: the home page (the server list, 50 servers with a stored status) in headless
# Chromium over loopback, through nginx configured from deploy/nginx.conf serving the built
# front end: the bytes it transfers (the document, every asset and the list's API answer,
# headers included, compressed as nginx sends them; at most 200 KiB) and the time until the
# list is shown, against the same browser showing a static page of the same transferred size.
# Figures are shows per second (1000 / median milliseconds of 15 cold loads each), so the
# ratio is the static page's time over ours.

PACKAGES+=("${BROWSER_PACKAGES[@]}")

prepare_web_home() {
  npm_ensure "$ROOT/tests/web"
  web_build
}

scenario_web_home() {
  bench_psql -c "
    INSERT INTO game_servers (name, address, is_enabled, status_json, last_polled_at, online_since, motd,
                              player_count, max_players, version_name, ping_backend_server)
    SELECT 'Server ' || i, 'play' || i || '.example.com', true, '{}', now(), now(),
           chr(27) || '[1;33mServer ' || i || chr(27) || '[0m ' || chr(27) || '[92mWelcome!' || chr(27) || '[0m',
           i % 40, 100, '1.20.4', 5 + i % 20
    FROM generate_series(1, 50) AS i"
  bench_server_start

  # The built front end, with room for the reference page beside it, where nginx's workers
  # (nobody, when started by root) can read it: .local/bench holds the keys and is closed.
  local served dir="$BENCH_TMP/nginx" port
  served=$(mktemp -d /tmp/bench-web-home.XXXXXX)
  chmod 755 "$served"
  cp -r "$WEB_OUT" "$served/web"
  mkdir -p "$dir/tmp" "$served/textures" "$served/modpacks"
  chmod -R a+rX "$served"
  local web="$served/web"
  port=$(free_port)
  TEXTURES_STORAGE_PATH="$served/textures" MODPACKS_STORAGE_PATH="$served/modpacks" \
    NGINX_WEB_ROOT="$web" NGINX_LISTEN="127.0.0.1:$port" NGINX_UPSTREAMS=127.0.0.1:8080 \
    "$ROOT/deploy/render-nginx-conf" --standalone "$dir" >"$dir/nginx.conf"
  bench_spawn "$dir/stderr.log" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  bench_wait_http "http://127.0.0.1:$port/" "$SPAWNED_PID" "$dir/error.log"

  local browser
  browser=$(command -v chromium || command -v chromium-browser) || { echo "chromium is missing" >&2; return 1; }
  cat >"$BENCH_TMP/measure.mjs" <<'JS'
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
const [root, base, web, browserPath] = process.argv.slice(2);
const { chromium } = createRequire(`${root}/tests/web/package.json`)('playwright-core');
const runs = 15;
const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// One cold load (a new context, so nothing cached): milliseconds from the start of navigation
// to the mark, and the bytes every response took on the wire (headers and encoded body).
async function load(url, mark) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  await cdp.send('Network.enable');
  const answer = await page.goto(url);
  if (answer.status() !== 200) throw new Error(`${url} answered ${answer.status()}`);
  await page.waitForFunction((m) => performance.getEntriesByName(m).length > 0, mark);
  await page.waitForLoadState('networkidle');
  const ms = await page.evaluate((m) => performance.getEntriesByName(m)[0].startTime, mark);
  await context.close();
  return { ms, bytes };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await load(`${base}/`, 'servers-shown'); // warms nginx, the server and the browser
const ours = [];
for (let i = 0; i < runs; i++) ours.push(await load(`${base}/`, 'servers-shown'));
const bytes = median(ours.map((r) => r.bytes));

// The static page: the list already in the document, and a script whose compressed size makes
// the whole transfer as large as ours; the script marks when it has run.
const items = Array.from({ length: 50 }, (_, i) => `<li>Server ${i + 1} · play${i + 1}.example.com · ${i % 40} / 100 · 1.20.4</li>`).join('');
const html = `<!doctype html><html><head><meta charset="utf-8"><title>Static</title><script type="module" src="/assets/reference.js"></script></head><body><ul>${items}</ul></body></html>`;
const write = (name, text) => {
  writeFileSync(`${web}/assets/${name}`, text);
  writeFileSync(`${web}/assets/${name}.gz`, gzipSync(text, { level: 9 }));
};
write('reference.html', html);
let padding = Math.max(0, bytes - 2000);
for (let round = 0; round < 3; round++) {
  write('reference.js', `const pad = "${randomBytes(Math.ceil(padding * 0.75)).toString('base64').slice(0, padding)}"; if (pad.length >= 0) performance.mark('shown');`);
  const probe = await load(`${base}/assets/reference.html`, 'shown');
  padding = Math.max(0, Math.round(padding + (bytes - probe.bytes) * 1.3));
}
const ref = [];
for (let i = 0; i < runs; i++) ref.push(await load(`${base}/assets/reference.html`, 'shown'));
await browser.close();
console.log(JSON.stringify({ ours: median(ours.map((r) => r.ms)), bytes, ref: median(ref.map((r) => r.ms)), refBytes: median(ref.map((r) => r.bytes)), runs }));
JS
  local out status=0
  out=$(node "$BENCH_TMP/measure.mjs" "$ROOT" "http://127.0.0.1:$port" "$web" "$browser") || status=$?
  rm -rf "$served"
  [ "$status" -eq 0 ] || return 1
  local ours_ms ref_ms bytes ref_bytes runs
  read -r ours_ms bytes ref_ms ref_bytes runs < <(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.ours, r.bytes, r.ref, r.refBytes, r.runs)' "$out")
  bench_report "$(awk -v m="$ours_ms" 'BEGIN { print 1000 / m }')" "$(awk -v m="$ref_ms" 'BEGIN { print 1000 / m }')" 0.5 shows/s
  bench_note "$(awk -v b="$bytes" -v rb="$ref_bytes" -v o="$ours_ms" -v r="$ref_ms" -v n="$runs" 'BEGIN {
    printf "home page %.1f KiB transferred (goal: at most 200 KiB, %s); list shown in %.0f ms, the static page of %.1f KiB in %.0f ms (medians of %d cold loads)",
      b / 1024, (b <= 204800 ? "met" : "MISSED"), o, rb / 1024, r, n }')"
}
