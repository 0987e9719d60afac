// Export and import benchmark in Chromium, in the application against the real server:
//  - export: a device holding 10,000 synced notes of 2 KiB writes them as one ZIP with the
//    app's exporter over its own store's notes, into the download's sink; beside it, in
//    the same page, the floor: the same records read from IndexedDB directly and the same
//    files zipped by fflate's one-shot zip at the same level, no app code (the two
//    archives are checked to hold the same files);
//  - import: that archive imported with the app's importer into an empty local database
//    of a fresh server's device, through a store of the app's kind; beside it, the store's
//    save path (the one every edit takes) called directly for the same 10,000 notes, one
//    after another, into an empty database of its own. Both run with the network off, so
//    no sync competes with them;
//  - the import as a person runs it, from the section over the dashboard into the app's
//    own store with its change listeners, on the first 200 notes, against the same save
//    path's cost per note;
//  - with TRANSFER_BENCH_SYNC=1, also the time the imported device then takes to push the
//    10,000 operations and report itself synced (about a minute at this size, bound by the
//    server's durable saves, so not by default).
// Prints "bench NAME VALUE UNIT [ratio R]" lines.
// Run: TARN_BINARY=build/src/tarn node bench/transfer_bench.mjs   (NOTES=10000 by default)
import {
  startServer, removeDir, launchBrowser, newDevice, signIn, password,
} from '../tests/browser/harness.mjs';
import { unzipSync } from 'fflate';
import { readFileSync } from 'node:fs';

const NOTES = Number(process.env.NOTES || 10000);
const NOTE_BYTES = 2048;
const SCREEN_NOTES = Math.min(NOTES, 200);
const SIZE = NOTES % 1000 === 0 ? NOTES / 1000 + 'k' : String(NOTES);
const MEASURE_SYNC = process.env.TRANSFER_BENCH_SYNC === '1';
const PUSH_BATCH = 100;
const SYNC_TIMEOUT_MS = 240000;

const fullFflate = readFileSync(new URL('../node_modules/fflate/umd/index.js', import.meta.url), 'utf8');

const noteTitle = (i) => `Note ${i}`;

// About 2 KiB of ordinary Markdown, different for every note.
function noteBody(i) {
  const head = `# ${noteTitle(i)}\n\nWritten on day ${i % 365} about item ${i}.\n\n`;
  const line = (n) => `- point ${n} of note ${i}: some words about this and that, kept short.\n`;
  let text = head;
  for (let n = 0; text.length < NOTE_BYTES; n++) text += line(n);
  return text.slice(0, NOTE_BYTES);
}

// Fills a server through the push protocol, PUSH_BATCH notes per request.
async function seedServer(browser, origin) {
  const api = await browser.newContext({ baseURL: origin });
  try {
    const login = await api.request.post('/api/login', { data: { password } });
    if (!login.ok()) throw new Error('login failed: ' + login.status());
    for (let start = 0; start < NOTES; start += PUSH_BATCH) {
      const operations = [];
      for (let i = start; i < Math.min(NOTES, start + PUSH_BATCH); i++) {
        operations.push({ client_sequence: i + 1, op_id: 'seed' + i, type: 'note.save',
          note_id: 'seed' + String(i).padStart(6, '0'), base_revision: 0, title: noteTitle(i),
          tags: 'tag' + (i % 20), content: noteBody(i) });
      }
      const reply = await api.request.post('/api/sync/push', {
        data: { device_id: 'bench-seeder', operations } });
      if (!reply.ok()) throw new Error('seed failed: ' + reply.status() + ' ' + await reply.text());
    }
  } finally {
    await api.close();
  }
}

// Runs in the page before the app's scripts: the offline store the app opens is also kept
// as window.benchStore, so the benchmark drives the very object the app uses.
function keepAppStore() {
  let wrapped;
  Object.defineProperty(window, 'TarnOfflineStore', {
    configurable: true,
    get: () => wrapped,
    set(real) {
      wrapped = Object.freeze(Object.assign({}, real, {
        create(...args) {
          const store = real.create(...args);
          window.benchStore = store;
          return store;
        },
      }));
    },
  });
}

