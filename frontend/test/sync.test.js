import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cloudProject, harness, local } from './harness.js';

const open = harness();

const locals = [
  local('p-1', { name: 'Alpha', cloud_project_id: 'c-1' }),
  local('p-2', { name: 'Beta' }),
];
const row = (id, cloudProjectId, ok, detail) => ({ id, cloudProjectId, ok, detail });

async function main(t, answers = {}) {
  const panel = await open(t, {
    answers: { list_projects: locals, ...answers },
    cloud: { projects: [cloudProject('c-1', { name: 'Alpha' })] },
  });
  await panel.page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  return panel;
}

describe('sync action', () => {
  const cases = [
    { name: 'all: an empty result asks for a linked folder', target: 'all', rows: [], error: 'Link a local folder before syncing.' },
    { name: 'project: an empty result asks for a linked folder', target: 'project', rows: [], error: 'Link a local folder before syncing.' },
    { name: 'project: no row for it asks for a linked folder', target: 'project', rows: [row('p-2', '', true, 'Pushed')], error: 'Link a local folder before syncing.' },
    { name: 'all: the first failed row is the error', target: 'all', rows: [row('p-1', 'c-1', true, 'Pushed'), row('p-2', '', false, 'fatal: no upstream'), row('p-3', '', false, 'second')], error: 'fatal: no upstream' },
    { name: 'project: its failed row is the error', target: 'project', rows: [row('p-1', 'c-1', false, 'rejected'), row('p-2', '', true, 'Pushed')], error: 'rejected' },
    { name: 'project: another failed row does not matter', target: 'project', rows: [row('p-1', 'c-1', true, 'Pulled'), row('p-2', '', false, 'rejected')], message: 'Pulled', synced: '#sync' },
    { name: 'all: details joined with " · "', target: 'all', rows: [row('p-1', 'c-1', true, 'Pushed'), row('p-2', '', true, ''), row('p-3', '', true, 'Up to date')], message: 'Pushed · Up to date', synced: '#sync-all' },
    { name: 'all: no details says "Synced with GitHub"', target: 'all', rows: [row('p-1', 'c-1', true, '')], message: 'Synced with GitHub', synced: '#sync-all' },
    { name: 'a failing sync_now shows its text', target: 'all', rows: { $error: 'git is busy' }, error: 'git is busy' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const panel = await main(t, { sync_now: c.rows });
      const { page } = panel;
      await page.locator(c.target === 'all' ? '#sync-all' : '#sync').click();
      if (c.error) {
        await page.getByRole('alert').filter({ hasText: c.error }).waitFor();
        assert.equal(await page.locator('.synced').count(), 0);
      } else {
        await page.getByRole('status').filter({ hasText: c.message }).waitFor();
        await page.locator(`${c.synced}.synced`, { hasText: 'Synced' }).waitFor();
      }
    });
  }

  test('every sync button says "Syncing…" and is disabled while a sync runs; a second press does nothing', async (t) => {
    const panel = await main(t, { sync_now: { $hold: true, value: [row('p-1', 'c-1', true, 'Pushed')] } });
    const { page } = panel;
    await page.locator('#sync').click();
    await page.locator('#sync-all', { hasText: 'Syncing…' }).waitFor();
    assert.ok(await page.locator('#sync-all').isDisabled());
    assert.ok(await page.locator('#sync').isDisabled());
    await panel.shot('syncing');
    await page.locator('#sync-all').click({ force: true });
    await panel.release('sync_now');
    await page.locator('#sync.synced').waitFor();
    assert.equal((await panel.calls('sync_now')).length, 1);
    // Only the project shows "Synced"; the toolbar is back to its plain label.
    assert.equal(await page.locator('#sync-all').textContent(), 'Sync');
    await panel.shot('synced-project');
    // In real time, too, the project's "Synced" goes by itself.
    await page.locator('#sync:not(.synced)').waitFor();
  });

  test('the project timer does not clear the toolbar "Synced" of a later sync of all', async (t) => {
    const panel = await open(t, {
      clock: 'paused',
      answers: { list_projects: locals, sync_now: [row('p-1', 'c-1', true, 'Pushed')] },
      cloud: { projects: [cloudProject('c-1', { name: 'Alpha' })] },
    });
    const { page } = panel;
    await page.clock.runFor(200);
    await page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
    await page.locator('#sync').click();
    await page.locator('#sync.synced').waitFor();
    await page.clock.runFor(1200);
    await page.locator('#sync-all').click();
    await page.locator('#sync-all.synced').waitFor();
    // Past the project's 2.5 s but inside the toolbar's own.
    await page.clock.runFor(1700);
    assert.equal(await page.locator('#sync-all.synced').count(), 1);
    await page.getByRole('status').filter({ hasText: 'Pushed' }).waitFor();
    await page.clock.runFor(690);
    assert.equal(await page.locator('#sync-all.synced').count(), 1, 'cleared before its 2.5 s');
    // The toolbar's own timer clears it and the message.
    await page.clock.runFor(110);
    await page.locator('#sync-all:not(.synced)', { hasText: 'Sync' }).waitFor();
    assert.equal(await page.getByRole('status').count(), 0);
  });

  test('the toolbar shows push and pull counts from the indicators', async (t) => {
    const panel = await main(t, {
      sync_indicators: [
        { id: 'p-1', cloudProjectId: 'c-1', push: true, pull: false },
        { id: 'p-2', cloudProjectId: '', push: true, pull: true },
      ],
    });
    const { page } = panel;
    await page.locator('#sync-all .mark[title="2 to push"]', { hasText: '⤴ 2' }).waitFor();
    await page.locator('#sync-all .mark[title="1 to pull"]', { hasText: '⤵ 1' }).waitFor();
  });

  test('a failing sync_indicators counts as none', async (t) => {
    const panel = await main(t, { sync_indicators: { $error: 'no network' } });
    assert.equal(await panel.page.locator('#sync-all').textContent(), 'Sync');
    assert.equal(await panel.page.getByRole('alert').count(), 0);
  });

  test('core events refresh the view', async (t) => {
    const panel = await main(t);
    const { page } = panel;
    await panel.answer('project_statuses', [{ id: 'p-1', state: 'pending', detail: '2 files waiting' }]);
    await panel.emit('status', 'pending');
    await page.getByText('2 files waiting').waitFor();
    await panel.answer('project_statuses', [{ id: 'p-1', state: 'syncing', detail: 'Pulling' }]);
    await panel.emit('history', 'p-1');
    await page.locator('.badge-syncing', { hasText: 'syncing' }).waitFor();
  });
});
