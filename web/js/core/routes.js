// TarnRoutes: the mapping between paths, screens and history states.
//
// The paths are exactly the server's shell routes: "/" (dashboard), "/" + note ID (the
// editor; the segment is URL-decoded and must be a valid note ID), "/preferences" and
// "/preferences/" + section, and for the encryption section one more "/" + detail. Every
// other path is the dashboard. History states carry app "tarn" so that foreign entries
// (other scripts, older builds) are recognised and ignored.
(function (global) {
  'use strict';

  const NOTE_ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;
  const SECTIONS = Object.freeze([
    'appearance', 'editor', 'zen', 'shortcuts', 'account', 'ai', 'encryption', 'export', 'about',
  ]);
  const DETAILS = Object.freeze(['setup', 'passphrase', 'recovery']);
  const DASHBOARD = Object.freeze({ screen: 'dashboard' });

  function decodeSegment(segment) {
    try {
      return decodeURIComponent(segment);
    } catch {
      return null;
    }
  }

  // parse(pathname) → {screen: "dashboard"} | {screen: "note", noteID} |
  // {screen: "preferences", section, detail}.
  function parse(pathname) {
    if (typeof pathname !== 'string' || pathname === '/' || !pathname.startsWith('/')) {
      return DASHBOARD;
    }
    if (pathname === '/preferences') {
      return { screen: 'preferences', section: 'appearance', detail: '' };
    }
    if (pathname.startsWith('/preferences/')) {
      const parts = pathname.slice('/preferences/'.length).split('/');
      const section = parts[0];
      if (!SECTIONS.includes(section)) return DASHBOARD;
      if (parts.length === 1) return { screen: 'preferences', section, detail: '' };
      if (parts.length === 2 && section === 'encryption' && DETAILS.includes(parts[1])) {
        return { screen: 'preferences', section, detail: parts[1] };
      }
      return DASHBOARD;
    }
    const rest = pathname.slice(1);
    if (rest.includes('/')) return DASHBOARD;
    const id = decodeSegment(rest);
    if (id !== null && NOTE_ID_PATTERN.test(id)) return { screen: 'note', noteID: id };
    return DASHBOARD;
  }

  function pathFor(route) {
    if (!route || route.screen === 'dashboard') return '/';
    if (route.screen === 'note') {
      return NOTE_ID_PATTERN.test(route.noteID || '') ? '/' + route.noteID : '/';
    }
    if (route.screen === 'preferences') {
      const section = SECTIONS.includes(route.section) ? route.section : 'appearance';
      if (section === 'encryption' && DETAILS.includes(route.detail)) {
        return '/preferences/encryption/' + route.detail;
      }
      return '/preferences/' + section;
    }
    return '/';
  }

  // The history state of a route. extra: {returnRoute, preferencesDepth} for preferences.
  function stateFor(route, extra = {}) {
    const state = { app: 'tarn', screen: route.screen };
    if (route.screen === 'note') state.noteID = route.noteID;
    if (route.screen === 'preferences') {
      state.section = route.section || 'appearance';
      if (state.section === 'encryption' && route.detail) state.detail = route.detail;
      state.returnRoute = extra.returnRoute || stateFor(DASHBOARD);
      state.preferencesDepth = extra.preferencesDepth || 1;
    }
    return state;
  }

  // The route a history state stands for, or null for a foreign state.
  function routeOfState(state) {
    if (!state || state.app !== 'tarn') return null;
    if (state.screen === 'note' && NOTE_ID_PATTERN.test(state.noteID || '')) {
      return { screen: 'note', noteID: state.noteID };
    }
    if (state.screen === 'preferences' && SECTIONS.includes(state.section)) {
      return { screen: 'preferences', section: state.section, detail: state.detail || '' };
    }
    if (state.screen === 'dashboard') return DASHBOARD;
    return null;
  }

  const isDeepLink = (route) => route.screen !== 'dashboard';

  const TarnRoutes = Object.freeze({
    NOTE_ID_PATTERN,
    DASHBOARD,
    parse,
    pathFor,
    stateFor,
    routeOfState,
    isDeepLink,
  });
  global.TarnRoutes = TarnRoutes;
})(globalThis);
