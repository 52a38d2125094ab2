// The callable functions against the local cloud: the desktop auth code's life (one use, five
// minutes, only its hash stored, wrong codes slowed and then refused) and trigger runs recorded
// only for the project's owner.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { signInWithCustomToken } from 'firebase/auth';
import { Timestamp } from 'firebase-admin/firestore';
import { adminDb, client, failure, sha256, signedUp } from './cloud.mjs';

const clearAttempts = async () => {
  const db = await adminDb();
  const all = await db.collection('desktopAuthAttempts').get();
  await Promise.all(all.docs.map((d) => d.ref.delete()));
};

describe('desktop auth codes', () => {
  test('a code made on the web signs the desktop in as the same user, once', async () => {
    const web = await signedUp('ada');
    const { code } = await web.call('createDesktopAuthCode', {});
    assert.match(code, /^[A-Za-z0-9_-]{43}$/); // 256 random bits

    const stored = await (await adminDb()).collection('desktopAuthCodes').doc(sha256(code)).get();
    assert.ok(stored.exists, 'stored under its hash');
    const fields = stored.data();
    assert.deepEqual(Object.keys(fields).sort(), ['createdAt', 'expiresAt', 'uid', 'usedAt']);
    assert.equal(fields.uid, web.user.uid);
    assert.equal(fields.expiresAt.toMillis() - fields.createdAt.toMillis(), 5 * 60 * 1000);

    const desktop = client();
    const { token } = await desktop.call('exchangeDesktopAuthCode', { code: `  ${code}\n` });
    const payload = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
    assert.deepEqual([payload.uid, payload.claims], [web.user.uid, { email: web.email }]);
    const { user } = await signInWithCustomToken(desktop.auth, token);
    assert.equal(user.uid, web.user.uid);
    assert.equal(user.email, web.email);

    assert.deepEqual(await failure(client().call('exchangeDesktopAuthCode', { code })), [
      'permission-denied',
      'This desktop auth code was already used. Sign in again on the website.',
    ]);
    await clearAttempts();
  });

  test('refuses wrong, expired and malformed codes with a message, and no token', async () => {
    const db = await adminDb();
    const web = await signedUp('bob');
    const expired = randomBytes(32).toString('base64url');
    await db.collection('desktopAuthCodes').doc(sha256(expired)).set({
      uid: web.user.uid,
      createdAt: Timestamp.fromMillis(Date.now() - 6 * 60 * 1000),
      expiresAt: Timestamp.fromMillis(Date.now() - 60 * 1000),
      usedAt: null,
    });
    const cases = [
      [{ code: randomBytes(32).toString('base64url') }, 'permission-denied', 'This desktop auth code is not valid.'],
      [{ code: expired }, 'permission-denied', 'This desktop auth code has expired. Sign in again on the website.'],
      [{ code: '   ' }, 'invalid-argument', '`code` must be a non-empty text.'],
      [{ code: 42 }, 'invalid-argument', '`code` must be a non-empty text.'],
      [{}, 'invalid-argument', '`code` must be a non-empty text.'],
      [{ code: 'x'.repeat(201) }, 'invalid-argument', '`code` is longer than 200 characters.'],
    ];
    for (const [data, code, message] of cases) {
      assert.deepEqual(await failure(client().call('exchangeDesktopAuthCode', data)), [code, message], JSON.stringify(data));
    }
    const after = await db.collection('desktopAuthCodes').doc(sha256(expired)).get();
    assert.equal(after.data().usedAt, null, 'a refused code is not marked used');
    await clearAttempts();
  });

  test('a code is made only for a signed-in user', async () => {
    assert.deepEqual(await failure(client().call('createDesktopAuthCode', {})), [
      'unauthenticated',
      'Sign in to Lintel Docs to get a desktop auth code.',
    ]);
  });

  test('wrong codes are answered slowly, and after ten even a good code is refused for a while', async () => {
    await clearAttempts();
    const web = await signedUp('eve');
    const { code } = await web.call('createDesktopAuthCode', {});
    const desktop = client();
    for (let i = 0; i < 10; i++) {
      const started = Date.now();
      const [kind] = await failure(desktop.call('exchangeDesktopAuthCode', { code: `wrong-${i}` }));
      assert.equal(kind, 'permission-denied');
      assert.ok(Date.now() - started >= 380, `failure ${i} answered after ${Date.now() - started} ms`);
    }
    assert.deepEqual(await failure(desktop.call('exchangeDesktopAuthCode', { code })), [
      'resource-exhausted',
      'Too many wrong desktop auth codes. Wait a few minutes, then sign in again on the website.',
    ]);
    await clearAttempts();
    assert.ok((await desktop.call('exchangeDesktopAuthCode', { code })).token, 'the refused code was not spent');
  });
});

