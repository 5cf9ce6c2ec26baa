// The public server list: every enabled server with its last stored status and since when it has
// been online or offline, refreshed every minute. The poller pings each server once a minute; a
// server whose last answer is older than a few intervals counts as offline whatever was stored
// (no poller has run since).
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { type Answer, ApiError, call, list } from '../api';
import { Alert, CopyButton, usePageTitle } from '../components';
import { ago, clockTime, count, localStamp, parseTime } from '../format';
import { Motd } from '../motd';
import type { GameServer } from '../types';

const refreshEvery = 60_000;
// Two and a half poll intervals: one missed answer is not yet "offline".
const onlineWithin = 150_000;
// The list with each server's availability; index.html preloads exactly this address.
const listAddress = '/api/servers?include=status';

interface Loaded {
  servers: GameServer[];
  at: number; // when the answer came, by this browser's clock
  skew: number; // the server's clock minus this browser's
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// The document preloads the list (index.html), so that it travels beside the scripts; this takes
// that answer as soon as the code runs, whatever page is open, so no preload goes unused. The
// list's first showing uses it when it comes soon enough.
let early: Promise<Answer<unknown>> | null = call<unknown>('GET', listAddress, { preloaded: true });
let earlyAnswer: Answer<unknown> | null = null;
// Settles with the preloaded answer, whichever way it goes: the first render may wait a moment
// for it (main.tsx), so that a list that is already here shows without a placeholder first.
export const firstList: Promise<void> = early.then(
  (a) => {
    earlyAnswer = a;
  },
  () => {},
);
setTimeout(() => {
  early = null;
  earlyAnswer = null;
}, 30_000);

function loadedFrom(a: Answer<unknown>): Loaded {
  const at = Date.now();
  return { servers: list<GameServer>(a.data).filter((s) => s && typeof s === 'object'), at, skew: a.date !== null ? a.date - at : 0 };
}

export function ServersPage() {
  usePageTitle('Servers');
  // The preloaded answer, when it came before this first render.
  const [loaded, setLoaded] = useState<Loaded | null>(() => {
    if (!earlyAnswer) return null;
    const l = loadedFrom(earlyAnswer);
    early = earlyAnswer = null;
    return l;
  });
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(loaded === null);
  const [now, setNow] = useState(Date.now());
  const marked = useRef(false);
  const loadedRef = useRef(loaded); // what the first render had
  const inFlight = useRef<AbortController | null>(null);

  const refresh = useCallback(async () => {
    inFlight.current?.abort();
    const ctl = new AbortController();
    inFlight.current = ctl;
    setBusy(true);
    try {
      const pending = early ?? call<unknown>('GET', listAddress, { signal: ctl.signal });
      early = null;
      const a = await pending;
      if (ctl.signal.aborted) return;
      const l = loadedFrom(a);
      setLoaded(l);
      setError(null);
      setNow(l.at);
    } catch (err) {
      if ((err as Error).name === 'AbortError') return;
      setError(err instanceof ApiError ? err : new ApiError(String(err), 0, null));
    } finally {
      if (inFlight.current === ctl) {
        inFlight.current = null;
        setBusy(false);
      }
    }
  }, []);

  // A layout effect: it runs right after the first render, not after the next frame is painted,
  // so the preloaded answer is taken at once.
  useLayoutEffect(() => {
    if (loadedRef.current === null) refresh();
    const every = setInterval(refresh, refreshEvery);
    const tick = setInterval(() => setNow(Date.now()), 15_000);
    return () => {
      clearInterval(every);
      clearInterval(tick);
      inFlight.current?.abort();
    };
  }, [refresh]);

  // For measuring how long the list takes to show: right after it is in the document.
  useLayoutEffect(() => {
    if (loaded && !marked.current) {
      marked.current = true;
      performance.mark('servers-shown');
    }
  }, [loaded]);

  const servers = loaded?.servers ?? null;
  const serverNow = now + (loaded?.skew ?? 0);
  const online = servers?.filter((s) => isOnline(s, serverNow)).length ?? 0;

  return (
    <section aria-labelledby="servers-title">
      <div class="page-head">
        <h1 id="servers-title">Servers</h1>
        <button type="button" class="secondary" onClick={refresh} disabled={busy}>
          {busy ? 'Refreshing…' : 'Refresh'}
        </button>
      </div>
      <p class="summary" aria-live="polite">
        {servers === null
          ? error
            ? 'The list could not be loaded.'
            : 'Loading the servers…'
          : `${count(servers.length)} ${servers.length === 1 ? 'server' : 'servers'}, ${count(online)} online · updated at ${clockTime(loaded!.at)} · refreshes every minute`}
      </p>
      {error && (
        <Alert>
          {servers === null ? error.message : `The list could not be refreshed: ${error.message} It shows what the server said at ${clockTime(loaded!.at)}.`}
        </Alert>
      )}
      {servers === null && !error && <Skeleton />}
      {servers !== null && servers.length === 0 && <p class="empty">No game server is listed yet.</p>}
      {servers !== null && servers.length > 0 && (
        <ul class="server-list" data-testid="server-list">
          {servers.map((s) => (
            <ServerCard key={s.id} server={s} now={serverNow} />
          ))}
        </ul>
      )}
    </section>
  );
}

function isOnline(s: GameServer, now: number): boolean {
  const t = parseTime(s.last_polled_at);
  return s.online === true && t !== null && now - t <= onlineWithin;
}

// "since 14:05" today, "since 2026-12-20 14:05" before.
function since(ms: number, now: number): string {
  const today = new Date(ms).toDateString() === new Date(now).toDateString();
  return `since ${today ? clockTime(ms).slice(0, 5) : localStamp(ms)}`;
}

function ServerCard({ server: s, now }: { server: GameServer; now: number }) {
  const name = text(s.name) || 'Unnamed server';
  const address = text(s.address);
  const polled = parseTime(s.last_polled_at);
  const up = isOnline(s, now);
  const players = num(s.player_count);
  const max = num(s.max_players);
  const ping = num(s.ping_proxy_server);
  const version = text(s.version_name);
  // As the poller last stored it: null before its first ping.
  const known = s.online === true || s.online === false;
  const changed = parseTime(up ? s.online_since : s.offline_since);
  let when: string;
  if (!known) when = 'Not checked yet: the first check comes within a minute';
  else if (up) when = changed === null ? `Online, checked ${ago(polled!, now)}` : `Online ${since(changed, now)}`;
  else {
    const offline = s.online === false && changed !== null ? `Offline ${since(changed, now)}` : 'Offline';
    when = `${offline}, ${polled === null ? 'never answered' : `last answered ${ago(polled, now)}`}`;
  }
  return (
    <li class={`server-card ${up ? 'is-online' : 'is-offline'}`} data-server-id={s.id}>
      <div class="server-head">
        <h2 class="server-name">{name}</h2>
        <span class={`status ${up ? 'status-online' : known ? 'status-offline' : 'status-unknown'}`}>
          <span class="dot" aria-hidden="true" />
          {up ? 'Online' : known ? 'Offline' : 'Unknown'}
        </span>
      </div>
      <p class="since" title={polled === null ? undefined : `Last answer ${localStamp(polled)}`}>
        {when}
      </p>
      {address && (
        <CopyButton text={address} label={`Copy the address ${address}`} class="address">
          <code>{address}</code>
        </CopyButton>
      )}
      <dl class="facts">
        <div>
          <dt>Players</dt>
          <dd class="players">{up && players !== null ? `${count(players)} / ${max === null ? '?' : count(max)}` : '–'}</dd>
        </div>
        <div>
          <dt>Version</dt>
          <dd class="version">{version || '–'}</dd>
        </div>
        <div>
          <dt>Latency</dt>
          <dd class="latency">{up && ping !== null ? `${count(ping)} ms` : '–'}</dd>
        </div>
      </dl>
      <Motd motd={typeof s.motd === 'string' ? s.motd : null} />
    </li>
  );
}

// Placeholders of the cards' own size, so that nothing moves when the list arrives.
function Skeleton() {
  return (
    <ul class="server-list skeleton" aria-hidden="true">
      {[0, 1, 2].map((i) => (
        <li key={i} class="server-card">
          <div class="server-head">
            <span class="bone bone-title" />
          </div>
          <p class="since">
            <span class="bone bone-short" />
          </p>
          <span class="bone bone-address" />
          <dl class="facts">
            {['Players', 'Version', 'Latency'].map((t) => (
              <div key={t}>
                <dt>{t}</dt>
                <dd>
                  <span class="bone bone-short" />
                </dd>
              </div>
            ))}
          </dl>
          <p class="motd motd-empty">&nbsp;</p>
        </li>
      ))}
    </ul>
  );
}
