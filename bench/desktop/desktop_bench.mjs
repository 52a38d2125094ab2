// Desktop app figures (needs a build with tests, for desktop_probe), each against a baseline measured in the same run:
//   - start-up to the panel shown, and the PSS of the process tree with the panel shown and
//     hidden, against a minimal QWebEngineView program (minimal_webview);
//   - how long a tray click takes to show or hide the panel while a 10 s sync_now runs, against
//     the same click while idle (commands run off the GUI thread, so the two should match).
//
//   node bench/desktop/desktop_bench.mjs BUILD_DIR [RUNS]
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Desktop, freePort, sleep, waitFor } from '../../tests/desktop/desktop_env.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(top, 'build'));
const runs = Number(process.argv[3] ?? 5);
const app = path.join(build, 'bin', 'lintel-docs');
const minimal = path.join(build, 'bin', 'minimal_webview');
const probe = path.join(build, 'bin', 'desktop_probe');
const { chromium } = createRequire(path.join(top, 'frontend', 'package.json'))('playwright-core');
const identifier = 'app.linteldocs.desktop';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

const desktop = new Desktop();
const env = desktop.env;
const appEnv = (extra = {}) => ({ ...env, QTWEBENGINE_DISABLE_SANDBOX: '1', ...extra });

function writeConfig(projects) {
  const dir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects,
  }));
}

async function stop(child) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  await Promise.race([child.exited, sleep(3000)]);
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // gone
  }
}

// Milliseconds from spawning to the 720 x 820 window being mapped.
async function startUp(program, title, extraEnv) {
  const t0 = performance.now();
  const child = desktop.start(program, [], { env: appEnv(extraEnv) });
  const win = await waitFor('the window', () =>
    desktop.windows(title).find((w) => w.width === 720 && w.height === 820 && desktop.mapped(w.id)), 30000, 5);
  return { ms: performance.now() - t0, child, win };
}

// Reports each map and unmap of the window the moment the X server sends it.
async function watchWindow(id) {
  const watcher = desktop.start(probe, ['watch', id]);
  watcher.events = [];
  let buffered = '';
  watcher.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const [kind, ns] = buffered.slice(0, nl).split(' ');
      buffered = buffered.slice(nl + 1);
      if (kind === 'map' || kind === 'unmap') watcher.events.push({ kind, ns: BigInt(ns) });
    }
  });
  await waitFor('the window watcher', () => watcher.output.includes('ready'));
  return watcher;
}

// Milliseconds from starting a click (xdotool, pointer already on the icon) until the panel is
// mapped or unmapped.
async function clickLatency(watcher) {
  const seen = watcher.events.length;
  const t0 = process.hrtime.bigint();
  const xdo = desktop.start('xdotool', ['click', '1']);
  await waitFor('the panel to toggle', () => watcher.events.length > seen, 5000, 1);
  await xdo.exited;
  return Number(watcher.events[seen].ns - t0) / 1e6;
}

const trayIcon = () => desktop.windows().find((w) => w.width < 64 && w.height < 64 && w.width > 4);

async function startupAndMemory() {
  writeConfig([]);
  const base = { start: [], pss: [] };
  const ours = { start: [], shown: [], hidden: [] };
  for (let i = 0; i < runs; i++) {
    const m = await startUp(minimal, 'minimal');
    base.start.push(m.ms);
    await sleep(3000);
    base.pss.push(Desktop.pss(m.child.pid).kib / 1024);
    await stop(m.child);

    const a = await startUp(app, 'Lintel Docs');
    ours.start.push(a.ms);
    await sleep(3000);
    ours.shown.push(Desktop.pss(a.child.pid).kib / 1024);
    const icon = await waitFor('the tray icon', trayIcon);
    desktop.click(icon, 1);
    await waitFor('the panel to hide', () => !desktop.mapped(a.win.id));
    await sleep(3000);
    ours.hidden.push(Desktop.pss(a.child.pid).kib / 1024);
    await stop(a.child);
  }
  console.log(`start-up to window shown, ms:   minimal ${fmt(base.start)}`);
  console.log(`                                lintel-docs ${fmt(ours.start)}  ratio ${(median(ours.start) / median(base.start)).toFixed(2)}`);
  console.log(`PSS of the process tree, MiB:   minimal ${fmt(base.pss)}`);
  console.log(`                                panel shown ${fmt(ours.shown)}  ratio ${(median(ours.shown) / median(base.pss)).toFixed(2)}`);
  console.log(`                                panel hidden ${fmt(ours.hidden)}  ratio ${(median(ours.hidden) / median(base.pss)).toFixed(2)}`);
}

async function clickDuringSync() {
  // A linked project whose pull takes 10 s: git is wrapped by a script first on PATH.
  const remote = path.join(desktop.root, 'remote.git');
  const work = path.join(desktop.root, 'work');
  const sh = (cmd) => execFileSync('sh', ['-c', cmd], { env, encoding: 'utf8' });
  sh(`git init -q --bare -b main ${remote} && git clone -q ${remote} ${work} 2>/dev/null &&
      cd ${work} && git -c user.name=b -c user.email=b@b.invalid commit -q --allow-empty -m base &&
      git push -q origin main`);
  const fakebin = path.join(desktop.root, 'fakebin');
  fs.mkdirSync(fakebin);
  const realGit = sh('command -v git').trim();
  fs.writeFileSync(path.join(fakebin, 'git'),
    `#!/bin/sh\nfor a in "$@"; do [ "$a" = pull ] && sleep 10; done\nexec ${realGit} "$@"\n`, { mode: 0o755 });
  writeConfig([{ id: 'p1', name: 'Slow', folder: work, github_repo: 'o/slow', team: false,
    sync_mode: 'manual', debounce_ms: 300000 }]);

  const port = await freePort();
  const a = await startUp(app, 'Lintel Docs', { PATH: `${fakebin}:${env.PATH}`, LINTEL_REMOTE_DEBUG_PORT: String(port) });
  const browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000);
  const page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0]);
  await page.waitForFunction(() => document.readyState === 'complete' && window.lintelBridge);
  const icon = await waitFor('the tray icon', trayIcon);
  const watcher = await watchWindow(a.win.id);
  desktop.x('xdotool', 'mousemove', String(icon.x + 5), String(icon.y + 5));
  await sleep(2000);

  const idle = [];
  for (let i = 0; i < 2 * runs; i++) {
    idle.push(await clickLatency(watcher));
    await sleep(400);
  }
  await page.evaluate(() => {
    window.__syncStart = performance.now();
    window.__sync = window.lintelBridge.invoke('sync_now', {}).then(() => performance.now() - window.__syncStart);
    window.__syncDone = false;
    window.__sync.then(() => (window.__syncDone = true));
  });
  await sleep(1000);
  const busy = [];
  for (let i = 0; i < 2 * runs; i++) {
    busy.push(await clickLatency(watcher));
    await sleep(400);
  }
  const stillRunning = !(await page.evaluate(() => window.__syncDone));
  const syncMs = await page.evaluate(() => window.__sync);
  console.log(`tray click to panel toggled, ms: idle ${fmt(idle)}`);
  console.log(`                                 during sync_now ${fmt(busy)}  ratio ${(median(busy) / median(idle)).toFixed(2)}`);
  console.log(`  sync_now took ${(syncMs / 1000).toFixed(1)} s and was ${stillRunning ? 'still running' : 'NOT running'} after the clicks`);
  await browser.close().catch(() => {});
  await stop(a.child);
}

try {
  await desktop.up();
  await startupAndMemory();
  await clickDuringSync();
} finally {
  desktop.down();
}
