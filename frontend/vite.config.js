import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { readCloudSettings } from '../cloud/settings.mjs';
import { contentSecurityPolicy } from './src/policy.js';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// The cloud the page talks to: cloud/local-cloud.json (the local cloud), or the real Firebase
// project's settings file named by LINTEL_FIREBASE_CONFIG.
const cloud = readCloudSettings();

// Writes the policy into the page and beside it; the shell embeds both.
function policyPlugin() {
  const policy = contentSecurityPolicy(cloud);
  const escaped = policy.replace(/&/g, '&amp;').replace(/"/g, '&quot;');
  return {
    name: 'lintel-policy',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        return html.replace(
          '<!--policy-->',
          `<meta http-equiv="Content-Security-Policy" content="${escaped}">`,
        );
      },
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'policy.txt', source: `${policy}\n` });
    },
  };
}

export default defineConfig(({ mode }) => ({
  // The shell serves the page from the root of its own scheme, so root-relative asset URLs work
  // there as well as on a loopback test server.
  base: '/',
  resolve: {
    alias: {
      // The test build swaps only the cloud module; nothing else can tell.
      '@cloud': here(mode === 'test' ? './src/cloud_fake.js' : './src/cloud.js'),
    },
  },
  define: { __LINTEL_CLOUD__: JSON.stringify(cloud) },
  plugins: [policyPlugin()],
  build: {
    outDir: mode === 'test' ? 'dist-test' : 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // The shell embeds a fixed set of files: one script, one style sheet.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
}));
