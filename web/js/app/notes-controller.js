// TarnNotesController: the notes as the screens show them: the dashboard's list, the
// actions on a note (new, pin, delete), re-reading local state after a sync, and the
// conflicts waiting for the user.
//
// The dashboard is drawn first from a small summary of every note kept in the local state
// store, then from the notes themselves: reading thousands of whole notes is the slow part
// of a start, and the summary is enough to show the list. A list that changed while
// another screen, or the preferences over the dashboard, was up is only marked stale and
// redrawn when the dashboard shows again. One redraw runs at a time: changes meanwhile
// (an import saves thousands of notes in a row) make one more, not one each. Each drawing
// also lists the notes waiting on the server (operations held back, downloads it could
// not serve yet).
(function (global) {
  'use strict';

  const SUMMARY_KEY = 'dashboardSummaries';
  const SUMMARY_DELAY_MS = 3000;

  // create({win, store(), dashboard, editor, dialogs, conflicts(), navigation, prefs(),
  //   requestSync(), warnStorage(), views: {notice(message, action), hideNotice()},
  //   preferencesOpen()}).
  function create(options) {
    const { win, dashboard, editor, dialogs, navigation, views } = options;
    const store = () => options.store();
    let stale = true;
    let drawn = false;
    // The server's list is on screen while an empty device downloads its notes.
    let listing = false;
    let summaryTimer = null;

    const onScreen = (name) => navigation.screen() === name;
    const preferencesOpen = () => !!(options.preferencesOpen && options.preferencesOpen());
    const dashboardShown = () => onScreen('dashboard') && !preferencesOpen();
    let drawing = null;
    let drawAgain = false;
    const mark = (name) => win.performance && win.performance.mark && win.performance.mark(name);

    function keepSummaries(notes) {
      if (summaryTimer !== null) win.clearTimeout(summaryTimer);
      summaryTimer = win.setTimeout(() => {
        summaryTimer = null;
        store().setState(SUMMARY_KEY, notes.map(global.TarnDashboard.summary)).catch(() => {});
      }, SUMMARY_DELAY_MS);
    }

    // Redraws the list, or, while a redraw runs, asks it for one more when it ends.
    function refreshDashboard() {
      if (drawing) {
        drawAgain = true;
        return drawing;
      }
      drawing = (async () => {
        try {
          do {
            drawAgain = false;
            await drawDashboard();
          } while (drawAgain);
        } finally {
          drawing = null;
        }
      })();
      return drawing;
    }

    async function drawDashboard() {
      if (!store()) return;
      stale = false;
      if (!drawn) {
        const summaries = await store().getState(SUMMARY_KEY).catch(() => null);
        if (Array.isArray(summaries) && summaries.length && !drawn) {
          dashboard.setNotes(summaries);
          drawn = true;
          // For start-up measurements: the first dashboard with its notes on screen.
          mark('tarn-dashboard-ready');
        }
      }
      const notes = await store().listNotes();
      // An empty store does not replace the server's list drawn meanwhile.
      if (listing && !notes.length) return;
      listing = false;
      dashboard.setNotes(notes);
      if (!drawn) mark('tarn-dashboard-ready');
      drawn = true;
      keepSummaries(notes);
      await showWaiting(notes);
    }

    // The notes waiting on the server, named by the local copy when there is one.
    async function showWaiting(notes) {
      if (!dashboard.setWaiting || !store().listWaitingOnServer) return;
      const waiting = await store().listWaitingOnServer().catch(() => []);
      const local = new Map(notes.map((n) => [n.id, n]));
      dashboard.setWaiting(waiting.map((w) => {
        const mine = local.get(w.note_id);
        return { id: w.note_id, title: (mine || w.note || {}).title || '', code: w.code,
          error: w.error, local: !!mine };
      }));
    }

    // The server's list reached a device with no notes yet: draw it while the notes
    // download (opening one that has not arrived says so and follows once it has).
    async function showListing(listed) {
      if (!Array.isArray(listed) || !listed.length) return;
      if (await store().countNotes().catch(() => 1)) return;
      listing = true;
      dashboard.setNotes(listed.map(global.TarnDashboard.summary));
    }

    // Local notes changed (a save, a pin, a sync in this or another tab).
    function markStale() {
      stale = true;
      if (dashboardShown()) refreshDashboard();
    }

    function showDashboard() {
      return stale ? refreshDashboard() : Promise.resolve();
    }

    // Re-reads local state after a sync or a change in another tab.
    async function refreshLocal() {
      if (!store()) return;
      if (dashboardShown()) await refreshDashboard();
      else stale = true;
      if (onScreen('editor') && editor.noteID()) {
        await editor.refresh(await store().getNote(editor.noteID()));
      }
      await navigation.retryPendingNote();
    }

    function saveOpenNote() {
      if (onScreen('editor') && editor.isDirty()) return editor.save({ sync: false });
      return Promise.resolve(true);
    }

    async function pin(id, pinned) {
      try {
        await store().setPinned(id, pinned);
      } catch {
        options.warnStorage();
        return;
      }
      markStale();
      options.requestSync();
    }

    async function pinOpenNote(pinned) {
      if (!editor.noteID()) await editor.save({ sync: false });
      const id = editor.noteID();
      if (!id) return;
      await saveOpenNote();
      await pin(id, pinned);
      editor.showPinned(pinned);
    }

    async function deleteOpenNote(title) {
      const id = editor.noteID();
      const ok = await dialogs.confirm({ title: 'Delete note', message: 'Delete “' +
        (title || 'Untitled') + '”? It is removed from every device.', confirmLabel: 'Delete',
      danger: true });
      if (!ok) return;
      editor.open(null);
      if (id) {
        try {
          await store().removeLocalNoteAndQueue(id);
          options.requestSync();
        } catch {
          options.warnStorage();
        }
      }
      await navigation.replace(global.TarnRoutes.DASHBOARD);
    }

    async function newNote({ fromShortcut = false } = {}) {
      const skips = options.prefs().shortcutConfirmationSkips || {};
      if (fromShortcut && !skips['note.new']) {
        const ok = await dialogs.confirm({ title: 'New note', message: 'Start a new note?',
          confirmLabel: 'New note' });
        if (!ok) return;
      }
      await saveOpenNote();
      await editor.open(null);
      navigation.startDraft();
      editor.focus('title');
    }

    // ---- conflicts ------------------------------------------------------------------

    async function showPendingConflicts() {
      const conflicts = options.conflicts();
      if (!conflicts || !(await conflicts.pending()).length) {
        views.hideNotice();
        return;
      }
      views.notice(global.TarnConflicts.REVIEW_MESSAGE, { label: 'Review', run: reviewFirst });
    }

    // Shows the resolver for the conflict parked on id. Whatever the open editor holds of
    // that note is saved first: the store adds it to the parked record, so the resolver
    // offers the newest local text. Afterwards the editor shows the note as it now stands
    // (locked while the conflict still waits).
    async function openResolver(id) {
      const conflicts = options.conflicts();
      if (!conflicts) return;
      if (onScreen('editor') && editor.noteID() === id && editor.isDirty()) {
        await editor.save({ sync: false });
      }
      const decided = await conflicts.open(id);
      if (onScreen('editor') && editor.noteID() === id) {
        const note = await store().getNote(id);
        if (note) await editor.open(note);
        else await navigation.replace(global.TarnRoutes.DASHBOARD);
      }
      markStale();
      await showPendingConflicts();
      if (decided) options.requestSync();
    }

    async function reviewFirst() {
      const conflicts = options.conflicts();
      const id = conflicts ? await conflicts.first() : '';
      if (id) await openResolver(id);
    }

    return Object.freeze({
      markStale,
      showListing,
      showDashboard,
      refreshDashboard,
      refreshLocal,
      saveOpenNote,
      pin,
      pinOpenNote,
      deleteOpenNote,
      newNote,
      showPendingConflicts,
      openResolver,
      reviewFirst,
    });
  }

  const TarnNotesController = Object.freeze({ SUMMARY_KEY, create });
  global.TarnNotesController = TarnNotesController;
})(globalThis);
