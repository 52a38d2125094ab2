#!/usr/bin/env node
// The seeded two-computer fault test.
//
// Two clones of one bare remote, each linked in its own lintel-docs-headless with the engine
// running and a short quiet period (LINTEL_QUIET_PERIOD_MS). A script drawn from the seed edits
// both sides the way people do (appends, rewrites, new files, deletions, renames, editor saves
// through a temporary file), kills either host (alone, or together with its git child, as a
// crash or a forced quit does) and starts it again, and takes the remote away for a while. Then
// it settles as a user would: list the conflicts, keep "mine" for each, Sync, and again until both
// computers agree. The oracle:
//   - every version a user left in a file is in the remote's history (any commit, any path) or
//     was shown in a conflict, unless that user wrote over it or deleted it later, wherever git
//     had moved it meanwhile (a pulled rename takes an uncommitted edit along to the new name);
//   - no commit in the remote's history adds conflict markers (the simulated users never type any);
//   - both clones and the remote hold the same commit and clean work trees;
//   - no lock git takes (index.lock, HEAD.lock, a ref's lock, ...), stopped rebase or merge is
//     left behind in either clone;
//   - no host died unless the script killed it, and each ends with status 0 when asked to.
//
//   node two_computers.mjs --headless PATH [--seeds 1,2,5-9] [--jobs N] [--steps N]
//                          [--quiet-ms N] [--report-only 3,4] [--keep | --keep-failures]
//                          [--verbose]
//
// The remote stands for GitHub: it is taken away by pointing the clones' URL at a missing folder,
// never by moving it from under the git serving a push, and kills hit only the host and the git
// children it runs in its clone, never the receive-pack or upload-pack serving them (a real
// remote's server is not on this computer; one killed here would leave the remote's own locks).
//
// Prints one line per seed and a table of figures; exits 1 when a seed outside --report-only
// failed. --keep leaves every seed's folder in place, --keep-failures those of failing seeds.
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const PROJECT = 'docs';
const SLUG = 'acme/docs';
const GITHUB_URL = `https://github.com/${SLUG}.git`;
const MARKER_START = '<<<<<<< ';
const MARKER_END = '>>>>>>> ';

// ---- options ---------------------------------------------------------------------------------

function parse_list(text) {
    const out = [];
    for (const part of String(text).split(',').filter(Boolean)) {
        const m = /^(\d+)-(\d+)$/.exec(part);
        if (m) {
            for (let i = Number(m[1]); i <= Number(m[2]); ++i) out.push(i);
        } else {
            out.push(Number(part));
        }
    }
    return out;
}

function parse_args(argv) {
    const opts = { seeds: [1], jobs: 1, steps: 40, quiet_ms: 1200, report_only: [], keep: false, keep_failures: false,
        verbose: false, json: false, headless: process.env.LINTEL_HEADLESS || '' };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const next = () => argv[++i];
        if (a === '--headless') opts.headless = next();
        else if (a === '--seeds') opts.seeds = parse_list(next());
        else if (a === '--jobs') opts.jobs = Math.max(1, Number(next()));
        else if (a === '--steps') opts.steps = Number(next());
        else if (a === '--quiet-ms') opts.quiet_ms = Number(next());
        else if (a === '--report-only') opts.report_only = parse_list(next());
        else if (a === '--keep') opts.keep = true;
        else if (a === '--keep-failures') opts.keep_failures = true;
        else if (a === '--verbose') opts.verbose = true;
        else if (a === '--json') opts.json = true;
        else throw new Error(`unknown option ${a}`);
    }
    if (!opts.headless) throw new Error('--headless PATH is needed');
    return opts;
}

// ---- small helpers ---------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A small seeded generator (mulberry32): the same seed gives the same script.
function rng_of(seed) {
    let a = (seed * 2654435761) >>> 0;
    const next = () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    return {
        next,
        int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
        pick: (list) => list[Math.floor(next() * list.length)],
        chance: (p) => next() < p,
        weighted(table) {
            const total = table.reduce((s, [w]) => s + w, 0);
            let r = next() * total;
            for (const [w, value] of table) {
                if ((r -= w) < 0) return value;
            }
            return table[table.length - 1][1];
        },
    };
}

function git(env, cwd, args, allow_failure = false) {
    const r = spawnSync('git', args, { cwd, env, encoding: 'utf8', maxBuffer: 64 << 20 });
    if (r.status !== 0 && !allow_failure) {
        throw new Error(`git ${args.join(' ')} in ${cwd}: ${r.stdout}${r.stderr}`);
    }
    return { ok: r.status === 0, out: r.stdout || '', err: r.stderr || '' };
}

