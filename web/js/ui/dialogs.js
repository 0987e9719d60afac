// TarnDialogs: the modal dialogs that ask one question: confirmations (delete note, sign
// out a device, new note from a shortcut, a shortcut taken from another command), the link
// dialog, the conflict resolver and the database-switch dialog. Each returns a promise of
// the user's answer; closing a dialog is "cancel".
(function (global) {
  'use strict';

  const LINK_REFUSED = 'Enter a web address (https://…), an e-mail link (mailto:…), a phone ' +
    'link (tel:…) or a path on this site (/…).';

  // create({doc, validHref(text) → boolean}).
  function create({ doc, validHref = () => true }) {
    const byID = (id) => doc.getElementById(id);

    function showModal(dialog) {
      if (dialog.open) return;
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }

    // confirm({title, message, confirmLabel, danger}) → Promise<boolean>.
    function confirm({ title, message, confirmLabel, danger = false }) {
      const dialog = byID('confirm-dialog');
      byID('confirm-title').textContent = title;
      byID('confirm-message').textContent = message;
      const ok = byID('confirm-ok');
      ok.textContent = confirmLabel;
      ok.className = 'button ' + (danger ? 'button-danger' : 'button-primary');
      dialog.returnValue = '';
      return new Promise((resolve) => {
        dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'),
          { once: true });
        showModal(dialog);
        ok.focus();
      });
    }

    // The link dialog: resolves to {href, text} (href trimmed), or null when cancelled. An
    // address the link rules refuse keeps the dialog open with the reason.
    function askLink({ text = '' } = {}) {
      const dialog = byID('link-dialog');
      const form = byID('link-form');
      const hrefInput = byID('link-href');
      const textInput = byID('link-text');
      const error = byID('link-error');
      textInput.value = text;
      hrefInput.value = '';
      error.hidden = true;
      dialog.returnValue = '';
      return new Promise((resolve) => {
        const onCancel = () => dialog.close('');
        const onSubmit = (event) => {
          if (validHref(hrefInput.value)) return;
          event.preventDefault();
          error.textContent = LINK_REFUSED;
          error.hidden = false;
          hrefInput.focus();
        };
        form.addEventListener('submit', onSubmit);
        byID('link-cancel').addEventListener('click', onCancel);
        dialog.addEventListener('close', () => {
          form.removeEventListener('submit', onSubmit);
          byID('link-cancel').removeEventListener('click', onCancel);
          const ok = dialog.returnValue === 'ok' && validHref(hrefInput.value);
          resolve(ok ? { href: hrefInput.value.trim(), text: textInput.value } : null);
        }, { once: true });
        showModal(dialog);
        (text ? hrefInput : textInput).focus();
      });
    }

    // The resolver for one unresolved conflict record. Resolves to {outcome, text} with
    // outcome "save", "copy", "restore", "accept-deletion" or "later".
    function resolveConflict(conflict) {
      const dialog = byID('conflict-dialog');
      const remoteGone = conflict.kind === 'remote-deleted' || !conflict.remote;
      const local = conflict.local || { title: '', tags: '', content: '' };
      const title = (local.title || '').trim() || 'Untitled';
      byID('conflict-summary').textContent = remoteGone
        ? '“' + title + '” was deleted on another device while you edited it here.'
        : '“' + title + '” was changed here and on another device. Choose the text to keep.';
      byID('conflict-local').textContent = local.content || '';
      byID('conflict-remote').textContent = remoteGone ? '' : conflict.remote.content || '';
      byID('conflict-remote-column').hidden = remoteGone;
      const resolution = byID('conflict-resolution');
      resolution.value = local.content || '';
      resolution.hidden = remoteGone;
      doc.querySelector('label[for="conflict-resolution"]').hidden = remoteGone;
      const buttons = Array.from(dialog.querySelectorAll('[data-outcome]'));
      const visible = remoteGone ? ['later', 'accept-deletion', 'restore']
        : ['later', 'copy', 'save'];
      for (const button of buttons) button.hidden = !visible.includes(button.dataset.outcome);
      return new Promise((resolve) => {
        let answer = { outcome: 'later' };
        const handlers = buttons.map((button) => {
          const handler = () => {
            answer = { outcome: button.dataset.outcome, text: resolution.value };
            dialog.close();
          };
          button.addEventListener('click', handler);
          return [button, handler];
        });
        dialog.addEventListener('close', () => {
          for (const [button, handler] of handlers) button.removeEventListener('click', handler);
          resolve(answer);
        }, { once: true });
        showModal(dialog);
      });
    }

    // The database-switch dialog. actions: {retry(), switch() → Promise<string|null>
    // (an error message to show, or null on success)}.
    function datasetChanged(message, actions) {
      const dialog = byID('dataset-dialog');
      byID('dataset-message').textContent = message;
      const error = byID('dataset-error');
      error.hidden = true;
      const onClick = async (event) => {
        const what = event.target && event.target.dataset && event.target.dataset.dataset;
        if (!what) return;
        if (what === 'retry') {
          dialog.close();
          actions.retry();
          return;
        }
        event.target.disabled = true;
        const failure = await actions.switch();
        event.target.disabled = false;
        if (failure) {
          error.textContent = failure;
          error.hidden = false;
        }
      };
      dialog.onclick = onClick;
      // Escape must not dismiss it: the screens behind are inert until a choice is made.
      dialog.oncancel = (event) => event.preventDefault();
      showModal(dialog);
    }

    return Object.freeze({
      confirm,
      askLink,
      resolveConflict,
      datasetChanged,
      closeDataset: () => {
        const dialog = byID('dataset-dialog');
        if (dialog.open) dialog.close();
      },
    });
  }

  const TarnDialogs = Object.freeze({ create });
  global.TarnDialogs = TarnDialogs;
})(globalThis);
