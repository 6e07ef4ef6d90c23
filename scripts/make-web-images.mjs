// Draws the web interface's PNG images: the application icon (a round violet and pink iris with
// a vertical black slit pupil; favicon.png and icons/icon.png are the same bytes) and the four
// layers of the eye logo. Deterministic; the results are committed. Run: node scripts/make-web-images.mjs
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'static');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, pixel) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel((x + 0.5) / size * 2 - 1, (y + 0.5) / size * 2 - 1);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
// Anti-aliased coverage of a disc edge at distance d (in unit coordinates) for a 256 px image.
const edge = (d, px = 2 / 256) => Math.max(0, Math.min(1, 0.5 - d / px));

const violet = [124, 58, 237];
const pink = [236, 72, 153];

function iris(x, y) {
  const r = Math.hypot(x, y);
  const angle = Math.atan2(y, x);
  // Radial fibres: a gentle ripple along the angle, brighter towards the rim.
  const fibre = 0.5 + 0.5 * Math.sin(angle * 24 + r * 6);
  const base = mix(violet, pink, Math.min(1, r * 1.1));
  const lit = mix(base, [255, 255, 255], 0.12 * fibre * r);
  const rim = r > 0.86 ? (r - 0.86) / 0.14 : 0;
  return mix(lit, [40, 12, 70], rim * 0.8);
}

function slit(x, y) {
  // A vertical slit: an ellipse much taller than wide.
  return Math.hypot(x / 0.16, y / 0.78) - 1;
}

const icon = png(256, (x, y) => {
  const r = Math.hypot(x, y);
  const cover = edge(r - 0.96);
  if (cover <= 0) return [0, 0, 0, 0];
  const pupil = edge(slit(x, y) * 0.16);
  const c = mix(iris(x, y), [0, 0, 0], pupil);
  return [...c.map(clamp), clamp(cover * 255)];
});

const layers = {
  'icons/dynamic-eye/eye-without-specular.png': png(256, (x, y) => {
    // The almond-shaped white of the eye, with the iris and pupil drawn in.
    const almond = Math.abs(y) - 0.62 * (1 - x * x);
    const cover = edge(almond);
    if (cover <= 0) return [0, 0, 0, 0];
    const r = Math.hypot(x, y) / 0.5;
    let c = mix([236, 236, 244], [190, 190, 210], Math.min(1, Math.abs(x)));
    if (r < 1.02) c = mix(c, iris(x / 0.5, y / 0.5), edge(r - 1, 2 / 128));
    c = mix(c, [0, 0, 0], edge(slit(x / 0.5, y / 0.5) * 0.16, 2 / 128));
    return [...c.map(clamp), clamp(cover * 255)];
  }),
  'icons/dynamic-eye/iris.png': png(256, (x, y) => {
    const r = Math.hypot(x, y);
    const cover = edge(r - 0.96);
    return cover <= 0 ? [0, 0, 0, 0] : [...iris(x, y).map(clamp), clamp(cover * 255)];
  }),
  'icons/dynamic-eye/pupil.png': png(256, (x, y) => {
    const cover = edge(slit(x, y) * 0.16);
    return [0, 0, 0, clamp(cover * 255)];
  }),
  'icons/dynamic-eye/specular.png': png(256, (x, y) => {
    const d = Math.hypot((x + 0.3) / 0.22, (y + 0.35) / 0.14);
    const a = Math.max(0, 1 - d) ** 1.5;
    return [255, 255, 255, clamp(a * 230)];
  }),
};

const out = { 'favicon.png': icon, 'icons/icon.png': icon, ...layers };
for (const [path, bytes] of Object.entries(out)) {
  mkdirSync(dirname(join(root, path)), { recursive: true });
  writeFileSync(join(root, path), bytes);
}
