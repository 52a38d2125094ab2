#!/usr/bin/env node
'use strict';
// Lintel command-line tool: evaluates a project's triggers against changed documents and keeps the
// project's `.lintel` journal files. Plain Node 20, no dependencies.
//
// Commands
//   cli.js evaluate-project --root FOLDER --paths a.md,b/c.md [--commit ID]
//   cli.js seed-snapshot FOLDER
// Options may also be written --name=value. The desktop core passes --commit with an empty value
// because the commit does not exist yet when it evaluates.
//
// Exit status: 0 success; 1 the project cannot be evaluated (bad triggers file, root not a folder,
// a journal file cannot be written), with one line on standard error; 2 usage error, with a usage
// line on standard error. On success standard output holds one line of JSON and nothing else;
// warnings (an unreadable journal that is started afresh) go to standard error.
//
// FOLDER/.lintel/triggers.json (written by people; absent means no triggers)
//   {"triggers": [{"id": "t1", "paths": ["docs/**/*.md"], "fire": "publish",
//                  "when": "changed" | {"variable": "status"} | {"variable": "status", "equals": "done"}}]}
//   id: non-empty text, unique. paths: non-empty list of globs relative to FOLDER, "/"-separated;
//   `*` and `?` stay within one path segment, a `**` segment spans any number of folders, none
//   included. fire: non-empty text handed to the cloud. when: absent means "changed".
//   Unknown members are rejected so that a misspelt "when" does not silently become "changed".
//
// Document variables: the `key: value` lines of a front-matter block that starts on the very first
// line with `---` and ends at the next `---` line. Key and value are split at the first colon and
// trimmed; lines without a colon or with an empty key are ignored; a later key wins. Values are
// plain text (quotes are kept). A block without its closing fence is not front matter.
//
// Conditions, per listed document whose path matches one of a trigger's globs:
//   "changed"            the content hash differs from the snapshot: new, edited or deleted
//   {variable}           that variable was added, removed or got a different value
//   {variable, equals}   as above, and the new value is exactly `equals` (so never on deletion)
//
// FOLDER/.lintel/_var_snapshot/<xx>.json (the tool's own; committed with the project)
//   {"documents": {"a.md": {"hash": "<sha256 hex>", "variables": {"k": "v"}}}, "version": 1}
//   The snapshot's entries, spread over SHARD_COUNT shards: a document's entry is in the shard
//   named by the first byte of the SHA-256 of its path (UTF-8) modulo SHARD_COUNT, as two
//   lower-case hex digits. Every shard is there, an empty one as {"documents": {}, ...}, so that
//   the same documents give the same files on any computer.
// FOLDER/.lintel/_var_snapshot.json (the tool's own; committed with the project)
//   {"shards": 64, "version": 2}: the entries are in the shards. An older tool kept them all here
//   as {"documents": {...}, "version": 1}; such a root (or any other) is read with every shard,
//   its entries winning, and the next write moves them into the shards.
// FOLDER/.lintel/_history.json (the tool's own; the desktop core never commits it)
//   [{"commit": "", "fired": [...], "paths": ["a.md"], "time": "2026-01-01T00:00:00.000Z"}, ...]
//   one entry per evaluation that looked at one or more documents; the newest HISTORY_LIMIT kept.
//
// Report on standard output:
//   {"fired": [{"trigger": id, "path": p, "fire": f, "changed": [variable names]}], "evaluated": n}
//   plus "skipped": [paths] when listed paths were refused (absolute, "..", outside the folder
//   through a link, unreadable). `changed` lists every variable of the document whose value changed.

const fs = require('node:fs');
const path = require('node:path');

const LINTEL_DIR = '.lintel';
const TRIGGERS_FILE = 'triggers.json';
const SNAPSHOT_FILE = '_var_snapshot.json';
const SHARD_DIR = '_var_snapshot';
const SHARD_COUNT = 64;
const HISTORY_FILE = '_history.json';
const SNAPSHOT_VERSION = 1;
const HISTORY_LIMIT = 1000;
const SEED_SKIP_DIRS = new Set(['.git', 'node_modules']);
const USAGE =
    'usage: cli.js evaluate-project --root FOLDER --paths A.md,B/C.md [--commit ID] | ' +
    'cli.js seed-snapshot FOLDER';

class CliError extends Error {
    constructor(status, message) {
        super(message);
        this.status = status;
    }
}

const usage_error = (why) => new CliError(2, `${why}; ${USAGE}`);
const one_line = (text) => String(text).replace(/\s*[\r\n]+\s*/g, ' ');
const warn = (text) => write_stream(2, `lintel: ${text}\n`);

