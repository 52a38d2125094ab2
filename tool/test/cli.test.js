'use strict';
// Runs the real cli.js as the desktop core does (a fresh node process per call) against throwaway
// project folders, and checks what it prints and what it leaves in `.lintel`.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, after } = require('node:test');

const CLI = path.join(__dirname, '..', 'cli.js');
const temp_dirs = [];
after(() => temp_dirs.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

function project(files = {}) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-cli-'));
    temp_dirs.push(root);
    write(root, files);
    return root;
}

function write(root, files) {
    for (const [name, content] of Object.entries(files)) {
        const file = path.join(root, name);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content));
    }
}

const triggers = (...list) => ({ '.lintel/triggers.json': { triggers: list } });

function cli(...args) {
    const result = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', cwd: os.tmpdir() });
    return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// The core parses the whole of stdout as one JSON value, so anything else there breaks it.
function evaluate(root, paths) {
    const r = cli('evaluate-project', '--root', root, '--paths', paths, '--commit', '');
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /^[^\n]+\n$/, 'stdout must be one line');
    return JSON.parse(r.stdout);
}

// The layout the tool writes: keys sorted, two-space indentation, a final newline.
function sorted_deep(value) {
    if (Array.isArray(value)) return value.map(sorted_deep);
    if (value === null || typeof value !== 'object') return value;
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted_deep(value[key])]));
}

const fired_pairs = (report) => report.fired.map((f) => `${f.trigger} ${f.path}`).sort();
const read_json = (root, name) => JSON.parse(fs.readFileSync(path.join(root, '.lintel', name), 'utf8'));
function lintel_files(root) {
    const dir = path.join(root, '.lintel');
    return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}
const hash_of = (text) => crypto.createHash('sha256').update(text).digest('hex');

// The snapshot's layout: a small root naming it, and 64 shards, a document's entry in the one
// named by the first byte of its path's SHA-256.
const SHARDED_ROOT = '{\n  "shards": 64,\n  "version": 2\n}\n';
const SHARD_NAMES = Array.from({ length: 64 }, (_, i) => `${i.toString(16).padStart(2, '0')}.json`);
const shard_of = (name) => SHARD_NAMES[crypto.createHash('sha256').update(name).digest()[0] % 64];
const shard_file = (root, name) => path.join(root, '.lintel', '_var_snapshot', shard_of(name));
const shard_path = (name) => shard_file('', name);
// Names like `pattern(i)` for i = 0, 1, ..., `count` of them in the shard of the first.
function names_in_one_shard(pattern, count) {
    const names = [pattern(0)];
    for (let i = 1; names.length < count; i++) {
        if (shard_of(pattern(i)) === shard_of(names[0])) names.push(pattern(i));
    }
    return names;
}

// Every entry of the snapshot, once its layout is checked: the root, every shard and nothing else,
// each in the tool's stable layout and holding only its own documents.
function snapshot_documents(root) {
    assert.equal(fs.readFileSync(path.join(root, '.lintel', '_var_snapshot.json'), 'utf8'), SHARDED_ROOT);
    const dir = path.join(root, '.lintel', '_var_snapshot');
    assert.deepEqual(fs.readdirSync(dir).sort(), SHARD_NAMES);
    const documents = {};
    for (const name of SHARD_NAMES) {
        const text = fs.readFileSync(path.join(dir, name), 'utf8');
        const value = JSON.parse(text);
        assert.equal(text, JSON.stringify(sorted_deep(value), null, 2) + '\n', `${name}: layout`);
        assert.deepEqual(Object.keys(value), ['documents', 'version']);
        assert.equal(value.version, 1);
        for (const [key, entry] of Object.entries(value.documents)) {
            assert.equal(shard_of(key), name, `${key} is in its own shard`);
            documents[key] = entry;
        }
    }
    return sorted_deep(documents);
}

// Each snapshot file's bytes and inode, by its name under .lintel.
function snapshot_state(root) {
    const out = {};
    const dir = path.join(root, '.lintel');
    const files = ['_var_snapshot.json', ...fs.readdirSync(path.join(dir, '_var_snapshot')).map((n) => `_var_snapshot/${n}`)];
    for (const name of files) {
        out[name] = { text: fs.readFileSync(path.join(dir, name), 'utf8'), ino: fs.statSync(path.join(dir, name)).ino };
    }
    return out;
}

