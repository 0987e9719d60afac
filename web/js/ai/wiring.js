// TarnAIWiring: the shell's side of the AI panel: the editor's AI button and its title,
// when the panel may open, the note snapshot it works from, the apply function that writes
// accepted text through the editor's normal save, and the shell events it must hear
// (a synced note, leaving the note, the network).
//
// The panel opens only for a note the editor shows in its text pane, while AI is on, the
// browser is online and a checked default configuration exists. The note is looked at
// before and after the configurations are fetched: if it changed meanwhile nothing opens.
(function (global) {
  'use strict';

  const TITLES = Object.freeze({
    offline: 'AI is unavailable offline',
    unchecked: 'Check a default configuration in Preferences → AI',
    open: 'Open AI · ',
  });
  const DELETED = 'The note was deleted on another device.';

  // create({doc, win, nav, button, elements (the editor screen's), editor() (the editor
  //   screen), prefs(), call (the API helper's call), fetch, encrypted(), notify, storage,
  //   countWords(text)}) → {open, apply, toggle, isOpen, leave, closeNow, noteRefreshed,
  //   setOnline, describe, refreshProviders}.
  function create(options) {
    const { doc, win, nav, button, elements } = options;
    const client = global.TarnAIClient.create({ call: options.call, fetch: options.fetch });
    let panel = null;
    let opening = false;
    let defaultName = '';

    const online = () => nav.onLine !== false;
    const enabled = () => !!options.prefs().aiEnabled;

    function snapshot() {
      const session = options.editor().session;
      const source = elements.source;
      return { noteId: session.noteID, generation: session.generation,
        revision: session.revision, value: source.value, start: source.selectionStart,
        end: source.selectionEnd, direction: source.selectionDirection || 'none' };
    }

    const sameSnapshot = (a, b) => a.noteId === b.noteId && a.generation === b.generation &&
      a.value === b.value && a.revision === b.revision;

    function setTitle() {
      button.hidden = !enabled();
      const title = !online() ? TITLES.offline : defaultName ? TITLES.open + defaultName
        : TITLES.unchecked;
      button.title = title;
      button.setAttribute('aria-label', title);
      button.setAttribute('aria-pressed', panel ? 'true' : 'false');
    }

    // Fetches the configurations to name the default one in the button's title.
    async function describe() {
      setTitle();
      if (!enabled() || !online()) return null;
      try {
        const list = await client.configurations();
        const chosen = (Array.isArray(list) ? list : []).find((c) => c.is_default && c.checked);
        defaultName = chosen ? chosen.name : '';
      } catch {
        defaultName = '';
      }
      setTitle();
      return defaultName;
    }

    // Writes text the panel accepted into the editor and saves it like typing would.
    async function apply(value, base, caret) {
      const editor = options.editor();
      const source = elements.source;
      const { generation, noteID } = editor.session;
      if (source.value !== base) return false;
      source.value = value;
      source.setSelectionRange(caret, caret);
      source.dispatchEvent(new win.Event('input'));
      let saved = false;
      try {
        saved = await editor.save({ sync: true });
      } catch {
        saved = false;
      }
      if (editor.session.generation !== generation || editor.session.noteID !== noteID) {
        return false;
      }
      if (saved) return true;
      if (source.value === value) {
        source.value = base;
        source.dispatchEvent(new win.Event('input'));
      }
      return false;
    }

    async function open() {
      if (panel || opening || !enabled()) return;
      if (!online()) {
        options.notify(TITLES.offline + '.');
        return;
      }
      const editor = options.editor();
      if (editor.isLocked && editor.isLocked()) return;
      opening = true;
      try {
        if (editor.view() === 'preview') editor.setView('editor');
        if (!editor.noteID()) await editor.save({ sync: false });
        if (!editor.noteID()) return;
        const before = snapshot();
        const name = await describe();
        if (!name) {
          options.notify(online() ? TITLES.unchecked + '.' : TITLES.offline + '.');
          return;
        }
        if (!sameSnapshot(before, snapshot()) || panel) return;
        panel = global.TarnAIPanel.create({
          doc, win,
          root: elements.root,
          body: elements.body,
          source: elements.source,
          client,
          snapshot,
          apply,
          notify: options.notify,
          encrypted: options.encrypted,
          countWords: options.countWords,
          storage: options.storage,
          onClose: () => {
            panel = null;
            setTitle();
          },
        });
        panel.setOnline(online());
        setTitle();
      } finally {
        opening = false;
      }
    }

    return Object.freeze({
      open,
      apply,
      toggle: () => (panel ? panel.close() : open()),
      isOpen: () => !!panel,
      // Before the editor leaves its note: asks when AI work would be lost.
      leave: async () => (panel ? panel.close() : true),
      closeNow: () => {
        if (panel) panel.close({ ask: false });
      },
      // The stored note changed under the editor (sync, another tab).
      noteRefreshed: (note) => {
        if (!panel) return;
        if (!note) panel.invalidate(DELETED);
        else panel.rebase();
      },
      setOnline: () => {
        setTitle();
        if (panel) panel.setOnline(online());
      },
      describe,
      // The configurations changed (an "ai" event): the title and the panel's list follow.
      refreshProviders: () => {
        describe();
        if (panel) panel.refreshProviders();
      },
    });
  }

  const TarnAIWiring = Object.freeze({ create });
  global.TarnAIWiring = TarnAIWiring;
})(globalThis);
