// Build settings of the panel page. The cloud's come from the cloud settings file the build is
// given (cloud/local-cloud.json unless LINTEL_FIREBASE_CONFIG names a real project's; see
// vite.config.js), and the page's content security policy is derived from the same values at
// build time (see policy.js).

/* global __LINTEL_CLOUD__ */
const cloud = __LINTEL_CLOUD__;

export const firebaseConfig = cloud.firebase;

export const functionsRegion = 'us-central1';

// The local cloud's emulators ({ host, auth, firestore, functions, ... }), or null for a real
// Firebase project.
export const emulators = cloud.emulators;

// "Open in Lintel Docs" opens `${webAppBaseUrl}/projects/<key>`.
export const webAppBaseUrl = cloud.siteOrigin;

// The desktop sign-in page is `${signInOrigin}/desktop-auth/?callback=<loopback url>`.
export const signInOrigin = cloud.siteOrigin;

// Host of the repositories; repository texts without a scheme are turned into links on it.
export const githubHost = 'github.com';
