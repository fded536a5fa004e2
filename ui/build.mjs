// Builds the pages into one folder the program serves: node ui/build.mjs OUT_DIR
// esbuild comes from npm/ (pinned by its package-lock.json); nothing is fetched.
import { build } from '../npm/node_modules/esbuild/lib/main.js';
import { cpSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node ui/build.mjs OUT_DIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
await build({
  entryPoints: { app: join(here, 'src/main.tsx') },
  outdir: out,
  bundle: true,
  format: 'esm',
  target: ['es2022', 'chrome110', 'safari16'],
  minify: true,
  sourcemap: 'linked',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  nodePaths: [join(here, '../npm/node_modules')],
  logLevel: 'warning',
  legalComments: 'none',
});
cpSync(join(here, 'public'), out, { recursive: true });
