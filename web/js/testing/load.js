// Test support, not shipped: loads the app's scripts under node the way the page does.
//
// load('sync/coordinator.js', ...) requires each named script (relative to web/js) after
// the scripts it needs, in the page's order (web/scripts.json), and returns the global
// object that holds their namespaces. A script needs the scripts whose namespaces its code
// reads off the global object (global.TarnX, or T.TarnX through an alias); collaborators
// a test builds and passes in itself are named by the test.
// Loading is require(), so a script runs once per process however often it is named.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { readManifest, pageScripts } = require('../../../tools/web/scripts.cjs');

const webDir = path.join(__dirname, '..', '..');
const order = pageScripts(readManifest(webDir)).filter((src) => src.startsWith('/js/'));
const position = new Map(order.map((src, i) => [src, i]));

const fileOf = (src) => path.join(webDir, src);
const sources = new Map(order.map((src) => [src, fs.readFileSync(fileOf(src), 'utf8')]));

const definedBy = new Map();
for (const [src, text] of sources) {
  for (const match of text.matchAll(/\bglobal\.(Tarn\w+) = /g)) definedBy.set(match[1], src);
}

function needs(src) {
  const found = new Set();
  const code = sources.get(src).replace(/^\s*\/\/.*$/gm, '');
  for (const match of code.matchAll(/\.(Tarn[A-Z]\w*)\b/g)) {
    const owner = definedBy.get(match[1]);
    if (owner && owner !== src) found.add(owner);
  }
  return found;
}

// The named scripts and everything they need, as page paths ("/js/..."), in load order.
function scripts(...names) {
  const wanted = new Set();
  const visit = (src) => {
    if (wanted.has(src)) return;
    wanted.add(src);
    for (const next of needs(src)) visit(next);
  };
  for (const name of names) {
    const src = '/js/' + name;
    if (!position.has(src)) throw new Error(name + ' is not a page script of scripts.json');
    visit(src);
  }
  return [...wanted].sort((a, b) => position.get(a) - position.get(b));
}

function load(...names) {
  for (const src of scripts(...names)) require(fileOf(src));
  return globalThis;
}

module.exports = { scripts, load, fileOf };
