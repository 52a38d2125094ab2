import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { harness, signedIn, siteOrigin } from './harness.js';

const open = harness();
const signedOut = { user: null, codes: { abc123: signedIn } };

async function signInGate(t, options = {}) {
  const panel = await open(t, { cloud: { ...signedOut, ...options.cloud }, ...options });
  await panel.page.getByRole('heading', { name: 'Sign in' }).waitFor();
  return panel;
}

describe('sign-in gate', () => {
  test('shows the card with its texts', async (t) => {
    const panel = await signInGate(t);
    const { page } = panel;
    for (const text of [
      'Continue with the Lintel Docs account that owns your notes.',
      'Opens your browser, then returns to this window.',
      'or',
    ]) {
      await page.getByText(text, { exact: true }).waitFor();
    }
    assert.equal(await page.getByLabel('Desktop auth code').getAttribute('placeholder'), 'Code from the website');
    await panel.shot('sign-in');
  });

  test('browser flow opens the sign-in page with the callback URL in "callback"', async (t) => {
    const callback = 'http://127.0.0.1:40123/callback';
    const panel = await signInGate(t, { answers: { begin_desktop_auth: { $hold: true, value: callback } } });
    const { page } = panel;
    await page.getByRole('button', { name: 'Continue with Lintel Docs' }).click();
    await page.getByText('Waiting for browser sign-in…').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Signing in…' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Redeem code' }).isDisabled());
    await panel.release('begin_desktop_auth');
    await page.getByText('Finish signing in on the website. This window will update automatically.').waitFor();
    const [opened] = await panel.opened();
    const url = new URL(opened);
    assert.equal(url.origin + url.pathname, `${siteOrigin}/desktop-auth/`);
    assert.equal(url.searchParams.get('callback'), callback);
    assert.ok(await page.getByRole('button', { name: 'Continue with Lintel Docs' }).isEnabled());
  });

  test('a failing callback listener shows its text and no message', async (t) => {
    const panel = await signInGate(t, { answers: { begin_desktop_auth: { $error: 'Address already in use (os error 98)' } } });
    await panel.page.getByRole('button', { name: 'Continue with Lintel Docs' }).click();
    await panel.page.getByText('Address already in use (os error 98)').waitFor();
    assert.equal(await panel.page.getByText('Waiting for browser sign-in…').count(), 0);
  });

  const pasted = [
    { name: 'a code with spaces around it is trimmed and signs in', typed: '  abc123  ', exchanged: 'abc123' },
    { name: 'spaces only are refused', typed: '   ', error: 'Paste the desktop auth code first.' },
    { name: 'an empty field is refused', typed: '', error: 'Paste the desktop auth code first.' },
    { name: 'a rejected code shows the service message', typed: 'nope', exchanged: 'nope', error: 'This desktop auth code is not valid.' },
  ];
  for (const c of pasted) {
    test(`pasted code: ${c.name}`, async (t) => {
      const panel = await signInGate(t);
      const { page } = panel;
      await page.getByLabel('Desktop auth code').fill(c.typed);
      await page.getByRole('button', { name: 'Redeem code' }).click();
      if (c.error) await page.getByText(c.error).waitFor();
      else await page.getByRole('button', { name: 'Sign out' }).waitFor();
      const exchanges = (await panel.cloudCalls('exchangeDesktopAuthCode')).map((x) => x.data.code);
      assert.deepEqual(exchanges, c.exchanged ? [c.exchanged] : []);
    });
  }

  test('deep links at start-up: other schemes and links without a code change nothing', async (t) => {
    const panel = await signInGate(t, {
      deepLinks: ['https://example.com/?code=abc123', 'linteldocs://auth', 'linteldocs://auth?code='],
    });
    await panel.page.waitForTimeout(150);
    assert.deepEqual(await panel.cloudCalls('exchangeDesktopAuthCode'), []);
    assert.equal(await panel.page.getByRole('alert').count(), 0);
  });
});

const grace = { uid: 'u2', displayName: 'Grace Hopper', email: 'grace@example.com' };
const offer = (page) => page.getByRole('alertdialog', { name: /A sign-in link arrived/ });

