import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { harness, local } from './harness.js';

const open = harness();

const side = (text, extra = {}) => ({ label: 'main', commit: 'a1b2c3d', message: 'Edit notes', text, ...extra });
const conflicts = [
  { path: 'notes/a.md', mine: side('my a'), theirs: side('their a', { label: 'origin/main', commit: 'e4f5a6b', message: 'Remote edit' }) },
  { path: 'notes/b.md', mine: side('   \n\t '), theirs: side('x'.repeat(5000), { label: '' }) },
];

async function project(t, answers = {}) {
  const panel = await open(t, { answers: { list_projects: [local('p-1', { name: 'Alpha' })], ...answers } });
  await panel.page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  return panel;
}

describe('conflicts tab', () => {
  test('counts the conflicts, shows the first file and both versions', async (t) => {
    const panel = await project(t, { project_conflicts: conflicts });
    const { page } = panel;
    await page.getByRole('tab', { name: 'Conflicts (2)' }).click();
    await page.getByText('Both sides changed these files, so the pull stopped. Pick a file, then keep your version or theirs.').waitFor();
    await page.locator('.version', { hasText: 'My version' }).getByText('my a').waitFor();
    await page.locator('.version', { hasText: 'Their version' }).getByText('from origin/main').waitFor();
    await page.getByText('e4f5a6b Remote edit').waitFor();
    await panel.shot('conflicts');
  });

  test('empty sides read "(empty)", missing labels fall back, long sides are cut at 4000', async (t) => {
    const panel = await project(t, { project_conflicts: conflicts });
    const { page } = panel;
    await page.getByRole('tab', { name: 'Conflicts (2)' }).click();
    await page.getByRole('button', { name: 'notes/b.md' }).click();
    const mine = page.locator('.version', { hasText: 'My version' });
    const theirs = page.locator('.version', { hasText: 'Their version' });
    assert.equal(await mine.locator('pre').textContent(), '(empty)');
    await theirs.getByText('from incoming').waitFor();
    assert.equal(await theirs.locator('pre').textContent(), `${'x'.repeat(4000)}\n…`);
    const box = await theirs.locator('pre').boundingBox();
    assert.ok(box.height <= 221, 'text box is at most 220 px high');
  });

  test('"Keep this version" resolves the shown file and refreshes', async (t) => {
    const panel = await project(t, { project_conflicts: conflicts, resolve_conflict: 'Kept that version. Other files still conflict.' });
    const { page } = panel;
    await page.getByRole('tab', { name: 'Conflicts (2)' }).click();
    await page.getByRole('button', { name: 'notes/b.md' }).click();
    await panel.answer('project_conflicts', [conflicts[0]]);
    await page.locator('.version', { hasText: 'Their version' }).getByRole('button', { name: 'Keep this version' }).click();
    const question = page.getByRole('alertdialog', { name: 'Keep their version?' });
    await question.getByText('Your text of notes/b.md will be replaced by their version.').waitFor();
    assert.deepEqual(await panel.calls('resolve_conflict'), []);
    await panel.shot('confirm-keep-theirs');
    await question.getByRole('button', { name: 'Keep theirs' }).click();
    await page.getByText('Kept that version. Other files still conflict.').waitFor();
    assert.deepEqual((await panel.calls('resolve_conflict'))[0].args, { id: 'p-1', path: 'notes/b.md', side: 'theirs' });
    // b.md is gone after the refresh, so the first remaining file is shown.
    await page.getByRole('tab', { name: 'Conflicts (1)' }).waitFor();
    await page.locator('.chip.current', { hasText: 'notes/a.md' }).waitFor();
  });

  test('a failing resolve shows git text in the error line', async (t) => {
    const panel = await project(t, { project_conflicts: conflicts, resolve_conflict: { $error: 'error: path notes/a.md does not have our version' } });
    const { page } = panel;
    await page.getByRole('tab', { name: 'Conflicts (2)' }).click();
    await page.getByRole('button', { name: 'Keep this version' }).first().click();
    await page
      .getByRole('alertdialog', { name: 'Keep my version?' })
      .getByText('The incoming text of notes/a.md will be replaced by yours.')
      .waitFor();
    await page.getByRole('button', { name: 'Keep mine' }).click();
    await page.getByRole('alert').filter({ hasText: 'error: path notes/a.md does not have our version' }).waitFor();
  });

  const empties = [
    { name: 'no conflicts', answers: { project_conflicts: [] }, text: 'No merge conflicts in this folder.' },
    { name: 'a failing listing counts as none', answers: { project_conflicts: { $error: 'Link a local folder before resolving conflicts.' } }, text: 'No merge conflicts in this folder.' },
  ];
  for (const c of empties) {
    test(`${c.name}: "${c.text}"`, async (t) => {
      const panel = await project(t, c.answers);
      await panel.page.getByRole('tab', { name: 'Conflicts', exact: true }).click();
      await panel.page.getByText(c.text).waitFor();
      assert.equal(await panel.page.getByRole('alert').count(), 0);
    });
  }
});