function write(file, text) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
}

function read_or_null(file) {
    try {
        return fs.readFileSync(file, 'utf8');
    } catch (_) {
        return null;
    }
}

const has_markers = (text) =>
    text.split('\n').some((line) => line.startsWith(MARKER_START) || line.startsWith(MARKER_END));

// The files below `top` (paths relative to it, sorted) that `keep` takes, walking only into the
// folders `enter` allows; both are given the entry and its relative path.
function files_below(top, enter, keep) {
    const out = [];
    const walk = (dir, rel) => {
        let entries;
        try {
            entries = fs.readdirSync(dir, { withFileTypes: true });
        } catch (_) {
            return;
        }
        for (const e of entries) {
            const r = rel ? `${rel}/${e.name}` : e.name;
            if (e.isDirectory()) {
                if (enter(e, rel)) walk(path.join(dir, e.name), r);
            } else if (keep(e)) {
                out.push(r);
            }
        }
    };
    walk(top, '');
    return out.sort();
}

// The files a user would open in the folder: documents and notes, not git's or the tool's.
function user_files(folder) {
    return files_below(
        folder,
        (e) => !e.name.startsWith('.'),
        (e) => !e.name.startsWith('.') && e.isFile() && /\.(md|txt)$/.test(e.name),
    );
}

// Every lock file git left in a repository's state folder ("<file>.lock" beside the file it
// rewrites; no ref may be named so), relative to it. The loose objects are not walked.
function locks_in(git_dir) {
    return files_below(
        git_dir,
        (e, rel) => rel !== 'objects' || e.name === 'info' || e.name === 'pack',
        (e) => e.name.endsWith('.lock'),
    );
}

function inside(file, folder) {
    return file === folder || file.startsWith(`${folder}/`);
}

function link_or_empty(link) {
    try {
        return fs.readlinkSync(link);
    } catch (_) {
        return '';
    }
}

// ---- one host --------------------------------------------------------------------------------

class Host {
    constructor(run, name) {
        this.run = run;
        this.name = name;
        this.config_dir = path.join(run.root, `config-${name}`);
        this.folder = path.join(run.root, name);
        fs.mkdirSync(this.config_dir, { recursive: true });
        this.child = null;
        this.starts = 0;
    }

    get up() {
        return this.child !== null;
    }