// A signed-in device of origin on the export and import section, its app store reachable,
// with fflate loaded the way that section loads it, and the whole npm fflate as
// window.benchFflate for the floor.
async function openDevice(browser, origin) {
  const device = await newDevice(browser, origin);
  await device.context.addInitScript(keepAppStore);
  await signIn(device.page);
  await device.page.goto('/preferences/export');
  await device.page.locator('#export-notes-button').waitFor({ state: 'visible' });
  await device.page.waitForFunction(() => !!window.benchStore);
  await device.page.addScriptTag({ url: '/vendor/fflate.min.js' });
  await device.page.evaluate(`window.benchPlainStore = ${plainStore}`);
  await device.page.evaluate(`(() => { const module = { exports: {} }; const exports = module.exports;
    ${fullFflate}
    window.benchFflate = module.exports; })()`);
  return device;
}

// This tab's sync status and how many notes and queued operations its database holds.
function localState() {
  const status = document.querySelector('[data-sync-status]')?.dataset.state;
  return new Promise((resolve) => {
    const open = indexedDB.open('tarn-offline');
    open.onerror = () => resolve({ status, notes: -1, queued: -1 });
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction(['notes', 'queue']);
      const notes = tx.objectStore('notes').count();
      const queued = tx.objectStore('queue').count();
      tx.oncomplete = () => {
        db.close();
        resolve({ status, notes: notes.result, queued: queued.result });
      };
    };
  });
}

// Waits until the device says "saved" with nothing queued and `notes` notes stored, on two
// checks in a row; resolves with the time that took.
async function waitSettled(page, notes) {
  const started = Date.now();
  let streak = 0;
  let last = null;
  while (streak < 2) {
    if (Date.now() - started > SYNC_TIMEOUT_MS) {
      throw new Error(`not settled after ${SYNC_TIMEOUT_MS} ms: ${JSON.stringify(last)}`);
    }
    await page.waitForTimeout(100);
    last = await page.evaluate(localState);
    streak = last.status === 'saved' && last.queued === 0 && last.notes === notes ? streak + 1 : 0;
  }
  return Date.now() - started;
}

// The app's export of the store's notes into the download's sink, kept as
// window.benchArchive.
function appExport() {
  return (async () => {
    const DOWNLOAD_BATCH_BYTES = 4 * 1024 * 1024; // as the export section's download
    const started = performance.now();
    const sink = TarnExporter.blobSink({ Blob, batchBytes: DOWNLOAD_BATCH_BYTES });
    const notes = await window.benchStore.listNotes();
    const result = await TarnExporter.exportNotes({ notes, fflate, sink });
    window.benchArchive = sink.finish('application/zip');
    return { ms: performance.now() - started, exported: result.exported, missing: result.missing,
      bytes: window.benchArchive.size };
  })();
}

// The floor for the same archive: one IndexedDB read of every record, the same front
// matter written inline, and fflate's one-shot zip at the app's level, into a Blob.
function floorExport() {
  return (async () => {
    const started = performance.now();
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('tarn-offline');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const records = await new Promise((resolve, reject) => {
      const all = db.transaction('notes').objectStore('notes').getAll();
      all.onsuccess = () => resolve(all.result);
      all.onerror = () => reject(all.error);
    });
    db.close();
    records.sort((a, b) => a.created_at.localeCompare(b.created_at) || a.id.localeCompare(b.id));
    const encoder = new TextEncoder();
    const files = {};
    for (const n of records) {
      const tags = n.tags ? n.tags.split(',').map((t) => `"${t}"`).join(', ') : '';
      files[n.title + '.md'] = [encoder.encode(`---\ntitle: "${n.title}"\ntags: [${tags}]\n` +
        `pinned: ${n.pinned ? 'true' : 'false'}\ncreated: "${n.created_at}"\n` +
        `updated: "${n.updated_at}"\n---\n${n.content}`), { level: 6, mtime: new Date(n.updated_at) }];
    }
    window.benchFloorArchive = new Blob([window.benchFflate.zipSync(files)],
      { type: 'application/zip' });
    return { ms: performance.now() - started, exported: records.length,
      bytes: window.benchFloorArchive.size };
  })();
}

