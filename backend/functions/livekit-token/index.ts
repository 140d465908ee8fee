// livekit-token: a Voice service access token for a signed-in caller allowed into the room.
// POST {roomName, participantName, participantIdentity} with "Authorization: Bearer <access token>"
// → {token, url}. The identity is always the caller's user id; the room rule is the Backend's
// can_join_voice_room, evaluated as the caller.
import { createClient } from '@supabase/supabase-js';
import { appOrigins, bearer, corsHeaders, json } from '../_shared/http.ts';
import { createVoiceToken, participantNameOf, validRoomName } from '../_shared/livekit.ts';

export interface LivekitTokenDeps {
  env: (name: string) => string | undefined;
  /** The user the access token belongs to, or null. */
  userOf(token: string): Promise<{ id: string } | null>;
  /** can_join_voice_room(p_room) as that user. */
  canJoin(token: string, room: string): Promise<boolean>;
}

export function livekitTokenHandler(deps: LivekitTokenDeps) {
  return async (req: Request): Promise<Response> => {
    const cors = corsHeaders(req, appOrigins(deps.env));
    if (req.method === 'OPTIONS') return new Response(null, { status: 204, headers: cors });
    if (req.method !== 'POST') return json(405, { error: 'Method not allowed' }, cors);
    const token = bearer(req);
    const user = token ? await deps.userOf(token) : null;
    if (!token || !user) return json(401, { error: 'Not authenticated' }, cors);
    const body = await req.json().catch(() => null);
    if (!body || typeof body !== 'object' || !('roomName' in body)) return json(400, { error: 'roomName is required' }, cors);
    if (!validRoomName(body.roomName)) return json(400, { error: 'Invalid roomName' }, cors);
    if (!(await deps.canJoin(token, body.roomName))) return json(403, { error: 'Not allowed to join this room' }, cors);
    const apiKey = deps.env('LIVEKIT_API_KEY');
    const apiSecret = deps.env('LIVEKIT_API_SECRET');
    const url = deps.env('LIVEKIT_URL');
    if (!apiKey || !apiSecret || !url) return json(503, { error: 'Voice is not configured' }, cors);
    const voiceToken = await createVoiceToken({
      apiKey,
      apiSecret,
      identity: user.id,
      name: participantNameOf((body as { participantName?: unknown }).participantName),
      room: body.roomName,
    });
    return json(200, { token: voiceToken, url }, cors);
  };
}

export function hostedDeps(env: (name: string) => string | undefined): LivekitTokenDeps {
  const client = (token: string) =>
    createClient(env('SUPABASE_URL')!, env('SUPABASE_ANON_KEY')!, {
      global: { headers: { Authorization: `Bearer ${token}` } },
      auth: { persistSession: false, autoRefreshToken: false },
    });
  return {
    env,
    async userOf(token) {
      const { data, error } = await client(token).auth.getUser(token);
      return error || !data.user ? null : { id: data.user.id };
    },
    async canJoin(token, room) {
      const { data, error } = await client(token).rpc('can_join_voice_room', { p_room: room });
      return !error && data === true;
    },
  };
}

declare const Deno: { env: { get(name: string): string | undefined }; serve(h: (r: Request) => Promise<Response>): void } | undefined;
if (typeof Deno !== 'undefined') Deno.serve(livekitTokenHandler(hostedDeps((n) => Deno!.env.get(n))));
