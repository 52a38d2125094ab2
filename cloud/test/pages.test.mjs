// The web site's pages in Chromium against the local cloud: the desktop sign-in page sends a code
// only to a loopback callback of the desktop app, and the projects page lists and creates the
// user's own projects.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { signInWithCustomToken } from 'firebase/auth';
import { chromium } from 'playwright-core';
import { adminDb, client, settings } from './cloud.mjs';

const site = settings.siteOrigin;
let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
});
after(() => browser?.close());

async function page(t) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const p = await context.newPage();
  p.setDefaultTimeout(15000);
  p.errors = [];
  p.on('pageerror', (e) => p.errors.push(e.message));
  return p;
}

// A loopback server standing in for the desktop app's callback listener.
async function callbackServer(t) {
  const requests = [];
  const server = http.createServer((req, res) => {
    if (req.url !== '/favicon.ico') requests.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' }).end('<p>Signed in.</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { port: server.address().port, requests };
}

async function createAccount(p, email, name = 'Ada Lovelace') {
  await p.getByRole('button', { name: 'Create an account' }).click();
  await p.getByLabel('Name').fill(name);
  await p.getByLabel('E-mail').fill(email);
  await p.getByLabel('Password').fill('secret-pass');
  await p.getByRole('button', { name: 'Create account' }).click();
}

const unique = (name) => `${name}-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.com`;

describe('desktop sign-in page', () => {
  test('refuses every callback that is not the loopback /callback of a port', async (t) => {
    const refused = [
      'https://evil.example/callback',
      'http://evil.example:8080/callback',
      'http://127.0.0.1.evil.example:8080/callback',
      'http://127.0.0.1:8080@evil.example/callback',
      'http://user@127.0.0.1:8080/callback',
      'http://127.0.0.1/callback',
      'http://127.0.0.1:80/callback',
      'https://127.0.0.1:8080/callback',
      'http://127.0.0.1:8080/other',
      'http://127.0.0.1:8080/callback?next=https://evil.example',
      'http://127.0.0.1:8080/x/../callback',
      'http://[::1]:8080/callback',
      'javascript:alert(1)',
      '',
    ];
    const p = await page(t);
    for (const callback of refused) {
      await p.goto(`${site}/desktop-auth/?callback=${encodeURIComponent(callback)}`);
      await p.getByRole('heading', { name: 'This sign-in link cannot be used' }).waitFor();
      assert.equal(await p.getByLabel('E-mail').count(), 0, callback);
    }
    for (const host of ['127.0.0.1', 'localhost']) {
      await p.goto(`${site}/desktop-auth/?callback=${encodeURIComponent(`http://${host}:8080/callback`)}`);
      await p.getByRole('heading', { name: 'Sign in to Lintel Docs' }).waitFor();
    }
    assert.deepEqual(p.errors, []);
  });

  test('after creating an account, sends the browser to the callback with a working code', async (t) => {
    const callback = await callbackServer(t);
    const p = await page(t);
    await p.goto(`${site}/desktop-auth/?callback=${encodeURIComponent(`http://127.0.0.1:${callback.port}/callback`)}`);
    const email = unique('ada');
    await createAccount(p, email);
    await p.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?code=/);
    assert.equal(callback.requests.length, 1);
    const code = new URL(callback.requests[0], 'http://x').searchParams.get('code');

    const desktop = client();
    const { token } = await desktop.call('exchangeDesktopAuthCode', { code });
    const { claims } = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
    assert.deepEqual(claims, { email, name: 'Ada Lovelace' });
    const { user } = await signInWithCustomToken(desktop.auth, token);
    assert.equal(user.email, email);
    assert.equal(user.displayName, 'Ada Lovelace');
  });

  test('without a callback, shows the code for pasting and the linteldocs: link', async (t) => {
    const p = await page(t);
    await p.goto(`${site}/desktop-auth/`);
    await createAccount(p, unique('grace'), 'Grace Hopper');
    const code = (await p.getByLabel('Desktop auth code').innerText()).trim();
    assert.match(code, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(await p.getByRole('link', { name: 'Open in Lintel Docs' }).getAttribute('href'), `linteldocs://auth?code=${code}`);

    // Back on the page with the session kept: one press makes a new code for the same user.
    await p.goto(`${site}/desktop-auth/`);
    await p.getByRole('button', { name: /^Continue as grace-/ }).click();
    const second = (await p.getByLabel('Desktop auth code').innerText()).trim();
    assert.notEqual(second, code);
  });
});

describe('projects page', () => {
  test('creates a project owned by the user, lists it live and deletes it', async (t) => {
    // A name of its own: the other test files write projects into the same cloud meanwhile.
    const name = `Field Guide ${Date.now()}`;
    const p = await page(t);
    await p.goto(`${site}/projects/`);
    await createAccount(p, unique('linus'), 'Linus');
    await p.getByText('No projects yet.').waitFor();
    await p.getByLabel('Name').fill(name);
    await p.getByLabel('GitHub repository').fill('lintel/handbook');
    await p.getByLabel('Scope').selectOption('team');
    await p.getByRole('button', { name: 'Create project' }).click();
    await p.getByRole('link', { name }).waitFor();

    const db = await adminDb();
    const stored = (await db.collection('projects').where('name', '==', name).get()).docs
      .map((d) => ({ id: d.id, ...d.data() }))
      .filter((d) => d.githubRepo === 'lintel/handbook' && d.scope === 'team');
    assert.equal(stored.length, 1);

    // One project's page shows its last trigger and runs as the functions record them.
    await db.collection('projects').doc(stored[0].id).update({ lastTriggerFire: 'rebuild', lastTriggerAt: '2026-01-02T03:04:05Z' });
    await db.collection(`projects/${stored[0].id}/triggerRuns`).add({
      fire: 'rebuild', filePath: 'docs/a.md', commit: 'abc1234def', at: '2026-01-02T03:04:05Z', createdAt: new Date(),
    });
    await p.getByRole('link', { name }).click();
    await p.getByRole('heading', { name }).waitFor();
    await p.getByText('rebuild 2026-01-02T03:04:05Z').waitFor();
    await p.getByText('docs/a.md').waitFor();

    await p.getByRole('link', { name: 'Your projects' }).click();
    await p.getByRole('button', { name: `Delete ${name}` }).click();
    await p.getByText('No projects yet.').waitFor();
    // The list redraws from the local write at once; the server has it a moment later.
    for (let i = 0; (await db.collection('projects').doc(stored[0].id).get()).exists; i++) {
      assert.ok(i < 200, 'the project was deleted on the server');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual(p.errors, []);
  });
});
