import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { brandFiles, encodeIco, encodePng, kPresenceAnimations } from './brandImages.ts';

// Reads width, height and colour type from IHDR and checks the pixel data inflates to the
// size those promise.
function pngInfo(png: Buffer) {
  expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const colourType = png[25];
  const idatLen = png.readUInt32BE(33);
  expect(png.toString('ascii', 37, 41)).toBe('IDAT');
  const raw = inflateSync(png.subarray(41, 41 + idatLen));
  expect(raw.length).toBe(height * (1 + width * (colourType === 6 ? 4 : 3)));
  return { width, height, colourType };
}

describe('brand files', () => {
  const files = brandFiles();
  const byPath = new Map(files.map((f) => [f.path, f]));

  it('has every name the page folder must serve, once', () => {
    expect(byPath.size).toBe(files.length);
    const count = (prefix: string) => files.filter((f) => f.path.startsWith(prefix)).length;
    expect(count('brand/qel/a13-11-raster-iconset/')).toBe(19);
    expect(count('brand/qel/a13-11-v4-character/')).toBe(27);
    expect(count('brand/qel/animations/presence-v1/')).toBe(42);
    for (const name of kPresenceAnimations) {
      for (const p of [`backed-webp/${name}.webp`, `transparent-webp/${name}.webp`, `still/${name}.png`]) {
        expect(byPath.has(`brand/qel/animations/presence-v1/${p}`), p).toBe(true);
      }
    }
  });

  it.each([
    { path: 'logo.png', size: [640, 640], colourType: 2 },
    { path: 'brand/qel/a13-11-raster-iconset/qel-a13-11-raster-app-icon-16.png', size: [16, 16], colourType: 6 },
    { path: 'brand/qel/a13-11-v4-character/qel-a13-11-v4-small-symbol-1024.png', size: [1024, 1024], colourType: 6 },
    { path: 'brand/qel/animations/presence-v1/still/qel_speaker_identification_named_demo.png', size: [473, 390], colourType: 6 },
  ])('$path is a $size.0 x $size.1 PNG', ({ path, size, colourType }) => {
    expect(pngInfo(byPath.get(path)!.bytes())).toEqual({ width: size[0], height: size[1], colourType });
  });

  it('packs the favicon sizes into one icon file', () => {
    const ico = byPath.get('brand/qel/a13-11-raster-iconset/qel-a13-11-raster-favicon.ico')!.bytes();
    expect(ico.readUInt16LE(2)).toBe(1);
    expect(ico.readUInt16LE(4)).toBe(6);
    const sizes = [];
    for (let i = 0; i < 6; i++) {
      const e = 6 + 16 * i;
      const png = ico.subarray(ico.readUInt32LE(e + 12), ico.readUInt32LE(e + 12) + ico.readUInt32LE(e + 8));
      sizes.push(pngInfo(Buffer.from(png)).width);
      expect(ico[e] === 0 ? 256 : ico[e]).toBe(sizes[i]);
    }
    expect(sizes).toEqual([16, 32, 48, 64, 128, 256]);
  });

  it('writes the animations as RIFF files with one frame chunk per frame', () => {
    const webp = byPath.get('brand/qel/animations/presence-v1/backed-webp/qel_thinking.webp')!.bytes();
    expect(webp.toString('ascii', 0, 4)).toBe('RIFF');
    expect(webp.readUInt32LE(4)).toBe(webp.length - 8);
    expect(webp.toString('ascii', 8, 16)).toBe('WEBPVP8X');
    const frames = webp.toString('latin1').split('ANMF').length - 1;
    expect(frames).toBe(6);
  });
});

describe('encoders', () => {
  it('keeps an icon entry of 256 pixels as 0', () => {
    const png = encodePng(1, 1, new Uint8Array(4));
    const ico = encodeIco([{ size: 256, png }]);
    expect(ico[6]).toBe(0);
    expect(ico.readUInt32LE(6 + 12)).toBe(22);
  });
});
