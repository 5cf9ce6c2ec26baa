// Sign up and log in. The backend judges every value; its refusals are shown under the field
// they concern, in plain words.
import { useEffect, useState } from 'preact/hooks';
import { Link } from 'wouter-preact';
import { navigate } from 'wouter-preact/use-hash-location';
import { ApiError, call } from '../api';
import { Alert, Field, type FieldErrors, useFields, usePageTitle } from '../components';
import { clearNotice, logIn, takeNotice, takeReturnTo } from '../session';
import type { User } from '../types';

type SignupErrors = FieldErrors<'username' | 'email' | 'password'>;

// bcrypt, which hashes the passwords, takes at most 72 bytes.
const maxPasswordBytes = 72;

function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

// The registration refusals, by the backend's text, to the field each concerns.
function registrationErrors(err: ApiError): SignupErrors {
  switch (err.serverText) {
    case 'invalid username format or length':
      return { username: 'A username has 3 to 16 characters: letters, digits and underscores only.' };
    case 'invalid email format':
      return { email: 'This does not look like an e-mail address (name@example.com).' };
    case 'password is too short (minimum 8 characters)':
      return { password: 'The password is too short: use at least 8 characters.' };
    case 'user with this username or email already exists':
      return {
        username: 'This username or e-mail address is already registered. Choose another, or log in.',
        email: 'This username or e-mail address is already registered.',
      };
    case 'Invalid request body':
      return { form: 'The server could not read the form. Reload the page and try again.' };
    default:
      return { form: err.message };
  }
}

async function loginWith(login: string, password: string): Promise<User> {
  const a = await call<{ token?: unknown; user?: User }>('POST', '/api/login', { json: { login, password } });
  const token = a.data?.token;
  const user = a.data?.user;
  if (typeof token !== 'string' || !user) throw new ApiError('The server sent an answer this page cannot read.', a.status, null);
  if (!logIn(token, typeof user.username === 'string' ? user.username : login))
    throw new ApiError('The server sent a token this page cannot read.', a.status, null);
  return user;
}

export function SignupPage() {
  usePageTitle('Sign up');
  const { values, errors, setErrors, bind } = useFields({ username: '', email: '', password: '' });
  const { username, email, password } = values;
  const [busy, setBusy] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (utf8Length(password) > maxPasswordBytes) {
      setErrors({ password: `The password is too long: at most ${maxPasswordBytes} bytes (fewer characters for accented letters or emoji).` });
      return;
    }
    setBusy(true);
    setErrors({});
    try {
      await call('POST', '/api/register', { json: { username, email, password } });
    } catch (err) {
      setErrors(err instanceof ApiError ? registrationErrors(err) : { form: String(err) });
      setBusy(false);
      return;
    }
    try {
      await loginWith(username, password);
      navigate('/account');
    } catch (err) {
      setErrors({ form: `Your account was made, but logging in failed: ${(err as Error).message}` });
      setBusy(false);
    }
  }

  return (
    <section class="narrow" aria-labelledby="signup-title">
      <h1 id="signup-title">Sign up</h1>
      <p>One account for this site, the launcher and the game servers.</p>
      <form onSubmit={submit} noValidate aria-busy={busy}>
        <Field label="Username" {...bind('username')} autocomplete="username" hint="3 to 16 letters, digits or underscores. Your name in the game." required />
        <Field label="E-mail address" {...bind('email')} type="email" autocomplete="email" required />
        <Field label="Password" {...bind('password')} type="password" autocomplete="new-password" hint="At least 8 characters." required />
        {errors.form && <Alert>{errors.form}</Alert>}
        <button type="submit" disabled={busy}>
          {busy ? 'Creating your account…' : 'Sign up'}
        </button>
      </form>
      <p>
        Already have an account? <Link href="/login">Log in</Link>
      </p>
    </section>
  );
}

export function LoginPage() {
  usePageTitle('Log in');
  const { values, errors, setErrors, bind } = useFields({ login: '', password: '' });
  const { login, password } = values;
  const [busy, setBusy] = useState(false);
  const [notice] = useState(takeNotice);
  useEffect(() => () => clearNotice(), []);

  async function submit(e: Event) {
    e.preventDefault();
    if (busy) return;
    const missing: typeof errors = {};
    if (login.trim() === '') missing.login = 'Enter your username or e-mail address.';
    if (password === '') missing.password = 'Enter your password.';
    if (missing.login || missing.password) {
      setErrors(missing);
      return;
    }
    setBusy(true);
    setErrors({});
    try {
      await loginWith(login, password);
      navigate(takeReturnTo());
    } catch (err) {
      const e2 = err instanceof ApiError ? err : new ApiError(String(err), 0, null);
      if (e2.serverText === 'Invalid username or password')
        setErrors({ password: 'Wrong username, e-mail address or password.' });
      else setErrors({ form: e2.message });
      setBusy(false);
    }
  }

  return (
    <section class="narrow" aria-labelledby="login-title">
      <h1 id="login-title">Log in</h1>
      {notice && <Alert kind="warning">{notice}</Alert>}
      <form onSubmit={submit} noValidate aria-busy={busy}>
        <Field label="Username or e-mail address" {...bind('login')} autocomplete="username" required />
        <Field label="Password" {...bind('password')} type="password" autocomplete="current-password" required />
        {errors.form && <Alert>{errors.form}</Alert>}
        <button type="submit" disabled={busy}>
          {busy ? 'Logging in…' : 'Log in'}
        </button>
      </form>
      <p>
        No account yet? <Link href="/signup">Sign up</Link>
      </p>
    </section>
  );
}
