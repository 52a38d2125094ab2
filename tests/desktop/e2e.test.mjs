// End-to-end run of the real lintel-docs under Xvfb: a private session bus, trayer as the XEmbed
// tray, a fake notification daemon, and the page driven over the remote-debugging port (open
// only because this test sets LINTEL_REMOTE_DEBUG_PORT). Run through CTest (desktop_e2e), which
// passes LINTEL_APP, LINTEL_PROBE and LINTEL_FRONTEND.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Desktop, freePort, sleep, waitFor } from './desktop_env.mjs';

const app = process.env.LINTEL_APP;
const probe = process.env.LINTEL_PROBE;
const { chromium } = createRequire(path.join(process.env.LINTEL_FRONTEND, 'package.json'))(
  'playwright-core',
);
const identifier = 'app.linteldocs.desktop';
const panelSize = { width: 720, height: 820 };

const desktop = new Desktop();
const { env, root } = desktop;
const x = (...args) => desktop.x(...args);
const mapped = (id) => desktop.mapped(id);
const geometry = (id) => desktop.geometry(id);
const ourWindows = () => desktop.windows();
const start = (cmd, args, opts) => desktop.start(cmd, args, opts);
// Every named top-level window, whatever its title.
const allWindows = () =>
  [...desktop.tree().matchAll(/^\s*(0x[0-9a-f]+) "[^"]*": .*?(\d+)x(\d+)\+/gm)].map((m) => ({
    id: m[1], width: +m[2], height: +m[3],
  }));

let brokenFolder, opened, appProc, page, browser, notifications, trayIcon, panelId, remote;

// A linked manual project whose folder is not a repository: edits there wait for "Sync Now",
// and the forced cycle then fails in a way the engine reports with a notification.
function brokenProject() {
  const folder = path.join(root, 'docs');
  fs.mkdirSync(folder);
  return folder;
}

before(async () => {
  await desktop.up();

  notifications = path.join(root, 'notifications.jsonl');
  // A server that reads markup in bodies, as GNOME's and KDE's do.
  const notifyd = start(probe, ['notifyd', notifications, 'body,body-markup']);
  await waitFor('the notification daemon', () => notifyd.output.includes('ready'));

  const folder = brokenProject();
  brokenFolder = folder;
  const configDir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects: [{ id: 'p1', name: 'Handbook <draft>', folder, github_repo: 'o/handbook', team: false,
      sync_mode: 'manual', debounce_ms: 300000 }],
  }));

  // The desktop's opener, replaced by a recorder.
  const fakebin = path.join(root, 'fakebin');
  fs.mkdirSync(fakebin);
  opened = path.join(root, 'opened.txt');
  fs.writeFileSync(path.join(fakebin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

  const port = await freePort();
  appProc = start(app, ['linteldocs://e2e/first'], {
    env: { ...env, PATH: `${fakebin}:${env.PATH}`, QTWEBENGINE_DISABLE_SANDBOX: '1', LINTEL_REMOTE_DEBUG_PORT: String(port),
      QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' },
  });
  browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000).catch((e) => {
    // Say what became of the app: a start-up that hangs and one that failed look alike here.
    const ended = appProc.exitCode !== null || appProc.signalCode !== null;
    throw new Error(`${e.message}; the app ${ended ? `ended (${appProc.exitCode ?? appProc.signalCode})` : 'still runs'}; `
      + `its output: ${appProc.output.slice(-3000) || '(none)'}`);
  });
  page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0]);
  await page.waitForFunction(() => document.readyState === 'complete' && window.lintelBridge);
  // Record what the page hears from the core.
  await page.evaluate(async () => {
    window.__heard = [];
    window.__links = [];
    await window.lintelBridge.listen('status', (p) => window.__heard.push(p));
    await window.lintelBridge.onDeepLink((batch) => window.__links.push(batch));
    window.__settings = 0;
    await window.lintelBridge.listen('open-settings', () => window.__settings++);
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
  desktop.down();
});

