// The Voice service access token, issued by the Backend's livekit-token function for the signed-in user.

import { backend } from '../backend/client';
import { BACKEND_URL } from '../runtime/config';

export interface VoiceTokenRequest {
  roomName: string;
  participantName: string;
  participantIdentity: string;
}

export interface VoiceToken {
  token: string;
  url: string;
}

export async function fetchLiveKitToken(request: VoiceTokenRequest, fetcher: typeof fetch = fetch): Promise<VoiceToken> {
  const { data } = await backend.auth.getSession();
  const accessToken = data.session?.access_token;
  if (!accessToken) throw new Error('Not authenticated');
  const response = await fetcher(`${BACKEND_URL}/functions/v1/livekit-token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${accessToken}` },
    body: JSON.stringify(request),
  });
  if (!response.ok) throw new Error(`LiveKit token error: ${response.status}`);
  const body = (await response.json()) as { token?: unknown; url?: unknown };
  if (typeof body?.token !== 'string' || typeof body.url !== 'string') throw new Error('LiveKit token error: invalid answer');
  return { token: body.token, url: body.url };
}
