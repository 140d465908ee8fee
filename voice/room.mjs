// Rooms, participants and the forwarding of their media. Each participant has two peer connections: the
// publisher one (the client offers, this service answers and receives its tracks) and the subscriber one
// (this service offers the other participants' tracks and sends their RTP packets unchanged in payload).
import { randomBytes } from 'node:crypto';
import {
  DisconnectReason,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  Room as RoomInfo,
  SessionDescription,
  SignalResponse,
  SignalTarget,
  SpeakerInfo,
  SpeakersChanged,
  TrackInfo,
  TrackPublishedResponse,
  TrackType,
  TrickleRequest,
} from '@livekit/protocol';
import {
  MediaStream,
  RTCPeerConnection,
  RTCRtpCodecParameters,
  RtpHeader,
  RtpPacket,
  useAudioLevelIndication,
  useNACK,
  usePLI,
  useSdesMid,
} from 'werift';
import { AUDIO_LEVEL_URI, mediaSections, withoutSimulcast } from './sdp.mjs';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export function newSid(prefix) {
  const bytes = randomBytes(12);
  let s = `${prefix}_`;
  for (const b of bytes) s += ALPHABET[b % ALPHABET.length];
  return s;
}

export const DEFAULT_LIMITS = {
  rooms: 1000,
  participantsPerRoom: 50,
  tracksPerParticipant: 8,
  candidatesPerConnection: 200,
  /** Ended sections a subscriber connection may carry before the client is asked to join anew. */
  endedSections: 64,
  /** Signalling messages a client may send per second before it is disconnected. */
  messagesPerSecond: 200,
  /** A subscriber offer not answered in this time no longer blocks the next one. */
  answerTimeoutMs: 10_000,
  /** Keyframe requests forwarded to a publisher at most this often per track. */
  pliIntervalMs: 500,
};

const MID_URI = 'urn:ietf:params:rtp-hdrext:sdes:mid';
const SPEAKER_TICK_MS = 200;
const SPEAKER_HOLD_MS = 800;
/** Mean linear level (1 = full scale) above which a participant counts as speaking: about -45 dBov. */
const SPEAKING_LEVEL = 0.0056;

export function peerConfig(host) {
  return {
    codecs: {
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, parameters: 'minptime=10;useinbandfec=1' })],
      video: [new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, rtcpFeedback: [useNACK(), usePLI()] })],
    },
    headerExtensions: { audio: [useSdesMid(), useAudioLevelIndication()], video: [useSdesMid()] },
    iceServers: [],
    iceLite: false,
    iceUseIpv6: false,
    iceAdditionalHostAddresses: host ? [host] : undefined,
  };
}

/**
 * Hands every RTP packet the connection receives to `onPacket(receiver, packet)` after werift has taken note of
 * it (receiver reports, NACK). werift finds the receiver of a packet by the SSRCs or RIDs the offer names; a
 * video sent without either (a single encoding once simulcast is declined) is found here by its MID extension.
 */
function tapRtp(pc, onPacket) {
  const router = pc.router;
  const route = router.routeRtp;
  router.routeRtp = (packet) => {
    const ssrc = packet.header.ssrc;
    let receiver = router.ssrcTable[ssrc];
    if (!receiver) {
      const midId = Number(Object.keys(router.extIdUriMap).find((id) => router.extIdUriMap[id] === MID_URI));
      const ext = midId ? packet.header.extensions.find((e) => e.id === midId) : undefined;
      const mid = ext?.payload.toString('ascii');
      const transceiver = mid ? pc.getTransceivers().find((t) => t.mid === mid) : undefined;
      if (!transceiver) return;
      receiver = transceiver.receiver;
      router.registerRtpReceiver(receiver, ssrc);
      receiver.trackBySSRC[ssrc] = receiver.track;
    }
    route(packet);
    onPacket(receiver, packet);
  };
}

/** A track a participant publishes: its description and the subscribers its packets go to. */
class PublishedTrack {
  constructor(owner, info) {
    this.owner = owner;
    this.info = info;
    /** @type {Map<Participant, DownTrack>} */
    this.downTracks = new Map();
    this.receiver = null;
    this.mediaSsrc = 0;
    this.audioLevelId = 0;
    this.levelSum = 0;
    this.levelCount = 0;
    this.lastSpokeAt = 0;
    this.lastPliAt = 0;
  }

