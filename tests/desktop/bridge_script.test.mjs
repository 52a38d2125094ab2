// The page bridge script (hosts/desktop/bridge.js) in Chromium, over a stand-in for QWebChannel
// whose "shell" records every call and answers when told: the start-up reads asked as soon as
// the channel is up, when the page may take those answers and when it must ask again, the
// links the app was opened with, and when the shell hears that the document is in and that the
// first screen is drawn. Run through CTest (desktop_bridge_script), which passes
// LINTEL_FRONTEND.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const { chromium } = createRequire(path.join(process.env.LINTEL_FRONTEND, 'package.json'))(
  'playwright-core',
);
const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeSource = fs.readFileSync(path.join(here, '../../hosts/desktop/bridge.js'), 'utf8');
const startReads = ['list_projects', 'project_statuses', 'get_preferences', 'sync_indicators'];

// Runs in the page before bridge.js. Each invoke is recorded (firstScreen and documentReady only
// counted); invoke answers with the
// command, its arguments and how many times the shell has been asked for it, unless
// window.__shell.fail names the command. The channel comes up when the test calls
// window.__shell.up().
function standIn() {
  const signal = () => {
    const handlers = [];
    return { connect: (h) => handlers.push(h), fire: (...args) => handlers.forEach((h) => h(...args)) };
  };
  const shell = { calls: [], asked: {}, fail: {}, answered: signal(), event: signal(), deepLink: signal() };
  shell.invoke = (id, command, args) => {
    shell.calls.push({ command, args });
    shell.asked[command] = (shell.asked[command] || 0) + 1;
    const failure = shell.fail[command];
    const value = JSON.stringify({ command, args: JSON.parse(args), asked: shell.asked[command] });
    setTimeout(() => shell.answered.fire(id, !failure, failure || value));
  };
  shell.firstScreens = 0;
  shell.firstScreen = () => shell.firstScreens++;
  shell.documentReadies = 0;
  shell.documentReady = () => shell.documentReadies++;
  shell.up = () => {
    window.qt = { webChannelTransport: {} };
  };
  window.QWebChannel = function QWebChannel(transport, ready) {
    setTimeout(() => ready({ objects: { shell } }));
  };
  window.__shell = shell;
}

let browser;
let server;
let origin;

