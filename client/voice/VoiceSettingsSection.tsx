// The settings screen's "Voice & Video" tab: devices and volumes of the audio preference record.

import { Block } from '../people/profile/settingsUi';
import { THEME } from '../theme/tokens';
import type { AudioPreferences } from '../runtime/audioPreferences';
import { updateAudioPreferences, useAudioPreferences } from './audioStore';
import { choiceStyle } from './UserBarAudio';
import { useMediaDevices } from './useMediaDevices';
import { NO_DEVICES_TEXT, VOLUME_CHOICES, deviceChoices, type DeviceKind } from './voiceModel';

type DeviceField = 'inputDeviceId' | 'outputDeviceId' | 'videoInputDeviceId';
type VolumeField = 'inputVolume' | 'outputVolume';

export function VoiceSettingsSection() {
  const prefs = useAudioPreferences();
  const devices = useMediaDevices();
  const deviceBlock = (title: string, kind: DeviceKind, field: DeviceField) => {
    const choices = deviceChoices(devices, kind);
    return (
      <Block title={title}>
        {choices.length === 1 ? <p style={{ margin: '0 0 6px', color: THEME.subtext, fontSize: 13 }}>{NO_DEVICES_TEXT[kind]}</p> : null}
        <div role="group" aria-label={title}>
          {choices.map((choice) => (
            <button
              key={choice.deviceId ?? 'default'}
              type="button"
              aria-pressed={prefs[field] === choice.deviceId}
              style={choiceStyle(prefs[field] === choice.deviceId)}
              onClick={() => updateAudioPreferences({ [field]: choice.deviceId } as Partial<AudioPreferences>)}
            >
              {choice.label}
            </button>
          ))}
        </div>
      </Block>
    );
  };
  const volumeBlock = (title: string, field: VolumeField) => (
    <Block title={title} action={<span data-volume-value style={{ color: THEME.headerText, fontWeight: 700 }}>{`${prefs[field]}%`}</span>}>
      <div role="group" aria-label={title} style={{ display: 'flex', gap: 6 }}>
        {VOLUME_CHOICES.map((choice) => (
          <button
            key={choice}
            type="button"
            aria-pressed={prefs[field] === choice}
            style={{ ...choiceStyle(prefs[field] === choice), flex: 1, textAlign: 'center' }}
            onClick={() => updateAudioPreferences({ [field]: choice } as Partial<AudioPreferences>)}
          >
            {choice}
          </button>
        ))}
      </div>
    </Block>
  );
  return (
    <div data-settings-section="voice">
      <div data-settings-anchor="devices">{deviceBlock('AUDIO INPUT', 'audioinput', 'inputDeviceId')}</div>
      <div data-settings-anchor="input">{volumeBlock('INPUT VOLUME', 'inputVolume')}</div>
      <div data-settings-anchor="output">
        {deviceBlock('AUDIO OUTPUT', 'audiooutput', 'outputDeviceId')}
        {volumeBlock('OUTPUT VOLUME', 'outputVolume')}
      </div>
      <div data-settings-anchor="video">{deviceBlock('VIDEO INPUT', 'videoinput', 'videoInputDeviceId')}</div>
    </div>
  );
}
