// The web site's Firebase clients, from the settings the build bakes in (the same file the
// desktop app is built with). With the local cloud they talk to the emulators on loopback.
import { initializeApp } from 'firebase/app';
import { connectAuthEmulator, getAuth } from 'firebase/auth';
import { connectFirestoreEmulator, getFirestore } from 'firebase/firestore';
import { connectFunctionsEmulator, getFunctions, httpsCallable } from 'firebase/functions';

/* global __LINTEL_CLOUD__ */
const settings = __LINTEL_CLOUD__;

export const app = initializeApp(settings.firebase);
export const auth = getAuth(app);
export const db = getFirestore(app);
const functions = getFunctions(app, 'us-central1');

const emulators = settings.emulators;
if (emulators) {
  connectAuthEmulator(auth, `http://${emulators.host}:${emulators.auth}`, { disableWarnings: true });
  connectFirestoreEmulator(db, emulators.host, emulators.firestore);
  connectFunctionsEmulator(functions, emulators.host, emulators.functions);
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
