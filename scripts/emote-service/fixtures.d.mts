import type { FixtureEmote } from './server.mjs';
export const FIXTURE_EMOTES: FixtureEmote[];
export function generateEmoteImages(dir: string): void;
