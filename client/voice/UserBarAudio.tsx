// The user bar's audio controls (microphone, headphones, settings) with their pop-ups, and the voice status row
// shown above the user bar while a room is joined.

import { useState, type CSSProperties, type ReactNode } from 'react';
import { PopupPanel, menuItemStyle } from '../shell/Popup';
import type { Rect } from '../shell/layout/computePositions';
import { iconButtonStyle } from '../shell/panels/common';
import type { SettingsTab } from '../shell/settings/settingsModel';
import { GLASS, THEME } from '../theme/tokens';
import { flipDeafened, flipMicMuted, updateAudioPreferences, useAudioPreferences } from './audioStore';
import { useMediaDevices } from './useMediaDevices';
import { VoiceIcon } from './VoiceIcons';
import { VOLUME_CHOICES, deviceChoices, voiceStatusRoomText, type DeviceKind } from './voiceModel';

type AudioPopup = 'microphone' | 'audio' | 'settings';

const SETTINGS_ITEMS: [string, SettingsTab][] = [
  ['Profile Settings', 'profile'],
  ['Account Settings', 'account'],
  ['Voice & Video', 'voice'],
  ['Appearance', 'appearance'],
];

const smallButton: CSSProperties = { ...iconButtonStyle, width: 26, height: 28, fontSize: 14 };
const arrowButton: CSSProperties = { ...iconButtonStyle, width: 14, height: 28, fontSize: 9, marginLeft: -4 };

export function UserBarAudioControls({ listRect, edge, onOpenSettings }: {
  /** The list panel's rectangle: the pop-ups cover it. */
  listRect: Rect;
  edge: 'top' | 'bottom';
  onOpenSettings: (tab?: SettingsTab) => void;
}) {
  const prefs = useAudioPreferences();
  const [open, setOpen] = useState<AudioPopup | null>(null);
  const toggle = (popup: AudioPopup) => setOpen((current) => (current === popup ? null : popup));
  const openSettings = (tab: SettingsTab) => {
    setOpen(null);
    onOpenSettings(tab);
  };
  const trigger = (popup: AudioPopup) => ({ 'data-halvane-popup-trigger': `audio-${popup}`, 'aria-expanded': open === popup, 'aria-haspopup': 'dialog' as const });
  return (
    <div data-user-bar-audio style={{ display: 'flex', alignItems: 'center', flex: 'none' }}>
      <button type="button" aria-label={prefs.micMuted ? 'Unmute microphone' : 'Mute microphone'} aria-pressed={prefs.micMuted} style={{ ...smallButton, color: prefs.micMuted ? THEME.danger : THEME.subtext }} onClick={flipMicMuted}>
        <VoiceIcon name="mic" off={prefs.micMuted} />
      </button>
      <button type="button" aria-label="Microphone options" {...trigger('microphone')} style={arrowButton} onClick={() => toggle('microphone')}>▾</button>
      <button type="button" aria-label={prefs.deafened ? 'Undeafen' : 'Deafen'} aria-pressed={prefs.deafened} style={{ ...smallButton, color: prefs.deafened ? THEME.danger : THEME.subtext }} onClick={flipDeafened}>
        <VoiceIcon name="headphones" off={prefs.deafened} />
      </button>
      <button type="button" aria-label="Audio options" {...trigger('audio')} style={arrowButton} onClick={() => toggle('audio')}>▾</button>
      <button type="button" aria-label="Settings" {...trigger('settings')} style={smallButton} onClick={() => toggle('settings')}>⚙</button>

      <PopupPanel name="audio-microphone" label="Microphone" open={open === 'microphone'} onClose={() => setOpen(null)} rect={listRect} edge={edge}>
        <PopupTitle>Microphone</PopupTitle>
        <ActionRow title={prefs.micMuted ? 'Microphone muted' : 'Microphone live'} sub={prefs.micMuted ? 'Tap to unmute your calls.' : 'Tap to mute your calls.'} onClick={flipMicMuted} />
        <ActionRow title="Voice settings" sub="Open Voice & Video settings." onClick={() => openSettings('voice')} />
        <DeviceList title="Input device" kind="audioinput" chosen={prefs.inputDeviceId} onChoose={(inputDeviceId) => updateAudioPreferences({ inputDeviceId })} />
        <VolumeChoices title="Input volume" value={prefs.inputVolume} onChoose={(inputVolume) => updateAudioPreferences({ inputVolume })} />
      </PopupPanel>

      <PopupPanel name="audio-audio" label="Audio" open={open === 'audio'} onClose={() => setOpen(null)} rect={listRect} edge={edge}>
        <PopupTitle>Audio</PopupTitle>
        <ActionRow title={prefs.deafened ? 'Headphones deafened' : 'Headphones live'} sub={prefs.deafened ? 'Tap to hear calls again.' : 'Tap to mute call audio and your mic.'} onClick={flipDeafened} />
        <ActionRow title="Audio settings" sub="Open Voice & Video settings." onClick={() => openSettings('voice')} />
        <DeviceList title="Output device" kind="audiooutput" chosen={prefs.outputDeviceId} onChoose={(outputDeviceId) => updateAudioPreferences({ outputDeviceId })} />
        <VolumeChoices title="Output volume" value={prefs.outputVolume} onChoose={(outputVolume) => updateAudioPreferences({ outputVolume })} />
      </PopupPanel>

      <PopupPanel name="audio-settings" label="Settings" open={open === 'settings'} onClose={() => setOpen(null)} rect={listRect} edge={edge}>
        <PopupTitle>Settings</PopupTitle>
        <div role="menu">
          {SETTINGS_ITEMS.map(([label, tab]) => (
            <button key={tab} type="button" role="menuitem" style={menuItemStyle} onClick={() => openSettings(tab)}>{label}</button>
          ))}
        </div>
      </PopupPanel>
    </div>
  );
}

