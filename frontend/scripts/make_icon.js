// Draws the app icon (a teal lightning bolt on a dark rounded square) into public/icon-128.png.
// Run by hand when the artwork changes; the PNG itself is committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const size = 128;
const samples = 4; // per axis, for anti-aliased edges
const radius = 28;
const bolt = [
  [74, 14], [34, 72], [60, 72], [50, 114], [94, 52], [67, 52], [80, 14],
];

function insideRoundedSquare(x, y) {
  const cx = Math.min(Math.max(x, radius), size - radius);
  const cy = Math.min(Math.max(y, radius), size - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
}

function insidePolygon(x, y, points) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const ink = [11, 18, 32];
const glow = [19, 44, 58];
const accent = [45, 212, 191];
const rows = [];
for (let y = 0; y < size; y++) {
  const row = Buffer.alloc(1 + size * 4);
  for (let x = 0; x < size; x++) {
    let cover = 0;
    let boltCover = 0;
    for (let sy = 0; sy < samples; sy++) {
      for (let sx = 0; sx < samples; sx++) {
        const px = x + (sx + 0.5) / samples;
        const py = y + (sy + 0.5) / samples;
        if (insideRoundedSquare(px, py)) {
          cover++;
          if (insidePolygon(px, py, bolt)) boltCover++;
        }
      }
    }
    const n = samples * samples;
    const t = Math.min(1, Math.hypot(x - 100, y - 24) / 110);
    const base = ink.map((c, i) => glow[i] + (c - glow[i]) * t);
    const mix = cover ? boltCover / cover : 0;
    const rgb = base.map((c, i) => Math.round(c + (accent[i] - c) * mix));
    row.set([...rgb, Math.round((cover / n) * 255)], 1 + x * 4);
  }
  rows.push(row);
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/icon-128.png', import.meta.url), png);
