// node --test web/js: reading untrusted ZIP archives for import.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Inflate } = require('fflate');

const { TarnZipReader: Z, TarnExporter: { withZip64End } } = require('../testing/load.js')
  .load('transfer/zip-reader.js', 'transfer/exporter.js');

const { buildZip, deflatedZeros } = require('../../../tests/browser/zip_writer.cjs');

function directoryOf(zip) {
  const tail = zip.subarray(Math.max(0, zip.length - Z.TAIL_BYTES));
  const { offset, size, count } = Z.findDirectory(tail, zip.length);
  return Z.readEntries(zip.subarray(offset, offset + size), count);
}

async function* inChunks(bytes, size = 7) {
  for (let at = 0; at < bytes.length; at += size) yield bytes.subarray(at, at + size);
}

function readEntry(zip, entry, maxBytes) {
  const start = Z.dataOffset(entry, zip.subarray(entry.localOffset, entry.localOffset + 30));
  const chunks = inChunks(zip.subarray(start, start + entry.compressedSize));
  return Z.inflateEntry({ entry, chunks, Inflate, maxBytes });
}

test('entries that are safe to read are read back exactly, stored or deflated', async () => {
  const text = 'é🌲 '.repeat(1000);
  const zip = buildZip([
    { name: 'notes/a.md', content: text },
    { name: 'b.md', content: 'stored', method: 0 },
    { name: 'folder/', content: '', mode: 0o040755 },
    { name: 'dos\\style.md', content: 'x', host: 0, mode: 0 },
  ]);
  const entries = directoryOf(zip);
  assert.deepEqual(entries.map((e) => [e.name, e.type]), [
    ['notes/a.md', 'file'], ['b.md', 'file'], ['folder/', 'directory'], ['dos\\style.md', 'file']]);
  assert.deepEqual(Z.checkEntry(entries[0], 1 << 20), { parts: ['notes', 'a.md'] });
  assert.deepEqual(Z.checkEntry(entries[2], 1 << 20), { ignore: true });
  assert.deepEqual(Z.checkEntry(entries[3], 1 << 20), { parts: ['dos', 'style.md'] });
  assert.equal(Buffer.from(await readEntry(zip, entries[0], 1 << 20)).toString(), text);
  assert.equal(Buffer.from(await readEntry(zip, entries[1], 1 << 20)).toString(), 'stored');
});

test('hostile entries are refused before inflating, with a reason', () => {
  const zip = buildZip([
    { name: '../../x.md' },
    { name: 'a/../../x.md' },
    { name: '/etc/x.md' },
    { name: 'C:\\x.md' },
    { name: '..\\x.md', host: 0, mode: 0 },
    { name: 'link.md', content: '/etc/passwd', mode: 0o120777 },
    { name: 'fifo.md', mode: 0o010644 },
    { name: 'big.md', size: 1024 ** 3 },
    { name: 'secret.md', flags: 0x801 },
    { name: 'bzip.md', method: 12 },
  ]);
  const reasons = directoryOf(zip).map((e) => Z.checkEntry(e, 2 << 20).reason);
  assert.deepEqual(reasons, ['path leaves the archive', 'path leaves the archive', 'absolute path',
    'absolute path', 'path leaves the archive', 'symbolic link', 'not a regular file', 'too large',
    'encrypted entry', 'unsupported compression']);
});

test('an entry that inflates past its claim stops at the limit; a bad checksum is refused', async () => {
  const zeros = Buffer.alloc(8 << 20); // 8 MiB of zeros deflate to a few KiB
  const zip = buildZip([
    { name: 'bomb.md', content: zeros, size: 100, crc: 0 },
    { name: 'crc.md', content: 'abc', crc: 1 },
    { name: 'short.md', content: 'abc', size: 4 },
  ]);
  const [bomb, crc, short] = directoryOf(zip);
  assert.deepEqual(Z.checkEntry(bomb, 1 << 20), { parts: ['bomb.md'] }, 'its claim looks harmless');
  await assert.rejects(readEntry(zip, bomb, 1 << 20), /too large/);
  await assert.rejects(readEntry(zip, crc, 1 << 20), /checksum/);
  await assert.rejects(readEntry(zip, short, 1 << 20), /checksum/);
});

test('a bomb read in large chunks is stopped near the limit, not after a chunk\'s output', async () => {
  // 64 MiB of zeros in 64 KiB of deflate, handed over as one read (the importer reads 1 MiB
  // at a time): pushed whole, the inflater would build all 64 MiB before the limit is seen.
  const MiB = 1 << 20;
  const bomb = deflatedZeros(64);
  let produced = 0;
  class CountingInflate extends Inflate {
    constructor(ondata) {
      super((data, final) => {
        produced += data.length;
        ondata(data, final);
      });
    }
  }
  const entry = { method: 8, size: 100, crc: 0, compressedSize: bomb.length };
  await assert.rejects(Z.inflateEntry({ entry, chunks: inChunks(bomb, bomb.length),
    Inflate: CountingInflate, maxBytes: MiB }), /too large/);
  assert.ok(produced < 3 * MiB, `inflated ${produced} bytes for a 1 MiB limit`);
});

test('what is not a readable archive says so', () => {
  const good = buildZip([{ name: 'a.md', content: 'a' }]);
  const saturated = good.slice(); // says "see the ZIP64 record", and there is none
  new DataView(saturated.buffer).setUint32(saturated.length - 6, 0xffffffff, true);
  const outOfRange = good.slice();
  new DataView(outOfRange.buffer).setUint32(outOfRange.length - 6, 1 << 20, true);
  const cases = [
    [new TextEncoder().encode('# just markdown'), /not a ZIP archive/],
    [saturated, /damaged \(bad ZIP64 end record\)/],
    [outOfRange, /damaged/],
    [good.subarray(0, 40), /not a ZIP archive/],
  ];
  for (const [bytes, reason] of cases) assert.throws(() => directoryOf(bytes), reason);
});

test('ZIP64 end records and ZIP64 entry offsets are followed', async () => {
  const zip = buildZip([
    { name: 'a.md', content: 'first' },
    { name: 'b.md', content: 'second', zip64Offset: true },
    { name: 'c.md', content: 'third' },
  ]);
  // The exporter's ZIP64 ending, as written from 65,535 notes on, over a small archive.
  const start = dirStart(zip);
  const zip64 = new Uint8Array(Buffer.concat([zip.subarray(0, start),
    withZip64End(zip.subarray(start), 3)]));
  const entries = directoryOf(zip64);
  assert.deepEqual(entries.map((e) => e.name), ['a.md', 'b.md', 'c.md']);
  const texts = [];
  for (const entry of entries) texts.push(Buffer.from(await readEntry(zip64, entry, 1 << 20)).toString());
  assert.deepEqual(texts, ['first', 'second', 'third']);

  const view = new DataView(zip64.buffer);
  const classic = zip64.length - 22;
  assert.equal(view.getUint16(classic + 10, true), 0xffff);
  const broken = zip64.slice();
  new DataView(broken.buffer).setUint32(classic - 20 + 8, 0, true); // the locator points nowhere
  assert.throws(() => directoryOf(broken), /bad ZIP64 end record/);
});

function dirStart(zip) {
  return new DataView(zip.buffer, zip.byteOffset).getUint32(zip.length - 6, true);
}
