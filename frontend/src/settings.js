// Build settings of the panel page. Everything that names the cloud project or the web site lives
// here, and the page's content security policy is derived from it at build time (see policy.js),
// so pointing the app at another Firebase project is a one-file change.

export const firebaseConfig = {
  apiKey: 'AIzaSyC3lintelDocsDesktopPlaceholderKey00',
  authDomain: 'lintel-docs.firebaseapp.com',
  projectId: 'lintel-docs',
  storageBucket: 'lintel-docs.firebasestorage.app',
  messagingSenderId: '482913650217',
  appId: '1:482913650217:web:5c1e7a9d3b2f40e6a8c91d',
};

export const functionsRegion = 'us-central1';

// "Open in Lintel Docs" opens `${webAppBaseUrl}/projects/<key>`.
export const webAppBaseUrl = 'https://app.lintel-docs.web.app';

// The desktop sign-in page is `${signInOrigin}/desktop-auth/?callback=<loopback url>`.
export const signInOrigin = 'https://lintel-docs.web.app';

// Host of the repositories; repository texts without a scheme are turned into links on it.
export const githubHost = 'github.com';
