// TarnVaultBytes: the byte-level helpers every vault module shares: strict unpadded
// base64url, strict UTF-8, the compact JSON contexts used as associated data, comparison
// without an early exit, wiping, and the vault's error values.
//
// The decoder is strict on purpose: the server refuses padding, the standard alphabet and
// non-zero unused bits, so a value this side accepted but the server refused (or the other
// way round) would make a vault that only opens on one of them.
(function (global) {
  'use strict';

  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const LOOKUP = (() => {
    const table = new Int16Array(128).fill(-1);
    for (let i = 0; i < ALPHABET.length; i++) table[ALPHABET.charCodeAt(i)] = i;
    return table;
  })();

  // A vault failure: `code` tells the kinds apart for callers, `attention` marks it as
  // something retrying will not mend (the sync pauses on it instead of backing off).
  class TarnVaultError extends Error {
    constructor(message, code = 'vault_error') {
      super(message);
      this.name = 'TarnVaultError';
      this.code = code;
      this.kind = 'vault';
      this.attention = true;
    }
  }

  function toBase64url(bytes) {
    let out = '';
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] +
        ALPHABET[n & 63];
    }
    const rest = bytes.length - i;
    if (rest === 1) {
      const n = bytes[i] << 16;
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63];
    } else if (rest === 2) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63];
    }
    return out;
  }

  // The bytes of an unpadded base64url text, or null when the text is not exactly that.
  function fromBase64url(text) {
    if (typeof text !== 'string' || text.length % 4 === 1) return null;
    const values = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      const value = code < 128 ? LOOKUP[code] : -1;
      if (value < 0) return null;
      values[i] = value;
    }
    const tail = text.length % 4;
    // The unused low bits of the last character must be zero, so each byte string has
    // exactly one spelling.
    if (tail === 2 && (values[text.length - 1] & 15) !== 0) return null;
    if (tail === 3 && (values[text.length - 1] & 3) !== 0) return null;
    const out = new Uint8Array(Math.floor((text.length * 3) / 4));
    let o = 0;
    let i = 0;
    for (; i + 3 < text.length; i += 4) {
      const n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3];
      out[o++] = n >> 16;
      out[o++] = (n >> 8) & 255;
      out[o++] = n & 255;
    }
    if (tail === 2) {
      out[o++] = ((values[i] << 18) | (values[i + 1] << 12)) >> 16;
    } else if (tail === 3) {
      const n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6);
      out[o++] = n >> 16;
      out[o++] = (n >> 8) & 255;
    }
    return out;
  }

  // fromBase64url that must give exactly `length` bytes.
  function decodeExact(text, length) {
    const bytes = fromBase64url(text);
    return bytes && bytes.length === length ? bytes : null;
  }

  const encoder = new TextEncoder();
  const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

  const utf8 = (text) => encoder.encode(text);

  // Strict: malformed UTF-8 is an error, never a replacement character.
  function fromUTF8(bytes) {
    return strictDecoder.decode(bytes);
  }

  // The associated data of a context: the UTF-8 bytes of the array as compact JSON.
  function context(elements) {
    return utf8(JSON.stringify(elements));
  }

  // Equal length and equal bytes, examining every byte whatever the first difference.
  function equal(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
    return diff === 0;
  }

  function wipe(...buffers) {
    for (const bytes of buffers) if (bytes && typeof bytes.fill === 'function') bytes.fill(0);
  }

  function random(crypto, length) {
    const bytes = new Uint8Array(length);
    crypto.getRandomValues(bytes);
    return bytes;
  }

  const TarnVaultBytes = Object.freeze({
    TarnVaultError,
    toBase64url,
    fromBase64url,
    decodeExact,
    utf8,
    fromUTF8,
    context,
    equal,
    wipe,
    random,
  });
  global.TarnVaultBytes = TarnVaultBytes;
})(globalThis);
