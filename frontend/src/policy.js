// The content security policy of the page, built from the settings. The desktop shell cannot send
// headers for its scheme, so the build writes this both into index.html and into policy.txt for the
// shell's manifest; keeping one generator keeps the two from drifting apart.

import { firebaseConfig, webAppBaseUrl } from './settings.js';

function originOf(url) {
  return new URL(url).origin;
}

export function contentSecurityPolicy() {
  const connect = [
    "'self'",
    'https://*.googleapis.com',
    'https://*.firebaseio.com',
    'https://*.cloudfunctions.net',
    'https://identitytoolkit.googleapis.com',
    'https://securetoken.googleapis.com',
    'https://firestore.googleapis.com',
    'https://www.googleapis.com',
    `https://${firebaseConfig.authDomain}`,
    originOf(webAppBaseUrl),
    // The sign-in callback listens on a loopback port chosen at run time.
    'http://127.0.0.1:*',
    'http://localhost:*',
  ];
  const directives = [
    ['default-src', ["'self'"]],
    ['connect-src', connect],
    ['script-src', ["'self'"]],
    ['style-src', ["'self'", "'unsafe-inline'", 'https://fonts.googleapis.com']],
    ['img-src', ["'self'", 'data:', 'https:']],
    ['font-src', ["'self'", 'data:', 'https://fonts.gstatic.com']],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}