  get kind() {
    return this.info.type === TrackType.VIDEO ? 'video' : 'audio';
  }

  attach(receiver, audioLevelId) {
    this.receiver = receiver;
    this.audioLevelId = audioLevelId;
  }

  forward(rtp) {
    this.mediaSsrc = rtp.header.ssrc;
    if (this.audioLevelId) {
      const ext = rtp.header.extensions.find((e) => e.id === this.audioLevelId);
      if (ext && ext.payload.length > 0) {
        this.levelSum += Math.pow(10, -(ext.payload[0] & 0x7f) / 20);
        this.levelCount++;
      }
    }
    for (const down of this.downTracks.values()) down.send(rtp);
  }

  requestKeyFrame() {
    if (this.kind !== 'video' || !this.receiver || !this.mediaSsrc) return;
    const now = Date.now();
    if (now - this.lastPliAt < this.owner.room.limits.pliIntervalMs) return;
    this.lastPliAt = now;
    this.receiver.sendRtcpPLI(this.mediaSsrc).catch(() => {});
  }

  /** The mean level since the last call, 0..1. */
  takeLevel() {
    const level = this.levelCount ? this.levelSum / this.levelCount : 0;
    this.levelSum = 0;
    this.levelCount = 0;
    return level;
  }

  close() {
    this.receiver = null;
    for (const [subscriber] of this.downTracks) subscriber.unsubscribe(this);
  }
}

/** One published track as sent to one subscriber. */
class DownTrack {
  constructor(track, transceiver) {
    this.track = track;
    this.transceiver = transceiver;
    this.sender = transceiver.sender;
    this.started = false;
    this.sent = 0;
    this.sender.onPictureLossIndication.subscribe(() => track.requestKeyFrame());
  }

  send(rtp) {
    if (this.sender.dtlsTransport?.state !== 'connected') return;
    const h = rtp.header;
    if (!this.started) {
      this.started = true;
      // A reused section: its numbering continues from what it sent for the track before.
      if (this.sender.sequenceNumber !== undefined) this.sender.replaceRTP(h, true);
      this.track.requestKeyFrame();
    }
    // The audio level goes along (under the subscriber connection's id): the receiver reports it per frame.
    const extensions = [];
    if (this.track.audioLevelId) {
      const level = h.extensions.find((e) => e.id === this.track.audioLevelId);
      const id = level && this.sender.headerExtensions.find((e) => e.uri === AUDIO_LEVEL_URI)?.id;
      if (id) extensions.push({ id, payload: level.payload });
    }
    const header = new RtpHeader({
      payloadType: h.payloadType,
      marker: h.marker,
      sequenceNumber: h.sequenceNumber,
      timestamp: h.timestamp,
      ssrc: h.ssrc,
      extension: extensions.length > 0,
      extensions,
    });
    this.sent++;
    this.sender.sendRtp(new RtpPacket(header, rtp.payload)).catch(() => {});
  }
}

export class Participant {
  /**
   * @param {Room} room
   * @param {{ identity: string, name: string, canPublish: boolean, canSubscribe: boolean }} grant
   * @param {(res: SignalResponse) => void} send
   * @param {{ host?: string, autoSubscribe: boolean }} options
   */
  constructor(room, grant, send, options) {
    this.room = room;
    this.sid = newSid('PA');
    this.identity = grant.identity;
    this.name = grant.name;
    this.grant = grant;
    this.sendRaw = send;
    this.options = options;
    this.state = ParticipantInfo_State.JOINED;
    this.joinedAt = Date.now();
    this.version = 1;
    /** @type {Map<string, PublishedTrack>} by track sid */
    this.tracks = new Map();
    /** @type {Map<object, PublishedTrack>} by the werift receiver its packets arrive on */
    this.byReceiver = new Map();
    /** @type {Map<string, TrackInfo>} tracks announced by AddTrack, by client track id */
    this.pendingTracks = new Map();
    /** @type {Map<PublishedTrack, DownTrack>} */
    this.subscriptions = new Map();
    this.publisher = null;
    this.publisherSections = [];
    this.subscriber = null;
    this.subOfferId = 0;
    this.subNegotiating = false;
    this.subPending = false;
    this.subTimer = null;
    this.candidates = 0;
    this.endedSections = 0;
    /** Called when the participant was asked to join anew: its connection ends. */
    this.onRetire = null;
    this.closed = false;
  }

