// node --test web/js: the recovery key as words: the BIP39 vectors, what the sign-in form
// accepts and refuses, the saved file and the word-by-word confirmation.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const { webcrypto } = require('node:crypto');

const { TarnVaultRecovery: Recovery, TarnVaultBytes: Bytes } =
  require('../testing/load.js').load('vault/recovery.js');

const vectors = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'tests',
  'vault-ref', 'vectors', 'bip39-english-32-byte.json'), 'utf8')).vectors;
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// The page's bip39 global, as the vendored bundle makes it.
async function bip39() {
  const lib = await import('@scure/bip39');
  const { wordlist } = await import('@scure/bip39/wordlists/english.js');
  return Object.assign({ wordlist }, lib);
}

test('BIP39 English vectors with 32 bytes of entropy, both ways', async () => {
  const lib = await bip39();
  for (const v of vectors.filter((x) => x.valid)) {
    const entropy = new Uint8Array(Buffer.from(v.entropy, 'hex'));
    assert.strictEqual(Recovery.words(lib, entropy).join(' '), v.mnemonic);
    assert.strictEqual(hex(Recovery.parse(lib, v.mnemonic)), v.entropy);
  }
});

test('typed recovery keys: loose spacing and capitals pass; anything else is refused',
  async () => {
    const lib = await bip39();
    const v = vectors.find((x) => x.valid && x.entropy.startsWith('8080'));
    const words = v.mnemonic.split(' ');
    const entropy = Buffer.from(v.entropy, 'hex');
    const accepted = [
      words.join(' ').toUpperCase(),
      '  ' + words.join('  \n\t ') + '\n',
      words.map((w, i) => (i % 2 ? w : w[0].toUpperCase() + w.slice(1))).join(' '),
      Buffer.from(entropy).toString('base64url'),
      ' ' + Buffer.from(entropy).toString('base64url') + '\n',
    ];
    for (const input of accepted) {
      assert.strictEqual(hex(Recovery.parse(lib, input)), v.entropy, JSON.stringify(input));
    }
    const swapped = words.slice();
    [swapped[0], swapped[1]] = [swapped[1], swapped[0]];
    const refused = [
      vectors.find((x) => !x.valid).mnemonic, // bad checksum
      swapped.join(' '),
      words.slice(0, 23).join(' '),
      words.concat('abandon').join(' '),
      words.slice(0, 23).concat('tarnish').join(' '), // not in the list
      Buffer.from(entropy.subarray(0, 31)).toString('base64url'),
      Buffer.from(entropy).toString('base64'), // standard alphabet or padding
      '',
      null,
    ];
    for (const input of refused) {
      assert.throws(() => Recovery.parse(lib, input),
        { message: 'Enter the 24 words from your recovery key.' }, String(input));
    }
    // 12 valid words (128 bits) are a real mnemonic, but not a recovery key.
    const twelve = lib.entropyToMnemonic(new Uint8Array(16), lib.wordlist);
    assert.throws(() => Recovery.parse(lib, twelve), { message: /24 words/ });
  });

test('the saved file: its name from the local time, its exact lines', async () => {
  const lib = await bip39();
  const key = Recovery.generate(webcrypto);
  assert.strictEqual(key.length, 32);
  const words = Recovery.words(lib, key);
  assert.strictEqual(words.length, 24);
  assert.strictEqual(Recovery.fileName(new Date(2024, 0, 5, 7, 3, 59)),
    'tarn-recovery-key-202401050703.txt');
  const lines = Recovery.fileText(words).split('\n');
  assert.deepStrictEqual(lines.slice(0, 4), ['Tarn recovery key',
    'Keep this file private. Anyone with these words can unlock your notes.', '',
    '1. ' + words[0]]);
  assert.strictEqual(lines[26], '24. ' + words[23]);
  assert.strictEqual(lines[27], '');
  assert.strictEqual(lines.length, 28);
  assert.strictEqual(Bytes.equal(Recovery.parse(lib, words.join(' ')), key), true);
});

test('confirmation takes the words one at a time, in order', () => {
  const list = ['alpha', 'bravo', 'charlie'];
  const confirm = Recovery.confirmation(list);
  assert.strictEqual(confirm.feed('bravo'), false);
  assert.strictEqual(confirm.position(), 0);
  assert.strictEqual(confirm.feed(' Alpha '), true);
  assert.strictEqual(confirm.feed('bravo'), true);
  assert.strictEqual(confirm.done(), false);
  assert.strictEqual(confirm.feed('charlie'), true);
  assert.strictEqual(confirm.done(), true);
});
