import { describe, expect, it } from 'vitest';
import {
  IMAGE_CROP_PRESETS,
  clampOffset,
  isImageTooLarge,
  outputFileName,
  outputSize,
  outputType,
  sliderToZoom,
  sourceRect,
  stepZoom,
  zoomLabel,
} from './imageCrop';

const { avatar, banner } = IMAGE_CROP_PRESETS;

describe('crop geometry', () => {
  // [preset, image w, h, zoom, offset, expected source rect (rounded), expected output]
  const cases = [
    ['banner 1000² centre strip', banner, 1000, 1000, 1, { x: 0, y: 0 }, [0, 333.333, 1000, 333.333], [1000, 333]],
    ['avatar square at zoom 1', avatar, 800, 800, 1, { x: 0, y: 0 }, [0, 0, 800, 800], [800, 800]],
    ['avatar wide image centred', avatar, 1600, 800, 1, { x: 0, y: 0 }, [400, 0, 800, 800], [800, 800]],
    ['avatar zoom 2 centred', avatar, 800, 800, 2, { x: 0, y: 0 }, [200, 200, 400, 400], [400, 400]],
    ['offset beyond the image clamped to its left edge', avatar, 1600, 800, 1, { x: 1e6, y: 0 }, [0, 0, 800, 800], [800, 800]],
    ['offset beyond the image clamped to its right edge', avatar, 1600, 800, 1, { x: -1e6, y: 5e5 }, [800, 0, 800, 800], [800, 800]],
    ['a non-number offset reads as centred', avatar, 800, 800, 2, { x: Number.NaN, y: Infinity }, [200, 200, 400, 400], [400, 400]],
    ['large source capped at the largest output', avatar, 4000, 4000, 1, { x: 0, y: 0 }, [0, 0, 4000, 4000], [1024, 1024]],
    ['banner output keeps its aspect at the cap', banner, 6000, 2000, 1, { x: 0, y: 0 }, [0, 0, 6000, 2000], [2400, 800]],
    ['tiny image still one pixel', avatar, 1, 1, 4, { x: 0, y: 0 }, [0.375, 0.375, 0.25, 0.25], [1, 1]],
  ] as const;
  it.each(cases)('%s', (_name, preset, w, h, zoom, offset, rect, size) => {
    const r = sourceRect(preset, w, h, zoom, offset);
    [r.x, r.y, r.width, r.height].forEach((v, i) => expect(v).toBeCloseTo(rect[i], 2));
    expect(outputSize(preset, r)).toEqual({ width: size[0], height: size[1] });
  });

  it('clamps offsets to half the overflow', () => {
    // 1600×800 under a 320 frame: scale 0.4, image 640×320 → 160 px of slack each way horizontally, none vertically.
    expect(clampOffset(avatar, 1600, 800, 1, { x: 500, y: 500 })).toEqual({ x: 160, y: 0 });
    expect(clampOffset(avatar, 1600, 800, 1, { x: -500, y: -500 })).toEqual({ x: -160, y: 0 });
  });
});

describe('zoom, output type and limits', () => {
  it('steps, maps the slider and labels within 1 … 4', () => {
    expect(stepZoom(1, 1)).toBe(1.15);
    expect(stepZoom(1, -1)).toBe(1);
    expect(stepZoom(3.95, 1)).toBe(4);
    expect([0, 140, 280, 999].map(sliderToZoom)).toEqual([1, 2.5, 4, 4]);
    expect(zoomLabel(1.15)).toBe('1.15x');
  });

  it.each([
    ['image/png', 'image/png', 'png'],
    ['image/webp', 'image/webp', 'webp'],
    ['image/jpeg', 'image/jpeg', 'jpg'],
    ['image/gif', 'image/jpeg', 'jpg'],
    [null, 'image/jpeg', 'jpg'],
  ])('%s → %s', (source, mimeType, extension) => {
    expect(outputType(source)).toMatchObject({ mimeType, extension });
    expect(outputFileName('avatar', extension, 42)).toBe(`avatar-42.${extension}`);
  });

  it('accepts exactly the limit and refuses one byte more; an unknown size passes', () => {
    expect(isImageTooLarge('avatar', 2_097_152)).toBe(false);
    expect(isImageTooLarge('avatar', 2_097_153)).toBe(true);
    expect(isImageTooLarge('banner', 4_194_304)).toBe(false);
    expect(isImageTooLarge('banner', 4_194_305)).toBe(true);
    expect(isImageTooLarge('avatar', undefined)).toBe(false);
  });
});
