// The local cloud's start-up and memory: time from start to every emulator answering, and the
// PSS of its process tree when idle, against the Firestore emulator alone (the part the Debian
// package brings) started the same way, run alternately.
//
//   node bench/local_cloud.bench.mjs [RUNS]     (default 3)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { emulatorNames, localCloudFile } from '../settings.mjs';
import { firestoreJar, startLocalCloud } from '../scripts/local-cloud.mjs';

const runs = Number(process.argv[2] || 3);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePorts(count) {
  const servers = [];
  for (let i = 0; i < count; i++) {
    const s = net.createServer();
    await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
    servers.push(s);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

// PSS in KiB of a process and its descendants.
function pss(rootPid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(+entry, +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {}
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  let total = 0;
  for (const pid of tree) {
    try {
      total += +fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1];
    } catch {}
  }
  return total;
}

async function answers(url) {
  try {
    return (await fetch(url, { signal: AbortSignal.timeout(1000) })).ok;
  } catch {
    return false;
  }
}

async function firestoreAlone() {
  const [port] = await freePorts(1);
  const started = Date.now();
  const child = spawn('java', ['-Duser.language=en', '-cp', firestoreJar,
    'com.google.cloud.datastore.emulator.firestore.CloudFirestore', '--host=127.0.0.1', `--port=${port}`,
    '--project_id=demo-bench'], { stdio: 'ignore' });
  while (!(await answers(`http://127.0.0.1:${port}/`))) await sleep(50);
  const ms = Date.now() - started;
  await sleep(3000);
  const kib = pss(child.pid);
  child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
  return { ms, kib };
}

async function wholeCloud() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-cloud-bench-'));
  const settings = JSON.parse(fs.readFileSync(localCloudFile, 'utf8'));
  const ports = await freePorts(emulatorNames.length);
  settings.emulators = { host: '127.0.0.1', ...Object.fromEntries(emulatorNames.map((n, i) => [n, ports[i]])) };
  settings.siteOrigin = `http://127.0.0.1:${settings.emulators.hosting}`;
  const file = path.join(dir, 'cloud.json');
  fs.writeFileSync(file, JSON.stringify(settings));
  const started = Date.now();
  const cloud = await startLocalCloud({ config: file });
  const ms = Date.now() - started;
  await sleep(3000);
  const kib = pss(process.pid) - pss0;
  await cloud.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  return { ms, kib };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pss0 = pss(process.pid);
const base = [];
const cloud = [];
for (let i = 0; i < runs; i++) {
  base.push(await firestoreAlone());
  cloud.push(await wholeCloud());
}
const row = (name, xs) =>
  `${name.padEnd(26)} start ${String(median(xs.map((x) => x.ms))).padStart(6)} ms   PSS ${String(Math.round(median(xs.map((x) => x.kib)) / 1024)).padStart(5)} MiB`;
console.log(`${runs} runs each, medians (load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores)`);
console.log(row('Firestore emulator alone', base));
console.log(row('whole local cloud', cloud));
console.log(`ratio: start ${(median(cloud.map((x) => x.ms)) / median(base.map((x) => x.ms))).toFixed(2)}, ` +
  `PSS ${(median(cloud.map((x) => x.kib)) / median(base.map((x) => x.kib))).toFixed(2)}`);
