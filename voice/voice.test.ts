// The voice service's token check and signalling, spoken to directly over its WebSocket.
import { createHmac } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import {
  AddTrackRequest,
  DisconnectReason,
  LeaveRequest,
  ParticipantInfo_State,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  TrackType,
} from '@livekit/protocol';
import { startVoiceService, type RunningVoiceService } from './server.mjs';
import { verifyVoiceToken } from './token.mjs';

const KEY = 'test-key';
const SECRET = 'test-secret';
const NOW = 1_800_000_000;

function sign(claims: Record<string, unknown>, secret = SECRET, header: Record<string, unknown> = { alg: 'HS256', typ: 'JWT' }) {
  const part = (v: unknown) => Buffer.from(JSON.stringify(v)).toString('base64url');
  const body = `${part(header)}.${part(claims)}`;
  return `${body}.${createHmac('sha256', secret).update(body).digest('base64url')}`;
}

function claims(over: Record<string, unknown> = {}, room = 'room-1') {
  return { iss: KEY, sub: 'user-1', name: 'Ann', nbf: NOW - 5, exp: NOW + 3600, video: { room, roomJoin: true, canPublish: true, canSubscribe: true }, ...over };
}

describe('verifyVoiceToken', () => {
  const valid = sign(claims());
  const [h, , s] = valid.split('.');
  it.each([
    ['a token it signed', valid, null],
    ['another secret', sign(claims(), 'other'), 'invalid token signature'],
    ['another key', sign(claims({ iss: 'other-key' })), 'unknown API key'],
    ['an expired token', sign(claims({ exp: NOW - 60 })), 'token is expired'],
    ['a token not valid yet', sign(claims({ nbf: NOW + 600 })), 'token is not valid yet'],
    ['no expiry', sign(claims({ exp: undefined })), 'token is expired'],
    ['no room join grant', sign(claims({ video: { room: 'room-1', roomJoin: false } })), 'permissions denied: no room join grant'],
    ['no room', sign(claims({ video: { roomJoin: true } })), 'permissions denied: no room in grant'],
    ['a room with control characters', sign(claims({}, 'a\nb')), 'permissions denied: no room in grant'],
    ['no identity', sign(claims({ sub: '' })), 'token has no identity'],
    ['an unsigned token', sign(claims(), SECRET, { alg: 'none' }), 'invalid token'],
    ['another room in a signed token', `${h}.${Buffer.from(JSON.stringify(claims({}, 'room-2'))).toString('base64url')}.${s}`, 'invalid token signature'],
    ['two parts', `${h}.${s}`, 'invalid token'],
    ['a body that is not an object', `${h}.${Buffer.from('[1]').toString('base64url')}.${s}`, 'invalid token'],
    ['an oversized token', valid + 'x'.repeat(5000), 'invalid token'],
    ['nothing', '', 'missing access token'],
  ])('%s', (_name, token, error) => {
    const result = verifyVoiceToken(token, { apiKey: KEY, apiSecret: SECRET, now: NOW });
    if (error) expect(result).toEqual({ error });
    else expect(result).toMatchObject({ identity: 'user-1', name: 'Ann', room: 'room-1', canPublish: true, canSubscribe: true });
  });
});

/** A signalling client: the messages it received, in order. */
class Client {
  messages: SignalResponse[] = [];
  closed: Promise<number>;
  private waiters: (() => void)[] = [];
  constructor(readonly ws: WebSocket) {
    ws.on('message', (data: Buffer) => {
      this.messages.push(SignalResponse.fromBinary(new Uint8Array(data)));
      this.waiters.splice(0).forEach((w) => w());
    });
    this.closed = new Promise((done) => ws.on('close', (code) => done(code)));
  }
  send(message: SignalRequest['message']) {
    this.ws.send(new SignalRequest({ message }).toBinary());
  }
  /** The first message of the kind (and matching `where`) received so far or next. */
  async next<C extends NonNullable<SignalResponse['message']['case']>>(
    kind: C,
    where: (v: Extract<SignalResponse['message'], { case: C }>['value']) => boolean = () => true,
  ): Promise<Extract<SignalResponse['message'], { case: C }>['value']> {
    const deadline = Date.now() + 5000;
    for (;;) {
      const found = this.messages.find((m) => m.message.case === kind && where(m.message.value as never));
      if (found) return found.message.value as never;
      if (Date.now() > deadline) throw new Error(`no ${kind} message`);
      await new Promise<void>((done) => {
        this.waiters.push(done);
        setTimeout(done, 100);
      });
    }
  }
  close() {
    this.ws.close();
  }
}

