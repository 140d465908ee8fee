// The client's access to desktop host commands, through the page shell's bridge library.

import { isDesktopHostRuntime } from './host';

export interface HostChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  readonly closed: boolean;
}

interface BridgeGlobal {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  Channel: new <T>(onmessage?: (message: T) => void) => HostChannel<T>;
  closeResource(rid: number): Promise<void>;
}

function bridge(): BridgeGlobal {
  const found = typeof window === 'undefined' ? undefined : (window as unknown as { __HALVANE_BRIDGE__?: BridgeGlobal }).__HALVANE_BRIDGE__;
  if (!found || !isDesktopHostRuntime()) throw new Error('desktop host bridge unavailable');
  return found;
}

function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(typeof reason === 'string' ? reason : JSON.stringify(reason));
}

/** Calls a host command by name with JSON arguments; rejects with the command's error text. */
export async function invokeHost<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await bridge().invoke<T>(cmd, args);
  } catch (reason) {
    throw asError(reason);
  }
}

/** A channel argument: pass it among the arguments of invokeHost. */
export function createHostChannel<T>(onmessage: (message: T) => void): HostChannel<T> {
  return new (bridge().Channel)<T>(onmessage);
}

export async function closeHostResource(rid: number): Promise<void> {
  try {
    await bridge().closeResource(rid);
  } catch (reason) {
    throw asError(reason);
  }
}

/** Host command of the window theme (see client/theme). */
export function setDesktopWindowTheme(theme: string): Promise<null> {
  return invokeHost<null>('set_desktop_window_theme', { theme });
}

export interface DesktopPlatformInfo {
  family: string;
  os: string;
}

export function getDesktopPlatformInfo(): Promise<DesktopPlatformInfo> {
  return invokeHost<DesktopPlatformInfo>('get_desktop_platform_info');
}