  send(message) {
    if (!this.closed) this.sendRaw(new SignalResponse({ message }));
  }

  info() {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      isPublisher: this.tracks.size > 0,
      permission: new ParticipantPermission({
        canPublish: this.grant.canPublish,
        canSubscribe: this.grant.canSubscribe,
        canPublishData: true,
      }),
    });
  }

  changed() {
    this.version++;
    this.room.broadcastParticipant(this);
  }

  // ----- signalling requests -----

  addTrack(req) {
    if (!this.grant.canPublish) return;
    if (typeof req.cid !== 'string' || req.cid.length === 0 || req.cid.length > 256) return;
    if (this.tracks.size + this.pendingTracks.size >= this.room.limits.tracksPerParticipant) return;
    if (this.pendingTracks.has(req.cid)) return;
    const info = new TrackInfo({
      sid: newSid('TR'),
      type: req.type === TrackType.VIDEO ? TrackType.VIDEO : TrackType.AUDIO,
      name: typeof req.name === 'string' ? req.name.slice(0, 128) : '',
      muted: !!req.muted,
      width: req.width,
      height: req.height,
      source: req.source,
      disableDtx: req.disableDtx,
      stereo: req.stereo,
      disableRed: true,
      encryption: req.encryption,
      stream: typeof req.stream === 'string' ? req.stream.slice(0, 128) : '',
      mimeType: req.type === TrackType.VIDEO ? 'video/VP8' : 'audio/opus',
      simulcast: false,
    });
    this.pendingTracks.set(req.cid, info);
    this.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: req.cid, track: info }) });
  }

  async publisherOffer(sd) {
    if (typeof sd.sdp !== 'string') return;
    if (!this.publisher) {
      const pc = new RTCPeerConnection(peerConfig(this.options.host));
      this.publisher = pc;
      pc.onicecandidate = ({ candidate }) => this.trickleOut(candidate, SignalTarget.PUBLISHER);
      pc.ontrack = ({ transceiver }) => this.onRemoteTrack(transceiver);
      tapRtp(pc, (receiver, packet) => this.byReceiver.get(receiver)?.forward(packet));
    }
    const sections = mediaSections(sd.sdp);
    if (!sd.sdp.startsWith('v=0') || sections.length === 0) throw new Error('not a session description');
    if (sections.length > 2 * this.room.limits.tracksPerParticipant + 1) throw new Error('too many media sections');
    // A section that stopped sending, or sends another track now, ends the track published on it.
    for (const s of sections) {
      const was = this.publisherSections.find((b) => b.mid === s.mid);
      const sending = s.port !== 0 && (s.direction === 'sendrecv' || s.direction === 'sendonly');
      if (was && (!sending || s.trackId !== was.trackId)) {
        const track = [...this.tracks.values()].find((t) => t.mid === s.mid);
        if (track) this.unpublish(track);
      }
    }
    this.publisherSections = sections;
    await this.publisher.setRemoteDescription({ type: 'offer', sdp: withoutSimulcast(sd.sdp) });
    const answer = await this.publisher.createAnswer();
    await this.publisher.setLocalDescription(answer);
    if (this.closed) return;
    this.send({
      case: 'answer',
      value: new SessionDescription({ type: 'answer', sdp: this.publisher.localDescription.sdp, id: sd.id }),
    });
  }

  /** A sending section of the publisher connection: the track announced for its sender track is published. */
  onRemoteTrack(transceiver) {
    if (this.closed) return;
    const section = this.publisherSections.find((s) => s.mid === transceiver.mid);
    if (!section) return;
    const info = this.pendingTracks.get(section.trackId);
    if (!info) return;
    this.pendingTracks.delete(section.trackId);
    const track = new PublishedTrack(this, info);
    track.mid = transceiver.mid;
    track.attach(transceiver.receiver, info.type === TrackType.AUDIO ? section.audioLevelId : 0);
    this.byReceiver.set(transceiver.receiver, track);
    this.tracks.set(info.sid, track);
    this.changed();
    this.room.trackPublished(track);
  }

  unpublish(track) {
    if (!this.tracks.delete(track.info.sid)) return;
    if (this.byReceiver.get(track.receiver) === track) this.byReceiver.delete(track.receiver);
    track.close();
    this.changed();
  }

  mute(req) {
    const track = this.tracks.get(req.sid);
    if (!track || track.info.muted === !!req.muted) return;
    track.info.muted = !!req.muted;
    this.changed();
  }

  async trickleIn(req) {
    if (++this.candidates > this.room.limits.candidatesPerConnection) return;
    let init;
    try {
      init = JSON.parse(req.candidateInit);
    } catch {
      return;
    }
    if (!init || typeof init.candidate !== 'string' || init.candidate.length > 1024) return;
    const pc = req.target === SignalTarget.SUBSCRIBER ? this.subscriber : this.publisher;
    if (!pc || !init.candidate) return;
    await pc
      .addIceCandidate({ candidate: init.candidate, sdpMid: init.sdpMid ?? undefined, sdpMLineIndex: init.sdpMLineIndex ?? undefined })
      .catch(() => {});
  }

  trickleOut(candidate, target) {
    if (!candidate || !candidate.candidate) return;
    const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex };
    this.send({ case: 'trickle', value: new TrickleRequest({ candidateInit: JSON.stringify(init), target }) });
  }

  // ----- subscriptions -----

  subscribe(track) {
    if (this.closed || !this.grant.canSubscribe || this.subscriptions.has(track)) return;
    if (!this.subscriber) {
      const pc = new RTCPeerConnection(peerConfig(this.options.host));
      this.subscriber = pc;
      pc.onicecandidate = ({ candidate }) => this.trickleOut(candidate, SignalTarget.SUBSCRIBER);
    }
    // A new section each time: the SDK ends the receiver of a track that went away, so a section is never
    // reused (see unsubscribe for the bound).
    const stream = new MediaStream({ id: `${track.owner.sid}|${track.info.sid}` });
    const transceiver = this.subscriber.addTransceiver(track.kind, { direction: 'sendonly', streams: [stream] });
    const down = new DownTrack(track, transceiver);
    this.subscriptions.set(track, down);
    track.downTracks.set(this, down);
    this.negotiateSubscriber();
  }

  unsubscribe(track) {
    const down = this.subscriptions.get(track);
    if (!down) return;
    this.subscriptions.delete(track);
    track.downTracks.delete(this);
    if (this.closed) return;
    // The section is left as it is and simply carries nothing more: werift would describe an inactive section
    // as rejected (port 0), which moves the client's bundle. Ended sections stay in the description; past the
    // bound the client is asked to join anew, which starts it on fresh connections.
    if (++this.endedSections > this.room.limits.endedSections) {
      this.send(leaveMessage(DisconnectReason.STATE_MISMATCH, LeaveRequest_Action.RECONNECT));
      this.onRetire?.();
    }
  }

  async negotiateSubscriber() {
    if (this.closed || !this.subscriber) return;
    if (this.subNegotiating) {
      this.subPending = true;
      return;
    }
    this.subNegotiating = true;
    this.subPending = false;
    try {
      const offer = await this.subscriber.createOffer();
      await this.subscriber.setLocalDescription(offer);
      if (this.closed) return;
      const midToTrackId = {};
      for (const [track, down] of this.subscriptions) if (down.transceiver.mid) midToTrackId[down.transceiver.mid] = track.info.sid;
      this.subOfferId++;
      this.send({
        case: 'offer',
        value: new SessionDescription({ type: 'offer', sdp: this.subscriber.localDescription.sdp, id: this.subOfferId, midToTrackId }),
      });
      clearTimeout(this.subTimer);
      this.subTimer = setTimeout(() => this.subscriberSettled(), this.room.limits.answerTimeoutMs);
    } catch (e) {
      this.subNegotiating = false;
      throw e;
    }
  }

  async subscriberAnswer(sd) {
    if (!this.subscriber || !this.subNegotiating || typeof sd.sdp !== 'string') return;
    if (sd.id && sd.id !== this.subOfferId) return;
    clearTimeout(this.subTimer);
    try {
      await this.subscriber.setRemoteDescription({ type: 'answer', sdp: sd.sdp });
    } finally {
      this.subscriberSettled();
    }
  }

  subscriberSettled() {
    clearTimeout(this.subTimer);
    this.subNegotiating = false;
    if (this.subPending) this.negotiateSubscriber().catch(() => {});
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.subTimer);
    for (const track of this.tracks.values()) track.close();
    for (const track of [...this.subscriptions.keys()]) this.unsubscribe(track);
    this.publisher?.close().catch(() => {});
    this.subscriber?.close().catch(() => {});
  }
}