describe('sign-in codes only when asked for', () => {
  test('a code returning to a sign-in started here signs in without asking', async (t) => {
    const panel = await signInGate(t, { answers: { begin_desktop_auth: 'http://127.0.0.1:40123/callback' } });
    const { page } = panel;
    await page.getByRole('button', { name: 'Continue with Lintel Docs' }).click();
    await page.getByText('Finish signing in on the website. This window will update automatically.').waitFor();
    await panel.emit('desktop-auth-code', 'abc123');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await page.getByText('Signed in', { exact: true }).waitFor();
    assert.equal(await offer(page).count(), 0);
  });

  // Any web page can launch a linteldocs: link, and the loopback port can be reached by any
  // program here: unasked-for codes are exchanged to learn the account, then wait for the user.
  const unasked = [
    { name: 'a callback code while no sign-in runs', send: (panel) => panel.emit('desktop-auth-code', 'abc123') },
    { name: 'a deep link while no sign-in runs', send: (panel) => panel.pushDeepLinks(['linteldocs://auth?code=abc123']) },
    {
      name: 'a callback code after the sign-in started here has waited five minutes',
      clock: true,
      send: async (panel) => {
        await panel.page.getByRole('button', { name: 'Continue with Lintel Docs' }).click();
        await panel.page.getByText('Finish signing in on the website. This window will update automatically.').waitFor();
        await panel.page.clock.fastForward('05:01');
        await panel.emit('desktop-auth-code', 'abc123');
      },
    },
  ];
  for (const c of unasked) {
    test(`${c.name} asks first, naming the account; "Ignore" signs nobody in`, async (t) => {
      const panel = await signInGate(t, {
        clock: c.clock,
        answers: { begin_desktop_auth: 'http://127.0.0.1:40123/callback' },
      });
      const { page } = panel;
      await c.send(panel);
      const box = offer(page);
      await box.getByText('A sign-in link arrived for Ada Lovelace (ada@example.com)').waitFor();
      await box.getByText('No sign-in was started in this panel. Sign in only if you asked for this link yourself.').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'accept-code');
      assert.deepEqual(await panel.cloudCalls('signInWithCustomToken'), []);
      await page.getByRole('button', { name: 'Ignore' }).click();
      await box.waitFor({ state: 'detached' });
      await page.waitForTimeout(100);
      assert.deepEqual(await panel.cloudCalls('signInWithCustomToken'), []);
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    });
  }

  test('accepting an unasked-for code signs in as the named account', async (t) => {
    const panel = await signInGate(t);
    const { page } = panel;
    await panel.emit('desktop-auth-code', 'abc123');
    await offer(page).waitFor();
    await panel.shot('sign-in-code-offer');
    await page.getByRole('button', { name: 'Sign in as Ada Lovelace' }).click();
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    assert.equal((await panel.cloudCalls('signInWithCustomToken')).length, 1);
  });

  test('a signed-in user is told whose commits a link would take over, and stays signed in until yes', async (t) => {
    const panel = await open(t, { cloud: { codes: { g1: grace } } });
    const { page } = panel;
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await panel.pushDeepLinks(['linteldocs://auth?code=g1']);
    const box = offer(page);
    await box
      .getByText(
        "No sign-in was started in this panel. You are signed in as Ada Lovelace. Switching makes Grace Hopper the author of this Mac's commits.",
      )
      .waitFor();
    await panel.shot('main-code-offer');
    assert.equal(await page.locator('.user-name').textContent(), 'Ada Lovelace');
    await page.getByRole('button', { name: 'Sign in as Grace Hopper' }).click();
    await page.locator('.user-name', { hasText: 'Grace Hopper' }).waitFor();
    const author = (await panel.calls('set_commit_author')).at(-1).args;
    assert.deepEqual(author, { name: 'Grace Hopper', email: 'grace@example.com' });
  });

  test('deep links: a rejected code shows its message, a later batch is asked about in order', async (t) => {
    const panel = await signInGate(t, { deepLinks: ['linteldocs://auth?code=first'] });
    const { page } = panel;
    await page.getByText('This desktop auth code is not valid.').waitFor();
    await panel.pushDeepLinks(['mailto:ada@example.com?code=x', 'linteldocs://auth?code=abc123']);
    await page.getByRole('button', { name: 'Sign in as Ada Lovelace' }).click();
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    const exchanges = (await panel.cloudCalls('exchangeDesktopAuthCode')).map((x) => x.data.code);
    assert.deepEqual(exchanges, ['first', 'abc123']);
  });

  test('an unparsable deep link shows the parser message and the batch goes on', async (t) => {
    const panel = await signInGate(t);
    await panel.pushDeepLinks(['not a url', 'linteldocs://auth?code=abc123']);
    await offer(panel.page).waitFor();
    assert.equal((await panel.cloudCalls('exchangeDesktopAuthCode')).length, 1);
  });
});

describe('sign out', () => {
  test('cancels the catalogue, signs out and returns to the sign-in gate', async (t) => {
    const panel = await open(t);
    const { page } = panel;
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    const ops = (await panel.cloudCalls()).map((c) => c.op);
    assert.deepEqual(ops, ['watchProjects', 'cancelProjects', 'signOut']);
  });
});
