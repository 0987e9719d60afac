// Shared pieces of the browser tests: the real tarn binary over a temporary directory,
// Chromium through playwright-core with a fresh profile per browser, and small helpers to
// sign in and wait for the app's visible states.
//
// The server runs as a child process (PORT=0; the port is read from its "tarn running on
// :N" line). Each "device" is its own browser context: own cookies, own IndexedDB, own
// service worker, like a second computer.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const binary = process.env.TARN_BINARY || path.resolve('build/src/tarn');
export const password = 'browser test password 1';
export const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

// Starts tarn on dir (made when absent). db defaults to dir/tarn.db; a display name
// (TARN_APP_NAME) changes the build revision the server reports.
export function startServer({ dir, db, port = 0, appName } = {}) {
  const root = dir || mkdtempSync(path.join(tmpdir(), 'tarn-browser-'));
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--no-browser'], {
      env: {
        PATH: process.env.PATH,
        PORT: String(port),
        TARN_DIR: path.join(root, 'notes'),
        TARN_DB: db || path.join(root, 'tarn.db'),
        TARN_PASSWORD: password,
        TARN_NO_BROWSER: '1',
        ...(appName ? { TARN_APP_NAME: appName } : {}),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    const timer = setTimeout(() => reject(new Error(`no start-up line:\n${log}`)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /tarn running on :(\d+)/.exec(log);
      if (m && timer) {
        clearTimeout(timer);
        const actual = Number(m[1]);
        resolve({
          child,
          dir: root,
          port: actual,
          origin: `http://127.0.0.1:${actual}`,
          log: () => log,
          async stop() {
            if (child.exitCode !== null) return;
            const exited = new Promise((done) => child.once('exit', done));
            child.kill('SIGTERM');
            await exited;
          },
        });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tarn exited with ${code}:\n${log}`));
    });
  });
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
}

// A browser context is one device. Page errors are collected so tests can assert that the
// app ran without uncaught exceptions.
export async function newDevice(browser, origin, { viewport } = {}) {
  const context = await browser.newContext({ baseURL: origin,
    viewport: viewport || { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  if (process.env.TARN_TEST_TRACE) {
    page.on('request', (r) => {
      if (r.url().includes('/api/')) {
        console.log(r.method(), r.url().slice(origin.length), (r.postData() || '').slice(0, 400));
      }
    });
  }
  return { context, page, errors };
}

export async function signIn(page, { origin, path: where = '/' } = {}) {
  await page.goto((origin || '') + where);
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator('#dashboard-screen, #editor-screen').first()
    .waitFor({ state: 'visible' }).catch(() => {});
  await page.waitForFunction(() => !document.getElementById('dashboard-screen').hidden ||
    !document.getElementById('editor-screen').hidden);
}

// Waits until this tab's sync has nothing queued and reports "Saved", twice in a row
// (a click's handler may still be writing its operation when the first check runs).
export async function waitSynced(page, timeout = 15000) {
  for (let round = 0; round < 2; round++) {
    await page.waitForTimeout(150);
    await queueEmpty(page, timeout);
  }
}

async function queueEmpty(page, timeout) {
  await page.waitForFunction(async () => {
    const status = document.querySelector('[data-sync-status]');
    if (!status || status.dataset.state !== 'saved') return false;
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open('tarn-offline', 5);
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    const count = await new Promise((resolve) => {
      const r = db.transaction('queue').objectStore('queue').count();
      r.onsuccess = () => resolve(r.result);
    });
    db.close();
    return count === 0;
  }, null, { timeout, polling: 200 });
}

// Creates a note through the UI and waits until it is stored locally.
export async function createNote(page, { title, content, tags }) {
  await page.click('#new-note-button');
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  await page.fill('#editor-title', title);
  if (tags !== undefined) {
    if (await page.isHidden('#editor-details')) await page.click('#editor-details-toggle');
    await page.fill('#editor-tags', tags);
  }
  await page.fill('#editor-source', content);
  await page.waitForFunction(() => /^\/[0-9a-f]{32}$/.test(location.pathname));
  return page.evaluate(() => location.pathname.slice(1));
}

// The server's view of the notes, through a signed-in API context of its own.
export async function serverNotes(browser, origin) {
  const context = await browser.newContext({ baseURL: origin });
  try {
    const login = await context.request.post('/api/login', { data: { password } });
    if (!login.ok()) throw new Error('login failed: ' + login.status());
    const list = await (await context.request.get('/api/notes')).json();
    const out = [];
    for (const note of list) {
      out.push(await (await context.request.get('/api/notes/' + note.id)).json());
    }
    return out;
  } finally {
    await context.close();
  }
}
