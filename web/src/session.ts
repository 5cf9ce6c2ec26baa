// The logged-in user's web access token, kept in localStorage so that a reload or a second tab
// stays logged in. The token's own claims say when it expires and which role the backend will
// see in it: the backend checks the role from the token, not from the database, so a role
// changed after login counts only from the next login.
import { useEffect, useState } from 'preact/hooks';
import { navigate } from 'wouter-preact/use-hash-location';
import { ApiError, setUnauthorizedHandler } from './api';

const storageKey = 'platform.session';

export interface Session {
  token: string;
  username: string;
  role: string; // the token's role claim
  expires: number | null; // ms
}

interface Stored {
  token: string;
  username: string;
}

function claims(token: string): Record<string, unknown> | null {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const json = new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
    const value = JSON.parse(json);
    return value && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

function fromStored(s: Stored): Session | null {
  if (typeof s?.token !== 'string' || s.token === '') return null;
  const c = claims(s.token);
  if (!c) return null;
  return {
    token: s.token,
    username: typeof s.username === 'string' ? s.username : '',
    role: typeof c.role === 'string' ? c.role : '',
    expires: typeof c.exp === 'number' ? c.exp * 1000 : null,
  };
}

function load(): Session | null {
  try {
    const raw = localStorage.getItem(storageKey);
    return raw ? fromStored(JSON.parse(raw)) : null;
  } catch {
    return null;
  }
}

let current: Session | null = load();
// What the login page says about why the user is there, and where to go back to after it.
let notice: string | null = null;
let returnTo: string | null = null;
const listeners = new Set<() => void>();
let expiryTimer: ReturnType<typeof setTimeout> | undefined;

function changed(): void {
  clearTimeout(expiryTimer);
  if (current?.expires != null) {
    // setTimeout takes at most 2^31-1 ms; a longer wait is re-armed when it fires.
    const wait = Math.min(current.expires - Date.now(), 0x7fffffff);
    expiryTimer = setTimeout(() => {
      if (current && current.expires != null && current.expires <= Date.now())
        expire('Your session has expired. Log in again to go on.');
      else changed();
    }, Math.max(0, wait));
  }
  for (const f of listeners) f();
}

export function getSession(): Session | null {
  return current;
}

export function logIn(token: string, username: string): Session | null {
  const s = fromStored({ token, username });
  if (!s) return null;
  current = s;
  notice = null;
  try {
    localStorage.setItem(storageKey, JSON.stringify({ token, username }));
  } catch {
    // Private windows may refuse storage: the session then lasts as long as the page.
  }
  changed();
  return s;
}

export function logOut(): void {
  current = null;
  try {
    localStorage.removeItem(storageKey);
  } catch {
    /* nothing stored */
  }
  changed();
}

// Ends the session and sends the user to the login page, which says why.
export function expire(why: string): void {
  const here = location.hash.replace(/^#/, '') || '/';
  if (!here.startsWith('/login')) returnTo = here;
  logOut();
  notice = why;
  navigate('/login');
  for (const f of listeners) f();
}

export function requireLogin(why: string): void {
  expire(why);
}

export function takeNotice(): string | null {
  return notice;
}

export function clearNotice(): void {
  notice = null;
}

export function takeReturnTo(): string {
  const r = returnTo ?? '/account';
  returnTo = null;
  return r;
}

export function useSession(): Session | null {
  const [, setTick] = useState(0);
  useEffect(() => {
    const f = () => setTick((t) => t + 1);
    listeners.add(f);
    return () => {
      listeners.delete(f);
    };
  }, []);
  return current;
}

// A token the backend refuses (expired, or signed with another secret) ends the session.
setUnauthorizedHandler((err: ApiError) => {
  if (!current) return;
  expire(
    err.serverText === 'Invalid or expired token'
      ? 'Your session has expired or is no longer valid. Log in again to go on.'
      : 'Your session has ended. Log in again to go on.',
  );
});

// Another tab logging in or out.
addEventListener('storage', (e) => {
  if (e.key !== storageKey) return;
  current = load();
  changed();
});

changed();
