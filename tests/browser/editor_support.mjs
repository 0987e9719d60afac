// The bare editor page of the editor's browser tests (the server and browser come from
// harness.mjs).
//
// The bare page is served by the test on the server's origin (so the editor's scripts and
// the preview worker load from the real embedded tree) and holds nothing but the editor's
// fields and modules over the real local database. It records, with
// performance.now() times, every local save, every sync request, status and message.
import { createRequire } from 'node:module';
export { useServer } from './harness.mjs';

// The editor and what it needs, in the page's order, after the renderer it is handed.
const scripts = ['/vendor/marked.min.js', ...createRequire(import.meta.url)(
  '../../web/js/testing/load.js').scripts('core/idb.js', 'core/offline-store.js', 'editor/editor.js')];

const barePage = `<!doctype html><html><head><meta charset="utf-8"><title>editor</title>
<style>
  body { font: 15px sans-serif; margin: 0; display: grid; grid-template-columns: 1fr 1fr;
    height: 100vh; overflow: hidden; }
  textarea { width: 100%; height: 90vh; box-sizing: border-box; }
  #preview { height: 100vh; overflow: auto; contain: strict; }
  .preview-drag-handle { cursor: grab; padding: 0 4px; user-select: none; touch-action: none; }
  .preview-drag-handle::before { content: "\\2807"; }
  .preview-block { position: relative; }
</style></head><body>
<div><input id="title"><input id="tags"><textarea id="source"></textarea></div>
<article id="preview" tabindex="-1"></article>
${scripts.map((src) => `<script src="${src}"></script>`).join('\n')}
<script>
  const log = { saves: [], syncs: [], statuses: [], toasts: [], opened: [], keys: [] };
  window.log = log;
  window.prefs = { autoSave: true, interactivePreview: true };
  const $ = (id) => document.getElementById(id);
  const hex = (n) => Array.from(crypto.getRandomValues(new Uint8Array(Math.ceil(n / 2))),
    (b) => b.toString(16).padStart(2, '0')).join('').slice(0, n);
  const session = { noteID: '', revision: 0, baseRevision: 0, generation: 0, isDirty: false,
    savedSnapshot: null };
  window.session = session;
  $('source').addEventListener('keydown', () => log.keys.push(performance.now()));

  (async () => {
    // The real local database, as the application opens it.
    const store = TarnOfflineStore.create({ db: await TarnIndexedDB.open({ indexedDB }), randomHex: hex });
    const logged = Object.assign({}, store, {
      async saveLocalNoteAndQueue(record, options) {
        const result = await store.saveLocalNoteAndQueue(record, options);
        log.saves.push({ at: performance.now(), content: record.content });
        return result;
      },
    });
    window.store = store;
    window.editor = TarnEditor.create({
      doc: document,
      elements: { title: $('title'), tags: $('tags'), source: $('source'), preview: $('preview') },
      session,
      store: logged,
      prefs: () => window.prefs,
      requestSync: async () => { log.syncs.push(performance.now()); },
      notify: (m) => log.toasts.push(m),
      setStatus: (s) => log.statuses.push(s),
      openNote: (id, o) => log.opened.push({ id, replace: !!(o && o.replace) }),
      confirm: async () => true,
    });
    window.editor.setView('split');
  })();

  // Opens a settled note with this text, as the editor screen would.
  window.openNote = (content, id = 'n1') => {
    const note = { id, title: 'Note', tags: '', content, revision: 1, pending: false };
    return window.store.transaction((t) => t.putNote(note)).then(() => {
      $('title').value = note.title;
      $('tags').value = '';
      $('source').value = content;
      Object.assign(session, { noteID: id, revision: 1, baseRevision: 1,
        generation: session.generation + 1, isDirty: false,
        savedSnapshot: { title: note.title, tags: '', content } });
      window.editor.loaded();
    });
  };
</script></body></html>`;

// A page of the given browser context showing the bare editor on origin.
export async function openBareEditor(context, origin) {
  const page = await context.newPage();
  await page.route(`${origin}/editor-test`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: barePage }));
  await page.goto(`${origin}/editor-test`);
  await page.waitForFunction(() => !!window.editor);
  return page;
}
