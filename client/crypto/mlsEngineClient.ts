// The client's only way to the MLS engine: one async method per engine operation. The engine
// is loaded on first use; a failed load is forgotten so that the next call tries again.
import {
  embeddedEngineBytes,
  instantiateMlsEngine,
  MlsEngineError,
  type MlsEngineBytesSource,
  type MlsEngineModule,
} from './mlsEngineModule';
import { onAccountScopeEnd } from '../runtime/accountScope';
import type {
  AddMembersRequest,
  AddMembersResult,
  ApplicationMessageRecord,
  CreateApplicationMessageRequest,
  CreateGroupRequest,
  CreateGroupResult,
  CreateIdentityRequest,
  CreateKeyPackageRequest,
  ExportClientStateRequest,
  ExportedClientState,
  ExportedGroupState,
  ExportGroupSecretRequest,
  ExportGroupStateRequest,
  GroupSecretRecord,
  GroupSummary,
  IdentityRecord,
  ImportClientStateRequest,
  ImportGroupStateRequest,
  JoinFromWelcomeRequest,
  KeyPackageRecord,
  MlsBuildInfo,
  ProcessedMessageRecord,
  ProcessIncomingMessageRequest,
  RemoveMembersRequest,
  RemoveMembersResult,
} from './mlsEngineTypes';

export { MlsEngineError, MlsEngineMissingOperationError } from './mlsEngineModule';
export * from './mlsEngineTypes';

export class MlsEngineClient {
  private loading: Promise<MlsEngineModule> | null = null;

  constructor(private readonly bytes: MlsEngineBytesSource = embeddedEngineBytes) {}

  getBuildInfo(): Promise<MlsBuildInfo> {
    return this.run('mls_build_info', null);
  }

  /** Registers an engine client; the identity defaults to "userId:deviceId", the id to a fresh UUID. */
  createIdentity(
    userId: string,
    deviceId: string,
    clientId?: string,
    identityOverride?: string,
  ): Promise<IdentityRecord> {
    const request: CreateIdentityRequest & { ciphersuite: string; signatureKeyLength: number } = {
      clientId: clientId ?? crypto.randomUUID(),
      userId,
      deviceId,
      identity: identityOverride ?? `${userId}:${deviceId}`,
      ciphersuite: '',
      signatureKeyLength: 0,
    };
    return this.run('create_identity_record', request);
  }

  createKeyPackage(request: CreateKeyPackageRequest): Promise<KeyPackageRecord> {
    return this.run('create_key_package', request);
  }

  createGroup(request: CreateGroupRequest): Promise<CreateGroupResult> {
    return this.run('create_group', request);
  }

  addMembers(request: AddMembersRequest): Promise<AddMembersResult> {
    return this.run('add_members', request);
  }

  /** Removes members (by leaf index or credential identity) in one commit with an UpdatePath. */
  removeMembers(request: RemoveMembersRequest): Promise<RemoveMembersResult> {
    return this.run('remove_members', request);
  }

  joinFromWelcome(request: JoinFromWelcomeRequest): Promise<GroupSummary> {
    return this.run('join_from_welcome', request);
  }

  createApplicationMessage(request: CreateApplicationMessageRequest): Promise<ApplicationMessageRecord> {
    return this.run('create_application_message', request);
  }

  processIncomingMessage(request: ProcessIncomingMessageRequest): Promise<ProcessedMessageRecord> {
    return this.run('process_incoming_message', request);
  }

  exportClientState(request: ExportClientStateRequest): Promise<ExportedClientState> {
    return this.run('export_client_state', request);
  }

  importClientState(request: ImportClientStateRequest): Promise<IdentityRecord> {
    return this.run('import_client_state', request);
  }

  exportGroupState(request: ExportGroupStateRequest): Promise<ExportedGroupState> {
    return this.run('export_group_state', request);
  }

  importGroupState(request: ImportGroupStateRequest): Promise<GroupSummary> {
    return this.run('import_group_state', request);
  }

  exportGroupSecret(request: ExportGroupSecretRequest): Promise<GroupSecretRecord> {
    return this.run('export_group_secret', request);
  }

  private load(): Promise<MlsEngineModule> {
    if (!this.loading) {
      const pending: Promise<MlsEngineModule> = Promise.resolve()
        .then(() => this.bytes())
        .then(instantiateMlsEngine)
        .catch((error: unknown) => {
          if (this.loading === pending) this.loading = null;
          throw new MlsEngineError(`MLS engine package failed to load: ${errorText(error)}`);
        });
      this.loading = pending;
    }
    return this.loading;
  }

  private async run<T>(operation: string, request: object | null): Promise<T> {
    const engine = await this.load();
    const answer = engine.call(operation, request === null ? null : JSON.stringify(request));
    return JSON.parse(answer) as T;
  }
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

let shared: MlsEngineClient | null = null;

// The engine holds the shown account's client keys in memory; another account starts on a fresh instance.
onAccountScopeEnd(() => {
  shared = null;
});

/** The page's engine client, created on first call. */
export function getMlsEngineClient(): MlsEngineClient {
  shared ??= new MlsEngineClient();
  return shared;
}
