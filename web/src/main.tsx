import { render } from 'preact';
import { App } from './app';
import { firstList } from './pages/servers';
import './styles.css';

// The home page's list is preloaded; when it comes within a moment, the first render shows it
// instead of placeholders that would be replaced at once.
Promise.race([firstList, new Promise((r) => setTimeout(r, 60))]).then(() => render(<App />, document.getElementById('app')!));