export class Room {
  /**
   * @param {string} name
   * @param {typeof DEFAULT_LIMITS} limits
   * @param {(room: Room) => void} onEmpty
   */
  constructor(name, limits, onEmpty) {
    this.name = name;
    this.limits = limits;
    this.sid = newSid('RM');
    this.createdAt = Date.now();
    /** @type {Map<string, Participant>} by sid */
    this.participants = new Map();
    this.onEmpty = onEmpty;
    this.speaking = new Map();
    this.speakerTimer = setInterval(() => this.updateSpeakers(), SPEAKER_TICK_MS);
    this.speakerTimer.unref();
  }

  info() {
    return new RoomInfo({
      sid: this.sid,
      name: this.name,
      creationTime: BigInt(Math.floor(this.createdAt / 1000)),
      creationTimeMs: BigInt(this.createdAt),
      maxParticipants: this.limits.participantsPerRoom,
      numParticipants: this.participants.size,
      emptyTimeout: 300,
    });
  }

  get full() {
    return this.participants.size >= this.limits.participantsPerRoom;
  }

  byIdentity(identity) {
    for (const p of this.participants.values()) if (p.identity === identity) return p;
    return null;
  }

  /** Adds a participant: the others learn of it and it is subscribed to what they publish. */
  join(participant) {
    const others = [...this.participants.values()];
    this.participants.set(participant.sid, participant);
    participant.state = ParticipantInfo_State.ACTIVE;
    this.broadcastParticipant(participant);
    if (participant.options.autoSubscribe) for (const other of others) for (const track of other.tracks.values()) participant.subscribe(track);
    return others;
  }

