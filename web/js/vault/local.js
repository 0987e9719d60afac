// TarnVaultLocal: the encrypted form of the offline copy. While a vault is unlocked every
// record of the stores "notes", "queue" and "state" is kept as XChaCha20-Poly1305 (IETF,
// 24-byte random nonce) under the vault's "local-xchacha20" key, beside the few fields the
// database must still see in the clear: "id" for notes; "id" (when it has one),
// "note_id" and "client_sequence" for queued operations, which the indexes use; "key" for
// state records.
//
// The associated data names the vault, the store and the record's identity, and the
// identity inside the plaintext must equal the clear fields: a record moved to another
// key, another store or another vault fails instead of being read as something else.
// libsodium is synchronous, which is why this cipher guards the offline copy: sealing
// and opening happen inside database transactions, where nothing else may be awaited.
//
// The state record "vault-local-format" is never encrypted. It says what the stores hold:
// value 1, every record sealed for its `vaultID` and `epoch`; value 2, a conversion (or a
// discard) under way for them. Absent, the stores are plaintext.
(function (global) {
  'use strict';

  const MARKER_KEY = 'vault-local-format';
  const SEALED = 1;
  const CONVERTING = 2;
  const VERSION = 1;
  const NONCE_BYTES = 24;
  const KEY_BYTES = 32;
  const STORES = Object.freeze(['notes', 'queue', 'state']);
  const MESSAGES = Object.freeze({
    authentication: 'local vault data failed authentication',
    unencrypted: 'unencrypted local vault data was found',
    version: 'unsupported local vault format',
    routing: 'local vault routing data is corrupt',
    converting: 'local vault migration in progress',
    locked: 'local vault is locked',
  });

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // The clear fields and the identity of a record of a store.
  function identity(store, record) {
    if (store === 'notes') return { routing: { id: record.id }, names: [record.id] };
    if (store === 'queue') {
      const routing = { note_id: record.note_id, client_sequence: record.client_sequence };
      if (record.id !== undefined) routing.id = record.id;
      return { routing, names: [record.note_id, record.client_sequence] };
    }
    return { routing: { key: record.key }, names: [record.key] };
  }

  const aad = (vaultID, store, names) =>
    Bytes().context(['tarn-local', VERSION, vaultID, store].concat(names));

  const isMarker = (store, record) => store === 'state' && !!record && record.key === MARKER_KEY;

  // create({sodium, key, vaultID}): the sealer of one unlocked vault. key: the 32 bytes of
  // the "local-xchacha20" key (kept by the sealer until wipe()).
  function create({ sodium, key, vaultID }) {
    if (!(key instanceof Uint8Array) || key.length !== KEY_BYTES) {
      throw fail('invalid local vault key', 'vault_invalid_key');
    }
    const secret = key.slice();

    function seal(store, record) {
      const { routing, names } = identity(store, record);
      const nonce = sodium.randombytes_buf(NONCE_BYTES);
      const plaintext = Bytes().utf8(JSON.stringify(record));
      const data = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext,
        aad(vaultID, store, names), null, nonce, secret);
      Bytes().wipe(plaintext);
      return Object.assign(routing, { vault_ciphertext: { v: VERSION,
        nonce: Bytes().toBase64url(nonce), data: Bytes().toBase64url(data) } });
    }

    function open(store, stored) {
      if (!stored) return stored;
      const box = stored.vault_ciphertext;
      if (!box || typeof box !== 'object') throw fail(MESSAGES.unencrypted, 'vault_local_plain');
      if (box.v !== VERSION) throw fail(MESSAGES.version, 'vault_local_version');
      const { routing, names } = identity(store, stored);
      const nonce = Bytes().decodeExact(box.nonce, NONCE_BYTES);
      const data = Bytes().fromBase64url(box.data);
      let record;
      try {
        if (!nonce || !data) throw new Error('malformed');
        const plaintext = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, data,
          aad(vaultID, store, names), nonce, secret);
        record = JSON.parse(Bytes().fromUTF8(plaintext));
        Bytes().wipe(plaintext);
      } catch {
        throw fail(MESSAGES.authentication, 'vault_local_authentication');
      }
      const inside = record && typeof record === 'object' ? identity(store, record).names : [];
      if (JSON.stringify(inside) !== JSON.stringify(names)) {
        throw fail(MESSAGES.routing, 'vault_local_routing');
      }
      // The database numbers queued operations after sealing: the clear key is the truth.
      if (store === 'queue' && routing.id !== undefined) record.id = routing.id;
      return record;
    }

    return Object.freeze({ vaultID, seal, open, wipe: () => Bytes().wipe(secret) });
  }

  // A store of a transaction, seen through a sealer: reads open, writes seal. The marker
  // passes through untouched, and only this module writes it.
  function sealedStore(store, name, sealer) {
    const openAll = (records) => records.filter((r) => !isMarker(name, r))
      .map((r) => sealer.open(name, r));
    return Object.freeze({
      get: async (key) => {
        const record = await store.get(key);
        return isMarker(name, record) ? undefined : sealer.open(name, record);
      },
      put: (value) => {
        if (isMarker(name, value)) throw fail(MESSAGES.routing, 'vault_local_routing');
        return store.put(sealer.seal(name, value));
      },
      add: (value) => store.add(sealer.seal(name, value)),
      delete: (key) => store.delete(key),
      clear: async () => {
        const marker = name === 'state' ? await store.get(MARKER_KEY) : undefined;
        await store.clear();
        if (marker) await store.put(marker);
      },
      getAll: async () => openAll(await store.getAll()),
      count: async () => (await store.count()) -
        (name === 'state' && (await store.get(MARKER_KEY)) ? 1 : 0),
      getAllWithPrefix: async (prefix) => openAll(await store.getAllWithPrefix(prefix)),
      getAllByIndex: async (index, key) => openAll(await store.getAllByIndex(index, key)),
      firstByIndex: async (index, count) => openAll(await store.firstByIndex(index, count)),
    });
  }

  // Local storage as the editor's unsaved-text draft sees it. While a vault is encrypted
  // the draft key holds a record sealed like a state record (identity "tarn-draft"), or
  // nothing while the vault is locked; every other key, and every plaintext store's
  // draft, passes through. A plaintext draft left from before the vault is still read
  // once the vault is open: it is the user's text, and it goes into the sealed copy.
  // vault: {encrypted(), active() → {sealer} or null}.
  function draftStorage(storage, vault) {
    const DRAFT_KEY = 'tarn-draft';
    const sealedValue = (value) => {
      try {
        const parsed = JSON.parse(value);
        return parsed && parsed.vault_ciphertext ? parsed : null;
      } catch {
        return null;
      }
    };
    return Object.freeze({
      getItem(key) {
        const value = storage ? storage.getItem(key) : null;
        if (key !== DRAFT_KEY || value === null) return value;
        const active = vault.active();
        const sealed = sealedValue(value);
        if (!sealed) return vault.encrypted() && !active ? null : value;
        if (!active) return null;
        try {
          return active.sealer.open('state', sealed).value;
        } catch {
          return null;
        }
      },
      setItem(key, value) {
        if (!storage) return;
        if (key !== DRAFT_KEY || !vault.encrypted()) {
          storage.setItem(key, value);
          return;
        }
        const active = vault.active();
        if (active) storage.setItem(key, JSON.stringify(active.sealer.seal('state', { key, value })));
      },
      removeItem: (key) => storage && storage.removeItem(key),
    });
  }

  const TarnVaultLocal = Object.freeze({
    MARKER_KEY,
    SEALED,
    CONVERTING,
    VERSION,
    STORES,
    MESSAGES,
    identity,
    isMarker,
    create,
    sealedStore,
    draftStorage,
  });
  global.TarnVaultLocal = TarnVaultLocal;
})(globalThis);
