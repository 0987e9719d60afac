// TarnInteractivePreview: lets the reader change the note from the rendered preview:
// tick a task box, drag a list item among its siblings or elsewhere, drag a block to
// another place, or do the same from the keyboard: every grip is a button, and Alt+Up or
// Alt+Down on it moves its item past the sibling above or below (its block past the block
// above or below), the focus staying on the moved grip. The Markdown source stays the only
// truth: every change is an edit of the source text area (TarnTextEdits), so saving, the
// text area's undo and sync see an ordinary edit; the preview keeps its own undo history
// of the last 50 changes.
//
// Invariants:
//  - it acts only while it is active (the preference on, not in the zen view) and the
//    preview shows exactly the current source with known block ranges;
//  - list items are mapped to their source through the list block's item ranges, in
//    document order; a block whose rendered items do not match them gets no item actions;
//  - while a drag runs the source text area is read-only;
//  - undo puts the old text back only where the text it replaced is still unchanged;
//    if something else changed it, the whole history is dropped.
(function (global) {
  'use strict';

  const HISTORY_LIMIT = 50;

  // bind({ element, preview, textarea, applyEdit, isActive, lists, doc, onEdit })
  //  - preview: a TarnPreview; its onApplied should call decorate();
  //  - applyEdit(edit, { restoreFocus }): writes an edit into the text area;
  //  - lists: TarnMarkdownLists.
  function bind(options) {
    const { element, preview, textarea, applyEdit, isActive, lists } = options;
    const doc = options.doc || element.ownerDocument;
    const onEdit = options.onEdit || (() => {});
    let history = [];
    let drag = null;
    let decoratedActive = null;
    // After a move from the keyboard: the grip to focus once the preview shows the result.
    let pendingFocus = null;

    function usable() {
      return isActive() && preview.renderedSource() !== '' && preview.renderedSource() === textarea.value;
    }

    const HINT = 'Drag to move, or press Alt+Up or Alt+Down';

    function handle(kind, text) {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'preview-drag-handle';
      button.dataset.drag = kind;
      const words = text.replace(/\s+/g, ' ').trim().slice(0, 40);
      button.setAttribute('aria-label', (kind === 'item' ? 'Move item' : 'Move block') +
        (words ? ': ' + words : ''));
      button.title = HINT;
      // The grip's look comes from the stylesheet, so the preview's text stays the note's.
      return button;
    }

    function decorateBlock(block) {
      const el = block.el;
      const active = isActive();
      if (el.dataset.interactive === String(active)) return;
      el.dataset.interactive = String(active);
      for (const old of el.querySelectorAll('.preview-drag-handle')) old.remove();
      const boxes = el.querySelectorAll('input[type="checkbox"]');
      const lis = Array.from(el.querySelectorAll('li'));
      const mapped = Array.isArray(block.items) && block.items.length === lis.length;
      lis.forEach((li, i) => {
        if (mapped) li.dataset.itemIndex = String(i);
        else delete li.dataset.itemIndex;
      });
      for (const box of boxes) box.disabled = !(active && mapped && box.closest('li'));
      if (!active) return;
      if (mapped) for (const li of lis) li.insertBefore(handle('item', li.textContent), li.firstChild);
      el.insertBefore(handle('block', el.textContent), el.firstChild);
    }

    // Called after every preview update: adds drag handles and enables task boxes on the
    // blocks that are new (all of them when the active state changed). `added`, the
    // preview's new wrappers, spares a long note a look at every block it did not change.
    function decorate(added) {
      const active = isActive();
      const all = decoratedActive !== active;
      decoratedActive = active;
      const only = !all && Array.isArray(added) ? new Set(added) : null;
      for (const block of preview.blocks()) {
        if (only && !only.has(block.el)) continue;
        if (all) delete block.el.dataset.interactive;
        decorateBlock(block);
      }
      focusMovedGrip();
    }

    function focusMovedGrip() {
      if (!pendingFocus || !usable()) return;
      const { blockIndex, itemIndex } = pendingFocus;
      pendingFocus = null;
      const block = preview.blocks()[blockIndex];
      if (!block) return;
      const holder = itemIndex === null ? block.el
        : block.el.querySelector('li[data-item-index="' + itemIndex + '"]');
      const grip = holder && holder.querySelector(':scope > .preview-drag-handle');
      if (grip) grip.focus({ preventScroll: false });
    }

    function blockOf(el) {
      const wrapper = el && el.closest ? el.closest('.preview-block') : null;
      if (!wrapper || !element.contains(wrapper)) return null;
      return preview.blocks()[Number(wrapper.dataset.blockIndex)] || null;
    }

    // The unit an element belongs to: { kind: "item"|"block", block, item?, el }.
    function unitOf(el, kind) {
      const block = blockOf(el);
      if (!block) return null;
      if (kind !== 'block') {
        const li = el.closest('li[data-item-index]');
        if (li && block.el.contains(li)) {
          const item = block.items[Number(li.dataset.itemIndex)];
          if (item) return { kind: 'item', block, item, el: li };
        }
        if (kind === 'item') return null;
      }
      return { kind: 'block', block, el: block.el };
    }

    function record(source, result) {
      const { start, end, inserted } = result.change;
      history.push({
        start,
        removed: source.slice(start, end),
        inserted,
        selection: { start: textarea.selectionStart, end: textarea.selectionEnd },
      });
      if (history.length > HISTORY_LIMIT) history.shift();
    }

    function commit(source, result, { keepRendering = false } = {}) {
      record(source, result);
      // A change that leaves every offset in place (a ticked box) keeps the rendering.
      if (keepRendering) preview.adoptSource(result.source);
      applyEdit(result.change, { restoreFocus: true });
      onEdit(result);
    }

    function onClick(event) {
      const box = event.target;
      if (!box || box.tagName !== 'INPUT' || box.type !== 'checkbox') return;
      const unit = usable() ? unitOf(box, 'item') : null;
      const source = textarea.value;
      const result = unit ? lists.toggleTask(source, unit.item.start) : null;
      if (!result) {
        event.preventDefault();
        return;
      }
      box.checked = result.change.inserted !== ' ';
      commit(source, result, { keepRendering: result.source.length === source.length });
    }

    // ---- Dragging -----------------------------------------------------------------

    function clearDropMark() {
      if (drag && drag.target) {
        drag.target.el.classList.remove('preview-drop-before', 'preview-drop-after');
      }
    }

    function targetAt(x, y) {
      const hit = doc.elementFromPoint(x, y);
      if (!hit || !element.contains(hit)) return null;
      const unit = unitOf(hit, drag.unit.kind === 'item' ? null : 'block');
      if (!unit || unit.el === drag.unit.el || drag.unit.el.contains(unit.el)) return null;
      const rect = unit.el.getBoundingClientRect();
      return Object.assign(unit, { position: y < rect.top + rect.height / 2 ? 'before' : 'after' });
    }

    function endDrag() {
      if (!drag) return;
      clearDropMark();
      drag.unit.el.classList.remove('preview-dragging');
      element.classList.remove('preview-drag-active');
      textarea.readOnly = drag.wasReadOnly;
      try {
        drag.handle.releasePointerCapture(drag.pointerId);
      } catch {
        // already released
      }
      drag = null;
    }

    function range(unit) {
      const r = unit.kind === 'item' ? unit.item : unit.block;
      return { start: r.start, end: r.end, item: unit.kind === 'item' };
    }

    function moveResult(source, unit, target) {
      if (unit.kind === 'item' && target.kind === 'item' && unit.block.index === target.block.index) {
        const r = lists.reorderListItems(source, unit.item.start, target.item.start,
          target.position, unit.block.start, unit.block.end);
        if (r) return r;
      }
      return lists.moveMarkdownUnit(source, range(unit), range(target), target.position);
    }

    function onPointerDown(event) {
      const grip = event.target && event.target.closest ? event.target.closest('.preview-drag-handle') : null;
      if (!grip || event.button !== 0 || drag || !usable()) return;
      const unit = unitOf(grip.parentElement, grip.dataset.drag);
      if (!unit) return;
      event.preventDefault();
      drag = { unit, handle: grip, pointerId: event.pointerId, target: null, wasReadOnly: textarea.readOnly };
      textarea.readOnly = true;
      unit.el.classList.add('preview-dragging');
      element.classList.add('preview-drag-active');
      try {
        grip.setPointerCapture(event.pointerId);
      } catch {
        // synthetic pointers cannot be captured; moves still reach the document
      }
    }

    function onPointerMove(event) {
      if (!drag || event.pointerId !== drag.pointerId) return;
      event.preventDefault();
      clearDropMark();
      drag.target = targetAt(event.clientX, event.clientY);
      if (drag.target) drag.target.el.classList.add('preview-drop-' + drag.target.position);
    }

    function onPointerUp(event) {
      if (!drag || event.pointerId !== drag.pointerId) return;
      const { unit, target } = drag;
      endDrag();
      if (!target || !usable()) return;
      const source = textarea.value;
      const result = moveResult(source, unit, target);
      if (result) commit(source, result);
    }

    // The sibling above (step -1) or below (step 1) an item of a list block, or null.
    function siblingItem(items, index, step) {
      const item = items[index];
      for (let j = index + step; j >= 0 && j < items.length; j += step) {
        if (items[j].indent < item.indent) return null;
        if (items[j].indent === item.indent && items[j].parent === item.parent) return j;
      }
      return null;
    }

    // How many items an item spans with its nested children.
    function subtreeSize(items, index) {
      let size = 1;
      while (index + size < items.length && items[index + size].indent > items[index].indent) {
        size++;
      }
      return size;
    }

    // Alt+Up / Alt+Down on a grip: the unit moves past its neighbour.
    function moveByKey(grip, step) {
      const unit = unitOf(grip.parentElement, grip.dataset.drag);
      if (!unit || !usable()) return false;
      const source = textarea.value;
      let result = null;
      let focus = null;
      if (unit.kind === 'item') {
        const items = unit.block.items;
        const index = items.indexOf(unit.item);
        const other = siblingItem(items, index, step);
        if (other === null) return false;
        result = lists.reorderListItems(source, unit.item.start, items[other].start,
          step < 0 ? 'before' : 'after', unit.block.start, unit.block.end);
        focus = { blockIndex: unit.block.index,
          itemIndex: step < 0 ? other : index + subtreeSize(items, other) };
      } else {
        const target = preview.blocks()[unit.block.index + step];
        if (!target) return false;
        result = lists.moveMarkdownUnit(source, range(unit), range({ kind: 'block',
          block: target }), step < 0 ? 'before' : 'after');
        focus = { blockIndex: unit.block.index + step, itemIndex: null };
      }
      if (!result) return false;
      pendingFocus = focus;
      commit(source, result);
      return true;
    }

    function onKeyDown(event) {
      if (drag && event.key === 'Escape') {
        endDrag();
        return;
      }
      const grip = event.target && event.target.closest
        ? event.target.closest('.preview-drag-handle') : null;
      if (grip && event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey &&
          (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
        event.preventDefault();
        moveByKey(grip, event.key === 'ArrowUp' ? -1 : 1);
        return;
      }
      const mod = event.metaKey || event.ctrlKey;
      if (mod && !event.shiftKey && !event.altKey && (event.key === 'z' || event.key === 'Z')) {
        if (history.length === 0) return;
        event.preventDefault();
        undo();
      }
    }

    // Takes back the newest change made from the preview. Returns whether it did.
    function undo() {
      const step = history.pop();
      if (!step) return false;
      const source = textarea.value;
      if (source.slice(step.start, step.start + step.inserted.length) !== step.inserted) {
        history = [];
        return false;
      }
      applyEdit(
        {
          start: step.start,
          end: step.start + step.inserted.length,
          inserted: step.removed,
          caret: step.selection.start,
          selectionEnd: step.selection.end,
        },
        { restoreFocus: true },
      );
      return true;
    }

    element.addEventListener('click', onClick);
    element.addEventListener('pointerdown', onPointerDown);
    doc.addEventListener('pointermove', onPointerMove);
    doc.addEventListener('pointerup', onPointerUp);
    doc.addEventListener('pointercancel', endDrag);
    const onDocumentKeyDown = (event) => {
      if (drag && event.key === 'Escape') endDrag();
    };
    element.addEventListener('keydown', onKeyDown);
    doc.addEventListener('keydown', onDocumentKeyDown);

    function unbind() {
      endDrag();
      element.removeEventListener('click', onClick);
      element.removeEventListener('pointerdown', onPointerDown);
      doc.removeEventListener('pointermove', onPointerMove);
      doc.removeEventListener('pointerup', onPointerUp);
      doc.removeEventListener('pointercancel', endDrag);
      element.removeEventListener('keydown', onKeyDown);
      doc.removeEventListener('keydown', onDocumentKeyDown);
    }

    return Object.freeze({
      decorate,
      undo,
      canUndo: () => history.length > 0,
      clearHistory: () => {
        history = [];
      },
      isDragging: () => drag !== null,
      unbind,
    });
  }

  const TarnInteractivePreview = Object.freeze({ HISTORY_LIMIT, bind });
  global.TarnInteractivePreview = TarnInteractivePreview;
  if (typeof module === 'object' && module.exports) module.exports = TarnInteractivePreview;
})(globalThis);
