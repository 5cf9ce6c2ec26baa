// The page frame and its routes. Pages live behind the hash (#/modpacks), so nginx serves one
// document at / whatever page is open.
import { useEffect, useRef } from 'preact/hooks';
import { Link, Route, Router, Switch, useLocation } from 'wouter-preact';
import { navigate, useHashLocation } from 'wouter-preact/use-hash-location';
import { lazy, Suspense } from 'preact/compat';
import { Spinner } from './components';
import { ServersPage } from './pages/servers';
import { logOut, useSession } from './session';

let pages: Promise<typeof import('./pages')> | null = null;
export function loadPages() {
  pages ??= import('./pages');
  return pages;
}
const AccountPage = lazy(() => loadPages().then((m) => m.AccountPage));
const AdminPage = lazy(() => loadPages().then((m) => m.AdminPage));
const LoginPage = lazy(() => loadPages().then((m) => m.LoginPage));
const SignupPage = lazy(() => loadPages().then((m) => m.SignupPage));
const LauncherPage = lazy(() => loadPages().then((m) => m.LauncherPage));
const ModpacksPage = lazy(() => loadPages().then((m) => m.ModpacksPage));

function NavLink({ href, children }: { href: string; children: string }) {
  const [location] = useLocation();
  const active = href === '/' ? location === '/' : location === href || location.startsWith(`${href}/`);
  return (
    <Link href={href} class={active ? 'active' : undefined} aria-current={active ? 'page' : undefined}>
      {children}
    </Link>
  );
}

function Header() {
  const session = useSession();
  return (
    <header class="site-header">
      <a class="skip" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById('main')?.focus();
      }}>
        Skip to the content
      </a>
      <div class="brand">
        <Link href="/">Community platform</Link>
      </div>
      <nav aria-label="Main">
        <ul>
          <li>
            <NavLink href="/">Servers</NavLink>
          </li>
          <li>
            <NavLink href="/modpacks">Modpacks</NavLink>
          </li>
          <li>
            <NavLink href="/launcher">Launcher</NavLink>
          </li>
          {session ? (
            <>
              <li>
                <NavLink href="/account">My account</NavLink>
              </li>
              {session.role === 'admin' && (
                <li>
                  <NavLink href="/admin">Administration</NavLink>
                </li>
              )}
              <li>
                <button
                  type="button"
                  class="link"
                  onClick={() => {
                    logOut();
                    navigate('/');
                  }}
                >
                  Log out <span class="who">({session.username})</span>
                </button>
              </li>
            </>
          ) : (
            <>
              <li>
                <NavLink href="/login">Log in</NavLink>
              </li>
              <li>
                <NavLink href="/signup">Sign up</NavLink>
              </li>
            </>
          )}
        </ul>
      </nav>
    </header>
  );
}

function NotFound() {
  return (
    <section>
      <h1>Page not found</h1>
      <p>
        There is no such page here. <Link href="/">See the servers</Link>.
      </p>
    </section>
  );
}

// Focus moves to the new page's content, so that keyboard and screen-reader users start there.
function Main() {
  const [location] = useLocation();
  const main = useRef<HTMLElement>(null);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    main.current?.focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }, [location]);
  return (
    <main id="main" tabIndex={-1} ref={main}>
      <Suspense fallback={<Spinner label="Loading the page…" />}>
        <Switch>
        <Route path="/" component={ServersPage} />
        <Route path="/modpacks" component={ModpacksPage} />
        <Route path="/launcher" component={LauncherPage} />
        <Route path="/login" component={LoginPage} />
        <Route path="/signup" component={SignupPage} />
        <Route path="/account" component={AccountPage} />
        <Route path="/admin">{() => <AdminPage section="users" />}</Route>
        <Route path="/admin/modpacks">{() => <AdminPage section="modpacks" />}</Route>
        <Route path="/admin/servers">{() => <AdminPage section="servers" />}</Route>
        <Route component={NotFound} />
        </Switch>
      </Suspense>
    </main>
  );
}

export function App() {
  // The other pages' chunk, fetched once the browser has nothing better to do.
  useEffect(() => {
    const idle = window.requestIdleCallback ?? ((f: () => void) => setTimeout(f, 2000));
    idle(() => void loadPages().catch(() => {}), { timeout: 5000 });
  }, []);
  return (
    <Router hook={useHashLocation}>
      <Header />
      <Main />
    </Router>
  );
}
