// Administration: users and their roles, modpack imports and retirement, game servers. The
// navigation shows it to administrators only; anyone else who opens it gets the backend's own
// refusal, which is the check that counts.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Link } from 'wouter-preact';
import { ApiError, call, errorFrom, list, statusWords } from '../api';
import { Alert, Field, type FieldErrors, Spinner, useFields, usePageTitle } from '../components';
import { bytes, count, dateAndTime, parseTime } from '../format';
import { expire, getSession, requireLogin, useSession } from '../session';
import type { AdminModpack, GameServer, ImportProgress, User } from '../types';

type Section = 'users' | 'modpacks' | 'servers';

export function AdminPage({ section }: { section: Section }) {
  usePageTitle('Administration');
  const session = useSession();
  useEffect(() => {
    if (!session) requireLogin('Log in as an administrator to use the administration.');
  }, [session]);
  if (!session) return null;
  const tabs: [Section, string, string][] = [
    ['users', 'Users', '/admin'],
    ['modpacks', 'Modpacks', '/admin/modpacks'],
    ['servers', 'Game servers', '/admin/servers'],
  ];
  return (
    <section aria-labelledby="admin-title">
      <h1 id="admin-title">Administration</h1>
      <nav class="tabs" aria-label="Administration sections">
        {tabs.map(([key, label, href]) => (
          <Link key={key} href={href} class={`tab${key === section ? ' active' : ''}`} aria-current={key === section ? 'page' : undefined}>
            {label}
          </Link>
        ))}
      </nav>
      {section === 'users' && <UsersSection token={session.token} />}
      {section === 'modpacks' && <ModpacksSection token={session.token} />}
      {section === 'servers' && <ServersSection token={session.token} />}
    </section>
  );
}

// A refusal of an administration route, said plainly.
function Refusal({ err }: { err: ApiError }) {
  if (err.status === 403)
    return (
      <Alert>
        <p>
          The server refused: <q>{err.message}</q>
        </p>
        <p>
          Administration is for administrators. An administrator can make your account one. On a platform without any, the first is made on
          the server: <code>scripts/make-admin USERNAME</code> (then log out and log in again).
        </p>
      </Alert>
    );
  return <Alert>{err.message}</Alert>;
}

function asError(err: unknown): ApiError {
  return err instanceof ApiError ? err : new ApiError(String(err), 0, null);
}

// ---- users ----

