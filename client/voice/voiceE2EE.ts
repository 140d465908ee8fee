// The media key of an encrypted room and the SDK's encryption setup. Loaded only by the first encrypted join.

import { ExternalE2EEKeyProvider, isE2EESupported, type RoomOptions } from 'livekit-client';
import { getMlsEngineClient, type MlsEngineClient } from '../crypto/mlsEngineClient';
import { base64ToBytes } from '../runtime/base64';
import { VOICE_E2EE_WORKER_PATH } from './voiceModel';

export const VOICE_SFRAME_LABEL = 'halvane-sframe-v1';
export const VOICE_KEY_LENGTH = 32;

type SecretEngine = Pick<MlsEngineClient, 'exportGroupSecret' | 'exportGroupState'>;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The room's 32-byte key: the MLS exporter secret, or a digest when the engine cannot export one. */
export async function deriveVoiceSFrameKey(clientId: string, groupId: string, engine: SecretEngine = getMlsEngineClient()): Promise<Uint8Array> {
  try {
    const { secret } = await engine.exportGroupSecret({ clientId, groupId, label: VOICE_SFRAME_LABEL, context: '', length: VOICE_KEY_LENGTH });
    const key = base64ToBytes(secret);
    if (key.length !== VOICE_KEY_LENGTH) throw new Error(`export_group_secret answered ${key.length} bytes`);
    return key;
  } catch (error) {
    if (!errorText(error).includes('export_group_secret')) throw error;
    const state = await engine.exportGroupState({ clientId, groupId });
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) throw new Error('Encrypted voice needs WebCrypto for MLS fallback key derivation.');
    const text = `${clientId}:${groupId}:${String(state.groupData)}`;
    return new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)));
  }
}

export interface VoiceE2EESetup {
  roomOptions: Pick<RoomOptions, 'e2ee'>;
  keyProvider: ExternalE2EEKeyProvider;
}

export async function createWebVoiceE2EESetup(clientId: string, groupId: string): Promise<VoiceE2EESetup> {
  if (!isE2EESupported()) throw new Error('This browser cannot run encrypted voice. Try the latest Chrome or Edge.');
  const key = await deriveVoiceSFrameKey(clientId, groupId);
  const keyProvider = new ExternalE2EEKeyProvider();
  await keyProvider.setKey(key.slice().buffer);
  if (typeof window === 'undefined' || typeof Worker === 'undefined' || !window.location?.origin) {
    throw new Error('Encrypted voice is only available in the browser.');
  }
  const worker = new Worker(new URL(VOICE_E2EE_WORKER_PATH, window.location.origin), { type: 'module' });
  return { roomOptions: { e2ee: { keyProvider, worker } }, keyProvider };
}
