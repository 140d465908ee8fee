// Crop geometry of the image editor: presets, cover scale, zoom, offset clamping, the source rectangle under
// the frame, and the output's size, type and file name. Pure; the editor component draws with it.

export type ImageCropKind = 'avatar' | 'banner';

export interface ImageCropPreset {
  title: string;
  frameWidth: number;
  frameHeight: number;
  aspect: number;
  maxOutputWidth: number;
  maxOutputHeight: number;
  shape: 'circle' | 'rounded';
}

export const IMAGE_CROP_PRESETS: Record<ImageCropKind, ImageCropPreset> = {
  avatar: { title: 'Edit Avatar', frameWidth: 320, frameHeight: 320, aspect: 1, maxOutputWidth: 1024, maxOutputHeight: 1024, shape: 'circle' },
  banner: { title: 'Edit Banner', frameWidth: 540, frameHeight: 180, aspect: 3, maxOutputWidth: 2400, maxOutputHeight: 800, shape: 'rounded' },
};

export const IMAGE_CROP_HINT = 'Drag to reposition. Zoom to fit the crop.';
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;
export const ZOOM_STEP = 0.15;
export const ZOOM_SLIDER_WIDTH = 280;

/** Largest accepted picked image in bytes; a file of exactly the limit passes. */
export const IMAGE_UPLOAD_LIMITS: Record<ImageCropKind, number> = { avatar: 2_097_152, banner: 4_194_304 };
export const IMAGE_TOO_LARGE_MESSAGES: Record<ImageCropKind, string> = {
  avatar: 'Avatar must be under 2MB.',
  banner: 'Banner must be under 4MB.',
};

/** Whether a picked file is over the limit; an unknown size is not checked. */
export function isImageTooLarge(kind: ImageCropKind, size: number | null | undefined): boolean {
  return typeof size === 'number' && Number.isFinite(size) && size > IMAGE_UPLOAD_LIMITS[kind];
}

export function clampZoom(zoom: number): number {
  const rounded = Math.round(zoom * 100) / 100;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Number.isFinite(rounded) ? rounded : MIN_ZOOM));
}

export const stepZoom = (zoom: number, direction: 1 | -1) => clampZoom(zoom + direction * ZOOM_STEP);

/** Slider position (0 … ZOOM_SLIDER_WIDTH) to zoom, linearly onto 1 … 4. */
export function sliderToZoom(position: number): number {
  const t = Math.min(1, Math.max(0, position / ZOOM_SLIDER_WIDTH));
  return clampZoom(MIN_ZOOM + t * (MAX_ZOOM - MIN_ZOOM));
}

export function zoomToSlider(zoom: number): number {
  return ((clampZoom(zoom) - MIN_ZOOM) / (MAX_ZOOM - MIN_ZOOM)) * ZOOM_SLIDER_WIDTH;
}

export const zoomLabel = (zoom: number) => `${clampZoom(zoom).toFixed(2)}x`;

/** Scale that makes the image cover the frame at zoom 1, times the zoom. */
export function cropScale(preset: ImageCropPreset, imageWidth: number, imageHeight: number, zoom: number): number {
  const cover = Math.max(preset.frameWidth / imageWidth, preset.frameHeight / imageHeight);
  return cover * clampZoom(zoom);
}

export interface Offset {
  x: number;
  y: number;
}

/** Keeps the frame covered: at most half the overflow in each direction. */
export function clampOffset(preset: ImageCropPreset, imageWidth: number, imageHeight: number, zoom: number, offset: Offset): Offset {
  const scale = cropScale(preset, imageWidth, imageHeight, zoom);
  const maxX = Math.max(0, (imageWidth * scale - preset.frameWidth) / 2);
  const maxY = Math.max(0, (imageHeight * scale - preset.frameHeight) / 2);
  const clamp = (v: number, m: number) => (Number.isFinite(v) ? Math.min(m, Math.max(-m, v)) : 0) + 0;
  return { x: clamp(offset.x, maxX), y: clamp(offset.y, maxY) };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * The image rectangle under the frame. A positive offset moves the image right/down, so the frame sees
 * further left/up in the image.
 */
export function sourceRect(preset: ImageCropPreset, imageWidth: number, imageHeight: number, zoom: number, offset: Offset): Rect {
  const scale = cropScale(preset, imageWidth, imageHeight, zoom);
  const at = clampOffset(preset, imageWidth, imageHeight, zoom, offset);
  const width = Math.min(imageWidth, preset.frameWidth / scale);
  const height = Math.min(imageHeight, preset.frameHeight / scale);
  const x = (imageWidth - width) / 2 - at.x / scale;
  const y = (imageHeight - height) / 2 - at.y / scale;
  return {
    x: Math.min(imageWidth - width, Math.max(0, x)),
    y: Math.min(imageHeight - height, Math.max(0, y)),
    width,
    height,
  };
}

export function outputSize(preset: ImageCropPreset, source: Rect): { width: number; height: number } {
  const width = Math.min(preset.maxOutputWidth, Math.max(1, Math.round(source.width)));
  const height = Math.min(preset.maxOutputHeight, Math.max(1, Math.round(width / preset.aspect)));
  return { width, height };
}

export interface OutputType {
  mimeType: 'image/png' | 'image/webp' | 'image/jpeg';
  extension: 'png' | 'webp' | 'jpg';
  quality?: number;
}

/** PNG and WebP stay so; anything else becomes JPEG at quality 0.92. */
export function outputType(sourceMimeType: string | null | undefined): OutputType {
  const type = String(sourceMimeType ?? '').toLowerCase();
  if (type.includes('png')) return { mimeType: 'image/png', extension: 'png' };
  if (type.includes('webp')) return { mimeType: 'image/webp', extension: 'webp' };
  return { mimeType: 'image/jpeg', extension: 'jpg', quality: 0.92 };
}

export const outputFileName = (kind: ImageCropKind, extension: string, now = Date.now()) => `${kind}-${now}.${extension}`;
