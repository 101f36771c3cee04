// Placeholder brand pictures, drawn at build time. The real artwork is deployment data; the
// program only needs files of the right names, formats and sizes to serve. Everything here is
// a plain encoder over byte buffers, so the build needs no image tool.
//
// The mark: a rounded drop-like glyph in bone (#fff4df) with two dark eyes, on the ember-brown
// tile (#1f1815) for the app icons, on transparency for the "transparent" sets.
import { deflateSync } from 'node:zlib';

type Rgba = [number, number, number, number];

const kTile: Rgba = [0x1f, 0x18, 0x15, 255];
const kBone: Rgba = [0xff, 0xf4, 0xdf, 255];
const kClear: Rgba = [0, 0, 0, 0];

// ---- PNG -------------------------------------------------------------------------------------
// Layout: signature, IHDR (width, height, depth 8, colour type 6 RGBA or 2 RGB), one IDAT with
// the zlib stream of filter-0 scanlines, IEND. Each chunk: <u32 BE length><type><data><crc32>.

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type: string, data: Uint8Array): Buffer {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// pixels: width*height*4 RGBA bytes; rgb drops the alpha channel (colour type 2).
export function encodePng(width: number, height: number, pixels: Uint8Array, rgb = false): Buffer {
  const channels = rgb ? 3 : 4;
  const raw = Buffer.alloc(height * (1 + width * channels));
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      raw[o++] = pixels[i];
      raw[o++] = pixels[i + 1];
      raw[o++] = pixels[i + 2];
      if (!rgb) raw[o++] = pixels[i + 3];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = rgb ? 2 : 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(raw)),
    pngChunk('IEND', new Uint8Array()),
  ]);
}

