// Shared test rig: serves dist-test on loopback, drives Debian's Chromium, and gives each test a
// fresh context whose window.lintelBridge is a recording stub and whose fake cloud is configured.
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readCloudSettings } from '../../cloud/settings.mjs';

const testBuild = fileURLToPath(new URL('../dist-test/', import.meta.url));
// The web site the page was built for (the same settings file as the build).
export const { siteOrigin } = readCloudSettings();

export const outputDir = fileURLToPath(new URL('../test-output/', import.meta.url));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

export function serve(root = testBuild) {
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(root, path === '/' ? 'index.html' : path);
    try {
      if (!file.startsWith(root) || !statSync(file).isFile()) throw new Error('missing');
      res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Chromium's headless shell: the browser's engine without the desktop browser around it, at about
// a third of the processor time per test.
export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}

export const signedIn = { uid: 'u1', displayName: 'Ada Lovelace', email: 'ada@example.com' };

export const gitReady = {
  installed: true,
  version: '2.39.5',
  github: true,
  ghInstalled: true,
  os: 'macos',
  detail: '',
};

export const defaultAnswers = {
  list_projects: [],
  project_statuses: [],
  get_preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false, invoke_url: '' },
  sync_indicators: [],
  project_history: [],
  project_conflicts: [],
  git_setup: gitReady,
  sync_now: [],
};

// Runs inside the page before any of its scripts. Answers may be plain values or
// { $error: text } (rejects), { $hold: true, value } (waits for release()), { $seq: [...] }.
export function installStub(cfg) {
  const stub = {
    calls: [],
    answers: cfg.answers,
    handlers: {},
    deepLinkHandlers: [],
    held: {},
    opened: [],
  };
  window.__bridge = stub;
  const answer = (command, args) => {
    stub.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
    let a = stub.answers[command];
    if (a && a.$seq) a = a.$seq.length > 1 ? a.$seq.shift() : a.$seq[0];
    if (a && a.$hold) {
      return new Promise((resolve, reject) => {
        (stub.held[command] ||= []).push({ resolve, reject, value: a.value });
      });
    }
    if (a && a.$error !== undefined) return Promise.reject(a.$error);
    return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
  };
  stub.release = (command, value) => {
    const waiting = stub.held[command].shift();
    if (value && value.$error !== undefined) waiting.reject(value.$error);
    else waiting.resolve(value === undefined ? waiting.value : value);
  };
  stub.emit = (event, payload) => {
    for (const h of stub.handlers[event] || []) h(payload);
  };
  stub.pushDeepLinks = (batch) => {
    for (const h of stub.deepLinkHandlers) h(batch);
  };
  const api = {
    invoke: answer,
    listen: async (event, handler) => {
      stub.calls.push({ command: '$listen', args: { event }, at: performance.now() });
      (stub.handlers[event] ||= []).push(handler);
      return () => {
        stub.handlers[event] = stub.handlers[event].filter((h) => h !== handler);
      };
    },
    openDirectory: () => answer('$openDirectory', {}),
    openUrl: (url) => {
      stub.opened.push(url);
      return /^(https?|mailto|tel):/i.test(url)
        ? Promise.resolve()
        : Promise.reject('That address cannot be opened.');
    },
    deepLinks: async () => cfg.deepLinks ?? null,
    onDeepLink: async (handler) => {
      stub.deepLinkHandlers.push(handler);
      return () => {};
    },
  };
  if (cfg.bridgeDelayMs) setTimeout(() => (window.lintelBridge = api), cfg.bridgeDelayMs);
  else window.lintelBridge = api;
  window.__fakeCloud = cfg.cloud;
}

// Registers the file's browser and server; returns open(t, options) for each test.
// `root` picks the build to serve: the test build unless a test asks for the real one.
export function harness(root = testBuild) {
  let browser;
  let server;
  let base;
  before(async () => {
    mkdirSync(outputDir, { recursive: true });
    server = await serve(root);
    base = `http://127.0.0.1:${server.address().port}/`;
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  return async function open(t, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 720, height: 820 },
    });
    t.after(() => context.close());
    // The network is closed here; fail outside requests (the web fonts) at once.
    // hangExternal leaves them unanswered instead, like a network that swallows requests.
    await context.route(
      (url) => !url.href.startsWith(base),
      (route) => (options.hangExternal ? undefined : route.abort()),
    );
    const cloud = {
      user: signedIn,
      readyAfterMs: 0,
      projects: [],
      codes: {},
      ...options.cloud,
    };
    await context.addInitScript(installStub, {
      answers: { ...defaultAnswers, ...options.answers },
      deepLinks: options.deepLinks,
      bridgeDelayMs: options.bridgeDelayMs,
      cloud,
    });
    // A fake clock that still runs in real time; tests jump it with page.clock.fastForward().
    // With 'paused' no timer runs until the test moves the clock (page.clock.runFor()).
    if (options.clock) await context.clock.install();
    if (options.clock === 'paused') await context.clock.pauseAt(Date.now() + 1000);
    const page = await context.newPage();
    // Long enough for a machine busy with other work; a test that passes never waits it out.
    page.setDefaultTimeout(15000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    // Loading the page is not what a test checks: on a busy machine it may take longer than
    // the wait for any one thing on it.
    await page.goto(base, { waitUntil: 'domcontentloaded', timeout: 30000 });
    const panel = {
      page,
      errors,
      calls: (command) =>
        page.evaluate(
          (c) => window.__bridge.calls.filter((x) => !c || x.command === c),
          command ?? null,
        ),
      answer: (command, value) =>
        page.evaluate(([c, v]) => (window.__bridge.answers[c] = v), [command, value]),
      release: (command, value) =>
        page.evaluate(([c, v]) => window.__bridge.release(c, v), [command, value]),
      emit: (event, payload) =>
        page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload ?? null]),
      pushDeepLinks: (batch) => page.evaluate((b) => window.__bridge.pushDeepLinks(b), batch),
      opened: () => page.evaluate(() => window.__bridge.opened),
      cloudCalls: (op) =>
        page.evaluate((o) => window.__fakeCloud.calls.filter((x) => !o || x.op === o), op ?? null),
      shot: (name) => page.screenshot({ path: join(outputDir, `${name}.png`) }),
    };
    return panel;
  };
}

// Builders for core records in their wire form.
export function local(id, fields = {}) {
  return {
    id,
    name: fields.name ?? id,
    folder: fields.folder ?? `/home/ada/notes/${id}`,
    github_repo: fields.github_repo ?? `ada/${id}`,
    team: fields.team ?? false,
    cloud_project_id: fields.cloud_project_id ?? '',
    sync_mode: fields.sync_mode ?? 'auto',
    debounce_ms: fields.debounce_ms ?? 300000,
  };
}

export function cloudProject(id, fields = {}) {
  return { id, ownerUid: signedIn.uid, name: id, githubRepo: `ada/${id}`, scope: 'personal', ...fields };
}