// An archive kept in the page (window[name]) as base64 text.
const archiveText = (name) => window[name].arrayBuffer().then((buffer) => {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(text);
});

// Why two archives differ in their files (names, order, bytes), or '' when they do not.
function archiveDifference(one, other) {
  const a = unzipSync(Buffer.from(one, 'base64'));
  const b = unzipSync(Buffer.from(other, 'base64'));
  const names = Object.keys(a);
  if (names.join('\n') !== Object.keys(b).join('\n')) return 'the file names differ';
  const differing = names.find((name) => !Buffer.from(a[name]).equals(Buffer.from(b[name])));
  return differing ? 'the contents of ' + differing + ' differ' : '';
}

// A store of the app's kind over the named database of this page (the app's own by
// default), without the app's listeners: each save is the store's work alone.
function plainStore(name) {
  return (async () => {
    const hex = (n) => Array.from(crypto.getRandomValues(new Uint8Array(n)),
      (b) => (b & 15).toString(16)).join('');
    return TarnOfflineStore.create({ db: await TarnIndexedDB.open({ indexedDB, name }),
      randomHex: hex });
  })();
}

// The archive (base64) as a picked file, read the way the import section reads one, into
// the app's store or, with `plain`, into a plain store over the app's database.
function appImport({ base64, plain }) {
  return (async () => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const file = new File([bytes], 'Tarn notes.zip', { type: 'application/zip' });
    const source = { path: file.name, size: file.size,
      read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()) };
    const store = plain ? await window.benchPlainStore() : window.benchStore;
    const started = performance.now();
    const summary = await TarnImporter.importSources({ sources: [source], store, fflate,
      subtle: crypto.subtle });
    return { ms: performance.now() - started, imported: summary.imported,
      skipped: summary.skipped.length, error: summary.error ? String(summary.error) : '' };
  })();
}

// The plain save path into a database of its own: the same notes, as records prepared the
// way the importer prepares them (outside the clock), saved one after another.
function directSaves(notes) {
  return (async () => {
    const store = await window.benchPlainStore('bench-floor');
    const records = notes.map((note) => Object.assign(store.localRecord(null, { id: store.newID(),
      title: note.title, tags: note.tags, content: note.content, revision: 0 }),
    { pinned: false, pin_order: 0 }));
    const started = performance.now();
    for (const record of records) await store.saveLocalNoteAndQueue(record);
    return { ms: performance.now() - started, saved: records.length };
  })();
}

const perSecond = (count, ms) => count / (ms / 1000);
const line = (name, value, unit, ratio) => console.log(`bench ${name} ${value} ${unit}` +
  (ratio === undefined ? '' : ` ratio ${ratio.toFixed(2)}`));

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function measureExport(page) {
  const app = await page.evaluate(appExport);
  check(app.exported === NOTES && app.missing === 0, 'export incomplete: ' + JSON.stringify(app));
  const floor = await page.evaluate(floorExport);
  check(floor.exported === NOTES, 'floor export incomplete: ' + JSON.stringify(floor));
  const archive = await page.evaluate(archiveText, 'benchArchive');
  const differs = archiveDifference(archive, await page.evaluate(archiveText, 'benchFloorArchive'));
  check(differs === '', 'the floor archive is not the app archive: ' + differs);
  // The first SCREEN_NOTES of them as an archive of their own, for the import on screen.
  await page.evaluate(async (count) => {
    const parts = [];
    const notes = (await window.benchStore.listNotes()).slice(0, count);
    await TarnExporter.exportNotes({ notes, fflate, sink: { write: async (c) => parts.push(c) } });
    window.benchSmallArchive = new Blob(parts);
  }, SCREEN_NOTES);
  return { app: app.ms, floor: floor.ms, bytes: app.bytes, archive,
    small: await page.evaluate(archiveText, 'benchSmallArchive') };
}