// ---- ICO -------------------------------------------------------------------------------------
// Layout: <u16 0><u16 1 = icon><u16 count>, then per image a 16-byte entry (width and height as
// one byte each, 0 meaning 256; colours 0; reserved 0; planes 1; bits 32; <u32 size><u32 offset>),
// then the images, each a whole PNG file.
export function encodeIco(images: { size: number; png: Buffer }[]): Buffer {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(png.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([head, ...images.map((i) => i.png)]);
}

// ---- Animated WebP ---------------------------------------------------------------------------
// RIFF "WEBP" with VP8X (animation and alpha flags, canvas size - 1 as u24), ANIM (background
// colour, loop count 0 = forever) and one ANMF per frame (x/2, y/2, width - 1, height - 1 as u24,
// duration as u24, flags byte) holding a VP8L bitstream.
//
// Each frame is a single-colour rectangle, which lossless VP8L stores in a few bytes: a colour-
// indexing transform with a one-entry palette, and prefix codes of one symbol each, which take
// no bits per pixel.

class BitWriter {
  private bytes: number[] = [];
  private acc = 0;
  private n = 0;
  put(value: number, bits: number): void {
    for (let i = 0; i < bits; i++) {
      this.acc |= ((value >>> i) & 1) << this.n;
      if (++this.n === 8) {
        this.bytes.push(this.acc);
        this.acc = 0;
        this.n = 0;
      }
    }
  }
  done(): Buffer {
    if (this.n > 0) this.bytes.push(this.acc);
    return Buffer.from(this.bytes);
  }
}

// A prefix code that always yields `symbol` and reads no bits.
function oneSymbolCode(w: BitWriter, symbol: number): void {
  w.put(1, 1); // simple code
  w.put(0, 1); // one symbol
  const wide = symbol > 1;
  w.put(wide ? 1 : 0, 1);
  w.put(symbol, wide ? 8 : 1);
}

function solidVp8l(width: number, height: number, [r, g, b, a]: Rgba): Buffer {
  const w = new BitWriter();
  w.put(0x2f, 8);
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(a < 255 ? 1 : 0, 1);
  w.put(0, 3);
  // Colour-indexing transform, palette of one colour, stored as a 1 x 1 image.
  w.put(1, 1);
  w.put(3, 2);
  w.put(0, 8);
  w.put(0, 1); // no colour cache
  oneSymbolCode(w, g);
  oneSymbolCode(w, r);
  oneSymbolCode(w, b);
  oneSymbolCode(w, a);
  oneSymbolCode(w, 0);
  w.put(0, 1); // no further transform
  // The index image: every pixel is palette entry 0.
  w.put(0, 1); // no colour cache
  w.put(0, 1); // no meta prefix codes
  for (let i = 0; i < 4; i++) oneSymbolCode(w, i === 3 ? 255 : 0);
  oneSymbolCode(w, 0);
  return w.done();
}

function riffChunk(type: string, data: Buffer): Buffer {
  const pad = data.length % 2;
  const out = Buffer.alloc(8 + data.length + pad);
  out.write(type, 0, 'ascii');
  out.writeUInt32LE(data.length, 4);
  data.copy(out, 8);
  return out;
}

function u24(buf: Buffer, offset: number, v: number): void {
  buf[offset] = v & 0xff;
  buf[offset + 1] = (v >> 8) & 0xff;
  buf[offset + 2] = (v >> 16) & 0xff;
}

export interface WebpFrame {
  x: number; // even
  y: number; // even
  width: number;
  height: number;
  colour: Rgba;
  durationMs: number;
}

export function encodeAnimatedWebp(width: number, height: number, frames: WebpFrame[]): Buffer {
  const vp8x = Buffer.alloc(10);
  vp8x[0] = 0x02 | 0x10; // animation, alpha
  u24(vp8x, 4, width - 1);
  u24(vp8x, 7, height - 1);
  const anim = Buffer.alloc(6); // background transparent, loop forever
  const chunks = [riffChunk('VP8X', vp8x), riffChunk('ANIM', anim)];
  for (const f of frames) {
    const head = Buffer.alloc(16);
    u24(head, 0, f.x / 2);
    u24(head, 3, f.y / 2);
    u24(head, 6, f.width - 1);
    u24(head, 9, f.height - 1);
    u24(head, 12, f.durationMs);
    head[15] = 0x01; // dispose to background after the frame; alpha-blend onto the canvas
    chunks.push(riffChunk('ANMF', Buffer.concat([head, riffChunk('VP8L', solidVp8l(f.width, f.height, f.colour))])));
  }
  const body = Buffer.concat([Buffer.from('WEBP', 'ascii'), ...chunks]);
  const riff = Buffer.alloc(8);
  riff.write('RIFF', 0, 'ascii');
  riff.writeUInt32LE(body.length, 4);
  return Buffer.concat([riff, body]);
}

// ---- The pictures ----------------------------------------------------------------------------

// Draws the mark into a size x size RGBA buffer: inside a drop (circle below, point above) is
// bone, the eyes are tile-coloured, the rest is `ground`.
export function drawMark(width: number, height: number, ground: Rgba): Uint8Array {
  const px = new Uint8Array(width * height * 4);
  const s = Math.min(width, height);
  const cx = width / 2;
  const cy = height / 2 + s * 0.06;
  const r = s * 0.3;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const dx = x + 0.5 - cx;
      const dy = y + 0.5 - cy;
      const inCircle = dx * dx + dy * dy <= r * r;
      // Point: a triangle from the circle's upper half up to the apex.
      const apex = cy - r * 1.45;
      const t = (y + 0.5 - apex) / (cy - apex);
      const inPoint = t >= 0 && t <= 1 && Math.abs(dx) <= r * 0.87 * t;
      const eyeR = s * 0.035;
      const inEye = [-1, 1].some((side) => {
        const ex = dx - side * r * 0.32;
        const ey = dy - r * 0.05;
        return ex * ex + ey * ey <= eyeR * eyeR;
      });
      const c = inEye ? kTile : inCircle || inPoint ? kBone : ground;
      px.set(c, (y * width + x) * 4);
    }
  }
  return px;
}

export const kIconSizes = [16, 24, 32, 48, 64, 128, 256, 512, 1024];
export const kFaviconSizes = [16, 32, 48, 64, 128, 256];

export const kPresenceAnimations = [
  'qel_intro_wave',
  'qel_permissions_checklist',
  'qel_reading_user_message',
  'qel_writing_reply',
  'qel_thinking',
  'qel_new_info_arrived',
  'qel_listening_live',
  'qel_nudge_ready',
  'qel_researching',
  'qel_filing',
  'qel_needs_steering',
  'qel_after_meeting_complete',
  'qel_speaker_identification_named_demo',
  'qel_sleepy_idle_easter_egg',
];

