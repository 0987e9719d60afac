// Editor benchmark in Chromium, in the application against the real server, measured with
// the page's Performance API:
//  - typing in a 250,000-character note: the longest main-thread task while typing
//    (target: none over 50 ms), with the preview and the saves running as usual, beside
//    the same typing into a bare text area (the browser's own share) and the longest
//    time the page spent applying a preview update;
//  - preview update after a keystroke in a 20 KiB note: from the key's keydown to the
//    preview showing the new text (target: under 30 ms).
// Prints "bench NAME VALUE UNIT" lines. Run: TARN_BINARY=build/src/tarn node bench/editor_bench.mjs
import {
  startServer, removeDir, launchBrowser, newDevice, signIn, waitSynced, createNote,
} from '../tests/browser/harness.mjs';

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

// The application, signed in, with a note of this text open in the split view and the
// caret in the middle of it.
async function openWith(origin, content) {
  const device = await newDevice(browser, origin);
  const { page } = device;
  await signIn(page, { origin });
  await createNote(page, { title: 'Long note', content: 'start' });
  await page.evaluate((text) => {
    const t = document.getElementById('editor-source');
    t.value = text;
    t.dispatchEvent(new Event('input', { bubbles: true }));
  }, content);
  await waitSynced(page, 60000);
  await page.click('#editor-screen [data-view="split"]');
  await page.waitForFunction(() => window.getComputedStyle(document.getElementById('editor-preview')).display !== 'none');
  await page.waitForFunction(() => document.querySelectorAll('#editor-preview .preview-block').length > 0,
    null, { timeout: 60000 });
  await page.click('#editor-source');
  await page.evaluate(() => {
    const t = document.getElementById('editor-source');
    const at = t.value.indexOf('It goes on', t.value.length / 2);
    t.setSelectionRange(at, at);
    window.keys = [];
    t.addEventListener('keydown', () => window.keys.push(performance.now()));
  });
  page.closeDevice = () => device.context.close();
  return page;
}

const shown = () => {
  const blocks = document.querySelectorAll('#editor-preview .preview-block');
  const last = performance.getEntriesByName('tarn-preview-applied').at(-1);
  return blocks.length > 0 && last && last.startTime > (window.keys.at(-1) || 0);
};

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

async function typingLongTasks(origin) {
  const page = await openWith(origin, note(250000));
  await page.evaluate(observeLongTasks);
  const appliedBefore = await page.evaluate(() => performance.getEntriesByName('tarn-preview-apply').length);
  // 120 keys at 40 ms (about 25 keys per second), then the saves and the preview finish.
  await page.keyboard.type(typed, { delay: 40 });
  await page.waitForFunction(shown, null, { timeout: 30000 });
  await waitSynced(page, 60000);
  const result = await page.evaluate((from) => ({
    longTasks: window.longTasks,
    applies: performance.getEntriesByName('tarn-preview-apply').slice(from).map((e) => e.duration),
  }), appliedBefore);
  await page.closeDevice();
  return result;
}

async function previewLatency(origin) {
  const page = await openWith(origin, note(20 * 1024));
  const latencies = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.type(i % 2 ? 'x' : 'y');
    await page.waitForFunction(shown);
    latencies.push(await page.evaluate(() =>
      performance.getEntriesByName('tarn-preview-applied').at(-1).startTime - window.keys.at(-1)));
  }
  await page.closeDevice();
  return latencies;
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const baseline = await typingBaseline(context);
  const typing = await typingLongTasks(server.origin);
  const longest = typing.longTasks.length ? Math.max(...typing.longTasks) : 0;
  console.log(`bench editor_typing_250k_longest_task ${longest.toFixed(1)} ms`);
  console.log(`bench editor_typing_250k_long_tasks_over_50ms ${typing.longTasks.filter((d) => d > 50).length} count`);
  console.log(`bench editor_typing_250k_preview_apply_max ${Math.max(0, ...typing.applies).toFixed(1)} ms`);
  console.log(`bench textarea_typing_250k_longest_task ${Math.max(0, ...baseline).toFixed(1)} ms`);
  console.log(`bench textarea_typing_250k_long_tasks_over_50ms ${baseline.filter((d) => d > 50).length} count`);
  console.log(`# typing: long tasks ${typing.longTasks.map((d) => d.toFixed(0)).join(', ') || 'none'}; ` +
    `bare text area: ${baseline.map((d) => d.toFixed(0)).join(', ') || 'none'}`);
  const latency = stats(await previewLatency(server.origin));
  console.log(`bench editor_preview_update_20k_median ${latency.median.toFixed(1)} ms`);
  console.log(`bench editor_preview_update_20k_p95 ${latency.p95.toFixed(1)} ms`);
  console.log(`bench editor_preview_update_20k_max ${latency.max.toFixed(1)} ms`);
} finally {
  await browser.close();
  await server.stop();
  removeDir(server.dir);
}
