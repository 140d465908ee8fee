// Small window services the screens use instead of touching the window directly.

export function addBeforeUnloadListener(callback: (event: BeforeUnloadEvent) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  window.addEventListener('beforeunload', callback);
  return () => window.removeEventListener('beforeunload', callback);
}

export function getLocationOrigin(): string {
  try {
    return typeof window === 'undefined' ? '' : window.location.origin;
  } catch {
    return '';
  }
}

export function navigateToUrl(address: string): void {
  window.location.replace(address);
}

export function getViewportHeight(): number {
  return typeof window === 'undefined' ? 0 : window.innerHeight;
}

export function resetFirstTextareaHeight(pixels: number): void {
  const area = typeof document === 'undefined' ? null : document.querySelector('textarea');
  if (area) area.style.height = `${pixels}px`;
}

export const windowApi = {
  addBeforeUnloadListener,
  getLocationOrigin,
  navigateToUrl,
  getViewportHeight,
  resetFirstTextareaHeight,
};
