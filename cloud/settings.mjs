// The cloud settings the desktop page and the web site are built with: a JSON file holding the
// Firebase web app configuration and the site origin, plus, for the local cloud only, the
// emulators' loopback ports. local-cloud.json beside this file is the default; a build names a
// real project's file through LINTEL_FIREBASE_CONFIG.
//
//   { "firebase": { "apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId", "appId" },
//     "siteOrigin": "https://example.web.app",
//     "emulators": { "host": "127.0.0.1", "hosting", "auth", "firestore", "functions", "hub", "logging", "eventarc", "tasks" } }
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const localCloudFile = fileURLToPath(new URL('./local-cloud.json', import.meta.url));
export const emulatorNames = ['hosting', 'auth', 'firestore', 'functions', 'hub', 'logging', 'eventarc', 'tasks'];

export function cloudSettingsFile() {
  return process.env.LINTEL_FIREBASE_CONFIG || localCloudFile;
}

// The checked settings, or an Error whose message names the file and what is wrong.
export function parseCloudSettings(value, file = 'the cloud settings') {
  const fail = (what) => {
    throw new Error(`${file}: ${what}`);
  };
  if (!value || typeof value !== 'object') fail('expected a JSON object');
  const firebase = value.firebase;
  if (!firebase || typeof firebase !== 'object') fail('"firebase" must be the web app configuration object');
  for (const key of ['apiKey', 'authDomain', 'projectId', 'appId']) {
    if (typeof firebase[key] !== 'string' || !firebase[key]) fail(`"firebase.${key}" must be a non-empty text`);
  }
  let origin;
  try {
    origin = new URL(value.siteOrigin);
  } catch {
    fail('"siteOrigin" must be the web site\'s address, such as https://example.web.app');
  }
  if (!/^https?:$/.test(origin.protocol) || origin.origin !== value.siteOrigin.replace(/\/$/, '')) {
    fail('"siteOrigin" must be an http or https origin without a path');
  }
  let emulators = null;
  if (value.emulators !== undefined) {
    const e = value.emulators;
    if (!e || typeof e !== 'object' || !['127.0.0.1', 'localhost'].includes(e.host)) {
      fail('"emulators.host" must be 127.0.0.1 or localhost');
    }
    for (const name of emulatorNames) {
      if (!Number.isInteger(e[name]) || e[name] < 1 || e[name] > 65535) fail(`"emulators.${name}" must be a port number`);
    }
    if (!firebase.projectId.startsWith('demo-')) fail('the local cloud needs a "demo-" project id');
    emulators = Object.fromEntries(['host', ...emulatorNames].map((k) => [k, e[k]]));
  }
  return { firebase: { ...firebase }, siteOrigin: origin.origin, emulators };
}

export function readCloudSettings(file = cloudSettingsFile()) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`Cannot read the cloud settings ${file}: ${e.message}`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(`${file} is not valid JSON: ${e.message}`);
  }
  return parseCloudSettings(value, file);
}