describe('evaluate-project', () => {
    test('a folder without triggers fires nothing but still snapshots and journals', () => {
        const root = project({ 'a.md': '---\ntitle: A\n---\n' });
        assert.deepEqual(evaluate(root, 'a.md'), { fired: [], evaluated: 1 });
        assert.deepEqual(lintel_files(root), ['_history.json', '_var_snapshot', '_var_snapshot.json']);
        assert.deepEqual(snapshot_documents(root)['a.md'].variables, { title: 'A' });
    });

    test('an empty --paths evaluates nothing and writes nothing', () => {
        const root = project(triggers({ id: 't', paths: ['**'], fire: 'f' }));
        assert.deepEqual(evaluate(root, ''), { fired: [], evaluated: 0 });
        assert.deepEqual(lintel_files(root), ['triggers.json']);
    });

    test('a "changed" trigger follows the document through new, unchanged, edited and deleted', () => {
        const root = project({
            ...triggers({ id: 'docs', paths: ['docs/*.md'], fire: 'rebuild' }),
            'docs/a.md': '---\nstatus: draft\n---\nbody\n',
        });
        const steps = [
            ['new', () => {}, [{ trigger: 'docs', path: 'docs/a.md', fire: 'rebuild', changed: ['status'] }]],
            ['unchanged', () => {}, []],
            ['body edited', () => write(root, { 'docs/a.md': '---\nstatus: draft\n---\nmore\n' }),
                [{ trigger: 'docs', path: 'docs/a.md', fire: 'rebuild', changed: [] }]],
            ['deleted', () => fs.rmSync(path.join(root, 'docs/a.md')),
                [{ trigger: 'docs', path: 'docs/a.md', fire: 'rebuild', changed: ['status'] }]],
            ['still deleted', () => {}, []],
        ];
        for (const [name, change, expected] of steps) {
            change();
            assert.deepEqual(evaluate(root, 'docs/a.md').fired, expected, name);
        }
        assert.deepEqual(snapshot_documents(root), {});
    });

    test('variable conditions, with and without equals', () => {
        const doc = (vars) => `---\n${Object.entries(vars).map(([k, v]) => `${k}: ${v}`).join('\n')}\n---\n`;
        const on_status = { id: 'any', paths: ['a.md'], fire: 'f', when: { variable: 'status' } };
        const on_done = { ...on_status, id: 'done', when: { variable: 'status', equals: 'done' } };
        const cases = [
            // [name, before (null = no document), after (null = deleted), expected trigger ids]
            ['added as done', null, { status: 'done' }, ['any', 'done']],
            ['added as draft', null, { status: 'draft' }, ['any']],
            ['draft to done', { status: 'draft' }, { status: 'done' }, ['any', 'done']],
            ['done to draft', { status: 'done' }, { status: 'draft' }, ['any']],
            ['stays done, other variable changes', { status: 'done', n: 1 }, { status: 'done', n: 2 }, []],
            ['variable removed', { status: 'done' }, { other: 'x' }, ['any']],
            ['document deleted', { status: 'done' }, null, ['any']],
            ['equals is exact text', { status: 'draft' }, { status: 'Done' }, ['any']],
        ];
        for (const [name, before, after_vars, expected] of cases) {
            const root = project(triggers(on_status, on_done));
            if (before) {
                write(root, { 'a.md': doc(before) });
                evaluate(root, 'a.md');
            }
            if (after_vars) write(root, { 'a.md': doc(after_vars) });
            else fs.rmSync(path.join(root, 'a.md'), { force: true });
            const report = evaluate(root, 'a.md');
            assert.deepEqual(report.fired.map((f) => f.trigger), expected, name);
        }
    });

    test('glob matching', () => {
        const docs = ['a.md', 'docs/a.md', 'docs/x/y/b.md', 'docs/readme.txt', 'notes/ab.md', 'notes/abc.md'];
        const cases = [
            ['*.md', ['a.md']],
            ['docs/*.md', ['docs/a.md']],
            ['docs/**/*.md', ['docs/a.md', 'docs/x/y/b.md']],
            ['docs/**', ['docs/a.md', 'docs/readme.txt', 'docs/x/y/b.md']],
            ['**/*.md', ['a.md', 'docs/a.md', 'docs/x/y/b.md', 'notes/ab.md', 'notes/abc.md']],
            ['**/b.md', ['docs/x/y/b.md']],
            ['notes/a?.md', ['notes/ab.md']],
            ['docs?a.md', []],
            ['docs/x/**/b.md', ['docs/x/y/b.md']],
            ['a.md', ['a.md']],
            ['a.m?', ['a.md']],
            ['*', ['a.md']],
            ['(a).md', []],
            ['a+md', []],
        ];
        const root = project({
            ...triggers(...cases.map(([glob], i) => ({ id: `t${i}`, paths: [glob], fire: glob }))),
            ...Object.fromEntries(docs.map((d) => [d, 'x'])),
        });
        const report = evaluate(root, docs.join(','));
        for (const [i, [glob, expected]] of cases.entries()) {
            const matched = report.fired.filter((f) => f.trigger === `t${i}`).map((f) => f.path).sort();
            assert.deepEqual(matched, expected.sort(), glob);
        }
    });

    test('front matter rules', () => {
        const cases = [
            ['plain', '---\ntitle: Hello\ntags: a, b\n---\nbody', { title: 'Hello', tags: 'a, b' }],
            ['CRLF and padding', '---\r\n  title :  Hi  \r\n---\r\n', { title: 'Hi' }],
            ['value with colons', '---\nurl: http://x:8080/p\n---\n', { url: 'http://x:8080/p' }],
            ['lines without colon or key', '---\njust words\n: nokey\nk: v\n---\n', { k: 'v' }],
            ['empty value, later key wins', '---\na:\nb: 1\nb: 2\n---\n', { a: '', b: '2' }],
            ['not on the first line', '\n---\nk: v\n---\n', {}],
            ['no closing fence', '---\nk: v\nbody\n', {}],
            ['key: value in the body is not a variable', 'k: v\n', {}],
            ['byte order mark', '\uFEFF---\nk: v\n---\n', { k: 'v' }],
            ['prototype names are plain keys', '---\n__proto__: p\nconstructor: c\n---\n', null],
        ];
        const files = Object.fromEntries(cases.map(([, text], i) => [`d${i}.md`, text]));
        const root = project(files);
        evaluate(root, Object.keys(files).join(','));
        const documents = snapshot_documents(root);
        for (const [i, [name, , expected]] of cases.entries()) {
            const variables = documents[`d${i}.md`].variables;
            if (expected === null) {
                assert.equal(Object.getOwnPropertyDescriptor(variables, '__proto__').value, 'p', name);
                assert.equal(variables.constructor, 'c', name);
            } else {
                assert.deepEqual(variables, expected, name);
            }
        }
    });

    test('paths that could reach outside the root are skipped, not read', () => {
        const outer = project({ 'secret.md': 'x' });
        const root = project({ ...triggers({ id: 'all', paths: ['**'], fire: 'f' }), 'in.md': 'x' });
        fs.mkdirSync(path.join(root, 'sub'));
        fs.symlinkSync(path.join(outer, 'secret.md'), path.join(root, 'link.md'));
        const rel_outer = path.relative(root, path.join(outer, 'secret.md'));
        const listed = [rel_outer, path.join(outer, 'secret.md'), 'sub/../../x.md', 'link.md', 'in.md'];
        const report = evaluate(root, listed.join(','));
        assert.deepEqual(fired_pairs(report), ['all in.md']);
        assert.equal(report.evaluated, 1);
        assert.deepEqual(report.skipped, listed.slice(0, 4));
        assert.deepEqual(Object.keys(snapshot_documents(root)), ['in.md']);
    });

    test('names with a colon or a backslash are ordinary documents, not drive letters', () => {
        const names = ['A:B testing.md', 'c:notes.md', 'dir/Z:.md', '\\lead.md', 'back\\slash.md'];
        const root = project({
            ...triggers({ id: 'all', paths: ['**'], fire: 'f' }),
            ...Object.fromEntries(names.map((name) => [name, name])),
        });
        const report = evaluate(root, names.join(','));
        assert.deepEqual(fired_pairs(report), names.map((name) => `all ${name}`).sort());
        assert.equal(report.evaluated, names.length);
        assert.equal(report.skipped, undefined);
        assert.deepEqual(Object.keys(snapshot_documents(root)), [...names].sort());
    });

    test('each run appends one history entry; journal files are stable and written whole', () => {
        const root = project({
            ...triggers({ id: 't', paths: ['*.md'], fire: 'f' }),
            'b.md': '1',
            'a.md': '2',
        });
        evaluate(root, 'b.md,a.md,b.md');
        write(root, { 'a.md': '3' });
        evaluate(root, 'a.md');
        const history = read_json(root, '_history.json');
        assert.equal(history.length, 2);
        assert.deepEqual(history.map((e) => e.paths), [['b.md', 'a.md'], ['a.md']]);
        assert.deepEqual(history.map((e) => e.fired.length), [2, 1]);
        for (const entry of history) {
            assert.equal(entry.commit, '');
            assert.equal(new Date(entry.time).toISOString(), entry.time);
        }
        const documents = snapshot_documents(root);
        assert.deepEqual(Object.keys(documents), ['a.md', 'b.md']);
        assert.equal(documents['a.md'].hash, hash_of('3'));
        assert.deepEqual(lintel_files(root), ['_history.json', '_var_snapshot', '_var_snapshot.json', 'triggers.json']);
    });

    test('the snapshot stays exact over many evaluations, each rewriting only its documents\' shards', () => {
        // Keys that test the ordering and escaping of the layout: integer-like names sort first
        // and numerically, quotes and backslashes are escaped, and a name may look like a key line.
        const names = ['a.md', 'b.md', 'z.md', '10', '9', '0', 'A:B.md', '"q".md', 'ü.md', '\\x.md',
            'sub/c.md', 'sub/d.md', '😀.md', '    x.md', 'k": {.md', 'Z.md'];
        const root = project(triggers({ id: 't', paths: ['**'], fire: 'f' }));
        const model = {};
        let seed = 7;
        const random = (n) => {
            seed = (seed * 1103515245 + 12345) % 2 ** 31;
            return seed % n;
        };
        let before = null;
        for (let round = 0; round < 24; round++) {
            const listed = names.filter(() => random(4) === 0);
            for (const name of listed) {
                if (random(3) === 0) {
                    fs.rmSync(path.join(root, name), { force: true });
                    delete model[name];
                } else {
                    const text = `---\nstatus: s${random(3)}\n${random(2) ? 'n: 1\n' : ''}---\nbody ${round}\n`;
                    write(root, { [name]: text });
                    const hash = crypto.createHash('sha256').update(text).digest('hex');
                    model[name] = { hash, variables: { status: `s${text[13]}`, ...(text.includes('n: 1') ? { n: '1' } : {}) } };
                }
            }
            evaluate(root, listed.join(','));
            if (!fs.existsSync(path.join(root, '.lintel', '_var_snapshot.json'))) continue;
            assert.deepEqual(snapshot_documents(root), sorted_deep(model), `round ${round}`);
            const state = snapshot_state(root);
            if (before) {
                const own = new Set(listed.map((name) => `_var_snapshot/${shard_of(name)}`));
                for (const [name, file] of Object.entries(state)) {
                    if (own.has(name)) continue;
                    assert.deepEqual(file, before[name], `round ${round}: ${name} is not written`);
                }
            }
            before = state;
        }
        assert.ok(Object.keys(model).length > 3, 'the rounds should leave several documents');
    });

    test('content hashes are SHA-256 at every padding boundary and for large documents', () => {
        // 55/56 and 63/64/65 bytes straddle the padding's block boundaries; the largest is hashed
        // by node:crypto instead.
        const sizes = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 70000, 300000];
        const files = Object.fromEntries(sizes.map((n) => [`d${n}.md`, Buffer.alloc(n, n % 251 + 1)]));
        const root = project(files);
        evaluate(root, Object.keys(files).join(','));
        const documents = snapshot_documents(root);
        for (const [name, bytes] of Object.entries(files)) {
            assert.equal(documents[name].hash, crypto.createHash('sha256').update(bytes).digest('hex'), name);
        }
    });

    test('the snapshot is not rewritten when no entry changed', () => {
        const root = project({ 'a.md': '---\nk: v\n---\n', 'b.md': 'b' });
        evaluate(root, 'a.md,b.md');
        const before = snapshot_state(root);
        const times = (state) => Object.keys(state).map((name) => fs.statSync(path.join(root, '.lintel', name)).mtimeMs);
        const mtimes = times(before);
        evaluate(root, 'a.md,b.md,gone.md');
        assert.deepEqual(snapshot_state(root), before);
        assert.deepEqual(times(before), mtimes);
        assert.equal(read_json(root, '_history.json').length, 2);
    });

    test('an unchanged entry that another writer laid out otherwise is left as it is', () => {
        // Variables in byte order ("10" before "9"), where the tool's own order puts "9" first.
        const [a_md, b_md] = names_in_one_shard((i) => `a${i}.md`, 2);
        const a = '---\n10: x\n9: y\n---\n';
        const entry = `{\n      "hash": "${hash_of(a)}",\n      "variables": {\n        "10": "x",\n        "9": "y"\n      }\n    }`;
        const text = `{\n  "documents": {\n    "${a_md}": ${entry},\n    "${b_md}": {\n      "hash": "${hash_of('b')}",\n      "variables": {}\n    }\n  },\n  "version": 1\n}\n`;
        const root = project({ '.lintel/_var_snapshot.json': SHARDED_ROOT, [shard_path(a_md)]: text, [a_md]: a, [b_md]: 'b' });
        evaluate(root, `${a_md},${b_md}`);
        assert.equal(fs.readFileSync(shard_file(root, a_md), 'utf8'), text);
        write(root, { [b_md]: 'B' });
        evaluate(root, `${a_md},${b_md}`);
        const written = fs.readFileSync(shard_file(root, a_md), 'utf8');
        assert.ok(written.includes(`"${a_md}": ${entry}`), written);
        assert.equal(JSON.parse(written).documents[b_md].hash, hash_of('B'));
    });

    test('a shard in another layout or with a merge conflict is read whole', () => {
        const entry = (text, variables = {}) => ({ hash: hash_of(text), variables });
        const [a, b, c] = names_in_one_shard((i) => `n${i}.md`, 3);
        const stored = { documents: { [a]: entry('a'), [b]: entry('b'), [c]: entry('c') }, version: 1 };
        const canonical = JSON.stringify(sorted_deep(stored), null, 2) + '\n';
        const cases = [
            // [name, shard text, fired when b changes, documents afterwards]
            ['compact', JSON.stringify(stored), [`t ${b}`], [a, b, c]],
            ['unsorted', JSON.stringify({ version: 1, documents: { [c]: entry('c'), [b]: entry('b'),
                [a]: entry('a') } }, null, 2) + '\n', [`t ${b}`], [a, b, c]],
            ['conflict between entries', canonical.replace(`    "${b}"`,
                `<<<<<<< HEAD\n    "${b}"`).replace(`    "${c}"`, `=======\n>>>>>>> x\n    "${c}"`),
                [`t ${b}`], [b]],
        ];
        for (const [name, text, expected, documents] of cases) {
            const root = project({ ...triggers({ id: 't', paths: ['*.md'], fire: 'f' }), [a]: 'a', [b]: 'B', [c]: 'c' });
            write(root, { '.lintel/_var_snapshot.json': SHARDED_ROOT });
            write(root, { [shard_path(b)]: text });
            const r = cli('evaluate-project', '--root', root, '--paths', b, '--commit', '');
            assert.equal(r.status, 0, r.stderr);
            assert.deepEqual(fired_pairs(JSON.parse(r.stdout)), expected, name);
            const written = fs.readFileSync(shard_file(root, b), 'utf8');
            assert.deepEqual(Object.keys(JSON.parse(written).documents), documents, name);
            assert.equal(written, JSON.stringify(sorted_deep(JSON.parse(written)), null, 2) + '\n', name);
        }
    });

    test('a root that holds the entries itself (an older tool\'s) is read, and its entries move into the shards', () => {
        const entry = (text, variables = {}) => ({ hash: hash_of(text), variables });
        const legacy = (documents) => JSON.stringify({ documents, version: 1 }, null, 2) + '\n';
        const cases = [
            // [name, root text, shard entries already there, fired when b.md changes, documents afterwards]
            ['as an older tool wrote it', legacy({ 'a.md': entry('a'), 'b.md': entry('b'), 'c.md': entry('c') }), {},
                ['t b.md', 't docs/d.md'], { 'a.md': entry('a'), 'b.md': entry('B'), 'c.md': entry('c'), 'docs/d.md': entry('d') }],
            ['beside shards, whose entries it does not hold', legacy({ 'a.md': entry('a'), 'b.md': entry('b') }),
                { 'c.md': entry('c'), 'docs/d.md': entry('d'), 'b.md': entry('old') },
                ['t b.md'], { 'a.md': entry('a'), 'b.md': entry('B'), 'c.md': entry('c'), 'docs/d.md': entry('d') }],
            ['with a merge conflict', '<<<<<<< HEAD\n' + legacy({ 'a.md': entry('a') }), { 'c.md': entry('c') },
                ['t b.md', 't docs/d.md'], { 'b.md': entry('B'), 'c.md': entry('c'), 'docs/d.md': entry('d') }],
        ];
        for (const [name, text, shards, expected, documents] of cases) {
            const root = project({ ...triggers({ id: 't', paths: ['**'], fire: 'f' }), 'a.md': 'a', 'b.md': 'B', 'c.md': 'c',
                'docs/d.md': 'd', '.lintel/_var_snapshot.json': text });
            for (const [key, value] of Object.entries(shards)) {
                write(root, { [shard_path(key)]: JSON.stringify({ documents: { [key]: value }, version: 1 }) });
            }
            const r = cli('evaluate-project', '--root', root, '--paths', 'b.md,docs/d.md', '--commit', '');
            assert.equal(r.status, 0, r.stderr);
            assert.deepEqual(fired_pairs(JSON.parse(r.stdout)), expected, name);
            assert.deepEqual(snapshot_documents(root), sorted_deep(documents), name);
            assert.equal(evaluate(root, Object.keys(documents).join(',')).fired.length, 0, `${name}: nothing changed since`);
        }
    });

    test('the same documents give the same snapshot files however they were written', () => {
        const files = { 'a.md': '---\nk: v\n---\n', 'b.md': 'b', 'deep/c.md': 'c', '10.md': 'x', 'ü.md': 'u' };
        const seeded = project(files);
        assert.equal(cli('seed-snapshot', seeded).status, 0);
        const stepwise = project({ 'a.md': 'old', 'gone.md': 'g' });
        evaluate(stepwise, 'a.md,gone.md');
        fs.rmSync(path.join(stepwise, 'gone.md'));
        write(stepwise, files);
        evaluate(stepwise, 'deep/c.md,gone.md,a.md');
        evaluate(stepwise, 'ü.md,b.md,10.md');
        const moved = project({ ...files, '.lintel/_var_snapshot.json': fs.readFileSync(path.join(seeded, '.lintel', '_var_snapshot.json')) });
        const legacy = { documents: snapshot_documents(seeded), version: 1 };
        write(moved, { '.lintel/_var_snapshot.json': JSON.stringify(legacy, null, 2) + '\n' });
        evaluate(moved, 'a.md');
        const texts = (root) => Object.fromEntries(Object.entries(snapshot_state(root)).map(([name, file]) => [name, file.text]));
        assert.deepEqual(texts(stepwise), texts(seeded));
        assert.deepEqual(texts(moved), texts(seeded));
        assert.equal(Object.keys(texts(seeded)).length, 65);
    });

    test('the history keeps the newest 1000 entries, in the same layout whichever way it was written', () => {
        const old = (n) => Array.from({ length: n }, (_, i) => ({ commit: `c${i}`, fired: [], paths: ['x.md'],
            time: '2026-01-01T00:00:00.000Z' }));
        const cases = [
            // [name, history text before, commits of the old entries kept after two evaluations]
            ['full, as the tool writes it', JSON.stringify(old(1000), null, 2) + '\n',
                old(1000).slice(2).map((e) => e.commit)],
            ['compact', JSON.stringify(old(2)), ['c0', 'c1']],
            ['empty', '[]\n', []],
        ];
        for (const [name, text, kept] of cases) {
            const root = project({ '.lintel/_history.json': text, 'a.md': '1' });
            evaluate(root, 'a.md');
            write(root, { 'a.md': '2' });
            evaluate(root, 'a.md');
            const written = fs.readFileSync(path.join(root, '.lintel/_history.json'), 'utf8');
            const history = JSON.parse(written);
            assert.deepEqual(history.map((e) => e.commit), [...kept, '', ''], name);
            assert.deepEqual(history.at(-1).paths, ['a.md'], name);
            assert.equal(written, JSON.stringify(sorted_deep(history), null, 2) + '\n', name);
        }
    });

    test('a shard whose keys another writer ordered by UTF-8 bytes gets no second entry', () => {
        // Byte order puts U+FF01 before an emoji; the tool's order (UTF-16 units) puts it after.
        const wide = '\uFF01.md';
        const emoji = names_in_one_shard((i) => (i ? `😀${i}.md` : wide), 2)[1];
        const entry = (text) => JSON.stringify({ hash: hash_of(text), variables: {} }, null, 2).replace(/\n/g, '\n    ');
        const text = `{\n  "documents": {\n    "${wide}": ${entry('!')},\n    "${emoji}": ${entry('a')}\n  },\n  "version": 1\n}\n`;
        const root = project({ ...triggers({ id: 't', paths: ['*.md'], fire: 'f' }),
            '.lintel/_var_snapshot.json': SHARDED_ROOT, [wide]: '!', [emoji]: 'b', 'new.md': 'n' });
        write(root, { [shard_path(wide)]: text });
        assert.deepEqual(fired_pairs(evaluate(root, emoji)), [`t ${emoji}`]);
        write(root, { [wide]: '!!', [emoji]: 'c' });
        assert.deepEqual(fired_pairs(evaluate(root, `${emoji},${wide},new.md`)), ['t new.md', `t ${emoji}`, `t ${wide}`]);
        const written = fs.readFileSync(shard_file(root, wide), 'utf8');
        for (const name of [emoji, wide]) assert.equal(written.split(`"${name}"`).length, 2, written);
        const documents = JSON.parse(written).documents;
        assert.deepEqual([documents[emoji].hash, documents[wide].hash], [hash_of('c'), hash_of('!!')]);
    });

    test('a damaged root or shard is started afresh rather than failing the evaluation', () => {
        for (const damaged of ['root', 'shard']) {
            const root = project({ ...triggers({ id: 't', paths: ['*.md'], fire: 'f' }), 'a.md': 'x', 'b.md': 'y',
                '.lintel/_history.json': '{}' });
            assert.equal(cli('seed-snapshot', root).status, 0);
            const b_shard = fs.readFileSync(shard_file(root, 'b.md'));
            write(root, damaged === 'root' ? { '.lintel/_var_snapshot.json': '<<<<<<< HEAD\n' }
                : { [shard_path('a.md')]: '<<<<<<< HEAD\n' });
            write(root, { 'a.md': 'X' });
            const r = cli('evaluate-project', '--root', root, '--paths', 'a.md', '--commit', '');
            assert.equal(r.status, 0, r.stderr);
            assert.deepEqual(fired_pairs(JSON.parse(r.stdout)), ['t a.md'], damaged);
            assert.match(r.stderr, /not a valid journal; starting afresh/, damaged);
            assert.equal(read_json(root, '_history.json').length, 1);
            assert.equal(snapshot_documents(root)['a.md'].hash, hash_of('X'), damaged);
            assert.deepEqual(fs.readFileSync(shard_file(root, 'b.md')), b_shard, `${damaged}: b.md keeps its entry`);
        }
    });

    test('bad triggers files exit 1 with one line naming the file, and write nothing', () => {
        const base = { id: 't', paths: ['*.md'], fire: 'f' };
        const cases = [
            ['not JSON', '{"triggers": [', /invalid JSON/],
            ['no triggers array', { triggers: {} }, /"triggers" array/],
            ['trigger not an object', { triggers: ['t'] }, /triggers\[0\] must be an object/],
            ['missing id', { triggers: [{ ...base, id: undefined }] }, /triggers\[0\]\.id/],
            ['duplicate id', { triggers: [base, base] }, /triggers\[1\]\.id "t" is used twice/],
            ['empty paths', { triggers: [{ ...base, paths: [] }] }, /triggers\[0\]\.paths/],
            ['fire not text', { triggers: [{ ...base, fire: 3 }] }, /triggers\[0\]\.fire/],
            ['unknown when text', { triggers: [{ ...base, when: 'always' }] }, /triggers\[0\]\.when/],
            ['when without variable', { triggers: [{ ...base, when: {} }] }, /when\.variable/],
            ['equals not text', { triggers: [{ ...base, when: { variable: 'v', equals: 1 } }] },
                /when\.equals/],
            ['misspelt member', { triggers: [{ ...base, wen: 'changed' }] }, /unknown member "wen"/],
        ];
        for (const [name, content, message] of cases) {
            const root = project({ '.lintel/triggers.json': content, 'a.md': 'x' });
            const r = cli('evaluate-project', '--root', root, '--paths', 'a.md', '--commit', '');
            assert.equal(r.status, 1, name);
            assert.equal(r.stdout, '', name);
            assert.match(r.stderr, /^[^\n]+\n$/, name);
            assert.ok(r.stderr.includes(path.join(root, '.lintel', 'triggers.json')), `${name}: ${r.stderr}`);
            assert.match(r.stderr, message, name);
            assert.deepEqual(lintel_files(root), ['triggers.json'], name);
        }
    });
});

