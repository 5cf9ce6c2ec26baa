// The logged-in user's account and skin. The skin preview is 3D (loaded on this page only);
// it shows a chosen file before upload, and the stored skin, as the game fetches it, after.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call } from '../api';
import { Alert, CopyButton, Field, Spinner, usePageTitle } from '../components';
import { bytes, dateAndTime, parseTime } from '../format';
import { getSession, requireLogin, useSession } from '../session';
import type { Model, Preview } from '../skin-viewer';
import type { User } from '../types';

export function AccountPage() {
  usePageTitle('My account');
  const session = useSession();
  const [me, setMe] = useState<User | null>(null);
  const [error, setError] = useState<ApiError | null>(null);

  useEffect(() => {
    if (!session) {
      requireLogin('Log in to see your account.');
      return;
    }
    const ctl = new AbortController();
    call<User>('GET', '/api/user/me', { token: session.token, signal: ctl.signal })
      .then((a) => {
        if (!a.data || typeof a.data !== 'object') throw new ApiError('The server sent an answer this page cannot read.', a.status, null);
        setMe(a.data);
      })
      .catch((err) => {
        if ((err as Error).name !== 'AbortError') setError(err);
      });
    return () => ctl.abort();
  }, [session?.token]);

  if (!session) return null;
  return (
    <section aria-labelledby="account-title">
      <h1 id="account-title">My account</h1>
      {error && <Alert>{error.message}</Alert>}
      <AccountFacts me={me} tokenRole={session.role} />
      {me && typeof me.uuid === 'string' && <SkinSection uuid={me.uuid} />}
    </section>
  );
}

function AccountFacts({ me, tokenRole }: { me: User | null; tokenRole: string }) {
  const v = (x: unknown) => (me ? (typeof x === 'string' && x !== '' ? x : '–') : '\u00a0');
  return (
    <>
      <dl class={`account-facts${me ? '' : ' is-loading'}`} aria-busy={!me}>
        <div>
          <dt>Username</dt>
          <dd data-fact="username">{v(me?.username)}</dd>
        </div>
        <div>
          <dt>E-mail address</dt>
          <dd data-fact="email">{v(me?.email)}</dd>
        </div>
        <div>
          <dt>Role</dt>
          <dd data-fact="role">{v(me?.role)}</dd>
        </div>
        <div>
          <dt>UUID</dt>
          <dd data-fact="uuid">
            <code>{v(me?.uuid)}</code>
          </dd>
        </div>
        <div>
          <dt>Created</dt>
          <dd data-fact="created">{me ? dateAndTime(parseTime(me.created_at)) : '\u00a0'}</dd>
        </div>
      </dl>
      {me && me.role === 'admin' && tokenRole !== 'admin' && (
        <Alert kind="info">Your account became an administrator after you logged in. Log out and log in again to use the administration.</Alert>
      )}
      {me && me.role !== 'admin' && (
        <p class="hint">
          Administrators can change roles. The platform's first administrator is made on the server, with <code>scripts/make-admin USERNAME</code>.
        </p>
      )}
    </>
  );
}

// What the game fetches: the signed profile names the skin's address in its textures property.
interface StoredSkin {
  path: string; // same-origin path of the texture
  hash: string;
  model: Model;
}

async function storedSkin(uuid: string, signal: AbortSignal): Promise<StoredSkin | null> {
  const a = await call<{ properties?: { name?: string; value?: string }[] }>(
    'GET',
    `/sessionserver/session/minecraft/profile/${uuid.replace(/-/g, '')}`,
    { signal },
  );
  const prop = (a.data?.properties ?? []).find((p) => p?.name === 'textures');
  if (!prop || typeof prop.value !== 'string') return null;
  let doc: { textures?: { SKIN?: { url?: string; metadata?: { model?: string } } } };
  try {
    doc = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(prop.value), (c) => c.charCodeAt(0))));
  } catch {
    throw new ApiError('The server sent a profile this page cannot read.', a.status, null);
  }
  const skin = doc?.textures?.SKIN;
  if (!skin || typeof skin.url !== 'string') return null;
  // The address names the published domain; the same file is served here, on this page's own
  // origin, which is what a 3D texture may be read from.
  let path: string;
  try {
    path = new URL(skin.url).pathname;
  } catch {
    return null;
  }
  const m = /^\/files\/textures\/([0-9a-f]{40})$/.exec(path);
  if (!m) return null;
  return { path, hash: m[1], model: skin.metadata?.model === 'slim' ? 'slim' : 'default' };
}

