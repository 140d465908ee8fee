// A bare page around the voice SDK for the voice service's browser tests and benchmark: window.voice joins a
// room, publishes the fake microphone (or a generated tone with a marker), and reports what it receives.
import { ExternalE2EEKeyProvider, LocalAudioTrack, Room, RoomEvent, Track } from 'livekit-client';

export interface JoinOptions {
  /** Shared media key: frames are encrypted end to end with it. */
  e2eeKey?: string;
  /** Publish a generated tone that `mark()` can interrupt with a loud burst, instead of the microphone. */
  tone?: boolean;
  /** Note the bursts heard from this participant (see `marks()`). */
  watch?: string;
  video?: boolean;
  /** Connect on the two-connection path at once instead of after the SDK's probe of the single-connection one. */
  direct?: boolean;
}

export interface Inbound {
  identity: string;
  kind: string;
  packetsReceived: number;
  /** Audio samples that came from decoded frames (not concealment). */
  samplesDecoded: number;
  framesDecoded: number;
  /** Mean time a sample waited in the jitter buffer, ms. */
  jitterBufferMs: number;
  /** Interarrival jitter as the receiver estimates it, ms. */
  jitterMs: number;
  packetsLost: number;
}

let room: Room | null = null;
let toneGain: GainNode | null = null;
let audioContext: AudioContext | null = null;
const encryptionErrors: string[] = [];
const markHeard: { identity: string; at: number }[] = [];
const watched = { blocks: 0, maxPeak: 0 };

function ctx(): AudioContext {
  audioContext ??= new AudioContext({ latencyHint: 'interactive' });
  return audioContext;
}

/**
 * Notes when each burst (a jump from quiet to loud) from `identity` is played out: the receiver's synchronization
 * source reports the level of the latest decoded frame and the time it was delivered for playout.
 */
function watchForMarks(identity: string, receiver: RTCRtpReceiver) {
  let quietSince = 0;
  let lastAt = 0;
  setInterval(() => {
    for (const source of receiver.getSynchronizationSources()) {
      if (source.timestamp === lastAt) continue;
      lastAt = source.timestamp;
      // Chromium gives wall-clock time here; the standard says the page's clock.
      const at = source.timestamp > 1e12 ? source.timestamp : performance.timeOrigin + source.timestamp;
      const level = source.audioLevel ?? 0;
      watched.blocks++;
      watched.maxPeak = Math.max(watched.maxPeak, level);
      if (level > 0.3) {
        if (at - quietSince > 300) markHeard.push({ identity, at });
        quietSince = Infinity;
      } else if (level < 0.05 && quietSince === Infinity) {
        quietSince = at;
      }
    }
  }, 5);
}

/** A quiet 440 Hz tone that `mark()` interrupts with a loud burst. */
async function startTone(): Promise<MediaStreamTrack> {
  const c = ctx();
  await c.resume();
  const osc = c.createOscillator();
  osc.frequency.value = 440;
  toneGain = c.createGain();
  toneGain.gain.value = 0.01;
  const dest = c.createMediaStreamDestination();
  osc.connect(toneGain).connect(dest);
  osc.start();
  return dest.stream.getAudioTracks()[0];
}

let direct: RTCPeerConnection | null = null;

async function described(pc: RTCPeerConnection): Promise<string> {
  if (pc.iceGatheringState !== 'complete')
    await new Promise<void>((done) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done()));
  return pc.localDescription!.sdp;
}

