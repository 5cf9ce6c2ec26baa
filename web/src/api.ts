// Calls to the backend, same origin. Every failure becomes an ApiError whose message is fit to
// show a person: the backend's own one-line refusal when it sent one (plain text), plain words
// for what nginx or the network answer instead (their bodies are HTML pages, never shown).

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number, // 0: no answer at all
    readonly serverText: string | null, // the backend's plain-text refusal, as sent
  ) {
    super(message);
  }
}

// What a failed answer means, in words, when its body is not the backend's own message.
export function statusWords(status: number): string {
  if (status === 0) return 'The server cannot be reached. Check your connection and try again.';
  if (status === 413) return 'The upload is larger than the server accepts.';
  if (status === 502 || status === 503 || status === 504)
    return `The platform's backend is not answering right now (status ${status}). Try again in a moment.`;
  if (status === 404) return 'Not available on this server (404).';
  if (status === 401) return 'You are not logged in, or your session has ended.';
  if (status === 403) return 'You are not allowed to do this.';
  if (status >= 500) return `The server failed to answer (status ${status}). Try again later.`;
  return `The server refused the request (status ${status}).`;
}

// The backend's plain-text message of an answer, or null when the body is something else.
export function plainText(contentType: string | null, body: string): string | null {
  if (!contentType || !/^text\/plain\b/i.test(contentType)) return null;
  const text = body.trim();
  if (text === '' || text.length > 2000) return null;
  return text;
}

export function errorFrom(status: number, contentType: string | null, body: string): ApiError {
  const text = plainText(contentType, body);
  return new ApiError(text ?? statusWords(status), status, text);
}

export interface CallOptions {
  json?: unknown;
  body?: BodyInit;
  token?: string | null;
  signal?: AbortSignal;
  // The browser may answer from what the document preloaded (no-store would not match it).
  preloaded?: boolean;
}

export interface Answer<T> {
  status: number;
  data: T;
  text: string;
  date: number | null; // the server's clock (Date header), in ms
}

// Hooks the session installs: a refused token sends the user to log in again.
let onUnauthorized: ((err: ApiError) => void) | null = null;
export function setUnauthorizedHandler(f: (err: ApiError) => void): void {
  onUnauthorized = f;
}

export async function call<T = unknown>(method: string, path: string, opts: CallOptions = {}): Promise<Answer<T>> {
  const headers: Record<string, string> = {};
  let body = opts.body;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  }
  if (opts.token) headers['Authorization'] = `Bearer ${opts.token}`;
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body, signal: opts.signal, cache: opts.preloaded ? 'default' : 'no-store' });
  } catch (err) {
    if ((err as Error).name === 'AbortError') throw err;
    throw new ApiError(statusWords(0), 0, null);
  }
  let text: string;
  try {
    text = await res.text();
  } catch (err) {
    if ((err as Error).name === 'AbortError') throw err;
    throw new ApiError(statusWords(0), 0, null);
  }
  if (!res.ok) {
    const err = errorFrom(res.status, res.headers.get('Content-Type'), text);
    if (res.status === 401 && opts.token && onUnauthorized) onUnauthorized(err);
    throw err;
  }
  let data: unknown = null;
  if (/^application\/json\b/i.test(res.headers.get('Content-Type') ?? '') || /^\s*[[{]/.test(text)) {
    try {
      data = text.trim() === '' ? null : JSON.parse(text);
    } catch {
      throw new ApiError('The server sent an answer this page cannot read.', res.status, null);
    }
  }
  const dateHeader = res.headers.get('Date');
  const date = dateHeader ? Date.parse(dateHeader) : NaN;
  return { status: res.status, data: data as T, text, date: Number.isFinite(date) ? date : null };
}

// A list answer: the backend writes null for an empty list; anything else that is not an array
// reads as empty too.
export function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}
