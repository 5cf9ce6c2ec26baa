// Builds the front end into static files for nginx: index.html at the top, everything else
// under assets/ with the content hash in its name (so it may be cached for good), and a
// gzip-compressed copy of each text file beside it for nginx's gzip_static.
//
//   node build.mjs [--outdir DIR]     (default: ../.local/web)
//
// The new build is written beside DIR and moved into place whole, so a failed build leaves the
// previous one as it was.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, constants as zlib } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let outdir = path.resolve(here, '..', '.local', 'web');
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--outdir' && i + 1 < args.length) outdir = path.resolve(args[++i]);
  else {
    console.error('usage: node build.mjs [--outdir DIR]');
    process.exit(2);
  }
}

const staging = `${outdir}.new-${process.pid}`;
await fs.rm(staging, { recursive: true, force: true });
await fs.mkdir(path.join(staging, 'assets'), { recursive: true });

try {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: ['src/main.tsx'],
    bundle: true,
    splitting: true,
    format: 'esm',
    outdir: path.join(staging, 'assets'),
    entryNames: '[name]-[hash]',
    chunkNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    minify: true,
    target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.svg': 'file' },
    define: { 'process.env.NODE_ENV': '"production"' },
    legalComments: 'linked',
    metafile: true,
    logLevel: 'warning',
  });

  // The entry's script and style sheet, by their hashed names, and the chunks it imports
  // (asked for at once, beside the entry, rather than after it has been read).
  let script, style;
  const preload = [];
  for (const [file, info] of Object.entries(result.metafile.outputs)) {
    if (info.entryPoint !== 'src/main.tsx') continue;
    script = path.basename(file);
    if (info.cssBundle) style = path.basename(info.cssBundle);
    for (const i of info.imports) if (i.kind === 'import-statement') preload.push(path.basename(i.path));
  }
  if (!script || !style) throw new Error('the build made no entry script or style sheet');

  const icon = await fs.readFile(path.join(here, 'favicon.svg'));
  const iconName = `favicon-${createHash('sha256').update(icon).digest('hex').slice(0, 8)}.svg`;
  await fs.writeFile(path.join(staging, 'assets', iconName), icon);

  const template = await fs.readFile(path.join(here, 'index.html'), 'utf8');
  const html = template
    .replaceAll('%SCRIPT%', `/assets/${script}`)
    .replaceAll('%STYLE%', `/assets/${style}`)
    .replaceAll('%ICON%', `/assets/${iconName}`)
    .replaceAll('%PRELOAD%', preload.map((p) => `<link rel="modulepreload" href="/assets/${p}">`).join('\n'));
  if (/%[A-Z]+%/.test(html)) throw new Error('index.html has a placeholder the build does not fill');
  await fs.writeFile(path.join(staging, 'index.html'), html);

  for (const file of await walk(staging)) {
    if (!/\.(html|js|css|svg|txt|json)$/.test(file)) continue;
    const content = await fs.readFile(file);
    await fs.writeFile(`${file}.gz`, gzipSync(content, { level: zlib.Z_BEST_COMPRESSION }));
  }

  await fs.rm(outdir, { recursive: true, force: true });
  await fs.mkdir(path.dirname(outdir), { recursive: true });
  await fs.rename(staging, outdir);
  // nginx's workers may run as another user: the files must be readable by all.
  for (const file of [outdir, ...(await walk(outdir, true))]) {
    const stat = await fs.stat(file);
    await fs.chmod(file, stat.isDirectory() ? 0o755 : 0o644);
  }
  console.log(`web: built ${outdir}`);
} catch (err) {
  await fs.rm(staging, { recursive: true, force: true });
  if (!err.errors) console.error(err.message ?? err);
  process.exit(1);
}

async function walk(dir, withDirs = false) {
  const out = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (withDirs) out.push(full);
      out.push(...(await walk(full, withDirs)));
    } else out.push(full);
  }
  return out;
}
