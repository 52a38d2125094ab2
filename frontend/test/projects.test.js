import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cloudProject, harness, local, siteOrigin } from './harness.js';

const open = harness();

const unlinked = local('p-1', { name: 'Field Notes', folder: '', cloud_project_id: 'c-1', team: true });
const catalogue = [
  cloudProject('c-1', { name: 'Field Notes', githubRepo: 'git@github.com:ada/field.git', scope: 'team', backend: 'firebase', lastTriggerFire: 'publish', lastTriggerAt: '2026-12-01' }),
  cloudProject('c-2', { name: 'Garden', githubRepo: 'ada/garden' }),
];

async function detail(t, options = {}) {
  const panel = await open(t, {
    ...options,
    answers: { list_projects: [unlinked], ...options.answers },
    cloud: { projects: catalogue, ...options.cloud },
  });
  await panel.page.getByRole('heading', { name: 'Field Notes', level: 1 }).waitFor();
  return panel;
}

const commandsOf = async (panel) =>
  (await panel.calls()).map((c) => c.command).filter((c) => !c.startsWith('$listen'));

describe('linking a folder', () => {
  test('holds the panel around the picker, links and shows the message', async (t) => {
    const panel = await detail(t, {
      answers: { $openDirectory: '/home/ada/field', link_folder: { $hold: true, value: 'Cloned ada/field into /home/ada/field.' } },
    });
    const { page } = panel;
    await page.getByText('Choose the GitHub checkout, or an empty folder and Lintel will clone the repo.').waitFor();
    await panel.shot('detail-unlinked');
    await page.getByRole('button', { name: 'Link local folder' }).click();
    await page.getByText('Fetching the repository from GitHub…').waitFor();
    await panel.release('link_folder');
    await page.getByText('Cloned ada/field into /home/ada/field.').waitFor();
    const order = await commandsOf(panel);
    const at = order.indexOf('hold_panel');
    assert.deepEqual(order.slice(at, at + 4), ['hold_panel', '$openDirectory', 'release_panel', 'link_folder']);
    const [link] = await panel.calls('link_folder');
    assert.deepEqual(link.args, {
      folder: '/home/ada/field',
      name: 'Field Notes',
      githubRepo: 'git@github.com:ada/field.git',
      team: true,
      cloudProjectId: 'c-1',
    });
  });

  const paths = [
    { name: 'a cancelled picker changes nothing', picker: null },
    { name: 'a failing picker still releases the panel', picker: { $error: 'portal gone' } },
  ];
  for (const c of paths) {
    test(c.name, async (t) => {
      const panel = await detail(t, { answers: { $openDirectory: c.picker } });
      await panel.page.getByRole('button', { name: 'Link local folder' }).click();
      await panel.page.waitForTimeout(100);
      const order = await commandsOf(panel);
      assert.ok(order.includes('release_panel'));
      assert.ok(!order.includes('link_folder'));
      assert.equal(await panel.page.getByRole('alert').count(), 0);
    });
  }

  test('a failing link shows the core text in the error line and no message', async (t) => {
    const panel = await detail(t, {
      answers: { $openDirectory: '/tmp/x', link_folder: { $error: 'Could not clone ada/field. fatal: repository not found' } },
    });
    await panel.page.getByRole('button', { name: 'Link local folder' }).click();
    await panel.page.getByRole('alert').filter({ hasText: 'Could not clone ada/field. fatal: repository not found' }).waitFor();
    assert.equal(await panel.page.getByText('Fetching the repository from GitHub…').count(), 0);
  });

  test('a local project without a cloud id links with its own id', async (t) => {
    const panel = await detail(t, {
      answers: { list_projects: [local('p-1', { name: 'Field Notes', folder: '' })], $openDirectory: '/tmp/x', link_folder: 'ok' },
      cloud: { projects: [] },
    });
    await panel.page.getByRole('button', { name: 'Link local folder' }).click();
    await panel.page.getByText('ok', { exact: true }).waitFor();
    const [link] = await panel.calls('link_folder');
    assert.equal(link.args.cloudProjectId, 'p-1');
    assert.equal(link.args.team, false);
  });
});

