import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cloudProject, harness, local } from './harness.js';

const open = harness();

const alpha = local('p-1', { name: 'Alpha' });
const beta = local('p-2', { name: 'Beta', folder: '' });

async function mainScreen(t, options = {}) {
  const panel = await open(t, { ...options, answers: { list_projects: [alpha, beta], ...options.answers } });
  await panel.page.getByRole('heading', { name: 'Alpha', level: 1 }).waitFor();
  return panel;
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el.dataset.tab || el.dataset.key || el.id || el.tagName;
  });

describe('redraws keep what the user typed, ticked and focused', () => {
  test('a ticked "Run on startup" survives status events and is what gets saved', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByLabel('Run on startup').check();
    await panel.emit('status', 'syncing');
    await panel.emit('status', 'synced');
    await page.waitForTimeout(100);
    assert.equal(await page.getByLabel('Run on startup').isChecked(), true);
    await page.getByRole('button', { name: 'Save preferences' }).click();
    await page.getByText('Preferences saved').waitFor();
    assert.equal((await panel.calls('set_preferences'))[0].args.preferences.run_on_startup, true);
  });

  test('a number being typed into the sync interval survives an event and keeps its focus', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    const field = page.getByLabel('Time between syncs (seconds)');
    await field.fill('45');
    await panel.emit('history', 'p-1');
    await page.waitForTimeout(100);
    assert.equal(await field.inputValue(), '45');
    assert.equal(await focused(page), 'sync-interval');
    await field.press('Enter');
    await page.waitForTimeout(50);
    assert.deepEqual((await panel.calls('set_project_sync')).at(-1).args, { id: 'p-1', syncMode: 'auto', debounceMs: 45000 });
  });

  test('a mode picked while the save is on its way is not put back by a redraw', async (t) => {
    const panel = await mainScreen(t, { answers: { set_project_sync: { $hold: true, value: true } } });
    const { page } = panel;
    await page.getByLabel('Sync', { exact: true }).selectOption('manual');
    await panel.emit('status', 'synced');
    await page.waitForTimeout(100);
    assert.equal(await page.getByLabel('Sync', { exact: true }).inputValue(), 'manual');
    assert.equal(await page.locator('#sync-interval-field').isHidden(), true);
    await panel.release('set_project_sync');
  });

  // Tabs and rail rows have no id; the focus must come back to the same control anyway.
  const controls = [
    { name: 'a tab', press: (page) => page.getByRole('tab', { name: 'History' }).click(), focus: 'history' },
    { name: 'a rail row', press: (page) => page.getByRole('button', { name: /Beta/ }).click(), focus: 'p-2' },
    {
      name: 'a tab reached by the arrow keys',
      press: async (page) => {
        await page.getByRole('tab', { name: 'Overview' }).focus();
        await page.keyboard.press('ArrowRight');
      },
      focus: 'history',
    },
  ];
  for (const c of controls) {
    test(`after pressing ${c.name} the focus stays on it through the refresh and later events`, async (t) => {
      const panel = await mainScreen(t);
      const { page } = panel;
      await c.press(page);
      await page.waitForTimeout(100);
      assert.equal(await focused(page), c.focus);
      await panel.emit('status', 'synced');
      await page.waitForTimeout(100);
      assert.equal(await focused(page), c.focus);
    });
  }
});

