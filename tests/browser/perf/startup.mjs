// Start-up figures in headless Chromium (a measurement, not a test: it prints numbers).
//   node tests/browser/perf/startup.mjs        (NOTES=2000 RUNS=5 by default)
// With NOTES notes on the server:
//  - cold start: a fresh profile (no cache, no service worker, no local data) opens "/";
//    time from navigation start until the sign-in screen is on screen;
//  - first sign-in: from the click on "Sign in" until the dashboard lists notes (each run
//    then waits for that device's first sync to end, so runs do not overlap);
//  - signed-in reload: the same profile, all notes synced, reloads; time from navigation
//    start until the dashboard lists notes.
// Every time is read in the page at the first animation frame where the state holds.
import { launchBrowser, newDevice, signIn, startServer, removeDir, password }
  from '../harness.mjs';
import { seedNotes } from './seed.mjs';

const NOTES = Number(process.env.NOTES || 2000);
const RUNS = Number(process.env.RUNS || 5);

const loginShown = () => !document.getElementById('login-screen').hidden && performance.now();
const listShown = () => !document.getElementById('dashboard-screen').hidden &&
  document.querySelector('#note-list li') !== null && performance.now();

async function settled(page) {
  // Nothing queued locally, every note stored, and the status says so.
  for (const deadline = Date.now() + 180000; Date.now() < deadline;) {
    const done = await page.evaluate(async (wanted) => {
      if (document.querySelector('[data-sync-status]')?.dataset.state !== 'saved') return false;
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open('tarn-offline');
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const count = (store) => new Promise((resolve) => {
        const r = db.transaction(store).objectStore(store).count();
        r.onsuccess = () => resolve(r.result);
      });
      const queued = await count('queue');
      const notes = await count('notes');
      db.close();
      return queued === 0 && notes >= wanted;
    }, NOTES);
    if (done) return;
    await page.waitForTimeout(250);
  }
  throw new Error('the first sync did not finish');
}

function summary(name, values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: median ${median.toFixed(0)} ms (runs: ` +
    values.map((v) => v.toFixed(0)).join(', ') + ')');
}

const server = await startServer();
const browser = await launchBrowser();
try {
  await seedNotes(browser, server.origin, NOTES);
  const cold = [];
  const firstSignIn = [];
  let scripts = 0;
  let kept = null;
  for (let run = 0; run < RUNS; run++) {
    const device = await newDevice(browser, server.origin);
    const { page } = device;
    await page.goto('/');
    cold.push(await (await page.waitForFunction(loginShown, null, { polling: 'raf' })).jsonValue());
    scripts = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((r) => r.initiatorType === 'script').length);
    await page.fill('#login-password', password);
    const clickedAt = await page.evaluate(() => performance.now());
    await page.click('#login-submit');
    const listedAt = await (await page.waitForFunction(listShown, null,
      { polling: 'raf', timeout: 120000 })).jsonValue();
    firstSignIn.push(listedAt - clickedAt);
    // The next run must not compete with this device's first sync still downloading.
    await settled(page);
    if (kept) await kept.context.close();
    kept = device;
  }
  const reload = [];
  for (let run = 0; run < RUNS; run++) {
    await kept.page.reload();
    reload.push(await (await kept.page.waitForFunction(listShown, null,
      { polling: 'raf', timeout: 60000 })).jsonValue());
    await kept.page.waitForTimeout(1000);
  }
  console.log(`${NOTES} notes on the server; ${scripts} scripts loaded by the sign-in screen`);
  summary('cold start to the sign-in screen', cold);
  summary('first sign-in to the listed dashboard', firstSignIn);
  summary('signed-in reload to the listed dashboard', reload);
  await kept.context.close();
} finally {
  await browser.close();
  await server.stop();
  removeDir(server.dir);
}
