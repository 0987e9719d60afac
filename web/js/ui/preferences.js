// TarnPreferencesView: the preferences dialog: its sections, the plain preference
// controls (elements with data-pref), the shortcut list with its recorder, and the
// account's device list.
//
// The view only shows values and reports changes; storing and syncing a change (a queued
// "prefs.save" with its patch and base) and the history entries of sections belong to the
// application's controllers. While a binding is being recorded every key press goes to the
// recorder and no command runs.
(function (global) {
  'use strict';

  const PREFIX = 'shortcut-prefix';

  // create({doc, dialog, prefs(), isApple, onChange(field, value), onSection(section),
  // onShown(section, detail), onClose(), onSignOutDevice(device), onSignOut(),
  // onResetShortcuts(), onShortcut(name, binding) → Promise, onPrefix(binding) → Promise})
  function create(options) {
    const { doc, dialog } = options;
    const { el, clear, formatTime } = global.TarnDOM;
    const sections = Array.from(dialog.querySelectorAll('.preferences-section'));
    const navButtons = Array.from(dialog.querySelectorAll('.preferences-nav [data-section]'));
    const controls = Array.from(dialog.querySelectorAll('[data-pref]'));
    let current = 'appearance';
    let closingQuietly = false;
    // {name, recorder, message} while a binding is being recorded.
    let recording = null;

    function fillControls() {
      const prefs = options.prefs();
      for (const control of controls) {
        const value = prefs[control.dataset.pref];
        if (control.type === 'checkbox') control.checked = !!value;
        else control.value = value === undefined || value === null ? '' : String(value);
      }
      renderShortcuts();
    }

    function keysCell(binding, name) {
      if (recording && recording.name === name) {
        return el(doc, 'td', { className: 'shortcut-recording', 'aria-live': 'polite',
          text: recording.message });
      }
      const keys = describe(binding);
      return el(doc, 'td', {}, [keys ? el(doc, 'kbd', { text: keys })
        : el(doc, 'span', { className: 'muted', text: 'none' })]);
    }

    function describe(binding) {
      return global.TarnShortcuts.describe(binding, options.isApple);
    }

    function row(name, label, binding, removable) {
      const buttons = [el(doc, 'button', { type: 'button', className: 'button button-small',
        'data-record': name, 'aria-label': 'Change the shortcut for ' + label,
        text: recording && recording.name === name ? 'Cancel' : 'Change',
        on: { click: () => (recording && recording.name === name ? stopRecording()
          : startRecording(name)) } })];
      if (removable && binding) {
        buttons.push(el(doc, 'button', { type: 'button', className: 'button button-small',
          'aria-label': 'Remove the shortcut for ' + label, text: 'Remove',
          on: { click: () => options.onShortcut(name, null).then(() => renderShortcuts(name)) }
        }));
      }
      return el(doc, 'tr', { 'data-command': name }, [
        el(doc, 'th', { scope: 'row', text: label }),
        keysCell(binding, name),
        el(doc, 'td', { className: 'shortcut-actions' }, buttons),
      ]);
    }

    function renderShortcuts(focusName = recording ? recording.name : '') {
      const list = doc.getElementById('shortcut-list');
      const { COMMANDS, bindings, DEFAULT_PREFIX } = global.TarnShortcuts;
      const prefs = options.prefs();
      const table = bindings(prefs);
      clear(list);
      list.append(row(PREFIX, 'Prefix for sequences', prefs.shortcutPrefix || DEFAULT_PREFIX,
        false));
      for (const command of COMMANDS) {
        list.append(row(command.name, command.label, table[command.name], true));
      }
      const button = focusName ? list.querySelector('[data-record="' + focusName + '"]') : null;
      if (button) button.focus();
    }

    function startRecording(name) {
      recording = {
        name,
        recorder: global.TarnShortcuts.recorder({ prefs: options.prefs(), isApple:
          options.isApple, allowSequence: name !== PREFIX }),
        message: 'Press the keys… (Escape cancels)',
      };
      renderShortcuts();
    }

    function stopRecording() {
      const name = recording ? recording.name : '';
      recording = null;
      renderShortcuts(name);
    }

    async function finishRecording(name, binding) {
      recording = null;
      renderShortcuts(name);
      if (name === PREFIX) await options.onPrefix(binding);
      else await options.onShortcut(name, binding);
      renderShortcuts(name);
    }

    // While recording, key presses belong to the recorder alone.
    function onRecordKey(event) {
      if (!recording) return;
      if (event.key === 'Tab') {
        // Moving on cancels; the focus goes on from the row's own button.
        stopRecording();
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      const answer = recording.recorder.feed(event);
      if (answer.state === 'ignored') return;
      if (answer.state === 'cancelled') {
        stopRecording();
        return;
      }
      if (answer.state === 'done') {
        finishRecording(recording.name, answer.binding);
        return;
      }
      recording.message = answer.state === 'waiting'
        ? describe(options.prefs().shortcutPrefix || global.TarnShortcuts.DEFAULT_PREFIX) +
          ' then… (a letter, a digit, / or ;)'
        : answer.reason;
      renderShortcuts();
    }

    function showSection(section) {
      current = section;
      for (const node of sections) node.hidden = node.dataset.section !== section;
      for (const button of navButtons) {
        if (button.dataset.section === section) button.setAttribute('aria-current', 'page');
        else button.removeAttribute('aria-current');
      }
    }

    function open(section, detail = '') {
      fillControls();
      showSection(section);
      if (options.onShown) options.onShown(section, detail);
      if (!dialog.open) {
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      }
    }

    // Closes without reporting (the route moved elsewhere already).
    function close() {
      recording = null;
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
    dialog.addEventListener('keydown', onRecordKey, true);
    dialog.addEventListener('cancel', (event) => {
      // Escape while recording cancels the recording, not the dialog.
      if (recording) event.preventDefault();
    });
    dialog.addEventListener('close', () => {
      recording = null;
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