  trackPublished(track) {
    for (const p of this.participants.values()) if (p !== track.owner && p.options.autoSubscribe) p.subscribe(track);
  }

  broadcastParticipant(participant) {
    const update = new ParticipantUpdate({ participants: [participant.info()] });
    for (const p of this.participants.values()) if (p !== participant) p.send({ case: 'update', value: update });
  }

  /** Removes a participant: its tracks end for everyone and the others see it leave. */
  leave(participant, reason = DisconnectReason.CLIENT_INITIATED) {
    if (this.participants.get(participant.sid) !== participant) return;
    this.participants.delete(participant.sid);
    participant.close();
    participant.state = ParticipantInfo_State.DISCONNECTED;
    participant.version++;
    const info = participant.info();
    info.disconnectReason = reason;
    const update = new ParticipantUpdate({ participants: [info] });
    for (const p of this.participants.values()) p.send({ case: 'update', value: update });
    if (this.speaking.delete(participant)) this.sendSpeakers([new SpeakerInfo({ sid: participant.sid, level: 0, active: false })]);
    if (this.participants.size === 0) {
      clearInterval(this.speakerTimer);
      this.onEmpty(this);
    }
  }

  /** Sends who speaks now: each participant whose audio level rose above the threshold within the hold time. */
  updateSpeakers() {
    const now = Date.now();
    const changes = [];
    for (const p of this.participants.values()) {
      let level = 0;
      for (const t of p.tracks.values()) {
        if (t.kind !== 'audio') continue;
        const l = t.info.muted ? 0 : t.takeLevel();
        if (l >= SPEAKING_LEVEL) t.lastSpokeAt = now;
        if (now - t.lastSpokeAt < SPEAKER_HOLD_MS) level = Math.max(level, l, SPEAKING_LEVEL);
      }
      const was = this.speaking.get(p);
      if (level > 0) {
        this.speaking.set(p, level);
        if (was === undefined || Math.abs(was - level) > 0.05) changes.push(new SpeakerInfo({ sid: p.sid, level, active: true }));
      } else if (was !== undefined) {
        this.speaking.delete(p);
        changes.push(new SpeakerInfo({ sid: p.sid, level: 0, active: false }));
      }
    }
    if (changes.length) this.sendSpeakers(changes);
  }

  sendSpeakers(speakers) {
    const msg = new SpeakersChanged({ speakers });
    for (const p of this.participants.values()) p.send({ case: 'speakersChanged', value: msg });
  }
}

export function leaveMessage(reason, action = LeaveRequest_Action.DISCONNECT) {
  return { case: 'leave', value: new LeaveRequest({ canReconnect: action !== LeaveRequest_Action.DISCONNECT, reason, action }) };
}
