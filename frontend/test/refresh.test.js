import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cloudProject, harness, local } from './harness.js';

const open = harness();

const locals = [local('p-1', { name: 'Alpha', cloud_project_id: 'c-1' })];
const pushing = [{ id: 'p-1', cloudProjectId: 'c-1', push: true, pull: false }];

async function main(t) {
  const panel = await open(t, {
    answers: { list_projects: locals },
    cloud: { projects: [cloudProject('c-1', { name: 'Alpha' })] },
  });
  await panel.page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  // Let the start-up refreshes end before counting.
  await panel.page.waitForTimeout(200);
  return panel;
}

const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

describe('refreshes asked for by events', () => {
  test('events that arrive while a refresh runs become one more refresh, which shows the latest state', async (t) => {
    const panel = await main(t);
    const { page } = panel;
    const before = (await panel.calls('sync_indicators')).length;
    await panel.answer('sync_indicators', { $hold: true, value: [] });
    await panel.emit('status', 'fetched');
    await page.waitForFunction(() => (window.__bridge.held.sync_indicators || []).length === 1);
    for (const word of ['syncing', 'synced', 'fetched']) await panel.emit('status', word);
    await panel.emit('history', 'p-1');
    await panel.release('sync_indicators');
    await page.waitForFunction(() => (window.__bridge.held.sync_indicators || []).length === 1);
    await panel.answer('sync_indicators', pushing);
    await panel.release('sync_indicators', pushing);
    await page.locator('#sync-all').getByTitle('1 to push').waitFor();
    await page.waitForTimeout(200);
    assert.equal((await panel.calls('sync_indicators')).length - before, 2);
  });

  test('while the panel is hidden a refresh waits, and runs once when it is shown', async (t) => {
    const panel = await main(t);
    const { page } = panel;
    const before = (await panel.calls('list_projects')).length;
    await setHidden(page, true);
    await panel.answer('sync_indicators', pushing);
    for (const word of ['fetched', 'synced']) await panel.emit('status', word);
    await page.waitForTimeout(200);
    assert.equal((await panel.calls('list_projects')).length, before, 'nothing asked while hidden');
    await setHidden(page, false);
    await page.locator('#sync-all').getByTitle('1 to push').waitFor();
    await page.waitForTimeout(200);
    assert.equal((await panel.calls('list_projects')).length - before, 1);
    assert.deepEqual(panel.errors, []);
  });

  test('a refresh that finds nothing changed leaves the panel as drawn; one that finds a change draws it again', async (t) => {
    const panel = await main(t);
    const { page } = panel;
    await page.evaluate(() => (window.__row = document.querySelector('.rail-list .row')));
    const asked = (await panel.calls('project_conflicts')).length;
    await panel.emit('status', 'fetched');
    await page.waitForFunction(
      (n) => window.__bridge.calls.filter((c) => c.command === 'project_conflicts').length > n,
      asked,
    );
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__row.isConnected), true, 'the same panel was drawn again');
    await panel.answer('sync_indicators', pushing);
    await panel.emit('status', 'fetched');
    await page.locator('#sync-all').getByTitle('1 to push').waitFor();
    assert.equal(await page.evaluate(() => window.__row.isConnected), false);
    assert.deepEqual(panel.errors, []);
  });
});

describe('refreshes asked for by anything', () => {
  test('those asked while one runs share one more after it, which reads what changed meanwhile', async (t) => {
    const beta = local('p-2', { name: 'Beta' });
    // At start-up the sign-in report, the start-up step and the catalogue all ask for one.
    const panel = await open(t, {
      answers: { list_projects: { $seq: [{ $hold: true, value: locals }, [...locals, beta]] } },
      cloud: { projects: [cloudProject('c-1', { name: 'Alpha' })] },
    });
    const { page } = panel;
    await page.waitForFunction(() => (window.__bridge.held.list_projects || []).length === 1);
    await panel.page.waitForTimeout(200);
    assert.equal((await panel.calls('list_projects')).length, 1, 'a second refresh ran beside the first');
    await panel.release('list_projects');
    await page.getByRole('button', { name: /Beta/ }).waitFor();
    await page.waitForTimeout(200);
    assert.equal((await panel.calls('list_projects')).length, 2);
    assert.deepEqual(panel.errors, []);
  });
});
