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

  const redeemCode = async (code) => {
    const data = await backend.callFunction('exchangeDesktopAuthCode', { code: code.trim() });
    const token = data && data.token;
    if (typeof token !== 'string' || !token) throw new Error('The sign-in service returned no token.');
    return userRecord(await backend.signInWithCustomToken(token));
  };

  const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
  const byName = (a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? ''));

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
    signOut: () => backend.signOut(),
    watchProjects,
    invokeTrigger,
  };
}