const api = {
  async join(url: string, token: string, options: JoinOptions = {}) {
    const started = performance.now();
    let e2ee;
    if (options.e2eeKey) {
      const keyProvider = new ExternalE2EEKeyProvider();
      await keyProvider.setKey(options.e2eeKey);
      e2ee = { keyProvider, worker: new Worker('/e2ee-worker.js', { type: 'module' }) };
    }
    room = new Room({ encryption: e2ee, adaptiveStream: false, dynacast: false, singlePeerConnection: !options.direct });
    room.on(RoomEvent.EncryptionError, (e) => encryptionErrors.push(String(e?.message ?? e)));
    room.on(RoomEvent.TrackSubscribed, (track, _pub, participant) => {
      if (track.kind !== Track.Kind.Audio) return;
      const el = track.attach();
      el.muted = false;
      document.body.appendChild(el);
      if (options.watch === participant.identity && track.receiver) watchForMarks(participant.identity, track.receiver);
    });
    if (e2ee) await room.setE2EEEnabled(true);
    // Generous: a loaded machine (many pages in one browser) is slow to connect, not wrong.
    await room.connect(url, token, { peerConnectionTimeout: 45_000, websocketTimeout: 45_000 });
    const connectedMs = performance.now() - started;
    if (options.tone) {
      const track = new LocalAudioTrack(await startTone(), undefined, false, ctx());
      await room.localParticipant.publishTrack(track, { source: Track.Source.Microphone, dtx: false, red: false });
    } else {
      await room.localParticipant.setMicrophoneEnabled(true);
    }
    if (options.video) await room.localParticipant.setCameraEnabled(true);
    return { connectedMs, sid: room.localParticipant.sid, identity: room.localParticipant.identity };
  },

  /** Plays a 200 ms burst on the tone; answers the wall-clock time it started. */
  mark(): number {
    const c = ctx();
    const at = performance.timeOrigin + performance.now();
    toneGain!.gain.setValueAtTime(0.9, c.currentTime);
    toneGain!.gain.setValueAtTime(0.01, c.currentTime + 0.2);
    return at;
  },

  marks() {
    return markHeard.slice();
  },

  /** Played-out frames looked at for marks, and the loudest level among them. */
  watched() {
    return { ...watched };
  },

  /** A direct connection between two pages, without the service, for comparison: the offer sends the tone. */
  async directOffer(): Promise<string> {
    direct = new RTCPeerConnection();
    direct.addTrack(await startTone());
    await direct.setLocalDescription(await direct.createOffer());
    return described(direct);
  },

  /** Answers a direct offer; bursts in what arrives are noted as from "direct". */
  async directAnswer(sdp: string): Promise<string> {
    direct = new RTCPeerConnection();
    direct.ontrack = (e) => {
      const el = new Audio();
      el.srcObject = new MediaStream([e.track]);
      void el.play();
      watchForMarks('direct', e.receiver);
    };
    await direct.setRemoteDescription({ type: 'offer', sdp });
    await direct.setLocalDescription(await direct.createAnswer());
    return described(direct);
  },

  async directAccept(sdp: string) {
    await direct!.setRemoteDescription({ type: 'answer', sdp });
  },

  /** Mean jitter-buffer delay of the audio received on the direct connection, ms. */
  async directJitterBufferMs(): Promise<number> {
    let ms = 0;
    (await direct!.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.jitterBufferEmittedCount) ms = (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount;
    });
    return ms;
  },

  remoteIdentities(): string[] {
    return room ? [...room.remoteParticipants.values()].map((p) => p.identity).sort() : [];
  },

  speakers(): string[] {
    return room ? room.activeSpeakers.map((p) => p.identity).sort() : [];
  },

  encryptionErrors() {
    return encryptionErrors.length;
  },

  async setMicMuted(muted: boolean) {
    await room!.localParticipant.setMicrophoneEnabled(!muted);
  },

  remoteMuted(): Record<string, boolean> {
    const out: Record<string, boolean> = {};
    for (const p of room?.remoteParticipants.values() ?? [])
      for (const pub of p.trackPublications.values()) if (pub.kind === Track.Kind.Audio) out[p.identity] = pub.isMuted;
    return out;
  },

  async inbound(): Promise<Inbound[]> {
    const out: Inbound[] = [];
    for (const p of room?.remoteParticipants.values() ?? []) {
      for (const pub of p.trackPublications.values()) {
        const receiver = pub.track?.receiver;
        if (!receiver) continue;
        const stats = await receiver.getStats();
        stats.forEach((s) => {
          if (s.type !== 'inbound-rtp') return;
          out.push({
            identity: p.identity,
            kind: s.kind,
            packetsReceived: s.packetsReceived ?? 0,
            samplesDecoded: (s.totalSamplesReceived ?? 0) - (s.concealedSamples ?? 0),
            framesDecoded: s.framesDecoded ?? 0,
            jitterBufferMs: s.jitterBufferEmittedCount ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount : 0,
            jitterMs: 1000 * (s.jitter ?? 0),
            packetsLost: s.packetsLost ?? 0,
          });
        });
      }
    }
    return out;
  },

  state() {
    return room?.state ?? 'none';
  },

  async leave() {
    await room?.disconnect();
  },
};

declare global {
  interface Window {
    voice: typeof api;
  }
}
window.voice = api;
