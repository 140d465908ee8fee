// Request and answer records of the MLS engine's JSON operations. Binary values are base64.

export const MLS_CIPHERSUITE = 'MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519';

export interface MlsBuildInfo {
  name: string;
  version: string;
  ciphersuite: string;
  runtime: string;
}

export interface CreateIdentityRequest {
  clientId: string;
  userId: string;
  deviceId: string;
  identity: string;
}

export interface IdentityRecord {
  clientId: string;
  userId: string;
  deviceId: string;
  identity: string;
  ciphersuite: string;
  signatureKeyLength: number;
}

export interface CreateKeyPackageRequest {
  clientId: string;
  lifetimeSeconds?: number;
}

export interface KeyPackageRecord {
  clientId: string;
  keyPackageRef: string;
  ciphersuite: string;
  credentialIdentity: string;
  keyPackage: string;
  expiresAt: null;
}

export interface GroupSummary {
  clientId: string;
  groupId: string;
  epoch: number;
  ciphersuite: string;
  memberIdentities: string[];
}

export interface WelcomeRecord {
  groupId: string;
  welcome: string;
  inviterIdentity: string;
  ratchetTree: string;
}

export interface CreateGroupRequest {
  clientId: string;
  groupId: string;
  memberKeyPackages: string[];
}

export interface CreateGroupResult {
  group: GroupSummary;
  welcome: WelcomeRecord | null;
}

export interface AddMembersRequest {
  clientId: string;
  groupId: string;
  memberKeyPackages: string[];
}

export interface AddMembersResult {
  group: GroupSummary;
  commitMessage: string;
  welcome: WelcomeRecord | null;
}

export interface RemoveMembersRequest {
  clientId: string;
  groupId: string;
  memberLeafIndices?: number[];
  memberIdentities?: string[];
}

export type RemoveMembersResult = AddMembersResult;

export interface JoinFromWelcomeRequest {
  clientId: string;
  welcome: string;
  ratchetTree?: string;
}

export interface CreateApplicationMessageRequest {
  clientId: string;
  groupId: string;
  plaintext: string;
  authenticatedData?: string;
}

export interface ApplicationMessageRecord {
  groupId: string;
  epoch: number;
  message: string;
  authenticatedData: string | null;
}

export interface ProcessIncomingMessageRequest {
  clientId: string;
  groupId: string;
  message: string;
}

export interface ProcessedMessageRecord {
  groupId: string;
  epoch: number;
  senderIdentity: string | null;
  contentType: 'application' | 'commit' | 'other';
  plaintext: string | null;
  commit: 'merged' | null;
  welcome: null;
}

export interface ExportClientStateRequest {
  clientId: string;
}

export interface ExportedClientState {
  userId: string;
  deviceId: string;
  identity: string;
  signaturePublicKey: string;
  storageData: Record<string, string>;
}

export interface ImportClientStateRequest {
  clientId: string;
  state: ExportedClientState;
}

export interface ExportGroupStateRequest {
  clientId: string;
  groupId: string;
}

export interface ExportedGroupState {
  groupId: string;
  groupData: Record<string, string>;
  memberIdentities: string[];
}

export interface ImportGroupStateRequest {
  clientId: string;
  state: ExportedGroupState;
}

export interface ExportGroupSecretRequest {
  clientId: string;
  groupId: string;
  label: string;
  context: string;
  length: number;
}

export interface GroupSecretRecord {
  secret: string;
}
