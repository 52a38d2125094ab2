// Test double of cloud.js for the test build: the same account rules (cloud_core.js) over an
// in-page backend that tests steer through window.__fakeCloud. Set its fields before the page
// loads (Playwright's addInitScript):
//   user           the session the auth service restores, or null (when unset: the session
//                  kept in the page's storage by an earlier sign-in, as the real service does)
//   readyAfterMs   when the auth service answers (null: never, so only the wait rule applies)
//   codes          { code: user } accepted by exchangeDesktopAuthCode
//   projects       catalogue documents ({ id, ownerUid, name, ... })
//   projectsError  message with which the catalogue query fails
//   invokeErrors   { fire: message } for invokeTrigger calls that fail
// and read `calls` (every backend call in order); setUser(u) and setProjects(list) act later.
import { makeCloud } from './cloud_core.js';

// Shaped like a custom token (header.payload.signature); the "signature" is the code itself.
function fakeToken(code, user) {
  const b64 = (value) => {
    const bytes = new TextEncoder().encode(JSON.stringify(value));
    return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  };
  const claims = { email: user.email || '', name: user.displayName || '' };
  return `${b64({ alg: 'none' })}.${b64({ uid: user.uid, claims })}.${code}`;
}

// Like the real auth service, a session outlives the page (and the app) until signed out.
const sessionKey = 'lintel-fake-cloud-session';

function keptSession() {
  try {
    return JSON.parse(localStorage.getItem(sessionKey)) || null;
  } catch {
    return null;
  }
}

function keepSession(user) {
  try {
    if (user) localStorage.setItem(sessionKey, JSON.stringify(user));
    else localStorage.removeItem(sessionKey);
  } catch {
    // No storage (an opaque origin): sessions last as long as the page.
  }
}

export function createCloud() {
  const fake = window.__fakeCloud || {};
  window.__fakeCloud = fake;
  fake.calls = [];
  const listeners = [];
  const watchers = new Set();
  let current = null;
  let readyResolve;
  const ready = new Promise((resolve) => {
    readyResolve = resolve;
  });
  const later = (fn, ms = 10) => setTimeout(fn, ms);

  const report = (user) => {
    current = user || null;
    for (const cb of listeners) cb(current);
  };
  const deliver = (watcher) => {
    if (fake.projectsError) {
      watcher.onError(new Error(fake.projectsError));
      return;
    }
    const docs = (fake.projects || [])
      .filter((p) => p.ownerUid === watcher.uid)
      .map(({ id, ...data }) => ({ id, data }));
    watcher.onDocs(docs);
  };

  const readyAfter = fake.readyAfterMs === undefined ? 0 : fake.readyAfterMs;
  if (readyAfter !== null) {
    later(() => {
      report((fake.user === undefined ? keptSession() : fake.user) || null);
      readyResolve();
    }, readyAfter);
  }

  fake.setUser = (user) => report(user);
  fake.setProjects = (projects) => {
    fake.projects = projects;
    for (const w of watchers) deliver(w);
  };

  return makeCloud({
    onAuthStateChanged: (cb) => {
      listeners.push(cb);
    },
    authStateReady: () => ready,
    currentUser: () => current,
    callFunction: async (name, data) => {
      fake.calls.push({ op: name, data });
      await new Promise((resolve) => later(resolve));
      if (name === 'exchangeDesktopAuthCode') {
        const user = (fake.codes || {})[data.code];
        if (!user) throw new Error('This desktop auth code is not valid.');
        return { token: fakeToken(data.code, user) };
      }
      if (name === 'invokeTrigger') {
        const failure = (fake.invokeErrors || {})[data.fire];
        if (failure) throw new Error(failure);
        return { ok: true };
      }
      throw new Error(`No function ${name}`);
    },
    signInWithCustomToken: async (token) => {
      fake.calls.push({ op: 'signInWithCustomToken', token });
      const code = token.split('.').slice(2).join('.');
      const user = fake.codes[code];
      keepSession(user);
      later(() => report(user));
      return user;
    },
    signOut: async () => {
      fake.calls.push({ op: 'signOut' });
      keepSession(null);
      later(() => report(null));
    },
    watchOwnedProjects: (uid, onDocs, onError) => {
      fake.calls.push({ op: 'watchProjects', uid });
      const watcher = { uid, onDocs, onError };
      watchers.add(watcher);
      later(() => watchers.has(watcher) && deliver(watcher), fake.snapshotDelayMs ?? 20);
      return () => {
        fake.calls.push({ op: 'cancelProjects', uid });
        watchers.delete(watcher);
      };
    },
  });
}
