// TarnShortcuts: the keyboard commands, their default bindings and the key handling.
//
// A binding is {steps: [{key, modifiers}]}: one step with the primary modifier ("Mod":
// Command on Apple systems, Control elsewhere), or a sequence of the prefix binding
// (preference `shortcutPrefix`) followed by a key without modifiers. A stored entry in
// `keyboardShortcuts` replaces a default; a stored null removes it.
(function (global) {
  'use strict';

  const SEQUENCE = 'sequence';
  const mod = (key) => ({ steps: [{ key, modifiers: ['Mod'] }] });
  const seq = (key) => ({ sequence: key });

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
    ['format.bold', 'Formatting', 'Bold', mod('b'), 'source'],
    ['format.italic', 'Formatting', 'Italic', mod('i'), 'source'],
    ['format.strike', 'Formatting', 'Strikethrough', null, 'source'],
    ['format.code', 'Formatting', 'Inline code', null, 'source'],
    ['format.link', 'Formatting', 'Link', null, 'source'],
    ['format.ul', 'Formatting', 'Bulleted list', null, 'source'],
    ['format.ol', 'Formatting', 'Numbered list', null, 'source'],
    ['format.task', 'Formatting', 'Task list', null, 'source'],
    ['format.blockquote', 'Formatting', 'Blockquote', null, 'source'],
  ].map(([name, group, label, binding, where]) => Object.freeze({ name, group, label,
    binding, where })));

  const DEFAULT_PREFIX = Object.freeze({ steps: [{ key: 'e', modifiers: ['Mod'] }] });

  function prefixOf(prefs) {
    const prefix = prefs && prefs.shortcutPrefix;
    return prefix && Array.isArray(prefix.steps) && prefix.steps.length === 1 ? prefix
      : DEFAULT_PREFIX;
  }

  function defaultBinding(command, prefs) {
    if (!command.binding) return null;
    if (command.binding.sequence) {
      const first = prefixOf(prefs).steps[0];
      return { steps: [{ key: first.key, modifiers: first.modifiers || [] },
        { key: command.binding.sequence, modifiers: [] }] };
    }
    return command.binding;
  }

  // The effective binding of every command: {name → binding or null}.
  function bindings(prefs) {
    const stored = (prefs && prefs.keyboardShortcuts) || {};
    const out = {};
    for (const command of COMMANDS) {
      if (Object.prototype.hasOwnProperty.call(stored, command.name)) {
        out[command.name] = stored[command.name];
        if (out[command.name] && out[command.name].steps && out[command.name].steps.length === 2 &&
            command.binding && command.binding.sequence) {
          // A stored sequence always starts with the current prefix.
          const first = prefixOf(prefs).steps[0];
          out[command.name] = { steps: [{ key: first.key, modifiers: first.modifiers || [] },
            out[command.name].steps[1]] };
        }
      } else {
        out[command.name] = defaultBinding(command, prefs);
      }
    }
    return out;
  }

  // The keyboardShortcuts map after setting command's binding: a binding equal to the
  // default is not stored (its entry is deleted); null removes the command's binding.
  function withBinding(prefs, name, binding) {
    const command = COMMANDS.find((c) => c.name === name);
    const map = Object.assign({}, (prefs && prefs.keyboardShortcuts) || {});
    const fallback = command ? defaultBinding(command, prefs) : null;
    if (JSON.stringify(binding) === JSON.stringify(fallback)) delete map[name];
    else map[name] = binding;
    return map;
  }

  function stepMatches(step, event, isApple) {
    if (!step || String(step.key).toLowerCase() !== String(event.key).toLowerCase()) return false;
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

  // bind({target, isApple, prefs, run(name, event) → bool}): listens for key presses and
  // runs matching commands. run decides whether the command applies where focus is.
  function bind({ target, isApple, prefs, run, now = () => Date.now() }) {
    let pendingSequence = 0;
    const handler = (event) => {
      const table = bindings(prefs());
      if (pendingSequence && now() - pendingSequence < 1500) {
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

  const TarnShortcuts = Object.freeze({ COMMANDS, DEFAULT_PREFIX, bindings, withBinding,
    stepMatches, describe, bind });
  global.TarnShortcuts = TarnShortcuts;
})(globalThis);
