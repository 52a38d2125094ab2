// The content security policy of the page, built from the cloud settings. The desktop shell
// cannot send headers for its scheme, so the build writes this both into index.html and into
// policy.txt, which the shell checks against its manifest; keeping one generator keeps the two
// from drifting apart.
//
// A real Firebase project is reached over https on Google's hosts; the local cloud is only
// loopback, which the page allows in any case for the sign-in callback's port.
export function contentSecurityPolicy(settings) {
  const loopback = ['http://127.0.0.1:*', 'http://localhost:*'];
  const connect = settings.emulators
    ? ["'self'", ...loopback]
    : [
        "'self'",
        'https://*.googleapis.com',
        'https://*.firebaseio.com',
        'https://*.cloudfunctions.net',
        'https://identitytoolkit.googleapis.com',
        'https://securetoken.googleapis.com',
        'https://firestore.googleapis.com',
        'https://www.googleapis.com',
        `https://${settings.firebase.authDomain}`,
        settings.siteOrigin,
        ...loopback,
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
