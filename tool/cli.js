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
// FOLDER/.lintel/_var_snapshot.json (the tool's own; committed with the project)
//   {"documents": {"a.md": {"hash": "<sha256 hex>", "variables": {"k": "v"}}}, "version": 1}
// FOLDER/.lintel/_history.json (the tool's own; the desktop core never commits it)
//   [{"commit": "", "fired": [...], "paths": ["a.md"], "time": "2026-01-01T00:00:00.000Z"}, ...]
//   one entry per evaluation that looked at one or more documents; the newest HISTORY_LIMIT kept.
//
// Report on standard output:
//   {"fired": [{"trigger": id, "path": p, "fire": f, "changed": [variable names]}], "evaluated": n}
//   plus "skipped": [paths] when listed paths were refused (absolute, "..", outside the folder
//   through a link, unreadable). `changed` lists every variable of the document whose value changed.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const LINTEL_DIR = '.lintel';
const TRIGGERS_FILE = 'triggers.json';
const SNAPSHOT_FILE = '_var_snapshot.json';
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
const warn = (text) => process.stderr.write(`lintel: ${text}\n`);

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

// Written beside the target and renamed over it: a crash or a concurrent reader sees the old
// file or the new one, never half of one.
function write_atomically(file, text) {
    const temp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
    try {
        const fd = fs.openSync(temp, 'w');
        try {
            fs.writeFileSync(fd, text);
            fs.fsyncSync(fd);
        } finally {
            fs.closeSync(fd);
        }
        fs.renameSync(temp, file);
    } catch (error) {
        fs.rmSync(temp, { force: true });
        throw new CliError(1, `${file}: cannot write: ${one_line(error.message)}`);
    }
}

// Journal files are ours, not the user's: one that is missing is empty, one that is damaged
// (a bad merge, a hand edit) is started afresh with a warning rather than blocking every sync.
function read_journal(file, is_valid, empty) {
    let text;
    try {
        text = fs.readFileSync(file, 'utf8');
    } catch (error) {
        if (error.code !== 'ENOENT') warn(`${file}: ${one_line(error.message)}; starting afresh`);
        return empty;
    }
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
        hash: crypto.createHash('sha256').update(bytes).digest('hex'),
        variables: front_matter(bytes.toString('utf8')),
    };
}

// ---- Snapshot and history --------------------------------------------------------------------

function is_snapshot(value) {
    const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    return (
        is_object(value) && value.version === SNAPSHOT_VERSION && is_object(value.documents) &&
        Object.values(value.documents).every(
            (entry) => is_object(entry) && typeof entry.hash === 'string' && is_object(entry.variables))
    );
}

const value_of = (variables, name) => (Object.hasOwn(variables, name) ? variables[name] : undefined);

const snapshot_entry = (document) => ({ hash: document.hash, variables: document.variables });

function write_snapshot(dir, documents) {
    write_atomically(path.join(dir, SNAPSHOT_FILE), stable_json({ documents, version: SNAPSHOT_VERSION }));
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
    try {
        fs.mkdirSync(dir, { recursive: true });
    } catch (error) {
        throw new CliError(1, `${dir}: cannot create: ${one_line(error.message)}`);
    }
    return dir;
}

// ---- Commands --------------------------------------------------------------------------------

function evaluate_project(root, listed_paths, commit) {
    const real_root = real_folder(root);
    const triggers = load_triggers(root);
    const snapshot_file = path.join(root, LINTEL_DIR, SNAPSHOT_FILE);
    const history_file = path.join(root, LINTEL_DIR, HISTORY_FILE);

    const paths = [];
    const skipped = [];
    for (const listed of listed_paths.split(',')) {
        if (listed === '') continue;
        const relative = clean_path(listed);
        if (relative === null) skipped.push(listed);
        else if (!paths.includes(relative)) paths.push(relative);
    }

    const fired = [];
    const evaluated = [];
    const stored = paths.length ? read_journal(snapshot_file, is_snapshot, { documents: {} }) : null;
    const documents = Object.assign(Object.create(null), stored && stored.documents);
    for (const relative of paths) {
        const document = read_document(root, real_root, relative);
        if (document.state === 'refused') {
            skipped.push(relative);
            continue;
        }
        evaluated.push(relative);
        const before = value_of(documents, relative);
        const after = document.state === 'present' ? snapshot_entry(document) : undefined;
        if (after) documents[relative] = after;
        else delete documents[relative];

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
        write_snapshot(dir, documents);
        const history = read_journal(history_file, Array.isArray, []);
        history.push({ time: new Date().toISOString(), commit, paths: evaluated, fired });
        write_atomically(path.join(dir, HISTORY_FILE), stable_json(history.slice(-HISTORY_LIMIT)));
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
    write_snapshot(lintel_dir(root), documents);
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
        process.stdout.write(JSON.stringify(run(process.argv.slice(2))) + '\n');
    } catch (error) {
        const known = error instanceof CliError;
        warn(known ? error.message : one_line(error.message || error));
        // exitCode, not exit(): a piped stdout/stderr must be flushed before the process ends.
        process.exitCode = known ? error.status : 1;
    }
}

main();
