// TarnDOM: small helpers for building the interface. Text always goes in through
// textContent, never as markup, so note titles, tags and contents can never become HTML.
(function (global) {
  'use strict';

  // el(doc, tag, attributes, children): attributes are set with setAttribute except
  // "text" (textContent), "className", "hidden" and "on" ({event: handler}).
  function el(doc, tag, attributes = {}, children = []) {
    const node = doc.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'text') node.textContent = String(value);
      else if (name === 'className') node.className = value;
      else if (name === 'hidden') node.hidden = !!value;
      else if (name === 'on') {
        for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
      } else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(typeof child === 'string' ? doc.createTextNode(child) : child);
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A short local date and time for lists ("Last active", updated times).
  function formatTime(value) {
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return '';
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  // The tags of a note's comma-separated tag text, trimmed, without empties.
  function splitTags(tags) {
    return String(tags || '').split(',').map((t) => t.trim()).filter(Boolean);
  }

  const TarnDOM = Object.freeze({ el, clear, formatTime, splitTags });
  global.TarnDOM = TarnDOM;
})(globalThis);
