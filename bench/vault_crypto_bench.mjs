// Vault cryptography in headless Chromium, in the application's own page and modules:
//  - Argon2id at the parameters of new passwords (19456 KiB, 2 iterations) in the app's
//    one-shot worker, beside libsodium's crypto_pwhash run directly in Node on this
//    machine: at sign-in (the worker was started while the password was typed, as the
//    sign-in form does) and cold (the worker starts and loads the library at the click);
//    and the longest main-thread task while the page derives (target: none over 200 ms);
//  - opening 500 note summaries through the app's envelope codec (context, decoding,
//    decryption, JSON, checks), beside 500 bare WebCrypto AES-GCM decryptions of the same
//    ciphertexts with everything decoded beforehand.
// Prints "bench NAME VALUE UNIT [ratio R]" lines.
// Run: TARN_BINARY=build/src/tarn node bench/vault_crypto_bench.mjs
import sodiumModule from 'libsodium-wrappers-sumo';
import { startServer, removeDir, launchBrowser, newDevice } from '../tests/browser/harness.mjs';

const RUNS = Number(process.env.RUNS || 7);
const ROUNDS = Number(process.env.ROUNDS || 15);
const KDF = { algorithm: 'argon2id13', memoryKiB: 19456, iterations: 2 };
const PASSWORD = 'a password of a usual length, 2024';

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (name, value, unit, ratio) => console.log(`bench ${name} ${value.toFixed(2)} ${unit}` +
  (ratio === undefined ? '' : ` ratio ${ratio.toFixed(2)}`));

async function nodeArgon2(salt) {
  await sodiumModule.ready;
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    sodiumModule.crypto_pwhash(32, PASSWORD, salt, KDF.iterations, KDF.memoryKiB * 1024,
      sodiumModule.crypto_pwhash_ALG_ARGON2ID13);
    times.push(performance.now() - start);
  }
  return median(times);
}

// In the page: RUNS derivations through the app's worker, and every long task meanwhile.
// ahead: the worker is started (with the parameters, as the sign-in form does) a second
// before the derivation is asked for.
function pageArgon2([kdf, password, runs, ahead]) {
  return new Promise((resolve) => {
    const longTasks = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longTasks.push(entry.duration);
    });
    observer.observe({ type: 'longtask', buffered: false });
    (async () => {
      const times = [];
      for (let i = 0; i < runs; i++) {
        const worker = ahead ? TarnVaultKDF.spawn({ Worker, kdf }) : null;
        if (ahead) await new Promise((r) => setTimeout(r, 1000));
        const start = performance.now();
        const root = await TarnVaultKDF.deriveInWorker({ Worker, worker }, password, kdf);
        times.push(performance.now() - start);
        root.fill(0);
      }
      // Long-task entries arrive after their task: give them a moment.
      await new Promise((r) => setTimeout(r, 200));
      observer.disconnect();
      resolve({ times, longest: Math.max(0, ...longTasks) });
    })();
  });
}

// In the page: whether a long task is seen at all (a 120 ms busy task must be), so that
// "no long task" means something.
function longTasksObservable() {
  return new Promise((resolve) => {
    const seen = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) seen.push(entry.duration);
    });
    observer.observe({ type: 'longtask', buffered: false });
    setTimeout(() => {
      const end = performance.now() + 120;
      while (performance.now() < end) { /* busy */ }
      setTimeout(() => {
        observer.disconnect();
        resolve(seen.some((d) => d >= 100));
      }, 200);
    }, 0);
  });
}

// In the page: 500 summaries sealed by the app, then opened ROUNDS times by the app and by
// bare AES-GCM calls over the same bytes.
async function pageSummaries(rounds) {
  const keys = TarnVaultKeys.create(crypto.subtle);
  const codec = TarnVaultEnvelope.create({ subtle: crypto.subtle, crypto });
  const vaultID = TarnVaultBytes.toBase64url(crypto.getRandomValues(new Uint8Array(16)));
  const vault = { vaultID, epoch: 1 };
  const held = await keys.vaultKeys(await keys.importSecret(
    crypto.getRandomValues(new Uint8Array(32))), vaultID);
  const notes = [];
  for (let i = 0; i < 500; i++) {
    const title = 'Meeting notes ' + i + ' — ' + 'project '.repeat(i % 12);
    const tags = ['work', 'ideas', 'home', 'reading'].slice(0, i % 4).join(',');
    const id = 'note' + i.toString(16).padStart(30, '0');
    const { summary } = await codec.sealNote(held, vault, { id, title, tags, content: '' });
    notes.push({ id, epoch: 1, summary });
  }
  // The floor's inputs, decoded once: nonce, ciphertext and associated data as bytes.
  const bare = notes.map((n) => ({
    iv: TarnVaultBytes.fromBase64url(n.summary.nonce),
    data: TarnVaultBytes.fromBase64url(n.summary.ciphertext),
    aad: TarnVaultBytes.context(TarnVaultEnvelope.summaryContext(vaultID, n.id, 1)),
  }));
  const app = [];
  const floor = [];
  const timed = async (list, run) => {
    const start = performance.now();
    await run();
    list.push(performance.now() - start);
  };
  const runFloor = () => timed(floor, () => Promise.all(bare.map((b) => crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: b.iv, additionalData: b.aad, tagLength: 128 }, held.summary,
    b.data))));
  const runApp = () => timed(app, () => Promise.all(notes.map((n) => codec.openNote(held, vault,
    n))));
  // Alternating which goes first, so neither always follows the other's garbage.
  for (let r = 0; r < rounds; r++) {
    if (r % 2) {
      await runFloor();
      await runApp();
    } else {
      await runApp();
      await runFloor();
    }
  }
  return { app, floor };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const { page } = await newDevice(browser, server.origin);
  await page.goto('/');
  await page.locator('#login-screen').waitFor({ state: 'visible' });

  const salt = crypto.getRandomValues(new Uint8Array(16));
  const kdf = Object.assign({ salt: Buffer.from(salt).toString('base64url') }, KDF);
  const floorArgon = await nodeArgon2(salt);
  // One derivation first, so the library is in the HTTP cache as on any later sign-in.
  await page.evaluate(pageArgon2, [kdf, PASSWORD, 1, false]);
  const signIn = await page.evaluate(pageArgon2, [kdf, PASSWORD, RUNS, true]);
  const cold = await page.evaluate(pageArgon2, [kdf, PASSWORD, RUNS, false]);
  line('vault_argon2id_19mib_chromium_signin', median(signIn.times), 'ms',
    median(signIn.times) / floorArgon);
  line('vault_argon2id_19mib_chromium_cold_worker', median(cold.times), 'ms',
    median(cold.times) / floorArgon);
  line('vault_argon2id_19mib_node_libsodium', floorArgon, 'ms');
  if (!(await page.evaluate(longTasksObservable))) {
    console.log('# long tasks cannot be observed in this browser: no figure');
  } else {
    line('vault_argon2id_main_thread_longest_task', Math.max(signIn.longest, cold.longest), 'ms');
  }

  const summaries = await page.evaluate(pageSummaries, ROUNDS);
  const app = median(summaries.app);
  const floor = median(summaries.floor);
  line('vault_open_500_summaries', app, 'ms', app / floor);
  line('vault_bare_aes_gcm_500_decryptions', floor, 'ms');
} finally {
  await browser.close();
  await server.stop();
  removeDir(server.dir);
}
