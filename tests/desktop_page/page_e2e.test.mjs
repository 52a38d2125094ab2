// The panel page inside the real lintel-docs under Xvfb, with the test cloud: a signed-in user
// adds a catalogue project whose GitHub repository is a local bare repository (the https address
// rewritten by git's insteadOf), links an empty folder through the real folder picker (answered
// by a fake desktop portal on the private session bus), syncs an edit, and settles a pull
// conflict. Run through CTest (desktop_page_e2e), which passes LINTEL_APP (the test-cloud build),
// LINTEL_PORTAL, LINTEL_FRONTEND and LINTEL_OUTPUT (where the screenshots go).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, freePort, waitFor } from '../desktop/desktop_env.mjs';

const { chromium } = createRequire(path.join(process.env.LINTEL_FRONTEND, 'package.json'))(
  'playwright-core',
);
const output = process.env.LINTEL_OUTPUT;
const identifier = 'app.linteldocs.desktop';
const user = { uid: 'u-e2e', displayName: 'Ada Lovelace', email: 'ada@example.com' };
const catalogue = [{ id: 'cloud-handbook', ownerUid: user.uid, name: 'Handbook',
  githubRepo: 'lintel-e2e/handbook', scope: 'personal', backend: 'docs' }];
const garden = { id: 'cloud-garden', ownerUid: user.uid, name: 'Garden', githubRepo: 'lintel-e2e/garden',
  scope: 'personal', backend: 'docs' };

const desktop = new Desktop();
const { env, root } = desktop;
const remote = path.join(root, 'remotes', 'handbook.git');
const folder = path.join(root, 'Handbook'); // the empty folder the picker answers with
const gitConfig = path.join(root, 'gitconfig');
let portal, browser, page;

// Git as the test runs it: the same global config as the app, its own author.
const git = (cwd, ...args) =>
  execFileSync('git', ['-c', 'user.name=Remote Editor', '-c', 'user.email=remote@example.com', ...args], {
    cwd, env: { ...env, GIT_CONFIG_GLOBAL: gitConfig }, encoding: 'utf8',
  }).trim();

const shot = async (name) => {
  fs.mkdirSync(output, { recursive: true });
  await page.screenshot({ path: path.join(output, `${name}.png`) });
};
const status = (text) => page.getByRole('status').filter({ hasText: text }).waitFor();
const button = (name) => page.getByRole('button', { name, exact: true });

function seedRemote() {
  fs.mkdirSync(remote, { recursive: true });
  git(remote, 'init', '--bare', '--quiet');
  const seed = path.join(root, 'seed');
  fs.mkdirSync(seed);
  git(seed, 'init', '--quiet');
  git(seed, 'remote', 'add', 'origin', remote);
  fs.writeFileSync(path.join(seed, 'README.md'), '# Handbook\n');
  fs.writeFileSync(path.join(seed, 'notes.md'), 'first line\n');
  git(seed, 'add', '-A');
  git(seed, 'commit', '--quiet', '-m', 'Start the handbook');
  git(seed, 'push', '--quiet', '--set-upstream', 'origin', 'main');
  return seed;
}

let seed;

before(async () => {
  await desktop.up();
  fs.writeFileSync(gitConfig, [
    '[init]', '\tdefaultBranch = main',
    `[url "${path.join(root, 'remotes')}/"]`, '\tinsteadOf = https://github.com/lintel-e2e/', '',
  ].join('\n'));
  seed = seedRemote();
  fs.mkdirSync(folder);

  // gh answers that it is signed in, so the environment gate stays away, and fails to clone,
  // so git clones; ssh and the opener must never reach out.
  const fakebin = path.join(root, 'fakebin');
  fs.mkdirSync(fakebin);
  fs.writeFileSync(path.join(fakebin, 'gh'), '#!/bin/sh\n[ "$1 $2" = "auth status" ] && exit 0\nexit 1\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'ssh'), '#!/bin/sh\nexit 255\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

  // No scheduled pull during the run: each pull here is one the test asks for.
  const configDir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 3600, run_on_startup: false }, projects: [],
  }));

  portal = desktop.start(process.env.LINTEL_PORTAL, [folder]);
  await waitFor('the desktop portal', () => portal.output.includes('ready'));

  const port = await freePort();
  desktop.start(process.env.LINTEL_APP, [], {
    env: { ...env, PATH: `${fakebin}:${env.PATH}`, GIT_CONFIG_GLOBAL: gitConfig, GIT_CONFIG_NOSYSTEM: '1',
      QT_QPA_PLATFORMTHEME: 'xdgdesktopportal', QTWEBENGINE_DISABLE_SANDBOX: '1',
      LINTEL_REMOTE_DEBUG_PORT: String(port) },
  });
  browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 30000);
  page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0]);
  page.setDefaultTimeout(20000);
  await page.waitForFunction(() => document.readyState === 'complete' && window.__fakeCloud);
});

