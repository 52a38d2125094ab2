// Runs the cloud's tests (test/*.test.mjs) against one local cloud on free loopback ports, then
// stops it. Exits 77 (skipped) when the Firestore emulator or Java is missing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { emulatorNames, localCloudFile } from '../settings.mjs';
import { firestoreEmulatorMissing, missingEmulatorText, startLocalCloud } from './local-cloud.mjs';

const cloudDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Distinct free ports, all held until every one is chosen.
async function freePorts(count) {
  const servers = [];
  for (let i = 0; i < count; i++) {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    servers.push(server);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

if (firestoreEmulatorMissing()) {
  console.log(`Skipped: ${missingEmulatorText}`);
  process.exit(77);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-cloud-test-'));
const settings = JSON.parse(fs.readFileSync(localCloudFile, 'utf8'));
const ports = await freePorts(emulatorNames.length);
settings.emulators = { host: '127.0.0.1', ...Object.fromEntries(emulatorNames.map((n, i) => [n, ports[i]])) };
settings.siteOrigin = `http://127.0.0.1:${settings.emulators.hosting}`;
const file = path.join(dir, 'cloud.json');
fs.writeFileSync(file, JSON.stringify(settings, null, 2));

let log = '';
let cloud;
try {
  cloud = await startLocalCloud({ config: file, log: (chunk) => (log = (log + chunk).slice(-50000)) });
} catch (err) {
  console.error(err.message);
  process.exit(1);
}

const files = process.argv.slice(2);
const tests = spawn(process.execPath, ['--test', '--test-concurrency=3', ...(files.length ? files : ['test/'])], {
  cwd: cloudDir,
  stdio: 'inherit',
  env: { ...process.env, LINTEL_TEST_CLOUD: file, LINTEL_TEST_OUTPUT: path.join(dir, 'output') },
});
const code = await new Promise((resolve) => tests.on('exit', (c) => resolve(c ?? 1)));
await cloud.stop();
if (code !== 0) console.error(`--- local cloud output (last part) ---\n${log.slice(-8000)}`);
fs.rmSync(dir, { recursive: true, force: true });
process.exit(code);
