export const MAX_MESSAGE_BYTES: number;
export interface VoiceLimits {
  rooms: number;
  participantsPerRoom: number;
  tracksPerParticipant: number;
  candidatesPerConnection: number;
  messagesPerSecond: number;
  endedSections: number;
  answerTimeoutMs: number;
  pliIntervalMs: number;
}
export interface VoiceServiceOptions {
  port?: number;
  /** Address to listen on and offer in ICE candidates; 127.0.0.1 unless given. */
  host?: string;
  /** Address offered in ICE candidates when it differs from `host`. */
  advertise?: string;
  apiKey?: string;
  apiSecret?: string;
  limits?: Partial<VoiceLimits>;
}
export interface RunningVoiceService {
  url: string;
  port: number;
  stats(): { joins: number; refused: number; rooms: number; participants: number; forwarded: number };
  close(): Promise<void>;
}
export function startVoiceService(options?: VoiceServiceOptions): Promise<RunningVoiceService>;
