// TarnVaultReplacedDialog: the dialog about the unsynced notes of a replaced vault. It shows
// what TarnVaultReplacedController gives it and hands back the user's next choice; whether
// a choice is allowed, and what it means, is the controller's.
//
// The dialog cannot be dismissed past the controller: Escape counts as "Cancel", and the
// secrets typed to open the old vault are cleared whenever it closes.
(function (global) {
  'use strict';

  // create({doc}).
  function create({ doc }) {
    const { el, clear } = global.TarnDOM;
    const dialog = doc.getElementById('vault-replaced-dialog');
    const part = (name) => dialog.querySelector('[data-' + name + ']');
    const summary = part('summary');
    const titles = part('titles');
    const form = part('unlock');
    const status = part('status');
    const error = part('error');
    const buttons = Array.from(dialog.querySelectorAll('[data-action]'));
    let waiting = null;

    function answer(action, values) {
      if (!waiting) return;
      const resolve = waiting;
      waiting = null;
      resolve({ action, values });
    }

    for (const button of buttons) {
      button.addEventListener('click', () => answer(button.dataset.action));
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      answer('unlock', { password: form.elements.password.value,
        recovery: form.elements.recovery.value });
    });
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      answer('cancel');
    });

    function setText(node, text) {
      node.textContent = text || '';
      node.hidden = !text;
    }

    // state: {summary, titles, unlock (show the form), actions (the buttons shown),
    // status}; problem: an error to show, or "".
    function show(state, problem = '') {
      summary.textContent = state.summary;
      clear(titles);
      for (const title of state.titles) titles.append(el(doc, 'li', { text: title }));
      titles.hidden = state.titles.length === 0;
      if (!state.unlock) form.reset();
      form.hidden = !state.unlock;
      for (const button of buttons) button.hidden = !state.actions.includes(button.dataset.action);
      setText(status, state.status);
      setText(error, problem);
      if (!dialog.open) {
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      }
    }

    function busy(on) {
      for (const node of buttons.concat(Array.from(form.elements))) node.disabled = on;
    }

    return Object.freeze({
      show,
      busy,
      // The user's next choice: {action, values}.
      next: () => new Promise((resolve) => {
        waiting = resolve;
      }),
      close() {
        waiting = null;
        form.reset();
        busy(false);
        if (dialog.open) dialog.close();
      },
    });
  }

  const TarnVaultReplacedDialog = Object.freeze({ create });
  global.TarnVaultReplacedDialog = TarnVaultReplacedDialog;
})(globalThis);
