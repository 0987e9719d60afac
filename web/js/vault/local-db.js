// TarnVaultLocalDB: the local database as the offline store sees it when a vault may be
// involved. It has the interface of TarnIndexedDB's databases (run, close), so the offline
// store and the sync code above it are unchanged by encryption.
//
// Every transaction reads the format marker first and decides:
//  - no unlocked vault: a plaintext store is used as it is; a marked one is refused
//    ("local vault is locked", or "local vault migration in progress" while value 2);
//  - an unlocked vault: only a store sealed (value 1) for exactly its vault ID and epoch
//    is used, through the sealer; anything else is refused.
// So nothing plaintext is ever written into an encrypted copy, and nothing is read from
// one without its key.
//
// convert() turns the stores into the sealed form of a vault: it marks them 2, seals the
// records a few hundred per transaction and marks them 1. A tab closed half-way leaves
// the marker at 2 with some records sealed; the next convert() for the same vault goes on
// from there. A copy sealed for another vault (a reset replaced it) is discarded in one
// transaction only when nothing in it waits for the server; otherwise convert() refuses
// and says which notes it holds, and the copy stays as it is until it is read with its
// own key (readSealed) and given up on purpose (discardSealed).
(function (global) {
  'use strict';

  const CHUNK = 200;
  const MESSAGES = Object.freeze({
    replaced: 'this device holds unsynced notes of a replaced vault',
  });
  // The "keys" records that belong to one vault: they go with its copy.
  const VAULT_KEY_RECORDS = Object.freeze(['replaced', 'root', 'wrappers', 'bootstrap']);

  const Local = () => global.TarnVaultLocal;
  const fail = (message, code) => new (global.TarnVaultBytes.TarnVaultError)(message, code);
  const sameVault = (marker, vault) => !!marker && marker.vaultID === vault.vaultID &&
    marker.epoch === vault.epoch;
  const namesVault = (record, vault) => {
    const named = record && record.id === 'bootstrap' ? record.value : record;
    return !!named && named.vault_id === vault.vaultID && named.epoch === vault.epoch;
  };

  // create({db, active}): db, the raw database; active() → {sealer, vaultID, epoch} of the
  // unlocked vault, or null.
  function create({ db, active }) {
    const { MARKER_KEY, SEALED, CONVERTING, MESSAGES } = Local();

    function refusal(marker) {
      return marker && marker.value === CONVERTING
        ? fail(MESSAGES.converting, 'vault_local_converting')
        : fail(MESSAGES.locked, 'vault_local_locked');
    }

    function run(storeNames, mode, fn) {
      const names = Array.isArray(storeNames) ? storeNames : [storeNames];
      const all = names.includes('state') ? names : names.concat('state');
      return db.run(all, mode, async (stores) => {
        const marker = await stores.state.get(MARKER_KEY);
        const vault = active();
        const view = {};
        if (!vault) {
          if (marker) throw refusal(marker);
          for (const name of names) view[name] = stores[name];
          return fn(view);
        }
        if (!sameVault(marker, vault) || marker.value !== SEALED) throw refusal(marker);
        for (const name of names) {
          view[name] = Local().STORES.includes(name)
            ? Local().sealedStore(stores[name], name, vault.sealer) : stores[name];
        }
        return fn(view);
      });
    }

    const readMarker = () => db.run(['state'], 'readonly', (s) => s.state.get(MARKER_KEY));

    // The vault a marked copy was sealed for and the notes it may hold unsynced work for,
    // read from the clear fields only; null for a plaintext copy.
    async function heldIn(stores) {
      const marker = await stores.state.get(MARKER_KEY);
      if (!marker) return null;
      return { vaultID: marker.vaultID, epoch: marker.epoch,
        noteIDs: global.TarnVaultReplaced.routedNoteIDs(await stores.queue.getAll(),
          await stores.state.getAllKeys()) };
    }

    const survey = () => db.run(['queue', 'state'], 'readonly', heldIn);

    async function sealChunk(vault, name, keys) {
      return db.run([name, 'state'], 'readwrite', async (stores) => {
        const marker = await stores.state.get(MARKER_KEY);
        if (!sameVault(marker, vault) || marker.value !== CONVERTING) return false;
        for (const key of keys) {
          const record = await stores[name].get(key);
          if (!record || record.vault_ciphertext || Local().isMarker(name, record)) continue;
          await stores[name].put(vault.sealer.seal(name, record));
        }
        return true;
      });
    }

    // Brings the stores to the sealed form of vault ({sealer, vaultID, epoch}). onProgress
    // (done, total) hears how far it got. Resolves to "sealed" (already so), "converted"
    // or "discarded". A copy of another vault that may hold unsynced notes is refused
    // ("vault_local_replaced", with `held`: {vaultID, epoch, noteIDs}) and left untouched.
    async function convert(vault, { onProgress = () => {} } = {}) {
      const start = await db.run(Local().STORES, 'readwrite', async (stores) => {
        const marker = await stores.state.get(MARKER_KEY);
        if (sameVault(marker, vault)) return marker.value === SEALED ? 'sealed' : 'resume';
        if (marker) {
          const held = await heldIn(stores);
          if (held.noteIDs.length) return { held };
          // Sealed for a vault that no longer exists here, with nothing waiting: gone.
          for (const name of Local().STORES) await stores[name].clear();
          await stores.state.put({ key: MARKER_KEY, value: SEALED, vaultID: vault.vaultID,
            epoch: vault.epoch });
          return 'discarded';
        }
        await stores.state.put({ key: MARKER_KEY, value: CONVERTING, vaultID: vault.vaultID,
          epoch: vault.epoch });
        return 'convert';
      });
      if (start.held) {
        throw Object.assign(fail(MESSAGES.replaced, 'vault_local_replaced'), { held: start.held });
      }
      if (start === 'sealed' || start === 'discarded') return start;
      const keys = {};
      let total = 0;
      for (const name of Local().STORES) {
        keys[name] = await db.run([name], 'readonly', (s) => s[name].getAllKeys());
        total += keys[name].length;
      }
      let done = 0;
      for (const name of Local().STORES) {
        for (let i = 0; i < keys[name].length; i += CHUNK) {
          const chunk = keys[name].slice(i, i + CHUNK);
          if (!(await sealChunk(vault, name, chunk))) throw refusal(await readMarker());
          done += chunk.length;
          onProgress(done, total);
        }
      }
      const finished = await db.run(['state'], 'readwrite', async (stores) => {
        const marker = await stores.state.get(MARKER_KEY);
        if (!sameVault(marker, vault)) return false;
        if (marker.value !== SEALED) await stores.state.put(Object.assign({}, marker,
          { value: SEALED }));
        return true;
      });
      if (!finished) throw refusal(await readMarker());
      return 'converted';
    }

    // Every record of a copy sealed for vault ({sealer, vaultID, epoch}), opened with its
    // key, without using it as the offline store: what is exported of a replaced vault.
    // Plaintext records are taken as they are only while a conversion (marker 2) was under
    // way. A record that does not open fails the whole reading: a copy is judged by what it
    // holds, and one read in part could be taken for one holding less. Nothing is written.
    function readSealed(vault) {
      return db.run(Local().STORES, 'readonly', async (stores) => {
        const marker = await stores.state.get(MARKER_KEY);
        if (!sameVault(marker, vault)) throw refusal(marker);
        const read = {};
        for (const name of Local().STORES) {
          read[name] = (await stores[name].getAll())
            .filter((r) => !Local().isMarker(name, r))
            .map((r) => (!r.vault_ciphertext && marker.value === CONVERTING ? r
              : vault.sealer.open(name, r)));
        }
        return read;
      });
    }

    // Forgets a copy sealed for vault ({vaultID, epoch}) with the key records of that vault,
    // once its notes were exported or given up. Resolves to false when the stores no longer
    // hold that copy.
    function discardSealed(vault) {
      return db.run(Local().STORES.concat('keys'), 'readwrite', async (stores) => {
        if (!sameVault(await stores.state.get(MARKER_KEY), vault)) return false;
        for (const name of Local().STORES) await stores[name].clear();
        for (const id of VAULT_KEY_RECORDS) {
          if (namesVault(await stores.keys.get(id), vault)) await stores.keys.delete(id);
        }
        return true;
      });
    }

    // Forgets every local record, the marker and the key store with them (a replaced
    // server database, a reset made here).
    function discard() {
      return db.run(['notes', 'queue', 'state', 'keys'], 'readwrite', async (stores) => {
        for (const name of ['notes', 'queue', 'state', 'keys']) await stores[name].clear();
      });
    }

    return Object.freeze({
      run,
      close: () => db.close(),
      raw: db,
      marker: readMarker,
      survey,
      convert,
      readSealed,
      discardSealed,
      discard,
    });
  }

  const TarnVaultLocalDB = Object.freeze({ MESSAGES, create });
  global.TarnVaultLocalDB = TarnVaultLocalDB;
})(globalThis);