// A dot of bone circling the middle of a transparent canvas, one position per frame.
function presenceFrames(width: number, height: number, count: number): WebpFrame[] {
  const dot = 2 * Math.round(Math.min(width, height) / 12);
  return Array.from({ length: count }, (_, i) => {
    const angle = (i / count) * 2 * Math.PI;
    const x = 2 * Math.round((width / 2 + Math.cos(angle) * width * 0.25 - dot / 2) / 2);
    const y = 2 * Math.round((height / 2 + Math.sin(angle) * height * 0.25 - dot / 2) / 2);
    return { x, y, width: dot, height: dot, colour: kBone, durationMs: 280 };
  });
}

// The backed surface: the whole canvas in the tile colour, its shade breathing frame by frame.
function backedFrames(width: number, height: number, count: number): WebpFrame[] {
  return Array.from({ length: count }, (_, i) => {
    const lift = Math.round(12 * Math.sin((i / count) * Math.PI));
    const colour: Rgba = [kTile[0] + lift, kTile[1] + lift, kTile[2] + lift, 255];
    return { x: 0, y: 0, width, height, colour, durationMs: 280 };
  });
}

export interface GeneratedFile {
  path: string; // under the page root, without a leading slash
  bytes: () => Buffer;
}

const cache = new Map<string, Buffer>();
function once(key: string, make: () => Buffer): () => Buffer {
  return () => {
    let b = cache.get(key);
    if (!b) {
      b = make();
      cache.set(key, b);
    }
    return b;
  };
}

export function brandFiles(): GeneratedFile[] {
  const files: GeneratedFile[] = [];
  const appIcon = (n: number) => once(`app-${n}`, () => encodePng(n, n, drawMark(n, n, kTile)));
  const mark = (n: number) => once(`mark-${n}`, () => encodePng(n, n, drawMark(n, n, kClear)));
  files.push({ path: 'logo.png', bytes: once('logo', () => encodePng(640, 640, drawMark(640, 640, kTile), true)) });
  const raster = 'brand/qel/a13-11-raster-iconset';
  const v4 = 'brand/qel/a13-11-v4-character';
  for (const n of kIconSizes) {
    files.push({ path: `${raster}/qel-a13-11-raster-app-icon-${n}.png`, bytes: appIcon(n) });
    files.push({ path: `${raster}/qel-a13-11-raster-exact-transparent-${n}.png`, bytes: mark(n) });
    files.push({ path: `${v4}/qel-a13-11-v4-app-icon-${n}.png`, bytes: appIcon(n) });
    files.push({ path: `${v4}/qel-a13-11-v4-logo-transparent-${n}.png`, bytes: mark(n) });
    files.push({ path: `${v4}/qel-a13-11-v4-small-symbol-${n}.png`, bytes: mark(n) });
  }
  files.push({
    path: `${raster}/qel-a13-11-raster-favicon.ico`,
    bytes: once('ico', () => encodeIco(kFaviconSizes.map((n) => ({ size: n, png: appIcon(n)() })))),
  });
  const anim = 'brand/qel/animations/presence-v1';
  for (const name of kPresenceAnimations) {
    const wide = name === 'qel_speaker_identification_named_demo';
    const [w, h, count, stillW] = wide ? [520, 390, 8, 473] : [360, 360, 6, 360];
    files.push({
      path: `${anim}/backed-webp/${name}.webp`,
      bytes: once(`${name}-b`, () => encodeAnimatedWebp(w, h, backedFrames(w, h, count))),
    });
    files.push({
      path: `${anim}/transparent-webp/${name}.webp`,
      bytes: once(`${name}-t`, () => encodeAnimatedWebp(w, h, presenceFrames(w, h, count))),
    });
    files.push({ path: `${anim}/still/${name}.png`, bytes: once(`${name}-s`, () => encodePng(stillW, h, drawMark(stillW, h, kTile))) });
  }
  return files;
}
