// TarnEditor: the note editor's behaviour behind the editor screen: the editor session,
// saving (TarnNoteSaver), the formatting commands as text-area edits (TarnTextEdits), the
// preview (TarnPreview) with its interactive layer (TarnInteractivePreview), internal
// "[[Title]]" links and the leave checks. The screen owns layout and views; it hands the
// editor its fields and calls open() when a note is shown.
//
// Invariants:
//  - the session's generation changes whenever another note is opened, so a save that
//    finishes late never marks the newly opened note as saved;
//  - every change of the source, from typing, a command or the preview, is an edit of the
//    text area and reaches the saver and the preview through its input event;
//  - leaving a note saves it locally first; only a failed save asks before leaving.
(function (global) {
  'use strict';

  const LEAVE_QUESTION = 'Your latest changes could not be saved on this device. Leave anyway?';
  const WORKER_URL = '/js/workers/preview-worker.js';

  function noop() {}

  // create(options):
  //  fields: textarea, titleInput, tagsInput, previewElement; doc, win.
  //  collaborators: store (TarnOfflineStore), requestSync() → promise, prefs() → record,
  //    isVisible() (editor screen and page visible), isPreviewVisible(), isZen(),
  //    openNote(id, { replace }) (routing), confirm(message) → promise of boolean,
  //    toast(message), onStatus(kind: "dirty"|"saving"|"saved"|"failed"),
  //    onSaved({ noteID, note }) (e.g. put the ID into the address bar).
  //  modules (globals by default): Saver, Preview, Interactive, TextEdits, Format, Lists,
  //    Links, Render, Sanitizer, marked, createWorker.
  function create(options) {
    const doc = options.doc || global.document;
    const win = options.win || (doc && doc.defaultView) || global;
    const { textarea, titleInput, tagsInput, previewElement, store } = options;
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
    const isPreviewVisible = options.isPreviewVisible || (() => true);
    const isZen = options.isZen || (() => false);
    const openNote = options.openNote || noop;
    const confirmLeave = options.confirm || ((message) => Promise.resolve(win.confirm(message)));
    const toast = options.toast || noop;
    const onStatus = options.onStatus || noop;
    const onSaved = options.onSaved || noop;

    const session = {
      noteID: '',
      revision: 0,
      baseRevision: null,
      base: null,
      generation: 0,
      isDirty: false,
      savedSnapshot: null,
      restoringRoute: false,
    };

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
      onStatus,
      onWarning: toast,
      onSaved(info) {
        onSaved(Object.assign({ restoringRoute: session.restoringRoute }, info));
      },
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
      sanitize: Sanitizer.sanitize,
      onApplied: () => {
        if (interactive) interactive.decorate();
      },
    });
    preview.setVisible(isPreviewVisible());

    interactive = Interactive.bind({
      element: previewElement,
      preview,
      textarea,
      applyEdit,
      lists: Lists,
      doc,
      isActive: () => prefs().interactivePreview !== false && !isZen(),
    });

    // ---- Opening notes --------------------------------------------------------------

    function fieldsOf(note) {
      return Saver.editorFields(note || {});
    }

    function baseOf(note) {
      if (!note) return { revision: null, base: null };
      if (note.pending) {
        if (note.base_revision === null || note.base_revision === undefined) {
          return { revision: null, base: null };
        }
        return {
          revision: note.base_revision,
          base: { title: note.base_title || '', tags: note.base_tags || '', content: note.base_content || '' },
        };
      }
      return { revision: note.revision || 0, base: fieldsOf(note) };
    }

    function fill(note) {
      if (titleInput) titleInput.value = note ? note.title || '' : '';
      if (tagsInput) tagsInput.value = note ? note.tags || '' : '';
      textarea.value = note ? note.content || '' : '';
    }

    // Shows a note (a local note record; null or no ID for a new one).
    function open(note, { restoringRoute = false } = {}) {
      saver.cancelScheduled();
      const base = baseOf(note && note.id ? note : null);
      session.generation++;
      session.noteID = (note && note.id) || '';
      session.revision = (note && note.revision) || 0;
      session.baseRevision = base.revision;
      session.base = base.base;
      session.isDirty = false;
      session.savedSnapshot = note && note.id ? fieldsOf(note) : null;
      session.restoringRoute = restoringRoute;
      fill(note);
      if (note && !note.id) {
        // A new note that comes with text (a title from a link): dirty until saved.
        session.isDirty = !!(note.title || note.tags || note.content);
      }
      interactive.clearHistory();
      preview.update();
    }

    // After a sync replaced the stored copy of the open note: show it if the editor holds
    // nothing unsaved. Returns whether the editor took it.
    function reload(note) {
      if (!note || note.id !== session.noteID || session.isDirty || saver.hasPendingSave()) return false;
      const current = readEditor();
      if (!Saver.sameFields(Saver.editorFields(current), session.savedSnapshot || {})) return false;
      const base = baseOf(note);
      session.revision = note.revision || 0;
      session.baseRevision = base.revision;
      session.base = base.base;
      session.savedSnapshot = fieldsOf(note);
      if (current.content !== note.content || current.title !== note.title || current.tags !== note.tags) {
        const selection = [textarea.selectionStart, textarea.selectionEnd];
        fill(note);
        textarea.setSelectionRange(...selection);
        interactive.clearHistory();
        preview.update();
      }
      return true;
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
      if (textarea.readOnly) return true;
      const result = Format.format(textarea.value, textarea.selectionStart, textarea.selectionEnd, name);
      if (!result) return false;
      applyEdit(result);
      return true;
    }

    function insertTable(rows, columns) {
      if (textarea.readOnly) return;
      applyEdit(Format.table(textarea.value, textarea.selectionStart, textarea.selectionEnd, rows, columns));
    }

    // Inserts a link typed into a link dialog around the selection; false when refused.
    function insertLink(href, text) {
      if (!Links.inputHref(href) || textarea.readOnly) return false;
      const start = textarea.selectionStart;
      const end = textarea.selectionEnd;
      const label = text !== undefined ? text : textarea.value.slice(start, end) || href.trim();
      const inserted = '[' + label + '](' + Links.linkDestination(href.trim()) + ')';
      applyEdit({ start, end, inserted });
      return true;
    }

    // The keyboard commands this editor answers ("note.save", "format.*").
    function handleCommand(name) {
      if (name === 'note.save') {
        saver.save({ sync: true });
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
      saver.cancelScheduled();
      if (!session.isDirty && !saver.hasPendingSave()) return true;
      if (await saver.save({ sync: false })) return true;
      return confirmLeave(LEAVE_QUESTION);
    }

    function onBeforeUnload(event) {
      if (!session.isDirty && !saver.hasPendingSave()) return;
      saver.save({ sync: false });
      event.preventDefault();
      event.returnValue = '';
    }

    function onVisibilityChange() {
      if (doc.visibilityState === 'hidden' && session.isDirty) saver.save({ sync: false });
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
      requestSync().catch(noop);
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
    if (titleInput) titleInput.addEventListener('input', onFieldInput);
    if (tagsInput) tagsInput.addEventListener('input', onFieldInput);
    previewElement.addEventListener('click', onPreviewClick);
    win.addEventListener('beforeunload', onBeforeUnload);
    doc.addEventListener('visibilitychange', onVisibilityChange);

    function destroy() {
      saver.cancelScheduled();
      textarea.removeEventListener('input', onSourceInput);
      if (titleInput) titleInput.removeEventListener('input', onFieldInput);
      if (tagsInput) tagsInput.removeEventListener('input', onFieldInput);
      previewElement.removeEventListener('click', onPreviewClick);
      win.removeEventListener('beforeunload', onBeforeUnload);
      doc.removeEventListener('visibilitychange', onVisibilityChange);
      interactive.unbind();
      preview.destroy();
    }

    return Object.freeze({
      session: () => Object.assign({}, session),
      noteID: () => session.noteID,
      isDirty: () => session.isDirty,
      open,
      reload,
      save,
      schedule: saver.schedule,
      cancelScheduled: saver.cancelScheduled,
      cancelAutoSave: saver.cancelAutoSave,
      hasPendingSave: saver.hasPendingSave,
      leave,
      format,
      insertTable,
      insertLink,
      handleCommand,
      followInternalLink,
      setPreviewVisible: (visible) => preview.setVisible(visible),
      refreshPreview: () => {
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

  const TarnEditor = Object.freeze({ LEAVE_QUESTION, WORKER_URL, create });
  global.TarnEditor = TarnEditor;
  if (typeof module === 'object' && module.exports) module.exports = TarnEditor;
})(globalThis);
