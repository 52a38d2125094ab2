// The desktop app under Xvfb against a local cloud of its own, with the real Firebase SDK on both
// sides: an account made on the web site's sign-in page signs the panel in through the loopback
// callback; a project created on the projects page appears live in the add list; it is added
// and cloned from a local bare repository (the https address rewritten by git's insteadOf); an
// edit whose front matter fires a trigger is synced, and the run is recorded in Firestore and
// shown under "Last trigger". Then signing in again with a pasted code and with a deep link.
// Run through CTest (desktop_cloud_e2e), which passes LINTEL_APP (the local-cloud test build),
// LINTEL_PORTAL, LINTEL_FRONTEND, LINTEL_CLOUD, LINTEL_CLOUD_SETTINGS (the settings the app was
// built with) and LINTEL_OUTPUT (where the screenshots go).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Desktop, freePort, waitFor } from '../desktop/desktop_env.mjs';

const cloudDir = process.env.LINTEL_CLOUD;
const settingsFile = process.env.LINTEL_CLOUD_SETTINGS;
const { chromium } = createRequire(path.join(process.env.LINTEL_FRONTEND, 'package.json'))('playwright-core');
const { startLocalCloud, firestoreEmulatorMissing } = await import(
  pathToFileURL(path.join(cloudDir, 'scripts', 'local-cloud.mjs'))
);
const output = process.env.LINTEL_OUTPUT;
const identifier = 'app.linteldocs.desktop';
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
const site = settings.siteOrigin;
const email = 'ada@example.com';

const desktop = new Desktop();
const { env, root } = desktop;
const remote = path.join(root, 'remotes', 'handbook.git');
const folder = path.join(root, 'Handbook'); // the empty folder the picker answers with
const gitConfig = path.join(root, 'gitconfig');
const opened = path.join(root, 'opened.txt'); // what the app handed to the desktop opener
let cloud, portal, panelBrowser, panel, webBrowser, web;

const git = (cwd, ...args) =>
  execFileSync('git', ['-c', 'user.name=Remote Editor', '-c', 'user.email=remote@example.com', ...args], {
    cwd, env: { ...env, GIT_CONFIG_GLOBAL: gitConfig }, encoding: 'utf8',
  }).trim();

const shot = async (name) => {
  fs.mkdirSync(output, { recursive: true });
  await panel.screenshot({ path: path.join(output, `${name}.png`) });
};
const status = (text) => panel.getByRole('status').filter({ hasText: text }).first().waitFor();
const button = (name) => panel.getByRole('button', { name, exact: true });
const openedUrls = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

async function adminDb() {
  process.env.FIRESTORE_EMULATOR_HOST = `${settings.emulators.host}:${settings.emulators.firestore}`;
  const require = createRequire(path.join(cloudDir, 'package.json'));
  const { initializeApp } = require('firebase-admin/app');
  const { getFirestore } = require('firebase-admin/firestore');
  return getFirestore(initializeApp({ projectId: settings.firebase.projectId }));
}

function seedRemote() {
  fs.mkdirSync(remote, { recursive: true });
  git(remote, 'init', '--bare', '--quiet');
  const seed = path.join(root, 'seed');
  fs.mkdirSync(path.join(seed, '.lintel'), { recursive: true });
  git(seed, 'init', '--quiet');
  git(seed, 'remote', 'add', 'origin', remote);
  fs.writeFileSync(path.join(seed, 'README.md'), '# Handbook\n');
  fs.writeFileSync(path.join(seed, 'guide.md'), '---\nstatus: draft\n---\n# Guide\n');
  fs.writeFileSync(path.join(seed, '.lintel', 'triggers.json'), JSON.stringify({
    triggers: [{ id: 'published', paths: ['*.md'], fire: 'publish', when: { variable: 'status', equals: 'done' } }],
  }, null, 2));
  git(seed, 'add', '-A');
  git(seed, 'commit', '--quiet', '-m', 'Start the handbook');
  git(seed, 'push', '--quiet', '--set-upstream', 'origin', 'main');
}

// A code made on the sign-in page without a callback, as a user copies it from there.
async function codeFromTheWebsite() {
  await web.goto(`${site}/desktop-auth/`);
  await web.getByRole('button', { name: `Continue as ${email}` }).click();
  return (await web.getByLabel('Desktop auth code').innerText()).trim();
}

async function signOutOfThePanel() {
  await button('Sign out').click();
  await panel.getByRole('heading', { name: 'Sign in' }).waitFor();
}

const skip = firestoreEmulatorMissing() ? 'the Firestore emulator is not installed' : false;

before(async () => {
  if (skip) return;
  cloud = await startLocalCloud({ config: settingsFile });
  await desktop.up();
  fs.writeFileSync(gitConfig, [
    '[init]', '\tdefaultBranch = main',
    `[url "${path.join(root, 'remotes')}/"]`, '\tinsteadOf = https://github.com/lintel-e2e/', '',
  ].join('\n'));
  seedRemote();
  fs.mkdirSync(folder);

  // gh answers that it is signed in, so the environment gate stays away, and fails to clone, so
  // git clones; ssh never reaches out; the opener writes down what it was given.
  const fakebin = path.join(root, 'fakebin');
  fs.mkdirSync(fakebin);
  fs.writeFileSync(path.join(fakebin, 'gh'), '#!/bin/sh\n[ "$1 $2" = "auth status" ] && exit 0\nexit 1\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'ssh'), '#!/bin/sh\nexit 255\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

  const configDir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 3600, run_on_startup: false }, projects: [],
  }));

  portal = desktop.start(process.env.LINTEL_PORTAL, [folder]);
  await waitFor('the desktop portal', () => portal.output.includes('ready'));
  const port = await freePort();
  const appEnv = { ...env, PATH: `${fakebin}:${env.PATH}`, GIT_CONFIG_GLOBAL: gitConfig, GIT_CONFIG_NOSYSTEM: '1',
    QT_QPA_PLATFORMTHEME: 'xdgdesktopportal', QTWEBENGINE_DISABLE_SANDBOX: '1',
    // Triggers are evaluated by the automatic cycle, after the quiet period.
    LINTEL_QUIET_PERIOD_MS: '1500' };
  env.appEnv = appEnv;
  desktop.start(process.env.LINTEL_APP, [], { env: { ...appEnv, LINTEL_REMOTE_DEBUG_PORT: String(port) } });
  panelBrowser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000);
  panel = await waitFor('the page', () => panelBrowser.contexts().flatMap((c) => c.pages())[0]);
  panel.setDefaultTimeout(20000);
  await panel.waitForFunction(() => document.readyState === 'complete');

  // The user's own browser, where the web site runs.
  webBrowser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  web = await (await webBrowser.newContext()).newPage();
  web.setDefaultTimeout(20000);
});

