// The user bar's audio record, read field by field.

import { readPreference, writePreference } from './preferenceStorage';
import { USERBAR_AUDIO_STORAGE_KEY } from './storageKeys';

export interface AudioPreferences {
  micMuted: boolean;
  deafened: boolean;
  inputDeviceId: string | null;
  outputDeviceId: string | null;
  videoInputDeviceId: string | null;
  inputVolume: number;
  outputVolume: number;
}

export function getDefaultAudioPreferences(): AudioPreferences {
  return {
    micMuted: false,
    deafened: false,
    inputDeviceId: null,
    outputDeviceId: null,
    videoInputDeviceId: null,
    inputVolume: 100,
    outputVolume: 100,
  };
}

const flag = (value: unknown) => (typeof value === 'boolean' ? value : false);
const deviceId = (value: unknown) => (typeof value === 'string' ? value : null);
const volume = (value: unknown) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.round(Math.min(100, Math.max(0, value))) : 100;

export function parseAudioPreferences(text: string | null): AudioPreferences {
  if (!text) return getDefaultAudioPreferences();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return getDefaultAudioPreferences();
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return getDefaultAudioPreferences();
  const record = parsed as Record<string, unknown>;
  return {
    micMuted: flag(record.micMuted),
    deafened: flag(record.deafened),
    inputDeviceId: deviceId(record.inputDeviceId),
    outputDeviceId: deviceId(record.outputDeviceId),
    videoInputDeviceId: deviceId(record.videoInputDeviceId),
    inputVolume: volume(record.inputVolume),
    outputVolume: volume(record.outputVolume),
  };
}

export function readAudioPreferences(): AudioPreferences {
  return parseAudioPreferences(readPreference(USERBAR_AUDIO_STORAGE_KEY));
}

export function writeAudioPreferences(prefs: AudioPreferences): void {
  writePreference(USERBAR_AUDIO_STORAGE_KEY, JSON.stringify(prefs));
}