describe('signalling', () => {
  let service: RunningVoiceService;
  const clients: Client[] = [];

  beforeAll(async () => {
    service = await startVoiceService({
      apiKey: KEY,
      apiSecret: SECRET,
      limits: { participantsPerRoom: 3, tracksPerParticipant: 2, messagesPerSecond: 50, rooms: 4 },
    });
  });
  afterAll(async () => {
    clients.forEach((c) => c.close());
    await service.close();
  });

  const tokenFor = (identity: string, room: string) =>
    sign(claims({ sub: identity, name: identity, nbf: Math.floor(Date.now() / 1000), exp: Math.floor(Date.now() / 1000) + 600 }, room));

  async function connect(identity: string, room: string): Promise<Client> {
    const ws = new WebSocket(`${service.url}/rtc?access_token=${tokenFor(identity, room)}&auto_subscribe=1&protocol=16`);
    const client = new Client(ws);
    clients.push(client);
    await new Promise((done, fail) => {
      ws.once('open', done);
      ws.once('error', fail);
    });
    return client;
  }

  it('answers the validate paths and refuses the upgrade for a bad token', async () => {
    const http = service.url.replace('ws:', 'http:');
    const good = tokenFor('v', 'room-v');
    const bad = sign(claims(), 'wrong');
    for (const [path, status, text] of [
      [`/rtc/validate?access_token=${good}`, 200, 'success'],
      [`/rtc/validate?access_token=${bad}`, 401, 'invalid token signature'],
      [`/rtc/validate`, 401, 'missing access token'],
      // Only the two-connection path is spoken: the SDK falls back to it on a 404 here.
      [`/rtc/v1/validate?access_token=${good}`, 404, 'only the two-connection signalling path is served'],
      [`/rtc/v1/validate?access_token=${bad}`, 401, 'invalid token signature'],
    ] as const) {
      const res = await fetch(http + path);
      expect([path, res.status, await res.text()]).toEqual([path, status, text]);
      expect(res.headers.get('access-control-allow-origin')).toBe('*');
    }
    const status = await new Promise((done) => {
      const ws = new WebSocket(`${service.url}/rtc?access_token=${bad}`);
      ws.on('unexpected-response', (_req, res) => done(res.statusCode));
      ws.on('open', () => done('open'));
      ws.on('error', () => {});
    });
    expect(status).toBe(401);
  });

  it('joins participants, announces them and their tracks, and their leaving', async () => {
    const a = await connect('ann', 'room-j');
    const joinA = await a.next('join');
    expect(joinA.room?.name).toBe('room-j');
    expect(joinA.participant?.identity).toBe('ann');
    expect(joinA.otherParticipants).toEqual([]);

    const b = await connect('ben', 'room-j');
    const joinB = await b.next('join');
    expect(joinB.otherParticipants.map((p) => p.identity)).toEqual(['ann']);
    expect((await a.next('update')).participants[0]).toMatchObject({ identity: 'ben', state: ParticipantInfo_State.ACTIVE });

    // A track is published on request; more than a participant may publish get no answer.
    for (const cid of ['t1', 't2', 't3']) b.send({ case: 'addTrack', value: new AddTrackRequest({ cid, type: TrackType.AUDIO, name: cid }) });
    b.send({ case: 'ping', value: 1n });
    await b.next('pong');
    const published = b.messages.filter((m) => m.message.case === 'trackPublished').map((m) => m.message.value as { cid: string; track?: { sid: string } });
    expect(published.map((p) => p.cid)).toEqual(['t1', 't2']);
    expect(published[0].track?.sid).toMatch(/^TR_/);

    // A leave request and a dropped socket both end the participant for the others.
    b.send({ case: 'leave', value: new LeaveRequest({ reason: DisconnectReason.CLIENT_INITIATED }) });
    await a.next('update', (u) => u.participants.some((p) => p.identity === 'ben' && p.state === ParticipantInfo_State.DISCONNECTED));
    const c = await connect('cid', 'room-j');
    await c.next('join');
    a.ws.terminate();
    await c.next('update', (u) => u.participants.some((p) => p.identity === 'ann' && p.state === ParticipantInfo_State.DISCONNECTED));
  });

  it('replaces an earlier connection of the same identity', async () => {
    const first = await connect('dup', 'room-d');
    const firstSid = (await first.next('join')).participant?.sid;
    const other = await connect('other', 'room-d');
    await other.next('join');
    const second = await connect('dup', 'room-d');
    await second.next('join');
    expect((await first.next('leave')).reason).toBe(DisconnectReason.DUPLICATE_IDENTITY);
    await first.closed;
    await other.next('update', (u) => u.participants.some((p) => p.sid === firstSid && p.state === ParticipantInfo_State.DISCONNECTED));
  });

  it('refuses a participant past the room limit with a leave the SDK reports', async () => {
    for (const id of ['f1', 'f2', 'f3']) await (await connect(id, 'room-f')).next('join');
    const late = await connect('f4', 'room-f');
    expect((await late.next('leave')).reason).toBe(DisconnectReason.JOIN_FAILURE);
    expect(late.messages[0].message.case).toBe('leave');
    await late.closed;
  });

  it('disconnects a hostile client and keeps serving the others', async () => {
    const calm = await connect('calm', 'room-h');
    await calm.next('join');
    const cases: [string, (c: Client) => void, number][] = [
      ['garbage', (c) => c.ws.send(Buffer.from([0xff, 0xff, 0xff, 0x0f, 0x01])), 1003],
      ['an oversized message', (c) => c.ws.send(Buffer.alloc(200 * 1024, 1)), 1009],
      ['a flood', (c) => { for (let i = 0; i < 200; i++) c.send({ case: 'ping', value: BigInt(i) }); }, 1008],
      ['an offer of 100 sections', (c) => c.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: `v=0\r\n${'m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n'.repeat(100)}` }) }), 1011],
      ['an offer that is not a description', (c) => c.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: 'hello' }) }), 1011],
    ];
    for (const [[name, attack, code], i] of cases.map((c, i) => [c, i] as const)) {
      const bad = await connect(`bad-${i}`, 'room-h');
      await bad.next('join');
      attack(bad);
      expect([name, await bad.closed]).toEqual([name, code]);
      await calm.next('update', (u) => u.participants.some((p) => p.identity === `bad-${i}` && p.state === ParticipantInfo_State.DISCONNECTED));
    }
    calm.send({ case: 'ping', value: 7n });
    expect(await calm.next('pong')).toBeTypeOf('bigint');
  });
});
