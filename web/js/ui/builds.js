// TarnBuilds: which build of the application this page is, noticing that the server runs
// another one, and moving to it through the service worker.
//
// This page's build is named by its "tarn-revision" meta element (when the element still
// shows its placeholder, by the last revision a server reported). Any reply naming a
// different build puts up "New version available." with a Reload button; a reply naming
// ours again removes it. Reload first saves the open note, then registers the worker for
// the new build and reloads as soon as that worker is in charge of the page, giving up
// after 15 s.
(function (global) {
  'use strict';

  const REVISION_PLACEHOLDER = '__TARN_APP_REVISION__';
  const REVISION_PATTERN = /^[A-Za-z0-9._-]{1,128}$/;
  const REVISION_KEY = 'tarn-revision';
  const VERSION_KEY = 'tarn-version';
  const UPDATE_WAIT_MS = 15000;
  const MESSAGES = Object.freeze({
    newVersion: 'New version available.',
    updateNotReady: 'The update is not ready yet. Try Reload again.',
  });

  function storedRevision(storage) {
    try {
      return (storage && storage.getItem(REVISION_KEY)) || '';
    } catch {
      return '';
    }
  }

  function pageRevision(doc, storage) {
    const meta = doc.querySelector('meta[name="tarn-revision"]');
    const content = meta ? (meta.getAttribute('content') || '').trim() : '';
    if (content && content !== REVISION_PLACEHOLDER) return content;
    return storedRevision(storage);
  }

  // The worker's script URL; a revision that could not name a cache becomes "legacy".
  function serviceWorkerURL(revision) {
    const safe = REVISION_PATTERN.test(revision || '') ? revision : 'legacy';
    return '/sw.js?revision=' + encodeURIComponent(safe);
  }

  // Registers the worker for revision; its script is always fetched anew, never from the
  // HTTP cache.
  // Resolves to the registration, or null where service workers are unavailable.
  async function registerServiceWorker(nav, revision) {
    if (!nav || !nav.serviceWorker) return null;
    return nav.serviceWorker.register(serviceWorkerURL(revision), {
      scope: '/',
      updateViaCache: 'none',
    });
  }

  // create({win, nav, storage, toast, revision, saveOpenNote, onVersion}).
  function create({ win, nav, storage, toast, revision, saveOpenNote, onVersion = () => {} }) {
    function remember(key, value) {
      try {
        if (storage) storage.setItem(key, value);
      } catch {
        // Only a hint for later starts.
      }
    }

    async function install(target) {
      if (!nav.serviceWorker) return true;
      const registration = await registerServiceWorker(nav, target);
      if (registration) await registration.update().catch(() => {});
      const wanted = 'revision=' + encodeURIComponent(target);
      const controls = () => !!nav.serviceWorker.controller &&
        nav.serviceWorker.controller.scriptURL.includes(wanted);
      const deadline = Date.now() + UPDATE_WAIT_MS;
      while (!controls()) {
        if (Date.now() > deadline) return false;
        await new Promise((resolve) => win.setTimeout(resolve, 200));
      }
      return true;
    }

    async function reload(target) {
      await saveOpenNote();
      if (!(await install(target).catch(() => false))) {
        toast.show(MESSAGES.updateNotReady);
        return;
      }
      win.location.reload();
    }

    // Any reply carrying version and revision (check, login, bootstrap, event stream).
    function note(info) {
      if (!info) return;
      if (typeof info.version === 'string' && info.version) {
        remember(VERSION_KEY, info.version);
        onVersion(info.version);
      }
      const reported = typeof info.revision === 'string' ? info.revision : '';
      if (reported) remember(REVISION_KEY, reported);
      if (!reported || !revision || reported === 'unknown') return;
      if (reported === revision) {
        toast.dismiss('new-version');
        return;
      }
      toast.show(MESSAGES.newVersion, { key: 'new-version', sticky: true,
        action: { label: 'Reload', run: () => reload(reported) } });
    }

    return Object.freeze({ note, install, reload });
  }

  const TarnBuilds = Object.freeze({ MESSAGES, pageRevision, serviceWorkerURL,
    registerServiceWorker, create });
  global.TarnBuilds = TarnBuilds;
})(globalThis);
