// Small pieces every page uses: labelled fields with their error beside them, messages, copy
// buttons, and the announcements a screen reader hears.
import type { ComponentChildren, JSX, Ref } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

let fieldCount = 0;
export function useId(prefix: string): string {
  const ref = useRef<string>();
  if (!ref.current) ref.current = `${prefix}-${++fieldCount}`;
  return ref.current;
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'label' | 'id' | 'name' | 'ref'>;

// A labelled input; `error` is shown right under it and tied to it for assistive technology.
export function Field(props: InputProps & { label: string; hint?: string; error?: string | null; name: string; inputRef?: Ref<HTMLInputElement> }) {
  const { label, hint, error, name, inputRef, ...input } = props;
  const id = useId(`f-${name}`);
  const described = [hint ? `${id}-hint` : '', error ? `${id}-error` : ''].filter(Boolean).join(' ');
  return (
    <div class={`field${error ? ' has-error' : ''}`} data-field={name}>
      <label for={id}>{label}</label>
      <input id={id} name={name} ref={inputRef} aria-invalid={error ? 'true' : undefined} aria-describedby={described || undefined} {...input} />
      {hint && (
        <p class="hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
      {error && (
        <p class="field-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// The text fields of a form and the refusals shown under them; `bind(name)` gives a Field its
// name, value, error and input handler. Refusals that concern no one field go under `form`.
export type FieldErrors<K extends string> = Partial<Record<K | 'form', string>>;

export function useFields<K extends string>(initial: Record<K, string>) {
  const [values, setValues] = useState(initial);
  const [errors, setErrors] = useState<FieldErrors<K>>({});
  const bind = (name: K) => ({
    name,
    value: values[name],
    error: errors[name],
    onInput: (e: JSX.TargetedEvent<HTMLInputElement>) => {
      const value = e.currentTarget.value;
      setValues((v) => ({ ...v, [name]: value }));
    },
  });
  return { values, setValues, errors, setErrors, bind };
}

export function Alert({ kind = 'error', children }: { kind?: 'error' | 'info' | 'success' | 'warning'; children: ComponentChildren }) {
  return (
    <div class={`alert alert-${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

// Copies text to the clipboard. The asynchronous clipboard exists only in secure contexts
// (https, localhost); a plain-http site falls back to a selection copied the old way.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall back below */
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// A button that copies `text`; it says so for two seconds, and a screen reader hears it.
export function CopyButton({ text, label, class: cls, children }: { text: string; label: string; class?: string; children?: ComponentChildren }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  useEffect(() => {
    if (state === 'idle') return;
    const t = setTimeout(() => setState('idle'), 2000);
    return () => clearTimeout(t);
  }, [state]);
  return (
    <button
      type="button"
      class={`copy ${cls ?? ''}`}
      aria-label={label}
      data-copy-state={state}
      onClick={async () => setState((await copyText(text)) ? 'copied' : 'failed')}
    >
      {children}
      <span class="copy-state" aria-live="polite">
        {state === 'copied' ? 'Copied' : state === 'failed' ? 'Copy failed: select and copy by hand' : 'Copy'}
      </span>
    </button>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <p class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {label}
    </p>
  );
}

export function usePageTitle(title: string): void {
  useEffect(() => {
    document.title = `${title} · Community platform`;
  }, [title]);
}
