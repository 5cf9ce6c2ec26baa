// Every page but the home page, as one chunk fetched when one of them is first opened (or when
// the browser is idle after the home page has shown): the home page then has less code to read.
export { AccountPage } from './account';
export { AdminPage } from './admin';
export { LoginPage, SignupPage } from './auth';
export { LauncherPage } from './launcher';
export { ModpacksPage } from './modpacks';
