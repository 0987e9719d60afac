// AI review benchmark in Chromium: drawing 512 suggestions with their word-level highlight
// (the panel's changedRanges under one render's budget, then the marked nodes), beside the
// floor of drawing the same 512 suggestions with each changed middle marked whole (the DOM
// work alone, no word diff). Both include a forced layout. The page carries the app's own
// scripts, read from web/; no server is needed.
// Prints "bench NAME VALUE UNIT ratio R". Run: node bench/ai_review_bench.mjs
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { launchBrowser } from '../tests/browser/harness.mjs';

const { scripts: scriptsFor, fileOf } = createRequire(import.meta.url)('../web/js/testing/load.js');
const scripts = scriptsFor('ai/panel.js').map((src) => readFileSync(fileOf(src), 'utf8'));

const HUNKS = 512;
const ROUNDS = 31;

// A paragraph-sized suggestion: a sentence with a few words changed, as a copy edit gives.
function hunk(i) {
  const words = Array.from({ length: 40 }, (_, k) => `word${(i * 7 + k) % 97}`);
  const before = words.join(' ') + '.';
  const edited = words.slice();
  for (let k = 3; k < edited.length; k += 9) edited[k] = edited[k].toUpperCase() + ',';
  return { id: 'h' + i, before, after: edited.join(' ') + '.' };
}

function pageBench(hunks, rounds) {
  const Text = globalThis.TarnAIText;
  const { markedNodes } = globalThis.TarnAIPanel;
  const host = document.createElement('div');
  document.body.append(host);
  function draw(budgetOf) {
    const budget = budgetOf();
    const out = document.createElement('div');
    for (const h of hunks) {
      const ranges = Text.changedRanges(h.before, h.after, budget);
      const span = document.createElement('span');
      const del = document.createElement('del');
      del.append(...markedNodes(document, h.before, ranges.before));
      const ins = document.createElement('ins');
      ins.append(...markedNodes(document, h.after, ranges.after));
      span.append(del, ins);
      out.append(span);
    }
    host.replaceChildren(out);
    return host.offsetHeight; // layout included
  }
  const plain = () => ({ cells: 0, marks: Infinity });
  const once = (budgetOf) => {
    const t0 = performance.now();
    draw(budgetOf);
    return performance.now() - t0;
  };
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // Warm both paths first so neither pays for compilation, then alternate them so both
  // see the same load on a shared machine.
  once(Text.newBudget);
  once(plain);
  const highlight = [];
  const floor = [];
  for (let r = 0; r < rounds; r++) {
    highlight.push(once(Text.newBudget));
    floor.push(once(plain));
  }
  return { highlight: median(highlight), floor: median(floor) };
}

const browser = await launchBrowser();
try {
  const page = await (await browser.newContext()).newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  for (const content of scripts) await page.addScriptTag({ content });
  const hunks = Array.from({ length: HUNKS }, (_, i) => hunk(i));
  await page.evaluate(`globalThis.runBench = ${pageBench.toString()}`);
  const { highlight, floor } = await page.evaluate(([h, r]) => globalThis.runBench(h, r),
    [hunks, ROUNDS]);
  console.log(`bench ai_review_highlight_512_hunks ${highlight.toFixed(2)} ms ratio ` +
    `${(highlight / floor).toFixed(2)}`);
  console.log(`bench ai_review_plain_512_hunks_floor ${floor.toFixed(2)} ms`);
} finally {
  await browser.close();
}
