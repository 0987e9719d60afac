// TarnVaultDialogs: the two recovery-key dialogs: the presenter of a new key (24 numbered
// words, saved as a file if wanted, then typed back one word at a time) and the sign-in
// with a recovery key.
//
// The presenter refuses pasting and dropping while the words are typed back: a key
// copied from the screen into the same screen proves nothing about whether it was kept.
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    noPaste: 'Type each word; pasting is turned off while you confirm.',
    wrongWord: (n) => 'That is not word ' + n + '. Check the words you saved.',
  });

  // create({doc, win, now() → Date}).
  function create({ doc, win, now = () => new Date() }) {
    const byID = (id) => doc.getElementById(id);
    const { el, clear } = global.TarnDOM;
    const Recovery = global.TarnVaultRecovery;

    function showModal(dialog) {
      if (dialog.open) return;
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }

    function setError(node, message) {
      node.textContent = message || '';
      node.hidden = !message;
    }

    function saveFile(words) {
      const blob = new win.Blob([Recovery.fileText(words)], { type: 'text/plain' });
      const url = win.URL.createObjectURL(blob);
      const link = el(doc, 'a', { href: url, download: Recovery.fileName(now()) });
      doc.body.append(link);
      link.click();
      link.remove();
      win.setTimeout(() => win.URL.revokeObjectURL(url), 1000);
    }

    // Shows a new key and has it typed back. Resolves to true once all 24 words were
    // typed right, false when the user gave up.
    function presentRecoveryKey(words) {
      const dialog = byID('recovery-key-dialog');
      const showPart = byID('recovery-key-show');
      const form = byID('recovery-key-confirm');
      const input = byID('recovery-key-confirm-word');
      const label = byID('recovery-key-confirm-label');
      const error = byID('recovery-key-confirm-error');
      const list = byID('recovery-key-words');
      clear(list);
      for (const word of words) list.append(el(doc, 'li', { text: word }));
      let confirmation = null;

      const showWords = () => {
        form.hidden = true;
        showPart.hidden = false;
        byID('recovery-key-next').focus();
      };
      const askWord = () => {
        label.textContent = 'Word ' + (confirmation.position() + 1) + ' of ' + words.length;
        input.value = '';
        input.focus();
      };
      const startConfirming = () => {
        confirmation = Recovery.confirmation(words);
        showPart.hidden = true;
        form.hidden = false;
        setError(error, '');
        askWord();
      };
      const refusePaste = (event) => {
        event.preventDefault();
        setError(error, MESSAGES.noPaste);
      };
      const onBeforeInput = (event) => {
        if (event.inputType === 'insertFromPaste' || event.inputType === 'insertFromDrop') {
          refusePaste(event);
        }
      };
      const onSubmit = (event) => {
        event.preventDefault();
        const position = confirmation.position() + 1;
        if (!confirmation.feed(input.value)) {
          setError(error, MESSAGES.wrongWord(position));
          input.select();
          return;
        }
        setError(error, '');
        if (confirmation.done()) {
          dialog.close('confirmed');
          return;
        }
        askWord();
      };
      const listeners = [
        [byID('recovery-key-save'), 'click', () => saveFile(words)],
        [byID('recovery-key-next'), 'click', startConfirming],
        [byID('recovery-key-back'), 'click', showWords],
        [byID('recovery-key-cancel'), 'click', () => dialog.close('')],
        [input, 'paste', refusePaste],
        [input, 'drop', refusePaste],
        [input, 'beforeinput', onBeforeInput],
        [form, 'submit', onSubmit],
      ];
      for (const [node, type, fn] of listeners) node.addEventListener(type, fn);
      dialog.returnValue = '';
      return new Promise((resolve) => {
        dialog.addEventListener('close', () => {
          for (const [node, type, fn] of listeners) node.removeEventListener(type, fn);
          clear(list);
          input.value = '';
          resolve(dialog.returnValue === 'confirmed');
        }, { once: true });
        showModal(dialog);
        showWords();
      });
    }

    // The recovery sign-in. unlock(words, remember) → Promise<string> resolves to an error
    // to show (the dialog stays open for another try) or "" once unlocked.
    function askRecoveryKey(unlock) {
      const dialog = byID('recovery-signin-dialog');
      const form = byID('recovery-signin-form');
      const words = byID('recovery-signin-words');
      const remember = byID('recovery-signin-remember');
      const error = byID('recovery-signin-error');
      const submit = byID('recovery-signin-submit');
      setError(error, '');
      words.value = '';
      const onSubmit = async (event) => {
        event.preventDefault();
        submit.disabled = true;
        setError(error, '');
        try {
          const failure = await unlock(words.value, remember.checked);
          if (!failure) {
            words.value = '';
            dialog.close('ok');
            return;
          }
          setError(error, failure);
        } finally {
          submit.disabled = false;
        }
      };
      const onCancel = () => dialog.close('');
      form.addEventListener('submit', onSubmit);
      byID('recovery-signin-cancel').addEventListener('click', onCancel);
      return new Promise((resolve) => {
        dialog.addEventListener('close', () => {
          form.removeEventListener('submit', onSubmit);
          byID('recovery-signin-cancel').removeEventListener('click', onCancel);
          words.value = '';
          resolve(dialog.returnValue === 'ok');
        }, { once: true });
        showModal(dialog);
        words.focus();
      });
    }

    return Object.freeze({ presentRecoveryKey, askRecoveryKey });
  }

  const TarnVaultDialogs = Object.freeze({ MESSAGES, create });
  global.TarnVaultDialogs = TarnVaultDialogs;
})(globalThis);
