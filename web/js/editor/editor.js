// TarnEditor: the note editor's behaviour behind the editor screen: the editor session,
// saving (TarnNoteSaver), the formatting commands as text-area edits (TarnTextEdits), the
// preview (TarnPreview) with its interactive layer (TarnInteractivePreview), internal
// "[[Title]]" links and the leave checks. The screen owns layout and views; it hands the
// editor its fields and calls loaded() when a note is shown.
//
// Rules it keeps:
//  - the session's generation changes whenever another note is opened, so a save that
//    finishes late never marks the newly opened note as saved;
//  - every change of the source, from typing, a command or the preview, is an edit of the
//    text area and reaches the saver and the preview through its input event;
//  - leaving a note saves it first; only a failed save asks before leaving;
//  - a page that closes with unsaved text leaves a draft behind instead of asking the
//    browser to hold the page; only when no draft can be written does it ask;
//  - a locked editor (a conflict waiting for the user) takes no edits from anywhere.
(function (global) {
  'use strict';

  const LEAVE_QUESTION = 'Your latest changes could not be saved on this device. Leave anyway?';
  const WORKER_URL = '/js/workers/preview-worker.js';

  function noop() {}

  // Status words of the editor screen's indicator for the saver's states.
  const STATUS_WORDS = Object.freeze({ dirty: 'saving', saving: 'saving', saved: 'saved', failed: 'unsaved' });

  // Enter at the end of a list item continues the list; on an empty item it ends it.
  function listEnter(textarea, Format, applyEdit) {
    const { selectionStart: start, selectionEnd: end, value } = textarea;
    if (start !== end) return false;
    const edit = Format.continueList(value, start);
    if (!edit) return false;
    applyEdit(edit);
    return true;
  }

  // create(options) — the editor screen's seam:
  //  elements: { title, tags, source (the text area), preview }; doc, win.
  //  session: the screen's editor session { noteID, revision, baseRevision, generation,
  //    isDirty, savedSnapshot }; the screen fills it and the fields, then calls loaded().
  //  store (TarnOfflineStore), prefs() → preference record, requestSync() → promise,
  //  isVisible() (editor screen and page visible), notify(message),
  //  setStatus("saving" | "saved" | "unsaved"), onSaved(note),
  //  openNote(id, { replace }) (routing, for internal links), confirm(message) → promise of
  //  boolean (leave checks; the browser's confirm when absent).
  //  Modules default to the globals (TarnNoteSaver, TarnPreview, …); createWorker and
  //  marked may be given for tests.
  //  askLink({text}) → promise of {href, text} or null (the link dialog); storage and tab
  //  for the draft a closing page leaves.
  // Returns { loaded, save, schedule, cancelScheduled, cancelAutoSave, hasPendingSave,
  //   renderPreview, format, insertTable, insertLink, askLink, handleCommand, setView,
  //   setLocked, leave, followInternalLink, undoPreview, canUndoPreview, isDragging,
  //   preview, destroy }.
  function create(options) {
    const doc = options.doc || global.document;
    const win = options.win || (doc && doc.defaultView) || global;
    const elements = options.elements || {};
    const textarea = elements.source;
    const titleInput = elements.title || null;
    const tagsInput = elements.tags || null;
    const previewElement = elements.preview;
    const store = options.store;
    const Saver = options.Saver || global.TarnNoteSaver;
    const Preview = options.Preview || global.TarnPreview;
    const Interactive = options.Interactive || global.TarnInteractivePreview;
    const TextEdits = options.TextEdits || global.TarnTextEdits;
    const Format = options.Format || global.TarnMarkdownFormat;
    const Lists = options.Lists || global.TarnMarkdownLists;
    const Links = options.Links || global.TarnMarkdownLinks;
    const Render = options.Render || global.TarnPreviewRender;
    const Sanitizer = options.Sanitizer || global.TarnSanitizer;
    const prefs = options.prefs || (() => ({}));
    const requestSync = options.requestSync || (() => Promise.resolve());
    const isVisible = options.isVisible || (() => doc.visibilityState !== 'hidden');
    const openNote = options.openNote || noop;
    const confirmLeave = options.confirm || ((message) => Promise.resolve(win.confirm(message)));
    const toast = options.notify || noop;
    const setStatus = options.setStatus || noop;
    const onSaved = options.onSaved || noop;
    const askLinkDialog = options.askLink || (() => Promise.resolve(null));

    const session = options.session || {
      noteID: '', revision: 0, baseRevision: null, generation: 0, isDirty: false, savedSnapshot: null,
    };
    // The text the session's base revision stands for (see TarnNoteSaver).
    session.base = session.savedSnapshot ? Object.assign({}, session.savedSnapshot) : null;
    // Nothing is rendered until the screen picks a view for a note.
    let view = 'editor';
    let locked = false;

    const readEditor = () => ({
      title: titleInput ? titleInput.value : '',
      tags: tagsInput ? tagsInput.value : '',
      content: textarea.value,
    });

    const saver = Saver.create({
      store,
      session,
      readEditor,
      requestSync,
      isVisible,
      autoSave: () => prefs().autoSave !== false,
      onStatus: (kind) => setStatus(STATUS_WORDS[kind] || kind),
      onWarning: toast,
      onSaved: (info) => onSaved(info.note),
      storage: options.storage || null,
      tab: options.tab || '',
    });

    const applyEdit = (edit, opts) => TextEdits.apply(textarea, edit, opts);

    let interactive = null;
    const preview = Preview.create({
      element: previewElement,
      doc,
      win,
      getSource: () => textarea.value,
      createWorker: options.createWorker || (() => new win.Worker(WORKER_URL)),
      createRenderer: () =>
        Render.createRenderer({ marked: options.marked || win.marked, listItemRanges: Lists.listItemRanges }),
      sanitizer: Sanitizer,
      onApplied: ({ added }) => {
        if (interactive) interactive.decorate(added);
      },
    });
    const previewShown = () => view === 'split' || view === 'preview';
    preview.setVisible(previewShown());

    interactive = Interactive.bind({
      element: previewElement,
      preview,
      textarea,
      applyEdit,
      lists: Lists,
      doc,
      isActive: () => prefs().interactivePreview !== false && view !== 'zen' && !locked,
    });

    // ---- Opening notes --------------------------------------------------------------

    // The screen has filled the fields and the session for a note (another one, or the
    // same one after a sync replaced it under a clean editor).
    function loaded() {
      session.base = session.savedSnapshot ? Object.assign({}, session.savedSnapshot) : null;
      interactive.clearHistory();
      preview.update();
      // A pending note's text is not its base: its base is the server state it started from.
      const { noteID, generation } = session;
      if (!noteID || !store) return;
      store.getNote(noteID).then((note) => {
        if (!note || !note.pending || session.generation !== generation) return;
        if (note.base_revision === null || note.base_revision === undefined) return;
        session.base = { title: note.base_title || '', tags: note.base_tags || '', content: note.base_content || '' };
      }, noop);
    }

    function setView(next) {
      view = next;
      preview.setVisible(previewShown());
      interactive.decorate();
    }

    // Locks or unlocks every way of editing the note (fields, commands, the preview).
    function setLocked(on) {
      locked = !!on;
      for (const field of [textarea, titleInput, tagsInput]) if (field) field.readOnly = locked;
      interactive.decorate();
    }

    // ---- Edits ----------------------------------------------------------------------

    function onSourceInput() {
      saver.schedule();
      preview.update();
    }

    function onFieldInput() {
      saver.schedule();
    }

    // Runs a formatting command (bold, italic, …, h1–h6, ul, ol, task, blockquote, hr) on
    // the text area's selection. Returns whether the command exists.
    function format(name) {
      if (locked || textarea.readOnly) return true;
      const result = Format.format(textarea.value, textarea.selectionStart, textarea.selectionEnd, name);
      if (!result) return false;
      applyEdit(result);
      return true;
    }

    function insertTable(rows, columns) {
      if (locked || textarea.readOnly) return;
      applyEdit(Format.table(textarea.value, textarea.selectionStart, textarea.selectionEnd, rows, columns));
    }

    // Inserts a link typed into a link dialog around the selection; false when refused.
    function insertLink(href, text) {
      if (!Links.inputHref(href) || locked || textarea.readOnly) return false;
      const start = textarea.selectionStart;
      const end = textarea.selectionEnd;
      const label = text !== undefined ? text : textarea.value.slice(start, end) || href.trim();
      const inserted = '[' + label + '](' + Links.linkDestination(href.trim()) + ')';
      applyEdit({ start, end, inserted });
      return true;
    }

    // The link dialog over the selection; the link replaces it when the user confirms.
    async function askLink() {
      if (locked || textarea.readOnly) return false;
      const start = textarea.selectionStart;
      const end = textarea.selectionEnd;
      const answer = await askLinkDialog({ text: textarea.value.slice(start, end) });
      if (!answer) {
        textarea.focus();
        return false;
      }
      textarea.setSelectionRange(start, end);
      return insertLink(answer.href, answer.text || undefined);
    }

    // The keyboard and toolbar commands this editor answers: "note.save", "format.link"
    // (the dialog), "format.table" and the other "format.*" names.
    function handleCommand(name) {
      if (name === 'note.save') {
        saver.save({ sync: true });
        return true;
      }
      if (name === 'format.link') {
        askLink();
        return true;
      }
      if (name === 'format.table') {
        insertTable(3, 3);
        return true;
      }
      if (typeof name === 'string' && name.startsWith('format.')) return format(name.slice(7));
      return false;
    }

    function save(opts) {
      return saver.save(opts);
    }

    // ---- Leaving ---------------------------------------------------------------------

    // Before another note, the dashboard or a sign-out: saves locally; asks only when that
    // failed. Resolves to whether leaving may go on.
    async function leave() {
      if (await saver.flush()) return true;
      return confirmLeave(LEAVE_QUESTION);
    }

    // The page may be gone before any asynchronous save finishes: the draft is written
    // first, synchronously. The browser is asked to hold the page only when it could not be.
    function onBeforeUnload(event) {
      if (!session.isDirty && !saver.hasPendingSave()) return;
      const kept = saver.writeDraft();
      saver.save({ sync: false });
      if (kept) return;
      event.preventDefault();
      event.returnValue = '';
    }

    function onPageHide() {
      if (!session.isDirty && !saver.hasPendingSave()) return;
      saver.writeDraft();
      saver.save({ sync: false });
    }

    function onVisibilityChange() {
      if (doc.visibilityState === 'hidden') onPageHide();
    }

    function onSourceKeyDown(event) {
      if (event.key !== 'Enter' || event.isComposing || event.shiftKey || event.altKey ||
          event.ctrlKey || event.metaKey || locked || textarea.readOnly) return;
      if (listEnter(textarea, Format, applyEdit)) event.preventDefault();
    }

    // ---- Internal links ----------------------------------------------------------------

    async function followInternalLink(title) {
      const wanted = Links.titleKey(title);
      if (!wanted) return;
      if (session.isDirty || saver.hasPendingSave()) await saver.save({ sync: false });
      const notes = await store.listNotes();
      const found = notes.find((note) => Links.titleKey(note.title || '') === wanted);
      if (found) {
        openNote(found.id, { replace: true });
        return;
      }
      if (!(await leave())) return;
      const clean = Links.collapseTitle(title);
      const id = store.newID();
      const now = new Date().toISOString();
      const record = Saver.localRecord(null, { id, title: clean, tags: '', content: '', revision: 0 },
        { base: null }, now);
      try {
        await store.saveLocalNoteAndQueue(record);
      } catch {
        toast(Saver.STORAGE_WARNING);
        return;
      }
      toast('Created “' + clean + '”.');
      Promise.resolve().then(requestSync).catch(noop); // may answer with no promise
      openNote(id, { replace: false });
    }

    function onPreviewClick(event) {
      const link = event.target && event.target.closest ? event.target.closest('a') : null;
      if (!link || !previewElement.contains(link)) return;
      event.preventDefault();
      if (link.classList.contains('internal-link')) {
        followInternalLink(link.dataset.noteTitle || link.textContent || '');
        return;
      }
      const href = link.getAttribute('href');
      if (href) win.open(href, '_blank', 'noopener,noreferrer');
    }

    textarea.addEventListener('input', onSourceInput);
    textarea.addEventListener('keydown', onSourceKeyDown);
    if (titleInput) titleInput.addEventListener('input', onFieldInput);
    if (tagsInput) tagsInput.addEventListener('input', onFieldInput);
    previewElement.addEventListener('click', onPreviewClick);
    win.addEventListener('beforeunload', onBeforeUnload);
    win.addEventListener('pagehide', onPageHide);
    doc.addEventListener('visibilitychange', onVisibilityChange);

    function destroy() {
      saver.cancelScheduled();
      textarea.removeEventListener('input', onSourceInput);
      textarea.removeEventListener('keydown', onSourceKeyDown);
      if (titleInput) titleInput.removeEventListener('input', onFieldInput);
      if (tagsInput) tagsInput.removeEventListener('input', onFieldInput);
      previewElement.removeEventListener('click', onPreviewClick);
      win.removeEventListener('beforeunload', onBeforeUnload);
      win.removeEventListener('pagehide', onPageHide);
      doc.removeEventListener('visibilitychange', onVisibilityChange);
      interactive.unbind();
      preview.destroy();
    }

    return Object.freeze({
      loaded,
      setView,
      setLocked,
      isLocked: () => locked,
      save,
      schedule: saver.schedule,
      cancelScheduled: saver.cancelScheduled,
      cancelAutoSave: saver.cancelAutoSave,
      hasPendingSave: saver.hasPendingSave,
      leave,
      format,
      insertTable,
      insertLink,
      askLink,
      handleCommand,
      followInternalLink,
      renderPreview: () => {
        interactive.decorate();
        preview.update();
      },
      undoPreview: () => interactive.undo(),
      canUndoPreview: () => interactive.canUndo(),
      isDragging: () => interactive.isDragging(),
      preview,
      destroy,
    });
  }

  const TarnEditor = Object.freeze({ WORKER_URL, create });
  global.TarnEditor = TarnEditor;
  if (typeof module === 'object' && module.exports) module.exports = TarnEditor;
})(globalThis);
