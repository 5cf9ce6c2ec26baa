// What a launcher needs to log players in through this platform: the address of its API root.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, call } from '../api';
import { Alert, CopyButton, usePageTitle } from '../components';

export function LauncherPage() {
  usePageTitle('Launcher set-up');
  const address = `${location.origin}/api/yggdrasil/`;
  const [probe, setProbe] = useState<{ ok: true; name: string } | { ok: false; text: string } | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    call<{ meta?: { serverName?: unknown } }>('GET', '/api/yggdrasil/', { signal: ctl.signal })
      .then((a) => {
        const name = a.data?.meta?.serverName;
        setProbe({ ok: true, name: typeof name === 'string' ? name : '' });
      })
      .catch((err) => {
        if ((err as Error).name === 'AbortError') return;
        const e = err as ApiError;
        setProbe({
          ok: false,
          text:
            e.status === 404
              ? 'This server does not answer at this address yet (404): launchers will refuse it until the platform is updated.'
              : `The address could not be checked: ${e.message}`,
        });
      });
    return () => ctl.abort();
  }, []);

  return (
    <section class="narrow" aria-labelledby="launcher-title">
      <h1 id="launcher-title">Launcher set-up</h1>
      <label for="api-root">API root address</label>
      <div class="copy-row">
        <input id="api-root" type="text" readOnly value={address} onFocus={(e) => e.currentTarget.select()} />
        <CopyButton text={address} label="Copy the API root address" />
      </div>
      <ol class="steps">
        <li>In your launcher, add an account of the kind that uses an external authentication server, and paste this address as its server.</li>
        <li>Log in there with your platform username (or e-mail address) and password: the game then shows your skin and lets you join the platform's servers.</li>
      </ol>
      <div class="probe" aria-live="polite">
        {probe === null && <p class="hint">Checking the address…</p>}
        {probe?.ok === true && <p class="hint">The address answers{probe.name ? `: ${probe.name}` : ''}.</p>}
        {probe?.ok === false && <Alert kind="warning">{probe.text}</Alert>}
      </div>
    </section>
  );
}
