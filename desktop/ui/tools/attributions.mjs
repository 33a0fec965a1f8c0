#!/usr/bin/env node
// Writes the About window's attribution list ("assets/attributions.json"): one entry per npm package
// the production build ships (from the committed lock: every package not marked as a development
// one) and one per Debian package that provides a library the desktop program links directly.
//
//   node tools/attributions.mjs --ui DESKTOP_UI_DIR [--program EXECUTABLE] --out FILE
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

function options(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!['--ui', '--program', '--out'].includes(key) || argv[i + 1] === undefined) {
      throw new Error(`usage: attributions.mjs --ui DIR [--program FILE] --out FILE (bad argument ${key})`);
    }
    o[key.slice(2)] = argv[i + 1];
  }
  if (!o.ui || !o.out) throw new Error('usage: attributions.mjs --ui DIR [--program FILE] --out FILE');
  return o;
}

const licenceFile = /^(licen[cs]e|copying|notice)([.-].*)?$/i;

function licenceText(dir, declared) {
  const files = existsSync(dir) ? readdirSync(dir).filter((f) => licenceFile.test(f)).sort() : [];
  const texts = files.map((f) => readFileSync(join(dir, f), 'utf8').trim()).filter((t) => t !== '');
  if (texts.length > 0) return texts.join('\n\n');
  return declared ?? 'See the package for its licence';
}

export function npmAttributions(uiDir) {
  const lock = JSON.parse(readFileSync(join(uiDir, 'package-lock.json'), 'utf8'));
  const entries = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (path === '' || entry.dev || entry.devOptional || entry.link) continue;
    const name = entry.name ?? path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
    const dir = join(uiDir, path);
    let homepage;
    try {
      homepage = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')).homepage;
    } catch {
      // not installed here: the lock still names it
    }
    entries.push({
      name,
      version: entry.version,
      ...(typeof homepage === 'string' && /^https?:\/\//.test(homepage) ? { website: homepage } : {}),
      licenses: licenceText(dir, entry.license),
    });
  }
  entries.sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
  return entries;
}

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });

/** The Debian package that owns a library file, trying the merged-/usr spellings of its path. */
function owner(path) {
  const candidates = new Set([path, realpathSync(path)]);
  for (const p of [...candidates]) {
    if (p.startsWith('/usr/lib/')) candidates.add(p.slice(4));
    else if (p.startsWith('/lib/')) candidates.add(`/usr${p}`);
  }
  for (const p of candidates) {
    try {
      return run('dpkg-query', ['-S', p]).split(':')[0].trim();
    } catch {
      // not this spelling
    }
  }
  return undefined;
}

export function debianAttributions(program) {
  const needed = [...run('readelf', ['-d', program]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const paths = new Map([...run('ldd', [program]).matchAll(/^\s*(\S+) => (\/\S+)/gm)].map((m) => [m[1], m[2]]));
  const packages = new Set();
  for (const lib of needed) {
    const path = paths.get(lib);
    const pkg = path && owner(path);
    if (pkg) packages.add(pkg);
  }
  const entries = [];
  for (const pkg of [...packages].sort()) {
    const [version, homepage] = run('dpkg-query', ['-W', '-f', '${Version}\t${Homepage}', pkg]).split('\t');
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    entries.push({
      name: pkg,
      version,
      ...(/^https?:\/\//.test(homepage) ? { website: homepage } : {}),
      licenses: existsSync(copyright) ? readFileSync(copyright, 'utf8').trim() : 'See the Debian package for its licence',
    });
  }
  return entries;
}

function main() {
  const o = options(process.argv.slice(2));
  const list = [...npmAttributions(o.ui), ...(o.program ? debianAttributions(o.program) : [])];
  mkdirSync(dirname(o.out), { recursive: true });
  writeFileSync(o.out, `${JSON.stringify(list, null, 2)}\n`);
}

main();