function importCheck(result, count) {
  check(result.imported === count && result.skipped === 0 && !result.error,
    'import incomplete: ' + JSON.stringify(result));
}

const started = Date.now();
const browser = await launchBrowser();
const servers = [];
const freshServer = async () => {
  const server = await startServer();
  servers.push(server);
  return server;
};
try {
  const source = await freshServer();
  await seedServer(browser, source.origin);
  const seededAt = Date.now();
  const exporting = await openDevice(browser, source.origin);
  await waitSettled(exporting.page, NOTES);
  const syncedAt = Date.now();
  const exported = await measureExport(exporting.page);
  await exporting.context.close();

  // The import as a person runs it: the section over the dashboard, the app's own store.
  const onScreen = await openDevice(browser, (await freshServer()).origin);
  await onScreen.context.setOffline(true);
  const screenImport = await onScreen.page.evaluate(appImport, { base64: exported.small });
  importCheck(screenImport, SCREEN_NOTES);
  await onScreen.context.close();

  // The importer's own cost and the plain save path, each into an empty database; then the
  // time the app takes to push the import once it is online again.
  const importing = await openDevice(browser, (await freshServer()).origin);
  await importing.context.setOffline(true);
  const notes = Array.from({ length: NOTES }, (_, i) => ({ title: noteTitle(i),
    tags: 'tag' + (i % 20), content: noteBody(i) }));
  const saved = await importing.page.evaluate(directSaves, notes);
  check(saved.saved === NOTES, 'direct saves incomplete');
  const imported = await importing.page.evaluate(appImport,
    { base64: exported.archive, plain: true });
  importCheck(imported, NOTES);
  let syncMs = null;
  if (MEASURE_SYNC) {
    await importing.context.setOffline(false);
    syncMs = await waitSettled(importing.page, NOTES);
  }
  await importing.context.close();

  line(`transfer_export_${SIZE}`, perSecond(NOTES, exported.app).toFixed(0), 'notes/s',
    exported.app / exported.floor);
  line(`transfer_export_${SIZE}_floor`, perSecond(NOTES, exported.floor).toFixed(0), 'notes/s');
  line(`transfer_import_${SIZE}`, perSecond(NOTES, imported.ms).toFixed(0), 'notes/s',
    imported.ms / saved.ms);
  line(`transfer_import_${SIZE}_floor`, perSecond(NOTES, saved.ms).toFixed(0), 'notes/s');
  line(`transfer_import_on_screen_${SCREEN_NOTES}`, perSecond(SCREEN_NOTES, screenImport.ms)
    .toFixed(0), 'notes/s', (screenImport.ms / SCREEN_NOTES) / (saved.ms / NOTES));
  if (syncMs !== null) line(`transfer_import_${SIZE}_sync`, (syncMs / 1000).toFixed(1), 's');
  console.log(`# ${NOTES} notes of ${NOTE_BYTES} bytes, archive ${exported.bytes} bytes: ` +
    `export ${exported.app.toFixed(0)} ms (floor ${exported.floor.toFixed(0)} ms); import ` +
    `${imported.ms.toFixed(0)} ms (direct saves ${saved.ms.toFixed(0)} ms); ${SCREEN_NOTES} ` +
    `imported on screen ${screenImport.ms.toFixed(0)} ms; seeding ` +
    `${((seededAt - started) / 1000).toFixed(0)} s, first sync ` +
    `${((syncedAt - seededAt) / 1000).toFixed(0)} s, total ${((Date.now() - started) / 1000).toFixed(0)} s`);
} finally {
  await browser.close();
  for (const server of servers) {
    await server.stop();
    removeDir(server.dir);
  }
}
