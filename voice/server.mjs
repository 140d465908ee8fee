#!/usr/bin/env node
// The local voice service: a small selective forwarding unit for development and tests. Clients connect a
// WebSocket to /rtc?access_token=… and speak the signalling protocol of the voice SDK (binary protobuf
// SignalRequest / SignalResponse); media goes over two peer connections per participant and is forwarded
// as RTP without being decoded, so end-to-end encrypted frames stay encrypted.
//   GET /rtc/validate?access_token=…   200 when the token would be accepted, else 401 with the reason
//   /rtc/v1…                           404: only the two-connection path is spoken, the SDK falls back to it
// Run: node voice/server.mjs [--port N] [--host H] [--key K] [--secret S] [--limit NAME=N]…; prints one JSON ready line
// {"url": "ws://H:N"}. The key and secret default to the local Backend's development settings.
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import {
  ClientConfiguration,
  Codec,
  DisconnectReason,
  JoinResponse,
  LeaveRequest_Action,
  Pong,
  ServerInfo,
  ServerInfo_Edition,
  SignalRequest,
  SignalResponse,
} from '@livekit/protocol';
import { DEFAULT_LIMITS, Participant, Room, leaveMessage } from './room.mjs';
import { MAX_TOKEN_LENGTH, verifyVoiceToken } from './token.mjs';

export const MAX_MESSAGE_BYTES = 128 * 1024;
/** Output queued for a client that does not read; past it the client is disconnected. */
const MAX_BUFFERED_BYTES = 4 * 1024 * 1024;
const PING_INTERVAL = 5;
const PING_TIMEOUT = 20;
/** The protocol level the SDK negotiates features against. */
const PROTOCOL = 16;
const SERVER_VERSION = '1.9.0';
const DEBUG = !!process.env.HALVANE_VOICE_DEBUG;

function cors() {
  return { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
}

function reply(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text), ...cors() });
  res.end(text);
}

function refuseUpgrade(socket, status, text) {
  const reason = { 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 400: 'Bad Request', 503: 'Service Unavailable' }[status];
  socket.end(
    `HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\n` +
      `Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n${text}`,
  );
}

/**
 * Starts the service.
 * @param {{ port?: number, host?: string, advertise?: string, apiKey?: string, apiSecret?: string, limits?: Partial<typeof DEFAULT_LIMITS> }} [options]
 */
