// Checks the files the desktop shell embeds: names, one script and one style sheet, and the
// policy written identically into the page and beside it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { parseCloudSettings, readCloudSettings } from '../../cloud/settings.mjs';
import { contentSecurityPolicy } from '../src/policy.js';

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
    assert.equal(policy, contentSecurityPolicy(readCloudSettings()));
  });

  test('bundles the real cloud module, not the test double', () => {
    const js = readdirSync(new URL('assets/', dist)).find((f) => f.endsWith('.js'));
    const code = read(`assets/${js}`).toString();
    assert.ok(code.includes('exchangeDesktopAuthCode'));
    assert.ok(!code.includes('__fakeCloud'));
  });
});

describe('content security policy', () => {
  const firebase = {
    apiKey: 'AIzaSyC3lintelDocsDesktopExampleKey0000',
    authDomain: 'lintel-docs.firebaseapp.com',
    projectId: 'lintel-docs',
    storageBucket: 'lintel-docs.firebasestorage.app',
    messagingSenderId: '482913650217',
    appId: '1:482913650217:web:5c1e7a9d3b2f40e6a8c91d',
  };
  const connectOf = (settings) => contentSecurityPolicy(parseCloudSettings(settings)).split('; ')[1].split(' ').slice(1);

  test('a real project is reached on Google hosts, its sign-in domain and its site, plus loopback', () => {
    assert.deepEqual(connectOf({ firebase, siteOrigin: 'https://lintel-docs.web.app/' }), [
      "'self'", 'https://*.googleapis.com', 'https://*.firebaseio.com', 'https://*.cloudfunctions.net',
      'https://identitytoolkit.googleapis.com', 'https://securetoken.googleapis.com',
      'https://firestore.googleapis.com', 'https://www.googleapis.com', 'https://lintel-docs.firebaseapp.com',
      'https://lintel-docs.web.app', 'http://127.0.0.1:*', 'http://localhost:*',
    ]);
  });

  test('the local cloud is loopback only', () => {
    assert.deepEqual(connectOf(JSON.parse(readFileSync(new URL('../../cloud/local-cloud.json', import.meta.url)))), [
      "'self'", 'http://127.0.0.1:*', 'http://localhost:*',
    ]);
  });

  test('a settings file that is not usable is refused with what is wrong', () => {
    const cases = [
      [{ siteOrigin: 'https://x.web.app' }, /"firebase" must be the web app configuration object/],
      [{ firebase: { ...firebase, apiKey: '' }, siteOrigin: 'https://x.web.app' }, /"firebase.apiKey" must be a non-empty text/],
      [{ firebase }, /"siteOrigin" must be the web site's address/],
      [{ firebase, siteOrigin: 'https://x.web.app/app' }, /"siteOrigin" must be an http or https origin without a path/],
      [{ firebase, siteOrigin: 'http://127.0.0.1:9320', emulators: { host: '127.0.0.1' } }, /"emulators.hosting" must be a port number/],
      [{ firebase, siteOrigin: 'http://127.0.0.1:9320', emulators: { host: '10.0.0.1' } }, /"emulators.host" must be 127.0.0.1 or localhost/],
    ];
    for (const [settings, message] of cases) assert.throws(() => parseCloudSettings(settings, 'x.json'), message);
  });
});