after(async () => {
  if (panel) await shot('last').catch(() => {}); // what the panel showed when the run ended
  await webBrowser?.close().catch(() => {});
  await panelBrowser?.close().catch(() => {});
  desktop.down();
  await cloud?.stop();
});

describe('the desktop app with the local cloud', { skip }, () => {
  it('signs in with an account made on the sign-in page, through the loopback callback', async () => {
    await panel.getByRole('heading', { name: 'Sign in' }).waitFor();
    await button('Continue with Lintel Docs').click();
    const [signInUrl] = await waitFor('the sign-in page to be opened', () => openedUrls().length && openedUrls());
    const url = new URL(signInUrl);
    assert.equal(`${url.origin}${url.pathname}`, `${site}/desktop-auth/`);
    assert.match(url.searchParams.get('callback'), /^http:\/\/127\.0\.0\.1:\d+\/callback$/);

    await web.goto(signInUrl);
    await web.getByRole('button', { name: 'Create an account' }).click();
    await web.getByLabel('Name').fill('Ada Lovelace');
    await web.getByLabel('E-mail').fill(email);
    await web.getByLabel('Password').fill('secret-pass');
    await web.getByRole('button', { name: 'Create account' }).click();
    await web.getByText('Signed in. You can close this tab and return to Lintel Docs.').waitFor();

    await panel.getByText('No projects on this computer.').waitFor();
    await shot('1-signed-in');
  });

  it('lists a project created on the projects page as soon as it exists', async () => {
    await button('Add a project').click();
    await web.goto(`${site}/projects/`);
    await web.getByText('No projects yet.').waitFor();
    await web.getByLabel('Name').fill('Handbook');
    await web.getByLabel('GitHub repository').fill('lintel-e2e/handbook');
    await web.getByRole('button', { name: 'Create project' }).click();
    await panel.getByRole('button', { name: /Handbook/ }).waitFor();
    await shot('2-catalogue');
  });

  it('adds it, clones it, and a synced front-matter edit runs its trigger in the cloud', async () => {
    await panel.getByRole('button', { name: /Handbook/ }).click();
    await panel.getByRole('heading', { name: 'Add Handbook' }).waitFor();
    await button('Auto sync').click();
    await status('Handbook is on this computer with auto sync.');
    await button('Link local folder').click();
    await status(/^Cloned lintel-e2e\/handbook \([0-9a-f]{7,}\)\./);

    // Saved in the editor: the automatic cycle commits it once the folder is quiet, evaluates
    // the triggers, pushes, and the page invokes the fired one.
    fs.writeFileSync(path.join(folder, 'guide.md'), '---\nstatus: done\n---\n# Guide\n');
    await panel.getByText('Cloud invoke ok: publish').waitFor();
    const commit = git(root, '--git-dir', remote, 'rev-parse', 'main');

    const db = await adminDb();
    const [project] = (await db.collection('projects').where('name', '==', 'Handbook').get()).docs;
    const runs = (await project.ref.collection('triggerRuns').get()).docs.map((d) => d.data());
    assert.equal(runs.length, 1);
    assert.deepEqual([runs[0].fire, runs[0].filePath, runs[0].commit, runs[0].changed], ['publish', 'guide.md', commit, ['status']]);
    // "Last trigger" follows the catalogue, which the function just changed.
    await panel.getByText(`publish ${runs[0].at}`).waitFor();
    await shot('3-last-trigger');

    await button('Open in Lintel Docs').click();
    await waitFor('the project page to be opened', () => openedUrls().includes(`${site}/projects/${project.id}`));
    await web.goto(`${site}/projects/${project.id}`);
    await web.getByText(`publish ${runs[0].at}`).waitFor();
  });

  it('signs in again with a code pasted from the website', async () => {
    await signOutOfThePanel();
    const code = await codeFromTheWebsite();
    await panel.getByRole('textbox', { name: 'Desktop auth code' }).fill(code);
    await button('Redeem code').click();
    await panel.getByRole('button', { name: /Handbook/ }).first().waitFor();
  });

  it('signs in with a deep link once the user agrees', async () => {
    await signOutOfThePanel();
    const code = await codeFromTheWebsite();
    const second = desktop.start(process.env.LINTEL_APP, [`linteldocs://auth?code=${code}`], { env: env.appEnv });
    assert.equal(await second.exited, 0);
    const offer = panel.getByRole('alertdialog', { name: /A sign-in link arrived/ });
    await offer.getByText(`A sign-in link arrived for Ada Lovelace (${email})`).waitFor();
    await shot('4-deep-link');
    await button('Sign in as Ada Lovelace').click();
    await panel.getByRole('button', { name: /Handbook/ }).first().waitFor();
  });
});