export async function startVoiceService(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const keys = { apiKey: options.apiKey ?? 'devkey', apiSecret: options.apiSecret ?? 'secret' };
  const limits = { ...DEFAULT_LIMITS };
  for (const [name, value] of Object.entries(options.limits ?? {}))
    if (name in limits && Number.isFinite(value) && value >= 0) limits[name] = value;
  /** @type {Map<string, Room>} */
  const rooms = new Map();
  const sockets = new Set();
  const stats = { joins: 0, refused: 0 };

  const tokenOf = (url) => url.searchParams.get('access_token') ?? '';

  const http = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://local');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors(), 'Access-Control-Allow-Methods': 'GET', 'Access-Control-Max-Age': '600' });
      return res.end();
    }
    if (req.method !== 'GET') return reply(res, 405, 'method not allowed');
    const path = url.pathname.replace(/\/+$/, '');
    if (path === '' || path === '/health') return reply(res, 200, 'OK');
    if (path === '/rtc/validate' || path === '/rtc/v1/validate') {
      const grant = verifyVoiceToken(tokenOf(url), keys);
      if ('error' in grant) return reply(res, 401, grant.error);
      if (path === '/rtc/v1/validate') return reply(res, 404, 'only the two-connection signalling path is served');
      return reply(res, 200, 'success');
    }
    reply(res, 404, 'not found');
  });
  http.maxHeadersCount = 64;

  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false });

  http.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    const url = new URL(req.url ?? '/', 'http://local');
    const path = url.pathname.replace(/\/+$/, '');
    if (path !== '/rtc') return refuseUpgrade(socket, 404, 'not found');
    const token = tokenOf(url);
    if (token.length > MAX_TOKEN_LENGTH) return refuseUpgrade(socket, 401, 'invalid token');
    const grant = verifyVoiceToken(token, keys);
    if ('error' in grant) {
      stats.refused++;
      return refuseUpgrade(socket, 401, grant.error);
    }
    wss.handleUpgrade(req, socket, head, (ws) => accept(ws, grant, url));
  });

  function accept(ws, grant, url) {
    sockets.add(ws);
    const send = (res) => {
      if (ws.readyState !== ws.OPEN) return;
      if (DEBUG) console.error(`[voice] ${grant.identity} ← ${res.message.case}`, res.message.case === 'offer' || res.message.case === 'answer' ? res.message.value.sdp : res.message.case === 'trickle' ? res.message.value.candidateInit : '');
      if (ws.bufferedAmount > MAX_BUFFERED_BYTES) return ws.terminate();
      ws.send(res.toBinary());
    };
    const refuse = (reason) => {
      send(new SignalResponse({ message: leaveMessage(reason) }));
      ws.close(1000);
    };
    ws.on('error', () => {});
    ws.on('close', () => sockets.delete(ws));
    // Resuming a session is not supported: the SDK then joins anew.
    if (url.searchParams.get('reconnect') === '1') return refuse(DisconnectReason.STATE_MISMATCH);

    // The same identity joining again replaces its earlier connection.
    const previous = rooms.get(grant.room)?.byIdentity(grant.identity);
    if (previous) {
      previous.send(leaveMessage(DisconnectReason.DUPLICATE_IDENTITY));
      previous.socket.close(1000);
      previous.room.leave(previous, DisconnectReason.DUPLICATE_IDENTITY);
    }
    let room = rooms.get(grant.room);
    if (!room) {
      if (rooms.size >= limits.rooms) return refuse(DisconnectReason.JOIN_FAILURE);
      room = new Room(grant.room, limits, (r) => rooms.get(r.name) === r && rooms.delete(r.name));
      rooms.set(grant.room, room);
    }
    if (room.full) return refuse(DisconnectReason.JOIN_FAILURE);

    const participant = new Participant(room, grant, send, {
      host: options.advertise ?? host,
      autoSubscribe: url.searchParams.get('auto_subscribe') !== '0',
    });
    participant.socket = ws;
    participant.onRetire = () => setTimeout(() => ws.close(1000), 2000).unref();

    const others = room.join(participant);
    stats.joins++;
    participant.send({
      case: 'join',
      value: new JoinResponse({
        room: room.info(),
        participant: participant.info(),
        otherParticipants: others.map((p) => p.info()),
        serverVersion: SERVER_VERSION,
        serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL, nodeId: 'local' }),
        subscriberPrimary: false,
        pingInterval: PING_INTERVAL,
        pingTimeout: PING_TIMEOUT,
        clientConfiguration: new ClientConfiguration({}),
        enabledPublishCodecs: [new Codec({ mime: 'audio/opus' }), new Codec({ mime: 'video/VP8' })],
      }),
    });

    let lastSeen = Date.now();
    const alive = setInterval(() => {
      if (Date.now() - lastSeen > PING_TIMEOUT * 1000) ws.terminate();
    }, PING_INTERVAL * 1000);
    alive.unref();

    let windowStart = Date.now();
    let windowCount = 0;
    // Requests are handled in order, one at a time, so an offer is answered before a later one is read.
    let queue = Promise.resolve();
    ws.on('message', (data, isBinary) => {
      lastSeen = Date.now();
      if (lastSeen - windowStart >= 1000) {
        windowStart = lastSeen;
        windowCount = 0;
      }
      if (++windowCount > limits.messagesPerSecond) return ws.close(1008, 'too many messages');
      let req;
      try {
        req = isBinary ? SignalRequest.fromBinary(data) : SignalRequest.fromJsonString(data.toString('utf8'), { ignoreUnknownFields: true });
      } catch {
        return ws.close(1003, 'malformed message');
      }
      // A request that cannot be carried out leaves the session broken: the participant is disconnected.
      queue = queue.then(() => handle(participant, req)).catch((e) => {
        if (participant.closed) return;
        console.error(`[voice] ${participant.identity}: ${e?.message ?? e}`);
        participant.send(leaveMessage(DisconnectReason.STATE_MISMATCH));
        ws.close(1011, 'request failed');
      });
    });
    ws.on('close', () => {
      clearInterval(alive);
      room.leave(participant, DisconnectReason.CLIENT_INITIATED);
    });
  }

  async function handle(p, req) {
    if (p.closed) return;
    const m = req.message;
    if (DEBUG) console.error(`[voice] ${p.identity} → ${m.case}`, m.case === 'offer' || m.case === 'answer' ? m.value.sdp : m.case === 'trickle' ? m.value.candidateInit : '');
    switch (m.case) {
      case 'offer':
        return p.publisherOffer(m.value);
      case 'answer':
        return p.subscriberAnswer(m.value);
      case 'trickle':
        return p.trickleIn(m.value);
      case 'addTrack':
        return p.addTrack(m.value);
      case 'mute':
        return p.mute(m.value);
      case 'leave':
        p.room.leave(p, DisconnectReason.CLIENT_INITIATED);
        p.socket.close(1000);
        return;
      case 'ping':
        return p.send({ case: 'pong', value: BigInt(Date.now()) });
      case 'pingReq':
        return p.send({ case: 'pongResp', value: new Pong({ lastPingTimestamp: m.value.timestamp, timestamp: BigInt(Date.now()) }) });
      default:
        // Subscription settings, layers, metadata and the rest have no effect here.
        return;
    }
  }

  await new Promise((ok, fail) => {
    http.once('error', fail);
    http.listen(options.port ?? 0, host, ok);
  });
  const port = http.address().port;
  return {
    url: `ws://${host}:${port}`,
    port,
    stats: () => ({
      ...stats,
      rooms: rooms.size,
      participants: [...rooms.values()].reduce((n, r) => n + r.participants.size, 0),
      forwarded: [...rooms.values()].reduce(
        (n, r) => n + [...r.participants.values()].reduce((m, p) => m + [...p.subscriptions.values()].reduce((k, d) => k + d.sent, 0), 0),
        0,
      ),
    }),
    async close() {
      for (const room of rooms.values()) for (const p of [...room.participants.values()]) room.leave(p, DisconnectReason.SERVER_SHUTDOWN);
      for (const ws of sockets) ws.terminate();
      wss.close();
      await new Promise((ok) => http.close(() => ok()));
    },
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const service = await startVoiceService({
    port: Number(opt('--port', process.env.HALVANE_VOICE_PORT ?? '7880')),
    host: opt('--host', '127.0.0.1'),
    apiKey: opt('--key', process.env.HALVANE_VOICE_KEY ?? 'devkey'),
    apiSecret: opt('--secret', process.env.HALVANE_VOICE_SECRET ?? 'secret'),
    limits: Object.fromEntries(
      args.flatMap((a, i) => (a === '--limit' && args[i + 1]?.includes('=') ? [args[i + 1].split('=')] : [])).map(([k, v]) => [k, Number(v)]),
    ),
  });
  // An error inside the WebRTC stack for one connection must not end the service for everyone.
  process.on('uncaughtException', (e) => console.error(`[voice] ${e?.stack ?? e}`));
  process.on('unhandledRejection', (e) => console.error(`[voice] ${e?.stack ?? e}`));
  process.stdout.write(`${JSON.stringify({ url: service.url })}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