    start() {
        const child = spawn(this.run.opts.headless, [], {
            env: { ...this.run.env, LINTEL_CONFIG_DIR: this.config_dir },
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        this.starts += 1;
        const state = { child, pending: new Map(), next_id: 1, expected_exit: false, stderr: '',
            listeners: new Set(), exited: null };
        state.exited = new Promise((resolve) => {
            child.on('exit', (code, signal) => {
                for (const { reject } of state.pending.values()) reject(new Error('host exited'));
                state.pending.clear();
                if (!state.expected_exit) {
                    this.run.crash(`${this.name} exited by itself (status ${code}, signal ${signal})` +
                        (state.stderr ? `: ${state.stderr.slice(-400)}` : ''));
                }
                if (this.state === state) {
                    this.child = null;
                }
                resolve({ code, signal });
            });
        });
        child.stdin.on('error', () => {});
        child.stderr.on('data', (chunk) => {
            state.stderr += chunk;
            if (/Sanitizer|runtime error|terminate called/.test(state.stderr)) {
                this.run.crash(`${this.name} reported: ${state.stderr.slice(-400)}`);
            }
        });
        readline.createInterface({ input: child.stdout }).on('line', (line) => {
            let msg;
            try {
                msg = JSON.parse(line);
            } catch (_) {
                this.run.crash(`${this.name} printed a line that is not JSON: ${line}`);
                return;
            }
            if (msg && typeof msg === 'object' && 'id' in msg && state.pending.has(msg.id)) {
                const { resolve } = state.pending.get(msg.id);
                state.pending.delete(msg.id);
                resolve(msg);
            }
            if (msg && (msg.event === 'status' || msg.notification || 'id' in msg)) {
                this.run.log(`${this.name} < ${line.slice(0, 300)}`);
            }
            for (const l of state.listeners) l(msg);
        });
        this.child = child;
        this.state = state;
        this.run.log(`${this.name}: started (pid ${child.pid})`);
    }

    // Sends a command and waits for its answer; a host that does not answer in time is stuck.
    call(command, args = {}, timeout_ms = 90000) {
        const state = this.state;
        if (!this.child) return Promise.resolve(null);
        const id = state.next_id++;
        return new Promise((resolve) => {
            const timer = setTimeout(() => {
                state.pending.delete(id);
                this.run.note_hang(`${this.name}: no answer to ${command} within ${timeout_ms} ms`);
                resolve(null);
            }, timeout_ms);
            state.pending.set(id, {
                resolve: (msg) => {
                    clearTimeout(timer);
                    resolve(msg);
                },
                reject: () => {
                    clearTimeout(timer);
                    resolve(null);
                },
            });
            this.run.log(`${this.name} > ${command} ${JSON.stringify(args)}`);
            state.child.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
        });
    }

    // Resolves with the first line for which pred holds, or null after the time.
    wait_for(pred, timeout_ms) {
        const state = this.state;
        if (!this.child) return Promise.resolve(null);
        return new Promise((resolve) => {
            const done = (v) => {
                clearTimeout(timer);
                state.listeners.delete(listener);
                resolve(v);
            };
            const listener = (msg) => {
                if (pred(msg)) done(msg);
            };
            const timer = setTimeout(() => done(null), timeout_ms);
            state.listeners.add(listener);
        });
    }

    // The git children the host runs in its clone, as /proc shows them: the app's own git, such
    // as a push, and never a process serving the remote (those are the push's children, working
    // in the remote), nor anything else.
    git_children() {
        if (!this.child) return [];
        const out = [];
        for (const name of fs.readdirSync('/proc')) {
            if (!/^\d+$/.test(name)) continue;
            const stat = read_or_null(`/proc/${name}/stat`);
            if (!stat) continue;
            const close = stat.lastIndexOf(')');
            const comm = stat.slice(stat.indexOf('(') + 1, close);
            const ppid = Number(stat.slice(close + 2).split(' ')[1]);
            if (ppid !== this.child.pid || !comm.startsWith('git')) continue;
            const cwd = link_or_empty(`/proc/${name}/cwd`);
            if (!inside(cwd, this.folder) || inside(cwd, this.run.remote)) continue;
            const command = (read_or_null(`/proc/${name}/cmdline`) || '').split('\0').filter(Boolean);
            out.push({ pid: Number(name), command });
        }
        return out;
    }

    async kill(with_git_children = false) {
        if (!this.child) return;
        const state = this.state;
        state.expected_exit = true;
        if (with_git_children) {
            for (const { pid, command } of this.git_children()) {
                try {
                    process.kill(pid, 'SIGKILL');
                    this.run.killed_git(this.name, command);
                } catch (_) {
                    // already gone
                }
            }
        }
        state.child.kill('SIGKILL');
        await state.exited;
        this.child = null;
        this.run.log(`${this.name}: killed${with_git_children ? ' with its git children' : ''}`);
    }

    // Closes standard input; the host must end with status 0.
    async finish() {
        if (!this.child) return;
        const state = this.state;
        state.expected_exit = true;
        state.child.stdin.end();
        const result = await Promise.race([state.exited, sleep(30000).then(() => null)]);
        if (!result) {
            this.run.crash(`${this.name} did not end within 30 s of its input closing`);
            state.child.kill('SIGKILL');
            await state.exited;
        } else if (result.code !== 0) {
            this.run.crash(`${this.name} ended with status ${result.code} signal ${result.signal}`);
        }
        this.child = null;
    }
}

// ---- one seed --------------------------------------------------------------------------------

class Run {
    constructor(seed, opts) {
        this.seed = seed;
        this.opts = opts;
        this.rng = rng_of(seed);
        this.root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `lintel-fault-${seed}-`)));
        this.remote = path.join(this.root, 'remote.git');
        this.t0 = Date.now();
        this.journal = []; // what happened, written beside a failing seed's folders
        this.crashes = [];
        this.hangs = [];
        this.notes = [];
        this.shown = []; // every text shown as a side of a listed conflict
        this.git_kills = []; // the command of every git child killed, "git push ..." and the like
        this.token = 0;
        this.background = [];
        this.model = { A: new Map(), B: new Map() }; // path → content the user last left there
        // Lines the user saw in a file and wrote over or deleted, under whatever path git had
        // moved them to (a pulled rename carries an uncommitted edit along to the new name).
        this.replaced = { A: new Set(), B: new Set() };
        this.env = this.make_env();
    }

    log(text) {
        const line = `${((Date.now() - this.t0) / 1000).toFixed(2).padStart(7)} ${text}`;
        this.journal.push(line);
        if (this.opts.verbose) process.stderr.write(`[seed ${this.seed}] ${line}\n`);
    }

    crash(text) {
        this.crashes.push(text);
        this.log(`CRASH ${text}`);
    }

    killed_git(who, command) {
        // The command after git's own options: "git -c user.name=... push" is a push.
        const words = command.slice(1);
        let i = 0;
        while (i < words.length && words[i].startsWith('-')) i += words[i] === '-c' || words[i] === '-C' ? 2 : 1;
        const what = words[i] || '?';
        this.git_kills.push(what);
        this.log(`${who}: killed its git ${what} (${command.slice(0, 12).join(' ').slice(0, 200)})`);
    }

    note_hang(text) {
        this.hangs.push(text);
        this.log(`HANG ${text}`);
    }

    make_env() {
        const home = path.join(this.root, 'home');
        const fakebin = path.join(this.root, 'fakebin');
        fs.mkdirSync(home, { recursive: true });
        fs.mkdirSync(fakebin, { recursive: true });
        // No GitHub CLI here: linking clones with git, through the URL rewrite below.
        write(path.join(fakebin, 'gh'), '#!/bin/sh\nexit 1\n');
        fs.chmodSync(path.join(fakebin, 'gh'), 0o755);
        const gitconfig = path.join(this.root, 'gitconfig');
        this.gitconfig = gitconfig;
        this.write_gitconfig(this.remote);
        const env = { ...process.env };
        for (const k of Object.keys(env)) {
            if (k.startsWith('GIT_') || k.startsWith('LINTEL_')) delete env[k];
        }
        return {
            ...env,
            HOME: home,
            XDG_CONFIG_HOME: path.join(home, '.config'),
            GIT_CONFIG_NOSYSTEM: '1',
            GIT_CONFIG_GLOBAL: gitconfig,
            GIT_TERMINAL_PROMPT: '0',
            LC_ALL: 'C',
            TZ: 'UTC',
            PATH: `${fakebin}:${process.env.PATH}`,
            LINTEL_QUIET_PERIOD_MS: String(this.opts.quiet_ms),
        };
    }

    // The clones reach the remote through this URL rewrite; pointed at a missing folder, every new
    // fetch or push fails as with no network, while a git already serving one finishes in the
    // remote. Replaced whole, so a git starting meanwhile reads one version or the other.
    write_gitconfig(target) {
        const text = [
            '[init]', '\tdefaultBranch = main',
            '[user]', '\tname = Fault Test', '\temail = fault@example.com',
            '[protocol "file"]', '\tallow = always',
            '[advice]', '\tdetachedHead = false',
            `[url "${target}"]`, `\tinsteadOf = ${GITHUB_URL}`,
            '',
        ].join('\n');
        const temp = `${this.gitconfig}.new`;
        write(temp, text);
        fs.renameSync(temp, this.gitconfig);
    }

    next_token(who) {
        this.token += 1;
        return `line ${who}${this.token} of seed ${this.seed}`;
    }

    seed_remote() {
        git(this.env, this.root, ['init', '--bare', '-q', this.remote]);
        const seed = path.join(this.root, 'seed');
        git(this.env, this.root, ['clone', '-q', this.remote, seed]);
        write(path.join(seed, 'README.md'), '# Notes\n\nShared by two computers.\n');
        for (const name of ['alpha', 'beta', 'gamma']) {
            write(path.join(seed, 'docs', `${name}.md`),
                `---\nstatus: draft\n---\n# ${name}\n\nfirst line of ${name}\n`);
        }
        write(path.join(seed, 'notes', 'todo.txt'), 'todo\n');
        write(path.join(seed, '.lintel', 'triggers.json'), `${JSON.stringify({
            triggers: [
                { id: 'docs-changed', paths: ['docs/**/*.md'], fire: 'rebuild' },
                { id: 'done', paths: ['**/*.md'], fire: 'publish',
                    when: { variable: 'status', equals: 'done' } },
            ],
        }, null, 2)}\n`);
        git(this.env, seed, ['add', '-A']);
        git(this.env, seed, ['commit', '-q', '-m', 'first commit']);
        git(this.env, seed, ['push', '-q', 'origin', 'HEAD:main']);
    }

    async link(host) {
        fs.mkdirSync(host.folder, { recursive: true });
        host.start();
        const r = await host.call('link_folder', { folder: host.folder, name: 'Docs',
            githubRepo: SLUG, team: false, cloudProjectId: PROJECT });
        if (!r || !r.ok) throw new Error(`${host.name}: link_folder failed: ${JSON.stringify(r)}`);
        for (const f of user_files(host.folder)) {
            this.model[host.name].set(f, fs.readFileSync(path.join(host.folder, f), 'utf8'));
        }
    }

    // Paths the user leaves alone for now: those git holds as unmerged (settling decides them)
    // and those holding conflict markers.
    untouchable(host) {
        const r = git({ ...this.env, GIT_OPTIONAL_LOCKS: '0' }, host.folder,
            ['ls-files', '-u', '-z'], true);
        const out = new Set();
        for (const entry of r.out.split('\0')) {
            const tab = entry.indexOf('\t');
            if (tab >= 0) out.add(entry.slice(tab + 1));
        }
        return out;
    }

    editable(host) {
        const skip = this.untouchable(host);
        return user_files(host.folder).filter((f) => {
            if (skip.has(f)) return false;
            const text = read_or_null(path.join(host.folder, f));
            return text !== null && !has_markers(text);
        });
    }

    // The user's own lines in a file they are about to write over or delete.
    note_replaced(host, rel, text) {
        const before = read_or_null(path.join(host.folder, rel));
        if (before === null) return;
        const kept = new Set(text.split('\n'));
        for (const line of before.split('\n')) {
            if (line.startsWith('line ') && !kept.has(line)) this.replaced[host.name].add(line);
        }
    }

    user_wrote(host, rel, text) {
        this.note_replaced(host, rel, text);
        write(path.join(host.folder, rel), text);
        this.model[host.name].set(rel, text);
    }

    // ---- the script's actions --------------------------------------------------------------

    async step(host) {
        const rng = this.rng;
        const action = rng.weighted([
            [30, 'append'], [10, 'rewrite'], [10, 'create'], [5, 'delete'], [6, 'rename'],
            [12, 'editor_save'], [4, 'sync'], [3, 'kill_host'], [3, 'kill_with_git'],
            [3, 'kill_while_syncing'], [2, 'remote_away'], [8, 'pause'],
        ]);
        const files = this.editable(host);
        const dir = host.folder;
        const who = host.name;
        switch (action) {
        case 'append':
        case 'editor_save': {
            if (files.length === 0) return this.create(host);
            const rel = rng.pick(files);
            const before = read_or_null(path.join(dir, rel));
            if (before === null) return;
            const text = `${before.endsWith('\n') || before === '' ? before : `${before}\n`}${this.next_token(who)}\n`;
            if (action === 'append') {
                this.log(`${who}: append ${rel}`);
                this.user_wrote(host, rel, text);
            } else {
                // As editors save: a temporary file beside it, then renamed over it.
                this.log(`${who}: editor save ${rel}`);
                const temp = path.join(dir, path.dirname(rel), `.${path.basename(rel)}.swp${this.token}`);
                write(temp, text);
                await sleep(rng.int(0, 30));
                fs.renameSync(temp, path.join(dir, rel));
                this.model[who].set(rel, text);
            }
            return;
        }
        case 'rewrite': {
            if (files.length === 0) return this.create(host);
            const rel = rng.pick(files);
            this.log(`${who}: rewrite ${rel}`);
            const status = rng.pick(['draft', 'review', 'done']);
            this.user_wrote(host, rel, rel.endsWith('.md')
                ? `---\nstatus: ${status}\n---\n# Rewritten\n\n${this.next_token(who)}\n`
                : `${this.next_token(who)}\n`);
            return;
        }
        case 'create':
            return this.create(host);
        case 'delete': {
            if (files.length <= 2) return;
            const rel = rng.pick(files);
            this.log(`${who}: delete ${rel}`);
            this.note_replaced(host, rel, '');
            fs.rmSync(path.join(dir, rel), { force: true });
            this.model[who].delete(rel);
            return;
        }
        case 'rename': {
            if (files.length === 0) return;
            const rel = rng.pick(files);
            const text = read_or_null(path.join(dir, rel));
            if (text === null) return;
            const to = `${path.dirname(rel) === '.' ? '' : `${path.dirname(rel)}/`}moved-${who}${++this.token}${path.extname(rel)}`;
            this.log(`${who}: rename ${rel} -> ${to}`);
            fs.renameSync(path.join(dir, rel), path.join(dir, to));
            this.model[who].delete(rel);
            this.model[who].set(to, text);
            return;
        }
        case 'sync':
            if (!host.up) return;
            this.log(`${who}: Sync`);
            await host.call('sync_now');
            return;
        case 'kill_host':
        case 'kill_with_git':
            if (!host.up) return;
            await host.kill(action === 'kill_with_git' || rng.chance(0.2));
            this.restart_later(host, rng.int(100, 2000));
            return;
        case 'kill_while_syncing': {
            if (!host.up) return;
            // At a moment when git is busy: the start of a cycle or of a pull.
            const delay = rng.int(0, 250);
            const with_git = rng.chance(0.5);
            this.background.push((async () => {
                const seen = await host.wait_for(
                    (m) => m && m.event === 'status' && m.payload === 'syncing', 6000);
                if (!seen || !host.up) return;
                await sleep(delay);
                if (!host.up) return;
                this.log(`${who}: killed ${delay} ms into a cycle`);
                await host.kill(with_git);
                await sleep(rng.int(100, 1500));
                if (!host.up) host.start();
            })());
            return;
        }
        case 'remote_away': {
            if (this.remote_gone) return;
            this.remote_gone = true;
            this.write_gitconfig(`${this.remote}.away`);
            this.log('remote: away');
            const ms = rng.int(1000, 5000);
            this.background.push((async () => {
                await sleep(ms);
                this.write_gitconfig(this.remote);
                this.remote_gone = false;
                this.log('remote: back');
            })());
            return;
        }
        case 'pause':
            await sleep(rng.int(200, 2500));
            return;
        }
    }

    create(host) {
        const rng = this.rng;
        const who = host.name;
        const folder = rng.pick(['docs', 'docs/deep', 'notes', '']);
        const ext = rng.chance(0.75) ? '.md' : '.txt';
        const rel = `${folder ? `${folder}/` : ''}new-${who}${++this.token}${ext}`;
        this.log(`${who}: create ${rel}`);
        this.user_wrote(host, rel, ext === '.md'
            ? `---\nstatus: ${rng.pick(['draft', 'done'])}\n---\n# New\n\n${this.next_token(who)}\n`
            : `${this.next_token(who)}\n`);
    }

    restart_later(host, ms) {
        this.background.push((async () => {
            await sleep(ms);
            if (!host.up) host.start();
        })());
    }

    // ---- settling and the oracle ------------------------------------------------------------

    // One round on one computer: keep "mine" for every listed file, then Sync.
    async settle_once(host) {
        const listed = await host.call('project_conflicts', { id: PROJECT });
        if (listed && listed.ok) {
            for (const file of listed.result) {
                this.shown.push(file.mine.text, file.theirs.text);
                this.log(`${host.name}: keeps mine of ${file.path}`);
                const kept = await host.call('resolve_conflict',
                    { id: PROJECT, path: file.path, side: 'mine' });
                if (!kept || !kept.ok) this.notes.push(`${host.name}: ${JSON.stringify(kept)}`);
            }
        }
        const synced = await host.call('sync_now');
        return { listed: listed && listed.ok ? listed.result.length : -1,
            ok: Boolean(synced && synced.ok && synced.result.every((item) => item.ok)) };
    }

    // What a clone still holds of git's work: its locks and any stopped rebase or merge.
    operation_left(folder) {
        const g = path.join(folder, '.git');
        return locks_in(g).concat(['rebase-merge', 'rebase-apply', 'MERGE_HEAD', 'CHERRY_PICK_HEAD']
            .filter((name) => fs.existsSync(path.join(g, name))));
    }

    dirty(folder) {
        const r = git({ ...this.env, GIT_OPTIONAL_LOCKS: '0' }, folder,
            ['status', '--porcelain', '-uall'], true);
        return r.out.split('\n').filter((l) => l && !l.endsWith('.lintel/_history.json'));
    }

    agreed(hosts) {
        const remote_head = git(this.env, this.root,
            ['--git-dir', this.remote, 'rev-parse', 'main'], true).out.trim();
        return hosts.every((h) => {
            const head = git(this.env, h.folder, ['rev-parse', 'HEAD'], true).out.trim();
            return head === remote_head && this.dirty(h.folder).length === 0 &&
                this.operation_left(h.folder).length === 0;
        });
    }

    // A round in which a computer had files to settle is the user's work (a rebase of several
    // commits stops once per conflicting commit), not a wait for the other computer: only rounds
    // with nothing to settle on either side count toward the limit of 8, within an overall
    // bound. Two computers that keep committing at each other never list anything, so they still
    // run out after 8.
    async settle(hosts) {
        let quiet_rounds = 0;
        for (let round = 1; round <= 24 && quiet_rounds < 8; ++round) {
            let listed = 0;
            for (const h of hosts) {
                if (!h.up) h.start();
                listed += Math.max(0, (await this.settle_once(h)).listed);
            }
            if (listed === 0) ++quiet_rounds;
            this.quiet_rounds = quiet_rounds;
            // The other side's pushes come in with the next Sync; agreeing needs a quiet moment.
            if (this.agreed(hosts)) {
                await sleep(this.opts.quiet_ms + 1500);
                if (this.agreed(hosts)) return round;
            }
        }
        return 0;
    }

    history_text() {
        const objects = git(this.env, this.root,
            ['--git-dir', this.remote, 'rev-list', '--objects', '--all'], true).out;
        const ids = objects.split('\n').map((l) => l.split(' ')[0]).filter(Boolean);
        const r = spawnSync('git', ['--git-dir', this.remote, 'cat-file', '--batch'], {
            env: this.env, input: `${ids.join('\n')}\n`, maxBuffer: 256 << 20, encoding: 'utf8' });
        return r.stdout || '';
    }

    // Commits in the remote's history whose change adds a conflict marker line.
    marker_commits() {
        const log = git(this.env, this.root, ['--git-dir', this.remote, 'log', '--all', '-p',
            '--format=commit %H', '--no-color', '--', '.', ':!.lintel'], true).out;
        const bad = new Set();
        let commit = '';
        for (const line of log.split('\n')) {
            if (line.startsWith('commit ')) commit = line.slice(7);
            else if (line.startsWith(`+${MARKER_START}`) || line.startsWith(`+${MARKER_END}`)) bad.add(commit);
        }
        return [...bad];
    }

    async go() {
        const started = Date.now();
        this.seed_remote();
        const hosts = [new Host(this, 'A'), new Host(this, 'B')];
        await this.link(hosts[0]);
        await this.link(hosts[1]);

        for (let i = 0; i < this.opts.steps; ++i) {
            const host = this.rng.chance(0.5) ? hosts[0] : hosts[1];
            await this.step(host);
            await sleep(this.rng.int(30, 600));
        }
        await Promise.all(this.background);
        this.background = [];
        if (this.remote_gone) throw new Error('the remote did not come back');
        for (const h of hosts) {
            if (!h.up) h.start();
        }
        // Edits still in their quiet period get their automatic cycle first.
        await sleep(2 * this.opts.quiet_ms + 2000);
        const rounds = await this.settle(hosts);
        await Promise.all(this.background);

        // The oracle.
        const history = this.history_text();
        const shown = this.shown.join('\n');
        const lost = [];
        for (const who of ['A', 'B']) {
            for (const [rel, text] of this.model[who]) {
                for (const line of text.split('\n')) {
                    if (!line.startsWith('line ')) continue;
                    if (!history.includes(line) && !shown.includes(line) && !this.replaced[who].has(line)) {
                        lost.push(`${who}:${rel}: ${line}`);
                    }
                }
            }
        }
        const markers = this.marker_commits();
        const stuck = rounds === 0
            ? hosts.filter((h) => !this.agreed([h])).map((h) => h.name).concat(this.hangs.length ? ['hang'] : [])
            : [];
        if (rounds === 0 && stuck.length === 0) stuck.push('no agreement');
        for (const h of hosts) await h.finish();
        // A git the host started just before it ended may still hold its lock for a moment; a
        // lock that outlives that was left by a git that never finished.
        let left = [];
        for (let i = 0; i < 50; ++i) {
            left = hosts.flatMap((h) => this.operation_left(h.folder).map((n) => `${h.name}: .git/${n}`));
            if (!left.some((l) => l.endsWith('.lock'))) break;
            await sleep(100);
        }
        const locks = left.filter((l) => l.endsWith('.lock'));
        // The simulated GitHub's own: a lock there is the harness's fault, never the app's.
        const remote_locks = locks_in(this.remote).map((n) => `remote: ${n}`);

        const result = {
            seed: this.seed,
            lost: lost.length,
            stuck: stuck.length,
            marker_commits: markers.length,
            stale_locks: locks.length,
            stopped_operations: left.length - locks.length,
            remote_locks: remote_locks.length,
            crashes: this.crashes.length,
            git_kills: this.git_kills.length,
            push_kills: this.git_kills.filter((w) => w === 'push').length,
            rounds,
            quiet_rounds: this.quiet_rounds || 0,
            starts: hosts.map((h) => h.starts),
            seconds: Math.round((Date.now() - started) / 1000),
            detail: { lost: lost.slice(0, 8), stuck, markers, left: left.concat(remote_locks), crashes: this.crashes.slice(0, 4),
                hangs: this.hangs.slice(0, 4), notes: this.notes.slice(0, 4), root: this.root },
        };
        result.ok = !result.lost && !result.stuck && !result.marker_commits && !result.stale_locks &&
            !result.stopped_operations && !result.remote_locks && !result.crashes;
        if (!result.ok) fs.writeFileSync(path.join(this.root, 'log.txt'), `${this.journal.join('\n')}\n`);
        if (!this.opts.keep && !(this.opts.keep_failures && !result.ok)) {
            // A git child of a host that just ended may still be writing there.
            try {
                fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
            } catch (error) {
                this.log(`could not remove ${this.root}: ${error.message}`);
            }
        }
        return result;
    }
}