// What the backend checks of an upload, checked here first so that the answer comes at once:
// a PNG file whose header says 64x64, small enough for the server to take.
const maxUpload = 1024 * 1024 - 4096; // nginx takes 1 MiB bodies; the form's own parts need room

async function checkSkinFile(file: File): Promise<string | null> {
  if (file.size === 0) return 'This file is empty. A skin is a PNG image of 64×64 pixels.';
  if (file.size > maxUpload) return `This file is ${bytes(file.size)}; the server takes skins of up to 1 MiB (a 64×64 skin is a few KiB).`;
  const head = new Uint8Array(await file.slice(0, 24).arrayBuffer());
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (head.length < 24 || signature.some((b, i) => head[i] !== b) || String.fromCharCode(...head.slice(12, 16)) !== 'IHDR')
    return 'This file is not a PNG image. A skin is a PNG image of 64×64 pixels.';
  const view = new DataView(head.buffer);
  const w = view.getUint32(16);
  const h = view.getUint32(20);
  if (w !== 64 || h !== 64) return `This image is ${w}×${h} pixels; a skin must be exactly 64×64.`;
  return null;
}

// The upload route's refusals, in plain words.
function uploadError(err: ApiError): string {
  switch (err.serverText) {
    case 'Invalid file upload':
      return 'The server received no skin file. Choose a PNG file and try again.';
    case 'invalid PNG file':
      return 'The server found that this is not a valid PNG image (it may be damaged). Choose another file.';
    case 'skin must be 64x64 pixels':
      return 'A skin must be exactly 64×64 pixels.';
    case 'textures storage path not configured':
      return 'The server cannot store skins right now: its skin storage is not set up. Tell an administrator.';
  }
  if (err.status === 413) return 'The file is larger than the server takes (1 MiB).';
  if (err.serverText && /model/i.test(err.serverText)) return `The server refused the arm model: ${err.serverText}`;
  if (err.serverText && /^failed to (write|create|read) skin file/.test(err.serverText))
    return 'The server could not store the skin. Try again later, or tell an administrator.';
  return err.message;
}

type PreviewState = 'loading' | 'ready' | 'unavailable';

