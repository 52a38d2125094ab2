// Builds the web site (hosting/) into public/ or OUT, with the cloud settings baked in:
//   node scripts/build-hosting.mjs [--config FILE] [--out DIR]
import { build } from 'esbuild';
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { cloudSettingsFile, readCloudSettings } from '../settings.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hosting = path.join(here, '..', 'hosting');

export async function buildHosting({ config = cloudSettingsFile(), out = path.join(here, '..', 'public') } = {}) {
  const settings = readCloudSettings(config);
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  for (const file of ['index.html', 'style.css', 'desktop-auth/index.html', 'projects/index.html']) {
    cpSync(path.join(hosting, file), path.join(out, file));
  }
  await build({
    entryPoints: {
      'desktop-auth/app': path.join(hosting, 'src/desktop_auth.js'),
      'projects/app': path.join(hosting, 'src/projects.js'),
    },
    outdir: out,
    bundle: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    legalComments: 'none',
    logLevel: 'warning',
    define: { __LINTEL_CLOUD__: JSON.stringify(settings) },
  });
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({ options: { config: { type: 'string' }, out: { type: 'string' } } });
  try {
    await buildHosting(values);
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
