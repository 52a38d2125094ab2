// End-to-end run of the real lintel-docs under Xvfb: a private session bus, trayer as the XEmbed
// tray, a fake notification daemon, and the page driven over the remote-debugging port (open
// only because this test sets LINTEL_REMOTE_DEBUG_PORT). Run through CTest (desktop_e2e), which
// passes LINTEL_APP, LINTEL_PROBE and LINTEL_FRONTEND.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const app = process.env.LINTEL_APP;
const probe = process.env.LINTEL_PROBE;
const { chromium } = createRequire(path.join(process.env.LINTEL_FRONTEND, 'package.json'))(
  'playwright-core',
);
const identifier = 'app.linteldocs.desktop';
const panelSize = { width: 720, height: 820 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const children = [];
function start(cmd, args, opts = {}) {
  // Each in its own process group, so that what the bus starts on demand (the accessibility
  // bus and registry) ends with it.
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, ...opts });
  child.output = '';
  child.stdout?.on('data', (d) => (child.output += d));
  child.stderr?.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  children.push(child);
  return child;
}

let env;
const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8' });

// Every window of ours with its absolute geometry, from the X server's window tree.
function ourWindows() {
  const out = [];
  for (const line of x('xwininfo', '-root', '-tree').split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "Lintel Docs": .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (m) out.push({ id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] });
  }
  return out;
}
const mapped = (id) => /IsViewable/.test(x('xwininfo', '-id', id));
const geometry = (id) => {
  const info = x('xwininfo', '-id', id);
  const n = (label) => +info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1];
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width') };
};

let brokenFolder, root, xvfb, appProc, page, browser, notifications, trayIcon, panelId, remote;

// A linked manual project whose folder is not a repository: edits there wait for "Sync Now",
// and the forced cycle then fails in a way the engine reports with a notification.
function brokenProject() {
  const folder = path.join(root, 'docs');
  fs.mkdirSync(folder);
  return folder;
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-e2e-'));
  const runtime = path.join(root, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.mkdirSync(path.join(root, 'home'));
  env = {
    PATH: process.env.PATH,
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(root, 'home', '.config'),
    LC_ALL: 'C.UTF-8',
    GIT_CONFIG_NOSYSTEM: '1',
  };

  xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve) => xvfb.stdio[3].once('data', (d) => resolve(String(d).trim())));
  env.DISPLAY = `:${display}`;

  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env });
  env.DBUS_SESSION_BUS_ADDRESS = await waitFor('the session bus', () => bus.output.split('\n')[0].trim() || null);

  notifications = path.join(root, 'notifications.jsonl');
  const notifyd = start(probe, ['notifyd', notifications], { env });
  await waitFor('the notification daemon', () => notifyd.output.includes('ready'));

  start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200',
    '--height', '24', '--SetDockType', 'true'], { env });
  await waitFor('the tray', () => /"panel": \("panel" "trayer"\)/.test(x('xwininfo', '-root', '-tree')));

  const folder = brokenProject();
  brokenFolder = folder;
  const configDir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects: [{ id: 'p1', name: 'Handbook', folder, github_repo: 'o/handbook', team: false,
      sync_mode: 'manual', debounce_ms: 300000 }],
  }));

  const port = await freePort();
  appProc = start(app, ['linteldocs://e2e/first'], {
    env: { ...env, QTWEBENGINE_DISABLE_SANDBOX: '1', LINTEL_REMOTE_DEBUG_PORT: String(port),
      QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' },
  });
  browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000);
  page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0]);
  await page.waitForFunction(() => document.readyState === 'complete' && window.lintelBridge);
  // Record what the page hears from the core.
  await page.evaluate(async () => {
    window.__heard = [];
    window.__links = [];
    await window.lintelBridge.listen('status', (p) => window.__heard.push(p));
    await window.lintelBridge.onDeepLink((batch) => window.__links.push(batch));
  });

  trayIcon = await waitFor('the tray icon', () =>
    ourWindows().find((w) => w.width < 64 && w.height < 64 && w.width > 4));
  panelId = ourWindows().find((w) => w.width === panelSize.width && w.height === panelSize.height)?.id;

  // A loopback server: plain HTTP there must be reachable, its scripts must not run.
  remote = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (req.url === '/foreign.js') {
      res.setHeader('Content-Type', 'text/javascript');
      res.end('window.__foreignRan = true;');
    } else {
      res.end('pong');
    }
  });
  await new Promise((r) => remote.listen(0, '127.0.0.1', r));
});

