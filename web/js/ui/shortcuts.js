// TarnShortcuts: the keyboard commands, their default bindings, the key handling, and the
// recording of a new binding in the preferences.
//
// A binding is {steps: [{key, modifiers}]}. Either one step holding the primary modifier
// ("Mod", which is Command on Apple systems and Control elsewhere, optionally with
// "Shift"), or two steps: the prefix (preference `shortcutPrefix`) and then one key alone.
// The first of two steps is always read as the current prefix, so changing the prefix
// moves every sequence with it. The stored map `keyboardShortcuts` overrides defaults per
// command; null there means "no binding". Keys are the characters the server accepts in a
// stored binding: a letter, a digit, "/" or ";".
(function (global) {
  'use strict';

  const mod = (key) => ({ steps: [{ key, modifiers: ['Mod'] }] });
  const seq = (key) => ({ sequence: key });
  const KEY_PATTERN = /^[A-Za-z0-9/;]$/;
  const SEQUENCE_WINDOW_MS = 1500;

  const COMMANDS = Object.freeze([
    ['note.new', 'General', 'New note', seq('n'), 'anywhere'],
    ['note.save', 'General', 'Save note', mod('s'), 'editor'],
    ['preferences.open', 'General', 'Open preferences', seq('p'), 'anywhere'],
    ['editor.title', 'Editor', 'Edit title', seq('t'), 'editor'],
    ['editor.tags', 'Editor', 'Edit tags', seq('g'), 'editor'],
    ['editor.focus', 'Editor', 'Focus editor', seq('e'), 'editor'],
    ['view.write', 'View', 'Write view', mod('1'), 'editor'],
    ['view.preview', 'View', 'Preview view', mod('2'), 'editor'],
    ['view.split', 'View', 'Split view', mod('3'), 'editor'],
    ['view.zen', 'View', 'Zen mode', mod('4'), 'editor'],
    ['view.switch', 'View', 'Switch editor and preview', seq('4'), 'editor'],
    ['ai.open', 'View', 'Open AI', seq('a'), 'editor'],
    ['format.bold', 'Formatting', 'Bold', mod('b'), 'source'],
    ['format.italic', 'Formatting', 'Italic', mod('i'), 'source'],
    ['format.strike', 'Formatting', 'Strikethrough', null, 'source'],
    ['format.code', 'Formatting', 'Inline code', null, 'source'],
    ['format.link', 'Formatting', 'Link', null, 'source'],
    ['format.ul', 'Formatting', 'Bulleted list', null, 'source'],
    ['format.ol', 'Formatting', 'Numbered list', null, 'source'],
    ['format.task', 'Formatting', 'Task list', null, 'source'],
    ['format.blockquote', 'Formatting', 'Blockquote', null, 'source'],
    ['format.table', 'Formatting', 'Table', null, 'source'],
    ['format.h1', 'Formatting', 'Heading 1', null, 'source'],
    ['format.h2', 'Formatting', 'Heading 2', null, 'source'],
    ['format.h3', 'Formatting', 'Heading 3', null, 'source'],
    ['format.h4', 'Formatting', 'Heading 4', null, 'source'],
    ['format.h5', 'Formatting', 'Heading 5', null, 'source'],
    ['format.h6', 'Formatting', 'Heading 6', null, 'source'],
  ].map(([name, group, label, binding, where]) => Object.freeze({ name, group, label,
    binding, where })));

  const DEFAULT_PREFIX = Object.freeze({ steps: [{ key: 'e', modifiers: ['Mod'] }] });

  const commandNamed = (name) => COMMANDS.find((c) => c.name === name) || null;

  function prefixOf(prefs) {
    const prefix = prefs && prefs.shortcutPrefix;
    return prefix && Array.isArray(prefix.steps) && prefix.steps.length === 1 ? prefix
      : DEFAULT_PREFIX;
  }

  function prefixStep(prefs) {
    const first = prefixOf(prefs).steps[0];
    return { key: first.key, modifiers: first.modifiers || [] };
  }

  function defaultBinding(command, prefs) {
    if (!command.binding) return null;
    if (command.binding.sequence) {
      return { steps: [prefixStep(prefs), { key: command.binding.sequence, modifiers: [] }] };
    }
    return command.binding;
  }

  // A stored binding as it applies now: a sequence starts with the current prefix.
  function effective(binding, prefs) {
    if (!binding || !Array.isArray(binding.steps)) return null;
    if (binding.steps.length === 2) return { steps: [prefixStep(prefs), binding.steps[1]] };
    return binding;
  }

  // The effective binding of every command: {name → binding or null}.
  function bindings(prefs) {
    const stored = (prefs && prefs.keyboardShortcuts) || {};
    const out = {};
    for (const command of COMMANDS) {
      out[command.name] = Object.prototype.hasOwnProperty.call(stored, command.name)
        ? effective(stored[command.name], prefs) : defaultBinding(command, prefs);
    }
    return out;
  }

  const sameBinding = (a, b) => JSON.stringify(a || null) === JSON.stringify(b || null);

  // The keyboardShortcuts map once command `name` gets `binding`. Keys that match the
  // command's default leave no entry behind (only differences are stored); null stands
  // for a command the user left without keys.
  function withBinding(prefs, name, binding) {
    const command = commandNamed(name);
    const map = Object.assign({}, (prefs && prefs.keyboardShortcuts) || {});
    const fallback = command ? defaultBinding(command, prefs) : null;
    if (sameBinding(binding, fallback)) delete map[name];
    else map[name] = binding;
    return map;
  }

  // The command other than name that the binding would collide with, or null.
  function takenBy(prefs, name, binding) {
    const table = bindings(prefs);
    const found = COMMANDS.find((c) => c.name !== name && sameBinding(table[c.name], binding));
    return found || null;
  }

  // The key an event stands for, as a binding stores it. With Shift held, a digit or a
  // punctuation key reports its shifted character; the physical key decides then.
  function keyOf(event) {
    const key = String(event.key || '');
    if (KEY_PATTERN.test(key)) return key.toLowerCase();
    const code = String(event.code || '');
    let m = /^Key([A-Z])$/.exec(code);
    if (m) return m[1].toLowerCase();
    m = /^Digit([0-9])$/.exec(code);
    if (m) return m[1];
    if (code === 'Slash') return '/';
    if (code === 'Semicolon') return ';';
    return '';
  }

  function stepMatches(step, event, isApple) {
    if (!step || String(step.key).toLowerCase() !== keyOf(event)) return false;
    const mods = step.modifiers || [];
    const wantMod = mods.includes('Mod');
    const primary = isApple ? event.metaKey : event.ctrlKey;
    const other = isApple ? event.ctrlKey : event.metaKey;
    return primary === wantMod && !other && !!event.shiftKey === mods.includes('Shift') &&
      !event.altKey;
  }

  function describe(binding, isApple) {
    if (!binding || !binding.steps) return '';
    return binding.steps.map((step) => (step.modifiers || []).map((m) =>
      (m === 'Mod' ? (isApple ? '⌘' : 'Ctrl') : m)).concat(String(step.key).toUpperCase())
      .join('+')).join(' then ');
  }

  const MODIFIER_KEYS = Object.freeze(['Control', 'Meta', 'Shift', 'Alt', 'AltGraph', 'OS']);

  // Recording a binding from key presses. feed(event) answers one of:
  //  {state: "ignored"}   a modifier alone, keep listening;
  //  {state: "cancelled"} Escape;
  //  {state: "waiting"}   the prefix was pressed, the next key completes a sequence;
  //  {state: "done", binding};
  //  {state: "invalid", reason}.
  // allowSequence false records a one-step binding only (the prefix itself).
  function recorder({ prefs, isApple, allowSequence = true }) {
    let afterPrefix = false;
    return Object.freeze({
      feed(event) {
        if (MODIFIER_KEYS.includes(event.key)) return { state: 'ignored' };
        if (event.key === 'Escape') return { state: 'cancelled' };
        const key = keyOf(event);
        const primary = isApple ? event.metaKey : event.ctrlKey;
        const other = isApple ? event.ctrlKey : event.metaKey;
        if (afterPrefix) {
          afterPrefix = false;
          if (!key || primary || other || event.altKey || event.shiftKey) {
            return { state: 'invalid', reason: 'After the prefix, press a letter, a digit, ' +
              '/ or ; on its own.' };
          }
          return { state: 'done', binding: { steps: [prefixStep(prefs),
            { key, modifiers: [] }] } };
        }
        if (!primary || other || event.altKey || !key) {
          return { state: 'invalid', reason: 'Hold ' + (isApple ? '⌘' : 'Ctrl') +
            ' (and Shift if you like) with a letter, a digit, / or ;' +
            (allowSequence ? ', or press the prefix and then a key.' : '.') };
        }
        const step = { key, modifiers: event.shiftKey ? ['Mod', 'Shift'] : ['Mod'] };
        if (allowSequence && sameBinding({ steps: [step] }, { steps: [prefixStep(prefs)] })) {
          afterPrefix = true;
          return { state: 'waiting' };
        }
        return { state: 'done', binding: { steps: [step] } };
      },
    });
  }

  // bind({target, isApple, prefs, run(name, event, {fromShortcut}) → bool}): listens for key
  // presses and runs matching commands. run decides whether the command applies where
  // focus is. An event already handled (defaultPrevented) is left alone.
  function bind({ target, isApple, prefs, run, now = () => Date.now() }) {
    let pendingSequence = 0;
    const handler = (event) => {
      if (event.defaultPrevented) return;
      const table = bindings(prefs());
      if (pendingSequence && now() - pendingSequence < SEQUENCE_WINDOW_MS) {
        pendingSequence = 0;
        for (const [name, binding] of Object.entries(table)) {
          if (binding && binding.steps && binding.steps.length === 2 &&
              stepMatches(binding.steps[1], event, isApple)) {
            if (run(name, event, { fromShortcut: true })) event.preventDefault();
            return;
          }
        }
        return;
      }
      pendingSequence = 0;
      if (stepMatches(prefixOf(prefs()).steps[0], event, isApple)) {
        pendingSequence = now();
        event.preventDefault();
        return;
      }
      for (const [name, binding] of Object.entries(table)) {
        if (binding && binding.steps && binding.steps.length === 1 &&
            stepMatches(binding.steps[0], event, isApple)) {
          if (run(name, event, { fromShortcut: true })) event.preventDefault();
          return;
        }
      }
    };
    target.addEventListener('keydown', handler);
    return () => target.removeEventListener('keydown', handler);
  }

  const TarnShortcuts = Object.freeze({ COMMANDS, DEFAULT_PREFIX, SEQUENCE_WINDOW_MS, bindings,
    withBinding, takenBy, stepMatches, describe, recorder, bind });
  global.TarnShortcuts = TarnShortcuts;
})(globalThis);
