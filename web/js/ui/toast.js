// TarnToast: short messages in the corner of the screen.
//
// A message is known by its key (the message itself when none is given): showing a key
// again replaces what it showed, so a family of messages that share a key (the sync state)
// is never on screen twice. Every message can be closed; sticky ones stay until closed or
// replaced, the rest fade after a few seconds. At most MAX_SHOWN are up at once: the
// oldest one goes first, so a burst of messages never covers a phone's screen.
(function (global) {
  'use strict';

  const DEFAULT_MS = 6000;
  const MAX_SHOWN = 3;

  // create({doc, region, setTimeout}) → {show(message, options), dismiss(key), text(key),
  // messages()}. options: key, sticky, duration, action {label, run}.
  function create({ doc, region, setTimeout: startTimer = global.setTimeout }) {
    const { el } = global.TarnDOM;
    const open = new Map();

    function dismiss(key) {
      const entry = open.get(key);
      if (!entry) return;
      entry.node.remove();
      open.delete(key);
    }

    function show(message, options = {}) {
      const key = options.key || message;
      dismiss(key);
      while (open.size >= MAX_SHOWN) dismiss(open.keys().next().value);
      const children = [el(doc, 'span', { className: 'toast-text', text: message })];
      if (options.action) {
        children.push(el(doc, 'button', { type: 'button', className: 'button', text:
          options.action.label, on: { click: () => options.action.run() } }));
      }
      children.push(el(doc, 'button', { type: 'button', className: 'toast-close',
        'aria-label': 'Dismiss', title: 'Dismiss', text: '×', on: { click: () => dismiss(key) } }));
      const node = el(doc, 'div', { className: 'toast', role: 'status', 'data-key': key },
        children);
      region.append(node);
      const entry = { node, message };
      open.set(key, entry);
      if (!options.sticky) {
        startTimer(() => {
          if (open.get(key) === entry) dismiss(key);
        }, options.duration || DEFAULT_MS);
      }
    }

    return Object.freeze({
      show,
      dismiss,
      text: (key) => (open.has(key) ? open.get(key).message : ''),
      messages: () => Array.from(open.values(), (entry) => entry.message),
    });
  }

  const TarnToast = Object.freeze({ create });
  global.TarnToast = TarnToast;
})(globalThis);
