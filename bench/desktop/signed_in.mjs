// What the desktop benchmarks share: the test-cloud build of the app (lintel-docs-testcloud,
// whose page keeps its session like the real cloud does, so a later start is signed in without a
// network), programs that must not really run replaced first on PATH (git counted by a wrapper),
// the configuration with the linked folders, and the page reached over the remote-debugging port.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { freePort, sleep, waitFor } from '../../tests/desktop/desktop_env.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(path.join(top, 'frontend', 'package.json'))('playwright-core');
const identifier = 'app.linteldocs.desktop';

export const benchUser = { uid: 'u-bench', displayName: 'Ada Lovelace', email: 'ada@example.com' };

// The mark the page sets when it first draws its main screen complete (signed in, the projects
// listed with their states).
export const mainScreenMark = 'lintel-main-screen';

// fakebin first on PATH: a connected gh, an ssh that never reaches GitHub, an opener that opens
// nothing and, with countGit, git logging each run to log (a shell start per run, so timings
// leave it out).
export function fakePrograms(root, env, { countGit = true } = {}) {
  const fakebin = path.join(root, 'fakebin');
  fs.mkdirSync(fakebin);
  const log = path.join(root, 'git.log');
  const realGit = execFileSync('sh', ['-c', 'command -v git'], { env, encoding: 'utf8' }).trim();
  if (countGit) {
    // One write per run (each argument ended by the unit separator, then a newline), so that runs
    // logging at the same moment never mix their lines.
    fs.writeFileSync(path.join(fakebin, 'git'),
      `#!/bin/sh\nline=\nfor a in "$@"; do line="$line$a\x1f"; done\nprintf '%s\\n' "$line" >> ${log}\nexec ${realGit} "$@"\n`, { mode: 0o755 });
  }
  fs.writeFileSync(path.join(fakebin, 'gh'), '#!/bin/sh\n[ "$1 $2" = "auth status" ] && exit 0\nexit 1\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'ssh'), '#!/bin/sh\nexit 255\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return { fakebin, log, realGit, path: `${fakebin}:${env.PATH}` };
}

// Git runs in the wrapper's log, by subcommand.
export function gitRuns(log) {
  const kinds = {};
  if (!fs.existsSync(log)) return kinds;
  for (const line of fs.readFileSync(log, 'utf8').split('\n').filter(Boolean)) {
    const args = line.split('\x1f').filter(Boolean);
    const sub = args.filter((a, i) => a !== '-c' && args[i - 1] !== '-c')[0] ?? '';
    kinds[sub] = (kinds[sub] ?? 0) + 1;
  }
  return kinds;
}

// config.json with one project per folder (ids p0, p1, ...).
export function writeConfig(env, folders, syncMode) {
  const dir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects: folders.map((folder, i) => ({ id: `p${i}`, name: `Project ${i}`, folder, github_repo: `o/p${i}`,
      team: false, cloud_project_id: '', sync_mode: syncMode, debounce_ms: 300000 })),
  }));
}

export async function connectPage(port, timeoutMs = 60000, everyMs = 50) {
  const browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, timeoutMs, everyMs);
  const page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0], 30000, everyMs);
  page.setDefaultTimeout(30000);
  return { browser, page };
}

// Starts the app (program) with the page open to the debugger; extra goes into its environment.
// t0 is the wall-clock time of the spawn.
export async function startApp(desktop, program, extra = {}) {
  const port = await freePort();
  const t0 = performance.timeOrigin + performance.now();
  const child = desktop.start(program, [], {
    env: { ...desktop.env, QTWEBENGINE_DISABLE_SANDBOX: '1', LINTEL_REMOTE_DEBUG_PORT: String(port), ...extra },
  });
  return { child, port, t0 };
}

// Signs the page in with a pasted code, as a user would, and waits for the first project.
export async function signIn(page, user = benchUser) {
  await page.waitForFunction(() => document.readyState === 'complete' && window.__fakeCloud);
  await page.evaluate((u) => (window.__fakeCloud.codes = { 'bench-code': u }), user);
  await page.getByRole('textbox', { name: 'Desktop auth code' }).fill('bench-code');
  await page.getByRole('button', { name: 'Redeem code', exact: true }).click();
  await page.getByRole('heading', { name: 'Project 0', level: 1 }).waitFor();
}

// The web engine writes the page's storage to disk a few seconds after a change; a session kept
// for the next start must have reached it before the app is stopped.
export const sessionSettled = () => sleep(8000);

// Where a start-up's time went, in ms after `t0` (the spawn), from the page's own timeline:
// when the web engine began loading the page, when the document had arrived, when its scripts had
// run (DOMContentLoaded), when it first painted (null when not yet) and when its first complete
// main screen was drawn.
export async function startupPhases(page, t0) {
  const at = await page.evaluate((name) => {
    const nav = performance.getEntriesByType('navigation')[0];
    const paint = performance.getEntriesByName('first-paint')[0];
    const mark = performance.getEntriesByName(name)[0];
    return {
      origin: performance.timeOrigin,
      document: nav ? nav.responseEnd : null,
      scripts: nav ? nav.domContentLoadedEventStart : null,
      paint: paint ? paint.startTime : null,
      screen: mark ? mark.startTime : null,
    };
  }, mainScreenMark);
  const after = (ms) => (ms == null ? null : at.origin + ms - t0);
  return {
    navigation: at.origin - t0,
    document: after(at.document),
    scripts: after(at.scripts),
    paint: after(at.paint),
    screen: after(at.screen),
  };
}

// The wall-clock time (ms since the epoch) of the page's first complete main screen.
export async function mainScreenAt(page, timeoutMs = 60000) {
  return waitFor('the main screen', () => page.evaluate((name) => {
    const mark = performance.getEntriesByName(name)[0];
    return mark ? performance.timeOrigin + mark.startTime : null;
  }, mainScreenMark).catch(() => null), timeoutMs, 20);
}
