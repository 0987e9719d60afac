// TarnVaultSetupDialogs: the two dialogs that bring a vault into being: turning encryption
// on (the Tarn password, then a new encryption password or, for a setup begun earlier,
// the secrets chosen then, then the progress of the notes being encrypted) and starting a
// new empty vault in place of a lost one.
//
// The view shows steps and reads forms; what a step means, and whether its answer is
// good, belongs to the controller. A step's form stays open with the reason until its
// answer is taken, and every secret is cleared from the page as soon as the step is left.
// While notes are being encrypted the dialog cannot be dismissed by accident.
(function (global) {
  'use strict';

  // create({doc, rate(password, replaced) → Promise<{strong, message}>}).
  function create({ doc, rate }) {
    const { clear, el } = global.TarnDOM;

    function showModal(dialog) {
      if (dialog.open) return;
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }

    function setError(node, message) {
      const target = node.querySelector('[data-error]');
      target.textContent = message || '';
      target.hidden = !message;
    }

    // What a form holds: text by name, check boxes as booleans.
    function read(form) {
      const values = {};
      for (const field of form.elements) {
        if (!field.name) continue;
        values[field.name] = field.type === 'checkbox' ? field.checked : field.value;
      }
      return values;
    }

    function forget(form) {
      form.reset();
      setError(form, '');
      const strength = form.querySelector('[data-strength]');
      if (strength) strength.textContent = '';
      const weak = form.querySelector('[data-weak-row]');
      if (weak) weak.hidden = true;
    }

    function dialogView(id) {
      const dialog = doc.getElementById(id);
      const steps = Array.from(dialog.querySelectorAll('.vault-step'));
      const step = (name) => steps.find((s) => s.dataset.step === name);
      const heading = dialog.querySelector('h2');
      const firstHeading = heading.textContent;
      let steady = false;
      dialog.addEventListener('cancel', (event) => {
        if (steady) event.preventDefault();
      });
      for (const form of steps.filter((s) => s.tagName === 'FORM')) {
        const strength = form.querySelector('[data-strength]');
        if (!strength) continue;
        global.TarnVaultSettingsView.bindStrength(form, rate, () =>
          (form.elements.server ? form.elements.server.value : ''));
      }

      // A step may name itself ("Encryption is on"); the others keep the dialog's title.
      function show(name) {
        for (const s of steps) s.hidden = s.dataset.step !== name;
        heading.textContent = step(name).dataset.title || firstHeading;
        showModal(dialog);
        return step(name);
      }

      function close() {
        steady = false;
        for (const s of steps) if (s.tagName === 'FORM') forget(s);
        if (dialog.open) dialog.close();
      }

      // Shows a form step until submit(values) → Promise<string> accepts its answer ("")
      // or the user leaves. Resolves to the values taken, or null. startOnly: whether the
      // parts only a start needs ([data-start-only]) show.
      function ask(name, submit, { startOnly = false } = {}) {
        const form = show(name);
        forget(form);
        for (const part of form.querySelectorAll('[data-start-only]')) part.hidden = !startOnly;
        const first = Array.from(form.querySelectorAll('input, textarea'))
          .find((node) => !node.closest('[hidden]') && node.type !== 'checkbox');
        if (first) first.focus();
        return new Promise((resolve) => {
          const buttons = Array.from(form.querySelectorAll('button'));
          const cancels = Array.from(form.querySelectorAll('[data-cancel]'));
          const finish = (values) => {
            form.removeEventListener('submit', onSubmit);
            for (const b of cancels) b.removeEventListener('click', onCancel);
            dialog.removeEventListener('close', onClose);
            forget(form);
            resolve(values);
          };
          const onSubmit = async (event) => {
            event.preventDefault();
            const values = read(form);
            for (const b of buttons) b.disabled = true;
            setError(form, '');
            let failure;
            try {
              failure = await submit(values);
            } catch (err) {
              failure = (err && err.message) || 'Something went wrong. Try again.';
            } finally {
              for (const b of buttons) b.disabled = false;
            }
            if (failure) {
              setError(form, failure);
              return;
            }
            finish(values);
          };
          const onCancel = () => {
            finish(null);
            close();
          };
          const onClose = () => finish(null);
          form.addEventListener('submit', onSubmit);
          for (const b of cancels) b.addEventListener('click', onCancel);
          dialog.addEventListener('close', onClose);
        });
      }

      // Shows a step without a form until one of its buttons is pressed. Resolves to the
      // button's kind ("retry", "cancel") or "cancel" when the dialog closed.
      function wait(name) {
        const part = step(name);
        return new Promise((resolve) => {
          const buttons = Array.from(part.querySelectorAll('[data-cancel], [data-retry]'))
            .filter((b) => !b.hidden);
          const finish = (kind) => {
            for (const b of buttons) b.removeEventListener('click', onClick);
            dialog.removeEventListener('close', onClose);
            resolve(kind);
          };
          const onClick = (event) => finish(event.currentTarget.hasAttribute('data-retry')
            ? 'retry' : 'cancel');
          const onClose = () => finish('cancel');
          for (const b of buttons) b.addEventListener('click', onClick);
          dialog.addEventListener('close', onClose);
          if (buttons[buttons.length - 1]) buttons[buttons.length - 1].focus();
        });
      }

      return { dialog, step, show, close, ask, wait, steady: (on) => {
        steady = on;
      } };
    }

    const setupView = dialogView('vault-setup-dialog');
    const resetView = dialogView('vault-reset-dialog');
    const progressPart = setupView.step('progress');
    const part = (name) => progressPart.querySelector('[data-' + name + ']');

    // The progress of a run: its phase, and "n of N" while notes are being encrypted.
    const progress = Object.freeze({
      start() {
        setupView.show('progress');
        setupView.steady(true);
        setError(progressPart, '');
        clear(part('notes'));
        part('notes').hidden = true;
        part('cancel').hidden = true;
        part('retry').hidden = true;
        part('keep-open').hidden = false;
        part('count').textContent = '';
        part('bar').removeAttribute('value');
      },
      phase(text) {
        part('phase').textContent = text;
      },
      count(done, total) {
        const bar = part('bar');
        bar.max = Math.max(1, total);
        bar.value = Math.min(done, total);
        part('count').textContent = global.TarnVaultMigration.progressText(done, total);
      },
      // A stopped run: the reason, the notes it names, and the way on. Resolves to
      // "retry" or "cancel".
      failed(message, names = []) {
        setupView.steady(false);
        setError(progressPart, message);
        const list = part('notes');
        clear(list);
        for (const name of names) list.append(el(doc, 'li', { text: name }));
        list.hidden = names.length === 0;
        part('keep-open').hidden = true;
        part('cancel').hidden = false;
        part('retry').hidden = false;
        return setupView.wait('progress');
      },
    });

    // The end of a setup. notice: an extra word from the server, or "".
    async function finished(notice) {
      setupView.steady(false);
      const done = setupView.show('done');
      const node = done.querySelector('[data-notice]');
      node.textContent = notice || '';
      node.hidden = !notice;
      await setupView.wait('done');
      setupView.close();
    }

    // The reset's last word (not available, done elsewhere, lost contact): shown until
    // closed.
    async function resetMessage(text) {
      resetView.steady(false);
      resetView.step('message').querySelector('[data-message]').textContent = text;
      resetView.show('message');
      await resetView.wait('message');
      resetView.close();
    }

    return Object.freeze({
      askSetup: (name, submit, options) => setupView.ask(name, submit, options),
      progress,
      finished,
      closeSetup: () => setupView.close(),
      askReset: (submit) => resetView.ask('reset', submit),
      closeReset: () => resetView.close(),
      steadyReset: (on) => resetView.steady(on),
      resetMessage,
    });
  }

  const TarnVaultSetupDialogs = Object.freeze({ create });
  global.TarnVaultSetupDialogs = TarnVaultSetupDialogs;
})(globalThis);
