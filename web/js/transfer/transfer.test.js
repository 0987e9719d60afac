// node --test web/js: exporting the local notes as a ZIP and importing it into a fresh
// local store, through the offline store's own save path.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fflate = require('fflate');

const { buildZip } = require('../../../tests/browser/zip_writer.cjs');

const { TarnIndexedDB, TarnOfflineStore, TarnImportPlan, TarnExporter, TarnImporter } =
  require('../testing/load.js').load('core/idb.js', 'core/offline-store.js', 'transfer/exporter.js',
    'transfer/importer.js');
const { exportNotes, blobSink } = TarnExporter;
const { importSources } = TarnImporter;
const { subtle } = globalThis.crypto;

function newStore() {
  let counter = 0;
  return TarnOfflineStore.create({
    db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0'),
    now: () => 1700000000000 + counter,
  });
}

async function addNote(store, fields) {
  const record = store.localRecord(null, Object.assign({ id: store.newID(), revision: 0 }, fields));
  if (fields.pinned) record.pinned = true;
  await store.saveLocalNoteAndQueue(record);
}

function source(path, bytes) {
  return { path, size: bytes.length, read: async (start, end) => bytes.slice(start, end) };
}

// Through the download's sink, in batches small enough that the archive spans many Blobs.
async function exportZip(store) {
  const sink = blobSink({ Blob, batchBytes: 4096 });
  const result = await exportNotes({ notes: await store.listNotes(), fflate, sink,
    pause: async () => {} });
  const blob = sink.finish('application/zip');
  assert.equal(blob.type, 'application/zip');
  return { result, zip: new Uint8Array(await blob.arrayBuffer()) };
}

const fieldsOf = (n) => ({ title: n.title, tags: n.tags, content: n.content, pinned: !!n.pinned });
const byTitleAndContent = (a, b) => (a.title + a.content).localeCompare(b.title + b.content);

const AWKWARD = require('../../../tests/browser/awkward-notes.json').notes.map((n) =>
  ({ title: n.title, tags: n.tags, content: n.repeat ? n.repeat.repeat(n.times) : n.content,
    pinned: !!n.pinned }));

test('an export imports into a fresh store as the same notes, queued for sync', async () => {
  const from = newStore();
  for (const fields of AWKWARD) await addNote(from, fields);
  const { result, zip } = await exportZip(from);
  assert.deepEqual(result, { exported: AWKWARD.length, missing: 0 });

  const to = newStore();
  const progress = [];
  const summary = await importSources({ sources: [source('export.zip', zip)], store: to, fflate,
    subtle, onProgress: (p) => progress.push(p) });
  assert.deepEqual(summary, { imported: AWKWARD.length, skipped: [], error: null });
  assert.deepEqual(progress.at(-1), { done: AWKWARD.length, total: AWKWARD.length });

  // Tags come back in the form the server stores them ("a:b, c" → "a:b,c").
  const want = AWKWARD.map((f) => fieldsOf(Object.assign({}, f, { tags: TarnImportPlan.normalizeTags(f.tags) }))).sort(byTitleAndContent);
  const got = (await to.listNotes()).map(fieldsOf).sort(byTitleAndContent);
  assert.deepEqual(got, want);
  const queued = (await to.listQueue()).map((op) => TarnOfflineStore.wireOperation(op));
  assert.equal(queued.length, AWKWARD.length);
  assert.ok(queued.every((op) => op.type === 'note.save' && op.base_revision === 0));
  assert.equal(queued.filter((op) => op.pinned).length, 1);

  const again = await importSources({ sources: [source('export.zip', zip)], store: to, fflate, subtle });
  assert.equal(again.imported, 0, 'a second run recognises every note');
  assert.ok(again.skipped.every((s) => s.reason === TarnImportPlan.REASONS.already));
});

test('a note this device holds no text for is left out of an export, not written empty',
  async () => {
    const store = newStore();
    await addNote(store, { title: 'Kept', tags: '', content: 'text' });
    await store.transaction(async (t) => {
      for (const flag of ['undecryptable', 'unreadable']) {
        await t.putNote({ id: flag, title: flag === 'unreadable' ? 'Known title' : '', tags: '',
          content: '', revision: 3, pending: false, [flag]: true });
      }
    });
    const { result, zip } = await exportZip(store);
    assert.deepEqual(result, { exported: 1, missing: 2 });
    assert.deepEqual(Object.keys(fflate.unzipSync(zip)), ['Kept.md']);
  });