after(async () => {
  await browser?.close().catch(() => {});
  remote?.close();
  for (const c of children.reverse()) {
    try {
      process.kill(-c.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const click = (button) => x('xdotool', 'mousemove', String(trayIcon.x + 5), String(trayIcon.y + 5), 'click', String(button));
const invoke = (command, args = {}) =>
  page.evaluate(([c, a]) => window.lintelBridge.invoke(c, a), [command, args]);

describe('lintel-docs on an X desktop', () => {
  it('shows its icon in the system tray and its panel at start-up', () => {
    assert.ok(trayIcon, 'tray icon embedded in trayer');
    assert.ok(panelId && mapped(panelId), 'panel created visible');
  });

  it('loads the page from its own scheme and answers the bridge through the real core', async () => {
    assert.match(page.url(), /^lintel:\/\/app\/index\.html$/);
    const projects = await invoke('list_projects');
    assert.deepEqual(projects.map((p) => [p.id, p.name]), [['p1', 'Handbook']]);
    await assert.rejects(invoke('no_such_command'), (e) => /no_such_command/.test(String(e)));
    assert.deepEqual(await page.evaluate(() => window.lintelBridge.deepLinks()), ['linteldocs://e2e/first']);
    await assert.rejects(page.evaluate(() => window.lintelBridge.openUrl('file:///etc/passwd')));
  });

  it('enforces the policy: no inline or foreign scripts, loopback HTTP reachable', async () => {
    const base = `http://127.0.0.1:${remote.address().port}`;
    const result = await page.evaluate(async (base) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.append(inline);
      const foreign = document.createElement('script');
      foreign.src = `${base}/foreign.js`;
      const foreignDone = new Promise((r) => { foreign.onload = () => r('loaded'); foreign.onerror = () => r('refused'); });
      document.head.append(foreign);
      const fetched = await fetch(`${base}/ping`).then((r) => r.text(), (e) => String(e));
      return { inline: !!window.__inlineRan, foreign: await foreignDone, ran: !!window.__foreignRan, fetched, violations };
    }, base);
    assert.equal(result.inline, false);
    assert.equal(result.foreign, 'refused');
    assert.equal(result.ran, false);
    assert.equal(result.fetched, 'pong');
    assert.ok(result.violations.some((v) => v.startsWith('script-src')), JSON.stringify(result.violations));
  });

  it('toggles the panel below the tray icon on left clicks', async () => {
    click(1); // it is open from start-up: the first click closes it
    await waitFor('the panel to hide', () => !mapped(panelId));
    click(1);
    await waitFor('the panel to show', () => mapped(panelId));
    const g = geometry(panelId);
    assert.equal(g.x + g.width, trayIcon.x + trayIcon.width, 'right edges line up');
    assert.equal(g.y, trayIcon.y + trayIcon.height + 6, '6 px below the icon');
    click(1);
    await waitFor('the panel to hide again', () => !mapped(panelId));
  });

  it('hides the panel on a close request and keeps running', async () => {
    click(1);
    await waitFor('the panel to show', () => mapped(panelId));
    x(probe, 'close', panelId);
    await waitFor('the panel to hide', () => !mapped(panelId));
    assert.equal(appProc.exitCode, null);
  });

  it('opens the menu on a right click: seven items, the first disabled', async () => {
    click(3);
    await waitFor('the menu window', () =>
      ourWindows().some((w) => w.id !== panelId && w.id !== trayIcon.id && w.width > 64 && mapped(w.id)));
    const items = await waitFor('the menu', () => {
      const list = JSON.parse(x(probe, 'menu', 'lintel-docs'));
      return list.length ? list : null;
    });
    x('xdotool', 'key', 'Escape');
    assert.deepEqual(items.map((i) => i.name), ['All synced', 'Show Status', 'Open Docs Folder',
      'Sync Now', 'Preferences', 'Open Lintel Docs', 'Quit']);
    assert.deepEqual(items.map((i) => i.enabled), [false, true, true, true, true, true, true]);
    assert.equal(mapped(panelId), false, 'a right click does not toggle the panel');
  });

  it('"Sync Now" reaches the engine, and its notification reaches the daemon', async () => {
    fs.writeFileSync(path.join(brokenFolder, 'notes.txt'), 'an edit\n');
    await sleep(500); // for the watcher to report it
    click(3);
    await sleep(300);
    x('xdotool', 'key', 'Down', 'Down', 'Down', 'Return'); // Show Status, Open Docs Folder, Sync Now
    await waitFor('the status event', () => page.evaluate(() => window.__heard.includes('invalid')), 20000);
    const posted = await waitFor('the notification', () =>
      fs.existsSync(notifications) && fs.readFileSync(notifications, 'utf8').trim().split('\n').map(JSON.parse), 10000);
    assert.equal(posted.length, 1);
    assert.equal(posted[0].summary, 'Lintel Docs');
    assert.equal(posted[0].body, 'Handbook: Folder is not a git repository');
    assert.deepEqual(posted[0].actions, []);
  });

  it('hands a second launch\'s deep link to the running instance, and the second exits 0', async () => {
    const second = start(app, ['linteldocs://e2e/second?code=1'], { env: { ...env, QTWEBENGINE_DISABLE_SANDBOX: '1' } });
    assert.equal(await second.exited, 0);
    const batches = await waitFor('the deep link', async () => {
      const b = await page.evaluate(() => window.__links);
      return b.length ? b : null;
    });
    assert.deepEqual(batches, [['linteldocs://e2e/second?code=1']]);
  });

  it('writes and removes the autostart entry', async () => {
    const entry = path.join(env.XDG_CONFIG_HOME, 'autostart', `${identifier}.desktop`);
    const prefs = await invoke('get_preferences');
    await invoke('set_preferences', { preferences: { ...prefs, run_on_startup: true } });
    assert.match(fs.readFileSync(entry, 'utf8'), new RegExp(`^Exec="${app}"$`, 'm'));
    await invoke('set_preferences', { preferences: { ...prefs, run_on_startup: false } });
    assert.equal(fs.existsSync(entry), false);
  });

  it('"Quit" ends the process with status 0', async () => {
    await browser.close().catch(() => {});
    browser = null;
    click(3);
    await sleep(300);
    x('xdotool', 'key', 'Up', 'Return');
    assert.equal(await appProc.exited, 0);
  });
});
