import { createCloud } from '@cloud';
import { start } from './app.js';
import './style.css';

start(document.getElementById('app'), createCloud);

// Added from here rather than in index.html: a style sheet in the document blocks the page's
// script until it loads, and offline (or on a network that swallows requests) the panel would
// stay blank. The fallback fonts carry the look until the web fonts arrive. Added once start-up
// has asked for what the first screen needs, since adding it takes a few milliseconds.
const fonts = document.createElement('link');
fonts.rel = 'stylesheet';
fonts.href =
  'https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@400;500;600&family=Space+Grotesk:wght@500;600;700&display=swap';
document.head.append(fonts);
