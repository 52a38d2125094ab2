// Desktop app figures (needs a build with tests, for desktop_probe and the test-cloud build of
// the app), each against a baseline measured in the same run, with 20 linked folders (git
// checkouts of 1,000 files with local bare remotes) and a signed-in user (signed in once before
// the runs; the page keeps the session, as with the real cloud):
//   - start-up to the page's first complete render, and the PSS of the process tree with the panel
//     shown and hidden, against a minimal QWebEngineView program (minimal_webview). The render is
//     the page's own mark of its first main screen drawn whole (the projects listed with their
//     states), read from its performance timeline over the remote-debugging port, so connecting
//     late cannot make it late; the minimal page sets the same mark once drawn. Beside it, where
//     each start-up's time went, from the page's navigation and paint timing;
//   - while a sync_now does real git work in all 20 folders (edits to commit, a remote commit to
//     rebase onto, a push), how long a tray click takes to show or hide the panel and how long the
//     page waits for a project_statuses answer, each against the same while idle.
//
//   node bench/desktop/desktop_bench.mjs BUILD_DIR [RUNS] [startup]
//
// With `startup`, only the first figure (start-up and memory) is measured.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Desktop, freePort, sleep, waitFor } from '../../tests/desktop/desktop_env.mjs';
import { connectPage, fakePrograms, mainScreenAt, sessionSettled, signIn, startApp, startupPhases, writeConfig } from './signed_in.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(top, 'build'));
const runs = Number(process.argv[3] ?? 5);
const startupOnly = process.argv[4] === 'startup';
const app = path.join(build, 'bin', 'lintel-docs-testcloud');
const minimal = path.join(build, 'bin', 'minimal_webview');
const probe = path.join(build, 'bin', 'desktop_probe');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

const desktop = new Desktop();
const env = desktop.env;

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

// Milliseconds from spawning to the first complete render, and the window once it is mapped.
async function startUp(program, title) {
  let started;
  if (program === app) {
    started = await startApp(desktop, app);
  } else {
    const port = await freePort();
    started = {
      port,
      t0: performance.timeOrigin + performance.now(),
      child: desktop.start(program, [], { env: { ...env, QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } }),
    };
  }
  const { browser, page } = await connectPage(started.port, 30000, 20);
  const rendered = await mainScreenAt(page);
  const win = await waitFor('the window', () =>
    desktop.windows(title).find((w) => w.width === 720 && w.height === 820 && desktop.mapped(w.id)), 30000, 5);
  const phases = await startupPhases(page, started.t0);
  return { ms: rendered - started.t0, phases, child: started.child, win, browser, page };
}

const phaseNames = ['navigation', 'document', 'scripts', 'paint', 'screen'];

// One line of medians per phase (see startupPhases); '-' where no run had reached it.
function phaseLine(all) {
  return phaseNames.map((name) => {
    const xs = all.map((p) => p[name]).filter((x) => x != null);
    return (xs.length ? median(xs).toFixed(0) : '-').padStart(11);
  }).join('');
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

// Signs in once; the page keeps the session for every later start.
async function signInOnce() {
  const { child, port } = await startApp(desktop, app);
  const { browser, page } = await connectPage(port);
  await signIn(page);
  await sessionSettled();
  await browser.close().catch(() => {});
  await stop(child);
}

async function startupAndMemory() {
  const base = { start: [], pss: [], phases: [] };
  const ours = { start: [], shown: [], hidden: [], phases: [] };
  const minimalRun = async () => {
    const m = await startUp(minimal, 'minimal');
    base.start.push(m.ms);
    base.phases.push(m.phases);
    await m.browser.close().catch(() => {});
    await sleep(3000);
    base.pss.push(Desktop.pss(m.child.pid).kib / 1024);
    await stop(m.child);
  };
  const appRun = async () => {
    const a = await startUp(app, 'Lintel Docs');
    ours.start.push(a.ms);
    ours.phases.push(a.phases);
    ours.rows = await a.page.locator('.rail-list .row').count();
    if (ours.rows !== folders) throw new Error(`the main screen lists ${ours.rows} projects, not ${folders}`);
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
  console.log(`start-up to the first complete main screen, signed in, ${ours.rows} linked folders listed, ms:`);
  console.log(`                                minimal ${fmt(base.start)}`);
  console.log(`                                lintel-docs ${fmt(ours.start)}  ratio ${median(ratios).toFixed(2)} (median of pairs)`);
  console.log('  where it went, ms after the spawn (medians): the page starts loading, its document is in,');
  console.log('  its scripts have run, its first paint (- before none had painted), the complete screen:');
  console.log(`                    ${phaseNames.map((n) => n.padStart(11)).join('')}`);
  console.log(`         minimal    ${phaseLine(base.phases)}`);
  console.log(`         lintel-docs${phaseLine(ours.phases)}`);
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
  const { child, browser, page, win } = await startUp(app, 'Lintel Docs');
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
  env.PATH = fakePrograms(desktop.root, env, { countGit: false }).path;
  writeConfig(env, all.map(({ work }) => work), 'manual');
  await signInOnce();
  await startupAndMemory();
  if (!startupOnly) await clickDuringSync(all);
} finally {
  desktop.down();
}
