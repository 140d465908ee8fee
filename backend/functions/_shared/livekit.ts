// Voice service access tokens: HS256 JWTs signed with the service's API key and secret.
export interface VoiceTokenInput {
  apiKey: string;
  apiSecret: string;
  identity: string;
  name: string;
  room: string;
  ttlSeconds?: number;
  now?: number; // seconds
}

const enc = new TextEncoder();
const b64url = (bytes: Uint8Array) => {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
};

export function voiceTokenClaims(input: VoiceTokenInput) {
  const now = input.now ?? Math.floor(Date.now() / 1000);
  return {
    iss: input.apiKey,
    sub: input.identity,
    jti: input.identity,
    name: input.name,
    nbf: now,
    exp: now + (input.ttlSeconds ?? 6 * 3600),
    video: { room: input.room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true },
  };
}

export async function createVoiceToken(input: VoiceTokenInput): Promise<string> {
  const head = b64url(enc.encode(JSON.stringify({ alg: 'HS256', typ: 'JWT' })));
  const body = b64url(enc.encode(JSON.stringify(voiceTokenClaims(input))));
  const key = await crypto.subtle.importKey('raw', enc.encode(input.apiSecret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const sig = new Uint8Array(await crypto.subtle.sign('HMAC', key, enc.encode(`${head}.${body}`)));
  return `${head}.${body}.${b64url(sig)}`;
}

/** The name shown in the room: the given one when it is plain text of at most 128 characters, else "User". */
export function participantNameOf(value: unknown): string {
  const name = typeof value === 'string' ? value.trim() : '';
  return name && name.length <= 128 && !/[\u0000-\u001f\u007f]/.test(name) ? name : 'User';
}

/** A room name the function accepts for the room rule: 1 to 256 characters of plain text. */
export function validRoomName(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0 && value.length <= 256 && !/[\u0000-\u001f\u007f]/.test(value);
}

/** The room of a one-to-one call: "dm-" + both user ids in ascending order. The Backend's
 * can_join_voice_room admits exactly the two users of such a name. */
export function dmRoomName(a: string, b: string): string {
  return `dm-${[a, b].sort().join('-')}`;
}
