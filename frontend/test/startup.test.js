import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gitReady, harness, local, signedIn } from './harness.js';

const open = harness();

describe('start-up', () => {
  test('shows "Starting…" without a sync button until the auth wait of 800 ms runs out', async (t) => {
    const panel = await open(t, { clock: 'paused', cloud: { readyAfterMs: null, user: signedIn } });
    const { page } = panel;
    // Past the first-draw wait, well inside the auth wait.
    await page.clock.runFor(200);
    await page.getByText('Starting…').waitFor();
    assert.equal(await page.getByRole('button', { name: /Sync/ }).count(), 0);
    await panel.shot('starting');
    await page.clock.runFor(590);
    assert.equal(await page.getByText('Starting…').count(), 1, 'left "Starting…" too early');
    assert.equal(await page.getByRole('heading', { name: 'Sign in' }).count(), 0);
    // The auth service never answers: after the wait the user is taken as unknown (none).
    await page.clock.runFor(20);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  });

  test('a later report from the auth service replaces the one taken at the wait', async (t) => {
    const panel = await open(t, { cloud: { readyAfterMs: null } });
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor({ timeout: 3000 });
    await panel.page.evaluate((u) => window.__fakeCloud.setUser(u), signedIn);
    await panel.page.getByRole('button', { name: 'Sign out' }).waitFor();
  });

  test('queues commands until the bridge appears, and registers every event', async (t) => {
    const panel = await open(t, { bridgeDelayMs: 300 });
    await panel.page.getByRole('heading', { name: 'On this Mac' }).waitFor();
    const events = (await panel.calls('$listen')).map((c) => c.args.event);
    assert.deepEqual(events, [
      'status',
      'history',
      'open-settings',
      'triggers_fired',
      'desktop-auth-code',
      'clone_progress',
    ]);
    const author = await panel.calls('set_commit_author');
    assert.deepEqual(author[0].args, { name: 'Ada Lovelace', email: 'ada@example.com' });
  });

  test('marks its first main screen drawn whole once: not before the states are in, not again', async (t) => {
    const panel = await open(t, {
      answers: {
        list_projects: [local('p-1', { name: 'Alpha' })],
        sync_indicators: { $seq: [{ $hold: true, value: [] }, []] },
      },
    });
    const { page } = panel;
    const marks = () => page.evaluate(() => performance.getEntriesByName('lintel-main-screen').length);
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await page.waitForFunction(() => window.__bridge.held.sync_indicators?.length);
    assert.equal(await marks(), 0, 'marked while the states were still being read');
    await panel.release('sync_indicators');
    await page.waitForFunction(() => performance.getEntriesByName('lintel-main-screen').length > 0);
    await page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
    await panel.emit('status', 'synced');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'sync_indicators').length >= 3);
    assert.equal(await marks(), 1);
  });

  // Each drawing of #app, as its text, from the moment the test starts watching.
  const watchDrawings = (page) =>
    page.evaluate(() => {
      window.__drawings = [];
      const app = document.getElementById('app');
      new MutationObserver(() => window.__drawings.push(app.textContent)).observe(app, { childList: true });
    });
  const drawings = (page) => page.evaluate(() => window.__drawings);

  test('draws nothing before the whole main screen while its answers come within the first-draw wait', async (t) => {
    const panel = await open(t, { clock: 'paused', answers: { list_projects: [local('p-1', { name: 'Alpha' })] } });
    const { page } = panel;
    assert.equal(await page.evaluate(() => document.getElementById('app').childElementCount), 0);
    await watchDrawings(page);
    // The session at once, the catalogue 20 ms after it is asked for.
    await page.clock.runFor(40);
    await page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
    const seen = await drawings(page);
    assert.match(seen[0], /Alpha.*Synced.*Sign out/s, 'the first drawing is not the whole main screen');
    assert.ok(!seen.some((text) => text.includes('Starting…')), 'drew "Starting…" first');
  });

  test('a catalogue slower than the first-draw wait leaves the projects drawn without it meanwhile', async (t) => {
    const panel = await open(t, {
      clock: 'paused',
      cloud: { snapshotDelayMs: 5000 },
      answers: { list_projects: [local('p-1', { name: 'Alpha' })] },
    });
    const { page } = panel;
    await watchDrawings(page);
    await page.clock.runFor(100);
    assert.deepEqual(await drawings(page), [], 'drew before the wait was over');
    await page.clock.runFor(100);
    await page.getByRole('button', { name: /Alpha/ }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Alpha', level: 1 }).count(), 0);
    await page.clock.runFor(5000);
    await page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  });

  test('a session signed in with a code outlives the page, until signed out', async (t) => {
    const code = { 'c-1': signedIn };
    const panel = await open(t, { cloud: { user: undefined, codes: code } });
    const { page } = panel;
    await page.getByLabel('Desktop auth code').fill('c-1');
    await page.getByRole('button', { name: 'Redeem code' }).click();
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await page.reload();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  });

  test('a failing start-up refresh shows its text', async (t) => {
    const panel = await open(t, { answers: { list_projects: { $error: 'The configuration could not be read.' } } });
    await panel.page.getByText('The configuration could not be read.').first().waitFor();
  });

  test('a failing git_setup leaves the environment gate away', async (t) => {
    const panel = await open(t, { answers: { git_setup: { $error: 'boom' } }, cloud: { user: null } });
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
  });
});

