// The callable functions of the Lintel Docs cloud: the desktop sign-in codes and the trigger
// invokes. Each answers with data or fails with an HttpsError whose message the desktop panel
// shows as it is, so every message is a plain sentence for the user.
const { createHash, randomBytes } = require('node:crypto');
const { initializeApp } = require('firebase-admin/app');
const { getAuth } = require('firebase-admin/auth');
const { FieldValue, Timestamp, getFirestore } = require('firebase-admin/firestore');
const { HttpsError, onCall } = require('firebase-functions/https');

initializeApp();

// A desktop sign-in code: 256 random bits, kept only as its SHA-256 (the document id), usable
// once within five minutes.
const CODE_BYTES = 32;
const CODE_LIFE_MS = 5 * 60 * 1000;
// Wrong codes from one address: each answer waits, and past the limit within the window the
// address is refused until the window has passed.
const FAILURE_DELAY_MS = 400;
const FAILURE_LIMIT = 10;
const FAILURE_WINDOW_MS = 10 * 60 * 1000;

const REGION = 'us-central1';
const db = () => getFirestore();
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isoNow = () => new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');

function requireUser(request, what) {
  if (!request.auth || !request.auth.uid) {
    throw new HttpsError('unauthenticated', `Sign in to Lintel Docs to ${what}.`);
  }
  return request.auth.uid;
}

function text(data, name, { max, optional = false }) {
  const value = data ? data[name] : undefined;
  if (optional && (value === undefined || value === null)) return '';
  if (typeof value !== 'string' || (!optional && value.trim() === '')) {
    throw new HttpsError('invalid-argument', `\`${name}\` must be ${optional ? 'a' : 'a non-empty'} text.`);
  }
  if (value.length > max) {
    throw new HttpsError('invalid-argument', `\`${name}\` is longer than ${max} characters.`);
  }
  return value;
}

exports.createDesktopAuthCode = onCall({ region: REGION }, async (request) => {
  const uid = requireUser(request, 'get a desktop auth code');
  const code = randomBytes(CODE_BYTES).toString('base64url');
  const now = Date.now();
  await db()
    .collection('desktopAuthCodes')
    .doc(sha256(code))
    .create({
      uid,
      createdAt: Timestamp.fromMillis(now),
      expiresAt: Timestamp.fromMillis(now + CODE_LIFE_MS),
      usedAt: null,
    });
  return { code };
});

// The failure counter of the calling address, kept under its hash.
function attemptsOf(request) {
  const address = (request.rawRequest && request.rawRequest.ip) || 'unknown';
  return db().collection('desktopAuthAttempts').doc(sha256(address));
}

async function refusedAddress(attempts) {
  const snap = await attempts.get();
  if (!snap.exists) return false;
  const { failures = 0, windowStart } = snap.data();
  return failures >= FAILURE_LIMIT && windowStart && Date.now() - windowStart.toMillis() < FAILURE_WINDOW_MS;
}

async function countFailure(attempts) {
  await db().runTransaction(async (tx) => {
    const snap = await tx.get(attempts);
    const now = Date.now();
    const data = snap.exists ? snap.data() : {};
    const fresh = !data.windowStart || now - data.windowStart.toMillis() >= FAILURE_WINDOW_MS;
    tx.set(attempts, {
      failures: fresh ? 1 : (data.failures || 0) + 1,
      windowStart: fresh ? Timestamp.fromMillis(now) : data.windowStart,
    });
  });
  await sleep(FAILURE_DELAY_MS);
}

exports.exchangeDesktopAuthCode = onCall({ region: REGION }, async (request) => {
  const code = text(request.data, 'code', { max: 200 }).trim();
  const attempts = attemptsOf(request);
  if (await refusedAddress(attempts)) {
    throw new HttpsError(
      'resource-exhausted',
      'Too many wrong desktop auth codes. Wait a few minutes, then sign in again on the website.',
    );
  }
  const ref = db().collection('desktopAuthCodes').doc(sha256(code));
  const outcome = await db().runTransaction(async (tx) => {
    const snap = await tx.get(ref);
    if (!snap.exists) return { error: 'This desktop auth code is not valid.' };
    const stored = snap.data();
    if (stored.usedAt) return { error: 'This desktop auth code was already used. Sign in again on the website.' };
    if (stored.expiresAt.toMillis() <= Date.now()) {
      return { error: 'This desktop auth code has expired. Sign in again on the website.' };
    }
    tx.update(ref, { usedAt: FieldValue.serverTimestamp() });
    return { uid: stored.uid };
  });
  if (outcome.error) {
    await countFailure(attempts);
    throw new HttpsError('permission-denied', outcome.error);
  }
  // The e-mail and name ride along as claims so the panel can say whose account a code signs in
  // before it is used.
  const user = await getAuth().getUser(outcome.uid);
  const claims = {};
  if (user.email) claims.email = user.email;
  if (user.displayName) claims.name = user.displayName;
  return { token: await getAuth().createCustomToken(outcome.uid, claims) };
});

exports.invokeTrigger = onCall({ region: REGION }, async (request) => {
  const uid = requireUser(request, 'run triggers');
  const data = request.data || {};
  const projectId = text(data, 'projectId', { max: 200 });
  if (projectId.includes('/')) {
    throw new HttpsError('invalid-argument', '`projectId` must not contain "/".');
  }
  const filePath = text(data, 'filePath', { max: 1000 });
  const fire = text(data, 'fire', { max: 200 });
  const commit = text(data, 'commit', { max: 100, optional: true });
  const changed = data.changed === undefined || data.changed === null ? [] : data.changed;
  if (!Array.isArray(changed) || changed.length > 500 || !changed.every((v) => typeof v === 'string' && v.length <= 200)) {
    throw new HttpsError('invalid-argument', '`changed` must be a list of variable names.');
  }

  const project = db().collection('projects').doc(projectId);
  const at = isoNow();
  await db().runTransaction(async (tx) => {
    const snap = await tx.get(project);
    // The same answer for a missing project and another user's, so the answer tells nothing
    // about projects that are not the caller's.
    if (!snap.exists || snap.data().ownerUid !== uid) {
      throw new HttpsError('permission-denied', `The project ${projectId} is not one of your Lintel Docs projects.`);
    }
    tx.create(project.collection('triggerRuns').doc(), {
      uid,
      filePath,
      fire,
      commit,
      changed,
      at,
      createdAt: FieldValue.serverTimestamp(),
    });
    tx.update(project, { lastTriggerFire: fire, lastTriggerAt: at });
  });
  return { ok: true, at };
});