describe('history tab', () => {
  const commit = (n, fields) => ({
    sha: `${n}`.repeat(40).slice(0, 40),
    author: 'Ada Lovelace',
    email: 'ada@example.com',
    timestamp: '2026-12-20T10:20:30+02:00',
    summary: `Commit ${n}`,
    files: [],
    ...fields,
  });

  test('shows summary, author, files without the journal and the snapshot\'s shards, the short sha and the time', async (t) => {
    const panel = await project(t, {
      project_history: [
        commit(1, { files: ['.lintel/_history.json', '.lintel/_var_snapshot/00.json', 'a.md', 'b.md',
          'docs/.lintel/_var_snapshot/3f.json', 'c.md', 'd.md', 'e.md'] }),
        commit(2, { timestamp: '2026-12-19T08:00:00Z', files: ['.lintel/_history.json'] }),
        commit(3, { timestamp: '2026-12-18T07:00:00-05:30' }),
      ],
    });
    const { page } = panel;
    await page.getByRole('tab', { name: 'History' }).click();
    const items = page.locator('.commit');
    await items.first().waitFor();
    assert.equal(await items.count(), 3);
    const first = items.nth(0);
    await first.getByText('Commit 1').waitFor();
    await first.getByText('Ada Lovelace').waitFor();
    assert.equal(await first.locator('.files').textContent(), 'a.md, b.md, c.md, d.md');
    assert.equal(await first.locator('code').textContent(), '1111111');
    const times = await page.locator('.commit time').allTextContents();
    assert.deepEqual(times, ['2026-12-20 10:20:30', '2026-12-19 08:00:00', '2026-12-18 07:00:00']);
    assert.equal(await items.nth(1).locator('.files').textContent(), '');
    await panel.shot('history');
  });

  test('an empty history says so', async (t) => {
    const panel = await project(t);
    await panel.page.getByRole('tab', { name: 'History' }).click();
    await panel.page.getByText('No commits in this folder yet.').waitFor();
  });
});

describe('sync settings', () => {
  const clamps = [
    { typed: '10', ms: 30000 },
    { typed: '900', ms: 600000 },
    { typed: '', ms: 30000 },
    { typed: '45', ms: 45000 },
  ];
  for (const c of clamps) {
    test(`an interval of "${c.typed}" is saved as ${c.ms} ms`, async (t) => {
      const panel = await project(t, { set_project_sync: true });
      const field = panel.page.getByLabel('Time between syncs (seconds)');
      await field.fill(c.typed);
      await field.dispatchEvent('change');
      await panel.page.waitForTimeout(50);
      assert.deepEqual((await panel.calls('set_project_sync')).at(-1).args, { id: 'p-1', syncMode: 'auto', debounceMs: c.ms });
    });
  }

  test('choosing "Manual sync" hides the interval at once, saves, and releases the panel 400 ms later', async (t) => {
    const panel = await project(t, { set_project_sync: true, list_projects: [local('p-1', { name: 'Alpha', debounce_ms: 120400 })] });
    const { page } = panel;
    const field = page.getByLabel('Time between syncs (seconds)');
    assert.equal(await field.inputValue(), '120');
    await page.getByText('Commits and pushes after the wait below.').waitFor();
    const select = page.getByLabel('Sync', { exact: true });
    await select.dispatchEvent('mousedown');
    await select.selectOption('manual');
    assert.equal(await page.locator('#sync-interval-field').isHidden(), true);
    await page.getByText('Nothing commits until you press Sync.').waitFor();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'release_panel'), null, { timeout: 2000 });
    const calls = await panel.calls();
    const release = calls.find((c) => c.command === 'release_panel');
    // The save goes out in the same turn as the change, so it marks the moment of the change.
    const changedAt = calls.find((c) => c.command === 'set_project_sync').at;
    assert.ok(release.at - changedAt >= 395, `released after ${release.at - changedAt} ms`);
    assert.ok(calls.findIndex((c) => c.command === 'hold_panel') < calls.indexOf(release));
    assert.deepEqual((await panel.calls('set_project_sync'))[0].args, { id: 'p-1', syncMode: 'manual', debounceMs: 120000 });
    // The local copy follows, so a redraw (here from typing in the filter) keeps manual.
    await page.locator('#filter').pressSequentially('Al');
    await page.getByText('Nothing commits until you press Sync.').waitFor();
    await panel.shot('sync-settings-manual');
  });

  test('a new mouse-down cancels a pending release', async (t) => {
    const panel = await project(t);
    const { page } = panel;
    const select = page.getByLabel('Sync', { exact: true });
    await select.dispatchEvent('mousedown');
    await select.dispatchEvent('blur');
    await page.waitForTimeout(200);
    await select.dispatchEvent('mousedown');
    await page.waitForTimeout(450);
    assert.equal((await panel.calls('release_panel')).length, 0);
    assert.equal((await panel.calls('hold_panel')).length, 2);
    await select.dispatchEvent('blur');
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'release_panel'), null, { timeout: 2000 });
  });
});

describe('settings view', () => {
  test('saves the preferences with the box state and says so', async (t) => {
    const panel = await project(t, {
      get_preferences: { debounce_ms: 90000, pull_interval_secs: 120, run_on_startup: false, invoke_url: 'x' },
      set_preferences: null,
    });
    const { page } = panel;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByText('These settings belong to the desktop app on this computer. Sync is chosen per project.').waitFor();
    await page.getByLabel('Run on startup').check();
    await panel.shot('settings');
    await page.getByRole('button', { name: 'Save preferences' }).click();
    await page.getByText('Preferences saved').waitFor();
    assert.deepEqual((await panel.calls('set_preferences'))[0].args, {
      preferences: { debounce_ms: 90000, pull_interval_secs: 120, run_on_startup: true, invoke_url: '' },
    });
  });

  test('the tray item "Preferences" opens the settings view', async (t) => {
    const panel = await project(t);
    await panel.emit('open-settings');
    await panel.page.getByRole('heading', { name: 'This machine' }).waitFor();
    assert.match(await panel.page.locator('#settings').getAttribute('class'), /current/);
  });
});
