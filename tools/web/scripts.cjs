#!/usr/bin/env node
// The browser app's script list, web/scripts.json, and what the build writes from it: the
// page's script tags (static/index.html) and the service worker's file lists
// (static/sw.js), each in place of a marker line of the source file.
//
//   node tools/web/scripts.cjs <web dir> <embedded file list> <static dir>
//
// The embedded file list (one path per line, relative to the static tree) is what the
// build ships. Before writing anything the list and the manifest must agree: every listed
// path ships ("/" being the page), every shipped script under js/ is listed in "head",
// "body" or "workers", and every script a worker imports is in the shell list; each
// problem is reported and the build stops. The node tests read the load order from here
// too (web/js/testing/load.js), so nothing else spells it out.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const LISTS = ['head', 'body', 'workers', 'files', 'optional'];
const MANIFEST_NAME = 'scripts.json';

// Marker lines of the sources; the whole line is replaced, keeping its indentation.
const PAGE_MARKERS = { head: '<!-- build: head scripts -->', body: '<!-- build: body scripts -->' };
const WORKER_MARKERS = { shell: '// build: shell files', optional: '// build: optional files' };

class ManifestError extends Error {}

function readManifest(webDir) {
  const file = path.join(webDir, MANIFEST_NAME);
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new ManifestError(file + ': ' + err.message);
  }
  return parseManifest(manifest, file);
}

// Every list present, every entry an absolute path named once across all lists: a
// path in two places would leave its load order to chance.
function parseManifest(manifest, where = MANIFEST_NAME) {
  const seen = new Set();
  const parsed = {};
  for (const name of LISTS) {
    const list = manifest && manifest[name];
    if (!Array.isArray(list)) throw new ManifestError(where + ': "' + name + '" must be a list');
    for (const entry of list) {
      if (typeof entry !== 'string' || !entry.startsWith('/')) {
        throw new ManifestError(where + ': "' + name + '" holds ' + JSON.stringify(entry) +
          ', not a path starting with /');
      }
      if (seen.has(entry)) throw new ManifestError(where + ': ' + entry + ' is listed twice');
      seen.add(entry);
    }
    parsed[name] = Object.freeze(list.slice());
  }
  return Object.freeze(parsed);
}

// The page's scripts in the order they run.
function pageScripts(manifest) {
  return [...manifest.head, ...manifest.body];
}

// What the service worker fetches at install.
function shellFiles(manifest) {
  return [...manifest.files, ...pageScripts(manifest), ...manifest.workers];
}

// The string literals of a worker's importScripts calls.
function workerImports(source) {
  const imports = [];
  for (const call of source.matchAll(/importScripts\(([^)]*)\)/g)) {
    for (const literal of call[1].matchAll(/'([^']*)'|"([^"]*)"/g)) {
      imports.push(literal[1] !== undefined ? literal[1] : literal[2]);
    }
  }
  return imports;
}

// The problems between the manifest and the shipped tree (paths relative to the static
// root, as "js/app.js"); readSource(relative path) gives a worker's source. Empty when
// they agree.
function checkManifest(manifest, shipped, readSource) {
  const problems = [];
  const shippedSet = new Set(shipped);
  for (const name of LISTS) {
    for (const entry of manifest[name]) {
      const file = entry === '/' ? 'index.html' : entry.slice(1);
      if (!shippedSet.has(file)) {
        problems.push(entry + ' is listed in "' + name + '" but ' + file + ' is not in the static tree');
      }
    }
  }
  const scripts = new Set([...pageScripts(manifest), ...manifest.workers]);
  for (const file of shipped) {
    if (!file.startsWith('js/') || scripts.has('/' + file)) continue;
    problems.push(file + ' ships but is not listed in "head", "body" or "workers"');
  }
  const shell = new Set(shellFiles(manifest));
  for (const worker of manifest.workers) {
    const file = worker.slice(1);
    if (!shippedSet.has(file)) continue;
    for (const imported of workerImports(readSource(file))) {
      if (!shell.has(imported)) {
        problems.push(worker + ' imports ' + imported + ', which is not in the shell list');
      }
    }
  }
  return problems;
}

// source with the one line holding marker replaced by lines, at the marker's indentation.
function replaceMarkerLine(source, marker, lines, what) {
  const at = source.indexOf(marker);
  if (at < 0 || source.indexOf(marker, at + marker.length) >= 0) {
    throw new ManifestError(what + ' must hold the line "' + marker + '" exactly once');
  }
  const lineStart = source.lastIndexOf('\n', at) + 1;
  const indent = source.slice(lineStart, at);
  if (indent.trim() !== '') throw new ManifestError(what + ': "' + marker + '" must stand alone on its line');
  const lineEnd = source.indexOf('\n', at);
  const end = lineEnd < 0 ? source.length : lineEnd;
  if (source.slice(at + marker.length, end).trim() !== '') {
    throw new ManifestError(what + ': "' + marker + '" must stand alone on its line');
  }
  const text = lines.map((line) => indent + line).join('\n');
  return source.slice(0, lineStart) + text + source.slice(end);
}

function renderPage(source, manifest) {
  const tag = (src) => '<script src="' + src + '"></script>';
  let page = replaceMarkerLine(source, PAGE_MARKERS.head, manifest.head.map(tag), 'index.html');
  page = replaceMarkerLine(page, PAGE_MARKERS.body, manifest.body.map(tag), 'index.html');
  return page;
}

function renderWorker(source, manifest) {
  const entry = (file) => "'" + file + "',";
  let worker = replaceMarkerLine(source, WORKER_MARKERS.shell, shellFiles(manifest).map(entry), 'sw.js');
  worker = replaceMarkerLine(worker, WORKER_MARKERS.optional, manifest.optional.map(entry), 'sw.js');
  return worker;
}

function main(argv) {
  if (argv.length !== 3) {
    process.stderr.write('usage: scripts.cjs <web dir> <embedded file list> <static dir>\n');
    return 2;
  }
  const [webDir, listFile, staticDir] = argv;
  try {
    const manifest = readManifest(webDir);
    const shipped = fs.readFileSync(listFile, 'utf8').split('\n').filter(Boolean);
    const readSource = (file) => fs.readFileSync(path.join(webDir, file), 'utf8');
    const problems = checkManifest(manifest, shipped, readSource);
    if (problems.length > 0) {
      throw new ManifestError(path.join(webDir, MANIFEST_NAME) + ' does not match the files:\n  ' +
        problems.join('\n  '));
    }
    const page = renderPage(readSource('index.html'), manifest);
    const worker = renderWorker(readSource('sw.js'), manifest);
    fs.mkdirSync(staticDir, { recursive: true });
    fs.writeFileSync(path.join(staticDir, 'index.html'), page);
    fs.writeFileSync(path.join(staticDir, 'sw.js'), worker);
    return 0;
  } catch (err) {
    if (!(err instanceof ManifestError)) throw err;
    process.stderr.write('web scripts: ' + err.message + '\n');
    return 1;
  }
}

module.exports = {
  MANIFEST_NAME,
  PAGE_MARKERS,
  WORKER_MARKERS,
  ManifestError,
  readManifest,
  parseManifest,
  pageScripts,
  shellFiles,
  workerImports,
  checkManifest,
  renderPage,
  renderWorker,
};

if (require.main === module) process.exitCode = main(process.argv.slice(2));