// ---- many seeds ------------------------------------------------------------------------------

async function run_seed_in_child(seed, opts) {
    const self = fileURLToPath(import.meta.url);
    const args = [self, '--headless', opts.headless, '--seeds', String(seed), '--steps',
        String(opts.steps), '--quiet-ms', String(opts.quiet_ms), '--json'];
    if (opts.keep) args.push('--keep');
    if (opts.keep_failures) args.push('--keep-failures');
    return new Promise((resolve) => {
        const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
        let out = '';
        child.stdout.on('data', (c) => (out += c));
        child.on('exit', (code) => {
            try {
                resolve(JSON.parse(out.trim().split('\n').pop()));
            } catch (_) {
                resolve({ seed, ok: false, lost: 0, stuck: 0, marker_commits: 0, stale_locks: 0,
                    crashes: 0, harness_error: `the seed's runner ended with ${code}: ${out.slice(-400)}` });
            }
        });
    });
}

async function run_seed(seed, opts) {
    try {
        return await new Run(seed, opts).go();
    } catch (error) {
        return { seed, ok: false, lost: 0, stuck: 0, marker_commits: 0, stale_locks: 0, crashes: 0,
            harness_error: String(error && error.stack || error) };
    }
}

function line_of(r) {
    const figures = `lost ${r.lost} stuck ${r.stuck} markers ${r.marker_commits} ` +
        `locks ${r.stale_locks} stopped ${r.stopped_operations || 0} crashes ${r.crashes}` +
        (r.remote_locks ? ` remote-locks ${r.remote_locks}` : '');
    const extra = r.harness_error ? ` harness: ${r.harness_error.split('\n')[0]}` : '';
    return `seed ${String(r.seed).padStart(4)}: ${r.ok ? 'ok  ' : 'FAIL'} ${figures}` +
        (r.seconds !== undefined
        ? ` (${r.seconds} s, ${r.rounds ? `settled in ${r.rounds} rounds, ${r.quiet_rounds} with nothing to settle` : 'never settled'})` : '') + extra;
}