const click = (button) => desktop.click(trayIcon, button);
// Asks a window to close as a window manager would; the probe returns once the server has
// delivered the request, so one request must do.
async function requestClose(id, closed) {
  x(probe, 'close', id);
  await waitFor(`window ${id} to take the close request`, closed, 5000);
}
const openedLines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : []);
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
    assert.deepEqual(projects.map((p) => [p.id, p.name]), [['p1', 'Handbook <draft>']]);
    await assert.rejects(invoke('no_such_command'), (e) => /no_such_command/.test(String(e)));
    assert.deepEqual(await page.evaluate(() => window.lintelBridge.deepLinks()), ['linteldocs://e2e/first']);
    await assert.rejects(page.evaluate(() => window.lintelBridge.openUrl('file:///etc/passwd')));
  });

  it('refuses to navigate away from its own page, and hands a followed web link to the opener', async () => {
    const elsewhere = `http://127.0.0.1:${remote.address().port}/elsewhere`;
    await page.evaluate((url) => { location.href = url; }, elsewhere); // with a user gesture
    await waitFor('the opener', () => openedLines().includes(elsewhere));
    assert.match(page.url(), /^lintel:\/\/app\//);
    assert.ok(await page.evaluate(() => !!window.lintelBridge));
  });

  it('opens a folder picker without blocking, held open, and answers null when it is closed', async () => {
    const before = new Set(allWindows().map((w) => w.id));
    await invoke('hold_panel'); // as the page does around a native dialog
    await page.evaluate(() => {
      window.__picked = 'pending';
      window.lintelBridge.openDirectory().then((p) => (window.__picked = p));
    });
    const dialog = await waitFor('the folder dialog', () =>
      allWindows().find((w) => !before.has(w.id) && w.width > 200 && mapped(w.id)));
    assert.deepEqual(await invoke('list_projects').then((l) => l.length), 1, 'the core answers meanwhile');
    await requestClose(dialog.id, () => page.evaluate(() => window.__picked !== 'pending'));
    assert.equal(await page.evaluate(() => window.__picked), null);
    assert.ok(mapped(panelId), 'the held panel stayed open while the dialog had the focus');
    await invoke('release_panel');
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

  it('toggles on the release of the left button; a press dragged off the icon does nothing', async () => {
    const on = { x: trayIcon.x + 5, y: trayIcon.y + 5 };
    x('xdotool', 'mousemove', String(on.x), String(on.y), 'mousedown', '1');
    await sleep(400);
    assert.equal(mapped(panelId), false, 'the press alone leaves the panel hidden');
    x('xdotool', 'mouseup', '1');
    await waitFor('the panel to show on the release', () => mapped(panelId));
    x('xdotool', 'mousemove', String(on.x), String(on.y), 'mousedown', '1');
    x('xdotool', 'mousemove', String(on.x + 200), String(on.y + 300), 'mouseup', '1');
    await sleep(400);
    assert.equal(mapped(panelId), true, 'released elsewhere: no click');
    click(1);
    await waitFor('the panel to hide', () => !mapped(panelId));
  });

  it('hides the panel on a close request and keeps running', async () => {
    click(1);
    await waitFor('the panel to show', () => mapped(panelId));
    await requestClose(panelId, () => !mapped(panelId));
    assert.equal(appProc.exitCode, null);
  });

  it('opens the menu on a right click: seven items, the first disabled', async () => {
    click(3);
    const menu = await waitFor('the menu window', () =>
      ourWindows().find((w) => w.id !== panelId && w.id !== trayIcon.id && w.width > 64 && mapped(w.id)));
    const items = await waitFor('the menu', () => {
      const list = JSON.parse(x(probe, 'menu', 'lintel-docs'));
      return list.length ? list : null;
    });
    await sleep(300);
    x('xdotool', 'key', 'Escape');
    await waitFor('the menu to close', () => !mapped(menu.id), 3000);
    assert.deepEqual(items.map((i) => i.name), ['All synced', 'Show Status', 'Open Docs Folder',
      'Sync Now', 'Preferences', 'Open Lintel Docs', 'Quit']);
    assert.deepEqual(items.map((i) => i.enabled), [false, true, true, true, true, true, true]);
    assert.equal(mapped(panelId), false, 'a right click does not toggle the panel');
  });

  it('"Show Status" and "Preferences" show the panel at the top right; "Preferences" tells the page', async () => {
    const choose = async (downs) => {
      click(3);
      await sleep(300);
      x('xdotool', 'key', ...Array(downs).fill('Down'), 'Return');
    };
    await choose(1); // Show Status
    await waitFor('the panel to show', () => mapped(panelId));
    assert.deepEqual(geometry(panelId), { x: 1920 - panelSize.width - 12, y: 8, width: panelSize.width });
    await choose(4); // Preferences
    await waitFor('the page to hear open-settings', () => page.evaluate(() => window.__settings === 1));
    assert.ok(mapped(panelId), 'shown, never toggled off');
  });

  it('has no web view menu (no Reload); a text field offers cut, copy and paste', async () => {
    const g = geometry(panelId);
    const menuWindow = () =>
      ourWindows().find((w) => w.id !== panelId && w.id !== trayIcon.id && w.width > 64 && mapped(w.id));
    const items = () => JSON.parse(x(probe, 'menu', 'lintel-docs')).map((i) => i.name);
    x('xdotool', 'mousemove', String(g.x + 400), String(g.y + 30), 'click', '3'); // the toolbar
    await sleep(600);
    assert.equal(menuWindow(), undefined, 'no menu on the page itself');
    for (const name of ['Back', 'Forward', 'Reload', 'Save page', 'View page source']) {
      assert.ok(!items().includes(name), `${name} is offered`);
    }
    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'e2e-field';
      field.value = 'some text';
      field.style.cssText = 'position:fixed;left:40px;top:300px;width:300px;height:40px;z-index:9';
      document.body.append(field);
    });
    x('xdotool', 'mousemove', String(g.x + 100), String(g.y + 320), 'click', '3');
    const menu = await waitFor('the edit menu', menuWindow, 5000);
    const offered = await waitFor('its items', () => {
      const names = items();
      return names.includes('Paste') ? names : null;
    });
    for (const name of ['Cut', 'Copy', 'Paste']) assert.ok(offered.includes(name), `${name} missing: ${offered}`);
    assert.ok(!offered.includes('Reload'));
    x('xdotool', 'key', 'Escape');
    await waitFor('the menu to close', () => !mapped(menu.id), 3000);
    await page.evaluate(() => document.getElementById('e2e-field').remove());
  });

  it('hands folders and web addresses to the desktop opener', async () => {
    const earlier = openedLines().length;
    const lines = () => openedLines().slice(earlier);
    await page.evaluate(() => window.lintelBridge.openUrl('https://example.com/docs'));
    click(3);
    await sleep(300);
    x('xdotool', 'key', 'Down', 'Down', 'Return'); // Open Docs Folder
    await waitFor('the folder to be opened', () => lines().length === 2);
    click(3);
    await sleep(300);
    x('xdotool', 'key', 'Up', 'Up', 'Return'); // Open Lintel Docs
    await waitFor('the web app to be opened', () => lines().length === 3);
    assert.deepEqual(lines(), ['https://example.com/docs', brokenFolder, process.env.LINTEL_WEB_APP_URL]);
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
    assert.equal(posted[0].body, 'Handbook &lt;draft&gt;: Folder is not a git repository');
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
