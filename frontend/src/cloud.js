// The cloud account on Firebase: auth for the user, Firestore for the project catalogue and
// callable functions for the code exchange and trigger invokes.
import { initializeApp } from 'firebase/app';
import { getAuth, onAuthStateChanged, signInWithCustomToken, signOut } from 'firebase/auth';
import { collection, getFirestore, onSnapshot, query, where } from 'firebase/firestore';
import { getFunctions, httpsCallable } from 'firebase/functions';
import { makeCloud } from './cloud_core.js';
import { firebaseConfig, functionsRegion } from './settings.js';

export function createCloud() {
  const app = initializeApp(firebaseConfig);
  const auth = getAuth(app);
  const db = getFirestore(app);
  const functions = getFunctions(app, functionsRegion);

  return makeCloud({
    onAuthStateChanged: (cb) => onAuthStateChanged(auth, cb),
    authStateReady: () => auth.authStateReady(),
    currentUser: () => auth.currentUser,
    callFunction: async (name, data) => (await httpsCallable(functions, name)(data)).data,
    signInWithCustomToken: async (token) => (await signInWithCustomToken(auth, token)).user,
    signOut: () => signOut(auth),
    watchOwnedProjects: (uid, onDocs, onError) =>
      onSnapshot(
        query(collection(db, 'projects'), where('ownerUid', '==', uid)),
        (snap) => onDocs(snap.docs.map((doc) => ({ id: doc.id, data: doc.data() }))),
        onError,
      ),
  });
}
