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
//    forgotten otherwise, and on every lock that ends the session.
//
// The "keys" store holds, in the clear, "bootstrap" (the last bootstrap of a successful
// sign-in), "wrappers" (both wrapped keys with their vault and epoch) and "root" (the
// remembered vault key as a non-extractable key object).
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    keysChanged: 'vault keys changed during sign-in',
    notEncrypted: 'the vault is not encrypted',
    noOfflineCopy: 'This device has no offline copy of the vault keys yet. Connect to the ' +
      'server to sign in.',
  });
  const ENCRYPTED_MODES = Object.freeze(['encrypted', 'cleaning']);

  const isEncrypted = (boot) => !!boot && ENCRYPTED_MODES.includes(boot.mode);
  // No answer at all, as opposed to an answer that says no.
  const unreachable = (err) => !!err && (err.kind === 'network' || err.kind === 'timeout');

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // create({api, db (TarnVaultLocalDB), subtle, crypto, Worker, sodium() → Promise,
  //   bip39() → Promise}). sodium() and bip39() load their libraries on first use.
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

    // From the vault key (an HKDF key) to an unlocked vault, the offline copy sealed for it.
    async function open(vaultKey, vaultID, epoch, { onProgress } = {}) {
      const derived = await keys.vaultKeys(vaultKey, vaultID);
      const sodium = await options.sodium();
      const sealer = global.TarnVaultLocal.create({ sodium, key: derived.local, vaultID });
      Bytes().wipe(derived.local);
      await db.convert({ sealer, vaultID, epoch }, { onProgress });
      unlocked = { vaultID, epoch, vaultKey, summary: derived.summary, body: derived.body,
        sealer };
      return unlocked;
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
        await forget();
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
      await lock({ forget: true });
      return false;
    }

    async function forget() {
      await keyStore('readwrite', (k) => k.delete('root')).catch(() => {});
    }

    async function lock({ forget: forgetKey = false } = {}) {
      if (unlocked) unlocked.sealer.wipe();
      unlocked = null;
      if (forgetKey) await forget();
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

  const TarnVaultSession = Object.freeze({ MESSAGES, ENCRYPTED_MODES, isEncrypted, unreachable,
    create });
  global.TarnVaultSession = TarnVaultSession;
})(globalThis);
