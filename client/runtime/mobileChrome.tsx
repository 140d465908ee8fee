// Mobile browser chrome: a fixed viewport and portrait lock while the viewport's smaller side is under 768 px.

import { useEffect, useState } from 'react';

export const MOBILE_BREAKPOINT = 768;
export const PLAIN_VIEWPORT = 'width=device-width, initial-scale=1, viewport-fit=cover';
export const MOBILE_VIEWPORT =
  'width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover';

export function isMobileViewportSize(width: number, height: number): boolean {
  return Math.min(width, height) < MOBILE_BREAKPOINT;
}

function viewportMeta(): HTMLMetaElement {
  let meta = document.querySelector<HTMLMetaElement>('meta[name="viewport"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = 'viewport';
    document.head.appendChild(meta);
  }
  return meta;
}

function isMobileNow(): boolean {
  return isMobileViewportSize(window.innerWidth, window.innerHeight);
}

async function lockPortrait(): Promise<void> {
  const orientation = screen.orientation as ScreenOrientation & { lock?: (o: string) => Promise<void> };
  if (!orientation?.lock) return;
  try {
    await orientation.lock('portrait-primary');
  } catch {
    try {
      await orientation.lock('portrait');
    } catch {
      // not lockable here (most desktop browsers)
    }
  }
}

/** Installs the viewport and orientation handling; the returned function removes it again. */
export function installMobileBrowserChrome(): () => void {
  if (typeof window === 'undefined' || typeof document === 'undefined') return () => {};
  const apply = () => {
    viewportMeta().content = isMobileNow() ? MOBILE_VIEWPORT : PLAIN_VIEWPORT;
  };
  const lockIfMobile = () => {
    if (isMobileNow()) void lockPortrait();
  };
  const onFirstInput = () => {
    lockIfMobile();
    window.removeEventListener('touchstart', onFirstInput);
    window.removeEventListener('click', onFirstInput);
  };
  apply();
  lockIfMobile();
  window.addEventListener('resize', apply);
  window.addEventListener('orientationchange', lockIfMobile);
  window.addEventListener('touchstart', onFirstInput, { passive: true });
  window.addEventListener('click', onFirstInput);
  return () => {
    window.removeEventListener('resize', apply);
    window.removeEventListener('orientationchange', lockIfMobile);
    window.removeEventListener('touchstart', onFirstInput);
    window.removeEventListener('click', onFirstInput);
    viewportMeta().content = PLAIN_VIEWPORT;
  };
}

function useMobileLandscape(): boolean {
  const measure = () =>
    typeof window !== 'undefined' && isMobileNow() && window.innerWidth > window.innerHeight;
  const [landscape, setLandscape] = useState(measure);
  useEffect(() => {
    const update = () => setLandscape(measure());
    window.addEventListener('resize', update);
    window.addEventListener('orientationchange', update);
    return () => {
      window.removeEventListener('resize', update);
      window.removeEventListener('orientationchange', update);
    };
  }, []);
  return landscape;
}

/** Full-screen notice while a mobile viewport is wider than high. */
export function RotateDeviceOverlay() {
  const landscape = useMobileLandscape();
  if (!landscape) return null;
  return (
    <div
      role="alert"
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 10001,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 8,
        background: 'var(--browser-chrome-bg, #0A0A0A)',
        color: 'var(--theme-text, #E0E0E0)',
        textAlign: 'center',
        padding: 24,
      }}
    >
      <div style={{ fontSize: 18, fontWeight: 800, color: 'var(--theme-header-text, #F5F7FA)' }}>Rotate your device</div>
      <div style={{ fontSize: 14, color: 'var(--theme-subtext, #666666)' }}>Halvane is built for portrait mode on mobile.</div>
    </div>
  );
}
