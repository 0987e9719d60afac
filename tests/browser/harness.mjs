// Shared pieces of the browser tests: the real tarn binary over a temporary directory,
// Chromium through playwright-core with a fresh profile per browser, and small helpers to
// sign in and wait for the app's visible states.
//
// The server runs as a child process (PORT=0; the port is read from its "tarn running on
// :N" line). Each "device" is its own browser context: own cookies, own IndexedDB, own
// service worker, like a second computer.
import { before, after } from 'node:test';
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

// One server and one browser for the tests of a file: started before the first test,
// stopped (and the server's directory removed) after the last. Tests that restart the
// server assign the new one to `server`; whichever is current then is stopped.
export function useServer() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
    if (env.server) removeDir(env.server.dir);
  });
  return env;
}

// A new device of env's browser, signed in on path.
export async function signedInDevice(env, { viewport, path: where } = {}) {
  const device = await newDevice(env.browser, env.server.origin, { viewport });
  await signIn(device.page, { path: where });
  return device;
}

// This tab's view of its sync: the status indicator and the number of queued operations.
function syncState() {
  const status = document.querySelector('[data-sync-status]');
  return new Promise((resolve) => {
    const open = indexedDB.open('tarn-offline');
    open.onerror = () => resolve({ status: status?.dataset.state, queued: -1 });
    open.onsuccess = () => {
      const db = open.result;
      const count = db.transaction('queue').objectStore('queue').count();
      count.onsuccess = () => {
        db.close();
        resolve({ status: status?.dataset.state, queued: count.result });
      };
    };
  });
}

// Waits until this tab reports "Saved" with nothing queued, on two checks in a row (a
// click's handler may still be writing its operation when the first check runs). A page
// that is navigating answers nothing; the next check asks again.
export async function waitSynced(page, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let streak = 0;
  let last = null;
  for (;;) {
    last = await page.evaluate(syncState).catch(() => null);
    streak = last && last.status === 'saved' && last.queued === 0 ? streak + 1 : 0;
    if (streak >= 2) return;
    if (Date.now() > deadline) {
      throw new Error(`not synced after ${timeout} ms: ${JSON.stringify(last)}`);
    }
    await page.waitForTimeout(150);
  }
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
