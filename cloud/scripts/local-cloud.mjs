// The local cloud: the Firebase emulators on loopback, for a demo- project that needs no login
// and no network. Firestore is the Debian package's emulator run on the system Java; Auth,
// Functions and Hosting are firebase-tools' own (JavaScript, nothing is downloaded).
//
//   node scripts/local-cloud.mjs [--config FILE] [--data DIR]
//   node scripts/local-cloud.mjs --check      (exits 3 with a message when it cannot run here)
//   node scripts/local-cloud.mjs --running    (exits 0 when it already answers on its ports)
//
// FILE is a cloud settings file with "emulators" (default local-cloud.json). With --data the
// accounts and documents are loaded from DIR at start and saved back there when stopped
// (SIGINT or SIGTERM) and, for documents, every two minutes. Prints "Local cloud ready" once
// every emulator answers; exits 3 when the Firestore emulator or Java is missing, 1 on any other
// failure, having stopped whatever it had started.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { cloudSettingsFile, emulatorNames, readCloudSettings } from '../settings.mjs';
import { buildHosting } from './build-hosting.mjs';

const cloudDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const firestoreJar =
  process.env.LINTEL_FIRESTORE_EMULATOR_JAR ||
  '/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar';
export const missingEmulatorText =
  'The local cloud needs the Firestore emulator and Java: install the Debian packages ' +
  'google-cloud-cli-firestore-emulator (from Google Cloud\'s apt repository) and ' +
  'default-jre-headless, or name a real Firebase project\'s settings file in ' +
  'LINTEL_FIREBASE_CONFIG.';
const exportEveryMs = 2 * 60 * 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function firestoreEmulatorMissing() {
  if (!fs.existsSync(firestoreJar)) return true;
  return spawnSync('java', ['-version'], { stdio: 'ignore' }).status !== 0;
}

function portFree(host, port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

async function answers(url) {
  try {
    const response = await fetch(url, { signal: AbortSignal.timeout(1000) });
    return response.status < 500;
  } catch {
    return false;
  }
}

async function until(what, check, child, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${what} stopped while starting.`);
    if (Date.now() > end) throw new Error(`${what} did not start within ${timeoutMs / 1000} seconds.`);
    await sleep(100);
  }
}

// Every emulator runs in a process group of its own, so that a Ctrl-C in the terminal reaches
// only this script, which then saves the data and stops them in order. Should this script end
// any other way than by a signal it handles, they are killed with it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function run(command, args, options, log) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, ...options });
  running.add(child);
  child.once('exit', () => running.delete(child));
  child.output = '';
  const keep = (chunk) => {
    child.output = (child.output + chunk).slice(-20000);
    log(chunk);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.ended = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

export async function startLocalCloud({ config = cloudSettingsFile(), data, log = () => {} } = {}) {
  const settings = readCloudSettings(config);
  const e = settings.emulators;
  if (!e) throw new Error(`${config} has no "emulators": it names a real Firebase project.`);
  if (firestoreEmulatorMissing()) {
    const error = new Error(missingEmulatorText);
    error.missing = true;
    throw error;
  }
  for (const name of emulatorNames) {
    if (!(await portFree(e.host, e[name]))) {
      throw new Error(`Port ${e[name]} on ${e.host} (the local cloud's ${name}) is already in use.`);
    }
  }
  const projectId = settings.firebase.projectId;
  const host = e.host;
  const runDir = fs.mkdtempSync(path.join(cloudDir, '.local-'));
  const firebaseJson = path.join(cloudDir, `.firebase-${path.basename(runDir)}.json`);
  const children = [];
  const firestoreData = data && path.join(data, 'firestore');
  const authData = data && path.join(data, 'auth');

  const exportFirestore = async () => {
    if (!firestoreData) return;
    const fresh = `${firestoreData}.new`;
    fs.rmSync(fresh, { recursive: true, force: true });
    fs.mkdirSync(fresh, { recursive: true });
    const response = await fetch(`http://${host}:${e.firestore}/emulator/v1/projects/${projectId}:export`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        database: `projects/${projectId}/databases/(default)`,
        export_directory: fresh,
        export_name: 'firestore_export',
      }),
    });
    if (!response.ok) throw new Error(`Saving the local documents failed: ${await response.text()}`);
    fs.rmSync(firestoreData, { recursive: true, force: true });
    fs.renameSync(fresh, firestoreData);
  };

  let timer;
  const stop = async () => {
    clearInterval(timer);
    const [firestore, tools] = children;
    if (tools && tools.exitCode === null) {
      tools.kill('SIGINT'); // firebase-tools saves the accounts on SIGINT, then exits
      await Promise.race([tools.ended, sleep(15000)]);
      tools.kill('SIGKILL');
    }
    if (firestore && firestore.exitCode === null) {
      await exportFirestore().catch((err) => log(`${err.message}\n`));
      firestore.kill('SIGTERM');
      await Promise.race([firestore.ended, sleep(10000)]);
      firestore.kill('SIGKILL');
    }
    fs.rmSync(runDir, { recursive: true, force: true });
    fs.rmSync(firebaseJson, { force: true });
  };

  try {
    if (data) fs.mkdirSync(data, { recursive: true });
    const publicDir = await buildHosting({ config, out: path.join(runDir, 'public') });
    const project = JSON.parse(fs.readFileSync(path.join(cloudDir, 'firebase.json'), 'utf8'));
    delete project.firestore; // the Firestore emulator runs on its own, below
    project.hosting.public = path.relative(cloudDir, publicDir);
    project.emulators = {
      auth: { host, port: e.auth },
      functions: { host, port: e.functions },
      hosting: { host, port: e.hosting },
      hub: { host, port: e.hub },
      logging: { host, port: e.logging },
      eventarc: { host, port: e.eventarc },
      tasks: { host, port: e.tasks },
      ui: { enabled: false },
      singleProjectMode: true,
    };
    fs.writeFileSync(firebaseJson, JSON.stringify(project, null, 2));

    const seed = firestoreData && path.join(firestoreData, 'firestore_export', 'firestore_export.overall_export_metadata');
    const firestore = run('java', [
      '-Duser.language=en', '-cp', firestoreJar,
      'com.google.cloud.datastore.emulator.firestore.CloudFirestore',
      `--host=${host}`, `--port=${e.firestore}`, `--project_id=${projectId}`,
      `--rules=${path.join(cloudDir, 'firestore.rules')}`,
      ...(seed && fs.existsSync(seed) ? [`--seed_from_export=${seed}`] : []),
    ], {}, log);
    children.push(firestore);
    await until('The Firestore emulator', () => answers(`http://${host}:${e.firestore}/`), firestore, 60000);

    const imported = authData && fs.existsSync(path.join(authData, 'firebase-export-metadata.json'));
    const tools = run(process.execPath, [
      path.join(cloudDir, 'node_modules', 'firebase-tools', 'lib', 'bin', 'firebase.js'),
      'emulators:start', '--only', 'auth,functions,hosting', '--project', projectId,
      '--config', path.basename(firebaseJson),
      ...(imported ? ['--import', authData] : []),
      ...(authData ? ['--export-on-exit', authData] : []),
    ], {
      cwd: cloudDir,
      env: {
        ...process.env,
        FIRESTORE_EMULATOR_HOST: `${host}:${e.firestore}`,
        GCLOUD_PROJECT: projectId,
        NO_UPDATE_NOTIFIER: '1',
        FIREBASE_CLI_DISABLE_UPDATE_CHECK: 'true',
      },
    }, log);
    children.push(tools);
    await until('The Firebase emulators', () => tools.output.includes('All emulators ready'), tools, 120000);
    timer = setInterval(() => exportFirestore().catch((err) => log(`${err.message}\n`)), exportEveryMs);
  } catch (err) {
    await stop();
    const last = children.map((c) => c.output.split('\n').slice(-15).join('\n')).join('\n');
    throw new Error(`${err.message}\n${last}`.trim());
  }
  const ended = Promise.race(children.map((c) => c.ended));
  return { settings, stop, ended };
}

