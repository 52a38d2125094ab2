// The web site's Firebase clients, from the settings the build bakes in (the same file the
// desktop app is built with). With the local cloud they talk to the emulators on loopback.
import { initializeApp } from 'firebase/app';
import { connectAuthEmulator, getAuth } from 'firebase/auth';
import { connectFirestoreEmulator, getFirestore, onSnapshot, terminate } from 'firebase/firestore';
import { connectFunctionsEmulator, getFunctions, httpsCallable } from 'firebase/functions';

/* global __LINTEL_CLOUD__ */
const settings = __LINTEL_CLOUD__;

export const app = initializeApp(settings.firebase);
export const auth = getAuth(app);
const functions = getFunctions(app, 'us-central1');
const emulators = settings.emulators;

function firestoreClient() {
  const client = getFirestore(app);
  if (emulators) connectFirestoreEmulator(client, emulators.host, emulators.firestore);
  return client;
}
let db = firestoreClient();
// The current Firestore client (the local cloud's watchdog below may replace it).
export const firestore = () => db;

if (emulators) {
  connectAuthEmulator(auth, `http://${emulators.host}:${emulators.auth}`, { disableWarnings: true });
  connectFunctionsEmulator(functions, emulators.host, emulators.functions);
}

// A live query. The Firestore emulator can leave the first live query after it starts on its
// cache for good; with the local cloud, when one has had no server answer after a few seconds,
// every live query is started again on a new client. target(db) builds the query or document
// reference.
const watches = new Set();
let restarting = null;

async function restart() {
  for (const w of watches) w.stop();
  const stale = db;
  await terminate(stale).catch(() => {});
  db = firestoreClient();
  for (const w of watches) w.start();
}

export function live(target, onNext, onError) {
  if (!emulators) return onSnapshot(target(db), onNext, onError);
  let wait = 4000;
  const w = {};
  w.start = () => {
    let answered = false;
    const answer = () => {
      answered = true;
      clearTimeout(w.timer);
    };
    w.unsubscribe = onSnapshot(
      target(db),
      { includeMetadataChanges: true },
      (snap) => {
        if (!snap.metadata.fromCache) answer();
        onNext(snap);
      },
      (error) => {
        answer();
        onError(error);
      },
    );
    w.timer = setTimeout(() => {
      if (answered || !watches.has(w)) return;
      wait = Math.min(wait * 2, 30000);
      restarting = restarting || restart().finally(() => (restarting = null));
    }, wait);
  };
  w.stop = () => {
    clearTimeout(w.timer);
    w.unsubscribe();
  };
  watches.add(w);
  w.start();
  return () => {
    watches.delete(w);
    w.stop();
  };
}

export const call = async (name, data) => (await httpsCallable(functions, name)(data)).data;

// Firebase's error texts carry a code in brackets ("Firebase: ... (auth/wrong-password)."); the
// page shows plain sentences.
const authMessages = {
  'auth/invalid-credential': 'The e-mail address or the password is wrong.',
  'auth/wrong-password': 'The e-mail address or the password is wrong.',
  'auth/user-not-found': 'The e-mail address or the password is wrong.',
  'auth/email-already-in-use': 'An account with this e-mail address already exists. Sign in instead.',
  'auth/invalid-email': 'Enter a valid e-mail address.',
  'auth/weak-password': 'Choose a password of at least 6 characters.',
  'auth/missing-password': 'Enter a password.',
  'auth/too-many-requests': 'Too many attempts. Wait a moment and try again.',
  'auth/network-request-failed': 'The Lintel Docs cloud cannot be reached. Check the connection and try again.',
};

export function messageOf(error) {
  return authMessages[error && error.code] || (error && error.message) || String(error);
}

export const esc = (value) =>
  String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
