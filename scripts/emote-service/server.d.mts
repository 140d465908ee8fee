export interface FixtureEmote {
  id: string;
  name: string;
  popularity: number;
  global: boolean;
  animated: boolean;
  authentic: boolean;
}
export function startEmoteService(options?: { port?: number; host?: string; imageDir?: string; unref?: boolean }): Promise<{ url: string; close(): Promise<void> }>;
export function searchEmotes(variables: unknown): { status: number; body: unknown };