describe('busy controls and their outcome', () => {
  test('a clone shows git progress as a bar on a busy, disabled "Link local folder"', async (t) => {
    const panel = await mainScreen(t, {
      answers: { $openDirectory: '/home/ada/beta', link_folder: { $hold: true, value: 'Cloned ada/p-2 into /home/ada/beta.' } },
    });
    const { page } = panel;
    await page.getByRole('button', { name: /Beta/ }).click();
    await page.getByRole('heading', { name: 'Beta', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Link local folder' }).click();
    const link = page.locator('#link');
    await page.locator('#link[aria-busy="true"]').waitFor();
    assert.equal(await link.isDisabled(), true);
    await panel.emit('clone_progress', { folder: '/home/ada/beta', phase: 'Receiving objects', percent: 42, done: 120, total: 286 });
    const bar = page.getByRole('progressbar', { name: 'Clone progress' });
    await bar.waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '42');
    await page.getByText('Receiving objects 42% (120/286)').waitFor();
    // The outcome line sits with the control, inside the card.
    await page.locator('.card .message', { hasText: 'Fetching the repository from GitHub…' }).waitFor();
    await panel.shot('clone-progress');
    await panel.release('link_folder');
    await page.locator('.card .message', { hasText: 'Cloned ada/p-2 into /home/ada/beta.' }).waitFor();
    assert.equal(await bar.count(), 0);
  });

  test('a second press while the picker or the clone runs starts nothing', async (t) => {
    const panel = await open(t, {
      answers: { list_projects: [beta], $openDirectory: { $hold: true, value: '/x' }, link_folder: { $hold: true, value: 'ok' } },
    });
    const { page } = panel;
    await page.getByRole('heading', { name: 'Beta', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Link local folder' }).click();
    await page.locator('#link[aria-busy="true"]').waitFor();
    await page.locator('#link').evaluate((b) => b.click());
    await panel.release('$openDirectory');
    await page.locator('#link[aria-busy="true"]').waitFor();
    await page.locator('#link').evaluate((b) => b.click());
    await page.waitForTimeout(50);
    assert.equal((await panel.calls('$openDirectory')).length, 1);
    assert.equal((await panel.calls('link_folder')).length, 1);
    await panel.release('link_folder');
  });

  test('"Keep this version" is busy while git resolves, both keep buttons disabled', async (t) => {
    const side = (text) => ({ label: 'main', commit: 'a1', message: 'm', text });
    const panel = await mainScreen(t, {
      answers: {
        project_conflicts: [{ path: 'a.md', mine: side('mine'), theirs: side('theirs') }],
        resolve_conflict: { $hold: true, value: 'Kept your version of a.md.' },
      },
    });
    const { page } = panel;
    await page.getByRole('tab', { name: 'Conflicts (1)' }).click();
    await page.getByRole('button', { name: 'Keep this version' }).first().click();
    await page.getByRole('button', { name: 'Keep mine' }).click();
    await page.locator('[data-resolve="mine"][aria-busy="true"]').waitFor();
    assert.equal(await page.locator('[data-resolve="theirs"]').isDisabled(), true);
    await panel.shot('resolve-busy');
    await panel.release('resolve_conflict');
    await page.locator('.versions ~ .message', { hasText: 'Kept your version of a.md.' }).waitFor();
  });

  test('"Check again" is busy while git is asked, and says what is still missing', async (t) => {
    const missing = { installed: true, version: '2.39.5', github: false, ghInstalled: true, os: 'macos', detail: '' };
    const panel = await open(t, { answers: { git_setup: { $seq: [missing, { $hold: true, value: missing }] } } });
    const { page } = panel;
    await page.getByRole('heading', { name: 'Connect GitHub' }).waitFor();
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.locator('#recheck-git[aria-busy="true"]').waitFor();
    assert.equal(await page.locator('#recheck-git').isDisabled(), true);
    await panel.release('git_setup');
    await page.getByText('Git is there; GitHub is still not connected.').waitFor();
    assert.equal(await page.locator('#recheck-git').isEnabled(), true);
  });

  test('"Redeem code" is busy while the code is exchanged', async (t) => {
    const panel = await open(t, { cloud: { user: null, codes: {} } });
    const { page } = panel;
    await page.getByLabel('Desktop auth code').fill('nope');
    // The exchange is quick; record every state the two buttons pass through.
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => {
        const r = document.querySelector('#redeem');
        const s = document.querySelector('#signin');
        if (r && s) window.__seen.push([r.getAttribute('aria-busy'), r.disabled, s.getAttribute('aria-busy'), s.disabled]);
      }).observe(document.getElementById('app'), { childList: true, subtree: true });
    });
    await page.getByRole('button', { name: 'Redeem code' }).click();
    await page.getByText('This desktop auth code is not valid.').waitFor();
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen[0], ['true', true, null, true]);
    assert.deepEqual(seen.at(-1), [null, false, null, false]);
  });

  test('the toolbar sync says its outcome under the toolbar', async (t) => {
    const panel = await mainScreen(t, {
      answers: { sync_now: { $hold: true, value: [{ id: 'p-1', cloudProjectId: '', ok: true, detail: 'Pushed' }] } },
    });
    const { page } = panel;
    await page.locator('#sync-all').click();
    await page.locator('#sync-all[aria-busy="true"]').waitFor();
    assert.equal(await page.locator('#sync').getAttribute('aria-busy'), null);
    await panel.release('sync_now');
    await page.locator('.toolbar-outcome .message', { hasText: 'Pushed' }).waitFor();
  });
});

