// Pictures the media host serves for profile records: a small PNG drawn from
// the picture's hash (a two-colour gradient behind a head-and-shoulders
// outline), so every hash a record names has real image bytes behind it.

import { createHash } from 'node:crypto';
import { crc32, deflateSync } from 'node:zlib';

export const PICTURE_SIZE = 256;

function chunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function colourOf(bytes: Buffer, at: number): [number, number, number] {
  // Mid-range channels: bright enough to read as a photo, never white.
  return [60 + (bytes[at] % 150), 60 + (bytes[at + 1] % 150), 60 + (bytes[at + 2] % 150)];
}

export function picturePng(hash: string, size = PICTURE_SIZE): Buffer {
  const digest = createHash('sha256').update(hash).digest();
  const top = colourOf(digest, 0);
  const bottom = colourOf(digest, 3);
  const figure: [number, number, number] = [235, 235, 240];
  const rows: Buffer[] = [];
  const head = { x: size / 2, y: size * 0.4, r: size * 0.17 };
  const shoulders = { x: size / 2, y: size * 1.02, rx: size * 0.36, ry: size * 0.36 };
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3); // filter byte 0: none
    const mix = y / (size - 1);
    for (let x = 0; x < size; x++) {
      const inHead = (x - head.x) ** 2 + (y - head.y) ** 2 <= head.r ** 2;
      const inBody = ((x - shoulders.x) / shoulders.rx) ** 2 + ((y - shoulders.y) / shoulders.ry) ** 2 <= 1;
      const pixel = inHead || inBody ? figure : top.map((c, i) => Math.round(c + (bottom[i] - c) * mix));
      row.set(pixel, 1 + x * 3);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits per channel, RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