// Standard output and error are written straight to their descriptors: touching
// process.stdout or process.stderr sets up a stream (and, for a pipe, the socket machinery
// behind it), which costs an evaluation several milliseconds of its start-up. Whatever is
// written is out before the call returns, so the process may end at any time afterwards.
function write_stream(fd, text) {
    let bytes = Buffer.from(text);
    while (bytes.length > 0) {
        let written;
        try {
            written = fs.writeSync(fd, bytes);
        } catch (error) {
            if (error.code === 'EAGAIN') {
                // A descriptor left non-blocking by whoever started us: wait for the reader.
                Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
                continue;
            }
            return; // a reader that went away (EPIPE) reads nothing more
        }
        bytes = bytes.subarray(written);
    }
}

// ---- Content hash ----------------------------------------------------------------------------

// SHA-256 (FIPS 180-4) as 64 lower-case hex digits. Written out because loading node:crypto
// costs every evaluation about 7 ms of start-up, more than hashing the few documents of an
// evaluation takes here.
const SHA256_K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// Past a few hundred KB, node:crypto's native hashing wins back the time it takes to load.
const content_hash = (bytes) =>
    bytes.length > 256 * 1024
        ? require('node:crypto').createHash('sha256').update(bytes).digest('hex')
        : sha256_hex(bytes);

