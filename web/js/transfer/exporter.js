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

  function entryTime(note, fallback) {
    const ms = Date.parse(note.updated_at || '');
    return Number.isFinite(ms) && ms >= ZIP_TIME_MIN && ms <= ZIP_TIME_MAX ? new Date(ms) : fallback;
  }

  const byAge = (a, b) => String(a.created_at || '').localeCompare(String(b.created_at || '')) ||
    String(a.id).localeCompare(String(b.id));

  // exportNotes({ notes, fflate, sink, onProgress, now, pause }) → { exported, missing }
  //  - notes: the local note records; one without its text yet (still downloading) is
  //    counted in `missing` and left out rather than written empty;
  //  - sink: async write(Uint8Array);
  //  - onProgress(done, total); pause(): a promise that lets the page breathe.
  async function exportNotes({ notes, fflate, sink, onProgress = () => {}, now = () => new Date(),
    pause = () => new Promise((resolve) => setTimeout(resolve, 0)) }) {
    const namer = FileNames().createNamer();
    const encoder = new TextEncoder();
    const exportTime = now();
    const chunks = [];
    let failure = null;
    const zip = new fflate.Zip((error, chunk) => {
      if (error) failure = error;
      else chunks.push(chunk);
    });
    async function drain() {
      if (failure) throw failure;
      while (chunks.length) await sink.write(chunks.shift());
    }

    const complete = notes.filter((n) => typeof n.content === 'string').sort(byAge);
    const missing = notes.length - complete.length;
    for (const [i, note] of complete.entries()) {
      const entry = new fflate.ZipDeflate(namer.name(note.title), { level: 6 });
      entry.mtime = entryTime(note, exportTime);
      zip.add(entry);
      entry.push(encoder.encode(FrontMatter().write(note, note.content)), true);
      await drain();
      onProgress(i + 1, complete.length);
      if ((i + 1) % YIELD_EVERY === 0) await pause();
    }
    zip.end();
    await drain();
    return { exported: complete.length, missing };
  }

  // The archive's file name for a given day: "Tarn notes 2026-12-15.zip".
  const archiveName = (date) => 'Tarn notes ' + date.toISOString().slice(0, 10) + '.zip';

  const TarnExporter = Object.freeze({ exportNotes, archiveName });
  global.TarnExporter = TarnExporter;
  if (typeof module === 'object' && module.exports) module.exports = TarnExporter;
})(globalThis);
