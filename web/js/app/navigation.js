// TarnNavigation: which screen is up, which route the address bar holds, and the browser
// history entries behind them.
//
// Rules it keeps:
//  - a deep link opened directly (a note or a preferences path) gets a dashboard entry
//    beneath it, so Back leads to the dashboard, not off the site;
//  - preferences sections are history entries of their own above the route they were
//    opened from; closing the dialog goes back past all of them at once;
//  - leaving the editor saves the note first; leaving is refused only when that save
//    failed and the user chose to stay;
//  - a note that is not on this device yet is remembered and shown once a sync brings it.
(function (global) {
  'use strict';

  const NOT_ON_DEVICE = 'That note is not on this device yet.';

  // create({win, views, editor, notes, store(), preferencesView, saveOpenNote, isSignedIn,
  //   notify, loadDevices, onScreen(name)}).
  // views: showScreen(name). notes: showDashboard().
  function create(options) {
    const { win, views, editor, notes, preferencesView, notify } = options;
    const Routes = global.TarnRoutes;
    const onScreen = options.onScreen || (() => {});
    let screen = 'boot';
    let route = Routes.DASHBOARD;
    let pendingNoteID = '';
    let restoring = false;
    let preferencesDepth = 0;
    // Whether Back from the current note leads to the dashboard entry beneath it.
    let backLeadsToDashboard = false;

    const history = win.history;
    const historyState = () => history.state || null;

    function showScreen(name) {
      screen = name;
      views.showScreen(name);
      onScreen(name);
    }

    function showDashboard() {
      showScreen('dashboard');
      notes.showDashboard();
    }

    // Replaces the entry the page was opened with; a deep link gets the dashboard beneath.
    function init() {
      const parsed = Routes.parse(win.location.pathname);
      route = parsed;
      if (!Routes.isDeepLink(parsed)) {
        history.replaceState(Routes.stateFor(parsed), '', Routes.pathFor(parsed));
        return;
      }
      history.replaceState(Routes.stateFor(Routes.DASHBOARD), '', '/');
      const extra = parsed.screen === 'preferences'
        ? { returnRoute: Routes.stateFor(Routes.DASHBOARD), preferencesDepth: 1 } : {};
      history.pushState(Routes.stateFor(parsed, extra), '', Routes.pathFor(parsed));
      backLeadsToDashboard = true;
    }

    function openPreferencesView(section, detail) {
      preferencesView.open(section, detail);
      if (section === 'account') options.loadDevices();
    }

    async function show(next) {
      if (!options.isSignedIn() && screen !== 'dashboard' && screen !== 'editor') return;
      if (next.screen === 'preferences') {
        const state = historyState();
        const back = Routes.routeOfState(state && state.returnRoute) || Routes.DASHBOARD;
        await show(back);
        preferencesDepth = (state && state.preferencesDepth) || 1;
        openPreferencesView(next.section, next.detail);
        return;
      }
      if (next.screen === 'note' && next.noteID) {
        if (screen === 'editor' && editor.noteID() === next.noteID) return;
        await options.saveOpenNote();
        const note = await options.store().getNote(next.noteID).catch(() => null);
        if (!note) {
          pendingNoteID = next.noteID;
          notify(NOT_ON_DEVICE);
          showDashboard();
          return;
        }
        await editor.open(note);
        showScreen('editor');
        return;
      }
      if (next.screen !== 'note') await options.saveOpenNote();
      // A draft entry whose note was never saved shows the dashboard too.
      showDashboard();
    }

    function closePreferencesQuietly() {
      preferencesDepth = 0;
      preferencesView.close();
    }

    function navigate(next) {
      if (next.screen === 'preferences') {
        openPreferences(next.section, next.detail);
        return Promise.resolve();
      }
      closePreferencesQuietly();
      route = next;
      history.pushState(Routes.stateFor(next), '', Routes.pathFor(next));
      backLeadsToDashboard = next.screen === 'note';
      return show(next);
    }

    function replace(next) {
      route = next;
      history.replaceState(Routes.stateFor(next), '', Routes.pathFor(next));
      return show(next);
    }

    function openPreferences(section = 'appearance', detail = '') {
      if (preferencesView.isOpen()) return;
      const returnRoute = Routes.stateFor(route.screen === 'preferences' ? Routes.DASHBOARD
        : route);
      preferencesDepth = 1;
      const next = { screen: 'preferences', section, detail };
      history.pushState(Routes.stateFor(next, { returnRoute, preferencesDepth }), '',
        Routes.pathFor(next));
      route = next;
      openPreferencesView(section, detail);
    }

    // The dialog moved to another section (or a detail of one): one more entry above the
    // same return route.
    function preferencesSection(section, detail = '') {
      preferencesDepth++;
      const state = historyState();
      const returnRoute = (state && state.returnRoute) || Routes.stateFor(Routes.DASHBOARD);
      const next = { screen: 'preferences', section, detail };
      history.pushState(Routes.stateFor(next, { returnRoute, preferencesDepth }), '',
        Routes.pathFor(next));
      route = next;
      openPreferencesView(section, detail);
    }

    // The user closed the dialog: back past every section entry it pushed.
    function preferencesClosed() {
      const depth = preferencesDepth || 1;
      preferencesDepth = 0;
      const state = historyState();
      if (state && state.screen === 'preferences') history.go(-depth);
    }

    // After a sign-in or a start from local data: the remembered route with what the
    // local store holds now.
    async function showAfterSignIn() {
      restoring = true;
      try {
        screen = 'dashboard';
        if (route.screen === 'preferences') {
          showDashboard();
          const state = historyState();
          preferencesDepth = (state && state.preferencesDepth) || 1;
          openPreferencesView(route.section, route.detail);
          return;
        }
        await show(route);
        if (screen !== 'editor') showDashboard();
      } finally {
        restoring = false;
      }
    }

    async function leaveEditor() {
      if (screen === 'editor' && !(await editor.leave())) return;
      const state = historyState();
      if (state && state.app === 'tarn' && history.length > 1 && backLeadsToDashboard) {
        history.back();
        return;
      }
      await navigate(Routes.DASHBOARD);
    }

    // A new, unsaved note: a draft entry that becomes the note's path at its first save.
    function startDraft() {
      closePreferencesQuietly();
      route = { screen: 'note', noteID: '' };
      history.pushState({ app: 'tarn', screen: 'note', noteID: '' }, '', '/');
      backLeadsToDashboard = true;
      showScreen('editor');
    }

    // The open note was saved: a draft's entry takes the note's path.
    function noteSaved(note) {
      if (restoring || route.screen !== 'note' || route.noteID !== '') return;
      route = { screen: 'note', noteID: note.id };
      history.replaceState(Routes.stateFor(route), '', Routes.pathFor(route));
    }

    // A sync brought notes: show the one the address bar asked for if it is here now.
    async function retryPendingNote() {
      if (!pendingNoteID || route.screen !== 'note' || route.noteID !== pendingNoteID) return;
      const note = await options.store().getNote(pendingNoteID).catch(() => null);
      if (!note) return;
      pendingNoteID = '';
      await show(route);
    }

    win.addEventListener('popstate', (event) => {
      const next = Routes.routeOfState(event.state) || Routes.parse(win.location.pathname);
      if (next.screen !== 'preferences') closePreferencesQuietly();
      route = next;
      backLeadsToDashboard = false;
      if (options.isSignedIn() || screen === 'dashboard' || screen === 'editor') show(next);
    });

    return Object.freeze({
      init,
      screen: () => screen,
      route: () => route,
      restoring: () => restoring,
      showScreen,
      showDashboard,
      navigate,
      replace,
      show,
      showAfterSignIn,
      openPreferences,
      preferencesSection,
      preferencesClosed,
      closePreferencesQuietly,
      leaveEditor,
      startDraft,
      noteSaved,
      retryPendingNote,
    });
  }

  const TarnNavigation = Object.freeze({ NOT_ON_DEVICE, create });
  global.TarnNavigation = TarnNavigation;
})(globalThis);
