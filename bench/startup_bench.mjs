// Start-up to the first answer of lintel-docs-headless with 20 and with 100 linked folders,
// against the same git runs made one after another by a shell loop, measured in the same run
// (medians of interleaved pairs).
//
// The git runs of a start-up are recorded once by a wrapper first on PATH (arguments and working
// folder of each run until the first answer), then replayed by `sh` with the real git; the
// ratio is start-up time (without the wrapper) ÷ replay time. As start-up leaves out runs that
// would change nothing, that baseline shrinks with it; the second baseline stays the same work
// whatever start-up does: each folder's preparation as a script would do it, one git run per
// step (the journal put back, the tracked files listed, the merge driver's settings read, the
// status read).
//
//   node bench/startup_bench.mjs BUILD_DIR [RUNS]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(top, 'build'));
const runs = Number(process.argv[3] ?? 7);
const headless = path.join(build, 'bin', 'lintel-docs-headless');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-startup-bench-'));
const env = {
  PATH: process.env.PATH,
  HOME: path.join(root, 'home'),
  LC_ALL: 'C',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: path.join(root, 'gitconfig'),
};
fs.mkdirSync(env.HOME);
fs.writeFileSync(env.GIT_CONFIG_GLOBAL, '[init]\n\tdefaultBranch = main\n[user]\n\tname = Bench\n\temail = bench@example.com\n');
const sh = (cmd, cwd = root) => execFileSync('sh', ['-c', cmd], { cwd, env, encoding: 'utf8' });
const realGit = sh('command -v git').trim();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

// The wrapper logs one NUL-separated record per run, the folder and then each argument, in one
// write (runs may start at the same time).
const fakebin = path.join(root, 'fakebin');
fs.mkdirSync(fakebin);
const log = path.join(root, 'git.log');
const end = '<end of run>';
fs.writeFileSync(path.join(fakebin, 'git'), `#!/bin/sh
printf '%s\\0' "$PWD" "$@" '${end}' >> "${log}"
exec ${realGit} "$@"
`, { mode: 0o755 });

function makeFolders(n) {
  sh(`rm -rf remote.git seed && git init -q --bare remote.git && git clone -q remote.git seed 2>/dev/null &&
      cd seed && for i in $(seq 1 20); do echo "# Doc $i" > doc$i.md; done &&
      git add -A && git commit -q -m seed && git push -q origin HEAD:main`);
  const folders = [];
  for (let i = 0; i < n; i++) {
    const f = path.join(root, `f${n}`, `p${i}`);
    if (!fs.existsSync(f)) sh(`git clone -q remote.git ${f} 2>/dev/null`);
    folders.push(f);
  }
  return folders;
}

function writeConfig(configDir, folders) {
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects: folders.map((folder, i) => ({
      id: `p${i}`, name: `P${i}`, folder, github_repo: `o/p${i}`, team: false, sync_mode: 'auto', debounce_ms: 300000,
    })),
  }));
}

// Milliseconds from spawning the host to its answer to list_projects, and the git runs made by
// then (from the wrapper's log).
async function startUp(configDir, record = false) {
  fs.writeFileSync(log, '');
  const t0 = performance.now();
  const child = spawn(headless, [], {
    env: { ...env, PATH: record ? `${fakebin}:${env.PATH}` : env.PATH, LINTEL_CONFIG_DIR: configDir },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  child.stdin.write('{"id":1,"command":"list_projects"}\n');
  let out = '';
  const ms = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('"id":1')) resolve(performance.now() - t0);
    });
    child.on('exit', () => reject(new Error(`the host ended early:\n${out}`)));
  });
  const text = fs.readFileSync(log, 'utf8');
  child.stdin.end();
  child.kill('SIGKILL');
  await new Promise((r) => child.on('exit', r));
  const records = text.split(`${end}\0`).filter(Boolean).map((r) => r.split('\0').slice(0, -1));
  return { ms, records };
}

const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;

function replayScript(records) {
  return records.map(([cwd, ...args]) => `cd ${quote(cwd)} && ${realGit} ${args.map(quote).join(' ')} >/dev/null 2>&1`).join('\n') + '\n';
}

function byHandScript(folders) {
  const steps = [
    ['restore', '--source=HEAD', '--worktree', '--staged', '--', '.lintel/_history.json'],
    ['ls-files', '-z'],
    ['config', '--local', '--get-regexp', '^merge\\.lintel-snapshot\\.'],
    ['status', '--porcelain=v2', '--branch', '--ahead-behind'],
  ];
  return folders.flatMap((f) => steps.map((args) => [f, ...args]));
}

function replay(script) {
  const file = path.join(root, 'replay.sh');
  fs.writeFileSync(file, script);
  const t0 = performance.now();
  try {
    execFileSync('sh', [file], { env, stdio: 'ignore' });
  } catch {
    // a failing run in the list fails the same way for the host
  }
  return performance.now() - t0;
}

try {
  for (const n of [20, 100]) {
    const folders = makeFolders(n);
    const configDir = path.join(root, `config${n}`);
    writeConfig(configDir, folders);
    // The first start-up does one-time work (the ignore rules' commit); then the page cache is
    // warm. The wrapper costs a shell per run, so the runs are recorded once and timed without
    // it. Those up to the answer may include the first runs of the engine's first pass.
    await startUp(configDir);
    const { records } = await startUp(configDir, true);
    const script = replayScript(records);
    const counted = records.length;
    const kinds = {};
    for (const [, ...args] of records) {
      const sub = args.filter((a, i) => a !== '-c' && args[i - 1] !== '-c')[0];
      kinds[sub] = (kinds[sub] ?? 0) + 1;
    }
    const byHand = replayScript(byHandScript(folders));
    const ours = [], base = [], hand = [];
    for (let i = 0; i < runs; i++) {
      ours.push((await startUp(configDir)).ms);
      base.push(replay(script));
      hand.push(replay(byHand));
    }
    console.log(`${n} folders: git runs until the first answer: ${JSON.stringify(kinds)}`);
    console.log(`${n} folders: start-up to first answer, ms ${fmt(ours)}; the same ${counted} git runs in a shell loop, ms ${fmt(base)}; ratio ${(median(ours) / median(base)).toFixed(2)}`);
    console.log(`${n} folders: the same start-up ÷ each folder's preparation by hand (${4 * n} git runs), ms ${fmt(hand)}; ratio ${(median(ours) / median(hand)).toFixed(2)}`);
  }
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
