// TarnTextEdits: applies an edit to the source text area the way typing would, so the
// browser's own undo (Mod+Z in the text area) can take it back and the page's input
// listeners (saving, preview) see an ordinary edit.
//
// An edit is { start, end, inserted, caret?, selectionEnd? }: source[start, end) becomes
// inserted. The browser's editing command keeps the undo history; where it is unavailable
// (the text area hidden, or a browser without it) the text is replaced directly and an
// input event is sent, so every listener still hears of it.
(function (global) {
  'use strict';

  function inputEvent(win) {
    const Ctor = win && (win.InputEvent || win.Event);
    if (!Ctor) return null;
    return new Ctor('input', { bubbles: true, inputType: 'insertReplacementText' });
  }

  function viaCommand(textarea, doc, start, end, inserted) {
    if (!doc || typeof doc.execCommand !== 'function') return false;
    if (textarea.disabled || textarea.offsetParent === null) return false; // hidden: no focus
    try {
      textarea.focus({ preventScroll: true });
      if (doc.activeElement !== textarea) return false;
      textarea.setSelectionRange(start, end);
      if (inserted === '') return start === end || doc.execCommand('delete', false);
      return doc.execCommand('insertText', false, inserted);
    } catch {
      return false;
    }
  }

  // Applies edit to textarea. options.restoreFocus puts the focus back where it was (a
  // click in the preview must not move the reader to the source).
  function apply(textarea, edit, options = {}) {
    const doc = textarea.ownerDocument;
    const win = doc && doc.defaultView;
    const before = textarea.value;
    const { start, end, inserted } = edit;
    const wanted = before.slice(0, start) + inserted + before.slice(end);
    const focused = doc ? doc.activeElement : null;
    const wasReadOnly = textarea.readOnly;
    textarea.readOnly = false;
    try {
      const done = viaCommand(textarea, doc, start, end, inserted);
      if (!done || textarea.value !== wanted) {
        textarea.value = wanted;
        const event = inputEvent(win);
        if (event) textarea.dispatchEvent(event);
      }
      const caret = edit.caret ?? start + inserted.length;
      textarea.setSelectionRange(caret, edit.selectionEnd ?? caret);
    } finally {
      textarea.readOnly = wasReadOnly;
      if (options.restoreFocus && focused && focused !== textarea && focused.focus) {
        focused.focus({ preventScroll: true });
      }
    }
    return wanted;
  }

  const TarnTextEdits = Object.freeze({ apply });
  global.TarnTextEdits = TarnTextEdits;
  if (typeof module === 'object' && module.exports) module.exports = TarnTextEdits;
})(globalThis);