test('entries are named safely, uniquely and dated with the note\'s update', async () => {
  const store = newStore();
  for (const fields of AWKWARD.slice(2, 6)) await addNote(store, fields);
  const { zip } = await exportZip(store);
  const names = [];
  const times = [];
  const unzipped = fflate.unzipSync(zip, { filter: (f) => names.push(f.name) && true });
  assert.deepEqual(names.sort(), ['Same (2).md', 'Same.md', 'Untitled.md', '_CON.md']);
  const view = new DataView(zip.buffer);
  for (let at = 0; at < zip.length - 4; at += 1) {
    if (view.getUint32(at, true) === 0x02014b50) times.push(view.getUint16(at + 14, true));
  }
  const updated = new Date((await store.listNotes())[0].updated_at);
  const dosDate = ((updated.getFullYear() - 1980) << 9) | ((updated.getMonth() + 1) << 5) | updated.getDate();
  assert.ok(times.length === 4 && times.every((d) => d === dosDate));
  assert.match(new TextDecoder().decode(unzipped['_CON.md']), /^---\ntitle: "CON"\n/);
});

test('an import skips what cannot be a note, with reasons, and imports the rest', async () => {
  const store = newStore();
  const hostile = buildHostileZip();
  const summary = await importSources({ store, fflate, subtle, sources: [
    source('hostile.zip', hostile),
    source('notes/plain.md', new TextEncoder().encode('# From a folder\nbody')),
    source('latin1.md', Uint8Array.of(0x63, 0x61, 0x66, 0xe9)),
    source('broken.zip', Uint8Array.of(0x50, 0x4b, 0x03, 0x04, 1, 2, 3)),
  ] });
  assert.equal(summary.error, null);
  assert.deepEqual(summary.skipped.map((s) => [s.path, s.reason]).sort(), [
    ['broken.zip', 'not a ZIP archive'],
    ['hostile.zip/../../x.md', 'path leaves the archive'],
    ['hostile.zip/bomb.md', 'too large (over 2 MiB)'],
    ['hostile.zip/latin1.md', 'not UTF-8 text'],
    ['hostile.zip/link.md', 'symbolic link'],
    ['latin1.md', 'not UTF-8 text'],
  ]);
  assert.deepEqual((await store.listNotes()).map((n) => n.title).sort(), ['From a folder', 'ok']);
});

test('a store failure stops the run; the notes saved before it stay whole and a re-run finishes', async () => {
  const store = newStore();
  let saves = 0;
  const failing = Object.assign({}, store, {
    saveLocalNoteAndQueue: (record) => (++saves === 2
      ? Promise.reject(new Error('QuotaExceededError')) : store.saveLocalNoteAndQueue(record)),
  });
  const sources = ['a', 'b', 'c'].map((t) => source(t + '.md', new TextEncoder().encode(t)));
  const first = await importSources({ sources, store: failing, fflate, subtle });
  assert.equal(first.imported, 1);
  assert.match(String(first.error), /Quota/);
  const second = await importSources({ sources, store, fflate, subtle });
  assert.equal(second.imported, 2);
  assert.deepEqual((await store.listNotes()).map((n) => n.title).sort(), ['a', 'b', 'c']);
});

// An archive with a climbing path, a symbolic link, an entry that claims 10 bytes but
// inflates to 8 MiB, a Latin-1 file and one good note.
function buildHostileZip() {
  return buildZip([
    { name: '../../x.md', content: Buffer.from('escape') },
    { name: 'link.md', content: Buffer.from('/etc/passwd'), mode: 0o120777 },
    { name: 'bomb.md', content: Buffer.alloc(8 << 20), size: 10 },
    { name: 'latin1.md', content: Buffer.from([0x63, 0x61, 0x66, 0xe9]) },
    { name: 'ok.md', content: Buffer.from('fine') },
  ]);
}
