#!/usr/bin/env node
// Draws the application icons into web/: icon-192.png, icon-512.png and favicon.ico
// (16, 32 and 48 pixel PNG images inside one ICO container). The pictures are plain
// geometry (a rounded square in the theme colour, two peaks over a lake), rendered
// with 4x4 supersampling and written with no tool beyond node's zlib, so the committed
// files can be redrawn byte for byte: `node tools/web/draw-icons.mjs`.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const webDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

const THEME = [0xae, 0x24, 0x48];
const WHITE = [0xff, 0xff, 0xff];
const BLUSH = [0xf5, 0xc6, 0xd1];

// Shapes in unit coordinates, painted in order; each `inside(x, y)` is a coverage test.
function roundedRect(x0, y0, x1, y1, r) {
  return (x, y) => {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const cx = Math.min(Math.max(x, x0 + r), x1 - r);
    const cy = Math.min(Math.max(y, y0 + r), y1 - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  };
}

function triangle(ax, ay, bx, by, cx, cy) {
  const side = (px, py, qx, qy, x, y) => (qx - px) * (y - py) - (qy - py) * (x - px);
  return (x, y) => {
    const d1 = side(ax, ay, bx, by, x, y);
    const d2 = side(bx, by, cx, cy, x, y);
    const d3 = side(cx, cy, ax, ay, x, y);
    return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
  };
}

const layers = [
  { inside: roundedRect(0, 0, 1, 1, 0.2), color: THEME, alpha: 1 },
  { inside: triangle(0.66, 0.3, 0.9, 0.62, 0.42, 0.62), color: BLUSH, alpha: 1 },
  { inside: triangle(0.4, 0.18, 0.7, 0.62, 0.1, 0.62), color: WHITE, alpha: 1 },
  { inside: roundedRect(0.16, 0.7, 0.84, 0.76, 0.03), color: WHITE, alpha: 1 },
  { inside: roundedRect(0.28, 0.81, 0.72, 0.87, 0.03), color: WHITE, alpha: 0.7 },
];

// RGBA pixels of the icon at size x size.
function render(size) {
  const n = 4;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) / size;
          const y = (py + (sy + 0.5) / n) / size;
          let c = [0, 0, 0];
          let ca = 0;
          for (const layer of layers) {
            if (!layer.inside(x, y)) continue;
            c = c.map((v, i) => v * (1 - layer.alpha) + layer.color[i] * layer.alpha);
            ca = ca * (1 - layer.alpha) + layer.alpha;
          }
          r += c[0] * ca; g += c[1] * ca; b += c[2] * ca; a += ca;
        }
      }
      const o = (py * size + px) * 4;
      // Un-premultiply the averaged samples.
      pixels[o] = a ? Math.round(r / a) : 0;
      pixels[o + 1] = a ? Math.round(g / a) : 0;
      pixels[o + 2] = a ? Math.round(b / a) : 0;
      pixels[o + 3] = Math.round((a / (n * n)) * 255);
    }
  }
  return pixels;
}

const crcTable = Array.from({ length: 256 }, (_, k) => {
  let c = k;
  for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

function png(size) {
  const pixels = render(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0;  // filter: none
    pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8-bit RGBA, deflate, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An ICO container whose entries are PNG images (understood by every current browser).
function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);  // type: icon
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach((image, i) => {
    const e = 6 + 16 * i;
    header[e] = sizes[i] % 256;
    header[e + 1] = sizes[i] % 256;
    header.writeUInt16LE(1, e + 4);   // colour planes
    header.writeUInt16LE(32, e + 6);  // bits per pixel
    header.writeUInt32LE(image.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += image.length;
  });
  return Buffer.concat([header, ...images]);
}

fs.writeFileSync(path.join(webDir, 'icon-192.png'), png(192));
fs.writeFileSync(path.join(webDir, 'icon-512.png'), png(512));
fs.writeFileSync(path.join(webDir, 'favicon.ico'), ico([16, 32, 48]));