async function main() {
    const opts = parse_args(process.argv.slice(2));
    if (opts.json) {
        const r = await run_seed(opts.seeds[0], opts);
        process.stdout.write(`${JSON.stringify(r)}\n`);
        process.exit(0);
    }
    const results = [];
    const queue = [...opts.seeds];
    const worker = async () => {
        while (queue.length) {
            const seed = queue.shift();
            const r = opts.jobs > 1 || opts.seeds.length > 1
                ? await run_seed_in_child(seed, opts) : await run_seed(seed, opts);
            results.push(r);
            console.log(line_of(r));
            if (!r.ok && r.detail) console.log(`    ${JSON.stringify(r.detail)}`);
        }
    };
    await Promise.all(Array.from({ length: Math.min(opts.jobs, opts.seeds.length) }, worker));

    const sum = (k) => results.reduce((s, r) => s + (r[k] || 0), 0);
    const failing = results.filter((r) => !r.ok);
    const rows = [
        ['seeds run', results.length],
        ['seeds failing', failing.length],
        ['versions lost', sum('lost')],
        ['stuck projects', sum('stuck')],
        ['marker commits', sum('marker_commits')],
        ['stale locks', sum('stale_locks')],
        ['stopped rebases or merges', sum('stopped_operations')],
        ['crashes', sum('crashes')],
        ['locks left in the remote (harness)', sum('remote_locks')],
        ['git children killed (of them git push)', `${sum('git_kills')} (${sum('push_kills')})`],
        ['harness errors', results.filter((r) => r.harness_error).length],
    ];
    console.log('\n| figure | count |\n|---|---|');
    for (const [k, v] of rows) console.log(`| ${k} | ${v} |`);
    if (failing.length) console.log(`\nfailing seeds: ${failing.map((r) => r.seed).join(',')}`);
    const counted = failing.filter((r) => !opts.report_only.includes(r.seed));
    process.exit(counted.length ? 1 : 0);
}

main().catch((error) => {
    console.error(error);
    process.exit(2);
});
