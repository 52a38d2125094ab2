// The desktop app's loopback callback: the only place a desktop auth code may be sent, so that
// a code never leaves the machine it was made for.
export const callbackRule =
  'The return address must be http://127.0.0.1:<port>/callback or http://localhost:<port>/callback.';

// The callback URL when the text is one, else null.
export function loopbackCallback(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const host = url.hostname === '127.0.0.1' || url.hostname === 'localhost';
  const port = /^[0-9]+$/.test(url.port) && Number(url.port) > 0;
  const plain = url.username === '' && url.password === '' && url.search === '' && url.hash === '';
  // URL() normalises, so compare against the text too: "http://127.0.0.1:80/callback" loses
  // its port, and a backslash or dot segment would be rewritten into /callback.
  const exact = text === `http://${url.hostname}:${url.port}/callback`;
  return url.protocol === 'http:' && host && port && plain && url.pathname === '/callback' && exact
    ? url
    : null;
}

export function withCode(callback, code) {
  const url = new URL(callback.href);
  url.searchParams.set('code', code);
  return url.href;
}

export const deepLink = (code) => `linteldocs://auth?code=${encodeURIComponent(code)}`;
