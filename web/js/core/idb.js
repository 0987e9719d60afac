// TarnIndexedDB: the browser's local database "tarn-offline" (schema version 5) behind a
// small promise interface, plus an in-memory twin with the same interface.
//
// Four object stores: "notes" and "keys" keyed by their "id", "state" keyed by "key", and
// "queue", whose "id" the database numbers, indexed by note and by client sequence.
//
// run(storeNames, mode, fn) runs fn(stores) inside one transaction and resolves with fn's
// result once the transaction has committed; if fn throws, the transaction is aborted and
// nothing it wrote remains. Inside fn only the store methods may be awaited (an await on
// anything else, such as a fetch, would let the browser commit the transaction early).
// Each store offers get, put, add, delete, clear, getAll, getAllKeys, count,
// getAllWithPrefix (string keys starting with a prefix), getAllByIndex and firstByIndex
// (the first count records in an index's order). Failures of the
// database itself (quota, a closed or deleted database) also reach onStorageError.
(function (global) {
  'use strict';

  const NAME = 'tarn-offline';
  const VERSION = 5;
  const STORES = Object.freeze(['notes', 'queue', 'state', 'keys']);

  function upgrade(db, tx) {
    if (!db.objectStoreNames.contains('notes')) db.createObjectStore('notes', { keyPath: 'id' });
    const queue = db.objectStoreNames.contains('queue')
      ? tx.objectStore('queue')
      : db.createObjectStore('queue', { keyPath: 'id', autoIncrement: true });
    if (!queue.indexNames.contains('note_id')) queue.createIndex('note_id', 'note_id');
    if (!queue.indexNames.contains('client_sequence')) {
      queue.createIndex('client_sequence', 'client_sequence');
    }
    if (!db.objectStoreNames.contains('state')) db.createObjectStore('state', { keyPath: 'key' });
    if (!db.objectStoreNames.contains('keys')) db.createObjectStore('keys', { keyPath: 'id' });
  }

  function promised(request) {
    return new Promise((resolve, reject) => {
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }

  function wrapStore(store) {
    return Object.freeze({
      get: (key) => promised(store.get(key)),
      put: (value) => promised(store.put(value)),
      add: (value) => promised(store.add(value)),
      delete: (key) => promised(store.delete(key)),
      clear: () => promised(store.clear()),
      getAll: () => promised(store.getAll()),
      getAllKeys: () => promised(store.getAllKeys()),
      count: () => promised(store.count()),
      getAllWithPrefix: (prefix) => promised(store.getAll(IDBKeyRange.bound(prefix,
        prefix + '\uffff'))),
      getAllByIndex: (index, key) => promised(store.index(index).getAll(key)),
      firstByIndex: (index, count) => promised(store.index(index).getAll(null, count)),
    });
  }

  // open({indexedDB, name, version, onStorageError}) → Promise<database>.
  function open({ indexedDB, name = NAME, version = VERSION, onStorageError } = {}) {
    return new Promise((resolve, reject) => {
      if (!indexedDB) {
        reject(new Error('IndexedDB is not available'));
        return;
      }
      const request = indexedDB.open(name, version);
      request.onupgradeneeded = () => upgrade(request.result, request.transaction);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error('the local database is blocked by another tab'));
      request.onsuccess = () => resolve(wrapDatabase(request.result, onStorageError));
    });
  }

  function wrapDatabase(db, onStorageError) {
    let closed = false;
    // Another tab deleting or upgrading the database closes ours.
    db.onversionchange = () => {
      closed = true;
      db.close();
    };

    function run(storeNames, mode, fn) {
      const names = Array.isArray(storeNames) ? storeNames : [storeNames];
      return new Promise((resolve, reject) => {
        let tx;
        try {
          if (closed) throw new DOMException('the local database is closed', 'InvalidStateError');
          tx = db.transaction(names, mode);
        } catch (err) {
          if (onStorageError) onStorageError(err);
          reject(err);
          return;
        }
        const stores = {};
        for (const storeName of names) stores[storeName] = wrapStore(tx.objectStore(storeName));
        let result;
        let failure = null;
        tx.oncomplete = () => resolve(result);
        tx.onabort = () => {
          const err = failure || tx.error || new Error('local transaction aborted');
          if (!failure && onStorageError) onStorageError(err);
          reject(err);
        };
        Promise.resolve()
          .then(() => fn(stores))
          .then(
            (value) => {
              result = value;
            },
            (err) => {
              failure = err || new Error('local transaction failed');
              try {
                tx.abort();
              } catch {
                // Already finished or aborted; onabort reports it.
              }
            },
          );
      });
    }

    return Object.freeze({
      run,
      close() {
        closed = true;
        db.close();
      },
    });
  }

  // An in-memory database with the same interface: transactions run one at a time and
  // roll back when fn throws. Used where IndexedDB is missing and by the node tests.
  function openMemory() {
    const data = { notes: new Map(), queue: new Map(), state: new Map(), keys: new Map() };
    const keyPaths = { notes: 'id', queue: 'id', state: 'key', keys: 'id' };
    let nextQueueID = 1;
    let chain = Promise.resolve();
    let closed = false;
    const clone = (value) => (value === undefined ? undefined : structuredClone(value));

    function memoryStore(name) {
      const map = data[name];
      const keyPath = keyPaths[name];
      const sorted = () => Array.from(map.keys()).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      return Object.freeze({
        get: async (key) => clone(map.get(key)),
        put: async (value) => {
          const copy = clone(value);
          if (name === 'queue' && copy[keyPath] === undefined) copy[keyPath] = nextQueueID++;
          if (name === 'queue') nextQueueID = Math.max(nextQueueID, copy[keyPath] + 1);
          map.set(copy[keyPath], copy);
          return copy[keyPath];
        },
        add: async (value) => {
          const copy = clone(value);
          if (name === 'queue' && copy[keyPath] === undefined) copy[keyPath] = nextQueueID++;
          if (map.has(copy[keyPath])) throw new DOMException('key exists', 'ConstraintError');
          map.set(copy[keyPath], copy);
          return copy[keyPath];
        },
        delete: async (key) => {
          map.delete(key);
        },
        clear: async () => map.clear(),
        getAll: async () => sorted().map((key) => clone(map.get(key))),
        getAllKeys: async () => sorted(),
        count: async () => map.size,
        getAllWithPrefix: async (prefix) => sorted()
          .filter((k) => typeof k === 'string' && k.startsWith(prefix)).map((k) => clone(map.get(k))),
        getAllByIndex: async (index, key) =>
          sorted().map((k) => map.get(k)).filter((v) => v[index] === key).map(clone),
        // In index order, ties in key order, as an index lists them; a record without the
        // indexed field is not in the index.
        firstByIndex: async (index, count) => sorted().map((k) => map.get(k))
          .filter((v) => v[index] !== undefined)
          .sort((a, b) => (a[index] < b[index] ? -1 : a[index] > b[index] ? 1 : 0))
          .slice(0, count).map(clone),
      });
    }

    function run(storeNames, mode, fn) {
      const names = Array.isArray(storeNames) ? storeNames : [storeNames];
      const step = chain.then(async () => {
        if (closed) throw new DOMException('the local database is closed', 'InvalidStateError');
        const saved = {};
        for (const name of names) saved[name] = new Map(data[name]);
        const savedNext = nextQueueID;
        const stores = {};
        for (const name of names) stores[name] = memoryStore(name);
        try {
          return await fn(stores);
        } catch (err) {
          for (const name of names) data[name] = saved[name];
          nextQueueID = savedNext;
          throw err;
        }
      });
      chain = step.catch(() => {});
      return step;
    }

    return Object.freeze({
      run,
      close() {
        closed = true;
      },
      memory: true,
    });
  }

  const TarnIndexedDB = Object.freeze({
    NAME,
    VERSION,
    STORES,
    open,
    openMemory,
  });
  global.TarnIndexedDB = TarnIndexedDB;
})(globalThis);