after(async () => {
  if (page) await shot('last').catch(() => {}); // what the panel showed when the run ended
  await browser?.close().catch(() => {});
  desktop.down();
});

describe('the panel page in the desktop app', () => {
  it('asks before redeeming a deep link nobody asked for, naming the account', async () => {
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.evaluate(([u, projects]) => {
      window.__fakeCloud.codes = { 'e2e-code': u };
      window.__fakeCloud.projects = projects;
    }, [user, catalogue]);
    // Any web page can launch such a link: the desktop starts a second instance with it, which
    // hands it to this one.
    const second = desktop.start(process.env.LINTEL_APP, ['linteldocs://auth?code=e2e-code'], {
      env: { ...env, QTWEBENGINE_DISABLE_SANDBOX: '1' },
    });
    assert.equal(await second.exited, 0);
    const offer = page.getByRole('alertdialog', { name: /A sign-in link arrived/ });
    await offer.getByText('A sign-in link arrived for Ada Lovelace (ada@example.com)').waitFor();
    await shot('0-unasked-code');
    assert.deepEqual(await page.evaluate(() => window.__fakeCloud.calls.filter((c) => c.op === 'signInWithCustomToken')), []);
    await button('Ignore').click();
    await offer.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  });

  it('signs in with a desktop auth code', async () => {
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.getByRole('textbox', { name: 'Desktop auth code' }).fill('e2e-code');
    await button('Redeem code').click();
    await page.getByText('No projects on this computer.').waitFor();
    await shot('1-signed-in');
  });

  it('adds the catalogue project and clones it into an empty folder chosen in the folder picker', async () => {
    await button('Add a project').click();
    await page.getByRole('button', { name: /Handbook/ }).click();
    await page.getByRole('heading', { name: 'Add Handbook' }).waitFor();
    await button('Manual sync').click();
    await status('Handbook is on this computer with manual sync.');
    await button('Link local folder').click();
    await status(/^Cloned lintel-e2e\/handbook \([0-9a-f]{7,}\)\./);
    await shot('2-cloned');
    const asked = portal.output.split('\n').filter((l) => l.startsWith('{')).map(JSON.parse);
    assert.deepEqual(asked.map((a) => [a.directory, a.multiple]), [[true, false]]);
    assert.equal(fs.readFileSync(path.join(folder, 'README.md'), 'utf8'), '# Handbook\n');
    await page.getByText(folder, { exact: true }).waitFor(); // "Local folder" fact
  });

  it('commits and pushes an edit on "Sync now", listed in History and on the remote', async () => {
    fs.writeFileSync(path.join(folder, 'notes.md'), 'first line\nfrom the desktop\n');
    await page.getByRole('button', { name: /Sync now$/ }).click();
    await status('Committed and pushed');
    const [sha, summary] = git(root, '--git-dir', remote, 'log', '-1', '--format=%h%n%s', 'main').split('\n');
    assert.equal(summary, 'lintel: sync local edits');
    await page.getByRole('tab', { name: 'History' }).click();
    // Read from the row that was waited for: the list may be drawn again in between.
    const newest = page.locator('.commit').first().filter({ hasText: 'lintel: sync local edits' });
    await newest.waitFor();
    assert.match(await newest.innerText(), new RegExp(`Ada Lovelace[\\s\\S]*notes\\.md[\\s\\S]*${sha.slice(0, 7)}`));
    await shot('3-history');
  });

  it('stops at a pull conflict, and keeping one version from Conflicts settles it', async () => {
    git(seed, 'pull', '--quiet', '--rebase');
    fs.writeFileSync(path.join(seed, 'notes.md'), 'first line\nfrom the website\n');
    git(seed, 'commit', '--quiet', '-am', 'Edit on the website');
    git(seed, 'push', '--quiet', 'origin', 'main');
    fs.writeFileSync(path.join(folder, 'notes.md'), 'first line\nfrom the desktop, again\n');

    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByRole('button', { name: /Sync now$/ }).click();
    await page.getByText('Git could not pull. Open Conflicts and choose which version of each file to keep.').waitFor();
    await page.getByRole('tab', { name: 'Conflicts (1)' }).click();
    const mine = page.locator('.version').filter({ hasText: 'My version' });
    const theirs = page.locator('.version').filter({ hasText: 'Their version' });
    await mine.getByText('from the desktop, again').waitFor();
    await theirs.getByText('from the website').waitFor();
    await shot('4-conflict');

    await mine.getByRole('button', { name: 'Keep this version' }).click();
    await page.getByRole('alertdialog', { name: 'Keep my version?' }).getByRole('button', { name: 'Keep mine' }).click();
    await status('Resolved.');
    await page.getByText('No merge conflicts in this folder.').waitFor();
    await page.getByRole('tab', { name: 'Conflicts', exact: true }).waitFor();
    await shot('5-resolved');
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'first line\nfrom the desktop, again\n');
    assert.equal(git(folder, 'status', '--porcelain', '--', 'notes.md'), '');
    assert.equal(fs.existsSync(path.join(folder, '.git', 'rebase-merge')), false, 'the rebase is done');

    // The settled history goes out with the next sync, on top of the website's edit.
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByRole('button', { name: /Sync now$/ }).click();
    await status(/Nothing to commit|Committed and pushed/);
    assert.equal(git(root, '--git-dir', remote, 'show', 'main:notes.md'), 'first line\nfrom the desktop, again');
    assert.equal(git(root, '--git-dir', remote, 'log', '-1', '--skip=1', '--format=%s', 'main'), 'Edit on the website');
  });

  it('opens the folder picker at once while a long sync runs', async () => {
    // A second project to link, and a remote that takes its time to accept a push.
    await page.evaluate((projects) => window.__fakeCloud.setProjects(projects), [...catalogue, garden]);
    await button('Add a project').click();
    await page.getByRole('button', { name: /Garden/ }).click();
    await button('Manual sync').click();
    await page.getByRole('heading', { name: 'Garden', level: 1 }).waitFor();
    const hook = path.join(remote, 'hooks', 'pre-receive');
    fs.writeFileSync(hook, '#!/bin/sh\nsleep 8\n', { mode: 0o755 });
    try {
      fs.writeFileSync(path.join(folder, 'notes.md'), 'first line\nfrom the desktop, again\nand more\n');
      await page.locator('#sync-all').click();
      await page.locator('#sync-all[aria-busy="true"]').waitFor();
      const asked = () => portal.output.split('\n').filter((l) => l.startsWith('{')).length;
      const before = asked();
      await button('Link local folder').click();
      await waitFor('the folder picker', () => asked() > before, 5000, 20);
      assert.equal(await page.locator('#sync-all').innerText(), 'Syncing…', 'the picker did not wait for the sync');
      await shot('6-picker-during-sync');
      // The portal answers with the handbook's checkout, which is not Garden's repository.
      await page.getByRole('alert').filter({ hasText: 'This folder is already a git repo for' }).waitFor();
      await page.locator('#sync-all:not([aria-busy])').waitFor({ timeout: 30000 });
    } finally {
      fs.rmSync(hook);
    }
  });
});