const PopupTitle = ({ children }: { children: ReactNode }) => (
  <h2 style={{ margin: '4px 6px 10px', fontSize: 15, fontWeight: 800, color: THEME.headerText }}>{children}</h2>
);

function ActionRow({ title, sub, onClick }: { title: string; sub: string; onClick: () => void }) {
  return (
    <button type="button" style={{ ...menuItemStyle, display: 'block', height: 'auto', padding: '8px 10px' }} onClick={onClick}>
      <span style={{ display: 'block', fontWeight: 700, color: THEME.headerText }}>{title}</span>
      <span style={{ display: 'block', fontSize: 12, color: THEME.subtext }}>{sub}</span>
    </button>
  );
}

export const choiceStyle = (chosen: boolean): CSSProperties => ({
  ...menuItemStyle,
  background: chosen ? GLASS.tint : 'transparent',
  color: chosen ? THEME.headerText : THEME.text,
  fontWeight: chosen ? 700 : 500,
});

function DeviceList({ title, kind, chosen, onChoose }: { title: string; kind: DeviceKind; chosen: string | null; onChoose: (id: string | null) => void }) {
  const devices = useMediaDevices();
  return (
    <div role="group" aria-label={title} style={{ marginTop: 8 }}>
      <div style={{ fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted, margin: '4px 6px' }}>{title}</div>
      {deviceChoices(devices, kind).map((choice) => (
        <button key={choice.deviceId ?? 'default'} type="button" aria-pressed={choice.deviceId === chosen} style={choiceStyle(choice.deviceId === chosen)} onClick={() => onChoose(choice.deviceId)}>
          {choice.label}
        </button>
      ))}
    </div>
  );
}

function VolumeChoices({ title, value, onChoose }: { title: string; value: number; onChoose: (value: number) => void }) {
  return (
    <div role="group" aria-label={title} style={{ marginTop: 8 }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted, margin: '4px 6px' }}>
        <span>{title}</span>
        <span data-volume-value>{`${value}%`}</span>
      </div>
      <div style={{ display: 'flex', gap: 4, padding: '0 6px' }}>
        {VOLUME_CHOICES.map((choice) => (
          <button key={choice} type="button" aria-pressed={choice === value} style={{ ...choiceStyle(choice === value), flex: 1, textAlign: 'center', padding: '6px 0' }} onClick={() => onChoose(choice)}>
            {choice}
          </button>
        ))}
      </div>
    </div>
  );
}

export function VoiceStatusRow({ roomLabel, isCall, serverName, count, cameraEnabled, onOpen, onLeave, onToggleCamera }: {
  roomLabel: string;
  isCall: boolean;
  serverName: string | null;
  count: number;
  cameraEnabled: boolean;
  onOpen: () => void;
  onLeave: () => void;
  onToggleCamera: () => void;
}) {
  return (
    <div data-voice-status-row style={{ display: 'flex', flexDirection: 'column', gap: 6, padding: '10px 10px 6px', borderBottom: `1px solid ${GLASS.border}` }}>
      <button type="button" style={{ border: 'none', background: 'transparent', textAlign: 'left', padding: 0, cursor: 'pointer', font: 'inherit', minWidth: 0 }} onClick={onOpen}>
        <span style={{ display: 'block', color: THEME.success, fontWeight: 800, fontSize: 13 }}>Voice Connected</span>
        <span style={{ display: 'block', color: THEME.subtext, fontSize: 12, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
          {voiceStatusRoomText({ roomLabel, isCall, serverName, count })}
        </span>
      </button>
      <div style={{ display: 'flex', gap: 6 }}>
        <button type="button" aria-label="Leave voice" style={{ ...iconButtonStyle, color: THEME.danger }} onClick={onLeave}><VoiceIcon name="phone" /></button>
        <button type="button" aria-label={cameraEnabled ? 'Turn off camera' : 'Turn on camera'} aria-pressed={cameraEnabled} style={iconButtonStyle} onClick={onToggleCamera}>
          <VoiceIcon name="camera" off={!cameraEnabled} />
        </button>
        <button type="button" aria-label="Share screen" style={iconButtonStyle}><VoiceIcon name="screen" /></button>
      </div>
    </div>
  );
}