describe('project overview', () => {
  test('shows facts, the repository link, and opens web pages through the opener', async (t) => {
    const panel = await detail(t);
    const { page } = panel;
    for (const text of ['firebase', 'team', 'Not linked', 'publish 2026-12-01']) {
      await page.locator('.facts dd', { hasText: text }).first().waitFor();
    }
    await page.locator('.badge', { hasText: 'unlinked' }).waitFor();
    await page.getByRole('link', { name: 'git@github.com:ada/field.git' }).click();
    await page.getByRole('button', { name: 'Open in Lintel Docs' }).click();
    await page.waitForTimeout(50);
    assert.deepEqual(await panel.opened(), [
      'https://github.com/ada/field',
      `${siteOrigin}/projects/c-1`,
    ]);
    assert.equal(page.url().startsWith('http://127.0.0.1'), true);
  });

  const repos = [
    ['https://gitlab.example/ada/x.git', 'https://gitlab.example/ada/x'],
    ['  github.com/ada/y  ', 'https://github.com/ada/y'],
    ['ada/z', 'https://github.com/ada/z'],
  ];
  for (const [repo, url] of repos) {
    test(`the repository "${repo.trim()}" links to ${url}`, async (t) => {
      const panel = await detail(t, { answers: { list_projects: [local('p-1', { name: 'Field Notes', github_repo: repo })] }, cloud: { projects: [] } });
      assert.equal(await panel.page.locator('#open-github').getAttribute('href'), url);
    });
  }

  test('status detail, the conflict line and the push/pull marks of the project', async (t) => {
    const linked = local('p-1', { name: 'Field Notes', cloud_project_id: 'c-1' });
    const panel = await detail(t, {
      answers: {
        list_projects: [linked],
        project_statuses: [{ id: 'p-1', state: 'conflict', detail: 'Pull stopped on conflicts' }],
        sync_indicators: [{ id: 'p-1', cloudProjectId: 'c-1', push: true, pull: true }],
      },
    });
    const { page } = panel;
    await page.getByText('Pull stopped on conflicts').waitFor();
    await page.getByText('Git could not pull. Open Conflicts and choose which version of each file to keep.').waitFor();
    await page.locator('.badge-conflict', { hasText: 'conflict' }).waitFor();
    await page.locator('#sync .mark[title="1 to push"]').waitFor();
    await page.locator('#sync .mark[title="1 to pull"]').waitFor();
    await page.locator('#sync-all .mark[title="1 to push"]').waitFor();
    await panel.shot('detail-conflict-status');
  });

  test('an id that could change the web app path is encoded', async (t) => {
    const panel = await detail(t, { answers: { list_projects: [local('../admin?x=1', { name: 'Field Notes' })] }, cloud: { projects: [] } });
    await panel.page.getByRole('button', { name: 'Open in Lintel Docs' }).click();
    await panel.page.waitForTimeout(50);
    assert.deepEqual(await panel.opened(), [`${siteOrigin}/projects/..%2Fadmin%3Fx%3D1`]);
  });
});

