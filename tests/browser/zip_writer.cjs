// A ZIP writer for test fixtures, written by hand because each entry may lie: about its
// size and checksum, its host and Unix file mode, its flags, or where its local header is.
//
// entry: { name, content } (deflated or stored per `method`, default 8), or { name, data }
// with the bytes as they are to be stored; optional crc, size (the declared sizes; the
// true ones by default), method, flags (0x800: UTF-8 names), host (3: Unix), mode
// (0o100644), zip64Offset (the local header's offset moved to a ZIP64 extra field).
'use strict';

const zlib = require('node:zlib');
const { crc32 } = require('../../web/js/transfer/zip-reader.js');

// The fields a local header and its central directory entry share, from "version needed"
// on; they start at offset 4 in the one and 6 in the other.
function writeShared(header, at, { flags, method, crc, compressed, size, nameLength }) {
  header.writeUInt16LE(20, at);
  header.writeUInt16LE(flags, at + 2);
  header.writeUInt16LE(method, at + 4);
  header.writeUInt32LE(crc, at + 10);
  header.writeUInt32LE(compressed, at + 14);
  header.writeUInt32LE(size, at + 18);
  header.writeUInt16LE(nameLength, at + 22);
}

function buildZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const method = e.method ?? 8;
    const content = Buffer.from(e.content ?? '');
    const data = e.data ?? (method === 8 ? zlib.deflateRawSync(content) : content);
    const crc = e.crc ?? crc32(content);
    const size = e.size ?? content.length;
    const flags = e.flags ?? 0x800;
    const shared = { flags, method, crc, compressed: data.length, size, nameLength: name.length };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    writeShared(local, 4, shared);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(((e.host ?? 3) << 8) | 20, 4);
    writeShared(central, 6, shared);
    central.writeUInt32LE(((e.mode ?? 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    const extra = Buffer.alloc(e.zip64Offset ? 12 : 0);
    if (e.zip64Offset) {
      extra.writeUInt16LE(1, 0);
      extra.writeUInt16LE(8, 2);
      extra.writeBigUInt64LE(BigInt(offset), 4);
      central.writeUInt32LE(0xffffffff, 42);
      central.writeUInt16LE(extra.length, 30);
    }
    locals.push(local, name, data);
    centrals.push(central, name, extra);
    offset += local.length + name.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const eocd = Buffer.alloc(22);
  eocd.writeUInt32LE(0x06054b50, 0);
  eocd.writeUInt16LE(entries.length, 8);
  eocd.writeUInt16LE(entries.length, 10);
  eocd.writeUInt32LE(dir.length, 12);
  eocd.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, dir, eocd]));
}

// mib MiB of zeros as raw deflate, built from one full-flushed MiB (the flush ends each
// copy on a byte boundary with a fresh dictionary, so the copies can be laid end to end)
// and a final empty block: about 1 KiB per MiB, made in milliseconds.
function deflatedZeros(mib) {
  const one = zlib.deflateRawSync(Buffer.alloc(1 << 20), { finishFlush: zlib.constants.Z_FULL_FLUSH });
  return Buffer.concat([...Array(mib).fill(one), Buffer.from([0x03, 0x00])]);
}

module.exports = { buildZip, deflatedZeros };
