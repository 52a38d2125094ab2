// The trigger tool's cost against the size of the project, each figure from one run:
//   - one document's evaluation (its front matter edited) at 10,000 documents ÷ at 100, the two
//     sizes interleaved run by run; the tool's work should follow the change, not the project;
//   - the same evaluation's parts: a bare `node -e 0` start against the tool at 100 documents;
//   - the bytes `git push` sends to a bare remote for that edit at 10,000 documents (the edited
//     document plus the rewritten shard of `.lintel/_var_snapshot/`), counted at the receiving end.
//
//   node bench/tool_bench.mjs [RUNS] [CLI]
// The tool runs as the desktop core runs it: a fresh `node` process per evaluation, with
// NODE_EXTRA_CA_CERTS emptied as the core does.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] ?? 21);
const cli = path.resolve(process.argv[3] ?? path.join(top, 'tool', 'cli.js'));
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-tool-bench-'));
const env = {
    ...process.env,
    NODE_EXTRA_CA_CERTS: '',
    HOME: root,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: path.join(root, 'gitconfig'),
};
fs.writeFileSync(env.GIT_CONFIG_GLOBAL, '[init]\n\tdefaultBranch = main\n[user]\n\tname = Bench\n\temail = bench@example.com\n');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env, encoding: 'utf8' });
const doc = (i, status) => `---\ntitle: Document ${i}\nstatus: ${status}\n---\n# Document ${i}\n\nSome text.\n`;

// A project of n documents in 50 folders, with one variable trigger and a seeded snapshot.
function make_project(name, n) {
    const dir = path.join(root, name);
    for (let i = 0; i < n; i++) {
        const sub = path.join(dir, 'docs', `s${i % 50}`);
        fs.mkdirSync(sub, { recursive: true });
        fs.writeFileSync(path.join(sub, `doc${i}.md`), doc(i, 'draft'));
    }
    fs.mkdirSync(path.join(dir, '.lintel'), { recursive: true });
    fs.writeFileSync(path.join(dir, '.lintel', 'triggers.json'), JSON.stringify({
        triggers: [{ id: 'status', paths: ['docs/**/*.md'], fire: 'publish', when: { variable: 'status' } }],
    }));
    tool('seed-snapshot', dir);
    return dir;
}

function tool(...args) {
    const r = spawnSync(process.execPath, [cli, ...args], { env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`cli.js ${args.join(' ')}: ${r.stdout}${r.stderr}`);
    return r.stdout;
}

function timed(program, args) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(program, args, { env });
    if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
}

// Edits document 1's front matter and evaluates it; milliseconds of the tool's process.
function edit_and_evaluate(dir, round) {
    fs.writeFileSync(path.join(dir, 'docs', 's1', 'doc1.md'), doc(1, `round ${round}`));
    return timed(process.execPath, [cli, 'evaluate-project', '--root', dir, '--paths', 'docs/s1/doc1.md', '--commit', '']);
}

function scaling() {
    const small = make_project('p100', 100);
    const large = make_project('p10000', 10000);
    const shards = path.join(large, '.lintel', '_var_snapshot');
    const sizes = fs.readdirSync(shards).map((name) => fs.statSync(path.join(shards, name)).size / 1024);
    const snapshot_kb = sizes.reduce((a, b) => a + b, 0);
    const t = { bare: [], small: [], large: [] };
    for (let i = 0; i < runs; i++) {
        // Alternate the order so that neither size always runs on a warmer machine.
        const order = i % 2 ? ['large', 'small'] : ['small', 'large'];
        for (const which of order) t[which].push(edit_and_evaluate(which === 'small' ? small : large, i));
        t.bare.push(timed(process.execPath, ['-e', '0']));
    }
    const ratio = t.large.map((x, i) => x / t.small[i]);
    console.log(`one document's evaluation, ms:  100 documents ${fmt(t.small)}`);
    console.log(`                                10,000 documents ${fmt(t.large)} (snapshot ${snapshot_kb.toFixed(0)} KB in ${sizes.length} shards)`);
    console.log(`                                ratio 10,000 / 100: median of pairs ${median(ratio).toFixed(2)}`);
    console.log(`node -e 0, ms:                  ${fmt(t.bare)}  tool at 100 / bare node ${(median(t.small) / median(t.bare)).toFixed(2)}`);
}

function push_bytes() {
    const remote = path.join(root, 'remote.git');
    git(root, 'init', '-q', '--bare', remote);
    const work = make_project('pushed', 10000);
    git(work, 'init', '-q');
    git(work, 'add', '-A');
    git(work, 'commit', '-q', '-m', 'seed');
    git(work, 'remote', 'add', 'origin', remote);
    git(work, 'push', '-q', 'origin', 'main');
    // The receiving end copies what it is sent to a file before git-receive-pack reads it.
    const sent = path.join(root, 'sent');
    const receive = path.join(root, 'receive-pack');
    fs.writeFileSync(receive, `#!/bin/sh\ntee -a '${sent}' | git-receive-pack "$@"\n`, { mode: 0o755 });
    const bytes = [];
    for (let i = 0; i < Math.min(runs, 5); i++) {
        fs.rmSync(sent, { force: true });
        edit_and_evaluate(work, i);
        git(work, 'add', '--', 'docs/s1/doc1.md', '.lintel/_var_snapshot.json', '.lintel/_var_snapshot');
        git(work, 'commit', '-q', '-m', 'lintel: sync local edits');
        git(work, 'push', '-q', `--receive-pack=${receive}`, 'origin', 'main');
        bytes.push(fs.statSync(sent).size);
    }
    console.log(`git push of a one-line edit at 10,000 documents, bytes: ${fmt(bytes)}`);
}

try {
    scaling();
    push_bytes();
} finally {
    fs.rmSync(root, { recursive: true, force: true });
}
