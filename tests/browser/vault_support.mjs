// Pieces of the vault's browser tests: a server whose database holds the reference
// fixtures' vault row (written while the server is stopped, then restarted on the same
// port and directory), and direct access to a device's local database, to plant what a
// device would have kept (cached wraps, a half-converted copy) and to read back what the
// app really stored.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer } from './harness.mjs';

export const fixtures = JSON.parse(readFileSync(new URL('../vault-ref/fixtures/vault.json',
  import.meta.url), 'utf8'));

const sqlText = (value) => "'" + String(value).replace(/'/g, "''") + "'";

// Stops env's server, writes the vault row of set (fixtures.vault or fixtures.reset) in
// mode, and starts the server again on the same port and data.
export async function seedVault(env, { set = fixtures.vault, mode = 'encrypted' } = {}) {
  const { dir, port } = env.server;
  await env.server.stop();
  const sql = 'DELETE FROM vault_config; INSERT INTO vault_config (id, mode, vault_id, ' +
    'kdf_salt, kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, wrapped_key, ' +
    'wrapped_recovery_key, epoch) VALUES (1, ' + [sqlText(mode), sqlText(set.vault_id),
    sqlText(set.kdf.salt), set.kdf.memoryKiB, set.kdf.iterations, "X'" + set.auth_hash_hex + "'",
    "X'" + set.recovery_hash_hex + "'", sqlText(JSON.stringify(set.wrapped_key)),
    sqlText(JSON.stringify(set.wrapped_recovery_key)), set.epoch].join(', ') + ');';
  const run = spawnSync('sqlite3', [path.join(dir, 'tarn.db'), sql], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error('sqlite3: ' + run.stderr);
  env.server = await startServer({ dir, port });
  return env.server;
}

// Runs steps in one transaction against the app's local database in the page, creating
// its stores when the app never ran on this origin. Each step is [store, "put", record],
// [store, "get", key], [store, "clear"] or [store, "getAll"]; resolves to the results of
// the steps. (Plain data,
// not functions: the page's security policy forbids evaluating code.)
export async function localDatabase(page, steps) {
  return page.evaluate(async (list) => {
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('tarn-offline', 5);
      open.onupgradeneeded = () => {
        const d = open.result;
        if (!d.objectStoreNames.contains('notes')) d.createObjectStore('notes', { keyPath: 'id' });
        if (!d.objectStoreNames.contains('queue')) {
          const q = d.createObjectStore('queue', { keyPath: 'id', autoIncrement: true });
          q.createIndex('note_id', 'note_id');
          q.createIndex('client_sequence', 'client_sequence');
        }
        if (!d.objectStoreNames.contains('state')) d.createObjectStore('state', { keyPath: 'key' });
        if (!d.objectStoreNames.contains('keys')) d.createObjectStore('keys', { keyPath: 'id' });
      };
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const tx = db.transaction(['notes', 'queue', 'state', 'keys'], 'readwrite');
    const results = list.map(([store, op, value]) => new Promise((resolve, reject) => {
      const target = tx.objectStore(store);
      const request = op === 'put' ? target.put(value) : op === 'get' ? target.get(value)
        : target[op]();
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    }));
    const values = await Promise.all(results);
    await new Promise((resolve) => {
      tx.oncomplete = resolve;
    });
    db.close();
    return values;
  }, steps);
}

// The records of one store as the database holds them.
export async function rawStore(page, name) {
  return (await localDatabase(page, [[name, 'getAll']]))[0];
}

// What a device keeps after one online sign-in: the bootstrap and both wraps.
export function cachedKeys(bootstrap, set = fixtures.vault) {
  return [{ id: 'bootstrap', value: bootstrap }, { id: 'wrappers', vault_id: set.vault_id,
    epoch: set.epoch, wrapped_key: set.wrapped_key, wrapped_recovery_key: set.wrapped_recovery_key }];
}
