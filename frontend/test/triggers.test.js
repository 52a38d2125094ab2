import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { harness, local } from './harness.js';

const open = harness();

const report = (fields) => ({
  cloudProjectId: 'c-1',
  commit: 'abc1234',
  folder: '/home/ada/notes',
  localProjectId: 'p-1',
  fired: [{ path: 'notes/a.md', fire: 'publish', changed: ['title'] }],
  ...fields,
});

async function main(t, cloud = {}) {
  const panel = await open(t, { answers: { list_projects: [local('p-1', { name: 'Alpha' })] }, cloud });
  await panel.page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  return panel;
}

describe('fired triggers', () => {
  test('signed out: the invoke is skipped with its message', async (t) => {
    const panel = await open(t, { cloud: { user: null } });
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await panel.emit('triggers_fired', report());
    await panel.page.getByText('Trigger matched locally but you are signed out — cloud invoke skipped.').waitFor();
    assert.deepEqual(await panel.cloudCalls('invokeTrigger'), []);
  });

  test('no project id: the invoke is skipped with its message', async (t) => {
    const panel = await main(t);
    await panel.emit('triggers_fired', report({ cloudProjectId: '', localProjectId: '' }));
    await panel.page.getByText('Trigger matched but this folder is not linked to a cloud project.').waitFor();
    assert.deepEqual(await panel.cloudCalls('invokeTrigger'), []);
  });

  test('two entries, the first failing: the error and the second success both show', async (t) => {
    const panel = await main(t, { invokeErrors: { publish: 'permission-denied: not your project' } });
    await panel.emit('triggers_fired', report({
      cloudProjectId: '',
      fired: [
        { path: 'notes/a.md', fire: 'publish', changed: ['title'] },
        { path: 'notes/b.md', fire: 'notify' },
      ],
    }));
    const { page } = panel;
    await page.getByRole('alert').filter({ hasText: 'permission-denied: not your project' }).waitFor();
    await page.getByRole('status').filter({ hasText: 'Cloud invoke ok: notify' }).waitFor();
    const sent = (await panel.cloudCalls('invokeTrigger')).map((c) => c.data);
    assert.deepEqual(sent, [
      { projectId: 'p-1', filePath: 'notes/a.md', fire: 'publish', commit: 'abc1234', changed: ['title'] },
      { projectId: 'p-1', filePath: 'notes/b.md', fire: 'notify', commit: 'abc1234', changed: [] },
    ]);
    await panel.shot('triggers');
  });
});