describe('project states', () => {
  const states = [
    { status: { state: 'synced', detail: 'Pushed' }, label: 'Synced' },
    { status: { state: 'syncing', detail: 'Committing' }, label: 'Syncing' },
    { status: { state: 'pending', detail: 'Push failed' }, label: 'Pending' },
    { status: { state: 'conflict', detail: 'Pull stopped' }, label: 'Conflict' },
    { status: { state: 'invalid', detail: 'Not a git repository' }, label: 'Invalid' },
    { status: null, label: 'Synced' },
    { status: { state: 'synced', detail: '' }, folder: '', label: 'Not linked' },
  ];
  test('each rail row names its state with an icon and a word', async (t) => {
    const projects = states.map((c, i) => local(`p-${i}`, { name: `P${i}`, folder: c.folder }));
    const statuses = states.flatMap((c, i) => (c.status ? [{ id: `p-${i}`, ...c.status }] : []));
    const panel = await open(t, { answers: { list_projects: projects, project_statuses: statuses } });
    const { page } = panel;
    await page.getByRole('heading', { name: 'P0', level: 1 }).waitFor();
    for (const [i, c] of states.entries()) {
      const chip = page.getByRole('button', { name: new RegExp(`^P${i}`) }).locator('.state-chip');
      assert.equal(await chip.textContent(), c.label, `P${i}`);
      const icon = await chip.locator('.state-icon').evaluate((el) => getComputedStyle(el).maskImage || getComputedStyle(el).webkitMaskImage);
      assert.match(icon, /^url\("data:image\/svg\+xml/, `P${i} has its mark`);
    }
    await panel.shot('rail-states');
  });

  test('the overview says when the project last synced and what waits to be pushed or pulled', async (t) => {
    const panel = await mainScreen(t, {
      answers: { sync_indicators: [{ id: 'p-1', cloudProjectId: '', push: true, pull: false }] },
    });
    const { page } = panel;
    const fact = (name) => page.locator('.facts dt', { hasText: name }).locator('+ dd');
    assert.equal(await fact('Last synced').textContent(), 'Not since Lintel Docs started');
    assert.equal(await fact('Waiting').textContent(), 'Changes wait to be pushed');
    await panel.answer('project_statuses', [{ id: 'p-1', state: 'synced', detail: 'Pulled' }]);
    await panel.answer('sync_indicators', [{ id: 'p-1', cloudProjectId: '', push: false, pull: false }]);
    await panel.emit('status', 'synced');
    await page.waitForFunction(() => !/Not since/.test(document.querySelector('.facts').textContent));
    assert.match(await fact('Last synced').textContent(), /^\d{1,2}:\d{2}/);
    assert.equal(await fact('Waiting').textContent(), 'Nothing to push or pull');
    await panel.shot('overview-last-synced');
  });

  const waits = [
    { name: 'the core', answers: { list_projects: { $hold: true, value: [] } }, release: 'list_projects' },
    { name: 'the catalogue', cloud: { snapshotDelayMs: 60000 }, deliver: true },
  ];
  for (const c of waits) {
    test(`"Loading…" instead of an empty list until ${c.name} has answered`, async (t) => {
      const panel = await open(t, { answers: c.answers, cloud: c.cloud });
      const { page } = panel;
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
      await page.locator('.rail-list', { hasText: 'Loading…' }).waitFor();
      await page.locator('.card', { hasText: 'Loading…' }).waitFor();
      assert.equal(await page.getByText('No projects on this Mac.').count(), 0);
      assert.equal(await page.getByText('Nothing installed yet.').count(), 0);
      await panel.shot(`loading-${c.release ? 'core' : 'catalogue'}`);
      if (c.release) await panel.release(c.release);
      if (c.deliver) await page.evaluate(() => window.__fakeCloud.setProjects([]));
      await page.getByText('No projects on this Mac.').waitFor();
      await page.getByText('Nothing installed yet.').waitFor();
    });
  }
});

// WCAG relative luminance and contrast of two CSS colours.
function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, bl] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [la, lb] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (la + 0.05) / (lb + 0.05);
}