function sha256_hex(bytes) {
    // The message, a 1 bit, zeros, and the length in bits as a 64-bit big-endian number.
    const blocks = Math.ceil((bytes.length + 9) / 64);
    const data = new Uint8Array(blocks * 64);
    data.set(bytes);
    data[bytes.length] = 0x80;
    const view = new DataView(data.buffer);
    view.setUint32(data.length - 8, Math.floor(bytes.length / 0x20000000));
    view.setUint32(data.length - 4, (bytes.length * 8) >>> 0);

    const h = new Int32Array([
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ]);
    const w = new Int32Array(64);
    for (let offset = 0; offset < data.length; offset += 64) {
        for (let i = 0; i < 16; i++) w[i] = view.getInt32(offset + 4 * i);
        for (let i = 16; i < 64; i++) {
            const x = w[i - 15];
            const y = w[i - 2];
            const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
            const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
            w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
        }
        let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (let i = 0; i < 64; i++) {
            const s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
            const t1 = (k + s1 + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i]) | 0;
            const s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
            const t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
            k = g;
            g = f;
            f = e;
            e = (d + t1) | 0;
            d = c;
            c = b;
            b = a;
            a = (t1 + t2) | 0;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    return Array.from(h, (word) => (word >>> 0).toString(16).padStart(8, '0')).join('');
}

// ---- JSON files ------------------------------------------------------------------------------

function sorted_keys(value) {
    if (Array.isArray(value)) return value.map(sorted_keys);
    if (value && typeof value === 'object') {
        const out = Object.create(null);
        for (const key of Object.keys(value).sort()) out[key] = sorted_keys(value[key]);
        return out;
    }
    return value;
}

// Stable bytes for the same content, so the files diff cleanly in git and the core's content
// hashes do not change when nothing changed.
const stable_json = (value) => JSON.stringify(sorted_keys(value), null, 2) + '\n';

// Written beside the target and renamed over it: a concurrent reader sees the old file or the
// new one, never half of one, and with `durable` so does whoever reads it after a crash (the
// bytes reach the disk before the rename). `content` is a text or a list of byte buffers,
// written in order.
function write_atomically(file, content, durable = true) {
    const temp = `${file}.${process.pid}.${process.hrtime.bigint().toString(36)}.tmp`;
    try {
        const fd = fs.openSync(temp, 'w');
        try {
            if (typeof content === 'string') fs.writeFileSync(fd, content);
            else write_all(fd, content);
            if (durable) fs.fsyncSync(fd);
        } finally {
            fs.closeSync(fd);
        }
        fs.renameSync(temp, file);
    } catch (error) {
        fs.rmSync(temp, { force: true });
        throw new CliError(1, `${file}: cannot write: ${one_line(error.message)}`);
    }
}

function write_all(fd, buffers) {
    let rest = buffers.filter((buffer) => buffer.length > 0);
    while (rest.length) {
        let written = fs.writevSync(fd, rest);
        while (rest.length && written >= rest[0].length) written -= rest.shift().length;
        if (written > 0) rest[0] = rest[0].subarray(written);
    }
}

// Journal files are ours, not the user's: one that is missing is empty, one that is damaged
// (a bad merge, a hand edit) is started afresh with a warning rather than blocking every sync.
function read_journal(file, is_valid, empty) {
    const bytes = read_journal_bytes(file);
    return bytes === null ? empty : parse_journal(file, bytes.toString('utf8'), is_valid, empty);
}

function read_journal_bytes(file) {
    try {
        return fs.readFileSync(file);
    } catch (error) {
        if (error.code !== 'ENOENT') warn(`${file}: ${one_line(error.message)}; starting afresh`);
        return null;
    }
}

function parse_journal(file, text, is_valid, empty) {
    try {
        const value = JSON.parse(text);
        if (is_valid(value)) return value;
    } catch (_) {
        // falls through to the warning below
    }
    warn(`${file}: not a valid journal; starting afresh`);
    return empty;
}

// ---- Triggers --------------------------------------------------------------------------------

function glob_to_regexp(glob) {
    const segments = glob.split('/');
    let source = '';
    segments.forEach((segment, index) => {
        const last = index === segments.length - 1;
        if (segment === '**') {
            source += last ? '.*' : '(?:[^/]*/)*';
            return;
        }
        source += segment.replace(/\*+|\?|[^*?]+/g, (part) => {
            if (part[0] === '*') return '[^/]*';
            if (part === '?') return '[^/]';
            return part.replace(/[.+^${}()|[\]\\]/g, '\\$&');
        });
        if (!last) source += '/';
    });
    return new RegExp(`^${source}$`);
}

const is_text = (value) => typeof value === 'string' && value.length > 0;

function check_keys(object, allowed, where) {
    for (const key of Object.keys(object)) {
        if (!allowed.includes(key)) throw new Error(`${where} has unknown member "${key}"`);
    }
}

function parse_when(when, where) {
    if (when === undefined || when === 'changed') return { kind: 'changed' };
    if (!when || typeof when !== 'object' || Array.isArray(when)) {
        throw new Error(`${where}.when must be "changed" or an object with "variable"`);
    }
    check_keys(when, ['variable', 'equals'], `${where}.when`);
    if (!is_text(when.variable)) throw new Error(`${where}.when.variable must be a non-empty string`);
    if ('equals' in when && typeof when.equals !== 'string') {
        throw new Error(`${where}.when.equals must be a string`);
    }
    return { kind: 'variable', variable: when.variable, equals: when.equals };
}

function parse_triggers(value) {
    if (!value || typeof value !== 'object' || !Array.isArray(value.triggers)) {
        throw new Error('expected an object with a "triggers" array');
    }
    const seen = new Set();
    return value.triggers.map((trigger, index) => {
        const where = `triggers[${index}]`;
        if (!trigger || typeof trigger !== 'object' || Array.isArray(trigger)) {
            throw new Error(`${where} must be an object`);
        }
        check_keys(trigger, ['id', 'paths', 'fire', 'when'], where);
        if (!is_text(trigger.id)) throw new Error(`${where}.id must be a non-empty string`);
        if (seen.has(trigger.id)) throw new Error(`${where}.id "${trigger.id}" is used twice`);
        seen.add(trigger.id);
        if (!Array.isArray(trigger.paths) || trigger.paths.length === 0 || !trigger.paths.every(is_text)) {
            throw new Error(`${where}.paths must be a non-empty array of non-empty strings`);
        }
        if (!is_text(trigger.fire)) throw new Error(`${where}.fire must be a non-empty string`);
        return {
            id: trigger.id,
            fire: trigger.fire,
            patterns: trigger.paths.map(glob_to_regexp),
            when: parse_when(trigger.when, where),
        };
    });
}

function load_triggers(root) {
    const file = path.join(root, LINTEL_DIR, TRIGGERS_FILE);
    let text;
    try {
        text = fs.readFileSync(file, 'utf8');
    } catch (error) {
        if (error.code === 'ENOENT') return [];
        throw new CliError(1, `${file}: cannot read: ${one_line(error.message)}`);
    }
    let value;
    try {
        value = JSON.parse(text);
    } catch (error) {
        throw new CliError(1, `${file}: invalid JSON: ${one_line(error.message)}`);
    }
    try {
        return parse_triggers(value);
    } catch (error) {
        throw new CliError(1, `${file}: ${error.message}`);
    }
}

// ---- Documents -------------------------------------------------------------------------------

function front_matter(text) {
    // CRLF needs no special case: fences are compared with trailing white space removed and keys
    // and values are trimmed, which drops the "\r".
    const lines = text.replace(/^\uFEFF/, '').split('\n');
    // Null prototype: a key such as "__proto__" or "constructor" is an ordinary variable here.
    const variables = Object.create(null);
    if (lines[0].trimEnd() !== '---') return variables;
    const end = lines.findIndex((line, index) => index > 0 && line.trimEnd() === '---');
    if (end < 0) return variables;
    for (const line of lines.slice(1, end)) {
        const colon = line.indexOf(':');
        if (colon < 0) continue;
        const key = line.slice(0, colon).trim();
        if (key) variables[key] = line.slice(colon + 1).trim();
    }
    return variables;
}

// Returns a relative "/"-separated path, or null for one that could name something outside the
// root. The realpath check in read_document catches what text alone cannot (symbolic links).
// "A:B testing.md" is an ordinary name on macOS and Linux (Finder stores a typed "A/B" that way),
// so only what the platform itself calls absolute is refused.
function clean_path(listed) {
    if (listed.includes('\0') || listed.startsWith('/') || path.isAbsolute(listed)) return null;
    const separators = path.sep === '\\' ? /[\\/]/ : '/';
    const segments = listed.split(separators).filter((segment) => segment !== '' && segment !== '.');
    if (segments.length === 0 || segments.includes('..')) return null;
    return segments.join('/');
}

function is_inside(real_root, real) {
    const relative = path.relative(real_root, real);
    return relative !== '' && !path.isAbsolute(relative) && relative.split(path.sep)[0] !== '..';
}

// {state: 'present', hash, variables} | {state: 'missing'} | {state: 'refused'}
function read_document(root, real_root, relative) {
    let real;
    let stat;
    try {
        real = fs.realpathSync(path.join(root, ...relative.split('/')));
        stat = fs.statSync(real);
    } catch (error) {
        const gone = error.code === 'ENOENT' || error.code === 'ENOTDIR';
        return { state: gone ? 'missing' : 'refused' };
    }
    if (!is_inside(real_root, real)) return { state: 'refused' };
    if (stat.isDirectory()) return { state: 'missing' };
    // A FIFO or device would block or never end; it is not a document.
    if (!stat.isFile()) return { state: 'refused' };
    let bytes;
    try {
        bytes = fs.readFileSync(real);
    } catch (_) {
        return { state: 'refused' };
    }
    return {
        state: 'present',
        hash: content_hash(bytes),
        variables: front_matter(bytes.toString('utf8')),
    };
}

// ---- Snapshot and history --------------------------------------------------------------------

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const is_entry = (entry) => is_object(entry) && typeof entry.hash === 'string' && is_object(entry.variables);

function is_snapshot(value) {
    return (
        is_object(value) && value.version === SNAPSHOT_VERSION && is_object(value.documents) &&
        Object.values(value.documents).every(is_entry)
    );
}

// A shard grows with the project, one entry per document of its own, while an evaluation looks
// at a few documents; so an evaluation parses only the entries it looks at and splices the
// changed ones into the shard's bytes. That relies on the one layout stable_json writes:
//
//   {
//     "documents": {
//       "a.md": {              <- document keys: the only lines of four spaces and a quote
//         "hash": "...",
//         "variables": {}
//       },
//       "b.md": {...}
//     },
//     "version": 1
//   }
//
// with the keys in the order JSON.stringify gives them (key_order), so that a key is found by a
// binary search over the bytes. A file in any other layout (a hand edit, an unresolved merge) is
// parsed whole as before, and written back whole in this layout.
const SNAPSHOT_HEAD = Buffer.from('{\n  "documents": {\n');
const SNAPSHOT_TAIL = Buffer.from('\n  },\n  "version": 1\n}\n');
const SNAPSHOT_EMPTY = Buffer.from('{\n  "documents": {},\n  "version": 1\n}\n');
const KEY_LINE = Buffer.from('\n    "');
const ENTRY_CLOSE = Buffer.from('    }');
const ENTRY_SEPARATOR = Buffer.from(',\n');
// What git leaves in a file it could not merge. Searched without the line start, which makes the
// search several times faster; a value that holds one only costs a whole read.
const MERGE_MARKERS = ['<<<<<<<', '>>>>>>>'].map((marker) => Buffer.from(marker));

// Integer-like keys come first, in numeric order, however the object was built; then the others
// in insertion order, which sorted_keys makes code-unit order.
const is_index = (key) => /^(?:0|[1-9][0-9]{0,9})$/.test(key) && Number(key) < 2 ** 32 - 1;
function key_order(a, b) {
    const a_index = is_index(a);
    const b_index = is_index(b);
    if (a_index && b_index) return Number(a) - Number(b);
    if (a_index !== b_index) return a_index ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

// One document's entry as stable_json writes it inside the snapshot, without the separator.
const entry_text = (key, entry) =>
    `    ${JSON.stringify(key)}: ${JSON.stringify(sorted_keys(entry), null, 2).replace(/\n/g, '\n    ')}`;

class LayoutError extends Error {}

class Snapshot {
    constructor(file) {
        this.file = file;
        this.slots = new Map(); // key -> {found, at, end, before, text, after}
        this.documents = null; // the whole map, once the file is read whole
        const bytes = read_journal_bytes(file);
        if (bytes === null || bytes.equals(SNAPSHOT_EMPTY)) {
            this.bytes = SNAPSHOT_EMPTY;
            this.start = this.end = 0;
            this.unwritten = bytes === null;
        } else if (
            bytes.length > SNAPSHOT_HEAD.length + SNAPSHOT_TAIL.length &&
            bytes.subarray(0, SNAPSHOT_HEAD.length).equals(SNAPSHOT_HEAD) &&
            bytes.subarray(bytes.length - SNAPSHOT_TAIL.length).equals(SNAPSHOT_TAIL) &&
            bytes.indexOf(KEY_LINE, SNAPSHOT_HEAD.length - 1) === SNAPSHOT_HEAD.length - 1 &&
            MERGE_MARKERS.every((marker) => bytes.indexOf(marker) < 0)
        ) {
            this.bytes = bytes;
            this.start = SNAPSHOT_HEAD.length;
            this.end = bytes.length - SNAPSHOT_TAIL.length;
        } else {
            this.read_whole(bytes);
        }
    }

    get(key) {
        if (this.documents) return value_of(this.documents, key);
        let slot = this.slots.get(key);
        if (!slot) {
            try {
                slot = this.locate(key);
            } catch (error) {
                if (!(error instanceof LayoutError)) throw error;
                this.read_whole(this.bytes);
                return value_of(this.documents, key);
            }
            this.slots.set(key, slot);
        }
        return 'after' in slot ? slot.after : slot.before;
    }

    set(key, entry) {
        if (this.get(key) === entry) return;
        if (this.documents) {
            if (entry) this.documents[key] = entry;
            else delete this.documents[key];
        } else {
            this.slots.get(key).after = entry;
        }
    }

    // Writes the file when an entry changed (or when it was read whole, to mend its layout).
    save() {
        if (this.documents) {
            write_atomically(this.file, stable_json({ documents: this.documents, version: SNAPSHOT_VERSION }));
            return;
        }
        const edits = [];
        for (const [key, slot] of this.slots) {
            if (!('after' in slot)) continue;
            const text = slot.after ? entry_text(key, slot.after) : null;
            // An entry another writer laid out otherwise is kept as it is while its value stays:
            // rewriting only its bytes would be a change for git to commit.
            if (text === slot.text || (slot.before && text === entry_text(key, slot.before))) continue;
            edits.push({ key, slot, text });
        }
        if (edits.length === 0 && !this.unwritten) return;
        // In file order: another writer's key order may differ from key_order. New entries go
        // before the entry found at their place, in key order among themselves.
        edits.sort((a, b) => a.slot.at - b.slot.at || a.slot.found - b.slot.found || key_order(a.key, b.key));

        // The new body is a list of pieces joined by the separator: runs of untouched entries
        // copied from the old bytes (separators inside a run included) and new entries.
        const pieces = [];
        let cursor = this.start; // always at an entry's start, or at the end of the body
        const copy_up_to = (at) => {
            if (at > cursor) pieces.push(this.bytes.subarray(cursor, at === this.end ? at : at - ENTRY_SEPARATOR.length));
        };
        for (const { slot, text } of edits) {
            copy_up_to(slot.at);
            if (text !== null) pieces.push(Buffer.from(text));
            if (slot.found) cursor = slot.end === this.end ? this.end : slot.end + ENTRY_SEPARATOR.length;
            else cursor = slot.at;
        }
        copy_up_to(this.end);
        if (pieces.length === 0) {
            write_atomically(this.file, [SNAPSHOT_EMPTY]);
            return;
        }
        const parts = [SNAPSHOT_HEAD];
        pieces.forEach((piece, index) => parts.push(...(index ? [ENTRY_SEPARATOR, piece] : [piece])));
        parts.push(SNAPSHOT_TAIL);
        write_atomically(this.file, parts);
    }

    read_whole(bytes) {
        const empty = { documents: Object.create(null) };
        const stored = bytes === null ? empty : parse_journal(this.file, bytes.toString('utf8'), is_snapshot, empty);
        this.documents = Object.assign(Object.create(null), stored.documents);
        for (const [key, slot] of this.slots) {
            if (!('after' in slot)) continue;
            if (slot.after) this.documents[key] = slot.after;
            else delete this.documents[key];
        }
    }

    // The first document key line at or after byte `at`, or the end of the body.
    key_line_from(at) {
        if (at >= this.end) return this.end;
        const newline = this.bytes.indexOf(KEY_LINE, at - 1);
        return newline < 0 || newline + 1 >= this.end ? this.end : newline + 1;
    }

    key_at(at) {
        const line = this.bytes.toString('utf8', at, this.bytes.indexOf(10, at));
        if (!line.endsWith('": {')) throw new LayoutError();
        try {
            const key = JSON.parse(line.slice(4, -3));
            if (typeof key === 'string') return key;
        } catch (_) {
            // not a key line after all
        }
        throw new LayoutError();
    }

    // Where `key` is, or where it would go: {found, at, end, before, text (as stored)}.
    locate(key) {
        let low = this.start;
        let high = this.end;
        // Key lines before `low` hold smaller keys; key lines from `high` on hold keys >= key.
        while (low < high) {
            const middle = low + ((high - low) >> 1);
            const at = this.key_line_from(middle);
            if (at < high && key_order(this.key_at(at), key) < 0) low = at + 1;
            else high = middle;
        }
        const at = this.key_line_from(low);
        if (at === this.end || this.key_at(at) !== key) {
            // Not where this order puts it; a writer that orders keys by their UTF-8 bytes (as
            // a C++ std::map does) may have put it elsewhere, and a second entry must not be made.
            const line = Buffer.from(`\n    ${JSON.stringify(key)}: {\n`);
            if (this.bytes.indexOf(line, this.start - 1) >= 0) throw new LayoutError();
            return { found: false, at, before: undefined, text: null };
        }
        const next = this.key_line_from(at + 1);
        const end = next === this.end ? this.end : next - ENTRY_SEPARATOR.length;
        if (
            !this.bytes.subarray(end - ENTRY_CLOSE.length, end).equals(ENTRY_CLOSE) ||
            (end !== this.end && !this.bytes.subarray(end, next).equals(ENTRY_SEPARATOR))
        ) {
            throw new LayoutError();
        }
        const text = this.bytes.toString('utf8', at, end);
        let entry;
        try {
            entry = Object.values(JSON.parse(`{${text}}`));
        } catch (_) {
            throw new LayoutError();
        }
        if (entry.length !== 1 || !is_entry(entry[0])) throw new LayoutError();
        return { found: true, at, end, before: entry[0], text };
    }
}

const value_of = (variables, name) => (Object.hasOwn(variables, name) ? variables[name] : undefined);

const snapshot_entry = (document) => ({ hash: document.hash, variables: document.variables });

// The root of the sharded layout, as stable_json writes it.
const SHARDED_ROOT = Buffer.from(stable_json({ shards: SHARD_COUNT, version: 2 }));
const SHARD_NAMES = Array.from({ length: SHARD_COUNT }, (_, shard) => `${shard.toString(16).padStart(2, '0')}.json`);

const shard_of = (key) => SHARD_NAMES[parseInt(sha256_hex(Buffer.from(key)).slice(0, 2), 16) % SHARD_COUNT];

// The snapshot of a project: its root and its shards in `dir` (the project's .lintel). With the
// root in the sharded layout only the shards of the documents looked at are read and written;
// any other root (missing, an older tool's, damaged) is read with every shard there is, and
// written back whole in the sharded layout.
class ShardedSnapshot {
    constructor(dir) {
        this.dir = dir;
        this.shard_dir = path.join(dir, SHARD_DIR);
        this.shards = new Map(); // shard name -> Snapshot
        this.documents = null; // every entry, when the snapshot is to be laid out afresh
        const root = read_journal_bytes(path.join(dir, SNAPSHOT_FILE));
        if (root === null || !root.equals(SHARDED_ROOT)) this.documents = read_every_entry(dir, root);
    }

    shard(key) {
        const name = shard_of(key);
        let shard = this.shards.get(name);
        if (!shard) {
            shard = new Snapshot(path.join(this.shard_dir, name));
            this.shards.set(name, shard);
        }
        return shard;
    }

    get(key) {
        return this.documents ? value_of(this.documents, key) : this.shard(key).get(key);
    }

    set(key, entry) {
        if (!this.documents) {
            this.shard(key).set(key, entry);
        } else if (entry) {
            this.documents[key] = entry;
        } else {
            delete this.documents[key];
        }
    }

    save() {
        if (this.documents) {
            write_every_shard(this.dir, this.documents);
            return;
        }
        if ([...this.shards.values()].some((shard) => shard.unwritten)) make_folder(this.shard_dir);
        for (const shard of this.shards.values()) shard.save();
    }
}

// Every entry of every shard there is, then those of a root that holds entries itself (an older
// tool's), which win.
function read_every_entry(dir, root) {
    const documents = Object.create(null);
    const shard_dir = path.join(dir, SHARD_DIR);
    let names = [];
    try {
        names = fs.readdirSync(shard_dir).filter((name) => name.endsWith('.json')).sort();
    } catch (error) {
        if (error.code !== 'ENOENT') warn(`${shard_dir}: ${one_line(error.message)}; starting afresh`);
    }
    const empty = { documents: {} };
    for (const name of names) {
        const file = path.join(shard_dir, name);
        Object.assign(documents, read_journal(file, is_snapshot, empty).documents);
    }
    if (root !== null) {
        const file = path.join(dir, SNAPSHOT_FILE);
        const is_root = (value) => is_snapshot(value) || (is_object(value) && value.version === 2);
        const stored = parse_journal(file, root.toString('utf8'), is_root, empty);
        if (is_object(stored.documents)) Object.assign(documents, stored.documents);
    }
    return documents;
}

// The whole snapshot in the sharded layout: every shard (those whose bytes change), then the root,
// which marks the layout done; a shard not of this layout goes.
function write_every_shard(dir, documents) {
    const shard_dir = path.join(dir, SHARD_DIR);
    make_folder(shard_dir);
    const by_shard = new Map(SHARD_NAMES.map((name) => [name, Object.create(null)]));
    for (const [key, entry] of Object.entries(documents)) by_shard.get(shard_of(key))[key] = entry;
    for (const [name, entries] of by_shard) {
        const file = path.join(shard_dir, name);
        const text = stable_json({ documents: entries, version: SNAPSHOT_VERSION });
        const before = read_journal_bytes(file);
        if (before === null || !before.equals(Buffer.from(text))) write_atomically(file, text);
    }
    const root = path.join(dir, SNAPSHOT_FILE);
    const before = read_journal_bytes(root);
    if (before === null || !before.equals(SHARDED_ROOT)) write_atomically(root, [SHARDED_ROOT]);
    for (const name of fs.readdirSync(shard_dir)) {
        if (name.endsWith('.json') && !by_shard.has(name)) fs.rmSync(path.join(shard_dir, name), { force: true });
    }
}

function make_folder(dir) {
    try {
        fs.mkdirSync(dir, { recursive: true });
    } catch (error) {
        throw new CliError(1, `${dir}: cannot create: ${one_line(error.message)}`);
    }
}

function changed_variables(before, after) {
    const old_values = before ? before.variables : {};
    const new_values = after ? after.variables : {};
    const names = new Set([...Object.keys(old_values), ...Object.keys(new_values)]);
    return [...names].filter((name) => value_of(old_values, name) !== value_of(new_values, name)).sort();
}

function holds(when, content_changed, changed, after) {
    if (when.kind === 'changed') return content_changed;
    if (!changed.includes(when.variable)) return false;
    if (when.equals === undefined) return true;
    return after !== undefined && value_of(after.variables, when.variable) === when.equals;
}

function real_folder(folder) {
    let real;
    try {
        real = fs.realpathSync(folder);
    } catch (error) {
        throw new CliError(1, `${folder}: ${one_line(error.message)}`);
    }
    if (!fs.statSync(real).isDirectory()) throw new CliError(1, `${folder}: not a folder`);
    return real;
}

function lintel_dir(root) {
    const dir = path.join(root, LINTEL_DIR);
    make_folder(dir);
    return dir;
}

// The history is only ever appended to, so the entries already there are copied as bytes. Its
// layout, as stable_json writes it: "[\n  {\n    ...\n  },\n  {\n ... \n  }\n]\n", where
// the lines "  {" start entries and nothing else. Any other layout is parsed whole.
const HISTORY_EMPTY = Buffer.from('[]\n');
const HISTORY_HEAD = Buffer.from('[\n');
const HISTORY_FIRST = Buffer.from('[\n  {\n');
const HISTORY_LAST = Buffer.from('\n  }\n]\n');
const HISTORY_TAIL = Buffer.from('\n]\n');
const HISTORY_ENTRY = Buffer.from('\n  {\n');

// The history is a local log that the core never commits and puts back to its committed version
// after an automatic sync, so it is not worth a wait for the disk on every evaluation; a crash
// that leaves it damaged only starts it afresh.
function append_history(file, entry) {
    const write = (content) => write_atomically(file, content, false);
    const text = Buffer.from(`  ${JSON.stringify(sorted_keys(entry), null, 2).replace(/\n/g, '\n  ')}`);
    const bytes = read_journal_bytes(file);
    if (bytes === null || bytes.equals(HISTORY_EMPTY)) {
        write([HISTORY_HEAD, text, HISTORY_TAIL]);
        return;
    }
    if (
        !bytes.subarray(0, HISTORY_FIRST.length).equals(HISTORY_FIRST) ||
        !bytes.subarray(bytes.length - HISTORY_LAST.length).equals(HISTORY_LAST) ||
        MERGE_MARKERS.some((marker) => bytes.indexOf(marker) >= 0)
    ) {
        const history = parse_journal(file, bytes.toString('utf8'), Array.isArray, []);
        history.push(entry);
        write(stable_json(history.slice(-HISTORY_LIMIT)));
        return;
    }
    const starts = [];
    for (let at = bytes.indexOf(HISTORY_ENTRY); at >= 0; at = bytes.indexOf(HISTORY_ENTRY, at + 1)) {
        starts.push(at + 1);
    }
    const first_kept = starts[Math.max(0, starts.length + 1 - HISTORY_LIMIT)];
    const kept = bytes.subarray(first_kept, bytes.length - HISTORY_TAIL.length);
    write([HISTORY_HEAD, kept, ENTRY_SEPARATOR, text, HISTORY_TAIL]);
}

// ---- Commands --------------------------------------------------------------------------------

function evaluate_project(root, listed_paths, commit) {
    const real_root = real_folder(root);
    const triggers = load_triggers(root);

    const paths = new Set();
    const skipped = [];
    for (const listed of listed_paths.split(',')) {
        if (listed === '') continue;
        const relative = clean_path(listed);
        if (relative === null) skipped.push(listed);
        else paths.add(relative);
    }

    const fired = [];
    const evaluated = [];
    const snapshot = paths.size ? new ShardedSnapshot(path.join(root, LINTEL_DIR)) : null;
    for (const relative of paths) {
        const document = read_document(root, real_root, relative);
        if (document.state === 'refused') {
            skipped.push(relative);
            continue;
        }
        evaluated.push(relative);
        const before = snapshot.get(relative);
        const after = document.state === 'present' ? snapshot_entry(document) : undefined;
        snapshot.set(relative, after);

        const content_changed = (before && before.hash) !== (after && after.hash);
        const changed = changed_variables(before, after);
        for (const trigger of triggers) {
            if (!trigger.patterns.some((pattern) => pattern.test(relative))) continue;
            if (!holds(trigger.when, content_changed, changed, after)) continue;
            fired.push({ trigger: trigger.id, path: relative, fire: trigger.fire, changed });
        }
    }

    if (evaluated.length) {
        const dir = lintel_dir(root);
        snapshot.save();
        append_history(path.join(dir, HISTORY_FILE), { time: new Date().toISOString(), commit, paths: evaluated, fired });
    }

    const report = { fired, evaluated: evaluated.length };
    if (skipped.length) report.skipped = skipped;
    return report;
}

function markdown_files(root, real_root, relative_dir, out) {
    let entries;
    try {
        entries = fs.readdirSync(path.join(root, relative_dir), { withFileTypes: true });
    } catch (_) {
        return; // an unreadable folder holds no documents we can snapshot
    }
    for (const entry of entries) {
        const relative = relative_dir ? `${relative_dir}/${entry.name}` : entry.name;
        // Linked folders are not followed: they can loop or lead out of the project.
        if (entry.isDirectory()) {
            if (!SEED_SKIP_DIRS.has(entry.name)) markdown_files(root, real_root, relative, out);
        } else if (entry.name.endsWith('.md') && (entry.isFile() || entry.isSymbolicLink())) {
            out.push(relative);
        }
    }
}

function seed_snapshot(root) {
    const real_root = real_folder(root);
    const found = [];
    markdown_files(root, real_root, '', found);
    const documents = Object.create(null);
    for (const relative of found) {
        const document = read_document(root, real_root, relative);
        if (document.state === 'present') documents[relative] = snapshot_entry(document);
    }
    write_every_shard(lintel_dir(root), documents);
    return { seeded: Object.keys(documents).length };
}

// ---- Command line ----------------------------------------------------------------------------

function parse_options(args, known) {
    const options = {};
    for (let i = 0; i < args.length; i++) {
        const arg = args[i];
        const equals = arg.indexOf('=');
        const name = equals > 0 ? arg.slice(0, equals) : arg;
        if (!known.includes(name)) throw usage_error(`unknown argument "${arg}"`);
        if (equals > 0) {
            options[name] = arg.slice(equals + 1);
        } else {
            if (i + 1 >= args.length) throw usage_error(`${name} needs a value`);
            options[name] = args[++i];
        }
    }
    return options;
}

function run(args) {
    const [command, ...rest] = args;
    if (command === 'evaluate-project') {
        const options = parse_options(rest, ['--root', '--paths', '--commit']);
        if (!options['--root']) throw usage_error('--root is required');
        if (options['--paths'] === undefined) throw usage_error('--paths is required');
        return evaluate_project(options['--root'], options['--paths'], options['--commit'] || '');
    }
    if (command === 'seed-snapshot') {
        if (rest.length !== 1 || rest[0] === '') throw usage_error('seed-snapshot takes one folder');
        return seed_snapshot(rest[0]);
    }
    throw usage_error(command === undefined ? 'no command given' : `unknown command "${command}"`);
}

function main() {
    try {
        write_stream(1, JSON.stringify(run(process.argv.slice(2))) + '\n');
    } catch (error) {
        const known = error instanceof CliError;
        warn(known ? error.message : one_line(error.message || error));
        process.exitCode = known ? error.status : 1;
    }
}

main();
