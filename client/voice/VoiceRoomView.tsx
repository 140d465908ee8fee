// One voice room on the Voice service's SDK: lobby, connecting, connected (tiles, controls) and error, with the
// user's audio preferences applied to the room while it is joined.

import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import {
  Room,
  RoomEvent,
  Track,
  type LocalAudioTrack,
  type Participant,
  type RemoteAudioTrack,
} from 'livekit-client';
import type { AudioPreferences } from '../runtime/audioPreferences';
import { Avatar, iconButtonStyle, textButtonStyle } from '../shell/panels/common';
import { GLASS, THEME } from '../theme/tokens';
import { applyInputVolume } from './inputVolume';
import { VoiceIcon } from './VoiceIcons';
import { fetchLiveKitToken } from './voiceToken';
import {
  CONNECT_FAILED_TEXT,
  E2EE_PREPARING_TEXT,
  avatarSizeFor,
  participantTileName,
  tileSizeFor,
  voiceStatusLine,
  type VoiceViewState,
} from './voiceModel';

export interface KnownVoiceUser {
  name: string;
  avatarUrl: string | null;
}

export interface VoiceRoomViewProps {
  roomName: string;
  displayName: string;
  participantName: string;
  participantIdentity: string;
  mlsClientId: string | null;
  mlsGroupId: string | null;
  requireE2EE?: boolean;
  usersByIdentity: Record<string, KnownVoiceUser>;
  isDesktop: boolean;
  audio: AudioPreferences;
  cameraEnabled: boolean;
  visible: boolean;
  embedded: boolean;
  autoJoin: boolean;
  /** A collapsed call shows only its status line. */
  collapsed?: boolean;
  onClose: () => void;
  onJoined: () => void;
  onLeft: () => void;
  onMinimize?: () => void;
  onExpand?: () => void;
  onBack?: () => void;
  onGoToChat?: () => void;
  onCameraEnabledChange: (enabled: boolean) => void;
}

interface TileParticipant {
  identity: string;
  name: string;
  avatarUrl: string | null;
  isLocal: boolean;
  speaking: boolean;
  micEnabled: boolean;
  cameraTrack: Track | null;
  audioTrack: RemoteAudioTrack | null;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === 'string' ? error : '';
}

function readParticipants(room: Room, known: Record<string, KnownVoiceUser>): TileParticipant[] {
  const all: Participant[] = [room.localParticipant, ...room.remoteParticipants.values()];
  return all.map((p) => {
    const isLocal = p === room.localParticipant;
    const camera = p.getTrackPublication(Track.Source.Camera);
    const mic = p.getTrackPublication(Track.Source.Microphone);
    return {
      identity: p.identity,
      name: participantTileName({ identity: p.identity, name: p.name, known: known[p.identity]?.name, isLocal }),
      avatarUrl: known[p.identity]?.avatarUrl ?? null,
      isLocal,
      speaking: p.isSpeaking,
      micEnabled: p.isMicrophoneEnabled,
      cameraTrack: camera?.track && !camera.isMuted ? camera.track : null,
      audioTrack: !isLocal && mic?.track && !mic.isMuted ? (mic.track as RemoteAudioTrack) : null,
    };
  });
}

const ROOM_EVENTS = [
  RoomEvent.ParticipantConnected,
  RoomEvent.ParticipantDisconnected,
  RoomEvent.TrackSubscribed,
  RoomEvent.TrackUnsubscribed,
  RoomEvent.TrackMuted,
  RoomEvent.TrackUnmuted,
  RoomEvent.LocalTrackPublished,
  RoomEvent.LocalTrackUnpublished,
  RoomEvent.ActiveSpeakersChanged,
] as const;

