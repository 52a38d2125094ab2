import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cloudProject, harness, local } from './harness.js';

const open = harness();

const locals = [
  local('p-notes', { name: 'Local notes name', cloud_project_id: 'c-notes', github_repo: 'ada/notes' }),
  local('p-hand', { name: 'Handbook', github_repo: '', folder: '' }),
];
const catalogue = [
  cloudProject('c-notes', { name: 'Research Notes', githubRepo: 'ada/notes' }),
  cloudProject('c-blog', { name: 'Blog', githubRepo: '', backend: 'firebase' }),
  cloudProject('c-zeta', { name: 'zeta wiki', githubRepo: 'ada/zeta' }),
  cloudProject('c-other', { name: 'Team space', ownerUid: 'someone-else', scope: 'team' }),
];

async function mainScreen(t, options = {}) {
  const panel = await open(t, {
    answers: { list_projects: locals, ...options.answers },
    cloud: { projects: catalogue, ...options.cloud },
    viewport: options.viewport,
  });
  await panel.page.getByRole('button', { name: 'Sign out' }).waitFor();
  return panel;
}

const rowNames = (page) => page.locator('.rail-list .row strong').allTextContents();

describe('project rail', () => {
  test('lists local projects by name, the catalogue name replacing the local one', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    await page.getByRole('button', { name: /Research Notes/ }).waitFor();
    assert.deepEqual(await rowNames(page), ['Handbook', 'Research Notes']);
    assert.equal(await page.getByText('Local notes name').count(), 0);
    await page.getByRole('button', { name: /Research Notes/ }).getByLabel('Linked').waitFor();
    await page.getByRole('button', { name: /Handbook/ }).getByLabel('Not linked').waitFor();
    // The first local project is selected by its cloud id once the catalogue answered.
    await page.getByRole('heading', { name: 'Research Notes', level: 1 }).waitFor();
    const history = await panel.calls('project_history');
    assert.equal(history.at(-1).args.id, 'c-notes');
    await panel.shot('main-overview');
  });

  test('a project without a cloud id is selected by its own id', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    await page.getByRole('button', { name: /Handbook/ }).click();
    await page.getByRole('heading', { name: 'Handbook', level: 1 }).waitFor();
    assert.equal((await panel.calls('project_conflicts')).at(-1).args.id, 'p-hand');
    assert.match(await page.getByRole('button', { name: /Handbook/ }).getAttribute('class'), /selected/);
    await page.getByText('project', { exact: true }).waitFor();
  });

  const filters = [
    { mode: 'local', query: 'ADA/NOT', rows: ['Research Notes'] },
    { mode: 'local', query: 'hand', rows: ['Handbook'] },
    { mode: 'local', query: 'xyz', rows: [], empty: ['No projects on this Mac.', 'Use + to choose projects from the website.'] },
    { mode: 'adding', query: '', rows: ['Blog', 'zeta wiki'] },
    { mode: 'adding', query: 'ZETA', rows: ['zeta wiki'] },
    { mode: 'adding', query: 'xyz', rows: [], empty: ['Every website project is already on this Mac.'] },
  ];
  for (const c of filters) {
    test(`filter "${c.query}" in ${c.mode} mode shows ${c.rows.length ? c.rows.join(', ') : 'the empty text'}`, async (t) => {
      const panel = await mainScreen(t);
      const { page } = panel;
      await page.getByRole('button', { name: /Research Notes/ }).waitFor();
      if (c.mode === 'adding') await page.getByRole('button', { name: 'Add a project' }).click();
      const filter = page.locator('#filter');
      await filter.pressSequentially(c.query);
      assert.deepEqual(await rowNames(page), c.rows);
      for (const text of c.empty || []) await page.getByText(text, { exact: true }).waitFor();
      // Typing keeps the focus and caret across redraws.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
      assert.equal(await filter.inputValue(), c.query);
    });
  }

  test('add mode: placeholder, pressed button and titles flip, "Loading projects…" before the catalogue', async (t) => {
    const panel = await mainScreen(t, { cloud: { snapshotDelayMs: 100000 } });
    const { page } = panel;
    assert.equal(await page.locator('#filter').getAttribute('placeholder'), 'Search projects...');
    await page.getByRole('button', { name: 'Add a project' }).click();
    const close = page.getByRole('button', { name: 'Close project list' });
    assert.equal(await close.getAttribute('aria-pressed'), 'true');
    assert.equal(await close.getAttribute('title'), 'Close');
    assert.equal(await page.locator('#filter').getAttribute('placeholder'), 'Search website projects...');
    await page.getByRole('heading', { name: 'Add from website' }).waitFor();
    await page.getByText('Loading projects…').waitFor();
    await close.click();
    await page.getByRole('heading', { name: 'On this Mac' }).waitFor();
  });

  test('a failing catalogue query shows its text and counts as answered', async (t) => {
    const panel = await mainScreen(t, { cloud: { projectsError: 'Missing or insufficient permissions.' } });
    const { page } = panel;
    await page.getByText('Missing or insufficient permissions.').waitFor();
    await page.getByRole('button', { name: 'Add a project' }).click();
    await page.getByText('Every website project is already on this Mac.').waitFor();
  });

  test('projects of another owner are not listed, even team ones', async (t) => {
    const panel = await mainScreen(t);
    await panel.page.getByRole('button', { name: 'Add a project' }).click();
    await panel.page.getByRole('button', { name: /Blog/ }).waitFor();
    assert.equal(await panel.page.getByText('Team space').count(), 0);
    assert.deepEqual((await panel.cloudCalls('watchProjects')).map((c) => c.uid), ['u1']);
    await panel.shot('rail-adding');
  });

  test('the user block shows initials and name; Settings and Open Lintel Docs act', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    await page.locator('.avatar', { hasText: 'AL' }).waitFor();
    await page.getByText('Ada Lovelace').waitFor();
    await page.getByRole('button', { name: 'Open Lintel Docs' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'This machine' }).waitFor();
    assert.equal((await panel.calls('open_website')).length, 1);
  });

  const users = [
    { user: { uid: 'u1', displayName: '', email: 'grace.hopper@navy.mil' }, initials: 'GN', name: 'grace.hopper@navy.mil' },
    { user: { uid: 'u1', displayName: '  jean   bartik  ', email: '' }, initials: 'JB', name: 'jean bartik' },
    { user: { uid: 'u1', displayName: '', email: '' }, initials: '?', name: 'Signed in' },
  ];
  for (const c of users) {
    test(`initials of "${c.user.displayName || c.user.email}" are ${c.initials}`, async (t) => {
      const panel = await mainScreen(t, { cloud: { user: c.user } });
      await panel.page.locator('.avatar', { hasText: c.initials }).waitFor();
      await panel.page.locator('.user-name', { hasText: c.name }).waitFor();
      const author = (await panel.calls('set_commit_author'))[0].args;
      assert.deepEqual(author, { name: c.user.displayName || c.user.email, email: c.user.email });
    });
  }

  test('markup in names and core texts is shown literally', async (t) => {
    const evil = '<img src=x onerror="window.__owned=1">&amp; "q" \'a\'';
    const panel = await mainScreen(t, {
      answers: {
        list_projects: [local('p-x', { name: evil, github_repo: '<b>repo</b>' })],
        project_statuses: [{ id: 'p-x', state: 'invalid', detail: '<script>x</script>' }],
      },
      cloud: { projects: [] },
    });
    const { page } = panel;
    await page.getByRole('heading', { name: evil, level: 1 }).waitFor();
    await page.getByText('<script>x</script>').waitFor();
    await page.locator('.rail-list').getByText('<b>repo</b>').waitFor();
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.locator('.card img, .rail img, .card b').count(), 0);
  });

  test('narrow panels stack the rail above the main area', async (t) => {
    const panel = await mainScreen(t, { viewport: { width: 560, height: 760 } });
    const { page } = panel;
    await page.getByRole('heading', { name: 'Research Notes', level: 1 }).waitFor();
    const rail = await page.locator('.rail').boundingBox();
    const main = await page.locator('.main').boundingBox();
    assert.ok(main.y >= rail.y + rail.height - 1, 'main area is below the rail');
    assert.ok(rail.height <= 760 * 0.42 + 1, 'rail is at most 42 % of the height');
    await panel.shot('main-narrow');
  });
});

describe('main area without a selection', () => {
  test('no local projects: "Nothing installed yet."', async (t) => {
    const panel = await open(t);
    await panel.page.getByText('Nothing installed yet.').waitFor();
    await panel.page.getByText('Add a project from the website with the + button, then link its GitHub checkout.').waitFor();
    await panel.shot('main-empty');
  });
});

describe('words on Linux', () => {
  test('texts that name the Mac say "computer" when the core reports linux', async (t) => {
    const panel = await open(t, {
      answers: {
        git_setup: { installed: true, version: '2.39.5', github: true, ghInstalled: true, os: 'linux', detail: '' },
        list_projects: [local('p-1', { name: 'Alpha' })],
      },
    });
    const { page } = panel;
    await page.getByRole('heading', { name: 'On this computer' }).waitFor();
    await page.getByRole('button', { name: 'Remove from this computer' }).waitFor();
    await page.locator('#filter').fill('zzz');
    await page.getByText('No projects on this computer.').waitFor();
  });
});
