// A private X desktop for the desktop app's end-to-end test and benchmark: Xvfb on a free
// display, a private session bus, trayer as the XEmbed tray, and helpers over the X window tree.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Desktop {
  constructor() {
    this.children = [];
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'lintel-desktop-'));
    const runtime = path.join(this.root, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    fs.mkdirSync(path.join(this.root, 'home'));
    this.env = {
      PATH: process.env.PATH,
      HOME: path.join(this.root, 'home'),
      XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: path.join(this.root, 'home', '.config'),
      LC_ALL: 'C.UTF-8',
      GIT_CONFIG_NOSYSTEM: '1',
    };
  }

  // Each child in its own process group, so that what the bus starts on demand (the
  // accessibility bus and registry) ends with it.
  start(cmd, args, opts = {}) {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: this.env, ...opts });
    child.output = '';
    child.stdout?.on('data', (d) => (child.output += d));
    child.stderr?.on('data', (d) => (child.output += d));
    child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    this.children.push(child);
    return child;
  }

  async up() {
    const xvfb = this.start('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const display = await new Promise((resolve) => xvfb.stdio[3].once('data', (d) => resolve(String(d).trim())));
    this.env.DISPLAY = `:${display}`;
    const bus = this.start('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
    this.env.DBUS_SESSION_BUS_ADDRESS = await waitFor('the session bus', () => bus.output.split('\n')[0].trim() || null);
    this.start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200',
      '--height', '24', '--SetDockType', 'true']);
    // A loaded machine can take a while to map the tray panel.
    await waitFor('the tray', () => /"panel": \("panel" "trayer"\)/.test(this.tree()), 60000);
  }

  down() {
    for (const c of this.children.reverse()) {
      try {
        process.kill(-c.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  x(cmd, ...args) {
    return execFileSync(cmd, args, { env: this.env, encoding: 'utf8' });
  }

  // The window tree; empty while windows come and go under the query.
  tree() {
    try {
      return execFileSync('xwininfo', ['-root', '-tree'], {
        env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      });
    } catch {
      return '';
    }
  }

  // Every window titled title, with its size and absolute position, from the window tree.
  windows(title = 'Lintel Docs') {
    const out = [];
    const quoted = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const re = new RegExp(`^\\s*(0x[0-9a-f]+) "${quoted}": .*?(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)`);
    for (const line of this.tree().split('\n')) {
      const m = line.match(re);
      if (m) out.push({ id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] });
    }
    return out;
  }

  mapped(id) {
    try {
      return /IsViewable/.test(execFileSync('xwininfo', ['-id', id], {
        env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      }));
    } catch {
      return false; // destroyed
    }
  }

  geometry(id) {
    const info = this.x('xwininfo', '-id', id);
    const n = (label) => +info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1];
    return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width') };
  }

  click(at, button) {
    this.x('xdotool', 'mousemove', String(at.x + 5), String(at.y + 5), 'click', String(button));
  }

  // Proportional set size of a process and all its descendants, in KiB.
  static pss(rootPid) {
    const parents = new Map();
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        parents.set(+entry, +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      } catch {
        // gone meanwhile
      }
    }
    const tree = [rootPid];
    for (let i = 0; i < tree.length; i++) {
      for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
    }
    let total = 0;
    for (const pid of tree) {
      try {
        const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
        if (m) total += +m[1];
      } catch {
        // gone meanwhile
      }
    }
    return { kib: total, processes: tree.length };
  }
}
