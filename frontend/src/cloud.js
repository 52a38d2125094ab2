// The cloud account on Firebase: auth for the user, Firestore for the project catalogue and
// callable functions for the code exchange and trigger invokes. With the local cloud (settings
// with emulators) every client talks to the emulators on loopback.
import { initializeApp } from 'firebase/app';
import {
  connectAuthEmulator,
  getAuth,
  onAuthStateChanged,
  signInWithCustomToken,
  signOut,
} from 'firebase/auth';
import {
  collection,
  connectFirestoreEmulator,
  getFirestore,
  onSnapshot,
  query,
  terminate,
  where,
} from 'firebase/firestore';
import { connectFunctionsEmulator, getFunctions, httpsCallable } from 'firebase/functions';
import { makeCloud } from './cloud_core.js';
import { emulators, firebaseConfig, functionsRegion } from './settings.js';

// The Firestore emulator can leave the first live query after it starts on its cache for good
// (its listen target is never answered when another client wrote first). With the local cloud
// a query that has had no answer from the server after this long is started again on a new
// Firestore client; the wait doubles up to a limit while the emulator stays silent.
export const serverAnswerMs = 4000;
const longestWaitMs = 30000;

function firestoreClient(app) {
  const db = getFirestore(app);
  if (emulators) connectFirestoreEmulator(db, emulators.host, emulators.firestore);
  return db;
}

export function createCloud() {
  const app = initializeApp(firebaseConfig);
  const auth = getAuth(app);
  let db = firestoreClient(app);
  const functions = getFunctions(app, functionsRegion);
  if (emulators) {
    const origin = `http://${emulators.host}`;
    // The warning banner would sit over the panel; the local cloud is the point here.
    connectAuthEmulator(auth, `${origin}:${emulators.auth}`, { disableWarnings: true });
    connectFunctionsEmulator(functions, emulators.host, emulators.functions);
  }

  const ownedProjects = (uid) => query(collection(db, 'projects'), where('ownerUid', '==', uid));
  const asDocs = (snap) => snap.docs.map((doc) => ({ id: doc.id, data: doc.data() }));

  const watchOwnedProjects = (uid, onDocs, onError) =>
    onSnapshot(ownedProjects(uid), (snap) => onDocs(asDocs(snap)), onError);

  const watchOwnedProjectsWithWatchdog = (uid, onDocs, onError) => {
    let cancelled = false;
    let unsubscribe = () => {};
    let timer;
    let wait = serverAnswerMs;
    const listen = () => {
      let answered = false;
      const answer = () => {
        answered = true;
        clearTimeout(timer);
      };
      unsubscribe = onSnapshot(
        ownedProjects(uid),
        { includeMetadataChanges: true },
        (snap) => {
          if (!snap.metadata.fromCache) answer();
          onDocs(asDocs(snap));
        },
        (error) => {
          answer();
          onError(error);
        },
      );
      timer = setTimeout(async () => {
        if (answered || cancelled) return;
        unsubscribe();
        const stale = db;
        await terminate(stale).catch(() => {});
        db = firestoreClient(app);
        wait = Math.min(wait * 2, longestWaitMs);
        if (!cancelled) listen();
      }, wait);
    };
    listen();
    return () => {
      cancelled = true;
      clearTimeout(timer);
      unsubscribe();
    };
  };

  return makeCloud({
    onAuthStateChanged: (cb) => onAuthStateChanged(auth, cb),
    authStateReady: () => auth.authStateReady(),
    currentUser: () => auth.currentUser,
    callFunction: async (name, data) => (await httpsCallable(functions, name)(data)).data,
    signInWithCustomToken: async (token) => (await signInWithCustomToken(auth, token)).user,
    signOut: () => signOut(auth),
    watchOwnedProjects: emulators ? watchOwnedProjectsWithWatchdog : watchOwnedProjects,
  });
}
