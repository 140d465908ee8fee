// The image editor: crops a picked image to an avatar or banner frame (also used for server images).
// Drag moves the image, the buttons and the slider zoom; "Apply" hands the cropped image to `onConfirm`,
// whose failure text is shown inside the editor.

import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import {
  IMAGE_CROP_HINT,
  IMAGE_CROP_PRESETS,
  ZOOM_SLIDER_WIDTH,
  clampOffset,
  cropScale,
  outputFileName,
  outputSize,
  outputType,
  sliderToZoom,
  sourceRect,
  stepZoom,
  zoomLabel,
  zoomToSlider,
  type ImageCropKind,
  type Offset,
} from './imageCrop';

export interface ImageSource {
  uri: string;
  width?: number | null;
  height?: number | null;
  mimeType?: string | null;
}

export interface EditedImage {
  fileName: string;
  uri: string;
  width: number;
  height: number;
  mimeType: string;
  blob?: Blob;
}

export interface ImageCropEditorProps {
  kind: ImageCropKind;
  source: ImageSource | null;
  visible: boolean;
  onCancel: () => void;
  onConfirm: (image: EditedImage) => Promise<void> | void;
}

function errorText(error: unknown, fallback: string): string {
  const message = error && typeof error === 'object' ? (error as { message?: unknown }).message : null;
  return typeof message === 'string' && message ? message : fallback;
}

/** Crops `image` under the editor's state into a new image (or passes the source on without a canvas). */
export async function renderCrop(
  kind: ImageCropKind,
  image: HTMLImageElement,
  source: ImageSource,
  size: { width: number; height: number },
  zoom: number,
  offset: Offset,
): Promise<EditedImage> {
  const preset = IMAGE_CROP_PRESETS[kind];
  const type = outputType(source.mimeType);
  const canvas = typeof document !== 'undefined' ? document.createElement('canvas') : null;
  const context = canvas?.getContext('2d') ?? null;
  if (!canvas || !context) {
    return { fileName: outputFileName(kind, 'jpg'), uri: source.uri, width: size.width, height: size.height, mimeType: source.mimeType || 'image/jpeg' };
  }
  const rect = sourceRect(preset, size.width, size.height, zoom, offset);
  const out = outputSize(preset, rect);
  canvas.width = out.width;
  canvas.height = out.height;
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  try {
    context.drawImage(image, rect.x, rect.y, rect.width, rect.height, 0, 0, out.width, out.height);
  } catch {
    throw new Error("Couldn't prepare the edited image.");
  }
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, type.mimeType, type.quality));
  if (!blob) throw new Error("Couldn't export the edited image.");
  return { fileName: outputFileName(kind, type.extension), uri: URL.createObjectURL(blob), width: out.width, height: out.height, mimeType: type.mimeType, blob };
}

