// The desktop app at rest: 20 linked folders, signed in, the panel open, for 120 s. Measured by
// process accounting on the real app under Xvfb: the CPU time of the app, of every process below
// it (the web engine's) and of the children it waited for (git), against the CPU time of the
// background fetches of the same 120 s run alone by a shell loop (two rounds over the 20
// folders), in the same run. Git runs are counted by a wrapper first on PATH.
//
//   node bench/desktop/idle_bench.mjs BUILD_DIR [SECONDS]
// (needs the test-cloud build, lintel-docs-testcloud, for a signed-in panel without a network)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Desktop, sleep } from '../../tests/desktop/desktop_env.mjs';
import { connectPage, fakePrograms, gitRuns, signIn, startApp, writeConfig } from './signed_in.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(top, 'build'));
const seconds = Number(process.argv[3] ?? 120);
const app = path.join(build, 'bin', 'lintel-docs-testcloud');
const folders = 20;
const tick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const desktop = new Desktop();
const { env, root } = desktop;
const sh = (cmd, extra = {}) => execFileSync('sh', ['-c', cmd], { cwd: root, env: { ...env, ...extra }, encoding: 'utf8' });

// What a process of the app's tree is: the app itself, or a web engine process by its --type.
function kindOf(pid, rootPid) {
  if (pid === rootPid) return 'app';
  try {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='));
    const utility = args.find((a) => a.startsWith('--utility-sub-type='));
    if (type) return `${type.slice(7)}${utility ? `:${utility.split('.').pop()}` : ''}`;
    return path.basename(args[0] || String(pid));
  } catch {
    return String(pid);
  }
}

// CPU ticks of the process tree under pid: user and system time of each process (own) and of
// the children each has waited for (waited), by process.
function treeCpu(rootPid) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      // After the name: state ppid ... utime(12) stime(13) cutime(14) cstime(15), 0-based here.
      stats.set(+entry, { ppid: +f[1], own: +f[11] + +f[12], waited: +f[13] + +f[14] });
    } catch {
      // gone meanwhile
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, s] of stats) if (s.ppid === tree[i]) tree.push(pid);
  }
  const byPid = new Map(tree.filter((pid) => stats.has(pid)).map((pid) => [pid, { ...stats.get(pid), kind: kindOf(pid, rootPid) }]));
  const ticks = [...byPid.values()].reduce((sum, s) => sum + s.own + s.waited, 0);
  return { cpu: ticks / tick, processes: tree.length, byPid };
}

// Where the CPU went between two readings: each process's own time, and the time of the
// children it waited for (git, for the app), in CPU seconds.
function breakdown(before, after) {
  const parts = {};
  const add = (name, ticks) => ticks && (parts[name] = (parts[name] ?? 0) + ticks / tick);
  for (const [pid, s] of after.byPid) {
    const b = before.byPid.get(pid) ?? { own: 0, waited: 0 };
    add(s.kind, s.own - b.own);
    add(`${s.kind} children`, s.waited - b.waited);
  }
  return Object.entries(parts).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');
}

try {
  await desktop.up();
  const gitConfig = path.join(root, 'gitconfig');
  fs.writeFileSync(gitConfig, '[init]\n\tdefaultBranch = main\n[user]\n\tname = Bench\n\temail = bench@example.com\n');
  env.GIT_CONFIG_GLOBAL = gitConfig;
  sh(`git init -q --bare remote.git && git clone -q remote.git seed 2>/dev/null && cd seed &&
      for i in $(seq 1 50); do echo "# Doc $i" > doc$i.md; done && git add -A && git commit -q -m seed &&
      git push -q origin HEAD:main`);
  const list = [];
  for (let i = 0; i < folders; i++) {
    const f = path.join(root, 'folders', `p${i}`);
    sh(`git clone -q remote.git ${f} 2>/dev/null`);
    list.push(f);
  }

  const fake = fakePrograms(root, env);
  const { log, realGit } = fake;
  writeConfig(env, list, 'auto');

  const { child, port } = await startApp(desktop, app, { PATH: fake.path });
  const { browser, page } = await connectPage(port);
  await signIn(page);
  // Disconnect the debugger, then let start-up settle: the first pulls, and the refresh after the
  // second round of fetches, which reads again what the pulls changed.
  await browser.close();
  await sleep(70000);

  const before = treeCpu(child.pid);
  const runsBefore = gitRuns(log);
  await sleep(seconds * 1000);
  const after = treeCpu(child.pid);
  const runsAfter = gitRuns(log);
  const runs = {};
  for (const [k, v] of Object.entries(runsAfter)) if (v - (runsBefore[k] ?? 0)) runs[k] = v - (runsBefore[k] ?? 0);
  const total = Object.values(runs).reduce((a, b) => a + b, 0);
  const fetches = runs.fetch ?? 0;
  process.kill(-child.pid, 'SIGTERM');
  await Promise.race([child.exited, sleep(5000)]);

  // The baseline: the same number of fetch rounds over the folders, alone.
  const rounds = Math.max(1, Math.round(seconds / 60));
  const out = execFileSync('bash', ['-c',
    `for r in $(seq 1 ${rounds}); do for f in ${list.join(' ')}; do (cd "$f" && GIT_TERMINAL_PROMPT=0 ${realGit} fetch --quiet --prune); done; done; times`],
  { env, encoding: 'utf8' });
  const [, children] = out.trim().split('\n');
  const [u, s] = children.split(/\s+/).map((t) => {
    const m = t.match(/(\d+)m([\d.]+)s/);
    return +m[1] * 60 + +m[2];
  });
  const baseline = u + s;
  const app_cpu = after.cpu - before.cpu;
  console.log(`idle ${seconds} s, ${folders} linked folders, panel open: CPU of the app and its processes (${after.processes}) ${app_cpu.toFixed(2)} s`);
  console.log(`  by process: ${breakdown(before, after)}`);
  console.log(`  ${rounds * folders} background fetches alone: ${baseline.toFixed(2)} CPU-s; ratio ${(app_cpu / baseline).toFixed(2)}`);
  console.log(`  git runs: ${total} (${(total / (seconds / 60)).toFixed(1)} per minute; fetches ${(fetches / (seconds / 60)).toFixed(1)} per minute) ${JSON.stringify(runs)}`);
} finally {
  desktop.down();
}