function SkinSection({ uuid }: { uuid: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const preview = useRef<Preview | null>(null);
  const [previewState, setPreviewState] = useState<PreviewState>('loading');
  const [stored, setStored] = useState<StoredSkin | null | undefined>(undefined);
  const [storedError, setStoredError] = useState<string | null>(null);
  const [file, setFile] = useState<{ file: File; url: string } | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [model, setModel] = useState<Model>('default');
  const [shown, setShown] = useState<{ key: string; caption: string } | null>(null);
  const [showError, setShowError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [reload, setReload] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  // The 3D library, fetched when this page opens.
  useEffect(() => {
    let gone = false;
    import('../skin-viewer')
      .then((m) => {
        if (gone || !canvas.current) return;
        try {
          preview.current = m.createPreview(canvas.current, 240, 320);
          setPreviewState('ready');
        } catch {
          setPreviewState('unavailable');
        }
      })
      .catch(() => {
        // A site updated since this page was loaded has other chunk names.
        if (!gone) setPreviewState('unavailable');
      });
    return () => {
      gone = true;
      preview.current?.dispose();
      preview.current = null;
    };
  }, []);

  useEffect(() => {
    const ctl = new AbortController();
    setStoredError(null);
    storedSkin(uuid, ctl.signal)
      .then((s) => {
        setStored(s);
        if (s) setModel(s.model);
      })
      .catch((err) => {
        if ((err as Error).name === 'AbortError') return;
        setStored(null);
        setStoredError(`Your stored skin could not be loaded: ${(err as Error).message}`);
      });
    return () => ctl.abort();
  }, [uuid, reload]);

  useEffect(() => () => file && URL.revokeObjectURL(file.url), [file]);

  // What the preview shows: the chosen file, else the stored skin.
  useEffect(() => {
    const p = preview.current;
    if (previewState !== 'ready' || !p) return;
    let source: string | null = null;
    let key = '';
    let caption = '';
    if (file) {
      source = file.url;
      key = `file:${file.file.name}:${model}`;
      caption = `Preview of ${file.file.name} (not saved yet)`;
    } else if (stored) {
      source = stored.path;
      key = `stored:${stored.hash}:${model}`;
      caption = 'Your skin, as players see it';
    }
    if (!source) {
      setShown(null);
      return;
    }
    let current = true;
    setShowError(null);
    p.show(source, model).then(
      () => current && setShown({ key, caption }),
      () => {
        if (!current) return;
        setShown(null);
        setShowError(file ? 'This file cannot be shown: the browser could not read it as an image. The server will check it if you upload it.' : 'Your stored skin could not be shown.');
      },
    );
    return () => {
      current = false;
    };
  }, [previewState, file, stored, model]);

  async function choose(e: Event) {
    const f = (e.currentTarget as HTMLInputElement).files?.[0] ?? null;
    setResult(null);
    setFile(null);
    setFileError(null);
    if (!f) return;
    const problem = await checkSkinFile(f);
    if (problem) {
      setFileError(problem);
      return;
    }
    setFile({ file: f, url: URL.createObjectURL(f) });
  }

  async function upload(e: Event) {
    e.preventDefault();
    const session = getSession();
    if (!session) {
      requireLogin('Log in again to upload your skin.');
      return;
    }
    if (!file) {
      setFileError('Choose a PNG file of 64×64 pixels first.');
      return;
    }
    setUploading(true);
    setResult(null);
    const form = new FormData();
    form.append('model', model);
    form.append('skin', file.file, file.file.name);
    try {
      await call('POST', '/api/user/skin', { body: form, token: session.token });
      setResult({ ok: true, text: 'Your skin is saved. Players see it from their next join.' });
      setFile(null);
      if (input.current) input.current.value = '';
      setReload((r) => r + 1);
    } catch (err) {
      setResult({ ok: false, text: err instanceof ApiError ? uploadError(err) : String(err) });
    } finally {
      setUploading(false);
    }
  }

  return (
    <section class="skin" aria-labelledby="skin-title">
      <h2 id="skin-title">Skin</h2>
      <div class="skin-layout">
        <figure class="skin-preview" data-preview={shown?.key ?? ''} aria-busy={previewState === 'loading'}>
          <canvas ref={canvas} width={240} height={320} aria-label="3D preview of the skin" role="img" hidden={previewState === 'unavailable'} />
          {previewState === 'loading' && <Spinner label="Loading the 3D preview…" />}
          {previewState === 'unavailable' && (
            <p class="preview-fallback">
              The 3D preview needs WebGL, which this browser does not offer here.
              {(file || stored) && <img src={file ? file.url : stored!.path} alt="The skin image, flat" width={128} height={128} class="skin-flat" />}
            </p>
          )}
          <figcaption>
            {shown?.caption ??
              (stored === undefined ? 'Loading your skin…' : file ? 'Preparing the preview…' : stored === null ? 'No skin yet: players see a default one.' : '\u00a0')}
          </figcaption>
        </figure>
        <form class="skin-form" onSubmit={upload} aria-busy={uploading}>
          <Field label="Skin file (PNG, 64×64 pixels)" name="skin" type="file" inputRef={input} accept="image/png" onChange={choose} error={fileError} />
          <fieldset class="model">
            <legend>Arms</legend>
            <label>
              <input type="radio" name="model" value="default" checked={model === 'default'} onChange={() => setModel('default')} /> Wide (the default model)
            </label>
            <label>
              <input type="radio" name="model" value="slim" checked={model === 'slim'} onChange={() => setModel('slim')} /> Slim
            </label>
          </fieldset>
          {showError && <Alert kind="warning">{showError}</Alert>}
          {storedError && <Alert>{storedError}</Alert>}
          <button type="submit" disabled={uploading || !file}>
            {uploading ? 'Uploading…' : 'Upload skin'}
          </button>
          {result && <Alert kind={result.ok ? 'success' : 'error'}>{result.text}</Alert>}
          {stored && (
            <p class="hint">
              Stored skin: <CopyButton text={`${location.origin}${stored.path}`} label="Copy the address of your stored skin"><code>{stored.hash.slice(0, 12)}…</code></CopyButton>
            </p>
          )}
        </form>
      </div>
    </section>
  );
}
