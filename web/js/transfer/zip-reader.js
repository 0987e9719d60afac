// TarnZipReader: reads the directory of a ZIP archive a user picked for import, decides
// which entries may be read, and inflates one entry within a byte limit.
//
// The archive is untrusted. The central directory (not the local headers) is what is
// believed about an entry, because only it carries the file type: symbolic links, paths
// that climb out ("../x", "/etc/x", "C:\x"), encrypted entries and unknown compression are
// refused before any byte of them is inflated. An entry's declared size is a claim: the
// inflater counts what it produces and stops at the limit, so a small entry that inflates
// to a gigabyte costs at most the limit, and its CRC-32 is checked at the end.
//
// ZIP64 end records (65,535 entries or more, or a directory past 4 GiB) are read, and so
// are ZIP64 local header offsets. An entry whose own sizes need ZIP64 is over 4 GiB, far
// past any import limit, and is refused as too large without reading its sizes.
(function (global) {
  'use strict';

  const EOCD_SIGNATURE = 0x06054b50;
  const CENTRAL_SIGNATURE = 0x02014b50;
  const LOCAL_SIGNATURE = 0x04034b50;
  const ZIP64_EOCD_SIGNATURE = 0x06064b50;
  const ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
  const ZIP64_EXTRA_ID = 0x0001;
  const EOCD_SIZE = 22;
  const ZIP64_EOCD_SIZE = 56;
  const ZIP64_LOCATOR_SIZE = 20;
  const SATURATED32 = 0xffffffff;
  const LOCAL_HEADER_SIZE = 30;
  const CENTRAL_HEADER_SIZE = 46;
  const MAX_COMMENT = 65535;
  // How much of the archive's end to read to find the directory record.
  const TAIL_BYTES = EOCD_SIZE + MAX_COMMENT;
  const UNIX_HOST = 3;
  const S_IFMT = 0o170000;
  const S_IFLNK = 0o120000;
  const S_IFREG = 0o100000;
  const S_IFDIR = 0o040000;

  class ZipError extends Error {}

  const u16 = (b, at) => b[at] | (b[at + 1] << 8);
  const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
  // A 64-bit field as a number, or NaN past 2^53 (no archive a browser can read is that big).
  function u64(b, at) {
    const value = u32(b, at + 4) * 2 ** 32 + u32(b, at);
    return Number.isSafeInteger(value) ? value : NaN;
  }

  // findDirectory(tail, archiveSize): tail = the last min(size, TAIL_BYTES) bytes.
  // → { offset, size, count } of the central directory; throws ZipError when there is none.
  function findDirectory(tail, archiveSize) {
    for (let at = tail.length - EOCD_SIZE; at >= 0; at -= 1) {
      if (u32(tail, at) !== EOCD_SIGNATURE) continue;
      if (at + EOCD_SIZE + u16(tail, at + 20) !== tail.length) continue; // a stray match
      let count = u16(tail, at + 10);
      let size = u32(tail, at + 12);
      let offset = u32(tail, at + 16);
      if (u16(tail, at + 4) !== 0 || u16(tail, at + 8) !== count) {
        throw new ZipError('multi-part archives are not supported');
      }
      let start = archiveSize - tail.length + at;
      if (count === 0xffff || size === SATURATED32 || offset === SATURATED32) {
        ({ count, size, offset, start } = readZip64End(tail, at, archiveSize));
      }
      if (offset + size > start) throw new ZipError('the archive is damaged (directory out of range)');
      return { offset, size, count };
    }
    throw new ZipError('not a ZIP archive');
  }

  // The ZIP64 end record the locator before the classic record at `at` points to.
  function readZip64End(tail, at, archiveSize) {
    const damaged = () => new ZipError('the archive is damaged (bad ZIP64 end record)');
    const locator = at - ZIP64_LOCATOR_SIZE;
    if (locator < 0 || u32(tail, locator) !== ZIP64_LOCATOR_SIGNATURE) throw damaged();
    if (u32(tail, locator + 4) !== 0 || u32(tail, locator + 16) !== 1) {
      throw new ZipError('multi-part archives are not supported');
    }
    const record = u64(tail, locator + 8) - (archiveSize - tail.length);
    if (!(record >= 0 && record + ZIP64_EOCD_SIZE <= locator) ||
        u32(tail, record) !== ZIP64_EOCD_SIGNATURE) {
      throw damaged();
    }
    if (u32(tail, record + 16) !== 0 || u32(tail, record + 20) !== 0 ||
        u64(tail, record + 24) !== u64(tail, record + 32)) {
      throw new ZipError('multi-part archives are not supported');
    }
    const count = u64(tail, record + 32);
    const size = u64(tail, record + 40);
    const offset = u64(tail, record + 48);
    if ([count, size, offset].some(Number.isNaN)) throw damaged();
    return { count, size, offset, start: archiveSize - tail.length + record };
  }

  // The ZIP64 extra field's values, in its fixed order, for the fields saturated in the
  // directory entry: { size?, compressedSize?, localOffset? }.
  function zip64Fields(extra, saturated) {
    for (let at = 0; at + 4 <= extra.length;) {
      const id = u16(extra, at);
      const length = u16(extra, at + 2);
      const body = at + 4;
      if (body + length > extra.length) break;
      if (id === ZIP64_EXTRA_ID) {
        const values = {};
        let field = body;
        for (const name of ['size', 'compressedSize', 'localOffset']) {
          if (!saturated[name]) continue;
          if (field + 8 > body + length) return null;
          values[name] = u64(extra, field);
          field += 8;
        }
        return values;
      }
      at = body + length;
    }
    return null;
  }

  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const latin1 = new TextDecoder('latin1');

  function decodeName(bytes, flags) {
    if (flags & 0x800) return utf8.decode(bytes);
    try {
      return utf8.decode(bytes);
    } catch {
      return latin1.decode(bytes); // old archivers: the code page is unknowable, keep bytes visible
    }
  }

  // readEntries(directoryBytes, count) → [{ name, method, flags, crc, compressedSize, size,
  //   localOffset, type: "file" | "directory" | "symlink" | "other" }]
  function readEntries(dir, count) {
    const entries = [];
    let at = 0;
    for (let i = 0; i < count; i += 1) {
      if (at + CENTRAL_HEADER_SIZE > dir.length || u32(dir, at) !== CENTRAL_SIGNATURE) {
        throw new ZipError('the archive is damaged (bad directory entry)');
      }
      const nameLength = u16(dir, at + 28);
      const extraLength = u16(dir, at + 30);
      const commentLength = u16(dir, at + 32);
      const end = at + CENTRAL_HEADER_SIZE + nameLength + extraLength + commentLength;
      if (end > dir.length) throw new ZipError('the archive is damaged (bad directory entry)');
      const flags = u16(dir, at + 8);
      let name;
      try {
        name = decodeName(dir.subarray(at + CENTRAL_HEADER_SIZE, at + CENTRAL_HEADER_SIZE + nameLength), flags);
      } catch {
        throw new ZipError('the archive is damaged (bad entry name)');
      }
      const entry = {
        name,
        method: u16(dir, at + 10),
        flags,
        crc: u32(dir, at + 16),
        compressedSize: u32(dir, at + 20),
        size: u32(dir, at + 24),
        localOffset: u32(dir, at + 42),
        type: entryType(u16(dir, at + 4) >> 8, u32(dir, at + 38), name),
      };
      const saturated = {};
      for (const field of ['size', 'compressedSize', 'localOffset']) {
        saturated[field] = entry[field] === SATURATED32;
      }
      if (saturated.size || saturated.compressedSize || saturated.localOffset) {
        const start = at + CENTRAL_HEADER_SIZE + nameLength;
        const values = zip64Fields(dir.subarray(start, start + extraLength), saturated);
        if (!values || Object.values(values).some(Number.isNaN)) {
          throw new ZipError('the archive is damaged (bad ZIP64 entry)');
        }
        Object.assign(entry, values);
      }
      entries.push(entry);
      at = end;
    }
    return entries;
  }

  function entryType(host, externalAttributes, name) {
    const mode = externalAttributes >>> 16;
    if (host === UNIX_HOST && mode !== 0) {
      const kind = mode & S_IFMT;
      if (kind === S_IFLNK) return 'symlink';
      if (kind === S_IFDIR) return 'directory';
      if (kind !== S_IFREG) return 'other';
    }
    if (name.endsWith('/') || name.endsWith('\\') || (externalAttributes & 0x10)) return 'directory';
    return 'file';
  }

  // The entry's path as folder names and a file name, or a reason it may not be used.
  function safePath(name) {
    const path = name.replace(/\\/g, '/');
    if (path.startsWith('/') || /^[A-Za-z]:/.test(path)) return { reason: 'absolute path' };
    const parts = path.split('/').filter((p) => p !== '' && p !== '.');
    if (parts.includes('..')) return { reason: 'path leaves the archive' };
    if (parts.length === 0) return { reason: 'empty name' };
    if (/[\u0000-\u001f]/.test(path)) return { reason: 'control character in name' };
    return { parts };
  }

  // The reason given for an entry over the size limit, whether its header says so or its
  // inflated bytes show it; callers that word their own limit recognise it by this text.
  const TOO_LARGE = 'too large';

  // checkEntry(entry, maxBytes) → { parts } when the entry may be inflated, { reason } when
  // it is refused, { ignore: true } for a folder (nothing to say about it).
  function checkEntry(entry, maxBytes) {
    if (entry.type === 'directory') return { ignore: true };
    if (entry.type === 'symlink') return { reason: 'symbolic link' };
    if (entry.type !== 'file') return { reason: 'not a regular file' };
    const path = safePath(entry.name);
    if (path.reason) return path;
    if (entry.flags & 0x1) return { reason: 'encrypted entry' };
    if (entry.method !== 0 && entry.method !== 8) return { reason: 'unsupported compression' };
    if (entry.size > maxBytes) return { reason: TOO_LARGE };
    return path;
  }

  // The offset of an entry's data, from the first LOCAL_HEADER_SIZE bytes of its header.
  function dataOffset(entry, localHeader) {
    if (localHeader.length < LOCAL_HEADER_SIZE || u32(localHeader, 0) !== LOCAL_SIGNATURE) {
      throw new ZipError('the archive is damaged (bad local header)');
    }
    return entry.localOffset + LOCAL_HEADER_SIZE + u16(localHeader, 26) + u16(localHeader, 28);
  }

  const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
    return table;
  })();

  function crc32(bytes, crc = 0) {
    let c = ~crc >>> 0;
    for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return ~c >>> 0;
  }

  // Deflate turns one input byte into at most 1032 output bytes (a 258-byte match coded in
  // two bits). The inflater makes the whole output of a push before handing any of it over,
  // so the input is pushed in pieces whose output cannot pass the limit by much: a 1 MiB
  // read of a bomb would otherwise be a gigabyte in memory before the limit is checked.
  const MAX_DEFLATE_RATIO = 1032;
  const MIN_INFLATE_PIECE = 1024;

  // inflateEntry({ entry, chunks, Inflate, maxBytes }) → Uint8Array of the entry's content.
  //  - chunks: an async iterable of the entry's compressed bytes (exactly compressedSize);
  //  - Inflate: a raw-deflate stream class (fflate's): new Inflate(ondata), push(chunk, final).
  // Refuses output beyond maxBytes as soon as it appears, and a CRC or size mismatch.
  async function inflateEntry({ entry, chunks, Inflate, maxBytes }) {
    const out = [];
    let total = 0;
    let crc = 0;
    function take(data) {
      total += data.length;
      if (total > maxBytes) throw new ZipError(TOO_LARGE);
      crc = crc32(data, crc);
      out.push(data);
    }
    let inflater = null;
    if (entry.method === 8) inflater = new Inflate((data) => take(data));
    const piece = Math.max(MIN_INFLATE_PIECE, Math.floor(maxBytes / MAX_DEFLATE_RATIO));
    try {
      for await (const chunk of chunks) {
        if (!inflater) {
          take(chunk);
          continue;
        }
        for (let at = 0; at < chunk.length; at += piece) {
          inflater.push(chunk.subarray(at, at + piece), false);
        }
      }
      if (inflater) inflater.push(new Uint8Array(0), true);
    } catch (error) {
      if (error instanceof ZipError) throw error;
      throw new ZipError('the entry is damaged (' + (error && error.message) + ')');
    }
    if (total !== entry.size || crc !== entry.crc) throw new ZipError('the entry is damaged (checksum)');
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const piece of out) {
      bytes.set(piece, at);
      at += piece.length;
    }
    return bytes;
  }

  const TarnZipReader = Object.freeze({
    TAIL_BYTES,
    LOCAL_HEADER_SIZE,
    TOO_LARGE,
    ZipError,
    findDirectory,
    readEntries,
    checkEntry,
    dataOffset,
    crc32,
    inflateEntry,
  });
  global.TarnZipReader = TarnZipReader;
  if (typeof module === 'object' && module.exports) module.exports = TarnZipReader;
})(globalThis);
