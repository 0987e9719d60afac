// TarnToast: short messages in the corner. A message shown again while it is still up is
// not repeated; keyed toasts (such as "New version available.") stay until dismissed by
// key; the rest fade after a few seconds.
(function (global) {
  'use strict';

  const DEFAULT_MS = 6000;

  // create({doc, region, setTimeout}) → {show(message, options), dismiss(key), messages()}.
  // options: key, sticky, action {label, run}.
  function create({ doc, region, setTimeout: startTimer = global.setTimeout }) {
    const { el } = global.TarnDOM;
    const open = new Map();

    function dismiss(key) {
      const node = open.get(key);
      if (!node) return;
      node.remove();
      open.delete(key);
    }

    function show(message, options = {}) {
      const key = options.key || message;
      if (open.has(key)) dismiss(key);
      const children = [el(doc, 'span', { text: message })];
      if (options.action) {
        children.push(el(doc, 'button', { type: 'button', className: 'button', text:
          options.action.label, on: { click: () => options.action.run() } }));
      }
      const node = el(doc, 'div', { className: 'toast', role: 'status', 'data-key': key },
        children);
      region.append(node);
      open.set(key, node);
      if (!options.sticky) {
        startTimer(() => {
          if (open.get(key) === node) dismiss(key);
        }, options.duration || DEFAULT_MS);
      }
    }

    return Object.freeze({ show, dismiss, messages: () => Array.from(open.keys()) });
  }

  const TarnToast = Object.freeze({ create });
  global.TarnToast = TarnToast;
})(globalThis);
