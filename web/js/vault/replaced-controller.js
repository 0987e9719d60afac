// TarnVaultReplacedController: what the user decides about the offline copy of a vault that
// a reset on another device replaced while this device still held notes the server never
// received. The new vault is opened over it only after this resolves to true.
//
// Rules it keeps:
//  - the dialog says how many notes would be lost and, once the copy is open, their titles;
//  - the notes are exported as this device last had them, through the same exporter as
//    every export; after an export that succeeded the user may go on, losing nothing;
//  - discarding without an export asks once more, naming the count;
//  - a copy without a key on this device asks for the replaced vault's encryption password
//    or recovery key; without the cached wraps of that vault it can only be discarded.
(function (global) {
  'use strict';

  const notes = (n) => (n === 1 ? '1 note' : n + ' notes');
  const them = (n) => (n === 1 ? 'it' : 'them');
  const unsynced = (n) => 'This device has ' + notes(n) + ' from the replaced vault that ' +
    'never reached the server. Opening the new vault would lose ' + them(n);

  const MESSAGES = Object.freeze({
    open: (n) => unsynced(n) + ':',
    locked: (n) => unsynced(n) + '. Enter the encryption password or the recovery key of ' +
      'the replaced vault to see ' + them(n) + ' and export ' + them(n) + '.',
    noKey: (n) => unsynced(n) + '. No key of the replaced vault is left on this device, so ' +
      (n === 1 ? 'it cannot be opened here.' : 'they cannot be opened here.'),
    exported: (n) => 'Exported ' + notes(n) + '. Continue to open the new vault; the old ' +
      'copy is then removed from this device.',
    exportFailed: (err) => 'Export failed: ' + ((err && err.message) || String(err)),
    enterSecret: 'Enter the encryption password or the recovery key of the replaced vault.',
    wrongSecret: 'That password or recovery key does not open the replaced vault.',
    openFailed: (err) => 'Could not open the replaced vault: ' +
      ((err && err.message) || String(err)),
    discardTitle: 'Discard unsynced notes',
    discardMessage: (n) => 'Discard ' + notes(n) + ' that never reached the server? ' +
      (n === 1 ? 'It cannot be recovered.' : 'They cannot be recovered.'),
    untitled: 'Untitled',
  });

  // Failures of an unlock whose own words tell the user what to fix.
  const SHOWN_CODES = Object.freeze(['vault_recovery_format', 'vault_invalid_password',
    'vault_kdf_unsupported']);

  // create({view (TarnVaultReplacedDialog), confirm({title, message, confirmLabel, danger})
  //   → Promise<boolean>, exportNotes(notes) → Promise<{exported} | null (not started)>}).
  function create({ view, confirm, exportNotes }) {
    // What the dialog shows for copy, with exported the message of a finished export.
    function stateOf(copy, exported) {
      const count = copy.count();
      const open = copy.isOpen();
      let summary = MESSAGES.open(count);
      if (!open) summary = copy.canUnlock() ? MESSAGES.locked(count) : MESSAGES.noKey(count);
      return {
        summary,
        titles: open ? copy.titles().map((t) => t || MESSAGES.untitled) : [],
        unlock: !open && copy.canUnlock(),
        actions: ['cancel', 'discard'].concat(open ? ['export'] : [],
          exported ? ['continue'] : []),
        status: exported,
      };
    }

    // Resolves to the error to show, or "" once the copy is open.
    async function unlock(copy, { password = '', recovery = '' } = {}) {
      if (!password && !recovery.trim()) return MESSAGES.enterSecret;
      try {
        if (password) await copy.unlockWithPassword(password);
        else await copy.unlockWithRecovery(recovery);
        return '';
      } catch (err) {
        if (err && err.code === 'invalid_credentials') return MESSAGES.wrongSecret;
        if (err && SHOWN_CODES.includes(err.code)) return err.message;
        return MESSAGES.openFailed(err);
      }
    }

    async function busyWhile(fn) {
      view.busy(true);
      try {
        return await fn();
      } finally {
        view.busy(false);
      }
    }

    // Resolves to true when copy may be discarded (exported, or given up after the
    // confirmation), false when the user left it as it is.
    async function settle(copy) {
      let exported = '';
      let error = '';
      for (;;) {
        view.show(stateOf(copy, exported), error);
        error = '';
        const { action, values } = await view.next();
        if (action === 'cancel') break;
        if (action === 'continue' && exported) {
          view.close();
          return true;
        }
        if (action === 'discard') {
          const sure = await confirm({ title: MESSAGES.discardTitle,
            message: MESSAGES.discardMessage(copy.count()), confirmLabel: 'Discard',
            danger: true });
          if (sure) {
            view.close();
            return true;
          }
        } else if (action === 'unlock') {
          error = await busyWhile(() => unlock(copy, values));
          // Opened, it holds nothing that would be lost (no-ops look like work in the clear).
          if (copy.isOpen() && copy.count() === 0) {
            view.close();
            return true;
          }
        } else if (action === 'export' && copy.isOpen()) {
          try {
            const result = await busyWhile(() => exportNotes(copy.notes()));
            if (result) exported = MESSAGES.exported(result.exported);
          } catch (err) {
            error = MESSAGES.exportFailed(err);
          }
        }
      }
      view.close();
      return false;
    }

    return Object.freeze({ settle });
  }

  const TarnVaultReplacedController = Object.freeze({ MESSAGES, create });
  global.TarnVaultReplacedController = TarnVaultReplacedController;
})(globalThis);
