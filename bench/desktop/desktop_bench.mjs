// Desktop app figures (needs a build with tests, for desktop_probe), each against a baseline measured in the same run,
// with 20 linked folders (git checkouts of 1,000 files with local bare remotes):
//   - start-up to the page's first complete render, and the PSS of the process tree with the panel
//     shown and hidden, against a minimal QWebEngineView program (minimal_webview). The render is
//     the page's largest contentful paint of its settled screen (no "Loading…" left), read from
//     the page's own performance timeline over the remote-debugging port, so connecting late
//     cannot make it late;
//   - while a sync_now does real git work in all 20 folders (edits to commit, a remote commit to
//     rebase onto, a push), how long a tray click takes to show or hide the panel and how long the
//     page waits for a project_statuses answer, each against the same while idle.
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

const git = (cwd, ...args) => execFileSync('git', args, { cwd, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const folders = 20;
const filesPerFolder = 1000;

// Twenty checkouts, each with a bare remote and a second clone that plays another computer.
function makeFolders() {
  fs.writeFileSync(path.join(env.HOME, '.gitconfig'),
    '[init]\n\tdefaultBranch = main\n[user]\n\tname = Bench\n\temail = bench@example.com\n');
  const made = [];
  for (let i = 0; i < folders; i++) {
    const base = path.join(desktop.root, `p${i}`);
    const remote = path.join(base, 'remote.git');
    const work = path.join(base, 'work');
    const other = path.join(base, 'other');
    fs.mkdirSync(base);
    git(base, 'init', '-q', '--bare', remote);
    git(base, 'clone', '-q', remote, work);
    for (let f = 0; f < filesPerFolder; f++) {
      const dir = path.join(work, 'docs', `s${f % 20}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, `doc${f}.txt`), `Document ${f}\n`);
    }
    git(work, 'add', '-A');
    git(work, 'commit', '-q', '-m', 'seed');
    git(work, 'push', '-q', 'origin', 'main');
    git(base, 'clone', '-q', remote, other);
    made.push({ id: `p${i}`, work, other });
  }
  return made;
}

// Work for the next sync_now in every folder: 200 edited files to commit, and a commit on the
// remote to rebase them onto.
function dirty(all, round) {
  for (const { work, other } of all) {
    for (let f = 0; f < filesPerFolder; f += 5) {
      fs.appendFileSync(path.join(work, 'docs', `s${f % 20}`, `doc${f}.txt`), `edit ${round}\n`);
    }
    git(other, 'pull', '-q', '--rebase');
    fs.writeFileSync(path.join(other, `remote-${round}.txt`), `from elsewhere ${round}\n`);
    git(other, 'add', '-A');
    git(other, 'commit', '-q', '-m', `remote ${round}`);
    git(other, 'push', '-q', 'origin', 'main');
  }
}

async function connect(port) {
  const browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000, 20);
  const page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0]);
  return { browser, page };
}

// The wall-clock time of the page's largest contentful paint once its screen has settled (the
// document loaded, nothing "Loading…"), from the page's own timeline.
async function settledPaint(page) {
  return waitFor('the settled screen', () => page.evaluate(() => new Promise((resolve) => {
    if (document.readyState !== 'complete' || /Loading…/.test(document.body.innerText)) {
      resolve(null);
      return;
    }
    // A frame later, so that a paint of what is there now has been reported.
    requestAnimationFrame(() => setTimeout(() => {
      new PerformanceObserver((list) => {
        const entries = list.getEntries();
        resolve(entries.length ? performance.timeOrigin + entries[entries.length - 1].startTime : null);
      }).observe({ type: 'largest-contentful-paint', buffered: true });
    }, 0));
  })).catch(() => null), 30000, 20);
}

// Milliseconds from spawning to the first complete render, and the window once it is mapped.
async function startUp(program, title, extraEnv, debugEnv) {
  const port = await freePort();
  const t0 = performance.timeOrigin + performance.now();
  const child = desktop.start(program, [], { env: appEnv({ ...extraEnv, [debugEnv]: debugEnv === 'LINTEL_REMOTE_DEBUG_PORT' ? String(port) : `127.0.0.1:${port}` }) });
  const { browser, page } = await connect(port);
  const painted = await settledPaint(page);
  const win = await waitFor('the window', () =>
    desktop.windows(title).find((w) => w.width === 720 && w.height === 820 && desktop.mapped(w.id)), 30000, 5);
  return { ms: painted - t0, child, win, browser, page };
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

async function startupAndMemory(all) {
  writeConfig(all.map(({ id, work }) => ({ id, name: id, folder: work, github_repo: `o/${id}`, team: false,
    sync_mode: 'manual', debounce_ms: 300000 })));
  const base = { start: [], pss: [] };
  const ours = { start: [], shown: [], hidden: [] };
  const minimalRun = async () => {
    const m = await startUp(minimal, 'minimal', {}, 'QTWEBENGINE_REMOTE_DEBUGGING');
    base.start.push(m.ms);
    await m.browser.close().catch(() => {});
    await sleep(3000);
    base.pss.push(Desktop.pss(m.child.pid).kib / 1024);
    await stop(m.child);
  };
  const appRun = async () => {
    const a = await startUp(app, 'Lintel Docs', {}, 'LINTEL_REMOTE_DEBUG_PORT');
    ours.start.push(a.ms);
    ours.screen = await a.page.evaluate(() => document.querySelector('h1, h2')?.textContent?.trim());
    await a.browser.close().catch(() => {});
    await sleep(3000);
    ours.shown.push(Desktop.pss(a.child.pid).kib / 1024);
    const icon = await waitFor('the tray icon', trayIcon);
    desktop.click(icon, 1);
    await waitFor('the panel to hide', () => !desktop.mapped(a.win.id));
    await sleep(3000);
    ours.hidden.push(Desktop.pss(a.child.pid).kib / 1024);
    await stop(a.child);
  };
  for (let i = 0; i < runs; i++) {
    // Alternate which starts first, so that neither always meets a warmer cache.
    for (const run of i % 2 ? [appRun, minimalRun] : [minimalRun, appRun]) await run();
  }
  const ratios = ours.start.map((x, i) => x / base.start[i]);
  console.log(`start-up to first complete render, ${folders} linked folders, ms (the page's screen: "${ours.screen}"):`);
  console.log(`                                minimal ${fmt(base.start)}`);
  console.log(`                                lintel-docs ${fmt(ours.start)}  ratio ${median(ratios).toFixed(2)} (median of pairs)`);
  console.log(`PSS of the process tree, MiB:   minimal ${fmt(base.pss)}`);
  console.log(`                                panel shown ${fmt(ours.shown)}  ratio ${(median(ours.shown) / median(base.pss)).toFixed(2)}`);
  console.log(`                                panel hidden ${fmt(ours.hidden)}  ratio ${(median(ours.hidden) / median(base.pss)).toFixed(2)}`);
}

// Milliseconds the page waits for a project_statuses answer.
const statusesLatency = (page) => page.evaluate(async () => {
  const t = performance.now();
  await window.lintelBridge.invoke('project_statuses', {});
  return performance.now() - t;
});

async function clickDuringSync(all) {
  const { child, browser, page, win } = await startUp(app, 'Lintel Docs', {}, 'LINTEL_REMOTE_DEBUG_PORT');
  const icon = await waitFor('the tray icon', trayIcon);
  const watcher = await watchWindow(win.id);
  desktop.x('xdotool', 'mousemove', String(icon.x + 5), String(icon.y + 5));
  await sleep(2000);

  const idle = { click: [], statuses: [] };
  for (let i = 0; i < 2 * runs; i++) {
    idle.click.push(await clickLatency(watcher));
    idle.statuses.push(await statusesLatency(page));
    await sleep(400);
  }
  const busy = { click: [], statuses: [], sync: [], overlapped: 0 };
  for (let round = 0; round < runs; round++) {
    dirty(all, round);
    await page.evaluate(() => {
      window.__syncStart = performance.now();
      window.__syncDone = false;
      window.__sync = window.lintelBridge.invoke('sync_now', {}).then((items) => {
        window.__syncDone = true;
        return { ms: performance.now() - window.__syncStart, failed: items.filter((item) => !item.ok) };
      });
    });
    await sleep(500);
    const statuses = statusesLatency(page);
    for (let i = 0; i < 2; i++) {
      busy.click.push(await clickLatency(watcher));
      await sleep(400);
    }
    if (!(await page.evaluate(() => window.__syncDone))) busy.overlapped++;
    busy.statuses.push(await statuses);
    const sync = await page.evaluate(() => window.__sync);
    if (sync.failed.length) throw new Error(`sync_now failed: ${JSON.stringify(sync.failed)}`);
    busy.sync.push(sync.ms);
  }
  console.log(`tray click to panel toggled, ms: idle ${fmt(idle.click)}`);
  console.log(`                                 during sync_now ${fmt(busy.click)}  ratio ${(median(busy.click) / median(idle.click)).toFixed(2)}`);
  console.log(`project_statuses from the page, ms: idle ${fmt(idle.statuses)}`);
  console.log(`                                 during sync_now ${fmt(busy.statuses)}  ratio ${(median(busy.statuses) / median(idle.statuses)).toFixed(2)}`);
  console.log(`  sync_now over ${folders} folders took ${fmt(busy.sync)} ms; the clicks ended before it in ${busy.overlapped} of ${runs} rounds`);
  await browser.close().catch(() => {});
  await stop(child);
}

try {
  await desktop.up();
  const all = makeFolders();
  await startupAndMemory(all);
  await clickDuringSync(all);
} finally {
  desktop.down();
}
