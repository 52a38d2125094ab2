// The Firestore rules: a user reaches only projects whose ownerUid is theirs, cannot hand one to
// someone else, reads the trigger runs of their own projects only, and never reaches the desktop
// auth codes or the failure counters.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { assertFails, assertSucceeds, initializeTestEnvironment } from '@firebase/rules-unit-testing';
import {
  addDoc, collection, deleteDoc, doc, getDoc, getDocs, query, setDoc, setLogLevel, updateDoc, where,
} from 'firebase/firestore';
import { emulators, projectId } from './cloud.mjs';

// Each denied write is also logged by the SDK; the assertions say it already.
setLogLevel('silent');

let env;
const ada = () => env.authenticatedContext('rules-ada').firestore();
const bob = () => env.authenticatedContext('rules-bob').firestore();
const nobody = () => env.unauthenticatedContext().firestore();

before(async () => {
  env = await initializeTestEnvironment({
    projectId,
    firestore: {
      host: emulators.host,
      port: emulators.firestore,
      rules: fs.readFileSync(new URL('../firestore.rules', import.meta.url), 'utf8'),
    },
  });
  await env.withSecurityRulesDisabled(async (context) => {
    const db = context.firestore();
    await setDoc(doc(db, 'projects/rules-p-ada'), { ownerUid: 'rules-ada', name: 'Ada notes', scope: 'personal' });
    await setDoc(doc(db, 'projects/rules-p-bob'), { ownerUid: 'rules-bob', name: 'Bob notes', scope: 'team' });
    await setDoc(doc(db, 'projects/rules-p-ada/triggerRuns/r1'), { fire: 'rebuild' });
    await setDoc(doc(db, 'projects/rules-p-bob/triggerRuns/r1'), { fire: 'rebuild' });
    await setDoc(doc(db, 'desktopAuthCodes/rules-code'), { uid: 'rules-ada' });
    await setDoc(doc(db, 'desktopAuthAttempts/rules-address'), { failures: 1 });
  });
});

after(() => env?.cleanup());

describe('projects', () => {
  test('the owner reads, lists, creates, edits and deletes their own projects', async () => {
    const db = ada();
    await assertSucceeds(getDoc(doc(db, 'projects/rules-p-ada')));
    const own = await assertSucceeds(getDocs(query(collection(db, 'projects'), where('ownerUid', '==', 'rules-ada'))));
    assert.deepEqual(own.docs.map((d) => d.id), ['rules-p-ada']);
    const created = await assertSucceeds(addDoc(collection(db, 'projects'), {
      ownerUid: 'rules-ada', name: 'New', githubRepo: 'ada/new', scope: 'team',
    }));
    await assertSucceeds(updateDoc(created, { name: 'Renamed', githubRepo: 'ada/renamed' }));
    await assertSucceeds(deleteDoc(created));
  });

  test("every read and write of another user's project is denied", async () => {
    const theirs = (db) => doc(db, 'projects/rules-p-bob');
    const cases = {
      'get': (db) => getDoc(theirs(db)),
      'list everything': (db) => getDocs(collection(db, 'projects')),
      'query by their uid': (db) => getDocs(query(collection(db, 'projects'), where('ownerUid', '==', 'rules-bob'))),
      'create in their name': (db) => addDoc(collection(db, 'projects'), { ownerUid: 'rules-bob', name: 'Planted' }),
      'update': (db) => updateDoc(theirs(db), { name: 'Taken' }),
      'update taking ownership': (db) => updateDoc(theirs(db), { ownerUid: 'rules-ada' }),
      'overwrite': (db) => setDoc(theirs(db), { ownerUid: 'rules-ada', name: 'Taken' }),
      'delete': (db) => deleteDoc(theirs(db)),
      'read their runs': (db) => getDocs(collection(db, 'projects/rules-p-bob/triggerRuns')),
    };
    for (const [what, attempt] of Object.entries(cases)) {
      await assert.doesNotReject(assertFails(attempt(ada())), what);
    }
    let unchanged;
    await env.withSecurityRulesDisabled(async (c) => {
      unchanged = (await getDoc(doc(c.firestore(), 'projects/rules-p-bob'))).data();
    });
    assert.deepEqual(unchanged, { ownerUid: 'rules-bob', name: 'Bob notes', scope: 'team' });
  });

  test('the owner cannot give a project away or store a malformed one', async () => {
    const cases = {
      'hand over': (db) => updateDoc(doc(db, 'projects/rules-p-ada'), { ownerUid: 'rules-bob' }),
      'drop the owner': (db) => setDoc(doc(db, 'projects/rules-p-ada'), { name: 'Ada notes' }),
      'no name': (db) => addDoc(collection(db, 'projects'), { ownerUid: 'rules-ada' }),
      'empty name': (db) => addDoc(collection(db, 'projects'), { ownerUid: 'rules-ada', name: '' }),
      'unknown scope': (db) => addDoc(collection(db, 'projects'), { ownerUid: 'rules-ada', name: 'X', scope: 'world' }),
      'repository not a text': (db) => addDoc(collection(db, 'projects'), { ownerUid: 'rules-ada', name: 'X', githubRepo: 3 }),
    };
    for (const [what, attempt] of Object.entries(cases)) {
      await assert.doesNotReject(assertFails(attempt(ada())), what);
    }
  });

  test('signed out, nothing is readable or writable', async () => {
    await assertFails(getDoc(doc(nobody(), 'projects/rules-p-ada')));
    await assertFails(getDocs(query(collection(nobody(), 'projects'), where('ownerUid', '==', 'rules-ada'))));
    await assertFails(addDoc(collection(nobody(), 'projects'), { ownerUid: 'rules-ada', name: 'X' }));
  });
});

describe('trigger runs, codes and counters', () => {
  test("runs are readable by the project's owner only, and written by the functions alone", async () => {
    await assertSucceeds(getDocs(collection(ada(), 'projects/rules-p-ada/triggerRuns')));
    await assertFails(getDocs(collection(bob(), 'projects/rules-p-ada/triggerRuns')));
    await assertFails(addDoc(collection(ada(), 'projects/rules-p-ada/triggerRuns'), { fire: 'forged' }));
    await assertFails(updateDoc(doc(ada(), 'projects/rules-p-ada/triggerRuns/r1'), { fire: 'forged' }));
    await assertFails(deleteDoc(doc(ada(), 'projects/rules-p-ada/triggerRuns/r1')));
  });

  test('desktop auth codes and failure counters are closed to every client', async () => {
    for (const db of [ada(), nobody()]) {
      await assertFails(getDoc(doc(db, 'desktopAuthCodes/rules-code')));
      await assertFails(getDocs(collection(db, 'desktopAuthCodes')));
      await assertFails(setDoc(doc(db, 'desktopAuthCodes/forged'), { uid: 'rules-ada' }));
      await assertFails(getDoc(doc(db, 'desktopAuthAttempts/rules-address')));
      await assertFails(deleteDoc(doc(db, 'desktopAuthAttempts/rules-address')));
    }
  });
});
