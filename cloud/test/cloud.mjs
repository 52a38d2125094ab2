// What the cloud tests share: the local cloud started by scripts/test.mjs (LINTEL_TEST_CLOUD),
// web SDK clients connected to its emulators, and the Admin SDK for looking behind the rules.
import { createHash, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { initializeApp } from 'firebase/app';
import { connectAuthEmulator, createUserWithEmailAndPassword, getAuth } from 'firebase/auth';
import { connectFunctionsEmulator, getFunctions, httpsCallable } from 'firebase/functions';
import { connectFirestoreEmulator, getFirestore } from 'firebase/firestore';

export const settings = JSON.parse(fs.readFileSync(process.env.LINTEL_TEST_CLOUD, 'utf8'));
export const emulators = settings.emulators;
export const projectId = settings.firebase.projectId;
export const sha256 = (text) => createHash('sha256').update(text).digest('hex');

process.env.FIRESTORE_EMULATOR_HOST = `${emulators.host}:${emulators.firestore}`;
process.env.FIREBASE_AUTH_EMULATOR_HOST = `${emulators.host}:${emulators.auth}`;
process.env.GCLOUD_PROJECT = projectId;

let admin;
export async function adminDb() {
  if (!admin) {
    const { initializeApp: initAdmin } = await import('firebase-admin/app');
    const { getFirestore: adminFirestore } = await import('firebase-admin/firestore');
    admin = adminFirestore(initAdmin({ projectId }, `admin-${randomUUID()}`));
  }
  return admin;
}

// A web SDK client of its own (its own signed-in user).
export function client() {
  const app = initializeApp(settings.firebase, `client-${randomUUID()}`);
  const auth = getAuth(app);
  connectAuthEmulator(auth, `http://${emulators.host}:${emulators.auth}`, { disableWarnings: true });
  const functions = getFunctions(app, 'us-central1');
  connectFunctionsEmulator(functions, emulators.host, emulators.functions);
  const db = getFirestore(app);
  connectFirestoreEmulator(db, emulators.host, emulators.firestore);
  const call = async (name, data) => (await httpsCallable(functions, name)(data)).data;
  return { app, auth, db, call };
}

// A client signed in as a new account.
export async function signedUp(name = 'user') {
  const c = client();
  const email = `${name}-${randomUUID().slice(0, 8)}@example.com`;
  const { user } = await createUserWithEmailAndPassword(c.auth, email, 'secret-pass');
  return { ...c, user, email };
}

// The callable protocol's failure as [code, message], for assertions.
export async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return [String(e.code).replace(/^functions\//, ''), e.message];
  }
  throw new Error('expected the call to fail');
}
