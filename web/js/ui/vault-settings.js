// TarnVaultSettingsView: the encryption section of the preferences: what state the vault
// is in, and the two credential forms (a new encryption password, a new recovery key),
// each opened as a detail of the section ("passphrase", "recovery").
//
// The view reads the forms and shows answers; deciding, deriving and posting belong to
// the vault controller. Secrets are cleared from the fields as soon as a form is done.
(function (global) {
  'use strict';

  const STATUS = Object.freeze({
    legacy: 'Encryption is not available in this version yet.',
    preparing: 'Encryption is being set up. Sign in with your current Tarn password on the ' +
      'device that started it to continue.',
    cleaning: 'Encryption is being finished on the server. Try again in a moment.',
    encrypted: 'Your notes are end-to-end encrypted. Only your devices can read them.',
    locked: 'Unlock the encrypted vault to change its password or recovery key.',
  });

  // create({doc, section, rate(password, replaced) → Promise<{strong, message}>,
  //   onDetail(detail), onPassphrase(values) → Promise<string>, onRecovery(values) →
  //   Promise<string>}). The promises resolve to an error to show, or "" when done.
  function create(options) {
    const { doc, section } = options;
    const { el, clear } = global.TarnDOM;
    const status = section.querySelector('#encryption-status');
    const actions = section.querySelector('#encryption-actions');
    const forms = Array.from(section.querySelectorAll('[data-encryption-form]'));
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
    function show(next, detail = '') {
      state = next;
      status.textContent = next.mode === 'encrypted' && !next.unlocked ? STATUS.locked
        : STATUS[next.mode] || STATUS.legacy;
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

    async function rateNew() {
      const strength = passphrase.querySelector('[data-strength]');
      const value = passphrase.elements.new.value;
      if (!value) {
        strength.textContent = '';
        return;
      }
      const rating = await options.rate(value, current(passphrase).secret);
      if (passphrase.elements.new.value !== value) return;
      strength.textContent = rating.message;
      strength.dataset.strong = rating.strong ? 'true' : 'false';
      passphrase.querySelector('[data-weak-row]').hidden = rating.strong;
    }

    passphrase.elements.new.addEventListener('input', () => {
      rateNew().catch(() => {});
    });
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
    for (const button of section.querySelectorAll('[data-encryption-back]')) {
      button.addEventListener('click', () => options.onDetail(''));
    }
    for (const form of forms) fillCurrent(form);

    return Object.freeze({ show, state: () => state });
  }

  const TarnVaultSettingsView = Object.freeze({ STATUS, create });
  global.TarnVaultSettingsView = TarnVaultSettingsView;
})(globalThis);
