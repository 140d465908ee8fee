// The host's update plugin: check for a release, then download and install it. Loaded on demand.

import { closeHostResource, createHostChannel, invokeHost } from './hostBridge';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateRequestOptions {
  /** Extra request headers: a record or name and value pairs. */
  headers?: Record<string, string> | [string, string][];
  /** Milliseconds. */
  timeout?: number;
}

export interface CheckOptions extends UpdateRequestOptions {
  proxy?: string;
  /** Platform key of the release entry; the host's own by default. */
  target?: string;
  allowDowngrades?: boolean;
}

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

function requestArgs(options: UpdateRequestOptions & Partial<CheckOptions> = {}): Record<string, unknown> {
  const args: Record<string, unknown> = { ...options };
  if (options.headers) args.headers = Array.isArray(options.headers) ? options.headers : Object.entries(options.headers);
  return args;
}

export class Update {
  readonly available = true;
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;
  private downloadedBytes?: number;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date ?? undefined;
    this.body = metadata.body ?? undefined;
    this.rawJson = metadata.rawJson;
  }

  /** Downloads and verifies the release; `install` puts it in place. */
  async download(onEvent?: (event: DownloadEvent) => void, options?: UpdateRequestOptions): Promise<void> {
    const channel = createHostChannel<DownloadEvent>(onEvent ?? (() => {}));
    const bytesRid = await invokeHost<number>('plugin:updater|download', { ...requestArgs(options), onEvent: channel, rid: this.rid });
    if (this.downloadedBytes !== undefined) await closeHostResource(this.downloadedBytes).catch(() => {});
    this.downloadedBytes = bytesRid;
  }

  async install(): Promise<void> {
    if (this.downloadedBytes === undefined) throw new Error('Update.install called before Update.download');
    await invokeHost<null>('plugin:updater|install', { updateRid: this.rid, bytesRid: this.downloadedBytes });
    this.downloadedBytes = undefined;
  }

  /** Downloads, verifies and installs; the host ends when the new version takes over. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void, options?: UpdateRequestOptions): Promise<void> {
    const channel = createHostChannel<DownloadEvent>(onEvent ?? (() => {}));
    await invokeHost<null>('plugin:updater|download_and_install', { ...requestArgs(options), onEvent: channel, rid: this.rid });
  }

  async close(): Promise<void> {
    if (this.downloadedBytes !== undefined) {
      const bytes = this.downloadedBytes;
      this.downloadedBytes = undefined;
      await closeHostResource(bytes).catch(() => {});
    }
    await closeHostResource(this.rid);
  }
}

/** The offered release, or null when the host is current. */
export async function check(options?: CheckOptions): Promise<Update | null> {
  const metadata = await invokeHost<UpdateMetadata | null>('plugin:updater|check', requestArgs(options));
  return metadata ? new Update(metadata) : null;
}