export function VoiceRoomView(props: VoiceRoomViewProps) {
  const { roomName, audio, cameraEnabled, requireE2EE = true } = props;
  const [view, setViewState] = useState<VoiceViewState>('lobby');
  const [error, setError] = useState<string | null>(null);
  const [participants, setParticipants] = useState<TileParticipant[]>([]);
  const [micOn, setMicOn] = useState(false);
  const [cameraOn, setCameraOn] = useState(false);
  const [listening, setListening] = useState(true);
  const [connectedAt, setConnectedAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [focused, setFocused] = useState<string | null>(null);
  const [e2eeActive, setE2EEActive] = useState(false);

  const roomRef = useRef<Room | null>(null);
  /** The frame-encryption worker of the current room object, ended with it. */
  const workerRef = useRef<Worker | null>(null);
  const viewRef = useRef<VoiceViewState>('lobby');
  const attempt = useRef(0);
  const autoJoinedFor = useRef<string | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const setView = useCallback((next: VoiceViewState) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  const rebuild = useCallback(() => {
    const room = roomRef.current;
    if (!room) return;
    setParticipants(readParticipants(room, latest.current.usersByIdentity));
    setMicOn(room.localParticipant.isMicrophoneEnabled);
    setCameraOn(room.localParticipant.isCameraEnabled);
  }, []);

  const micTrack = () => roomRef.current?.localParticipant.getTrackPublication(Track.Source.Microphone)?.track as LocalAudioTrack | undefined;

  const endRoom = (room: Room | null): Promise<void> => {
    const worker = workerRef.current;
    workerRef.current = null;
    return (room ? room.disconnect() : Promise.resolve()).finally(() => worker?.terminate());
  };

  /** Ends the room object; a joined room reports that it was left. */
  const teardown = useCallback(() => {
    attempt.current += 1;
    const room = roomRef.current;
    roomRef.current = null;
    const wasConnected = viewRef.current === 'connected';
    setView('lobby');
    setError(null);
    setParticipants([]);
    setConnectedAt(null);
    setE2EEActive(false);
    setFocused(null);
    void endRoom(room);
    if (wasConnected) latest.current.onLeft();
  }, [setView]);

  const join = useCallback(async () => {
    const run = ++attempt.current;
    const p = latest.current;
    const stale = () => run !== attempt.current;
    setView('connecting');
    setError(null);
    if (requireE2EE && (!p.mlsClientId || !p.mlsGroupId)) {
      setView('error');
      setError(E2EE_PREPARING_TEXT);
      return;
    }
    try {
      const { token, url } = await fetchLiveKitToken({ roomName: p.roomName, participantName: p.participantName, participantIdentity: p.participantIdentity });
      let setup: Awaited<ReturnType<typeof import('./voiceE2EE').createWebVoiceE2EESetup>> | null = null;
      if (requireE2EE && p.mlsClientId && p.mlsGroupId) {
        try {
          const { createWebVoiceE2EESetup } = await import('./voiceE2EE');
          setup = await createWebVoiceE2EESetup(p.mlsClientId, p.mlsGroupId);
        } catch (setupError) {
          console.warn('Voice E2EE setup failed; joining without encryption', setupError);
        }
      }
      const setupWorker = (setup?.roomOptions.e2ee as { worker?: Worker } | undefined)?.worker ?? null;
      if (!stale()) {
        const previous = roomRef.current;
        roomRef.current = null;
        await endRoom(previous);
      }
      if (stale()) return void setupWorker?.terminate();
      // Straight to the two-connection signalling path: the single-connection probe costs a round trip per join
      // and fails the join on a slow machine when the service answers it with 404.
      const room = new Room({ adaptiveStream: true, dynacast: true, singlePeerConnection: false, ...(setup?.roomOptions ?? {}) });
      roomRef.current = room;
      workerRef.current = setupWorker;
      for (const event of ROOM_EVENTS) room.on(event as RoomEvent.ParticipantConnected, () => roomRef.current === room && rebuild());
      room.on(RoomEvent.EncryptionError, (failure) => console.warn('[Voice] media decryption failed', errorText(failure)));
      room.on(RoomEvent.Disconnected, () => {
        if (roomRef.current !== room) return;
        if (viewRef.current === 'connected') {
          roomRef.current = null;
          void endRoom(null);
          setView('lobby');
          setParticipants([]);
          setConnectedAt(null);
          setE2EEActive(false);
          latest.current.onLeft();
        } else if (viewRef.current !== 'lobby') {
          setView('error');
          setError(CONNECT_FAILED_TEXT);
        }
      });
      await room.connect(url, token, { autoSubscribe: true });
      if (stale()) return void room.disconnect();
      setE2EEActive(false);
      if (setup) {
        // The worker confirms encryption for the local participant a little later.
        room.on(RoomEvent.ParticipantEncryptionStatusChanged, (encrypted, participant) => {
          if (roomRef.current === room && (!participant || participant === room.localParticipant)) setE2EEActive(encrypted);
        });
        try {
          await room.setE2EEEnabled(true);
          if (room.isE2EEEnabled) setE2EEActive(true);
        } catch (enableError) {
          console.warn('Voice E2EE enable failed; continuing unencrypted', enableError);
        }
      }
      const prefs = latest.current.audio;
      if (prefs.inputDeviceId) await room.switchActiveDevice('audioinput', prefs.inputDeviceId).catch(() => undefined);
      if (prefs.outputDeviceId) await room.switchActiveDevice('audiooutput', prefs.outputDeviceId).catch(() => undefined);
      if (!prefs.micMuted) await room.localParticipant.setMicrophoneEnabled(true);
      await applyInputVolume(micTrack(), prefs.inputVolume);
      if (latest.current.cameraEnabled) await room.localParticipant.setCameraEnabled(true).catch(() => latest.current.onCameraEnabledChange(false));
      if (stale()) return void room.disconnect();
      setView('connected');
      setConnectedAt(Date.now());
      rebuild();
      latest.current.onJoined();
    } catch (joinError) {
      if (stale()) return;
      setView('error');
      setError(errorText(joinError) || 'Failed to connect');
    }
  }, [rebuild, requireE2EE, setView]);

  // A new room name starts in the lobby; the view going away leaves the room.
  useEffect(() => {
    autoJoinedFor.current = null;
    return teardown;
  }, [roomName, teardown]);

  const contextReady = !requireE2EE || (!!props.mlsClientId && !!props.mlsGroupId);
  useEffect(() => {
    if (!props.autoJoin || !contextReady) return;
    const waiting = view === 'error' && error === E2EE_PREPARING_TEXT;
    const fresh = view === 'lobby' && autoJoinedFor.current !== roomName;
    if (!waiting && !fresh) return;
    autoJoinedFor.current = roomName;
    void join();
  }, [props.autoJoin, contextReady, view, error, roomName, join]);

  // The microphone follows the user bar's mute at once.
  useEffect(() => {
    const room = roomRef.current;
    if (view !== 'connected' || !room) return;
    void room.localParticipant
      .setMicrophoneEnabled(!audio.micMuted)
      .then(() => applyInputVolume(micTrack(), latest.current.audio.inputVolume))
      .catch(() => undefined)
      .finally(rebuild);
  }, [audio.micMuted, view, rebuild]);

  useEffect(() => {
    if (view !== 'connected') return;
    void applyInputVolume(micTrack(), audio.inputVolume).catch(() => undefined);
  }, [audio.inputVolume, view]);

  useEffect(() => {
    if (view === 'connected') void roomRef.current?.switchActiveDevice('audioinput', audio.inputDeviceId ?? 'default').catch(() => undefined);
  }, [audio.inputDeviceId, view]);
  useEffect(() => {
    if (view === 'connected') void roomRef.current?.switchActiveDevice('audiooutput', audio.outputDeviceId ?? 'default').catch(() => undefined);
  }, [audio.outputDeviceId, view]);
  useEffect(() => {
    if (view === 'connected' && cameraOn) void roomRef.current?.switchActiveDevice('videoinput', audio.videoInputDeviceId ?? 'default').catch(() => undefined);
  }, [audio.videoInputDeviceId, view, cameraOn]);

  // An outside change of the camera (the status row) applies to the room, reverted when it fails.
  useEffect(() => {
    const room = roomRef.current;
    if (view !== 'connected' || !room || room.localParticipant.isCameraEnabled === cameraEnabled) return;
    void room.localParticipant
      .setCameraEnabled(cameraEnabled)
      .catch(() => latest.current.onCameraEnabledChange(!cameraEnabled))
      .finally(rebuild);
  }, [cameraEnabled, view, rebuild]);

  useEffect(() => {
    if (view !== 'connected') return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [view]);

  // Names may arrive after the participants did.
  useEffect(rebuild, [props.usersByIdentity, rebuild]);

  const toggleMic = async () => {
    const room = roomRef.current;
    if (!room || audio.micMuted) return;
    await room.localParticipant.setMicrophoneEnabled(!room.localParticipant.isMicrophoneEnabled).catch(() => undefined);
    if (room.localParticipant.isMicrophoneEnabled) await applyInputVolume(micTrack(), audio.inputVolume).catch(() => undefined);
    rebuild();
  };

  const toggleCamera = async () => {
    const room = roomRef.current;
    if (!room) return;
    const next = !room.localParticipant.isCameraEnabled;
    try {
      await room.localParticipant.setCameraEnabled(next);
      props.onCameraEnabledChange(next);
    } catch {
      // The camera stays as it was.
    }
    rebuild();
  };

  const leave = () => {
    teardown();
    props.onClose();
  };

  const elapsed = connectedAt ? (now - connectedAt) / 1000 : 0;
  const statusLine = voiceStatusLine(view, elapsed);
  const hearing = listening && !audio.deafened;

  const hiddenStyle: CSSProperties = props.visible ? {} : { visibility: 'hidden', pointerEvents: 'none' };
  const remoteAudio = participants
    .filter((p) => p.audioTrack)
    .map((p) => <RemoteAudio key={p.identity} identity={p.identity} track={p.audioTrack!} outputDeviceId={audio.outputDeviceId} volume={audio.outputVolume} muted={!hearing} />);

  if (props.collapsed) {
    return (
      <div data-voice-room={roomName} data-voice-state={view} inert={!props.visible} style={{ ...hiddenStyle, height: '100%', background: `linear-gradient(${GLASS.surface}, ${GLASS.surface}), ${THEME.appBackground}` }}>
        <button type="button" aria-label="Show call" data-voice-show-call style={{ ...textButtonStyle, width: '100%', height: '100%' }} onClick={props.onExpand}>
          {statusLine}
        </button>
        {remoteAudio}
      </div>
    );
  }

  const count = participants.length;
  return (
    <section
      data-voice-room={roomName}
      data-voice-state={view}
      aria-label={`Voice room ${props.displayName}`}
      inert={!props.visible}
      style={{ ...hiddenStyle, height: '100%', display: 'flex', flexDirection: 'column', background: `linear-gradient(${GLASS.surface}, ${GLASS.surface}), ${THEME.appBackground}`, color: THEME.text }}
    >
      <header style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: `1px solid ${GLASS.border}` }}>
        {props.onBack ? <button type="button" aria-label="Back" style={iconButtonStyle} onClick={props.onBack}>‹</button> : null}
        <div style={{ minWidth: 0, flex: 1 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
            <h2 style={{ margin: 0, fontSize: 15, fontWeight: 800, color: THEME.headerText, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{props.displayName}</h2>
            {e2eeActive ? (
              <span data-voice-e2e title="End-to-end encrypted" style={{ fontSize: 11, fontWeight: 800, color: THEME.success, border: `1px solid ${GLASS.border}`, borderRadius: 999, padding: '2px 7px' }}>
                <VoiceIcon name="lock" size={10} /> E2E
              </span>
            ) : null}
          </div>
          <div data-voice-status-line role="status" style={{ fontSize: 12, color: THEME.subtext }}>{statusLine}</div>
        </div>
        {props.onGoToChat ? <button type="button" style={textButtonStyle} onClick={props.onGoToChat}>Go to chat</button> : null}
        {props.onMinimize ? <button type="button" aria-label="Minimize call" style={iconButtonStyle} onClick={props.onMinimize}>▁</button> : null}
        <button type="button" aria-label="Close" style={iconButtonStyle} onClick={leave}>×</button>
      </header>

      <div style={{ flex: 1, minHeight: 0, overflow: 'auto', display: 'flex', flexWrap: 'wrap', alignContent: 'center', justifyContent: 'center', gap: 12, padding: 12 }}>
        {view === 'lobby' ? (
          <div style={{ textAlign: 'center' }}>
            <div style={{ fontSize: 18, fontWeight: 800, color: THEME.headerText }}>{props.displayName}</div>
            <p style={{ color: THEME.subtext }}>No one is currently in voice</p>
            <button type="button" style={{ ...textButtonStyle, background: THEME.accent, color: THEME.appBackground }} onClick={() => void join()}>Join Voice</button>
          </div>
        ) : view === 'connecting' ? (
          <div role="status" style={{ color: THEME.subtext }}>Connecting…</div>
        ) : view === 'error' ? (
          <div style={{ textAlign: 'center' }}>
            <p role="alert" style={{ color: THEME.danger }}>{error}</p>
            <div style={{ display: 'flex', gap: 8, justifyContent: 'center' }}>
              <button type="button" style={textButtonStyle} onClick={() => void join()}>Retry</button>
              <button type="button" style={textButtonStyle} onClick={leave}>Leave</button>
            </div>
          </div>
        ) : (
          participants.map((p) => (
            <VoiceTile
              key={p.identity}
              participant={p}
              count={count}
              focused={focused === p.identity}
              wide={props.isDesktop}
              onTap={() => setFocused((f) => (f === p.identity ? null : p.identity))}
            />
          ))
        )}
      </div>

      {view === 'connected' ? (
        <div role="toolbar" aria-label="Call controls" style={{ display: 'flex', justifyContent: 'center', gap: 10, padding: 10, borderTop: `1px solid ${GLASS.border}` }}>
          <button
            type="button"
            aria-label={micOn ? 'Turn off microphone' : 'Turn on microphone'}
            aria-pressed={micOn}
            disabled={audio.micMuted}
            style={iconButtonStyle}
            onClick={() => void toggleMic()}
          >
            <VoiceIcon name="mic" off={!micOn} />
          </button>
          <button
            type="button"
            aria-label={hearing ? 'Mute call audio' : 'Unmute call audio'}
            aria-pressed={hearing}
            disabled={audio.deafened}
            style={iconButtonStyle}
            onClick={() => setListening((v) => !v)}
          >
            <VoiceIcon name="headphones" off={!hearing} />
          </button>
          <button type="button" aria-label={cameraOn ? 'Turn off camera' : 'Turn on camera'} aria-pressed={cameraOn} style={iconButtonStyle} onClick={() => void toggleCamera()}>
            <VoiceIcon name="camera" off={!cameraOn} />
          </button>
          <button type="button" aria-label="End call" style={{ ...iconButtonStyle, background: THEME.danger, color: THEME.headerText }} onClick={leave}>
            <VoiceIcon name="phone" />
          </button>
        </div>
      ) : null}
      {remoteAudio}
    </section>
  );
}

function VoiceTile({ participant, count, focused, wide, onTap }: {
  participant: TileParticipant;
  count: number;
  focused: boolean;
  wide: boolean;
  onTap: () => void;
}) {
  const size = tileSizeFor(count, focused, wide);
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const track = participant.cameraTrack;
  useEffect(() => {
    const element = videoRef.current;
    if (!track || !element) return;
    track.attach(element);
    return () => void track.detach(element);
  }, [track]);
  return (
    <button
      type="button"
      data-voice-tile={participant.identity}
      data-speaking={participant.speaking ? 'true' : 'false'}
      aria-pressed={focused}
      aria-label={participant.name}
      onClick={onTap}
      style={{
        position: 'relative',
        width: `${size.widthPercent}%`,
        maxWidth: size.maxWidth ?? undefined,
        aspectRatio: size.aspectRatio ?? undefined,
        minHeight: 120,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 8,
        borderRadius: 14,
        border: `2px solid ${participant.speaking ? THEME.success : GLASS.border}`,
        background: GLASS.elevated,
        color: THEME.text,
        cursor: 'pointer',
        overflow: 'hidden',
        font: 'inherit',
      }}
    >
      {track ? (
        <video ref={videoRef} muted playsInline autoPlay style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover' }} />
      ) : (
        <Avatar url={participant.avatarUrl} name={participant.name} size={avatarSizeFor(count)} />
      )}
      <span style={{ position: 'relative', fontWeight: 700, fontSize: 13, color: THEME.headerText }}>{participant.name}</span>
      {!participant.micEnabled ? (
        <span data-mic-off aria-label="Microphone off" style={{ position: 'absolute', right: 8, bottom: 8, color: THEME.danger, display: 'inline-flex' }}><VoiceIcon name="mic" off /></span>
      ) : null}
    </button>
  );
}

function RemoteAudio({ identity, track, outputDeviceId, volume, muted }: {
  identity: string;
  track: RemoteAudioTrack;
  outputDeviceId: string | null;
  volume: number;
  muted: boolean;
}) {
  const ref = useRef<HTMLAudioElement | null>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    track.attach(element);
    return () => void track.detach(element);
  }, [track]);
  useEffect(() => {
    const element = ref.current as (HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> }) | null;
    void element?.setSinkId?.(outputDeviceId ?? 'default').catch(() => undefined);
  }, [outputDeviceId, track]);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    element.volume = Math.min(1, Math.max(0, volume / 100));
    element.muted = muted;
  }, [volume, muted, track]);
  return <audio ref={ref} data-voice-audio={identity} autoPlay hidden />;
}
