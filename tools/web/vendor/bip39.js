// Entry of static/vendor/bip39.min.js: BIP39 mnemonics with the English word list only,
// as the frozen global `bip39`. Only the English list is imported, so the others stay
// out of the bundle.
import {
  entropyToMnemonic,
  generateMnemonic,
  mnemonicToEntropy,
  mnemonicToSeed,
  mnemonicToSeedSync,
  validateMnemonic,
} from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';

globalThis.bip39 = Object.freeze({
  wordlist,
  entropyToMnemonic,
  generateMnemonic,
  mnemonicToEntropy,
  mnemonicToSeed,
  mnemonicToSeedSync,
  validateMnemonic,
});
