// The shipped build, with the real Firebase module and no network: the page must still start
// and reach the sign-in gate (the SDK restores no session and the auth wait runs out).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { harness } from './harness.js';

const open = harness(fileURLToPath(new URL('../dist/', import.meta.url)));

describe('shipped build', () => {
  test('starts with the real cloud module and shows the sign-in gate offline', async (t) => {
    const panel = await open(t);
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.deepEqual(panel.errors, []);
    assert.equal(await panel.page.evaluate(() => window.__fakeCloud && window.__fakeCloud.calls), undefined);
  });

  test('asks for the web fonts but does not wait for them', async (t) => {
    const panel = await open(t, { hangExternal: true });
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
    const fonts = await panel.page.evaluate(() => document.querySelector('link[href^="https://fonts.googleapis.com/"]')?.href);
    assert.match(fonts, /IBM\+Plex\+Sans.*Space\+Grotesk/);
  });

  test('the policy refuses inline scripts', async (t) => {
    const panel = await open(t);
    await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
    const ran = await panel.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.append(s);
      return window.__inline;
    });
    assert.equal(ran, undefined);
  });
});
