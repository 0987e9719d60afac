// TarnPreferencesView: the preferences dialog: its sections, the plain preference
// controls (elements with data-pref), the shortcut list and the account's device list.
//
// The view only shows values and reports changes; storing and syncing a change (a queued
// "prefs.save" with its patch and base) and the history entries of sections belong to the
// application module.
(function (global) {
  'use strict';

  // create({doc, dialog, prefs(), isApple, onChange(field, value), onSection(section),
  // onClose(), onSignOutDevice(device), onSignOut(), onResetShortcuts()})
  function create(options) {
    const { doc, dialog } = options;
    const { el, clear, formatTime } = global.TarnDOM;
    const sections = Array.from(dialog.querySelectorAll('.preferences-section'));
    const navButtons = Array.from(dialog.querySelectorAll('.preferences-nav [data-section]'));
    const controls = Array.from(dialog.querySelectorAll('[data-pref]'));
    let current = 'appearance';
    let closingQuietly = false;

    function fillControls() {
      const prefs = options.prefs();
      for (const control of controls) {
        const value = prefs[control.dataset.pref];
        if (control.type === 'checkbox') control.checked = !!value;
        else control.value = value === undefined || value === null ? '' : String(value);
      }
      renderShortcuts();
    }

    function renderShortcuts() {
      const list = doc.getElementById('shortcut-list');
      const { COMMANDS, bindings, describe } = global.TarnShortcuts;
      const table = bindings(options.prefs());
      clear(list);
      for (const command of COMMANDS) {
        const keys = describe(table[command.name], options.isApple);
        list.append(el(doc, 'tr', {}, [
          el(doc, 'td', { text: command.label }),
          el(doc, 'td', {}, [keys ? el(doc, 'kbd', { text: keys })
            : el(doc, 'span', { className: 'muted', text: 'none' })]),
        ]));
      }
    }

    function showSection(section) {
      current = section;
      for (const node of sections) node.hidden = node.dataset.section !== section;
      for (const button of navButtons) {
        if (button.dataset.section === section) button.setAttribute('aria-current', 'page');
        else button.removeAttribute('aria-current');
      }
    }

    function open(section) {
      fillControls();
      showSection(section);
      if (!dialog.open) {
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      }
    }

    // Closes without reporting (the route moved elsewhere already).
    function close() {
      if (!dialog.open) return;
      closingQuietly = true;
      dialog.close();
      closingQuietly = false;
    }

    function renderDevices(devices, message) {
      const list = doc.getElementById('device-list');
      const status = doc.getElementById('devices-status');
      clear(list);
      status.hidden = !message;
      status.textContent = message || '';
      for (const device of devices || []) {
        const name = device.name + (device.current ? ' · This device' : '');
        list.append(el(doc, 'li', { 'data-device-id': device.id }, [
          el(doc, 'div', {}, [
            el(doc, 'div', { text: name }),
            el(doc, 'div', { className: 'muted small', text: 'Last active ' +
              formatTime(device.last_seen_at) }),
          ]),
          el(doc, 'button', { type: 'button', className: 'button button-small', text: 'Sign out',
            on: { click: () => options.onSignOutDevice(device) } }),
        ]));
      }
    }

    for (const button of navButtons) {
      button.addEventListener('click', () => {
        if (button.dataset.section !== current) options.onSection(button.dataset.section);
      });
    }
    for (const control of controls) {
      control.addEventListener('change', () => {
        const value = control.type === 'checkbox' ? control.checked : control.value;
        options.onChange(control.dataset.pref, value);
      });
    }
    doc.getElementById('sign-out-button').addEventListener('click', () => options.onSignOut());
    doc.getElementById('shortcuts-reset').addEventListener('click', () =>
      options.onResetShortcuts());
    dialog.addEventListener('close', () => {
      if (!closingQuietly) options.onClose();
    });

    return Object.freeze({
      open,
      close,
      isOpen: () => dialog.open,
      section: () => current,
      refresh: fillControls,
      renderDevices,
    });
  }

  const TarnPreferencesView = Object.freeze({ create });
  global.TarnPreferencesView = TarnPreferencesView;
})(globalThis);
