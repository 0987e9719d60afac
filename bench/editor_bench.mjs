// Editor benchmark in Chromium, measured with the page's Performance API:
//  - typing in a 250,000-character note: the longest main-thread task while typing
//    (target: none over 50 ms), with the preview and the saves running as usual, beside
//    the same typing into a bare text area (the browser's own share) and the longest
//    time the page spent applying a preview update;
//  - preview update after a keystroke in a 20 KiB note: from the key's keydown to the
//    preview showing the new text (target: under 30 ms).
// Prints "bench NAME VALUE UNIT" lines. Run: TARN_BINARY=build/src/tarn node bench/editor_bench.mjs
import { startServer, launchBrowser, openBareEditor } from '../tests/browser/editor_support.mjs';

// Markdown that looks like a long working note: headings, paragraphs, lists, tasks, code.
function note(length) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < length; i++) {
    const section = [
      `## Section ${i}`,
      '',
      `Paragraph ${i} with *some emphasis*, a [link](https://example.com/${i}) and \`code\`. ` +
        'It goes on for a while so that the block is of a usual size for prose in a note.',
      '',
      `- [ ] task ${i} one`,
      `- [x] task ${i} two`,
      `  - nested item ${i}`,
      '',
      '```js',
      `const value${i} = ${i};`,
      '```',
      '',
    ].join('\n');
    parts.push(section);
    size += section.length + 1;
  }
  return parts.join('\n').slice(0, length);
}

function stats(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

async function openWith(context, origin, content) {
  const page = await openBareEditor(context, origin);
  await page.evaluate((c) => window.openNote(c), content);
  await page.waitForFunction(
    () => window.editor.preview.shownSource() === document.getElementById('source').value,
    null, { timeout: 60000 });
  await page.click('#source');
  await page.evaluate(() => {
    const t = document.getElementById('source');
    const at = t.value.indexOf('It goes on', t.value.length / 2);
    t.setSelectionRange(at, at);
  });
  return page;
}

const typed = 'typing steadily into a long note '.repeat(4).slice(0, 120);

function observeLongTasks() {
  window.longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
  }).observe({ type: 'longtask' });
}

// The browser's own cost: the same text typed into a bare text area with no editor code.
async function typingBaseline(context) {
  const page = await context.newPage();
  await page.setContent('<textarea id="t" style="width:48vw;height:90vh"></textarea>');
  await page.evaluate((text) => {
    const t = document.getElementById('t');
    t.value = text;
    t.focus();
    const at = t.value.indexOf('It goes on', t.value.length / 2);
    t.setSelectionRange(at, at);
  }, note(250000));
  await page.evaluate(observeLongTasks);
  await page.keyboard.type(typed, { delay: 40 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  const longTasks = await page.evaluate(() => window.longTasks);
  await page.close();
  return longTasks;
}

async function typingLongTasks(context, origin) {
  const page = await openWith(context, origin, note(250000));
  await page.evaluate(observeLongTasks);
  // 120 keys at 40 ms (about 25 keys per second), then the saves and the preview finish.
  await page.keyboard.type(typed, { delay: 40 });
  await page.waitForFunction(() => window.log.syncs.length > 0, null, { timeout: 20000 });
  await page.waitForFunction(
    () => window.editor.preview.shownSource() === document.getElementById('source').value,
    null, { timeout: 20000 });
  const result = await page.evaluate(() => ({
    longTasks: window.longTasks,
    applies: performance.getEntriesByName('tarn-preview-apply').map((e) => e.duration),
    saves: window.log.saves.length,
    worker: window.editor.preview.usesWorker(),
  }));
  await page.close();
  return result;
}

async function previewLatency(context, origin) {
  const page = await openWith(context, origin, note(20 * 1024));
  const latencies = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.type(i % 2 ? 'x' : 'y');
    const latency = await page.evaluate(() => new Promise((resolve) => {
      const key = window.log.keys.at(-1);
      const check = () => {
        if (window.editor.preview.shownSource() === document.getElementById('source').value) {
          const applied = performance.getEntriesByName('tarn-preview-applied').at(-1);
          resolve(applied.startTime - key);
        } else {
          requestAnimationFrame(check);
        }
      };
      check();
    }));
    latencies.push(latency);
  }
  await page.close();
  return latencies;
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const baseline = await typingBaseline(context);
  const typing = await typingLongTasks(context, server.origin);
  const longest = typing.longTasks.length ? Math.max(...typing.longTasks) : 0;
  console.log(`bench editor_typing_250k_longest_task ${longest.toFixed(1)} ms`);
  console.log(`bench editor_typing_250k_long_tasks_over_50ms ${typing.longTasks.filter((d) => d > 50).length} count`);
  console.log(`bench editor_typing_250k_preview_apply_max ${Math.max(0, ...typing.applies).toFixed(1)} ms`);
  console.log(`bench textarea_typing_250k_longest_task ${Math.max(0, ...baseline).toFixed(1)} ms`);
  console.log(`bench textarea_typing_250k_long_tasks_over_50ms ${baseline.filter((d) => d > 50).length} count`);
  console.log(`# typing: ${typing.longTasks.length} long tasks (over 50 ms by the browser's definition: ` +
    `${typing.longTasks.map((d) => d.toFixed(0)).join(', ') || 'none'}), ${typing.saves} local saves, ` +
    `worker ${typing.worker}`);
  const latency = stats(await previewLatency(context, server.origin));
  console.log(`bench editor_preview_update_20k_median ${latency.median.toFixed(1)} ms`);
  console.log(`bench editor_preview_update_20k_p95 ${latency.p95.toFixed(1)} ms`);
  console.log(`bench editor_preview_update_20k_max ${latency.max.toFixed(1)} ms`);
} finally {
  await browser.close();
  server.stop();
}
