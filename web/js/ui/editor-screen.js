// TarnEditorScreen: the editor screen around one note: title, tags and details, the source
// text area, the preview, the view switch, pin and delete.
//
// It owns the editor session: {noteID, revision, baseRevision, generation, isDirty,
// savedSnapshot: {title, tags, content}}. `generation` changes whenever another note is
// opened, so a save that finishes late never touches the next note.
//
// Seam for the editing modules (web/js/editor/). If a script published globalThis.TarnEditor
// before this one runs, the screen hands saving, the preview and formatting to it:
//   TarnEditor.create({doc, win, elements: {title, tags, source, preview}, session, store,
//     prefs(), notify(message), setStatus(status: "saving" | "saved" | "unsaved"),
//     requestSync() → Promise, onSaved(note), isVisible(), openNote(id, {replace}),
//     confirm(message) → Promise<boolean>})
//   → {loaded(), save({sync}) → Promise<boolean>, schedule(), cancelScheduled(),
//      hasPendingSave() → boolean, renderPreview(), format(name) → boolean,
//      setView(view), destroy()}
// The screen fills the fields and the session before it calls loaded(); the module listens
// to the fields' input events itself and keeps session.isDirty, savedSnapshot and
// baseRevision current. Without the module the screen uses the plain saver below (local
// save 250 ms after the last edit, save and sync 2 s after it when autoSave is on) and a
// plain-text preview, which never interprets the note as HTML.
(function (global) {
  'use strict';

  const LOCAL_SAVE_MS = 250;
  const FULL_SAVE_MS = 2000;
  const VIEWS = Object.freeze(['editor', 'split', 'preview', 'zen']);
  const SAVE_FAILED = 'Could not save locally. Free browser storage and try again.';

  function snapshotOf(title, tags, content) {
    return { title: title.trim() || 'Untitled', tags: tags.trim(), content };
  }

  const sameSnapshot = (a, b) => !!a && !!b && a.title === b.title && a.tags === b.tags &&
    a.content === b.content;

  // The plain saver: one save at a time, later requests coalesce into another round.
  function plainSaver({ screen, store, notify, setStatus, requestSync, onSaved, prefs,
    isVisible, setTimeout: startTimer, clearTimeout: stopTimer }) {
    let localTimer = null;
    let fullTimer = null;
    let running = null;
    let again = false;
    let againSync = false;
    let failed = false;

    async function saveOnce(sync) {
      const session = screen.session;
      const fields = screen.fields();
      const snap = snapshotOf(fields.title, fields.tags, fields.content);
      const generation = session.generation;
      if (sameSnapshot(snap, session.savedSnapshot) && session.noteID) {
        session.isDirty = false;
        failed = false;
        setStatus('saved');
        return true;
      }
      if (!session.noteID) session.noteID = store.newID();
      const id = session.noteID;
      try {
        const stored = await store.getNote(id);
        const expected = stored && (stored.pending || sameSnapshot(stored,
          session.savedSnapshot)) ? stored : undefined;
        const record = store.localRecord(stored, { id, title: snap.title, tags: snap.tags,
          content: snap.content, revision: session.revision });
        if (stored && !stored.pending && session.savedSnapshot &&
            typeof session.baseRevision === 'number' && stored.revision > session.baseRevision &&
            !sameSnapshot(stored, session.savedSnapshot)) {
          // The stored note moved on under this editor: keep the base the text came from,
          // so the server reports a conflict instead of losing the other edit.
          Object.assign(record, { base_revision: session.baseRevision,
            base_title: session.savedSnapshot.title, base_tags: session.savedSnapshot.tags,
            base_content: session.savedSnapshot.content });
        }
        const { note } = await store.saveLocalNoteAndQueue(record, { expected });
        const current = session.generation === generation && session.noteID === id &&
          sameSnapshot(snapshotOf(...Object.values(screen.fields())), snap);
        if (session.generation === generation && session.noteID === id) {
          session.baseRevision = note.base_revision;
          session.revision = note.revision;
          session.savedSnapshot = snap;
          if (current) session.isDirty = false;
          onSaved(note);
        }
        failed = false;
        setStatus(session.isDirty ? 'saving' : 'saved');
        if (sync) requestSync();
        return true;
      } catch (err) {
        failed = true;
        notify(SAVE_FAILED);
        if (session.generation === generation) setStatus('unsaved');
        return false;
      }
    }

    async function save({ sync = true } = {}) {
      cancelScheduled();
      if (running) {
        again = true;
        againSync = againSync || sync;
        return running;
      }
      running = (async () => {
        let ok = await saveOnce(sync);
        while (again) {
          const nextSync = againSync;
          again = false;
          againSync = false;
          ok = await saveOnce(nextSync);
        }
        return ok;
      })();
      try {
        return await running;
      } finally {
        running = null;
      }
    }

    function cancelScheduled() {
      if (localTimer !== null) stopTimer(localTimer);
      if (fullTimer !== null) stopTimer(fullTimer);
      localTimer = null;
      fullTimer = null;
    }

    function schedule() {
      screen.session.isDirty = true;
      setStatus(failed ? 'unsaved' : 'saving');
      if (localTimer !== null) stopTimer(localTimer);
      localTimer = startTimer(() => {
        localTimer = null;
        if (screen.session.isDirty) save({ sync: false });
      }, LOCAL_SAVE_MS);
      if (fullTimer !== null) stopTimer(fullTimer);
      fullTimer = null;
      if (prefs().autoSave !== false) {
        fullTimer = startTimer(() => {
          fullTimer = null;
          if (isVisible()) save({ sync: true });
        }, FULL_SAVE_MS);
      }
    }

    return Object.freeze({
      loaded() {
        failed = false;
      },
      save,
      schedule,
      cancelScheduled,
      hasPendingSave: () => localTimer !== null || fullTimer !== null || running !== null,
      renderPreview() {},
      format: () => false,
      setView() {},
      destroy: cancelScheduled,
    });
  }

  // create({doc, elements, store, prefs, notify, setStatus, requestSync, onSaved, onBack,
  // onPin, onDelete, isVisible, setTimeout, clearTimeout})
  function create(options) {
    const { doc, elements, store } = options;
    const { formatTime } = global.TarnDOM;
    const session = { noteID: '', revision: 0, baseRevision: 0, generation: 0, isDirty: false,
      savedSnapshot: null };
    let view = 'editor';
    let pinned = false;

    const screen = {
      session,
      fields: () => ({ title: elements.title.value, tags: elements.tags.value,
        content: elements.source.value }),
    };

    function renderPlainPreview() {
      if (view === 'editor' || view === 'zen') return;
      const pre = doc.createElement('pre');
      pre.className = 'preview-plain';
      pre.textContent = elements.source.value;
      elements.preview.replaceChildren(pre);
    }

    const common = {
      doc,
      win: options.win,
      openNote: options.openNote,
      confirm: options.confirm,
      store,
      session,
      prefs: options.prefs,
      notify: options.notify,
      setStatus: options.setStatus,
      requestSync: options.requestSync,
      onSaved: (note) => {
        showMeta(note);
        options.onSaved(note);
      },
      isVisible: options.isVisible,
    };
    const module = global.TarnEditor && typeof global.TarnEditor.create === 'function'
      ? global.TarnEditor.create(Object.assign({ elements: { title: elements.title,
        tags: elements.tags, source: elements.source, preview: elements.preview } }, common))
      : null;
    const saver = module || plainSaver(Object.assign({ screen,
      setTimeout: options.setTimeout || global.setTimeout.bind(global),
      clearTimeout: options.clearTimeout || global.clearTimeout.bind(global) }, common));

    function showMeta(note) {
      if (!note) {
        elements.meta.textContent = 'Not saved yet';
        return;
      }
      const parts = [];
      if (note.created_at) parts.push('Created ' + formatTime(note.created_at));
      if (note.updated_at) parts.push('updated ' + formatTime(note.updated_at));
      if (note.revision) parts.push('revision ' + note.revision);
      if (note.pending) parts.push('waiting to sync');
      elements.meta.textContent = parts.join(' · ');
    }

    function showPinned(value) {
      pinned = !!value;
      elements.pin.setAttribute('aria-pressed', pinned ? 'true' : 'false');
      elements.pin.textContent = pinned ? '★' : '☆';
      elements.pin.setAttribute('aria-label', pinned ? 'Unpin note' : 'Pin note');
    }

    function refreshPreview() {
      if (module) module.renderPreview();
      else renderPlainPreview();
    }

    function setView(next) {
      view = VIEWS.includes(next) ? next : 'editor';
      elements.body.dataset.view = view === 'zen' ? 'editor' : view;
      elements.root.classList.toggle('zen', view === 'zen');
      for (const button of elements.viewButtons) {
        button.setAttribute('aria-pressed', button.dataset.view === elements.body.dataset.view
          ? 'true' : 'false');
      }
      if (module) module.setView(view);
      refreshPreview();
    }

    function fill(note) {
      elements.title.value = note ? note.title || '' : '';
      if (note && note.title === 'Untitled' && !note.content) elements.title.value = '';
      elements.tags.value = note ? note.tags || '' : '';
      elements.source.value = note ? note.content || '' : '';
      showPinned(note && note.pinned);
      showMeta(note);
    }

    // Opens a stored note, or a new empty note when note is null.
    function open(note) {
      saver.cancelScheduled();
      session.generation++;
      session.noteID = note ? note.id : '';
      session.revision = note ? note.revision || 0 : 0;
      session.baseRevision = note ? (note.pending ? note.base_revision || 0 : note.revision || 0)
        : 0;
      session.isDirty = false;
      session.savedSnapshot = note ? snapshotOf(note.title || '', note.tags || '',
        note.content || '') : null;
      fill(note);
      const prefs = options.prefs();
      elements.details.hidden = !!prefs.collapseDetails || !!note;
      elements.detailsToggle.setAttribute('aria-expanded', elements.details.hidden ? 'false'
        : 'true');
      setView(prefs.startView || 'editor');
      saver.loaded();
      options.setStatus('saved');
      refreshPreview();
    }

    // The stored note changed (a pull or another tab). A clean editor follows it; a dirty
    // one keeps the user's text and only learns the new revision at its next save.
    function refresh(note) {
      if (!note || note.id !== session.noteID || session.isDirty || saver.hasPendingSave()) return;
      const snap = snapshotOf(note.title || '', note.tags || '', note.content || '');
      session.revision = note.revision || 0;
      session.baseRevision = note.pending ? note.base_revision || 0 : note.revision || 0;
      showPinned(note.pinned);
      showMeta(note);
      if (sameSnapshot(snap, session.savedSnapshot)) return;
      const source = elements.source;
      const focused = doc.activeElement === source;
      const { selectionStart, selectionEnd } = source;
      session.savedSnapshot = snap;
      fill(note);
      if (focused) source.setSelectionRange(Math.min(selectionStart, source.value.length),
        Math.min(selectionEnd, source.value.length));
      if (module) module.loaded();
      refreshPreview();
    }

    function edited() {
      if (module) return;
      saver.schedule();
      refreshPreview();
    }

    if (!module) {
      for (const field of [elements.title, elements.tags, elements.source]) {
        field.addEventListener('input', edited);
      }
    }
    elements.back.addEventListener('click', () => options.onBack());
    elements.pin.addEventListener('click', () => options.onPin(!pinned));
    elements.remove.addEventListener('click', () => options.onDelete());
    elements.detailsToggle.addEventListener('click', () => {
      elements.details.hidden = !elements.details.hidden;
      elements.detailsToggle.setAttribute('aria-expanded', elements.details.hidden ? 'false'
        : 'true');
    });
    elements.save.addEventListener('click', () => saver.save({ sync: true }));
    for (const button of elements.viewButtons) {
      button.addEventListener('click', () => setView(button.dataset.view));
    }

    return Object.freeze({
      session,
      open,
      refresh,
      save: (opts) => saver.save(opts),
      // Before leaving the note: saves locally and, only when that failed, asks. Resolves
      // to whether leaving may go on.
      leave: () => (typeof saver.leave === 'function' ? saver.leave()
        : saver.save({ sync: false })),
      isDirty: () => session.isDirty || saver.hasPendingSave(),
      setView,
      view: () => view,
      switchView: () => setView(view === 'preview' ? 'editor' : 'preview'),
      format: (name) => saver.format(name),
      showPinned,
      noteID: () => session.noteID,
      focus: (what) => {
        const target = what === 'title' ? elements.title : what === 'tags' ? elements.tags
          : elements.source;
        if (what === 'tags') elements.details.hidden = false;
        target.focus();
      },
    });
  }

  const TarnEditorScreen = Object.freeze({ LOCAL_SAVE_MS, FULL_SAVE_MS, VIEWS, SAVE_FAILED,
    snapshotOf, create });
  global.TarnEditorScreen = TarnEditorScreen;
})(globalThis);
