// TarnEditorScreen: the editor screen around one note: title, tags and details, the
// formatting toolbar, the source text area and the preview, the views (write, split,
// preview, zen), pin and delete, and the banner of a conflict waiting for the user.
//
// It owns the editor session: {noteID, revision, baseRevision, generation, isDirty,
// savedSnapshot: {title, tags, content}}. `generation` changes whenever another note is
// opened, so a save that finishes late never touches the next note. Saving, formatting
// and the preview belong to TarnEditor, which it creates over its fields.
//
// A note with a parked conflict of edits is shown locked: what it holds is the other
// device's text, this device's version is set aside in the conflict record, and anything
// typed now could only be lost when the conflict is resolved. The banner says so and
// leads to the resolver. A note deleted elsewhere stays editable: its text is the one the
// resolver keeps.
//
// A placeholder for a note this device has no text for ("undecryptable", "unreadable") opens
// to a short read-only explanation whose one action is Delete: nothing of it can be
// edited, and nothing typed or saved here ever writes over it.
(function (global) {
  'use strict';

  const VIEWS = Object.freeze(['editor', 'split', 'preview', 'zen']);
  const PARKED = Object.freeze({
    edit: 'Conflicting edits: your version from this device is set aside, and this note ' +
      'shows the other device\u2019s text. It stays read-only until you choose what to keep.',
    'remote-deleted': 'This note was deleted on another device. Your text stays on this ' +
      'device until you keep it as a new note or let it go.',
  });

  const PLACEHOLDER_TEXTS = Object.freeze({
    undecryptable: "This note can't be decrypted: what the server keeps of it is damaged " +
      "or was sealed with another key. It can't be shown or edited here, only deleted.",
    unreadable: "This note can't be read: the server could not load its text. It " +
      "can't be shown or edited here, only deleted.",
  });

  const placeholderKind = (note) => (note ? global.TarnDashboard.placeholderKind(note) : '');

  function snapshotOf(title, tags, content) {
    return { title: title.trim() || 'Untitled', tags: tags.trim(), content };
  }

  const sameSnapshot = (a, b) => !!a && !!b && a.title === b.title && a.tags === b.tags &&
    a.content === b.content;

  const countWords = (text) => (text.match(/[\p{L}\p{N}][\p{L}\p{N}'’_-]*/gu) || []).length;

  // create({doc, win, elements, store, prefs, notify, setStatus, requestSync, onSaved,
  //   onBack, onPin, onDelete, onReview(noteID), isVisible, openNote, confirm, askLink,
  //   storage, tab, describeCommand(name) → shortcut text})
  function create(options) {
    const { doc, elements, store } = options;
    const win = options.win || doc.defaultView;
    const { formatTime } = global.TarnDOM;
    const session = { noteID: '', revision: 0, baseRevision: 0, generation: 0, isDirty: false,
      savedSnapshot: null };
    let view = 'editor';
    let pinned = false;
    let parked = null;
    let placeholder = '';
    let detailsOpen = false;

    const editor = global.TarnEditor.create({
      doc,
      win,
      elements: { title: elements.title, tags: elements.tags, source: elements.source,
        preview: elements.preview },
      session,
      store,
      prefs: options.prefs,
      notify: options.notify,
      setStatus: options.setStatus,
      requestSync: options.requestSync,
      onSaved: (note) => {
        showMeta(note);
        options.onSaved(note);
      },
      isVisible: options.isVisible,
      openNote: options.openNote,
      confirm: options.confirm,
      askLink: options.askLink,
      storage: options.storage,
      tab: options.tab,
    });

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

    function showDetails(open) {
      detailsOpen = !!open;
      elements.details.hidden = !detailsOpen;
      elements.detailsToggle.setAttribute('aria-expanded', detailsOpen ? 'true' : 'false');
    }

    function showWordCount() {
      const prefs = options.prefs();
      const shown = view === 'zen' && prefs.zenWordCount !== false;
      elements.wordCount.hidden = !shown;
      if (!shown) return;
      const words = countWords(elements.source.value);
      elements.wordCount.textContent = words === 1 ? '1 word' : words + ' words';
    }

    // The focused element if it sits on this screen and stays visible, else the pane that
    // shows the note, so keys keep landing in the editor after a view change.
    function keepFocus(hadFocus) {
      if (!hadFocus) return;
      const active = doc.activeElement;
      if (active && active !== doc.body && elements.root.contains(active) &&
          active.offsetParent !== null) return;
      const target = view === 'preview' ? elements.preview : elements.source;
      target.focus({ preventScroll: true });
    }

    function setView(next) {
      const active = doc.activeElement;
      const hadFocus = !active || active === doc.body || elements.root.contains(active);
      view = VIEWS.includes(next) ? next : 'editor';
      const prefs = options.prefs();
      elements.body.dataset.view = view === 'zen' ? 'editor' : view;
      elements.root.classList.toggle('zen', view === 'zen');
      elements.root.classList.toggle('zen-title', view === 'zen' && prefs.zenShowTitle !== false);
      for (const button of elements.viewButtons) {
        button.setAttribute('aria-pressed', button.dataset.view === elements.body.dataset.view &&
          view !== 'zen' ? 'true' : 'false');
      }
      editor.setView(view);
      editor.renderPreview();
      showWordCount();
      showToolbar();
      keepFocus(hadFocus);
    }

    function showToolbar() {
      elements.toolbar.hidden = !!options.prefs().hideToolbar || view === 'preview';
      for (const control of elements.toolbar.querySelectorAll('button, select')) {
        control.disabled = !!placeholder || (!!parked && parked.kind !== 'remote-deleted');
      }
    }

    // The banner and the lock: a placeholder's explanation, else a parked conflict's.
    function showParked(conflict) {
      parked = conflict || null;
      const lockedByConflict = !!parked && parked.kind !== 'remote-deleted';
      editor.setLocked(!!placeholder || lockedByConflict);
      elements.root.classList.toggle('parked', !placeholder && lockedByConflict);
      elements.root.classList.toggle('placeholder-note', !!placeholder);
      elements.banner.hidden = !placeholder && !parked;
      elements.bannerText.textContent = placeholder ? PLACEHOLDER_TEXTS[placeholder]
        : parked ? PARKED[parked.kind] || PARKED.edit : '';
      elements.bannerAction.textContent = placeholder ? 'Delete note' : 'Review';
      showToolbar();
    }

    async function readParked(id) {
      if (!id || !store) return null;
      return (await store.getState(global.TarnOfflineStore.CONFLICT_PREFIX + id)
        .catch(() => null)) || null;
    }

    function fill(note) {
      elements.title.value = note ? note.title || '' : '';
      if (note && note.title === 'Untitled' && !note.content) elements.title.value = '';
      if (placeholder) {
        elements.title.value = global.TarnDashboard.PLACEHOLDER_TITLES[placeholder];
      }
      elements.tags.value = note ? note.tags || '' : '';
      elements.source.value = note ? note.content || '' : '';
      showPinned(note && note.pinned);
      showMeta(note);
    }

    // Opens a stored note, or a new empty note when note is null.
    async function open(note) {
      editor.cancelScheduled();
      session.generation++;
      const generation = session.generation;
      session.noteID = note ? note.id : '';
      session.revision = note ? note.revision || 0 : 0;
      session.baseRevision = note ? (note.pending ? note.base_revision || 0 : note.revision || 0)
        : 0;
      session.isDirty = false;
      session.savedSnapshot = note ? snapshotOf(note.title || '', note.tags || '',
        note.content || '') : null;
      placeholder = placeholderKind(note);
      fill(note);
      const prefs = options.prefs();
      // Every note opens with its details folded, unless the user keeps them open.
      showDetails(!prefs.collapseDetails && detailsOpen);
      showParked(null);
      setView(prefs.startView || 'editor');
      editor.loaded();
      options.setStatus('saved');
      const conflict = await readParked(session.noteID);
      if (session.generation === generation) showParked(conflict);
    }

    // The stored note changed (a pull or another tab). A clean editor follows it; a dirty
    // one keeps the user's text and only learns the new revision at its next save. The note
    // handed in was read earlier: a local save may have stored newer text since, so the
    // stored note is read again as the last step before deciding.
    async function refresh(given) {
      if (!given || given.id !== session.noteID) return;
      const generation = session.generation;
      const conflict = await readParked(given.id);
      if (session.generation !== generation) return;
      if ((conflict && conflict.kind) !== (parked && parked.kind)) showParked(conflict);
      const note = store ? await store.getNote(given.id).catch(() => null) : given;
      if (!note || session.generation !== generation) return;
      if (session.isDirty || editor.hasPendingSave()) return;
      // Text arrived for a placeholder, or a note became one: it opens anew.
      if (placeholderKind(note) !== placeholder) {
        await open(note);
        return;
      }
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
      editor.loaded();
      editor.renderPreview();
      showWordCount();
    }

    // ---- the toolbar ----------------------------------------------------------------

    function runCommand(name) {
      if (placeholder) return;
      if (editor.handleCommand(name)) showWordCount();
    }

    // Saves the open note, unless it is a placeholder: there is nothing of it to save.
    const save = (opts) => (placeholder ? Promise.resolve(true) : editor.save(opts));

    function toolbarControls() {
      return Array.from(elements.toolbar.querySelectorAll('button, select'));
    }

    // One tab stop for the whole toolbar; the arrow keys move along it.
    function onToolbarKeyDown(event) {
      if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
      if (event.target.tagName === 'SELECT') return;
      const controls = toolbarControls().filter((c) => !c.disabled);
      const at = controls.indexOf(event.target);
      if (at < 0) return;
      event.preventDefault();
      const next = controls[(at + (event.key === 'ArrowRight' ? 1 : controls.length - 1)) %
        controls.length];
      for (const control of controls) control.tabIndex = control === next ? 0 : -1;
      next.focus();
    }

    function describeToolbar() {
      for (const button of elements.toolbar.querySelectorAll('[data-command]')) {
        const keys = options.describeCommand ? options.describeCommand(button.dataset.command)
          : '';
        const label = button.getAttribute('aria-label');
        button.title = keys ? label + ' (' + keys + ')' : label;
      }
    }

    elements.toolbar.addEventListener('mousedown', (event) => {
      // Clicking a button must not take the focus (and the selection) from the text.
      if (event.target.closest('button')) event.preventDefault();
    });
    elements.toolbar.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-command]');
      if (button && !button.disabled) runCommand(button.dataset.command);
    });
    elements.toolbar.addEventListener('keydown', onToolbarKeyDown);
    elements.heading.addEventListener('change', () => {
      const level = elements.heading.value;
      elements.heading.value = '';
      if (level) runCommand('format.' + level);
    });
    toolbarControls().forEach((control, i) => {
      control.tabIndex = i === 0 ? 0 : -1;
    });

    // On a phone the toolbar rides above the on-screen keyboard.
    const viewport = win.visualViewport;
    if (viewport) {
      const place = () => {
        const hidden = Math.max(0, win.innerHeight - viewport.height - viewport.offsetTop);
        elements.root.style.setProperty('--keyboard-inset', hidden + 'px');
      };
      viewport.addEventListener('resize', place);
      viewport.addEventListener('scroll', place);
    }

    // ---- the rest of the screen -------------------------------------------------------

    for (const field of [elements.title, elements.tags, elements.source]) {
      field.addEventListener('input', () => {
        if (field === elements.source) showWordCount();
      });
    }
    elements.root.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && view === 'zen' && !event.defaultPrevented) {
        event.preventDefault();
        setView('editor');
      }
    });
    elements.back.addEventListener('click', () => options.onBack());
    elements.pin.addEventListener('click', () => options.onPin(!pinned));
    elements.remove.addEventListener('click', () => options.onDelete());
    elements.detailsToggle.addEventListener('click', () => showDetails(!detailsOpen));
    elements.bannerAction.addEventListener('click', () => (placeholder ? options.onDelete()
      : options.onReview(session.noteID)));
    elements.zenExit.addEventListener('click', () => setView('editor'));
    elements.save.addEventListener('click', () => save({ sync: true }));
    for (const button of elements.viewButtons) {
      button.addEventListener('click', () => setView(button.dataset.view));
    }

    return Object.freeze({
      session,
      open,
      refresh,
      save,
      leave: () => editor.leave(),
      isDirty: () => session.isDirty || editor.hasPendingSave(),
      setView,
      view: () => view,
      switchView: () => setView(view === 'preview' ? 'editor' : 'preview'),
      command: (name) => {
        runCommand(name);
        return true;
      },
      describeToolbar,
      // The preferences changed: the toolbar, zen's title and word count follow at once.
      prefsChanged: () => {
        describeToolbar();
        elements.root.classList.toggle('zen-title', view === 'zen' &&
          options.prefs().zenShowTitle !== false);
        showToolbar();
        showWordCount();
      },
      showPinned,
      noteID: () => session.noteID,
      isLocked: () => editor.isLocked(),
      title: () => elements.title.value.trim() || 'Untitled',
      focus: (what) => {
        const target = what === 'title' ? elements.title : what === 'tags' ? elements.tags
          : elements.source;
        if (what === 'tags') showDetails(true);
        target.focus();
      },
    });
  }

  const TarnEditorScreen = Object.freeze({ countWords, create });
  global.TarnEditorScreen = TarnEditorScreen;
})(globalThis);