before(async () => {
  // /late is a document whose parsing waits 400 ms for a script.
  server = http.createServer((req, res) => {
    if (req.url === '/late.js') {
      setTimeout(() => res.writeHead(200, { 'content-type': 'text/javascript' }).end('window.late = true;'), 400);
      return;
    }
    const script = req.url === '/late' ? '<script src="/late.js"></script>' : '';
    res.writeHead(200, { 'content-type': 'text/html' }).end(`<!doctype html><title>bridge</title>${script}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--disable-gpu'] });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// A page with the bridge installed as the desktop app installs it; deepLinks is the script
// literal the app puts in for @DEEP_LINKS@.
async function open(t, { deepLinks = 'null', at = '', waitUntil = 'load' } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.addInitScript(standIn);
  await page.addInitScript(bridgeSource.replace('@SCHEME@', 'http').replace('@DEEP_LINKS@', deepLinks));
  await page.goto(origin + at, { waitUntil });
  return page;
}

const up = (page) => page.evaluate(() => window.__shell.up());
const calls = (page) => page.evaluate(() => window.__shell.calls.map((c) => c.command));
const waitForCalls = (page, n) => page.waitForFunction((count) => window.__shell.calls.length >= count, n);

describe('the start-up reads', () => {
  test('are asked once the channel is up, and the page takes those answers for its first asks', async (t) => {
    const page = await open(t);
    await up(page);
    await waitForCalls(page, startReads.length);
    assert.deepEqual(await calls(page), startReads);
    const answers = await page.evaluate((reads) => Promise.all(reads.map((c) => window.lintelBridge.invoke(c))), startReads);
    assert.deepEqual(answers, startReads.map((command) => ({ command, args: {}, asked: 1 })));
    assert.equal((await calls(page)).length, startReads.length, 'the page asked the shell again');
    // Each early answer serves one ask; the next goes to the shell.
    assert.equal((await page.evaluate(() => window.lintelBridge.invoke('list_projects'))).asked, 2);
  });

  const asksAgain = [
    {
      name: 'an event arrives before the page asks',
      before: () => window.__shell.event.fire('status', '"synced"'),
    },
    {
      name: 'the page calls another command first',
      before: () => window.lintelBridge.invoke('git_setup'),
    },
    {
      name: 'the page asks with arguments',
      before: () => window.lintelBridge.invoke('list_projects', { id: 'p1' }),
    },
  ];
  for (const c of asksAgain) {
    test(`go to the shell again when ${c.name}`, async (t) => {
      const page = await open(t);
      await up(page);
      await waitForCalls(page, startReads.length);
      await page.evaluate(c.before);
      const answer = await page.evaluate(() => window.lintelBridge.invoke('project_statuses'));
      assert.equal(answer.asked, 2);
    });
  }

  test('are not asked when the page has called before the channel is up', async (t) => {
    const page = await open(t);
    const first = page.evaluate(() => window.lintelBridge.invoke('sync_indicators'));
    await up(page);
    assert.deepEqual(await first, { command: 'sync_indicators', args: {}, asked: 1 });
    await page.evaluate(() => window.lintelBridge.invoke('list_projects'));
    assert.deepEqual(await calls(page), ['sync_indicators', 'list_projects']);
  });

  test("a failed one fails the page's ask with the shell's text", async (t) => {
    const page = await open(t);
    await page.evaluate(() => {
      window.__shell.fail.list_projects = 'The configuration could not be read.';
    });
    await up(page);
    await waitForCalls(page, startReads.length);
    const failure = await page.evaluate(() => window.lintelBridge.invoke('list_projects').catch((e) => `rejected: ${e}`));
    assert.equal(failure, 'rejected: The configuration could not be read.');
  });
});

describe('the links the app was opened with', () => {
  const cases = [
    { name: 'some links', literal: '["linteldocs://a/1","linteldocs://b/\\"2\\""]', expected: ['linteldocs://a/1', 'linteldocs://b/"2"'] },
    { name: 'none', literal: 'null', expected: null },
  ];
  for (const c of cases) {
    test(`come with the script (${c.name}), without a call to the shell`, async (t) => {
      const page = await open(t, { deepLinks: c.literal });
      // The channel never comes up: the answer cannot have come from the shell.
      assert.deepEqual(await page.evaluate(() => window.lintelBridge.deepLinks()), c.expected);
      assert.deepEqual(await calls(page), []);
    });
  }
});

describe("the page's first main screen", () => {
  test('is told to the shell once, after the page marks it, with the channel up', async (t) => {
    const page = await open(t);
    await page.evaluate(() => performance.mark('lintel-other'));
    await page.evaluate(() => performance.mark('lintel-main-screen'));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__shell.firstScreens), 0, 'told before the channel was up');
    await up(page);
    await page.waitForFunction(() => window.__shell.firstScreens > 0);
    await waitForCalls(page, startReads.length);
    assert.deepEqual(await calls(page), startReads, 'the start-up reads were still asked');
    await page.evaluate(() => performance.mark('lintel-main-screen'));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__shell.firstScreens), 1);
  });

  test('is not told while the page has marked none', async (t) => {
    const page = await open(t);
    await up(page);
    await waitForCalls(page, startReads.length);
    await page.evaluate(() => performance.mark('lintel-other'));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__shell.firstScreens), 0);
  });
});

describe("the page's document", () => {
  test('is told to the shell once it is in, when the channel comes up later', async (t) => {
    const page = await open(t);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__shell.documentReadies), 0, 'told before the channel was up');
    await up(page);
    await page.waitForFunction(() => window.__shell.documentReadies > 0);
    await waitForCalls(page, startReads.length);
    assert.deepEqual(await calls(page), startReads, 'the start-up reads were still asked');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__shell.documentReadies), 1);
  });

  test('is told once its scripts have run, when the channel was up before', async (t) => {
    const page = await open(t, { at: 'late', waitUntil: 'commit' });
    await up(page);
    await waitForCalls(page, startReads.length);
    assert.deepEqual(
      await page.evaluate(() => [document.readyState, window.__shell.documentReadies]),
      ['loading', 0],
    );
    await page.waitForFunction(() => window.__shell.documentReadies > 0);
    assert.deepEqual(await page.evaluate(() => [window.late, window.__shell.documentReadies]), [true, 1]);
  });
});
