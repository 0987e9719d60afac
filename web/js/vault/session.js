// TarnVaultSession: the vault as this tab knows it: the bootstrap, whether it is unlocked,
// and the ways to unlock it (password, recovery key, offline, a remembered key).
//
// Rules it keeps:
//  - nothing is derived from a bootstrap that does not say "encrypted" or "cleaning";
//  - an unlock sends the proof first and unwraps the key the server then returns; offline
//    (no answer at all: a network failure or a time-out) it unwraps the copy cached at
//    the last sign-in instead. A refusal is never answered with an offline unlock;
//  - the keys reply must name the bootstrap's vault and epoch, or the unlock stops;
//  - the vault counts as unlocked only once the offline copy is sealed for it, so the
//    offline store never sees a half-converted copy;
//  - a remembered key (stay signed in) is used only while the bootstrap, the offline
//    copy's marker and, once reachable, the session check name its vault and epoch; it is
//    forgotten otherwise, and on every lock that ends the session;
//  - except when a reset replaced the vault while the offline copy still holds unsynced
//    notes: the key that opens that copy (remembered, or held by an unlocked tab) is kept
//    aside as "replaced", never to unlock anything, only to read those notes back;
//  - a new vault is opened over such a copy only once nothing unsynced is lost with it:
//    its key shows none, or the user exported or discarded those notes (onReplaced);
//    until then nothing of the new vault is written to it.
//
// The "keys" store holds, in the clear, "bootstrap" (the last bootstrap of a successful
// sign-in), "wrappers" (both wrapped keys with their vault and epoch), "root" (the
// remembered vault key as a non-extractable key object) and "replaced" (the key of a
// replaced vault whose copy is kept, with its vault and epoch).
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    keysChanged: 'vault keys changed during sign-in',
    notEncrypted: 'the vault is not encrypted',
    noOfflineCopy: 'This device has no offline copy of the vault keys yet. Connect to the ' +
      'server to sign in.',
    replacedKept: 'The new vault was not opened. The unsynced notes of the replaced vault ' +
      'are still on this device.',
  });
  // How many times a copy of a replaced vault may turn up again before opening gives up
  // (another tab put one back in between).
  const SETTLE_ATTEMPTS = 3;
  const ENCRYPTED_MODES = Object.freeze(['encrypted', 'cleaning']);

  const isEncrypted = (boot) => !!boot && ENCRYPTED_MODES.includes(boot.mode);
  // No answer at all, as opposed to an answer that says no.
  const unreachable = (err) => !!err && (err.kind === 'network' || err.kind === 'timeout');

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // create({api, db (TarnVaultLocalDB), subtle, crypto, Worker, sodium() → Promise,
  //   bip39() → Promise, onReplaced(copy) → Promise<boolean>}). sodium() and bip39() load
  //   their libraries on first use. onReplaced is shown the copy of a replaced vault that
  //   holds unsynced notes (see replacedCopy) and resolves to true once that copy may be
  //   discarded; without it such a copy is never discarded.
  function create(options) {
    const { api, db, crypto } = options;
    const keys = global.TarnVaultKeys.create(options.subtle);
    const envelopes = global.TarnVaultEnvelope.create({ subtle: options.subtle, crypto });
    let spawned = null;
    const derive = options.deriveRoot || ((password, kdf) => {
      const worker = spawned;
      spawned = null;
      return global.TarnVaultKDF.deriveInWorker({ Worker: options.Worker, worker }, password, kdf);
    });
    // Whatever derives, nothing is derived from a long password or weak parameters.
    async function deriveRoot(password, kdf) {
      global.TarnVaultKDF.checkPassword(password);
      global.TarnVaultKDF.checkParams(kdf);
      return derive(password, kdf);
    }
    let bootstrap = null;
    let unlocked = null;

    const keyStore = (mode, fn) => db.raw.run(['keys'], mode, (s) => fn(s.keys));
    const readKey = (id) => keyStore('readonly', (k) => k.get(id));

    async function cacheAfterSignIn(boot, reply) {
      await keyStore('readwrite', async (k) => {
        await k.put({ id: 'bootstrap', value: boot });
        await k.put({ id: 'wrappers', vault_id: reply.vault_id, epoch: reply.epoch,
          wrapped_key: reply.wrapped_key, wrapped_recovery_key: reply.wrapped_recovery_key });
      });
    }

    async function remember(on, material) {
      await keyStore('readwrite', (k) => (on
        ? k.put({ id: 'root', key: material.vaultKey, vault_id: material.vaultID,
          epoch: material.epoch })
        : k.delete('root')));
    }

    async function sealerFor(vaultKey, vaultID) {
      const derived = await keys.vaultKeys(vaultKey, vaultID);
      const sodium = await options.sodium();
      const sealer = global.TarnVaultLocal.create({ sodium, key: derived.local, vaultID });
      Bytes().wipe(derived.local);
      return { sealer, derived };
    }

    // From the vault key (an HKDF key) to an unlocked vault, the offline copy sealed for it.
    async function open(vaultKey, vaultID, epoch, { onProgress } = {}) {
      const { sealer, derived } = await sealerFor(vaultKey, vaultID);
      try {
        await sealFor({ sealer, vaultID, epoch }, onProgress);
      } catch (err) {
        sealer.wipe();
        throw err;
      }
      unlocked = { vaultID, epoch, vaultKey, summary: derived.summary, body: derived.body,
        sealer };
      // A key kept aside for this vault, which opened again: it was not replaced after all.
      await keyStore('readwrite', async (k) => {
        const kept = await k.get('replaced');
        if (kept && kept.vault_id === vaultID && kept.epoch === epoch) await k.delete('replaced');
      }).catch(() => {});
      return unlocked;
    }

    // db.convert(), with a copy of a replaced vault settled first: discarded at once when
    // its key shows nothing unsynced in it, else only once onReplaced allowed it.
    async function sealFor(vault, onProgress) {
      for (let attempt = 1; ; attempt++) {
        try {
          return await db.convert(vault, { onProgress });
        } catch (err) {
          if (err.code !== 'vault_local_replaced' || attempt >= SETTLE_ATTEMPTS) throw err;
          const copy = await replacedCopy(err.held);
          const settled = (copy.isOpen() && copy.count() === 0) ||
            (!!options.onReplaced && (await options.onReplaced(copy)) === true);
          if (!settled) throw fail(MESSAGES.replacedKept, 'vault_replaced_kept');
          await copy.discard();
        }
      }
    }

    // A key that opens a wrapped vault key of the cached wraps, from a password or the
    // bytes of a recovery key; a wrong one fails as a wrong credential.
    async function unwrapCached(secret, boot, wrappers, recovery) {
      const credential = await keys.credential(secret, boot.vault_id, { recovery });
      try {
        return await keys.importSecret(await envelopes.unwrap(credential.wrapKey, boot.vault_id,
          recovery ? wrappers.wrapped_recovery_key : wrappers.wrapped_key));
      } catch (err) {
        if (err.code === 'vault_authentication') err.code = 'invalid_credentials';
        throw err;
      }
    }

    // The offline copy of a replaced vault ({vaultID, epoch, noteIDs} from db.convert) as
    // the user settles it. It opens with a key of that vault kept here, or with that
    // vault's encryption password or recovery key through the bootstrap and wraps cached
    // at its last sign-in; unopened, only the number of notes is known.
    async function replacedCopy(held) {
      const vault = { vaultID: held.vaultID, epoch: held.epoch };
      const names = (r) => !!r && r.vault_id === vault.vaultID && r.epoch === vault.epoch;
      const kept = await keyStore('readonly', async (k) => ({ replaced: await k.get('replaced'),
        root: await k.get('root'), bootstrap: await k.get('bootstrap'),
        wrappers: await k.get('wrappers') })).catch(() => ({}));
      const boot = kept.bootstrap && names(kept.bootstrap.value) ? kept.bootstrap.value : null;
      const wrappers = names(kept.wrappers) ? kept.wrappers : null;
      let notes = null;

      async function openWith(vaultKey) {
        const { sealer } = await sealerFor(vaultKey, vault.vaultID);
        try {
          notes = global.TarnVaultReplaced.unsyncedNotes(await db.readSealed(
            Object.assign({ sealer }, vault)));
        } finally {
          sealer.wipe();
        }
      }

      async function unlockWith(secretFor, recovery) {
        if (!boot || !wrappers) throw fail(MESSAGES.noOfflineCopy, 'vault_no_offline_copy');
        await openWith(await unwrapCached(await secretFor(), boot, wrappers, recovery));
      }

      const keyRecord = [kept.replaced, kept.root].find((r) => names(r) && r.key);
      const key = keyRecord ? keyRecord.key : (unlocked && names({ vault_id: unlocked.vaultID,
        epoch: unlocked.epoch }) ? unlocked.vaultKey : null);
      // A key that does not open it leaves the copy as one without a key.
      if (key) await openWith(key).catch(() => {});

      return Object.freeze({
        vaultID: vault.vaultID,
        epoch: vault.epoch,
        isOpen: () => notes !== null,
        // The notes that would be lost: known exactly once open, else from the clear fields.
        count: () => (notes ? notes.length : held.noteIDs.length),
        titles: () => (notes ? notes.map((n) => n.title) : null),
        // The notes as this device last had them, for an export.
        notes: () => (notes ? notes.map((n) => n.note) : []),
        canUnlock: () => notes === null && !!boot && !!wrappers,
        unlockWithPassword: (password) => unlockWith(() => deriveRoot(password, boot.kdf), false),
        unlockWithRecovery: async (text) => {
          const bytes = global.TarnVaultRecovery.parse(await options.bip39(), text);
          return unlockWith(async () => bytes, true);
        },
        discard: () => db.discardSealed(vault),
      });
    }

    // The key of an unlocked vault that a reset replaced, kept aside when its copy still
    // holds unsynced notes, else forgotten like any other.
    async function retire(vaultKey, vaultID, epoch) {
      const held = await db.survey().catch(() => null);
      const keep = !!held && held.vaultID === vaultID && held.epoch === epoch &&
        held.noteIDs.length > 0;
      await keyStore('readwrite', async (k) => {
        if (keep) await k.put({ id: 'replaced', key: vaultKey, vault_id: vaultID, epoch });
        await k.delete('root');
      }).catch(() => {});
    }

    // The bootstrap to unlock with: the one given (just read), else the cached one when the
    // server could not be asked.
    async function effectiveBootstrap(given) {
      if (given) return { boot: given, offline: false };
      const cached = await readKey('bootstrap');
      if (!cached) throw fail(MESSAGES.noOfflineCopy, 'vault_no_offline_copy');
      return { boot: cached.value, offline: true };
    }

    // The shared road of both credentials. secretFor(boot) → the 32 secret bytes (wiped by
    // the derivation); proofField: "proof" or "recovery_proof"; wrapField: which wrapped
    // key the credential opens.
    async function unlock({ boot: given, remember: keep, onProgress }, secretFor, kind) {
      let { boot, offline } = await effectiveBootstrap(given);
      if (!isEncrypted(boot)) throw fail(MESSAGES.notEncrypted, 'vault_not_encrypted');
      const recovery = kind === 'recovery';
      const credential = await keys.credential(await secretFor(boot), boot.vault_id,
        { recovery });
      let info = null;
      let reply = null;
      if (!offline) {
        try {
          info = await api.login(recovery ? { recovery_proof: credential.proof }
            : { proof: credential.proof });
        } catch (err) {
          if (!unreachable(err)) throw err;
          offline = true;
          boot = (await effectiveBootstrap(null)).boot;
        }
      }
      if (offline) {
        reply = await readKey('wrappers');
        if (!reply || reply.vault_id !== boot.vault_id || reply.epoch !== boot.epoch) {
          throw fail(MESSAGES.noOfflineCopy, 'vault_no_offline_copy');
        }
      } else {
        reply = await api.vaultKeys();
        if (!reply || reply.vault_id !== boot.vault_id || reply.epoch !== boot.epoch) {
          throw fail(MESSAGES.keysChanged, 'vault_keys_changed');
        }
      }
      let raw;
      try {
        raw = await envelopes.unwrap(credential.wrapKey, boot.vault_id,
          recovery ? reply.wrapped_recovery_key : reply.wrapped_key);
      } catch (err) {
        // Offline nobody checked the proof: a key that does not open is a wrong credential.
        if (offline && err.code === 'vault_authentication') err.code = 'invalid_credentials';
        throw err;
      }
      const vaultKey = await keys.importSecret(raw);
      await adopt(vaultKey, boot, offline ? null : reply, { remember: keep, onProgress });
      return { info, offline };
    }

    // The vault key of boot's vault, proven by a sign-in (or a cached wrap: reply null)
    // or just made here (a setup, a reset): the offline copy is sealed for it and, given
    // the keys reply, the caches of the next offline sign-in are refreshed.
    async function adopt(vaultKey, boot, reply, { remember: keep = false, onProgress } = {}) {
      await open(vaultKey, boot.vault_id, boot.epoch, { onProgress });
      bootstrap = boot;
      if (reply) await cacheAfterSignIn(boot, reply);
      await remember(!!keep, unlocked);
    }

    function unlockWithPassword(password, opts = {}) {
      return unlock(opts, (boot) => deriveRoot(password, boot.kdf), 'password');
    }

    async function unlockWithRecovery(text, opts = {}) {
      const bytes = global.TarnVaultRecovery.parse(await options.bip39(), text);
      return unlock(opts, async () => bytes, 'recovery');
    }

    // Stay signed in: unlocks with the remembered key when the bootstrap (live or cached)
    // and the offline copy's marker name its vault and epoch. Resolves to whether it did.
    async function resume(given) {
      const record = await readKey('root').catch(() => null);
      if (!record) return false;
      let boot;
      try {
        boot = (await effectiveBootstrap(given)).boot;
      } catch {
        return false;
      }
      const marker = await db.marker().catch(() => null);
      const agrees = isEncrypted(boot) && record.key && record.vault_id === boot.vault_id &&
        record.epoch === boot.epoch && !!marker && marker.vaultID === boot.vault_id &&
        marker.epoch === boot.epoch;
      if (!agrees) {
        // The key still opens the copy here, but the server has another vault: replaced.
        const replaced = isEncrypted(boot) && !!record.key && !!marker &&
          marker.vaultID === record.vault_id && marker.epoch === record.epoch;
        if (replaced) await retire(record.key, record.vault_id, record.epoch);
        else await forget();
        return false;
      }
      await open(record.key, boot.vault_id, boot.epoch);
      bootstrap = boot;
      return true;
    }

    // The session check's word on the vault (GET /api/check). A vault that is no longer
    // the unlocked one locks this tab and forgets any remembered key.
    async function confirm(check) {
      if (!unlocked) return true;
      const same = !!check && ENCRYPTED_MODES.includes(check.vault_mode) &&
        check.vault_epoch === unlocked.epoch;
      if (same) return true;
      await lock({ forget: true, replaced: true });
      return false;
    }

    async function forget() {
      await keyStore('readwrite', (k) => k.delete('root')).catch(() => {});
    }

    // Whether boot (a bootstrap just read) shows the unlocked vault replaced by another.
    const replacedBy = (boot) => !!unlocked && !!boot && (!isEncrypted(boot) ||
      boot.vault_id !== unlocked.vaultID || boot.epoch !== unlocked.epoch);

    // forget: the remembered key goes too. A key whose copy holds unsynced notes is kept
    // aside instead when the vault was replaced (replaced, or a current bootstrap that
    // shows it) and when nobody could say (no current bootstrap) unless the user signed
    // out: a session that ends is how a reset made elsewhere shows itself. Kept for a vault
    // that turns out to be the same, it goes once that vault opens again here.
    async function lock({ forget: forgetKey = false, replaced = false, current = null,
      signedOut = false } = {}) {
      const was = unlocked;
      const unknown = !current && !signedOut;
      const retiring = forgetKey && !!was && (replaced || unknown || replacedBy(current));
      if (unlocked) unlocked.sealer.wipe();
      unlocked = null;
      if (retiring) await retire(was.vaultKey, was.vaultID, was.epoch);
      else if (forgetKey) await forget();
    }

    // What the note codec needs, or null while locked.
    function noteKeys() {
      if (!unlocked) return null;
      return { keys: { summary: unlocked.summary, body: unlocked.body },
        vault: { vaultID: unlocked.vaultID, epoch: unlocked.epoch } };
    }

    // The next password derivation's worker, started now (the sign-in form is in use).
    function prepare() {
      if (!spawned && !options.deriveRoot && options.Worker) {
        const kdf = bootstrap && isEncrypted(bootstrap) ? bootstrap.kdf : null;
        spawned = global.TarnVaultKDF.spawn({ Worker: options.Worker, kdf });
      }
    }

    return Object.freeze({
      prepare,
      noteBootstrap(boot) {
        if (boot && typeof boot === 'object') bootstrap = boot;
      },
      bootstrap: () => bootstrap,
      cachedBootstrap: async () => ((await readKey('bootstrap').catch(() => null)) || {}).value ||
        null,
      encrypted: () => isEncrypted(bootstrap),
      isUnlocked: () => !!unlocked,
      // For the guarded local database: the unlocked vault's sealer, or null.
      active: () => (unlocked ? { sealer: unlocked.sealer, vaultID: unlocked.vaultID,
        epoch: unlocked.epoch } : null),
      material: () => unlocked,
      unlockWithPassword,
      unlockWithRecovery,
      adopt,
      resume,
      confirm,
      lock,
      forget,
      remember: (on) => (unlocked ? remember(on, unlocked) : Promise.resolve()),
      noteKeys,
      keys,
      envelopes,
      deriveRoot,
      cacheAfterSignIn,
    });
  }

  const TarnVaultSession = Object.freeze({ MESSAGES, isEncrypted, unreachable, create });
  global.TarnVaultSession = TarnVaultSession;
})(globalThis);
