// TarnImporter: turns picked files, folders and ZIP archives into notes through the
// offline store's ordinary local save, so each import is queued for sync like an edit,
// works offline and is sealed in an unlocked vault by the store itself.
//
// Each note is saved in its own local transaction: a failure part-way (storage full, the
// tab closing) leaves only whole notes behind, and running the import again recognises
// them by fingerprint and skips them. A file that cannot become a note is skipped with a
// reason and the rest go on; a store failure stops the run and is reported with what was
// imported before it.
(function (global) {
  'use strict';

  const Plan = () => global.TarnImportPlan;
  const Zip = () => global.TarnZipReader;
  const READ_CHUNK = 1024 * 1024;
  const ZIP_MAGIC = [0x50, 0x4b, 0x03, 0x04];
  const EMPTY_ZIP_MAGIC = [0x50, 0x4b, 0x05, 0x06];

  // A source is { path, size, read(start, end) → Promise<Uint8Array> }.
  async function isZip(source) {
    if (/\.zip$/i.test(source.path)) return true;
    if (source.size < 4) return false;
    const head = await source.read(0, 4);
    return [ZIP_MAGIC, EMPTY_ZIP_MAGIC].some((m) => m.every((b, i) => head[i] === b));
  }

  async function* slices(source, start, end) {
    for (let at = start; at < end; at += READ_CHUNK) {
      yield await source.read(at, Math.min(end, at + READ_CHUNK));
    }
  }

  // The same source read through a window of READ_CHUNK bytes. An archive's entries are
  // read in order, a few small reads each, and every read of a picked file is a round trip
  // to the browser's file store; the window turns thousands of them into a few. Memory
  // holds one window at a time.
  function windowed(source) {
    let at = 0;
    let bytes = new Uint8Array(0);
    return Object.assign({}, source, {
      async read(start, end) {
        if (start >= at && end <= at + bytes.length) return bytes.subarray(start - at, end - at);
        if (end - start >= READ_CHUNK) return source.read(start, end);
        at = start;
        bytes = await source.read(start, Math.min(source.size, start + READ_CHUNK));
        return bytes.subarray(0, end - start);
      },
    });
  }

  // The files inside an archive as sources of their own, and the entries refused.
  async function openArchive(picked, fflate) {
    const archive = windowed(picked);
    const Z = Zip();
    const max = Plan().MAX_FILE_BYTES;
    const tail = await archive.read(Math.max(0, archive.size - Z.TAIL_BYTES), archive.size);
    const where = Z.findDirectory(tail, archive.size);
    const entries = Z.readEntries(await archive.read(where.offset, where.offset + where.size),
      where.count);
    const files = [];
    const skipped = [];
    for (const entry of entries) {
      const path = archive.path + '/' + entry.name;
      const check = Z.checkEntry(entry, max);
      if (check.ignore) continue;
      if (check.reason) {
        skipped.push({ path, reason: zipReason(check.reason) });
        continue;
      }
      if (!Plan().isMarkdownName(entry.name)) {
        skipped.push({ path, reason: Plan().REASONS.notMarkdown });
        continue;
      }
      files.push({
        path,
        size: entry.size,
        async bytes() {
          const header = await archive.read(entry.localOffset, entry.localOffset + Z.LOCAL_HEADER_SIZE);
          const start = Z.dataOffset(entry, header);
          const end = start + entry.compressedSize;
          if (end > archive.size) throw new Z.ZipError('the archive is damaged (entry out of range)');
          return Z.inflateEntry({ entry, chunks: slices(archive, start, end), Inflate: fflate.Inflate,
            maxBytes: max });
        },
      });
    }
    return { files, skipped };
  }

  function plainFile(source) {
    return {
      path: source.path,
      size: source.size,
      bytes: () => source.read(0, Math.min(source.size, Plan().MAX_FILE_BYTES + 1)),
    };
  }

  // importSources({ sources, store, fflate, subtle, onProgress, now })
  //   → { imported, skipped: [{path, reason}], error: null | Error }
  // onProgress({ done, total }) after each file.
  async function importSources({ sources, store, fflate, subtle, onProgress = () => {},
    now = () => Date.now() }) {
    const P = Plan();
    const summary = { imported: 0, skipped: [], error: null };
    const files = [];
    for (const source of sources) {
      if (!(await isZip(source))) {
        files.push(plainFile(source));
        continue;
      }
      try {
        const archive = await openArchive(source, fflate);
        files.push(...archive.files);
        summary.skipped.push(...archive.skipped);
      } catch (error) {
        summary.skipped.push({ path: source.path, reason: reasonOf(error) });
      }
    }

    const known = new Set();
    for (const note of await store.listNotes()) known.add(await P.fingerprint(note, subtle));
    let pinOrder = now();
    for (const [i, file] of files.entries()) {
      const progress = () => onProgress({ done: i + 1, total: files.length });
      let decided;
      if (file.size > P.MAX_FILE_BYTES) decided = { reason: P.REASONS.tooLarge };
      else if (!P.isMarkdownName(file.path)) decided = { reason: P.REASONS.notMarkdown };
      else {
        try {
          decided = P.noteFromFile(file.path, await file.bytes());
        } catch (error) {
          decided = { reason: reasonOf(error) };
        }
      }
      if (decided.reason) {
        summary.skipped.push({ path: file.path, reason: decided.reason });
        progress();
        continue;
      }
      const fingerprint = await P.fingerprint(decided.note, subtle);
      if (known.has(fingerprint)) {
        summary.skipped.push({ path: file.path, reason: P.REASONS.already });
        progress();
        continue;
      }
      try {
        await saveNote(store, decided.note, decided.note.pinned ? ++pinOrder : 0);
      } catch (error) {
        summary.error = error;
        return summary;
      }
      known.add(fingerprint);
      summary.imported += 1;
      progress();
    }
    return summary;
  }

  function saveNote(store, note, pinOrder) {
    const record = store.localRecord(null, { id: store.newID(), title: note.title,
      tags: note.tags, content: note.content, revision: 0 });
    record.pinned = note.pinned;
    record.pin_order = pinOrder;
    return store.saveLocalNoteAndQueue(record);
  }

  // An archive entry over the limit reads like a plain file over it.
  const zipReason = (reason) => (reason === Zip().TOO_LARGE ? Plan().REASONS.tooLarge : reason);

  function reasonOf(error) {
    if (error instanceof Zip().ZipError) return zipReason(error.message);
    return 'could not be read' + (error && error.message ? ' (' + error.message + ')' : '');
  }

  const TarnImporter = Object.freeze({ importSources });
  global.TarnImporter = TarnImporter;
  if (typeof module === 'object' && module.exports) module.exports = TarnImporter;
})(globalThis);