function UsersSection({ token }: { token: string }) {
  const [users, setUsers] = useState<User[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [rows, setRows] = useState<Record<number, { state: 'saving' | 'saved' | 'failed'; text?: string }>>({});

  useEffect(() => {
    const ctl = new AbortController();
    call<unknown>('GET', '/api/admin/users?include=id', { token, signal: ctl.signal })
      .then((a) => setUsers(list<User>(a.data).filter((u) => u && typeof u === 'object')))
      .catch((err) => (err as Error).name !== 'AbortError' && setError(asError(err)));
    return () => ctl.abort();
  }, [token]);

  async function change(u: User, role: string) {
    if (typeof u.id !== 'number') return;
    const id = u.id;
    setRows((r) => ({ ...r, [id]: { state: 'saving' } }));
    try {
      await call('PATCH', `/api/admin/users/${id}/role`, { token, json: { role } });
      setUsers((us) => us && us.map((x) => (x.id === id ? { ...x, role } : x)));
      const self = getSession()?.username === u.username;
      setRows((r) => ({ ...r, [id]: { state: 'saved', text: self ? 'Saved. Your own role changes at your next login.' : 'Saved. It counts from their next login.' } }));
    } catch (err) {
      setRows((r) => ({ ...r, [id]: { state: 'failed', text: asError(err).message } }));
    }
  }

  if (error) return <Refusal err={error} />;
  if (!users) return <Spinner label="Loading the users…" />;
  return (
    <div class="admin-section">
      <h2>Users</h2>
      <p class="summary">{`${count(users.length)} ${users.length === 1 ? 'account' : 'accounts'}`}</p>
      <table class="data" data-testid="user-table">
        <thead>
          <tr>
            <th scope="col">Username</th>
            <th scope="col">E-mail address</th>
            <th scope="col">Role</th>
            <th scope="col">Created</th>
          </tr>
        </thead>
        <tbody>
          {users.map((u, i) => {
            const id = typeof u.id === 'number' ? u.id : null;
            const row = id !== null ? rows[id] : undefined;
            const roles = ['user', 'admin'];
            if (typeof u.role === 'string' && !roles.includes(u.role)) roles.push(u.role);
            const selectId = `role-${id ?? `n${i}`}`;
            return (
              <tr key={id ?? `n${i}`} data-user={u.username}>
                <td data-label="Username">{String(u.username ?? '')}</td>
                <td data-label="E-mail address" class="wrap">
                  {String(u.email ?? '')}
                </td>
                <td data-label="Role">
                  <label class="visually-hidden" for={selectId}>
                    Role of {String(u.username ?? '')}
                  </label>
                  <select id={selectId} value={u.role} disabled={id === null || row?.state === 'saving'} onChange={(e) => change(u, e.currentTarget.value)}>
                    {roles.map((r) => (
                      <option key={r} value={r}>
                        {r}
                      </option>
                    ))}
                  </select>
                  <span class={`row-state ${row?.state ?? ''}`} role="status">
                    {row?.state === 'saving' ? 'Saving…' : row?.text ?? ''}
                  </span>
                </td>
                <td data-label="Created">{dateAndTime(parseTime(u.created_at))}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// ---- modpacks ----

function ModpacksSection({ token }: { token: string }) {
  const [generation, setGeneration] = useState(0);
  return (
    <div class="admin-section">
      <ImportForm token={token} onImported={() => setGeneration((g) => g + 1)} />
      <ModpackList token={token} generation={generation} />
    </div>
  );
}

const sources = {
  zip: { label: 'A plain archive (.zip) of the game directory', importer: 'simple', method: 'file', accept: '.zip,application/zip' },
  'curseforge-file': { label: 'A CurseForge pack file (.zip)', importer: 'curseforge', method: 'file', accept: '.zip,application/zip' },
  'curseforge-url': { label: 'A CurseForge project page address', importer: 'curseforge', method: 'url', accept: '' },
  modrinth: { label: 'A Modrinth pack (.mrpack)', importer: 'modrinth', method: 'file', accept: '.mrpack,.zip' },
} as const;
type Source = keyof typeof sources;

const stateWords: Record<string, string> = {
  receiving: 'The server is receiving the upload',
  downloading: "The server is downloading the pack's files",
  storing: 'The server is storing the files',
  committing: 'The server is saving the modpack',
  done: 'The server has finished',
  failed: 'The import failed',
};

// An id for the progress route: 1-64 characters of letters, digits and dashes.
function importId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

type Phase =
  | { kind: 'idle' }
  | { kind: 'uploading'; loaded: number; total: number }
  | { kind: 'importing'; progress: ImportProgress | null }
  | { kind: 'done'; ok: boolean; text: string };

function ImportForm({ token, onImported }: { token: string; onImported: () => void }) {
  const [source, setSource] = useState<Source>('zip');
  // The file is no text field, but its refusal goes under it like theirs.
  const { values, errors, setErrors, bind } = useFields({ name: '', displayName: '', mcVersion: '', sourceUrl: '', file: '' });
  const { name, displayName, mcVersion, sourceUrl } = values;
  const [file, setFile] = useState<File | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const xhr = useRef<XMLHttpRequest | null>(null);
  const poll = useRef<{ stop: boolean } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  // Leaving the page during the upload stops it; an import the server has begun goes on.
  useEffect(
    () => () => {
      if (poll.current) poll.current.stop = true;
      xhr.current?.abort();
    },
    [],
  );

  const s = sources[source];

  // Asked from just after the start of the request, for the whole of it: the server's own account
  // of the import, also while the upload runs (it says when it has the whole file). The first
  // question waits one tick, so that the server has seen the request and knows the id (an id it
  // has not seen yet is a 404, which the browser reports as an error).
  function startPolling(id: string) {
    const handle = { stop: false };
    poll.current = handle;
    const tick = async () => {
      while (!handle.stop) {
        await new Promise((r) => setTimeout(r, 700));
        if (handle.stop) return;
        try {
          const a = await call<ImportProgress>('GET', `/api/admin/modpacks/import/${id}`, { token });
          if (handle.stop) return;
          const got = a.data;
          if (got && typeof got === 'object')
            setPhase((p) => {
              if (p.kind === 'importing') return { ...p, progress: got };
              // The server has the whole upload once it is past receiving it.
              if (p.kind === 'uploading' && got.state !== 'receiving') return { kind: 'importing', progress: got };
              return p;
            });
        } catch {
          // "Import not found": not registered yet; anything else: try again at the next tick.
        }
      }
    };
    tick();
  }

  function submit(e: Event) {
    e.preventDefault();
    if (phase.kind === 'uploading' || phase.kind === 'importing') return;
    const errs: typeof errors = {};
    if (!/^[A-Za-z0-9._-]+$/.test(name)) errs.name = name === '' ? 'Give the pack a name.' : 'Use letters, digits, dots, dashes and underscores only.';
    if (displayName.trim() === '') errs.displayName = 'Give the pack a display name.';
    if (mcVersion.trim() === '') errs.mcVersion = 'Give the game version the pack is for (for example 1.20.1).';
    if (s.method === 'file' && !file) errs.file = 'Choose the pack file.';
    if (s.method === 'url' && !/^https?:\/\/\S+$/.test(sourceUrl)) errs.sourceUrl = 'Paste the address of the CurseForge project page (https://…).';
    setErrors(errs);
    if (Object.keys(errs).length > 0) return;

    const id = importId();
    const form = new FormData();
    form.append('importerType', s.importer);
    form.append('importMethod', s.method);
    form.append('name', name);
    form.append('displayName', displayName);
    form.append('mcVersion', mcVersion);
    if (s.method === 'url') form.append('sourceUrl', sourceUrl);
    if (s.method === 'file' && file) form.append('file', file, file.name);

    const req = new XMLHttpRequest();
    xhr.current = req;
    req.open('POST', `/api/admin/modpacks/import?importId=${id}`);
    req.setRequestHeader('Authorization', `Bearer ${token}`);
    const total = file?.size ?? 0;
    req.upload.onprogress = (ev) => {
      setPhase((p) => (p.kind === 'uploading' ? { kind: 'uploading', loaded: ev.loaded, total: ev.lengthComputable ? ev.total : total } : p));
    };
    req.upload.onload = () => {
      setPhase((p) => (p.kind === 'uploading' ? { kind: 'importing', progress: null } : p));
    };
    req.onload = () => {
      if (poll.current) poll.current.stop = true;
      xhr.current = null;
      if (req.status === 201) {
        setPhase({ kind: 'done', ok: true, text: req.responseText.trim() || 'The modpack is imported.' });
        setFile(null);
        if (fileInput.current) fileInput.current.value = '';
        onImported();
        return;
      }
      const err = errorFrom(req.status, req.getResponseHeader('Content-Type'), req.responseText);
      if (req.status === 401) expire('Your session has expired. Log in again to import modpacks.');
      setPhase({ kind: 'done', ok: false, text: importRefusal(err) });
    };
    req.onerror = () => {
      if (poll.current) poll.current.stop = true;
      xhr.current = null;
      setPhase({ kind: 'done', ok: false, text: `${statusWords(0)} The import may not have finished: check the list below.` });
    };
    req.onabort = () => {
      if (poll.current) poll.current.stop = true;
      xhr.current = null;
      setPhase({ kind: 'done', ok: false, text: 'The upload was cancelled. Nothing was imported.' });
    };
    if (s.method === 'url') setPhase({ kind: 'importing', progress: null });
    else setPhase({ kind: 'uploading', loaded: 0, total });
    req.send(form);
    startPolling(id);
  }

  const busy = phase.kind === 'uploading' || phase.kind === 'importing';
  return (
    <form class="import" onSubmit={submit} aria-busy={busy} noValidate>
      <h2>Import a modpack</h2>
      <fieldset disabled={busy}>
        <legend>From</legend>
        {(Object.keys(sources) as Source[]).map((key) => (
          <label key={key} class="choice">
            <input type="radio" name="source" value={key} checked={source === key} onChange={() => setSource(key)} /> {sources[key].label}
          </label>
        ))}
      </fieldset>
      <fieldset disabled={busy} class="plain">
        <legend class="visually-hidden">The modpack</legend>
        <Field label="Name" {...bind('name')} hint="The launcher asks for the pack by this name: letters, digits, dots, dashes, underscores." />
        <Field label="Display name" {...bind('displayName')} />
        <Field label="Game version" {...bind('mcVersion')} hint="For example 1.20.1." />
        {s.method === 'file' ? (
          <Field
            label="Pack file"
            name="file"
            type="file"
            inputRef={fileInput}
            accept={s.accept}
            onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)}
            error={errors.file}
          />
        ) : (
          <Field label="CurseForge project page address" {...bind('sourceUrl')} type="url" hint="The server downloads the project's latest file; it needs a CurseForge API key." />
        )}
      </fieldset>
      <div class="actions">
        <button type="submit" disabled={busy}>
          Import
        </button>
        {phase.kind === 'uploading' && (
          <button type="button" class="secondary" onClick={() => xhr.current?.abort()}>
            Cancel the upload
          </button>
        )}
      </div>
      <ImportPhase phase={phase} />
    </form>
  );
}

function importRefusal(err: ApiError): string {
  if (err.status === 413) return 'The file is larger than the server takes for imports.';
  if (err.status === 403) return `The server refused: ${err.message}`;
  return err.message;
}

function percent(a: number, b: number): number {
  return b > 0 ? Math.min(100, Math.floor((a / b) * 100)) : 0;
}

function ImportPhase({ phase }: { phase: Phase }) {
  if (phase.kind === 'idle') return <div class="import-status" />;
  if (phase.kind === 'done')
    return (
      <div class="import-status">
        <Alert kind={phase.ok ? 'success' : 'error'}>
          {phase.text}
          {phase.ok && (
            <>
              {' '}
              <Link href="/modpacks">See the modpacks</Link>
            </>
          )}
        </Alert>
      </div>
    );
  if (phase.kind === 'uploading') {
    const pct = percent(phase.loaded, phase.total);
    return (
      <div class="import-status">
        <label for="upload-progress">Upload</label>
        <progress id="upload-progress" max={phase.total || 1} value={phase.loaded} data-percent={pct} />
        <p class="progress-text" aria-live="polite">
          {`${bytes(phase.loaded)} of ${bytes(phase.total)} (${pct} %)`} · stay on this page until the upload finishes.
        </p>
      </div>
    );
  }
  const p = phase.progress;
  const total = p && typeof p.files_total === 'number' ? p.files_total : null;
  const stored = p && typeof p.files_stored === 'number' ? p.files_stored : 0;
  return (
    <div class="import-status">
      <label for="server-progress">{p ? stateWords[p.state] ?? p.state : 'The server is importing the pack'}</label>
      {total !== null ? <progress id="server-progress" max={total || 1} value={stored} /> : <progress id="server-progress" />}
      <p class="progress-text" aria-live="polite">
        {p
          ? `${count(stored)} of ${total === null ? 'a yet unknown number of' : count(total)} files stored · ${bytes(p.bytes_downloaded ?? 0)} downloaded`
          : 'Waiting for the server…'}
      </p>
    </div>
  );
}

function ModpackList({ token, generation }: { token: string; generation: number }) {
  const [packs, setPacks] = useState<AdminModpack[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [rowError, setRowError] = useState<Record<number, string>>({});
  const [saving, setSaving] = useState<number | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    call<unknown>('GET', '/api/admin/modpacks', { token, signal: ctl.signal })
      .then((a) => {
        setPacks(list<AdminModpack>(a.data).filter((p) => p && typeof p.id === 'number'));
        setError(null);
      })
      .catch((err) => (err as Error).name !== 'AbortError' && setError(asError(err)));
    return () => ctl.abort();
  }, [token, generation]);

  async function setActive(p: AdminModpack, active: boolean) {
    setSaving(p.id);
    setRowError((r) => ({ ...r, [p.id]: '' }));
    try {
      const a = await call<AdminModpack>('PATCH', `/api/admin/modpacks/${p.id}`, { token, json: { is_active: active } });
      const next = a.data && typeof a.data === 'object' ? a.data : { ...p, is_active: active };
      setPacks((ps) => ps && ps.map((x) => (x.id === p.id ? next : x)));
      setRowError({});
    } catch (err) {
      const e = asError(err);
      const text =
        e.status === 409
          ? `Another active modpack is named ${p.name}: retire that one first.`
          : e.message;
      setRowError((r) => ({ ...r, [p.id]: text }));
    } finally {
      setSaving(null);
    }
  }

  return (
    <div>
      <h2>Modpacks</h2>
      {error && <Refusal err={error} />}
      {!error && !packs && <Spinner label="Loading the modpacks…" />}
      {packs && packs.length === 0 && <p class="empty">No modpack has been imported yet.</p>}
      {packs && packs.length > 0 && (
        <table class="data" data-testid="admin-pack-table">
          <thead>
            <tr>
              <th scope="col">Modpack</th>
              <th scope="col">Game version</th>
              <th scope="col">Files</th>
              <th scope="col">Imported</th>
              <th scope="col">State</th>
            </tr>
          </thead>
          <tbody>
            {packs.map((p) => (
              <tr key={p.id} data-pack={p.name} data-pack-id={p.id}>
                <td data-label="Modpack" class="wrap">
                  {String(p.display_name ?? '')} <code>{String(p.name ?? '')}</code>
                </td>
                <td data-label="Game version" class="wrap">
                  {String(p.minecraft_version ?? '')}
                </td>
                <td data-label="Files">{`${count(p.file_count)} · ${bytes(p.total_size)}`}</td>
                <td data-label="Imported">{dateAndTime(parseTime(p.created_at))}</td>
                <td data-label="State">
                  <span class={p.is_active ? 'badge active' : 'badge retired'}>{p.is_active ? 'Active' : 'Retired'}</span>{' '}
                  <button type="button" class="secondary small" disabled={saving === p.id} onClick={() => setActive(p, !p.is_active)}>
                    {p.is_active ? 'Retire' : 'Activate again'}
                  </button>
                  {rowError[p.id] && (
                    <p class="field-error" role="alert">
                      {rowError[p.id]}
                    </p>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p class="hint">A retired pack leaves the launcher; its name can then be imported again.</p>
    </div>
  );
}

// ---- game servers ----

type ServerErrors = FieldErrors<'name' | 'address'>;

// The backend's 400 says which value it refused; it goes under that field.
function serverErrors(err: ApiError): ServerErrors {
  if (err.status === 400 && err.serverText) {
    if (/address/i.test(err.serverText)) return { address: err.serverText };
    if (/name/i.test(err.serverText)) return { name: err.serverText };
  }
  if (err.status === 404) return { form: 'This server is no longer listed: reload the page.' };
  return { form: err.message };
}

function ServersSection({ token }: { token: string }) {
  const [servers, setServers] = useState<GameServer[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    call<unknown>('GET', '/api/admin/servers', { token, signal: ctl.signal })
      .then((a) => setServers(list<GameServer>(a.data).filter((s) => s && typeof s.id === 'number')))
      .catch((err) => (err as Error).name !== 'AbortError' && setError(asError(err)));
    return () => ctl.abort();
  }, [token]);

  if (error) return <Refusal err={error} />;
  if (!servers) return <Spinner label="Loading the game servers…" />;
  return (
    <div class="admin-section">
      <h2>Game servers</h2>
      <p class="hint">The poller pings every enabled server once a minute; changes count from its next round.</p>
      <ServerForm
        token={token}
        title="Add a game server"
        submitLabel="Add server"
        onSaved={(s) => setServers((ss) => [...(ss ?? []), s])}
      />
      {servers.length === 0 && <p class="empty">No game server yet.</p>}
      <ul class="admin-servers" data-testid="admin-server-list">
        {servers.map((s) => (
          <li key={s.id} data-server-id={s.id}>
            <ServerForm
              token={token}
              server={s}
              title={String(s.name ?? '')}
              submitLabel="Save"
              onSaved={(n) => setServers((ss) => ss && ss.map((x) => (x.id === n.id ? n : x)))}
              onRemoved={() => setServers((ss) => ss && ss.filter((x) => x.id !== s.id))}
            />
          </li>
        ))}
      </ul>
    </div>
  );
}

function ServerForm(props: {
  token: string;
  server?: GameServer;
  title: string;
  submitLabel: string;
  onSaved: (s: GameServer) => void;
  onRemoved?: () => void;
}) {
  const { token, server } = props;
  const { values, setValues, errors, setErrors, bind } = useFields({ name: server ? String(server.name ?? '') : '', address: server ? String(server.address ?? '') : '' });
  const { name, address } = values;
  const [enabled, setEnabled] = useState(server ? !!server.is_enabled : true);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const idBase = server ? `server-${server.id}` : 'server-new';

  async function save(e: Event) {
    e.preventDefault();
    setBusy(true);
    setErrors({});
    setSaved(null);
    try {
      const body = { name, address, is_enabled: enabled };
      const a = server
        ? await call<GameServer>('PATCH', `/api/admin/servers/${server.id}`, { token, json: body })
        : await call<GameServer>('POST', '/api/admin/servers', { token, json: body });
      if (!a.data || typeof a.data.id !== 'number') throw new ApiError('The server sent an answer this page cannot read.', a.status, null);
      props.onSaved(a.data);
      if (!server) {
        setValues({ name: '', address: '' });
        setEnabled(true);
      }
      setSaved(server ? 'Saved.' : `Added ${a.data.name}.`);
    } catch (err) {
      setErrors(serverErrors(asError(err)));
    } finally {
      setBusy(false);
    }
  }

  async function remove() {
    if (!server) return;
    setBusy(true);
    setErrors({});
    try {
      await call('DELETE', `/api/admin/servers/${server.id}`, { token });
      props.onRemoved?.();
    } catch (err) {
      const e2 = asError(err);
      if (e2.status === 404) props.onRemoved?.();
      else setErrors(serverErrors(e2));
      setBusy(false);
      setConfirming(false);
    }
  }

  return (
    <form class="server-form" onSubmit={save} aria-busy={busy} aria-labelledby={`${idBase}-title`} noValidate>
      <h3 id={`${idBase}-title`} class="wrap">
        {props.title}
      </h3>
      <div class="row">
        <Field label="Name" {...bind('name')} />
        <Field label="Address" {...bind('address')} hint="host or host:port" />
      </div>
      <label class="check">
        <input type="checkbox" name="is_enabled" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} /> Enabled: polled and listed
      </label>
      {errors.form && <Alert>{errors.form}</Alert>}
      <div class="actions">
        <button type="submit" disabled={busy}>
          {props.submitLabel}
        </button>
        {server && !confirming && (
          <button type="button" class="secondary danger" disabled={busy} onClick={() => setConfirming(true)}>
            Remove
          </button>
        )}
        {server && confirming && (
          <Confirm onYes={remove} onNo={() => setConfirming(false)} busy={busy}>
            Remove {String(server.name ?? '')} from the list for good?
          </Confirm>
        )}
        {saved && (
          <span class="row-state saved" role="status">
            {saved}
          </span>
        )}
      </div>
    </form>
  );
}

function Confirm({ children, onYes, onNo, busy }: { children: ComponentChildren; onYes: () => void; onNo: () => void; busy: boolean }) {
  const yes = useRef<HTMLButtonElement>(null);
  useEffect(() => yes.current?.focus(), []);
  return (
    <span class="confirm" role="group" aria-label="Confirm removal">
      <span>{children}</span>
      <button type="button" class="danger" ref={yes} disabled={busy} onClick={onYes}>
        Yes, remove
      </button>
      <button type="button" class="secondary" disabled={busy} onClick={onNo}>
        Keep it
      </button>
    </span>
  );
}
