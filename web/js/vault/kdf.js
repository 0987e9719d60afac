// TarnVaultKDF: the master root: Argon2id (version 1.3, one lane, 32 bytes) of the
// encryption password, run by libsodium in a dedicated worker that lives for one
// derivation.
//
// The parameter and password checks run on both sides of the worker: on the page, so a
// bad bootstrap is refused before any worker starts, and in the worker itself, which
// must not trust its messages either. The worker loads this same file.
(function (global) {
  'use strict';

  const ALGORITHM = 'argon2id13';
  const MIN_MEMORY_KIB = 19456;
  const MAX_MEMORY_KIB = 262144;
  const MIN_ITERATIONS = 2;
  const MAX_ITERATIONS = 10;
  const SALT_BYTES = 16;
  const ROOT_BYTES = 32;
  const MAX_PASSWORD_CHARACTERS = 1024;
  // New vaults and new passwords.
  const DEFAULTS = Object.freeze({ algorithm: ALGORITHM, memoryKiB: MIN_MEMORY_KIB,
    iterations: MIN_ITERATIONS });
  const WORKER_URL = '/js/workers/argon2-worker.js';
  const MESSAGES = Object.freeze({
    weakParameters: 'unsupported or weak vault KDF parameters',
    invalidPassword: 'invalid password',
    workerFailed: 'key derivation failed',
  });

  const Bytes = () => global.TarnVaultBytes;
  const inRange = (n, low, high) => Number.isInteger(n) && n >= low && n <= high;

  // The bootstrap's kdf object as numbers and salt bytes; throws for anything this app
  // will not derive with.
  function checkParams(kdf) {
    const salt = kdf && typeof kdf === 'object' ? Bytes().decodeExact(kdf.salt, SALT_BYTES)
      : null;
    if (!salt || kdf.algorithm !== ALGORITHM ||
        !inRange(kdf.memoryKiB, MIN_MEMORY_KIB, MAX_MEMORY_KIB) ||
        !inRange(kdf.iterations, MIN_ITERATIONS, MAX_ITERATIONS)) {
      throw new (Bytes().TarnVaultError)(MESSAGES.weakParameters, 'vault_kdf_unsupported');
    }
    return { salt, memoryKiB: kdf.memoryKiB, iterations: kdf.iterations };
  }

  // Characters are counted as code points, so the limit means the same in every script.
  function checkPassword(password) {
    let count = 0;
    if (typeof password === 'string') {
      for (const _ of password) if (++count > MAX_PASSWORD_CHARACTERS) break;
    }
    if (typeof password !== 'string' || count > MAX_PASSWORD_CHARACTERS) {
      throw new (Bytes().TarnVaultError)(MESSAGES.invalidPassword, 'vault_invalid_password');
    }
  }

  // New KDF parameters for a new password: a fresh salt and the default costs.
  function newParams(crypto) {
    return Object.assign({}, DEFAULTS,
      { salt: Bytes().toBase64url(Bytes().random(crypto, SALT_BYTES)) });
  }

  // The derivation itself, on a ready libsodium (inside the worker, or in tests).
  function deriveRoot(sodium, password, kdf) {
    checkPassword(password);
    const { salt, memoryKiB, iterations } = checkParams(kdf);
    const secret = Bytes().utf8(password);
    try {
      return sodium.crypto_pwhash(ROOT_BYTES, secret, salt, iterations, memoryKiB * 1024,
        sodium.crypto_pwhash_ALG_ARGON2ID13);
    } finally {
      Bytes().wipe(secret);
    }
  }

  // A worker started ahead of its derivation (while the user types), so loading the
  // library does not add to the wait after "Sign in". It still serves one derivation.
  // Given the parameters the derivation will use, it also runs a throw-away pass at that
  // memory size meanwhile: a fresh library instance pays for growing its memory and
  // compiling its hot code on its first derivation, which otherwise doubles the wait.
  function spawn({ Worker, url = WORKER_URL, kdf = null }) {
    const worker = new Worker(url);
    if (kdf) worker.postMessage({ warm: kdf });
    return worker;
  }

  // The throw-away pass: one iteration at the memory of kdf (checked like any other),
  // over a fixed input. Nothing of it is secret or kept.
  function warmUp(sodium, kdf) {
    const { memoryKiB } = checkParams(kdf);
    const out = sodium.crypto_pwhash(ROOT_BYTES, Bytes().utf8('warm-up'),
      new Uint8Array(SALT_BYTES), 1, memoryKiB * 1024, sodium.crypto_pwhash_ALG_ARGON2ID13);
    Bytes().wipe(out);
  }

  // Runs one derivation in a fresh worker (or the spawned one given) and ends the worker
  // whatever happens. Resolves to the 32 root bytes, which the caller wipes once it has
  // imported them.
  function deriveInWorker({ Worker, url = WORKER_URL, worker: spawned = null }, password, kdf) {
    try {
      checkPassword(password);
      checkParams(kdf);
    } catch (err) {
      if (spawned) spawned.terminate();
      throw err;
    }
    return new Promise((resolve, reject) => {
      let worker = spawned;
      try {
        if (!worker) worker = new Worker(url);
      } catch (err) {
        reject(new (Bytes().TarnVaultError)(MESSAGES.workerFailed, 'vault_kdf_failed'));
        return;
      }
      const finish = (fn, value) => {
        worker.terminate();
        fn(value);
      };
      worker.onmessage = (event) => {
        const data = event.data || {};
        if (data.root instanceof Uint8Array && data.root.length === ROOT_BYTES) {
          finish(resolve, data.root);
          return;
        }
        finish(reject, new (Bytes().TarnVaultError)(data.error || MESSAGES.workerFailed,
          data.code || 'vault_kdf_failed'));
      };
      worker.onerror = (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        finish(reject, new (Bytes().TarnVaultError)(MESSAGES.workerFailed, 'vault_kdf_failed'));
      };
      worker.postMessage({ password, kdf });
    });
  }

  // The worker's side: one message in, the root (transferred) or an error out. A warm-up
  // request before it gets no answer at all, failed or not.
  function serveWorker(scope) {
    scope.onmessage = async (event) => {
      const { password, kdf, warm } = event.data || {};
      if (warm) {
        try {
          await scope.sodium.ready;
          warmUp(scope.sodium, warm);
        } catch {
          // Only time is lost: the derivation itself checks and reports.
        }
        return;
      }
      try {
        await scope.sodium.ready;
        const root = deriveRoot(scope.sodium, password, kdf);
        scope.postMessage({ root }, [root.buffer]);
      } catch (err) {
        const known = err && err.name === 'TarnVaultError';
        scope.postMessage({ error: known ? err.message : MESSAGES.workerFailed,
          code: known ? err.code : 'vault_kdf_failed' });
      }
    };
  }

  const TarnVaultKDF = Object.freeze({
    MIN_MEMORY_KIB,
    MIN_ITERATIONS,
    DEFAULTS,
    WORKER_URL,
    MESSAGES,
    checkParams,
    checkPassword,
    newParams,
    deriveRoot,
    spawn,
    deriveInWorker,
    serveWorker,
  });
  global.TarnVaultKDF = TarnVaultKDF;
})(globalThis);
