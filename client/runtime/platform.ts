// Platform profile of this build: one build serves both the desktop host and the browser.

export const osTarget = 'web' as const;
export const devicePlatformLabel = 'web' as const;
export const isWebPlatform = true;
export const isAndroidPlatform = false;
export const isIOSPlatform = false;
export const monospaceFontFamily = 'monospace';
export const screenBackgroundBlurRadius = 12;
/** No keyboard-avoiding behaviour on this platform. */
export const keyboardAvoidingBehavior: undefined = undefined;
export const supportsBrowserWasmMls = true;

/** Whether the client runs as a web page (the browser and the desktop host's webview): checkouts open here. */
export function isWebPageContext(): boolean {
  return typeof window !== 'undefined' && !!window.location;
}

function detectSqlStorage(): boolean {
  try {
    return typeof navigator !== 'undefined' && navigator.storage != null;
  } catch {
    return false;
  }
}

export const isSqlStorageAvailable: boolean = detectSqlStorage();

/** Push notifications do not exist in this build. */
export async function registerForPushNotifications(): Promise<void> {}
