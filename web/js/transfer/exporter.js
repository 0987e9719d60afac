// TarnExporter: writes notes from the local copy as one ZIP of Markdown files, each with
// its front matter, named after its title and dated with the note's update time.
//
// The archive is streamed: each note is compressed as it is added and its bytes are handed
// to the sink (a file being written, or a list of Blob parts), awaiting the sink before
// the next note, so memory holds one note at a time besides what the sink keeps. Notes are
// taken oldest first, so the same notes get the same names in every export.
// The local copy is already plaintext inside the browser (an unlocked vault decrypts it
// there), so nothing here talks to the server.
(function (global) {
  'use strict';

  const FileNames = () => global.TarnFileNames;
  const FrontMatter = () => global.TarnFrontMatter;
  // ZIP (DOS) times cover 1980–2107; outside that the entry keeps the export's time.
  const ZIP_TIME_MIN = Date.UTC(1980, 0, 2);
  const ZIP_TIME_MAX = Date.UTC(2099, 11, 31);
  const YIELD_EVERY = 50;
  // From 65,535 entries on, the classic end record cannot hold the count (0xFFFF means
  // "see the ZIP64 record"), so the archive ends with ZIP64 records as well.
  const ZIP64_FROM = 0xffff;
  // Entry offsets are 32-bit in the headers written here: past 4 GiB they would wrap.
  const MAX_OFFSET = 0xffffffff;
  const EOCD_SIZE = 22;
  const ZIP64_EOCD_SIZE = 56;
  const ZIP64_LOCATOR_SIZE = 20;
  const TOO_BIG = 'the archive would pass 4 GiB, more than one ZIP file written here can hold';

  function entryTime(note, fallback) {
    const ms = Date.parse(note.updated_at || '');
    return Number.isFinite(ms) && ms >= ZIP_TIME_MIN && ms <= ZIP_TIME_MAX ? new Date(ms) : fallback;
  }

  // The archive's last chunk (the central directory and the classic end record) with a
  // ZIP64 end record and locator put before the classic record, whose counts then say 0xFFFF.
  function withZip64End(last, count) {
    const directory = last.subarray(0, last.length - EOCD_SIZE);
    const classic = new DataView(last.buffer, last.byteOffset + directory.length, EOCD_SIZE);
    const size = classic.getUint32(12, true);
    const offset = classic.getUint32(16, true);
    const out = new Uint8Array(directory.length + ZIP64_EOCD_SIZE + ZIP64_LOCATOR_SIZE + EOCD_SIZE);
    out.set(directory);
    const v = new DataView(out.buffer);
    let at = directory.length;
    v.setUint32(at, 0x06064b50, true);
    v.setBigUint64(at + 4, BigInt(ZIP64_EOCD_SIZE - 12), true);
    v.setUint16(at + 12, 45, true); // made by, and needed: the version that brought ZIP64
    v.setUint16(at + 14, 45, true);
    v.setBigUint64(at + 24, BigInt(count), true);
    v.setBigUint64(at + 32, BigInt(count), true);
    v.setBigUint64(at + 40, BigInt(size), true);
    v.setBigUint64(at + 48, BigInt(offset), true);
    at += ZIP64_EOCD_SIZE;
    v.setUint32(at, 0x07064b50, true);
    v.setBigUint64(at + 8, BigInt(offset + size), true);
    v.setUint32(at + 16, 1, true);
    at += ZIP64_LOCATOR_SIZE;
    out.set(last.subarray(directory.length), at);
    v.setUint16(at + 8, 0xffff, true);
    v.setUint16(at + 10, 0xffff, true);
    return out;
  }

  // The deflate memory level fflate's one-shot deflate picks for this many bytes. Left to
  // itself, its streaming deflate sizes the match table for a full 96 KiB buffer and zeroes
  // that table for every entry, which costs more than compressing a short note.
  const memoryLevel = (length) => Math.ceil(Math.max(8, Math.min(13, Math.log(length))) * 1.5) - 12;

  const byAge = (a, b) => String(a.created_at || '').localeCompare(String(b.created_at || '')) ||
    String(a.id).localeCompare(String(b.id));

  // exportNotes({ notes, fflate, sink, onProgress, now, pause }) → { exported, missing }
  //  - notes: the local note records; one without its text (still downloading, or a
  //    placeholder for a note that cannot be decrypted or read) is counted in `missing` and
  //    left out rather than written empty;
  //  - sink: async write(Uint8Array);
  //  - onProgress(done, total); pause(): a promise that lets the page breathe.
  async function exportNotes({ notes, fflate, sink, onProgress = () => {}, now = () => new Date(),
    pause = () => new Promise((resolve) => setTimeout(resolve, 0)) }) {
    const namer = FileNames().createNamer();
    const encoder = new TextEncoder();
    const exportTime = now();
    const complete = notes.filter((n) => typeof n.content === 'string' && !n.undecryptable &&
      !n.unreadable).sort(byAge);
    const missing = notes.length - complete.length;
    const chunks = [];
    let failure = null;
    let written = 0;
    const zip = new fflate.Zip((error, chunk, last) => {
      if (error) failure = error;
      else chunks.push(last && complete.length >= ZIP64_FROM ? withZip64End(chunk, complete.length) : chunk);
    });
    async function drain() {
      if (failure) throw failure;
      while (chunks.length) {
        const chunk = chunks.shift();
        await sink.write(chunk);
        written += chunk.length;
      }
    }

    for (const [i, note] of complete.entries()) {
      const bytes = encoder.encode(FrontMatter().write(note, note.content));
      const entry = new fflate.ZipDeflate(namer.name(note.title),
        { level: 6, mem: memoryLevel(bytes.length) });
      entry.mtime = entryTime(note, exportTime);
      zip.add(entry);
      entry.push(bytes, true);
      await drain();
      // The next entry, or the directory, starts here.
      if (written >= MAX_OFFSET) throw new Error(TOO_BIG);
      onProgress(i + 1, complete.length);
      if ((i + 1) % YIELD_EVERY === 0) await pause();
    }
    zip.end();
    await drain();
    return { exported: complete.length, missing };
  }

  // A sink that gathers the archive for one download at the end. Its bytes are folded into
  // Blobs every batchBytes: the browser keeps Blob data outside the page's heap (and may
  // move it to disk), so the page holds one batch, not the whole archive.
  function blobSink({ Blob, batchBytes }) {
    const blobs = [];
    let batch = [];
    let batched = 0;
    const fold = () => {
      if (batch.length) blobs.push(new Blob(batch));
      batch = [];
      batched = 0;
    };
    return {
      write: async (chunk) => {
        batch.push(chunk);
        batched += chunk.length;
        if (batched >= batchBytes) fold();
      },
      finish: (type) => {
        fold();
        return new Blob(blobs, { type });
      },
    };
  }

  // The archive's file name for a given day: "Tarn notes 2026-12-15.zip".
  const archiveName = (date) => 'Tarn notes ' + date.toISOString().slice(0, 10) + '.zip';

  const TarnExporter = Object.freeze({ exportNotes, archiveName, withZip64End, blobSink });
  global.TarnExporter = TarnExporter;
  if (typeof module === 'object' && module.exports) module.exports = TarnExporter;
})(globalThis);