describe('seed-snapshot', () => {
    test('snapshots Markdown outside .git and node_modules; unchanged documents then fire nothing', () => {
        const root = project({
            ...triggers({ id: 't', paths: ['**'], fire: 'f' }),
            'a.md': '---\nk: v\n---\n',
            'deep/er/b.md': 'b',
            'notes.txt': 'n',
            'README.MD': 'upper case suffix is not Markdown',
            '.git/x.md': 'x',
            'node_modules/pkg/y.md': 'y',
            'deep/node_modules/z.md': 'z',
        });
        const r = cli('seed-snapshot', root);
        assert.equal(r.status, 0, r.stderr);
        const documents = snapshot_documents(root);
        assert.deepEqual(Object.keys(documents), ['a.md', 'deep/er/b.md']);
        assert.deepEqual(documents['a.md'].variables, { k: 'v' });
        assert.ok(!fs.existsSync(path.join(root, '.lintel/_history.json')));
        assert.deepEqual(evaluate(root, 'a.md,deep/er/b.md').fired, []);
    });

    test('creates .lintel in a fresh folder', () => {
        const root = project({ 'a.md': 'x' });
        assert.equal(cli('seed-snapshot', root).status, 0);
        assert.deepEqual(lintel_files(root), ['_var_snapshot', '_var_snapshot.json']);
    });
});

describe('command line', () => {
    test('usage errors exit 2 with one usage line', () => {
        const root = project();
        const cases = [
            [],
            ['frobnicate'],
            ['evaluate-project', '--paths', 'a.md'],
            ['evaluate-project', '--root', root],
            ['evaluate-project', '--root', root, '--paths'],
            ['evaluate-project', '--root', root, '--paths', 'a.md', '--bogus', 'x'],
            ['seed-snapshot'],
            ['seed-snapshot', root, 'extra'],
        ];
        for (const args of cases) {
            const r = cli(...args);
            assert.equal(r.status, 2, args.join(' '));
            assert.equal(r.stdout, '');
            assert.match(r.stderr, /^[^\n]*usage: [^\n]+\n$/, args.join(' '));
        }
    });

    test('a root that is not a folder exits 1', () => {
        const root = project({ 'file.md': 'x' });
        for (const bad of [path.join(root, 'missing'), path.join(root, 'file.md')]) {
            const r = cli('evaluate-project', '--root', bad, '--paths', 'a.md', '--commit', '');
            assert.equal(r.status, 1, bad);
            assert.match(r.stderr, /^lintel: [^\n]+\n$/);
        }
    });
});
