// The modpacks the launcher offers, with their game version, each with its number of files and
// total size from its manifest.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, list } from '../api';
import { Alert, usePageTitle } from '../components';
import { ago, bytes, count, parseTime } from '../format';
import type { ManifestEntry, ModpackSummary } from '../types';

type Totals = { files: number; size: number } | { error: string } | null;

// Manifests of large packs are big: a few at a time.
const parallelManifests = 4;

export function ModpacksPage() {
  usePageTitle('Modpacks');
  const [packs, setPacks] = useState<ModpackSummary[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [totals, setTotals] = useState<Record<string, Totals>>({});

  useEffect(() => {
    const ctl = new AbortController();
    call<unknown>('GET', '/api/launcher/modpacks/summary?include=details', { signal: ctl.signal })
      .then((a) => {
        const got = list<ModpackSummary>(a.data).filter((p) => p && typeof p.name === 'string');
        setPacks(got);
        let next = 0;
        const worker = async () => {
          while (next < got.length && !ctl.signal.aborted) {
            const name = got[next++].name;
            try {
              const m = await call<unknown>('GET', `/api/launcher/modpacks/${encodeURIComponent(name)}/manifest`, { signal: ctl.signal });
              const entries = list<ManifestEntry>(m.data);
              const size = entries.reduce((sum, e) => sum + (typeof e?.size === 'number' ? e.size : 0), 0);
              setTotals((t) => ({ ...t, [name]: { files: entries.length, size } }));
            } catch (err) {
              if ((err as Error).name === 'AbortError') return;
              setTotals((t) => ({ ...t, [name]: { error: (err as Error).message } }));
            }
          }
        };
        for (let i = 0; i < parallelManifests; i++) worker();
      })
      .catch((err) => {
        if ((err as Error).name !== 'AbortError') setError(err);
      });
    return () => ctl.abort();
  }, []);

  return (
    <section aria-labelledby="modpacks-title">
      <h1 id="modpacks-title">Modpacks</h1>
      <p class="summary">
        {packs === null ? (error ? 'The list could not be loaded.' : 'Loading the modpacks…') : `${count(packs.length)} ${packs.length === 1 ? 'modpack' : 'modpacks'} in the launcher`}
      </p>
      {error && <Alert>{error.message}</Alert>}
      {packs === null && !error && (
        <ul class="pack-list skeleton" aria-hidden="true">
          {[0, 1].map((i) => (
            <li key={i} class="pack-card">
              <span class="bone bone-title" />
              <span class="bone bone-short" />
            </li>
          ))}
        </ul>
      )}
      {packs !== null && packs.length === 0 && <p class="empty">No modpack is published yet.</p>}
      {packs !== null && packs.length > 0 && (
        <ul class="pack-list" data-testid="pack-list">
          {packs.map((p) => {
            const title = p.display_name || p.name;
            const version = p.minecraft_version || '';
            const t = totals[p.name];
            const updated = parseTime(p.updated_at);
            return (
              <li key={p.name} class="pack-card" data-pack={p.name}>
                <h2 class="pack-title">{title}</h2>
                <p class="pack-key">
                  Launcher name <code>{p.name}</code>
                </p>
                <dl class="facts">
                  <div>
                    <dt>Game version</dt>
                    <dd class="pack-version">{version || '–'}</dd>
                  </div>
                  <div>
                    <dt>Files</dt>
                    <dd class="pack-files">{!t ? 'counting…' : 'error' in t ? '?' : count(t.files)}</dd>
                  </div>
                  <div>
                    <dt>Total size</dt>
                    <dd class="pack-size">{!t ? 'counting…' : 'error' in t ? '?' : bytes(t.size)}</dd>
                  </div>
                  <div>
                    <dt>Updated</dt>
                    <dd>{updated === null ? '–' : ago(updated, Date.now())}</dd>
                  </div>
                </dl>
                {t && 'error' in t && <Alert>The file list could not be read: {t.error}</Alert>}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
