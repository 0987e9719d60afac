// Start-up and typing figures in Chromium (a measurement, not a test: it prints numbers).
//   node tests/browser/perf/measure.mjs
// 1. 5,000 notes synced into the local store, then a reload: time from navigation start to
//    the first dashboard with its notes (performance mark "tarn-dashboard-ready").
// 2. Typing 300 characters into a 100 KiB note: the long tasks (over 50 ms) observed.
import { startServer, launchBrowser, newDevice, signIn, waitSynced, removeDir }
  from '../harness.mjs';
import { seedNotes } from './seed.mjs';

const NOTES = Number(process.env.NOTES || 5000);
const server = await startServer();
const browser = await launchBrowser();
try {
  await seedNotes(browser, server.origin, NOTES);

  const { page } = await newDevice(browser, server.origin);
  await signIn(page);
  await page.waitForFunction((n) => document.querySelectorAll('#note-list li').length > 0 &&
    document.getElementById('note-list-more').hidden === false || n < 200, NOTES,
  { timeout: 120000 });
  await waitSynced(page, 120000);
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('tarn-dashboard-ready').length,
      null, { timeout: 30000 });
    runs.push(await page.evaluate(() =>
      performance.getEntriesByName('tarn-dashboard-ready')[0].startTime));
  }
  const marks = await page.evaluate(() => performance.getEntriesByType('mark')
    .map((m) => m.name + ' ' + m.startTime.toFixed(0)).join(', '));
  console.log('marks of the last start: ' + marks);
  console.log(`dashboard with ${NOTES} local notes: ` +
    runs.map((ms) => ms.toFixed(0) + ' ms').join(', ') + ' from navigation start');

  // Typing into a 100 KiB note.
  await page.click('#new-note-button');
  await page.fill('#editor-title', 'Big note');
  await page.evaluate(() => {
    const source = document.getElementById('editor-source');
    source.value = ('A line of ordinary prose for the large note test. '.repeat(2) + '\n')
      .repeat(1000).slice(0, 102400);
    source.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForTimeout(3000);
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
    }).observe({ type: 'longtask' });
    const source = document.getElementById('editor-source');
    source.focus();
    source.setSelectionRange(50000, 50000);
  });
  await page.keyboard.type('typing in the middle of a large note, steadily. '.repeat(6),
    { delay: 25 });
  await page.waitForTimeout(3000);
  const tasks = await page.evaluate(() => window.longTasks);
  console.log(`typing 300 characters into a 100 KiB note: ${tasks.length} long tasks` +
    (tasks.length ? ' (' + tasks.map((d) => d.toFixed(0) + ' ms').join(', ') + ')' : ''));
} finally {
  await browser.close();
  await server.stop();
  removeDir(server.dir);
}