describe('environment gate', () => {
  const missing = { ...gitReady, installed: false, version: '', github: false, detail: 'Git is not installed, so notes cannot be cloned, pulled, or pushed.' };
  const noGithub = { ...gitReady, github: false, detail: 'Git is installed, but this computer is not signed in to GitHub.' };
  const cases = [
    {
      name: 'git missing on macOS',
      git: missing,
      heading: 'Install Git',
      texts: [
        'Lintel Docs syncs notes with Git. This Mac does not have Git yet, so a repository cannot be cloned or updated.',
        "Press Install Git. This opens Apple's command-line tools installer, which includes Git.",
        'When the installer finishes, press Check again.',
        'Git is not installed, so notes cannot be cloned, pulled, or pushed.',
      ],
      button: 'Install Git',
      command: 'install_git',
      box: false,
    },
    {
      name: 'git missing on Linux',
      git: { ...missing, os: 'linux' },
      heading: 'Install Git',
      texts: [
        'Lintel Docs syncs notes with Git. This computer does not have Git yet, so a repository cannot be cloned or updated.',
        'Press Install Git. This opens the Git download page.',
      ],
      button: 'Install Git',
      command: 'install_git',
      box: false,
    },
    {
      name: 'GitHub not connected, GitHub CLI present',
      git: noGithub,
      heading: 'Connect GitHub',
      texts: [
        'Git 2.39.5 is installed. GitHub is not connected, so a private repository cannot be cloned, pulled, or pushed.',
        'Press Connect GitHub. Terminal opens so you can sign in.',
        'In the sign-in prompt, choose GitHub.com and HTTPS, and let it sign Git in on this computer.',
        'Press Check again.',
        'Git is installed, but this computer is not signed in to GitHub.',
      ],
      button: 'Connect GitHub',
      command: 'connect_github',
      box: true,
    },
    {
      name: 'GitHub CLI missing on Linux',
      git: { ...noGithub, ghInstalled: false, os: 'linux' },
      heading: 'Connect GitHub',
      texts: [
        'Press Get GitHub CLI and install it for Linux.',
        'Press Connect GitHub again. A terminal opens so you can sign in.',
        'In the sign-in prompt, choose GitHub.com and HTTPS, then press Check again.',
      ],
      button: 'Get GitHub CLI',
      command: 'connect_github',
      box: false,
    },
    {
      name: 'GitHub CLI missing on macOS',
      git: { ...noGithub, ghInstalled: false },
      heading: 'Connect GitHub',
      texts: [
        'Press Get GitHub CLI and install it for Mac.',
        'Press Connect GitHub again. Terminal opens so you can sign in.',
      ],
      button: 'Get GitHub CLI',
      command: 'connect_github',
      box: false,
    },
  ];

  for (const c of cases) {
    test(`${c.name}: shows its heading, steps and button, and the action's message`, async (t) => {
      const panel = await open(t, {
        cloud: { user: null },
        answers: { git_setup: c.git, [c.command]: 'The page is open.' },
      });
      const { page } = panel;
      await page.getByRole('heading', { name: c.heading }).waitFor();
      for (const text of c.texts) await page.getByText(text, { exact: true }).waitFor();
      assert.equal(await page.getByText('gh auth login', { exact: true }).count(), c.box ? 1 : 0);
      await panel.shot(`gate-${c.name.replace(/\W+/g, '-')}`);
      await page.getByRole('button', { name: c.button, exact: true }).click();
      await page.getByText('The page is open.').waitFor();
      assert.equal((await panel.calls(c.command)).length, 1);
    });
  }

  test('comes before the sign-in gate until "Continue anyway"', async (t) => {
    const panel = await open(t, { cloud: { user: null }, answers: { git_setup: missing } });
    const { page } = panel;
    await page.getByRole('heading', { name: 'Install Git' }).waitFor();
    await page.getByRole('button', { name: 'Continue anyway' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    // A refresh caused by the core does not bring the gate back.
    await panel.emit('status', 'synced');
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole('heading', { name: 'Install Git' }).count(), 0);
  });

  test('a signed-in user also meets the gate first', async (t) => {
    const panel = await open(t, { answers: { git_setup: missing } });
    await panel.page.getByRole('heading', { name: 'Install Git' }).waitFor();
    assert.equal(await panel.page.getByRole('button', { name: 'Sign out' }).count(), 0);
    // The toolbar still syncs for a signed-in user.
    await panel.page.getByRole('button', { name: 'Sync', exact: true }).click();
    await panel.page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'sync_now'));
    assert.equal((await panel.calls('sync_now')).length, 1);
  });

  test('"Check again" asks anew and the gate goes once git and GitHub are fine', async (t) => {
    const panel = await open(t, { cloud: { user: null }, answers: { git_setup: { $seq: [noGithub, gitReady] } } });
    const { page } = panel;
    await page.getByRole('heading', { name: 'Connect GitHub' }).waitFor();
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.equal((await panel.calls('git_setup')).length, 2);
  });
});