describe('unlink, remove and open folder', () => {
  const linked = [local('p-1', { name: 'Field Notes', cloud_project_id: 'c-1' }), local('p-2', { name: 'Garden' })];

  const question = (page) => page.getByRole('alertdialog');

  test('"Unlink folder" asks, saying the files stay, then unlinks by the local id and says so', async (t) => {
    const panel = await detail(t, { answers: { list_projects: linked, unlink_folder: true } });
    const { page } = panel;
    await page.getByRole('button', { name: 'Unlink folder' }).click();
    await question(page).getByText('Unlink this folder?').waitFor();
    await question(page)
      .getByText(
        'Lintel Docs stops watching and syncing /home/ada/notes/p-1. The folder and every file in it stay on this Mac, and nothing changes on GitHub. You can link a folder again later.',
      )
      .waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-yes');
    assert.deepEqual(await panel.calls('unlink_folder'), []);
    await panel.shot('confirm-unlink');
    await question(page).getByRole('button', { name: 'Unlink' }).click();
    await page.getByText('Folder unlinked. Choose where to link it again.').waitFor();
    assert.deepEqual((await panel.calls('unlink_folder'))[0].args, { id: 'p-1' });
  });

  const cancels = [
    { name: '"Cancel"', button: 'Unlink folder', answer: (page) => page.getByRole('button', { name: 'Cancel' }).click(), origin: 'unlink' },
    { name: 'Escape', button: 'Remove from this Mac', answer: (page) => page.keyboard.press('Escape'), origin: 'remove-desktop' },
  ];
  for (const c of cancels) {
    test(`${c.name} on the question of "${c.button}" changes nothing and gives the focus back`, async (t) => {
      const panel = await detail(t, { answers: { list_projects: linked } });
      const { page } = panel;
      await page.getByRole('button', { name: c.button }).click();
      await question(page).waitFor();
      await c.answer(page);
      await question(page).waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.id), c.origin);
      assert.deepEqual(await panel.calls('unlink_folder'), []);
      assert.deepEqual(await panel.calls('unlink_project'), []);
    });
  }

  test('"Remove from this Mac" asks, then removes and selects the first remaining project', async (t) => {
    const panel = await detail(t, { answers: { list_projects: linked, unlink_project: true } });
    const { page } = panel;
    await panel.answer('list_projects', [linked[1]]);
    await page.getByRole('button', { name: 'Remove from this Mac' }).click();
    await question(page).getByText('Remove Field Notes from this Mac?').waitFor();
    await question(page)
      .getByText(
        'Lintel Docs forgets this project here and stops syncing it. /home/ada/notes/p-1 and its files stay where they are; the project stays on the website and on GitHub.',
      )
      .waitFor();
    await panel.shot('confirm-remove');
    await question(page).getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Removed from this Mac').waitFor();
    await page.getByRole('heading', { name: 'Garden', level: 1 }).waitFor();
    assert.deepEqual((await panel.calls('unlink_project'))[0].args, { id: 'p-1' });
  });

  test('failures of unlink and remove show nothing', async (t) => {
    const panel = await detail(t, { answers: { list_projects: linked, unlink_folder: { $error: 'x' }, unlink_project: { $error: 'y' } } });
    await panel.page.getByRole('button', { name: 'Unlink folder' }).click();
    await panel.page.getByRole('button', { name: 'Unlink', exact: true }).click();
    await panel.page.getByRole('button', { name: 'Remove from this Mac' }).click();
    await panel.page.getByRole('button', { name: 'Remove', exact: true }).click();
    await panel.page.waitForTimeout(100);
    assert.equal(await panel.page.locator('.error, .message').count(), 0);
    await panel.page.getByRole('heading', { name: 'Field Notes', level: 1 }).waitFor();
  });

  test('"Open folder" asks the core with the local id', async (t) => {
    const panel = await detail(t, { answers: { list_projects: linked } });
    await panel.page.getByRole('button', { name: 'Open folder' }).click();
    await panel.page.waitForTimeout(50);
    assert.deepEqual((await panel.calls('open_folder'))[0].args, { id: 'p-1' });
  });
});

describe('add view', () => {
  const modes = [
    { button: 'Auto sync', mode: 'auto' },
    { button: 'Manual sync', mode: 'manual' },
  ];
  for (const c of modes) {
    test(`"${c.button}" installs the catalogue project and says how it syncs`, async (t) => {
      const panel = await detail(t, { answers: { install_project: true } });
      const { page } = panel;
      await page.getByRole('button', { name: 'Add a project' }).click();
      await page.getByRole('button', { name: /Garden/ }).click();
      await page.getByRole('heading', { name: 'Add Garden' }).waitFor();
      await page.getByText('How should this repo sync on this Mac? A large repo can stay manual and move only when you press Sync.').waitFor();
      await panel.shot('add-view');
      await panel.answer('list_projects', [unlinked, local('p-9', { name: 'Garden', cloud_project_id: 'c-2', folder: '' })]);
      await page.getByRole('button', { name: c.button, exact: true }).click();
      await page.getByText(`Garden is on this Mac with ${c.mode} sync. Link a folder to clone or pull the repo.`).waitFor();
      await page.getByRole('heading', { name: 'Garden', level: 1 }).waitFor();
      await page.getByRole('heading', { name: 'On this Mac' }).waitFor();
      assert.deepEqual((await panel.calls('install_project'))[0].args, {
        id: 'c-2', name: 'Garden', githubRepo: 'ada/garden', team: false, syncMode: c.mode,
      });
    });
  }

  test('a failing install leaves the add view as it was', async (t) => {
    const panel = await detail(t, { answers: { install_project: { $error: 'nope' } } });
    await panel.page.getByRole('button', { name: 'Add a project' }).click();
    await panel.page.getByRole('button', { name: /Garden/ }).click();
    await panel.page.getByRole('button', { name: 'Auto sync', exact: true }).click();
    await panel.page.waitForTimeout(100);
    await panel.page.getByRole('heading', { name: 'Add Garden' }).waitFor();
    assert.equal(await panel.page.locator('.error, .message').count(), 0);
  });
});
