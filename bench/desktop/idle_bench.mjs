// The desktop app at rest: 20 linked folders, signed in, the panel open, for 120 s. Measured by
// process accounting on the real app under Xvfb: the CPU time of the app, of every process below
// it (the web engine's) and of the children it waited for (git), against the CPU time of the
// background fetches of the same 120 s run alone by a shell loop (two rounds over the 20
// folders), in the same run. Git runs are counted by a wrapper first on PATH.
//
//   node bench/desktop/idle_bench.mjs BUILD_DIR [SECONDS]
// (needs the test-cloud build, lintel-docs-testcloud, for a signed-in panel without a network)
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Desktop, freePort, sleep, waitFor } from '../../tests/desktop/desktop_env.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(top, 'build'));
const seconds = Number(process.argv[3] ?? 120);
const app = path.join(build, 'bin', 'lintel-docs-testcloud');
const { chromium } = createRequire(path.join(top, 'frontend', 'package.json'))('playwright-core');
const identifier = 'app.linteldocs.desktop';
const folders = 20;
const tick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const desktop = new Desktop();
const { env, root } = desktop;
const sh = (cmd, extra = {}) => execFileSync('sh', ['-c', cmd], { cwd: root, env: { ...env, ...extra }, encoding: 'utf8' });

// CPU seconds of the process tree under pid: user and system time of each process and of the
// children each has waited for.
function treeCpu(rootPid) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      // After the name: state ppid ... utime(12) stime(13) cutime(14) cstime(15), 0-based here.
      stats.set(+entry, { ppid: +f[1], ticks: +f[11] + +f[12] + +f[13] + +f[14] });
    } catch {
      // gone meanwhile
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, s] of stats) if (s.ppid === tree[i]) tree.push(pid);
  }
  return { cpu: tree.reduce((sum, pid) => sum + (stats.get(pid)?.ticks ?? 0), 0) / tick, processes: tree.length };
}

function gitRuns(log) {
  const kinds = {};
  for (const line of fs.readFileSync(log, 'utf8').split('\n').filter(Boolean)) {
    const args = line.split('\0').filter(Boolean);
    const sub = args.filter((a, i) => a !== '-c' && args[i - 1] !== '-c')[0] ?? '';
    kinds[sub] = (kinds[sub] ?? 0) + 1;
  }
  return kinds;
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

  const fakebin = path.join(root, 'fakebin');
  fs.mkdirSync(fakebin);
  const log = path.join(root, 'git.log');
  const realGit = sh('command -v git').trim();
  fs.writeFileSync(path.join(fakebin, 'git'),
    `#!/bin/sh\n{ for a in "$@"; do printf '%s\\0' "$a"; done; printf '\\n'; } >> ${log}\nexec ${realGit} "$@"\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'gh'), '#!/bin/sh\n[ "$1 $2" = "auth status" ] && exit 0\nexit 1\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'ssh'), '#!/bin/sh\nexit 255\n', { mode: 0o755 });
  fs.writeFileSync(path.join(fakebin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

  const configDir = path.join(env.XDG_CONFIG_HOME, identifier);
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    preferences: { debounce_ms: 300000, pull_interval_secs: 300, run_on_startup: false },
    projects: list.map((folder, i) => ({ id: `p${i}`, name: `Project ${i}`, folder, github_repo: `o/p${i}`,
      team: false, cloud_project_id: '', sync_mode: 'auto', debounce_ms: 300000 })),
  }));

  const port = await freePort();
  const child = desktop.start(app, [], {
    env: { ...env, PATH: `${fakebin}:${env.PATH}`, QTWEBENGINE_DISABLE_SANDBOX: '1',
      LINTEL_REMOTE_DEBUG_PORT: String(port) },
  });
  const browser = await waitFor('the remote-debugging port', async () => {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    } catch {
      return null;
    }
  }, 60000);
  const page = await waitFor('the page', () => browser.contexts().flatMap((c) => c.pages())[0], 30000);
  page.setDefaultTimeout(30000);
  await page.waitForFunction(() => document.readyState === 'complete' && window.__fakeCloud);
  const user = { uid: 'u-bench', displayName: 'Ada Lovelace', email: 'ada@example.com' };
  await page.evaluate((u) => (window.__fakeCloud.codes = { 'bench-code': u }), user);
  await page.getByRole('textbox', { name: 'Desktop auth code' }).fill('bench-code');
  await page.getByRole('button', { name: 'Redeem code', exact: true }).click();
  await page.getByRole('heading', { name: 'Project 0', level: 1 }).waitFor();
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
  console.log(`  ${rounds * folders} background fetches alone: ${baseline.toFixed(2)} CPU-s; ratio ${(app_cpu / baseline).toFixed(2)}`);
  console.log(`  git runs: ${total} (${(total / (seconds / 60)).toFixed(1)} per minute; fetches ${(fetches / (seconds / 60)).toFixed(1)} per minute) ${JSON.stringify(runs)}`);
} finally {
  desktop.down();
}