export function ImageCropEditor({ kind, source, visible, onCancel, onConfirm }: ImageCropEditorProps) {
  const preset = IMAGE_CROP_PRESETS[kind];
  const imageRef = useRef<HTMLImageElement | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [zoom, setZoom] = useState(1);
  const [offset, setOffset] = useState<Offset>({ x: 0, y: 0 });
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const drag = useRef<{ x: number; y: number; from: Offset } | null>(null);

  useEffect(() => {
    setSize(source?.width && source?.height ? { width: source.width, height: source.height } : null);
    setLoadError(false);
    setZoom(1);
    setOffset({ x: 0, y: 0 });
    setError(null);
  }, [source?.uri, source?.width, source?.height]);

  if (!visible) return null;
  const loading = !!source && !size && !loadError;
  const scale = size ? cropScale(preset, size.width, size.height, zoom) : 1;
  const at = size ? clampOffset(preset, size.width, size.height, zoom, offset) : { x: 0, y: 0 };
  const setZoomKeepingFrame = (next: number) => {
    setZoom(next);
    if (size) setOffset((o) => clampOffset(preset, size.width, size.height, next, o));
  };

  const apply = async () => {
    if (!source || !size || !imageRef.current) return;
    setWorking(true);
    setError(null);
    try {
      let edited: EditedImage;
      try {
        edited = await renderCrop(kind, imageRef.current, source, size, zoom, offset);
      } catch (e) {
        throw new Error(errorText(e, "Couldn't process that image."));
      }
      await onConfirm(edited);
    } catch (e) {
      setError(errorText(e, "Couldn't save that image."));
    } finally {
      setWorking(false);
    }
  };

  const frameStyle: CSSProperties = {
    position: 'relative',
    width: preset.frameWidth,
    height: preset.frameHeight,
    maxWidth: '100%',
    overflow: 'hidden',
    borderRadius: preset.shape === 'circle' ? '50%' : 16,
    border: `2px solid ${GLASS.borderStrong}`,
    background: GLASS.card,
    cursor: size ? 'grab' : 'default',
    touchAction: 'none',
    margin: '0 auto',
  };

  return (
    <div role="dialog" aria-modal="true" aria-label={preset.title} data-image-editor={kind} style={overlay}>
      <div style={card}>
        <div style={{ color: THEME.headerText, fontWeight: 800, fontSize: 17 }}>{preset.title}</div>
        <div style={{ color: THEME.subtext, fontSize: 13, margin: '4px 0 12px' }}>{IMAGE_CROP_HINT}</div>
        <div
          data-crop-frame
          style={frameStyle}
          onPointerDown={(event) => {
            if (!size) return;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            drag.current = { x: event.clientX, y: event.clientY, from: at };
          }}
          onPointerMove={(event) => {
            const d = drag.current;
            if (!d || !size) return;
            setOffset(clampOffset(preset, size.width, size.height, zoom, { x: d.from.x + event.clientX - d.x, y: d.from.y + event.clientY - d.y }));
          }}
          onPointerUp={() => (drag.current = null)}
          onPointerCancel={() => (drag.current = null)}
        >
          {source && !loadError ? (
            <img
              ref={imageRef}
              src={source.uri}
              alt=""
              draggable={false}
              crossOrigin="anonymous"
              onLoad={(event) => {
                const img = event.currentTarget;
                if (!size) setSize({ width: img.naturalWidth, height: img.naturalHeight });
              }}
              onError={() => setLoadError(true)}
              style={{
                position: 'absolute',
                left: '50%',
                top: '50%',
                width: size ? size.width * scale : undefined,
                height: size ? size.height * scale : undefined,
                maxWidth: 'none',
                transform: `translate(calc(-50% + ${at.x}px), calc(-50% + ${at.y}px))`,
                visibility: size ? 'visible' : 'hidden',
                userSelect: 'none',
                pointerEvents: 'none',
              }}
            />
          ) : null}
          {!source || loading || loadError ? (
            <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', color: THEME.subtext, fontSize: 13 }}>
              {!source ? 'No image selected.' : loadError ? "Couldn't load that image." : 'Loading preview…'}
            </div>
          ) : null}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 8, marginTop: 12 }}>
          <button type="button" aria-label="Zoom out" style={smallButton} disabled={!size} onClick={() => setZoomKeepingFrame(stepZoom(zoom, -1))}>−</button>
          <input
            type="range"
            aria-label="Zoom"
            min={0}
            max={ZOOM_SLIDER_WIDTH}
            step={1}
            value={zoomToSlider(zoom)}
            disabled={!size}
            onChange={(event) => setZoomKeepingFrame(sliderToZoom(Number(event.currentTarget.value)))}
            style={{ width: ZOOM_SLIDER_WIDTH, maxWidth: '50vw' }}
          />
          <button type="button" aria-label="Zoom in" style={smallButton} disabled={!size} onClick={() => setZoomKeepingFrame(stepZoom(zoom, 1))}>+</button>
          <span data-zoom-label style={{ color: THEME.text, fontSize: 12, minWidth: 44 }}>{zoomLabel(zoom)}</span>
          <button
            type="button"
            aria-label="Reset"
            style={smallButton}
            onClick={() => {
              setZoom(1);
              setOffset({ x: 0, y: 0 });
              setError(null);
            }}
          >
            ↺
          </button>
        </div>
        {error ? <div role="alert" data-image-editor-error style={{ color: THEME.danger, fontSize: 13, marginTop: 10, textAlign: 'center' }}>{error}</div> : null}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 14 }}>
          <button type="button" style={smallButton} onClick={onCancel}>Cancel</button>
          <button type="button" style={{ ...smallButton, background: THEME.accent, color: THEME.headerText }} disabled={working || loading || !source || !size} onClick={() => void apply()}>
            {working ? <span aria-label="Working" role="progressbar">…</span> : 'Apply'}
          </button>
        </div>
      </div>
    </div>
  );
}

const overlay: CSSProperties = { position: 'fixed', inset: 0, zIndex: 1300, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.5)' };
const card: CSSProperties = { width: 600, maxWidth: '94vw', padding: 18, borderRadius: 16, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}`, boxSizing: 'border-box' };
const smallButton: CSSProperties = { minWidth: 32, height: 32, padding: '0 12px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.card, color: THEME.text, cursor: 'pointer', font: 'inherit' };
