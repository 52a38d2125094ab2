import { compareNames } from './text.js';

// Account logic shared by the Firebase module and its test double: both hand in a backend with
// the same small surface (the SDK calls we use), so the rules here run unchanged in the tests.
//
// backend = {
//   onAuthStateChanged(cb), authStateReady(): Promise, currentUser(),
//   callFunction(name, data): Promise<data>, signInWithCustomToken(token): Promise<user>,
//   signOut(): Promise, watchOwnedProjects(uid, onDocs, onError): cancel,
// }

// The auth service may take long to restore a session (or never answer offline); the panel must
// not sit on "Starting…", so after this long the current user is taken as the answer.
export const authWaitMs = 800;

export function userRecord(user) {
  if (!user) return null;
  return { uid: user.uid, displayName: user.displayName || '', email: user.email || '' };
}

// The account a custom token names: its uid and, when the service put them in, the e-mail and
// name claims. Nothing here is trusted for access; it only tells the user who would sign in.
export function tokenAccount(token) {
  try {
    const part = String(token).split('.')[1];
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/'));
    const payload = JSON.parse(new TextDecoder().decode(Uint8Array.from(json, (c) => c.charCodeAt(0))));
    const claims = (payload && payload.claims) || {};
    return {
      uid: String(payload.uid || ''),
      email: String(claims.email || ''),
      displayName: String(claims.name || claims.displayName || ''),
    };
  } catch {
    return { uid: '', email: '', displayName: '' };
  }
}

export function makeCloud(backend) {
  const watchAuthState = (report) => {
    let called = false;
    backend.onAuthStateChanged((user) => {
      called = true;
      report(userRecord(user));
    });
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(resolve, authWaitMs);
    });
    Promise.race([Promise.resolve(backend.authStateReady()).catch(() => {}), timeout]).then(() => {
      clearTimeout(timer);
      if (!called) {
        called = true;
        report(userRecord(backend.currentUser()));
      }
    });
  };

  // Exchanges a code without signing in yet: the token, and the account it would sign in as far
  // as the token tells (a custom token carries the uid and the claims the service put in it).
  const exchangeCode = async (code) => {
    const data = await backend.callFunction('exchangeDesktopAuthCode', { code: code.trim() });
    const token = data && data.token;
    if (typeof token !== 'string' || !token) throw new Error('The sign-in service returned no token.');
    // The service may name the account beside the token; else the token's own claims tell.
    const named = tokenAccount(token);
    const account = {
      uid: named.uid,
      email: typeof data.email === 'string' && data.email ? data.email : named.email,
      displayName:
        typeof data.displayName === 'string' && data.displayName ? data.displayName : named.displayName,
    };
    return { token, account };
  };

  const signInWithToken = async (token) => userRecord(await backend.signInWithCustomToken(token));

  const redeemCode = async (code) => signInWithToken((await exchangeCode(code)).token);

  const byName = (a, b) => compareNames(String(a.name ?? ''), String(b.name ?? ''));

  // onProjects receives the owned catalogue entries as records sorted by name.
  const watchProjects = (uid, onProjects, onError) =>
    backend.watchOwnedProjects(
      uid,
      (docs) => onProjects(docs.map(({ id, data }) => ({ ...data, id })).sort(byName)),
      onError,
    );

  const invokeTrigger = (request) => backend.callFunction('invokeTrigger', request);

  return {
    watchAuthState,
    redeemCode,
    exchangeCode,
    signInWithToken,
    signOut: () => backend.signOut(),
    watchProjects,
    invokeTrigger,
  };
}
