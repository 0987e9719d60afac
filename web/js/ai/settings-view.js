// TarnAISettingsView: the AI section of Preferences below the on/off switch: the list of
// AI configurations with their actions (check, make default, edit, delete) and the form
// that adds or edits one, with its test.
//
// The switch itself is a plain preference control; this view follows it. Right after the
// switch goes on, the server may not have the new preference yet and refuses the list with
// "ai_disabled"; the view says so and loads again when the preference record changes
// (the saved revision comes back). Server errors are shown where they belong: next to the
// field they name, on the form, or on the configuration's row.
(function (global) {
  'use strict';

  const FIELDS = Object.freeze(['name', 'url', 'model', 'key', 'output_profile',
    'context_tokens', 'concurrency']);
  const WAITING = 'Turning AI on…';

  // create({doc, root (the section's container), form, client (TarnAIClient), enabled(),
  //   visible() (the AI section is on screen), confirm({title, message, confirmLabel,
  //   danger}) → Promise<boolean>}) → {show, refresh, prefsChanged}
  function create(options) {
    const { doc, root, form } = options;
    const { el, clear } = global.TarnDOM;
    const S = global.TarnAISettings;
    const listNode = root.querySelector('[data-ai-list]');
    const statusNode = root.querySelector('[data-ai-status]');
    const addButton = root.querySelector('[data-ai-add]');
    const formTitle = form.querySelector('[data-form-title]');
    const keyState = form.querySelector('[data-key-state]');
    const removeKeyRow = form.querySelector('[data-remove-key-row]');
    const testResult = form.querySelector('[data-test-result]');
    const testButton = form.querySelector('[data-test]');
    const saveButton = form.querySelector('[data-save]');

    let list = [];
    let loadedOnce = false;
    let waitingForServer = false;
    let wasEnabled = options.enabled();
    let loads = 0;
    let loading = false;
    // The configuration the form edits (null: a new one), and the test that passed for it.
    let editing = null;
    let formOpen = false;
    let tested = null;
    let formBusy = false;
    // Per configuration ID: {busy, text, error} shown on its row.
    const rows = new Map();

    function setStatus(text) {
      statusNode.hidden = !text;
      statusNode.textContent = text || '';
    }

    function rowState(id) {
      if (!rows.has(id)) rows.set(id, { busy: false, text: '', error: false });
      return rows.get(id);
    }

    // ---- the list ---------------------------------------------------------------------

    function button(label, ariaLabel, onClick, extra = '') {
      return el(doc, 'button', { type: 'button', className: 'button button-small' + extra,
        'aria-label': ariaLabel, text: label, on: { click: onClick } });
    }

    function renderRow(c) {
      const state = rowState(c.id);
      const title = el(doc, 'div', { className: 'ai-config-title' }, [
        el(doc, 'strong', { text: c.name }),
        c.is_default ? el(doc, 'span', { className: 'ai-config-badge', text: 'Default' }) : null,
      ]);
      const actions = [
        button(state.busy === 'check' ? 'Checking…' : 'Check', 'Check ' + c.name, () =>
          run(c, 'check')),
        c.is_default ? null : button('Make default', 'Make ' + c.name + ' the default', () =>
          run(c, 'default')),
        button('Edit', 'Edit ' + c.name, () => openForm(c)),
        button('Delete', 'Delete ' + c.name, () => remove(c), ' button-danger'),
      ].filter(Boolean);
      for (const node of actions) node.disabled = !!state.busy;
      return el(doc, 'li', { 'data-config-id': c.id }, [
        el(doc, 'div', { className: 'ai-config-info' }, [
          title,
          el(doc, 'div', { className: 'muted small ai-config-endpoint',
            text: S.endpointHost(c.url) + ' · ' + c.model }),
          el(doc, 'div', { className: 'small ai-config-state' + (c.checked ? ' is-checked' : ''),
            text: S.stateText(c) }),
          el(doc, 'p', { className: 'small ai-config-result' + (state.error ? ' form-error' : ''),
            'aria-live': 'polite', hidden: !state.text, text: state.text }),
        ]),
        el(doc, 'div', { className: 'ai-config-actions' }, actions),
      ]);
    }

    function renderList() {
      clear(listNode);
      for (const c of list) listNode.append(renderRow(c));
      listNode.hidden = list.length === 0;
      if (loadedOnce && !waitingForServer && list.length === 0 && !statusNode.textContent) {
        setStatus('No AI configurations yet. Add one to use the assistant.');
      }
    }

    // shown: the section is being opened (the dialog may not be open yet).
    async function refresh(shown = false) {
      const on = options.enabled();
      root.hidden = !on;
      if (!on) {
        closeForm();
        return;
      }
      if (!shown && !options.visible()) return;
      const load = ++loads;
      let reply;
      loading = true;
      try {
        reply = await options.client.configurations();
      } catch (err) {
        if (load === loads) loading = false;
        if (load !== loads) return;
        waitingForServer = !!err && err.code === 'ai_disabled' && options.enabled();
        setStatus(waitingForServer ? WAITING : (err && err.message) ||
          'could not load AI configurations');
        return;
      }
      if (load !== loads) return;
      loading = false;
      waitingForServer = false;
      loadedOnce = true;
      list = Array.isArray(reply) ? reply : [];
      const known = new Set(list.map((c) => c.id));
      for (const id of rows.keys()) if (!known.has(id)) rows.delete(id);
      setStatus('');
      renderList();
    }

    // An action on one row; its outcome is shown on that row.
    async function run(c, kind) {
      const state = rowState(c.id);
      Object.assign(state, { busy: kind, text: kind === 'check' ? 'Checking… this sends one ' +
        'short request to the model.' : '', error: false });
      renderList();
      try {
        if (kind === 'check') {
          const reply = await options.client.checkConfiguration(c.id);
          Object.assign(state, { text: S.passedText(reply, 'Check') });
        } else {
          await options.client.makeDefault(c.id);
          Object.assign(state, { text: '' });
        }
      } catch (err) {
        Object.assign(state, { text: (err && err.message) || 'request failed', error: true });
      }
      state.busy = false;
      await refresh();
      renderList();
    }

    async function remove(c) {
      const ok = await options.confirm({ title: 'Delete AI configuration',
        message: 'Delete “' + c.name + '”? Conversations that use it end.',
        confirmLabel: 'Delete', danger: true });
      if (!ok) return;
      const state = rowState(c.id);
      Object.assign(state, { busy: 'delete', text: '', error: false });
      renderList();
      try {
        await options.client.deleteConfiguration(c.id);
        if (editing && editing.id === c.id) closeForm();
      } catch (err) {
        Object.assign(state, { text: (err && err.message) || 'request failed', error: true });
      }
      state.busy = false;
      await refresh();
    }

    // ---- the form ---------------------------------------------------------------------

    const input = (name) => form.elements.namedItem(name);
    const errorNode = (field) => form.querySelector('[data-error-for="' + field + '"]');

    function showError(field, message) {
      const node = errorNode(field);
      node.textContent = message || '';
      node.hidden = !message;
      const control = field === 'form' ? null : input(field);
      if (control) {
        if (message) control.setAttribute('aria-invalid', 'true');
        else control.removeAttribute('aria-invalid');
      }
    }

    function clearErrors() {
      for (const field of FIELDS.concat('form')) showError(field, '');
    }

    function setResult(text, error = false) {
      testResult.hidden = !text;
      testResult.textContent = text || '';
      testResult.classList.toggle('form-error', error);
    }

    function values() {
      const read = (name) => input(name).value;
      return { name: read('name'), url: read('url'), model: read('model'), key: read('key'),
        removeKey: input('removeKey').checked, output_profile: read('output_profile'),
        context_tokens: read('context_tokens'), concurrency: read('concurrency') };
    }

    function openForm(c) {
      editing = c || null;
      formOpen = true;
      tested = null;
      clearErrors();
      setResult('');
      formTitle.textContent = c ? 'Edit “' + c.name + '”' : 'New AI configuration';
      input('name').value = c ? c.name : '';
      input('url').value = c ? c.url : '';
      input('model').value = c ? c.model : '';
      input('key').value = '';
      input('removeKey').checked = false;
      input('output_profile').value = c ? c.output_profile : '';
      input('context_tokens').value = c && c.context_tokens ? String(c.context_tokens) : '';
      input('concurrency').value = c && c.concurrency ? String(c.concurrency) : '';
      const hasKey = !!(c && c.has_key);
      keyState.hidden = !hasKey;
      removeKeyRow.hidden = !hasKey;
      input('key').placeholder = hasKey ? 'Leave empty to keep the saved key' : 'Optional';
      form.hidden = false;
      addButton.hidden = true;
      input('name').focus();
    }

    function closeForm() {
      if (!formOpen) return;
      formOpen = false;
      editing = null;
      tested = null;
      form.hidden = true;
      addButton.hidden = false;
      input('key').value = '';
    }

    function setFormBusy(busy) {
      formBusy = busy;
      testButton.disabled = busy;
      saveButton.disabled = busy;
    }

    // The body for a request, or null after showing why the form cannot be sent.
    function readBody() {
      clearErrors();
      const { body, error } = S.requestBody(values(), editing);
      if (error) {
        showError(error.field, error.message);
        input(error.field).focus();
        return null;
      }
      return body;
    }

    function showServerError(err, text) {
      const message = text || (err && err.message) || 'request failed';
      const field = S.errorField(err && err.message);
      showError(field, message);
      if (field !== 'form') input(field).focus();
    }

    async function test() {
      if (formBusy) return;
      const body = readBody();
      if (!body) return;
      setFormBusy(true);
      tested = null;
      setResult('Testing… this sends one short request to the model.');
      try {
        const reply = await options.client.testConfiguration(S.testBody(body, editing));
        tested = { token: reply && reply.test_token, signature: S.signature(body) };
        setResult(S.passedText(reply, 'Test') + ' Saving now marks it as checked.');
      } catch (err) {
        setResult('');
        showServerError(err);
      } finally {
        setFormBusy(false);
      }
    }

    async function save() {
      if (formBusy) return;
      const body = readBody();
      if (!body) return;
      setFormBusy(true);
      const creating = !editing;
      try {
        await options.client.saveConfiguration(editing ? editing.id : '',
          S.saveBody(body, tested));
        closeForm();
        await refresh();
      } catch (err) {
        showServerError(err, S.saveErrorText(err && err.message, { creating,
          count: list.length }));
      } finally {
        setFormBusy(false);
      }
    }

    form.addEventListener('submit', (event) => {
      event.preventDefault();
      save();
    });
    form.addEventListener('input', (event) => {
      // A test proves the settings it ran with: a change means testing again.
      if (tested) {
        tested = null;
        setResult('Changed since the test: test again to save it as checked.');
      }
    });
    testButton.addEventListener('click', test);
    form.querySelector('[data-cancel]').addEventListener('click', () => {
      closeForm();
      addButton.focus();
    });
    addButton.addEventListener('click', () => openForm(null));

    return Object.freeze({
      // The AI section came on screen.
      show: () => refresh(true),
      // The configurations changed elsewhere (an "ai" event).
      refresh: () => refresh(),
      // The preference record changed: follow the switch, and load once the server has it.
      prefsChanged: () => {
        const on = options.enabled();
        const changed = on !== wasEnabled;
        wasEnabled = on;
        // A load already on its way may have left before the server had the switch.
        if (changed || waitingForServer || loading) return refresh();
        return Promise.resolve();
      },
    });
  }

  const TarnAISettingsView = Object.freeze({ create });
  global.TarnAISettingsView = TarnAISettingsView;
})(globalThis);
