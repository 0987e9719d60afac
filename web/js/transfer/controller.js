// TarnTransferController: the "Export and import" section of the preferences: the export
// button, the file and folder pickers, the drop zone, the progress bar and the summary.
//
// Rules it keeps:
//  - one export or import runs at a time, and its buttons say so;
//  - the export reads only the local copy (so it works offline, and an unlocked vault is
//    decrypted on this device), and writes straight to the chosen file where the browser
//    can, else builds a download from Blobs folded a few MiB at a time;
//  - the save picker is asked for first, while the click still counts as the user's;
//  - an import ends with one sync request and a fresh dashboard, whatever it imported.
(function (global) {
  'use strict';

  const LIBRARY = '/vendor/fflate.min.js';
  const MAX_DROPPED_FILES = 100000;
  const DOWNLOAD_BATCH_BYTES = 4 * 1024 * 1024;
  const MESSAGES = Object.freeze({
    unavailable: 'Could not load the ZIP library. Check the connection and reload.',
    exporting: (done, total) => `Exporting ${done} of ${total} notes…`,
    exported: (count, missing) => `Exported ${count} ${count === 1 ? 'note' : 'notes'}.` +
      (missing ? ` ${missing} not yet downloaded to this device were left out; sync and export again.` : ''),
    exportFailed: (error) => 'Export failed: ' + messageOf(error),
    importing: (done, total) => `Importing ${done} of ${total} files…`,
    imported: (count, skipped) => `Imported ${count} ${count === 1 ? 'note' : 'notes'}` +
      (skipped ? `, skipped ${skipped} ${skipped === 1 ? 'file' : 'files'}:` : '.'),
    importStopped: (count, error) => `Import stopped after ${count} ${count === 1 ? 'note' : 'notes'}: ` +
      messageOf(error) + '. Run it again to import the rest; what is already here is skipped.',
    tooManyFiles: 'Too many files at once. Import at most 100,000 files per run.',
    notOpen: 'The notes on this device are not open yet. Try again in a moment.',
  });

  function messageOf(error) {
    return (error && error.message) || String(error);
  }

  // create({ win, doc, store(), requestSync(), refreshNotes(), notify })
  function create(options) {
    const { win, doc } = options;
    const T = global;
    const byID = (id) => doc.getElementById(id);
    const exportButton = byID('export-notes-button');
    const filesButton = byID('import-files-button');
    const folderButton = byID('import-folder-button');
    const filesInput = byID('import-files');
    const folderInput = byID('import-folder');
    const drop = byID('import-drop');
    const progress = byID('transfer-progress');
    const status = byID('transfer-status');
    const skippedList = byID('transfer-skipped');
    let library = null;
    let busy = false;

    function loadLibrary() {
      if (win.fflate) return Promise.resolve(win.fflate);
      if (!library) {
        library = new Promise((resolve, reject) => {
          const script = doc.createElement('script');
          script.src = LIBRARY;
          script.onload = () => resolve(win.fflate);
          script.onerror = () => {
            library = null;
            script.remove();
            reject(new Error(MESSAGES.unavailable));
          };
          doc.head.append(script);
        });
      }
      return library;
    }

    function setBusy(value) {
      busy = value;
      for (const button of [exportButton, filesButton, folderButton]) button.disabled = value;
      drop.setAttribute('aria-disabled', value ? 'true' : 'false');
      progress.hidden = !value;
      if (value) progress.removeAttribute('value');
    }

    function showProgress(text, done, total) {
      status.textContent = text;
      progress.max = Math.max(1, total);
      progress.value = done;
    }

    function showSummary(text, skipped = []) {
      status.textContent = text;
      T.TarnDOM.clear(skippedList);
      for (const item of skipped) {
        skippedList.append(T.TarnDOM.el(doc, 'li', {}, [
          T.TarnDOM.el(doc, 'span', { className: 'transfer-path', text: item.path }),
          ' — ' + item.reason,
        ]));
      }
      skippedList.hidden = skipped.length === 0;
    }

    // Where the archive goes: a file the user picked, or Blob parts for a download.
    async function openSink(name) {
      if (typeof win.showSaveFilePicker === 'function') {
        const handle = await win.showSaveFilePicker({ suggestedName: name,
          types: [{ description: 'ZIP archive', accept: { 'application/zip': ['.zip'] } }] });
        const writable = await handle.createWritable();
        return { write: (chunk) => writable.write(chunk), close: () => writable.close(),
          abort: () => writable.abort() };
      }
      return downloadSink(name);
    }

    // Without a save picker the archive becomes one download at the end.
    function downloadSink(name) {
      const blobs = T.TarnExporter.blobSink({ Blob: win.Blob, batchBytes: DOWNLOAD_BATCH_BYTES });
      return {
        write: blobs.write,
        close: async () => download(blobs.finish('application/zip'), name),
        abort: async () => {},
      };
    }

    function download(blob, name) {
      const url = win.URL.createObjectURL(blob);
      const link = T.TarnDOM.el(doc, 'a', { href: url, download: name, hidden: true });
      doc.body.append(link);
      link.click();
      link.remove();
      win.setTimeout(() => win.URL.revokeObjectURL(url), 60000);
    }

    // The offline store, or null with the reason shown (signed out, not opened yet).
    function openStore() {
      const store = options.store();
      if (!store) showSummary(MESSAGES.notOpen);
      return store;
    }

    // Where the archive goes, or null when the user closed the save picker.
    async function openArchive() {
      try {
        return await openSink(T.TarnExporter.archiveName(new Date()));
      } catch (error) {
        if (error && error.name === 'AbortError') return null;
        throw error;
      }
    }

    // Writes notes (or what listNotes() resolves to) into sink and closes it. Resolves to
    // the exporter's result; on a failure the partial file is given up.
    async function fillArchive(sink, listNotes, onProgress) {
      try {
        const fflate = await loadLibrary();
        const result = await T.TarnExporter.exportNotes({ notes: await listNotes(), fflate,
          sink, onProgress });
        await sink.close();
        return result;
      } catch (error) {
        await sink.abort().catch(() => {});
        throw error;
      }
    }

    async function runExport() {
      if (busy || !openStore()) return;
      let sink;
      try {
        sink = await openArchive();
      } catch (error) {
        showSummary(MESSAGES.exportFailed(error));
        return;
      }
      if (!sink) return;
      setBusy(true);
      showSummary('');
      try {
        const result = await fillArchive(sink, () => options.store().listNotes(),
          (done, total) => showProgress(MESSAGES.exporting(done, total), done, total));
        showSummary(MESSAGES.exported(result.exported, result.missing));
      } catch (error) {
        showSummary(MESSAGES.exportFailed(error));
      } finally {
        setBusy(false);
      }
    }

    // Notes from elsewhere than the open store (the unsynced notes of a replaced vault),
    // written like every export. Resolves to the exporter's result, or null when nothing
    // was written (the picker was closed, or another export or import is running).
    async function exportRecords(notes) {
      if (busy) return null;
      const sink = await openArchive();
      if (!sink) return null;
      setBusy(true);
      try {
        return await fillArchive(sink, async () => notes);
      } finally {
        setBusy(false);
      }
    }

    const fileSource = (file, path) => ({
      path: path || file.webkitRelativePath || file.name,
      size: file.size,
      read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
    });

    async function runImport(sources) {
      if (busy || sources.length === 0 || !openStore()) return;
      setBusy(true);
      showSummary('');
      try {
        const fflate = await loadLibrary();
        const summary = await T.TarnImporter.importSources({ sources, store: options.store(),
          fflate, subtle: win.crypto.subtle,
          onProgress: ({ done, total }) => showProgress(MESSAGES.importing(done, total), done, total) });
        const text = summary.error
          ? MESSAGES.importStopped(summary.imported, summary.error)
          : MESSAGES.imported(summary.imported, summary.skipped.length);
        showSummary(text, summary.skipped);
        if (summary.imported > 0) {
          options.refreshNotes();
          // The sync reports its own failures; the import is done either way.
          Promise.resolve().then(() => options.requestSync()).catch(() => {});
        }
      } catch (error) {
        showSummary(MESSAGES.importStopped(0, error));
      } finally {
        setBusy(false);
      }
    }

    // Files of a dropped folder, walked breadth-first; readEntries answers in batches.
    async function droppedSources(items) {
      const sources = [];
      const queue = [];
      for (const item of items) {
        const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
        if (entry) queue.push(entry);
        else if (item.getAsFile && item.getAsFile()) sources.push(fileSource(item.getAsFile()));
      }
      while (queue.length) {
        const entry = queue.shift();
        if (entry.isFile) {
          const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
          sources.push(fileSource(file, entry.fullPath.replace(/^\//, '')));
        } else if (entry.isDirectory) {
          const reader = entry.createReader();
          for (;;) {
            const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
            if (batch.length === 0) break;
            queue.push(...batch);
          }
        }
        if (sources.length + queue.length > MAX_DROPPED_FILES) throw new Error(MESSAGES.tooManyFiles);
      }
      return sources;
    }

    function picked(input) {
      const files = Array.from(input.files || []);
      input.value = '';
      runImport(files.map((file) => fileSource(file)));
    }

    exportButton.addEventListener('click', () => runExport());
    filesButton.addEventListener('click', () => filesInput.click());
    folderButton.addEventListener('click', () => folderInput.click());
    filesInput.addEventListener('change', () => picked(filesInput));
    folderInput.addEventListener('change', () => picked(folderInput));
    drop.addEventListener('dragover', (event) => {
      event.preventDefault();
      drop.classList.add('import-drop-over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('import-drop-over'));
    drop.addEventListener('drop', (event) => {
      event.preventDefault();
      drop.classList.remove('import-drop-over');
      if (busy) return;
      // The items are readable only during the event: take the entries now.
      const items = Array.from(event.dataTransfer ? event.dataTransfer.items : []);
      droppedSources(items).then(runImport, (error) => showSummary(messageOf(error)));
    });

    return Object.freeze({ runExport, runImport, exportRecords });
  }

  const TarnTransferController = Object.freeze({ create });
  global.TarnTransferController = TarnTransferController;
})(globalThis);