describe('invokeTrigger', () => {
  const newProject = async (ownerUid, extra = {}) => {
    const ref = (await adminDb()).collection('projects').doc();
    await ref.set({ ownerUid, name: 'Handbook', githubRepo: 'lintel/handbook', ...extra });
    return ref;
  };
  const request = (projectId) => ({
    projectId, filePath: 'docs/a.md', fire: 'rebuild', commit: 'abc1234def', changed: ['status'],
  });

  test("records the owner's run under the project and sets the last trigger", async () => {
    for (const scope of ['personal', 'team']) {
      const owner = await signedUp('owner');
      const project = await newProject(owner.user.uid, { scope });
      const answer = await owner.call('invokeTrigger', request(project.id));
      assert.equal(answer.ok, true);
      const runs = await project.collection('triggerRuns').get();
      assert.equal(runs.size, 1);
      const run = runs.docs[0].data();
      assert.deepEqual(
        { uid: run.uid, filePath: run.filePath, fire: run.fire, commit: run.commit, changed: run.changed, at: run.at },
        { uid: owner.user.uid, filePath: 'docs/a.md', fire: 'rebuild', commit: 'abc1234def', changed: ['status'], at: answer.at },
      );
      assert.match(run.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      const after = (await project.get()).data();
      assert.equal(after.lastTriggerFire, 'rebuild');
      assert.equal(after.lastTriggerAt, answer.at);
    }
  });

  test('a missing changed list is recorded as empty', async () => {
    const owner = await signedUp('owner');
    const project = await newProject(owner.user.uid);
    const { changed, ...rest } = request(project.id);
    assert.deepEqual(changed, ['status']);
    await owner.call('invokeTrigger', rest);
    const runs = await project.collection('triggerRuns').get();
    assert.deepEqual(runs.docs[0].data().changed, []);
  });

  test("refuses callers who are signed out or do not own the project, and records nothing", async () => {
    const owner = await signedUp('owner');
    const other = await signedUp('other');
    const project = await newProject(owner.user.uid, { scope: 'team' });
    const cases = [
      [client(), request(project.id), ['unauthenticated', 'Sign in to Lintel Docs to run triggers.']],
      [other, request(project.id), ['permission-denied', `The project ${project.id} is not one of your Lintel Docs projects.`]],
      [owner, request('no-such-project'), ['permission-denied', 'The project no-such-project is not one of your Lintel Docs projects.']],
    ];
    for (const [caller, data, expected] of cases) {
      assert.deepEqual(await failure(caller.call('invokeTrigger', data)), expected);
    }
    assert.equal((await project.collection('triggerRuns').get()).size, 0);
    assert.equal((await project.get()).data().lastTriggerFire, undefined);
  });

  test('refuses bad arguments with a message, and records nothing', async () => {
    const owner = await signedUp('owner');
    const project = await newProject(owner.user.uid);
    const good = request(project.id);
    const cases = [
      [{ ...good, projectId: undefined }, '`projectId` must be a non-empty text.'],
      [{ ...good, projectId: `${project.id}/triggerRuns/x` }, '`projectId` must not contain "/".'],
      [{ ...good, filePath: '' }, '`filePath` must be a non-empty text.'],
      [{ ...good, fire: 7 }, '`fire` must be a non-empty text.'],
      [{ ...good, commit: { sha: 'abc' } }, '`commit` must be a text.'],
      [{ ...good, changed: 'status' }, '`changed` must be a list of variable names.'],
      [{ ...good, changed: ['status', 3] }, '`changed` must be a list of variable names.'],
    ];
    for (const [data, message] of cases) {
      assert.deepEqual(await failure(owner.call('invokeTrigger', data)), ['invalid-argument', message], JSON.stringify(data));
    }
    assert.equal((await project.collection('triggerRuns').get()).size, 0);
  });
});
