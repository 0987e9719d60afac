// TarnAPIClient: the server's JSON API as functions, on top of TarnHTTP.
//
// Sign-in generations: each POST /api/login bumps a counter, and every request notes the
// value it started under. When a request from before the latest sign-in comes back 401,
// the error gets the code "authentication_superseded" and nothing else happens: an old
// cookie's late refusal must not sign the user out again. A 401 on a current request
// goes to onUnauthorized, except for login and logout, where a 401 is simply the answer.
//
// Sync requests (option sync: true) are tracked so they can all be aborted at once
// (sign-out, database change, hidden tab); onSyncActivity(count) hears how many run.
//
// While vaultProtocol() says the vault is encrypted, every request under /api/ except the
// vault's own routes carries "X-Tarn-Vault-Protocol: 1": the server refuses note routes
// without it, so an app that cannot handle envelopes never receives or sends them.
(function (global) {
  'use strict';

  const NOTE_ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;
  const DEVICE_ID_PATTERN = /^[0-9A-Fa-f]{32}$/;
  // Steps that copy or rewrite whole stores on the server (a backup, the cutover, an
  // archive) may take minutes on a large vault.
  const LONG_TIMEOUT_MS = 600000;

  const needsVaultProtocol = (url) => url.startsWith('/api/') && !url.startsWith('/api/vault/');

  function create({ http, onUnauthorized, onSyncActivity, instanceID, vaultProtocol }) {
    let generation = 0;
    const syncControllers = new Set();

    function syncActivity() {
      if (onSyncActivity) onSyncActivity(syncControllers.size);
    }

    async function call(method, url, options = {}) {
      const startedIn = generation;
      const headers = Object.assign({}, options.headers || {});
      if (needsVaultProtocol(url) && vaultProtocol && vaultProtocol()) {
        headers['X-Tarn-Vault-Protocol'] = '1';
      }
      let controller = null;
      let signal = options.signal;
      if (options.sync) {
        controller = new AbortController();
        if (signal) {
          if (signal.aborted) controller.abort();
          else signal.addEventListener('abort', () => controller.abort(), { once: true });
        }
        signal = controller.signal;
        syncControllers.add(controller);
        syncActivity();
      }
      try {
        return await http.request(method, url, {
          body: options.body,
          headers,
          timeout: options.timeout,
          signal,
        });
      } catch (err) {
        if (err && err.status === 401 && !options.authAnswer) {
          if (startedIn !== generation) {
            err.code = 'authentication_superseded';
            err.superseded = true;
          } else if (onUnauthorized) {
            onUnauthorized(err);
          }
        }
        throw err;
      } finally {
        if (controller) {
          syncControllers.delete(controller);
          syncActivity();
        }
      }
    }

    const data = (promise) => promise.then((reply) => reply.data);

    function abortSync() {
      for (const controller of Array.from(syncControllers)) controller.abort();
    }

    function login(body) {
      generation++;
      return data(call('POST', '/api/login', { body, authAnswer: true }));
    }

    function push(body, options = {}) {
      const headers = {};
      const known = instanceID ? instanceID() : '';
      if (known) headers['X-Tarn-Instance-ID'] = known;
      return data(call('POST', '/api/sync/push', Object.assign({ body, headers, sync: true },
        options)));
    }

    function getNote(id, options = {}) {
      if (!NOTE_ID_PATTERN.test(id)) return Promise.reject(new Error('invalid note id'));
      return data(call('GET', '/api/notes/' + encodeURIComponent(id), options));
    }

    // A note that the server reports missing (404) resolves to null.
    async function getNoteOrNull(id, options = {}) {
      try {
        return await getNote(id, options);
      } catch (err) {
        if (err && err.status === 404) return null;
        throw err;
      }
    }

    function bulkNotes(ids, options = {}) {
      const query = ids.map(encodeURIComponent).join(',');
      return data(call('GET', '/api/sync/notes?ids=' + query, options));
    }

    function syncChanges(since, limit, options = {}) {
      return data(call('GET', '/api/sync?since=' + since + '&limit=' + limit, options));
    }

    function signOutDevice(id) {
      if (!DEVICE_ID_PATTERN.test(id)) return Promise.reject(new Error('invalid device'));
      return data(call('DELETE', '/api/devices/' + id));
    }

    return Object.freeze({
      call,
      abortSync,
      generation: () => generation,
      bootstrap: (options = {}) => data(call('GET', '/api/vault/bootstrap',
        Object.assign({ authAnswer: true }, options))),
      login,
      logout: (options = {}) => data(call('POST', '/api/logout',
        Object.assign({ authAnswer: true }, options))),
      check: (options = {}) => data(call('GET', '/api/check', options)),
      getPrefs: (options = {}) => data(call('GET', '/api/prefs', options)),
      devices: () => data(call('GET', '/api/devices')),
      signOutDevice,
      listNotes: (options = {}) => data(call('GET', '/api/notes', options)),
      searchNotes: (q, options = {}) => data(call('GET', '/api/search?q=' + encodeURIComponent(q),
        options)),
      getNote,
      getNoteOrNull,
      bulkNotes,
      syncChanges,
      push,
      vaultKeys: (options = {}) => data(call('GET', '/api/vault/keys', options)),
      // A 401 here is the answer (a wrong current credential), not a lost session.
      changeVaultCredentials: (body, options = {}) => data(call('POST', '/api/vault/credentials',
        Object.assign({ body, authAnswer: true }, options))),
      verifySetupPassword: (password, options = {}) => data(call('POST',
        '/api/vault/setup/verify-password', Object.assign({ body: { password } }, options))),
      // The migration to an encrypted vault, one step per route.
      migrationStart: (body, options = {}) => data(call('POST', '/api/vault/migration/start',
        Object.assign({ body, timeout: LONG_TIMEOUT_MS }, options))),
      migrationStatus: (options = {}) => data(call('GET', '/api/vault/migration/status',
        options)),
      migrationNext: (after = '', options = {}) => data(call('GET',
        '/api/vault/migration/next' + (after ? '?after=' + encodeURIComponent(after) : ''),
        options)),
      migrationStage: (body, options = {}) => data(call('POST', '/api/vault/migration/stage',
        Object.assign({ body, timeout: 60000 }, options))),
      migrationStaged: (id, options = {}) => NOTE_ID_PATTERN.test(id)
        ? data(call('GET', '/api/vault/migration/staged/' + encodeURIComponent(id), options))
        : Promise.reject(new Error('invalid note id')),
      migrationVerify: (body, options = {}) => data(call('POST', '/api/vault/migration/verify',
        Object.assign({ body }, options))),
      migrationCommit: (options = {}) => data(call('POST', '/api/vault/migration/commit',
        Object.assign({ timeout: LONG_TIMEOUT_MS }, options))),
      // No session needed, and a 401 is a wrong server password, not a lost session.
      resetVault: (body, options = {}) => data(call('POST', '/api/vault/reset',
        Object.assign({ body, authAnswer: true, timeout: LONG_TIMEOUT_MS }, options))),
    });
  }

  const TarnAPIClient = Object.freeze({ create });
  global.TarnAPIClient = TarnAPIClient;
})(globalThis);