describe('keyboard and screen readers', () => {
  test('Tab reaches every control in reading order: toolbar, rail, then the detail', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    const order = [];
    await page.locator('body').focus();
    for (let i = 0; i < 16; i += 1) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order, [
      'sync-all',
      'filter',
      'add-project',
      'p-1',
      'p-2',
      'settings',
      'web',
      'signout',
      'overview',
      'open-github',
      'sync',
      'open-folder',
      'unlink',
      'remove-desktop',
      'open-lintel',
      'sync-mode',
    ]);
  });

  test('the arrow keys, Home and End move between tabs; only the current one is in the Tab order', async (t) => {
    const panel = await mainScreen(t);
    const { page } = panel;
    await page.getByRole('tab', { name: 'Overview' }).focus();
    const steps = [
      ['ArrowRight', 'history'],
      ['ArrowRight', 'conflicts'],
      ['ArrowRight', 'overview'],
      ['ArrowLeft', 'conflicts'],
      ['Home', 'overview'],
      ['End', 'conflicts'],
    ];
    for (const [key, tab] of steps) {
      await page.keyboard.press(key);
      await page.locator(`[data-tab="${tab}"][aria-selected="true"]`).waitFor();
      assert.equal(await focused(page), tab, key);
    }
    assert.deepEqual(await page.locator('[role="tab"]').evaluateAll((tabs) => tabs.map((x) => x.tabIndex)), [-1, -1, 0]);
    assert.equal(await page.getByRole('tabpanel').getAttribute('aria-labelledby'), 'tab-conflicts');
  });

  const screens = [
    { name: 'the main screen', open: (t) => mainScreen(t), least: 10 },
    {
      name: 'the sign-in gate',
      open: async (t) => {
        const panel = await open(t, { cloud: { user: null } });
        await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
        return panel;
      },
      least: 3,
    },
    {
      name: 'the environment gate',
      open: async (t) => {
        const panel = await open(t, { answers: { git_setup: { installed: false, version: '', github: false, ghInstalled: false, os: 'macos', detail: '' } } });
        await panel.page.getByRole('heading', { name: 'Install Git' }).waitFor();
        return panel;
      },
      least: 3,
    },
  ];
  for (const screen of screens) {
    test(`the focus ring has at least 3:1 contrast on ${screen.name}`, async (t) => {
      const panel = await screen.open(t);
      const { page } = panel;
      // Walk the page with Tab, as a keyboard user does, and read the ring each control shows.
      const rings = [];
      await page.locator('body').focus();
      for (let i = 0; i < 30; i += 1) {
        await page.keyboard.press('Tab');
        const r = await page.evaluate(() => {
          const rgb = (text) => (text.match(/[\d.]+/g) || []).slice(0, 4).map(Number);
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          let around = [255, 255, 255];
          for (let p = el.parentElement; p; p = p.parentElement) {
            const c = rgb(getComputedStyle(p).backgroundColor);
            if (c.length === 3 || c[3] === 1) {
              around = c.slice(0, 3);
              break;
            }
          }
          const style = getComputedStyle(el);
          const what = el.id || el.dataset.tab || el.dataset.key || el.textContent;
          return { what, ring: rgb(style.outlineColor).slice(0, 3), width: parseFloat(style.outlineWidth), around };
        });
        if (r) rings.push(r);
      }
      assert.ok(rings.length >= screen.least, `${rings.length} controls reached`);
      for (const r of rings) {
        assert.ok(r.width >= 2, `${r.what}: ring ${r.width}px`);
        assert.ok(contrast(r.ring, r.around) >= 3, `${r.what}: ${contrast(r.ring, r.around).toFixed(2)}:1`);
      }
    });
  }
});
