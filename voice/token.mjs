// Access tokens of the voice service: HS256 JWTs signed with the API secret, issued for the API key (`iss`),
// naming the participant (`sub`, `name`) and granting `video.roomJoin` for `video.room`.
import { createHmac, timingSafeEqual } from 'node:crypto';

export const MAX_TOKEN_LENGTH = 4096;
const LEEWAY_SECONDS = 10;
const B64URL = /^[A-Za-z0-9_-]*$/;

/** Plain text of 1..max characters: no control characters. */
export function plainText(value, max) {
  return typeof value === 'string' && value.length > 0 && value.length <= max && !/[\u0000-\u001f\u007f]/.test(value);
}

function decodePart(part) {
  if (!B64URL.test(part)) throw new Error('malformed');
  const value = JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('malformed');
  return value;
}

/**
 * The grant a token carries, or `{ error }` with the reason it is refused.
 * @param {string} token
 * @param {{ apiKey: string, apiSecret: string, now?: number }} keys `now` in seconds
 * @returns {{ identity: string, name: string, room: string, canPublish: boolean, canSubscribe: boolean, expiresAt: number } | { error: string }}
 */
export function verifyVoiceToken(token, { apiKey, apiSecret, now = Math.floor(Date.now() / 1000) }) {
  if (typeof token !== 'string' || token.length === 0) return { error: 'missing access token' };
  if (token.length > MAX_TOKEN_LENGTH) return { error: 'invalid token' };
  const parts = token.split('.');
  if (parts.length !== 3) return { error: 'invalid token' };
  let header, claims;
  try {
    header = decodePart(parts[0]);
    claims = decodePart(parts[1]);
  } catch {
    return { error: 'invalid token' };
  }
  if (header.alg !== 'HS256' || !B64URL.test(parts[2])) return { error: 'invalid token' };
  const expected = createHmac('sha256', apiSecret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) return { error: 'invalid token signature' };
  if (claims.iss !== apiKey) return { error: 'unknown API key' };
  if (typeof claims.exp !== 'number' || claims.exp + LEEWAY_SECONDS <= now) return { error: 'token is expired' };
  if (claims.nbf !== undefined && (typeof claims.nbf !== 'number' || claims.nbf - LEEWAY_SECONDS > now))
    return { error: 'token is not valid yet' };
  const video = claims.video;
  if (!video || typeof video !== 'object' || video.roomJoin !== true) return { error: 'permissions denied: no room join grant' };
  if (!plainText(video.room, 256)) return { error: 'permissions denied: no room in grant' };
  if (!plainText(claims.sub, 256)) return { error: 'token has no identity' };
  const name = plainText(claims.name, 128) ? claims.name : claims.sub;
  return {
    identity: claims.sub,
    name,
    room: video.room,
    canPublish: video.canPublish !== false,
    canSubscribe: video.canSubscribe !== false,
    expiresAt: claims.exp,
  };
}
