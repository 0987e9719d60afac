// TarnPageViews: the page's elements as the application's controllers use them: small
// functions over the DOM (show a screen, the status indicator, the notice bar, the
// sign-in form) and the editor screen's elements. No state: the controllers own that.
(function (global) {
  'use strict';

  // create(doc) → the views; editorElements() gives the editor screen's elements.
  function create(doc) {
    const byID = (id) => doc.getElementById(id);
    const screens = { boot: 'boot-screen', login: 'login-screen', dashboard: 'dashboard-screen',
      editor: 'editor-screen' };
    const setText = (id, text) => {
      byID(id).textContent = text;
      byID(id).hidden = !text;
    };
    return {
      byID,
      editorElements: () => editorElements(doc),
      showScreen(name) {
        for (const [screen, id] of Object.entries(screens)) byID(id).hidden = screen !== name;
      },
      showStatus(key, text) {
        for (const node of doc.querySelectorAll('[data-sync-status]')) {
          if (node.dataset.state === key) continue;
          node.dataset.state = key;
          node.textContent = text;
        }
      },
      inert(on) {
        byID('app').inert = on;
      },
      notice(message, action) {
        byID('notice-text').textContent = message;
        const button = byID('notice-action');
        button.hidden = !action;
        if (action) {
          button.textContent = action.label;
          button.onclick = action.run;
        }
        byID('notice-bar').hidden = false;
      },
      hideNotice() {
        byID('notice-bar').hidden = true;
      },
      login: {
        showLogin({ notice, error }) {
          setText('login-notice', notice);
          setText('login-error', error);
          if (doc.activeElement !== byID('login-password')) byID('login-password').focus();
        },
        loginNotice: () => byID('login-notice').textContent,
        hideLoginNotice: () => {
          byID('login-notice').hidden = true;
        },
        password: () => byID('login-password').value,
        clearPassword: () => {
          byID('login-password').value = '';
        },
        busy(on) {
          byID('login-submit').disabled = on;
          byID('login-recovery').disabled = on;
          byID('login-reset').disabled = on;
          if (on) byID('login-error').hidden = true;
        },
        // An encrypted vault unlocks here: it can be remembered, or opened with the
        // recovery key instead of the password.
        vaultMode(on) {
          byID('login-remember-row').hidden = !on;
          byID('login-recovery').hidden = !on;
          byID('login-reset').hidden = !on;
          if (!on) byID('login-remember').checked = false;
        },
        remember: () => byID('login-remember').checked,
      },
    };
  }

  function editorElements(doc) {
    const byID = (id) => doc.getElementById(id);
    return {
      root: byID('editor-screen'),
      title: byID('editor-title'),
      tags: byID('editor-tags'),
      source: byID('editor-source'),
      preview: byID('editor-preview'),
      body: byID('editor-body'),
      details: byID('editor-details'),
      detailsToggle: byID('editor-details-toggle'),
      meta: byID('editor-meta'),
      pin: byID('editor-pin'),
      remove: byID('editor-delete'),
      back: byID('editor-back'),
      save: byID('editor-save'),
      toolbar: byID('editor-toolbar'),
      heading: byID('editor-heading'),
      banner: byID('editor-conflict'),
      bannerText: byID('editor-conflict-text'),
      bannerAction: byID('editor-conflict-review'),
      wordCount: byID('editor-word-count'),
      zenExit: byID('editor-zen-exit'),
      viewButtons: Array.from(doc.querySelectorAll('#editor-screen [data-view]')),
    };
  }

  const TarnPageViews = Object.freeze({ create });
  global.TarnPageViews = TarnPageViews;
})(globalThis);
