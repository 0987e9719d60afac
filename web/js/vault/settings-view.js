// TarnVaultSettingsView: the encryption section of the preferences: what state the vault
// is in, and the two credential forms (a new encryption password, a new recovery key),
// each opened as a detail of the section ("passphrase", "recovery").
//
// The view reads the forms and shows answers; deciding, deriving and posting belong to
// the vault controller. Secrets are cleared from the fields as soon as a form is done.
(function (global) {
  'use strict';

  const STATUS = Object.freeze({
    legacy: 'Your notes are stored as plain text on the server. Turn on encryption so that ' +
      'only your devices can read them.',
    preparing: 'Encryption was started and is not finished yet. Note changes are paused ' +
      'until it is.',
    insecure: 'Encryption can be turned on only when Tarn is opened over a secure (HTTPS) ' +
      'connection.',
    cleaning: 'Encryption is being finished on the server. Try again in a moment.',
    encrypted: 'Your notes are end-to-end encrypted. Only your devices can read them.',
    locked: 'Unlock the encrypted vault to change its password or recovery key.',
  });

  // Rates the form's "new" password as it is typed: the rating's words in [data-strength],
  // and the easy-to-guess box ([data-weak-row]) shown only while it is not strong.
  // replaced() → the secret the new password would replace ("" for none).
  function bindStrength(form, rate, replaced) {
    const strength = form.querySelector('[data-strength]');
    const input = form.elements.new;
    async function rateNew() {
      const value = input.value;
      if (!value) {
        strength.textContent = '';
        form.querySelector('[data-weak-row]').hidden = true;
        return;
      }
      const rating = await rate(value, replaced());
      if (input.value !== value) return;
      strength.textContent = rating.message;
      strength.dataset.strong = rating.strong ? 'true' : 'false';
      form.querySelector('[data-weak-row]').hidden = rating.strong;
    }
    input.addEventListener('input', () => {
      rateNew().catch(() => {});
    });
  }

  // create({doc, section, rate(password, replaced) → Promise<{strong, message}>,
  //   onDetail(detail), onPassphrase(values) → Promise<string>, onRecovery(values) →
  //   Promise<string>, onSetup(), onReset()}). The promises resolve to an error to show, or
  //   "" when done.
  function create(options) {
    const { doc, section } = options;
    const { el, clear } = global.TarnDOM;
    const status = section.querySelector('#encryption-status');
    const actions = section.querySelector('#encryption-actions');
    const forms = Array.from(section.querySelectorAll('[data-encryption-form]'));
    const setupActions = section.querySelector('#encryption-setup-actions');
    const setupButton = section.querySelector('[data-vault-setup]');
    const resetButton = section.querySelector('[data-vault-reset]');
    let state = { mode: 'legacy', unlocked: false };

    // The "who are you" part of a form: the current password, or the current recovery key.
    function fillCurrent(form) {
      const holder = form.querySelector('[data-current-credential]');
      clear(holder);
      const password = el(doc, 'input', { name: 'current', type: 'password',
        autocomplete: 'current-password', maxlength: '1024' });
      const words = el(doc, 'textarea', { name: 'current-recovery', rows: '3',
        autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false', hidden: true });
      const passwordLabel = el(doc, 'label', { className: 'field field-wide' },
        ['Current encryption password', password]);
      const wordsLabel = el(doc, 'label', { className: 'field field-wide', hidden: true },
        ['Current recovery key (the 24 words)', words]);
      const toggle = el(doc, 'input', { type: 'checkbox', name: 'use-recovery',
        on: { change: () => {
          passwordLabel.hidden = toggle.checked;
          wordsLabel.hidden = !toggle.checked;
          words.hidden = !toggle.checked;
        } } });
      holder.append(passwordLabel, wordsLabel, el(doc, 'label', { className: 'check' },
        [toggle, ' Use my recovery key instead']));
    }

    function current(form) {
      const useRecovery = form.elements['use-recovery'].checked;
      return useRecovery
        ? { type: 'recovery', secret: form.elements['current-recovery'].value }
        : { type: 'password', secret: form.elements.current.value };
    }

    function setError(form, message) {
      const node = form.querySelector('[data-error]');
      node.textContent = message || '';
      node.hidden = !message;
    }

    function reset(form) {
      form.reset();
      fillCurrent(form);
      setError(form, '');
      const strength = form.querySelector('[data-strength]');
      if (strength) strength.textContent = '';
      const weak = form.querySelector('[data-weak-row]');
      if (weak) weak.hidden = true;
    }

    // Which part of the section shows: the status with its buttons, or one form.
    // next: {mode, unlocked, resetAvailable, secure}.
    function show(next, detail = '') {
      state = next;
      const settingUp = next.mode === 'legacy' || next.mode === 'preparing';
      status.textContent = next.mode === 'encrypted' && !next.unlocked ? STATUS.locked
        : settingUp && next.secure === false ? STATUS.insecure
          : STATUS[next.mode] || STATUS.legacy;
      setupActions.hidden = !settingUp;
      setupButton.disabled = next.secure === false;
      setupButton.textContent = next.mode === 'preparing' ? 'Continue encryption'
        : 'Turn on encryption';
      resetButton.hidden = !next.resetAvailable;
      const usable = next.mode === 'encrypted' && next.unlocked;
      const open = usable ? forms.find((f) => f.dataset.encryptionForm === detail) : null;
      actions.hidden = !usable || !!open;
      for (const form of forms) {
        const visible = form === open;
        if (visible && form.hidden) reset(form);
        if (!visible && !form.hidden) reset(form);
        form.hidden = !visible;
      }
      if (open) {
        const first = open.querySelector('input:not([hidden])');
        if (first) first.focus();
      }
    }

    async function busy(form, run) {
      const buttons = Array.from(form.querySelectorAll('button'));
      for (const button of buttons) button.disabled = true;
      setError(form, '');
      try {
        const failure = await run();
        if (failure) {
          setError(form, failure);
          return;
        }
        reset(form);
        options.onDetail('');
      } finally {
        for (const button of buttons) button.disabled = false;
      }
    }

    const passphrase = forms.find((f) => f.dataset.encryptionForm === 'passphrase');
    const recovery = forms.find((f) => f.dataset.encryptionForm === 'recovery');

    bindStrength(passphrase, options.rate, () => current(passphrase).secret);
    passphrase.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(passphrase, () => options.onPassphrase({
        current: current(passphrase),
        password: passphrase.elements.new.value,
        confirmation: passphrase.elements.repeat.value,
        acceptedWeak: passphrase.elements.weak.checked,
        signOutOthers: passphrase.elements.signout.checked,
      }));
    });
    recovery.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(recovery, () => options.onRecovery({ current: current(recovery) }));
    });
    for (const button of section.querySelectorAll('[data-encryption-detail]')) {
      button.addEventListener('click', () => options.onDetail(button.dataset.encryptionDetail));
    }
    setupButton.addEventListener('click', () => options.onSetup());
    resetButton.addEventListener('click', () => options.onReset());
    for (const button of section.querySelectorAll('[data-encryption-back]')) {
      button.addEventListener('click', () => options.onDetail(''));
    }
    for (const form of forms) fillCurrent(form);

    return Object.freeze({ show, state: () => state, visible: () => !section.hidden });
  }

  const TarnVaultSettingsView = Object.freeze({ bindStrength, create });
  global.TarnVaultSettingsView = TarnVaultSettingsView;
})(globalThis);
