// The user bar's audio preferences as a live store: read once, written back on every change.

import { useSyncExternalStore } from 'react';
import { readAudioPreferences, writeAudioPreferences, type AudioPreferences } from '../runtime/audioPreferences';
import { toggleDeafened, toggleMicMuted } from './voiceModel';

let current: AudioPreferences | null = null;
const listeners = new Set<() => void>();

export function getAudioPreferences(): AudioPreferences {
  if (!current) current = readAudioPreferences();
  return current;
}

export function updateAudioPreferences(change: Partial<AudioPreferences> | ((prefs: AudioPreferences) => AudioPreferences)): void {
  const prefs = getAudioPreferences();
  current = typeof change === 'function' ? change(prefs) : { ...prefs, ...change };
  writeAudioPreferences(current);
  for (const listener of listeners) listener();
}

export const flipMicMuted = () => updateAudioPreferences(toggleMicMuted);
export const flipDeafened = () => updateAudioPreferences(toggleDeafened);

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useAudioPreferences(): AudioPreferences {
  return useSyncExternalStore(subscribe, getAudioPreferences, getAudioPreferences);
}
