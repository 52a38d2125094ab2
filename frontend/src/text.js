// Pure text helpers of the panel: escaping, the small formatting rules of the views, and the
// words that differ between macOS and Linux builds.
import { githubHost } from './settings.js';

const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text from the core, the cloud or the user goes through this before it meets markup.
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => entities[c]);
}

// Rejections arrive as the core's plain error text or as Error objects from the SDK.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// Names sort as people read them: case and accents aside, numbers by value ("Project 9" before
// "Project 10"). One collator serves every comparison (the rail sorts on every keystroke), made on
// first use: the page's first one loads the collation data, over 10 ms, which start-up spends
// while it waits for its first answers (prepareNameOrder) rather than before asking for them.
let collator = null;

export function compareNames(a, b) {
  if (!collator) collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
  return collator.compare(a, b);
}

export function prepareNameOrder() {
  compareNames('', '');
}

export function initials(user) {
  const source = (user && (user.displayName || user.email)) || '?';
  return source
    .split(/[\s@]+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((piece) => piece[0].toUpperCase())
    .join('');
}

export function repoWebUrl(repo) {
  let text = String(repo ?? '').trim();
  if (text.endsWith('.git')) text = text.slice(0, -4);
  if (/^https?:\/\//i.test(text)) return text;
  const sshPrefix = `git@${githubHost}:`;
  if (text.startsWith(sshPrefix)) text = text.slice(sshPrefix.length);
  if (text.startsWith(`${githubHost}/`)) text = text.slice(githubHost.length + 1);
  return `https://${githubHost}/${text}`;
}

// "2024-05-01T10:20:30+02:00" -> "2024-05-01 10:20:30"
export function commitTime(timestamp) {
  return String(timestamp ?? '')
    .replace('T', ' ')
    .replace(/(Z|[+-]\d{2}:\d{2})$/, '');
}

// The journal file changes with every sync, and the variable snapshot's shards with every
// evaluation (all of them at the first); listing them would hide the files the user touched.
const snapshotShard = /(^|\/)\.lintel\/_var_snapshot\/[^/]+\.json$/;
export function commitFiles(files) {
  return (files || [])
    .filter((f) => !String(f).endsWith('/_history.json') && !snapshotShard.test(String(f)))
    .slice(0, 4)
    .join(', ');
}

const conflictTextLimit = 4000;

export function conflictText(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return '(empty)';
  if (trimmed.length <= conflictTextLimit) return trimmed;
  const chars = Array.from(trimmed);
  if (chars.length <= conflictTextLimit) return trimmed;
  return `${chars.slice(0, conflictTextLimit).join('')}\n…`;
}

// Seconds between syncs as the core accepts them.
export function intervalSeconds(raw) {
  const seconds = Number.isFinite(raw) ? raw : 300;
  return Math.min(600, Math.max(30, seconds));
}

// The core reports "macos" or "linux"; before it has answered, the browser's platform decides.
export function platformWords(os) {
  const mac = os ? os === 'macos' : /Mac/i.test(navigator.platform || navigator.userAgent);
  return mac
    ? { isMac: true, mac: 'Mac', thisMac: 'This Mac', terminal: 'Terminal', Terminal: 'Terminal', platform: 'Mac' }
    : {
        isMac: false,
        mac: 'computer',
        thisMac: 'This computer',
        terminal: 'a terminal',
        Terminal: 'A terminal',
        platform: 'Linux',
      };
}
