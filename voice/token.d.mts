export const MAX_TOKEN_LENGTH: number;
export function plainText(value: unknown, max: number): value is string;
export interface VoiceGrant {
  identity: string;
  name: string;
  room: string;
  canPublish: boolean;
  canSubscribe: boolean;
  expiresAt: number;
}
export function verifyVoiceToken(token: string, keys: { apiKey: string; apiSecret: string; now?: number }): VoiceGrant | { error: string };
