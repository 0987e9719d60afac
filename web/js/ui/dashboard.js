// TarnDashboard: the note list with pins, the tag bar and search, drawn from local notes.
//
// Search and tag filters run over the local notes, so they work offline. Pinned notes
// come first in pin order, the rest newest first (by ID where times tie). Long lists are
// drawn in pages (PAGE_SIZE items, then "Show more") so a large store never blocks the
// page. Typing in the search field redraws once the typing pauses (SEARCH_DELAY_MS), and
// each note's searchable text is lower-cased once per list rather than once per key.
//
// A note this device holds no text for is listed by what it is ("This note can't be
// decrypted", "This note can't be read") with its date. Notes waiting on the server (it
// could not write or send them yet) are listed apart, with the reason.
//
// Keys: "/" anywhere on the dashboard goes to the search field; the arrow keys move from
// the field into the list and along it; Enter opens the note in focus.
(function (global) {
  'use strict';

  const PAGE_SIZE = 200;
  const SEARCH_DELAY_MS = 120;
  const PLACEHOLDER_TITLES = Object.freeze({
    undecryptable: "This note can't be decrypted",
    unreadable: "This note can't be read",
  });
  const WAITING_REASONS = Object.freeze({
    note_file_recovery_blocked: 'The server could not write this note to disk; it will retry.',
  });

  // "undecryptable", "unreadable", or "" for a note with its text.
  const placeholderKind = (note) => (note.unreadable ? 'unreadable'
    : note.undecryptable ? 'undecryptable' : '');

  function sortNotes(notes) {
    return notes.slice().sort((a, b) => {
      if (!!a.pinned !== !!b.pinned) return a.pinned ? -1 : 1;
      if (a.pinned && (a.pin_order || 0) !== (b.pin_order || 0)) {
        return (a.pin_order || 0) - (b.pin_order || 0);
      }
      const at = a.updated_at || '';
      const bt = b.updated_at || '';
      if (at !== bt) return at < bt ? 1 : -1;
      // Times have whole seconds, so notes saved together tie: the ID settles it, as in the
      // server's listings, or the same list could be drawn in another order after a sync.
      const ai = a.id || '';
      const bi = b.id || '';
      return ai < bi ? 1 : ai > bi ? -1 : 0;
    });
  }

  // The lower-cased text a note is searched by: title, tags and text (a summary, which has
  // no text yet, by its snippet). Kept per note object, so a list is lower-cased once.
  const haystacks = new WeakMap();
  function haystackOf(note) {
    let haystack = haystacks.get(note);
    if (haystack === undefined) {
      const text = typeof note.content === 'string' ? note.content : note.snippet || '';
      haystack = ((note.title || '') + '\n' + (note.tags || '') + '\n' + text).toLowerCase();
      haystacks.set(note, haystack);
    }
    return haystack;
  }

  // Every word of the query must appear in the title, the tags or the text (any case).
  function matches(note, words) {
    if (!words.length) return true;
    const haystack = haystackOf(note);
    return words.every((word) => haystack.includes(word));
  }

  // The notes that pass the filters, in list order. sorted: the notes already in that order.
  function filterNotes(notes, { query = '', tag = '', sorted = false } = {}) {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    const split = global.TarnDOM.splitTags;
    const ordered = sorted ? notes : sortNotes(notes);
    return ordered.filter((n) => (!tag || split(n.tags).includes(tag)) && matches(n, words));
  }

  function snippet(content) {
    const text = String(content || '').slice(0, 400).replace(/[#>*_`~[\]]+/g, ' ')
      .replace(/\s+/g, ' ').trim();
    return text.length > 160 ? text.slice(0, 160) + '…' : text;
  }

  // What the list needs of a note, without its text.
  function summary(note) {
    const out = { id: note.id, title: note.title || '', tags: note.tags || '',
      pinned: !!note.pinned, pin_order: note.pin_order || 0, updated_at: note.updated_at || '',
      pending: !!note.pending, snippet: snippet(note.content) };
    const kind = placeholderKind(note);
    if (kind) out[kind] = true;
    return out;
  }

  const typing = (el) => !!el && (el.isContentEditable ||
    ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName));

  // create({doc, win, elements: {list, empty, more, tagBar, search, waiting, waitingList},
  //   onOpen(id), onPin(id, pinned), isActive() → whether the dashboard is on screen})
  function create({ doc, win, elements, onOpen, onPin, isActive = () => true }) {
    const { el, clear, formatTime, splitTags } = global.TarnDOM;
    const timers = win || global;
    let notes = [];
    let tag = '';
    let shown = PAGE_SIZE;
    let searchTimer = null;
    // The items on screen by note ID, each with the fields it was drawn from. A redraw keeps
    // the nodes of unchanged notes where they are (most syncs change nothing on screen):
    // removing a link between the press and the release of a click would lose the click.
    let drawnItems = new Map();

    // A note with its text shows a snippet of it; a summary carries its own.
    const snippetOf = (note) => (typeof note.content === 'string' ? snippet(note.content)
      : note.snippet || '');
    const itemKey = (note) => JSON.stringify([note.title || '', note.tags || '', !!note.pinned,
      !!note.pending, note.updated_at || '', snippetOf(note), placeholderKind(note)]);

    function itemFor(note) {
      const key = itemKey(note);
      const drawn = drawnItems.get(note.id);
      return drawn && drawn.key === key ? drawn : { key, node: item(note) };
    }

    function openLink(id, className, children) {
      return el(doc, 'a', { className, href: '/' + id, 'data-note-id': id, on: {
        click: (event) => {
          if (event.metaKey || event.ctrlKey || event.shiftKey || event.button) return;
          event.preventDefault();
          onOpen(id);
        } } }, children);
    }

    function item(note) {
      const kind = placeholderKind(note);
      const title = kind ? PLACEHOLDER_TITLES[kind] : (note.title || '').trim() || 'Untitled';
      // An unreadable note may still have the title its row keeps.
      const detail = kind ? (note.title || '').trim() : snippetOf(note);
      const link = openLink(note.id, 'note-link', [
        el(doc, 'p', { className: 'note-title' + (kind ? ' note-placeholder' : ''), text: title }),
        el(doc, 'p', { className: 'note-snippet', text: detail }),
        el(doc, 'p', { className: 'note-meta' + (note.pending ? ' note-pending' : ''),
          text: [formatTime(note.updated_at), splitTags(note.tags).map((t) => '#' + t).join(' ')]
            .filter(Boolean).join(' · ') }),
      ]);
      const pin = el(doc, 'button', { type: 'button', className: 'pin-button',
        'aria-pressed': note.pinned ? 'true' : 'false',
        'aria-label': note.pinned ? 'Unpin ' + title : 'Pin ' + title,
        title: note.pinned ? 'Unpin' : 'Pin', text: note.pinned ? '★' : '☆',
        on: { click: () => onPin(note.id, !note.pinned) } });
      return el(doc, 'li', { className: 'note-item', 'data-note-id': note.id }, [link, pin]);
    }

    // Puts nodes in the list in order with the fewest moves: items that stay are not touched.
    function placeItems(nodes) {
      const list = elements.list;
      const wanted = new Set(nodes);
      for (const child of Array.from(list.children)) if (!wanted.has(child)) child.remove();
      nodes.forEach((node, i) => {
        if (list.children[i] !== node) list.insertBefore(node, list.children[i] || null);
      });
    }

    function renderTags() {
      const all = new Map();
      for (const note of notes) {
        for (const t of splitTags(note.tags)) all.set(t, (all.get(t) || 0) + 1);
      }
      if (tag && !all.has(tag)) tag = '';
      clear(elements.tagBar);
      const names = Array.from(all.keys()).sort((a, b) => a.localeCompare(b));
      if (!names.length) return;
      const chip = (name, label) => el(doc, 'button', { type: 'button', className: 'tag-chip',
        'aria-pressed': tag === name ? 'true' : 'false', text: label,
        on: { click: () => {
          tag = tag === name ? '' : name;
          shown = PAGE_SIZE;
          render();
        } } });
      elements.tagBar.append(chip('', 'All'));
      for (const name of names) elements.tagBar.append(chip(name, '#' + name));
    }

    function render() {
      if (searchTimer !== null) timers.clearTimeout(searchTimer);
      searchTimer = null;
      renderTags();
      const query = elements.search.value || '';
      const visible = filterNotes(notes, { query, tag, sorted: true });
      const items = new Map();
      for (const note of visible.slice(0, shown)) items.set(note.id, itemFor(note));
      placeItems(Array.from(items.values(), (i) => i.node));
      drawnItems = items;
      elements.more.hidden = visible.length <= shown;
      elements.empty.hidden = visible.length > 0;
      if (!visible.length) {
        elements.empty.textContent = notes.length ? 'No notes match.'
          : 'No notes yet. Start one with “New note”.';
      }
    }

    // entries: [{id, title, code, error, local}] (local: the note is on this device).
    function setWaiting(entries) {
      if (!elements.waiting || !elements.waitingList) return;
      clear(elements.waitingList);
      for (const entry of entries || []) {
        const title = (entry.title || '').trim() || 'Untitled';
        const reason = WAITING_REASONS[entry.code] || entry.error ||
          WAITING_REASONS.note_file_recovery_blocked;
        const name = entry.local ? openLink(entry.id, 'waiting-note-link', [title])
          : el(doc, 'span', { className: 'waiting-note-title', text: title });
        elements.waitingList.append(el(doc, 'li', { className: 'waiting-note',
          'data-note-id': entry.id }, [name, el(doc, 'span',
          { className: 'waiting-note-reason muted small', text: reason })]));
      }
      elements.waiting.hidden = !(entries && entries.length);
    }

    const links = () => Array.from(elements.list.querySelectorAll('.note-link'));

    function focusLink(index) {
      const all = links();
      if (!all.length) return;
      all[Math.max(0, Math.min(index, all.length - 1))].focus();
    }

    elements.search.addEventListener('input', () => {
      shown = PAGE_SIZE;
      if (searchTimer !== null) timers.clearTimeout(searchTimer);
      searchTimer = timers.setTimeout(render, SEARCH_DELAY_MS);
    });
    elements.search.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown') {
        event.preventDefault();
        if (searchTimer !== null) render();
        focusLink(0);
      } else if (event.key === 'Enter') {
        event.preventDefault();
        if (searchTimer !== null) render();
        const first = links()[0];
        if (first) onOpen(first.dataset.noteId);
      }
    });
    elements.list.addEventListener('keydown', (event) => {
      const all = links();
      const at = all.indexOf(doc.activeElement);
      if (at < 0) return;
      const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 };
      if (!(event.key in moves)) return;
      event.preventDefault();
      if (event.key === 'ArrowUp' && at === 0) elements.search.focus();
      else focusLink(moves[event.key]);
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey ||
          event.defaultPrevented || typing(doc.activeElement) || !isActive()) return;
      event.preventDefault();
      elements.search.focus();
      elements.search.select();
    });
    elements.more.addEventListener('click', () => {
      shown += PAGE_SIZE;
      render();
    });

    return Object.freeze({
      setNotes(list) {
        notes = sortNotes(list);
        render();
      },
      render,
      setWaiting,
      focusSearch: () => elements.search.focus(),
    });
  }

  const TarnDashboard = Object.freeze({ PLACEHOLDER_TITLES, placeholderKind, sortNotes, snippet,
    summary, create });
  global.TarnDashboard = TarnDashboard;
})(globalThis);
