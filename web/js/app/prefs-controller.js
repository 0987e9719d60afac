// TarnPrefsController: the preference record this page works with, where it comes from
// and where a change goes.
//
// The record is kept in local storage ("tarn-prefs") so a start without the server looks
// like the last one. A change made here is applied at once and queued as a "prefs.save"
// carrying only the changed field and the value it replaced, so the server can tell a
// change made elsewhere from ours. The server's record replaces the local one only when
// nothing of ours is still queued and it is not older than what we hold.
(function (global) {
  'use strict';

  const STORAGE_KEY = 'tarn-prefs';
  const DEFAULTS = Object.freeze({
    autoSave: true,
    startView: 'editor',
    interactivePreview: true,
    collapseDetails: false,
    hideToolbar: false,
    contentWidth: 'standard',
    fontSize: '1rem',
    zenWordCount: true,
    zenShowTitle: true,
    shortcutPrefix: Object.freeze({ steps: [Object.freeze({ key: 'e', modifiers: ['Mod'] })] }),
    keyboardShortcuts: Object.freeze({}),
    shortcutConfirmationSkips: Object.freeze({}),
  });
  const WIDTHS = Object.freeze(['compact', 'wide', 'full']);
  const FONT_SIZE = /^\d(\.\d+)?rem$/;

  function readStored(storage) {
    try {
      const raw = storage ? storage.getItem(STORAGE_KEY) : null;
      const parsed = raw ? JSON.parse(raw) : null;
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  function writeStored(storage, record) {
    try {
      if (storage) storage.setItem(STORAGE_KEY, JSON.stringify(record));
    } catch {
      // Blocked or full storage: the record still applies to this page.
    }
  }

  // Sets what the record decides about the whole page: theme, content width, text size.
  function applyToPage(record, { root, themes }) {
    const theme = typeof record.theme === 'string' ? record.theme : '';
    if (themes && themes.current() !== theme) themes.set(theme);
    for (const width of WIDTHS) root.classList.toggle('width-' + width, record.contentWidth === width);
    root.style.setProperty('--font-size', FONT_SIZE.test(record.fontSize || '') ? record.fontSize
      : '1rem');
  }

  // create({storage, root, themes, api, queued() → Promise<boolean> (a "prefs.save" waits),
  //   queue(record, patch, base) → Promise, onChange(record)})
  function create({ storage, root, themes, api, queued, queue, onChange = () => {} }) {
    let record = Object.assign({}, DEFAULTS, readStored(storage));
    // Changes made on this device, and those of them still on their way into the queue: a
    // server record read before a change, or checked while the change is not yet queued,
    // is older than what the page shows.
    let changes = 0;
    let queueing = 0;

    function keep(next) {
      record = Object.assign({}, DEFAULTS, next);
      writeStored(storage, record);
      applyToPage(record, { root, themes });
      onChange(record);
    }

    // One field changed on this device. Resolves when the change is queued.
    function change(field, value) {
      const before = record[field];
      keep(Object.assign({}, record, { [field]: value }));
      const base = before === undefined || before === null ? '' : before;
      changes++;
      queueing++;
      // Called at once; a throw becomes a rejection, so the count always comes down.
      return (async () => queue(record, { [field]: value }, { [field]: base }))().finally(() => {
        queueing--;
      });
    }

    // The server's record, unless ours is newer or still on its way.
    async function loadFromServer() {
      const changesBefore = changes;
      let remote;
      try {
        remote = await api.getPrefs();
      } catch {
        return false;
      }
      if (await queued()) return false;
      if (changes !== changesBefore || queueing > 0) return false;
      if ((record.revision || 0) > (remote.revision || 0)) return false;
      keep(remote);
      return true;
    }

    // A live hint: reload unless it names a revision we already have.
    function hinted(hint) {
      if (hint && Number.isSafeInteger(hint.revision) && hint.revision <= (record.revision || 0)) {
        return Promise.resolve(false);
      }
      return loadFromServer();
    }

    // Gives command name the binding (null: none). A binding another command holds moves
    // here only if confirm(otherCommand) agrees, and that command is left without one.
    async function setShortcut(name, binding, confirm) {
      const { withBinding, takenBy } = global.TarnShortcuts;
      const other = binding ? takenBy(record, name, binding) : null;
      if (other && !(await confirm(other))) return false;
      const freed = other ? Object.assign({}, record, { keyboardShortcuts:
        withBinding(record, other.name, null) }) : record;
      await change('keyboardShortcuts', withBinding(freed, name, binding));
      return true;
    }

    // A new prefix for sequences. A command bound directly to the same keys would never be
    // reached again: it loses its binding, if confirm(command) agrees.
    async function setPrefix(binding, confirm) {
      const { takenBy, withBinding } = global.TarnShortcuts;
      const other = takenBy(record, '', binding);
      if (other && !(await confirm(other))) return false;
      if (other) await change('keyboardShortcuts', withBinding(record, other.name, null));
      await change('shortcutPrefix', binding);
      return true;
    }

    return Object.freeze({
      current: () => record,
      setShortcut,
      setPrefix,
      apply: () => applyToPage(record, { root, themes }),
      change,
      // The server stored our change as this revision.
      applied: (revision) => keep(Object.assign({}, record, { revision })),
      // The record after a conflict was settled by the sync code.
      replace: keep,
      loadFromServer,
      hinted,
    });
  }

  const TarnPrefsController = Object.freeze({ STORAGE_KEY, DEFAULTS, create });
  global.TarnPrefsController = TarnPrefsController;
})(globalThis);