// Whether the local cloud of these settings answers: the hub lists its emulators, and Firestore
// (which runs beside firebase-tools) answers too.
export async function localCloudRunning(config = cloudSettingsFile()) {
  const e = readCloudSettings(config).emulators;
  if (!e) return false;
  try {
    const response = await fetch(`http://${e.host}:${e.hub}/emulators`, { signal: AbortSignal.timeout(1000) });
    const listed = await response.json();
    return ['auth', 'functions', 'hosting'].every((name) => listed[name]) &&
      (await answers(`http://${e.host}:${e.firestore}/`));
  } catch {
    return false;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      config: { type: 'string' },
      data: { type: 'string' },
      verbose: { type: 'boolean' },
      check: { type: 'boolean' },
      running: { type: 'boolean' },
    },
  });
  if (values.check) {
    if (firestoreEmulatorMissing()) {
      console.error(missingEmulatorText);
      process.exit(3);
    }
    process.exit(0);
  }
  if (values.running) process.exit((await localCloudRunning(values.config)) ? 0 : 1);
  delete values.check;
  delete values.running;
  const log = values.verbose ? (chunk) => process.stderr.write(chunk) : () => {};
  let cloud;
  try {
    cloud = await startLocalCloud({ ...values, log });
  } catch (err) {
    console.error(err.message);
    process.exit(err.missing ? 3 : 1);
  }
  let stopping = false;
  const finish = async (code) => {
    if (stopping) return;
    stopping = true;
    await cloud.stop();
    process.exit(code);
  };
  process.on('SIGINT', () => finish(0));
  process.on('SIGTERM', () => finish(0));
  console.log(`Local cloud ready: ${cloud.settings.siteOrigin}`);
  cloud.ended.then(() => {
    if (!stopping) console.error('A local cloud emulator stopped; stopping the others.');
    finish(1);
  });
}
