// TarnVaultRecovery: the recovery key: 32 random bytes shown as the 24 English BIP39
// words of those bytes (the entropy itself is the key; no BIP39 seed is ever made), what
// a user may type to give it back, and the text file a new key is saved as.
//
// The word list library (the page's `bip39` global, loaded on demand) is passed in, so
// this module can be tested alone.
(function (global) {
  'use strict';

  const KEY_BYTES = 32;
  const WORDS = 24;
  const MESSAGES = Object.freeze({
    enterWords: 'Enter the 24 words from your recovery key.',
  });
  const FILE_PREFIX = 'tarn-recovery-key-';
  const FILE_HEADER = ['Tarn recovery key',
    'Keep this file private. Anyone with these words can unlock your notes.', ''];

  const Bytes = () => global.TarnVaultBytes;
  const refuse = () => new (Bytes().TarnVaultError)(MESSAGES.enterWords, 'vault_recovery_format');

  const generate = (crypto) => Bytes().random(crypto, KEY_BYTES);

  // bip39: {entropyToMnemonic, mnemonicToEntropy, wordlist}.
  function words(bip39, key) {
    if (!(key instanceof Uint8Array) || key.length !== KEY_BYTES) throw refuse();
    return bip39.entropyToMnemonic(key, bip39.wordlist).split(' ');
  }

  // The key bytes from what the user typed: the 24 words (any case, any run of white
  // space between them, checked against the checksum) or the 43-character base64url text
  // older keys were shown as. Anything else is refused with the one message.
  function parse(bip39, input) {
    const trimmed = typeof input === 'string' ? input.trim() : '';
    const compact = Bytes().decodeExact(trimmed, KEY_BYTES);
    if (compact && trimmed.length === 43) return compact;
    const phrase = trimmed.toLowerCase().split(/\s+/).filter(Boolean);
    if (phrase.length !== WORDS) throw refuse();
    let entropy;
    try {
      entropy = bip39.mnemonicToEntropy(phrase.join(' '), bip39.wordlist);
    } catch {
      throw refuse();
    }
    if (!(entropy instanceof Uint8Array) || entropy.length !== KEY_BYTES) throw refuse();
    return entropy;
  }

  const two = (n) => String(n).padStart(2, '0');

  // "tarn-recovery-key-" + local year, month, day, hour and minute + ".txt".
  function fileName(date) {
    return FILE_PREFIX + String(date.getFullYear()).padStart(4, '0') + two(date.getMonth() + 1) +
      two(date.getDate()) + two(date.getHours()) + two(date.getMinutes()) + '.txt';
  }

  function fileText(list) {
    const lines = FILE_HEADER.concat(list.map((word, i) => (i + 1) + '. ' + word));
    return lines.join('\n') + '\n';
  }

  // The confirmation of a new key: every word retyped in order. feed(index, typed) says
  // whether the word at index was typed right; typed words are compared trimmed and
  // lower-cased, as the sign-in form reads them.
  function confirmation(list) {
    let position = 0;
    return Object.freeze({
      position: () => position,
      done: () => position >= list.length,
      feed(typed) {
        if (position >= list.length) return true;
        const ok = String(typed || '').trim().toLowerCase() === list[position];
        if (ok) position++;
        return ok;
      },
    });
  }

  const TarnVaultRecovery = Object.freeze({
    KEY_BYTES,
    MESSAGES,
    generate,
    words,
    parse,
    fileName,
    fileText,
    confirmation,
  });
  global.TarnVaultRecovery = TarnVaultRecovery;
})(globalThis);
