// Checks the files the desktop shell embeds: names, one script and one style sheet, and the
// policy written identically into the page and beside it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

const dist = new URL('../dist/', import.meta.url);
const read = (path) => readFileSync(new URL(path, dist));

describe('build output', () => {
  test('holds exactly the embedded files', () => {
    const files = readdirSync(new URL('assets/', dist));
    assert.equal(files.length, 2);
    const assets = [files.find((f) => f.endsWith('.css')), files.find((f) => f.endsWith('.js'))];
    assert.match(assets[0], /^index-[\w-]+\.css$/);
    assert.match(assets[1], /^index-[\w-]+\.js$/);
    const html = read('index.html').toString();
    assert.equal([...html.matchAll(/<script\b/g)].length, 1);
    assert.match(html, new RegExp(`<script type="module" crossorigin src="/assets/${assets[1]}"></script>`));
    assert.match(html, new RegExp(`href="/assets/${assets[0]}"`));
    const png = read('icon-128.png');
    assert.equal(png.readUInt32BE(16), 128);
    assert.equal(png.readUInt32BE(20), 128);
  });

  test('writes the same policy into the page and policy.txt, directives in order', () => {
    const policy = read('policy.txt').toString().trim();
    const html = read('index.html').toString();
    const meta = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]+)">/);
    assert.ok(meta, 'policy meta present');
    assert.equal(meta[1], policy);
    const names = policy.split('; ').map((d) => d.split(' ')[0]);
    assert.deepEqual(names, ['default-src', 'connect-src', 'script-src', 'style-src', 'img-src', 'font-src']);
    const connect = policy.split('; ')[1];
    for (const source of ['https://lintel-docs.firebaseapp.com', 'https://app.lintel-docs.web.app', 'http://127.0.0.1:*', 'http://localhost:*']) {
      assert.ok(connect.includes(source), source);
    }
  });

  test('bundles the real cloud module, not the test double', () => {
    const js = readdirSync(new URL('assets/', dist)).find((f) => f.endsWith('.js'));
    const code = read(`assets/${js}`).toString();
    assert.ok(code.includes('exchangeDesktopAuthCode'));
    assert.ok(!code.includes('__fakeCloud'));
  });
});
