// Client of the emote service: GraphQL search at "/v3/gql", the global set at "/v3/emote-sets/global", images on
// the content host. Every lookup is cached for the life of the process; concurrent requests for the global set
// and the popular list share one request. Answers are outside input: only entries whose id and name are safe to
// put into an address and a ":name:" token are kept.

import { EMOTE_API_URL, EMOTE_CDN_URL } from '../runtime/config';

export interface Emote {
  id: string;
  name: string;
}

export type EmoteSize = '1x' | '2x';

export interface EmoteSearchFilter {
  exact_match?: boolean;
  case_sensitive?: boolean;
  animated?: boolean;
  authentic?: boolean;
}

export interface EmoteSearchOptions {
  query?: string;
  page?: number;
  limit?: number;
  filter?: EmoteSearchFilter;
  sort?: { value?: string; order?: 'ASCENDING' | 'DESCENDING' };
}

export interface EmoteSearchResult {
  count: number;
  max_page: number;
  items: Emote[];
}

export const EMOTES_QUERY =
  'query Emotes($query: String!, $page: Int, $limit: Int, $filter: EmoteSearchFilter, $sort: Sort) { emotes(query: $query, page: $page, limit: $limit, filter: $filter, sort: $sort) { count max_page items { id name } } }';

const EMOTE_NAME = /^[A-Za-z0-9_]{2,64}$/;
const EMOTE_ID = /^[A-Za-z0-9_-]{1,64}$/;
/** Answers larger than this are refused before parsing. */
const MAX_ANSWER_BYTES = 4 * 1024 * 1024;

export function isEmoteName(name: string): boolean {
  return EMOTE_NAME.test(name);
}

export function isEmoteId(id: string): boolean {
  return EMOTE_ID.test(id);
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.trunc(value)));
}

/** Entries with a usable id and token name, as plain {id, name} records. */
function cleanEmotes(list: unknown, max = 1000): Emote[] {
  if (!Array.isArray(list)) return [];
  const out: Emote[] = [];
  for (const entry of list) {
    if (out.length >= max) break;
    const id = (entry as { id?: unknown })?.id;
    const name = (entry as { name?: unknown })?.name;
    if (typeof id === 'string' && typeof name === 'string' && isEmoteId(id) && isEmoteName(name)) out.push({ id, name });
  }
  return out;
}

function dedupeByName(list: Emote[]): Emote[] {
  const seen = new Set<string>();
  return list.filter((e) => {
    const key = e.name.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const WORD_SPLIT = /[^a-z0-9_]+/;

/** Ranking group of a name for a lower-cased prefix: starts with it, a word starts with it, contains it, other. */
function prefixRank(name: string, prefix: string): number {
  const lower = name.toLowerCase();
  if (lower.startsWith(prefix)) return 0;
  if (lower.split(WORD_SPLIT).some((word) => word.startsWith(prefix))) return 1;
  if (lower.includes(prefix)) return 2;
  return 3;
}

export function rankEmotesByPrefix(list: Emote[], prefix: string): Emote[] {
  const p = prefix.toLowerCase();
  return list
    .map((emote) => ({ emote, rank: prefixRank(emote.name, p) }))
    .sort((a, b) => a.rank - b.rank || a.emote.name.length - b.emote.name.length || (a.emote.name < b.emote.name ? -1 : a.emote.name > b.emote.name ? 1 : 0))
    .map((r) => r.emote);
}

/** A uniform shuffle of a copy, first `count` entries. */
export function pickRandomSevenTvEmotes<T>(list: readonly T[], count: number, random: () => number = Math.random): T[] {
  const copy = list.slice();
  for (let i = copy.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy.slice(0, Math.max(0, count));
}

export interface SevenTvClientOptions {
  apiUrl: string;
  cdnUrl: string;
  fetch?: typeof fetch;
  now?: () => number;
}

/** A resolved miss is remembered this long, so a page of unknown tokens does not ask again on every render. */
const MISS_TTL_MS = 60_000;
const MAX_MISSES = 2000;
/** Name lookups in flight at once; a page full of tokens queues behind them. */
const MAX_LOOKUPS_IN_FLIGHT = 4;

export function createSevenTvClient(options: SevenTvClientOptions) {
  const apiUrl = options.apiUrl.replace(/\/+$/, '');
  const cdnUrl = options.cdnUrl.replace(/\/+$/, '');
  const doFetch = options.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const now = options.now ?? Date.now;

  let globalSet: { list: Emote[]; byName: Map<string, Emote> } | null = null;
  let globalRequest: Promise<{ list: Emote[]; byName: Map<string, Emote> }> | null = null;
  const resolved = new Map<string, Emote>();
  const resolving = new Map<string, Promise<Emote | null>>();
  const misses = new Map<string, number>();
  let popular: Emote[] = [];
  let popularRequest: Promise<Emote[]> | null = null;
  const prefixCache = new Map<string, Emote[]>();
  let lookupsInFlight = 0;
  const lookupQueue: Array<() => void> = [];

  async function limited<T>(run: () => Promise<T>): Promise<T> {
    if (lookupsInFlight >= MAX_LOOKUPS_IN_FLIGHT) await new Promise<void>((go) => lookupQueue.push(go));
    lookupsInFlight += 1;
    try {
      return await run();
    } finally {
      lookupsInFlight -= 1;
      lookupQueue.shift()?.();
    }
  }

  function sevenTvEmoteUrl(id: string, size: EmoteSize = '2x'): string {
    return `${cdnUrl}/emote/${encodeURIComponent(id)}/${size === '1x' ? '1x' : '2x'}.webp`;
  }

  async function readJson(response: Response): Promise<unknown> {
    const text = await response.text();
    if (text.length > MAX_ANSWER_BYTES) throw new Error('7TV answer too large');
    return JSON.parse(text) as unknown;
  }

  async function searchSevenTvPublicEmotes(search: EmoteSearchOptions = {}): Promise<EmoteSearchResult> {
    const filter: EmoteSearchFilter = {};
    for (const key of ['exact_match', 'case_sensitive', 'animated', 'authentic'] as const) {
      if (typeof search.filter?.[key] === 'boolean') filter[key] = search.filter[key];
    }
    const variables = {
      query: search.query ?? '',
      page: search.page ?? 1,
      limit: clamp(search.limit ?? 80, 1, 100),
      filter,
      sort: { value: search.sort?.value ?? 'popularity', order: search.sort?.order ?? 'DESCENDING' },
    };
    const response = await doFetch(`${apiUrl}/v3/gql`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ query: EMOTES_QUERY, variables }),
    });
    const body = (await readJson(response)) as { errors?: Array<{ message?: unknown }>; data?: { emotes?: unknown } } | null;
    if (body && Array.isArray(body.errors) && body.errors.length > 0) {
      const message = body.errors[0]?.message;
      throw new Error(typeof message === 'string' && message ? message.slice(0, 500) : '7TV gql error');
    }
    if (!body || !body.data) throw new Error('7TV gql: empty response');
    if (!response.ok) throw new Error(`7TV gql: HTTP ${response.status}`);
    const emotes = (body.data.emotes ?? {}) as { count?: unknown; max_page?: unknown; items?: unknown };
    return {
      count: typeof emotes.count === 'number' ? emotes.count : 0,
      max_page: typeof emotes.max_page === 'number' ? emotes.max_page : 0,
      items: cleanEmotes(emotes.items, 100),
    };
  }

  function getSevenTvGlobalEmotes(): Promise<Emote[]> {
    if (globalSet) return Promise.resolve(globalSet.list);
    if (!globalRequest) {
      globalRequest = (async () => {
        const response = await doFetch(`${apiUrl}/v3/emote-sets/global`);
        if (!response.ok) throw new Error(`7TV global set: HTTP ${response.status}`);
        const body = (await readJson(response)) as { emotes?: unknown } | null;
        const list = cleanEmotes(body?.emotes);
        const byName = new Map<string, Emote>();
        for (const emote of list) if (!byName.has(emote.name.toLowerCase())) byName.set(emote.name.toLowerCase(), emote);
        globalSet = { list, byName };
        return globalSet;
      })().finally(() => {
        globalRequest = null;
      });
    }
    return globalRequest.then((set) => set.list);
  }

  async function getPopularSevenTvEmotes(count = 96): Promise<Emote[]> {
    const wanted = clamp(count, 1, 100);
    if (popular.length >= wanted) return popular.slice(0, wanted);
    if (!popularRequest) {
      popularRequest = searchSevenTvPublicEmotes({ query: '', page: 1, limit: 100, filter: { authentic: true } })
        .then((result) => {
          popular = result.items.slice(0, 100);
          return popular;
        })
        .finally(() => {
          popularRequest = null;
        });
    }
    return (await popularRequest).slice(0, wanted);
  }

  async function lookupByName(key: string, name: string): Promise<Emote | null> {
    try {
      const result = await searchSevenTvPublicEmotes({
        query: name,
        page: 1,
        limit: 1,
        filter: { exact_match: true, case_sensitive: false, authentic: true },
      });
      const hit = result.items[0];
      if (hit && hit.name.toLowerCase() === key) return hit;
    } catch {
      // fall through to the global set
    }
    try {
      await getSevenTvGlobalEmotes();
      return globalSet?.byName.get(key) ?? null;
    } catch {
      return null;
    }
  }

  /** The emote of a token name, or null; never throws. */
  function resolveSevenTvEmoteByName(name: string): Promise<Emote | null> {
    const trimmed = String(name ?? '').trim();
    const key = trimmed.toLowerCase();
    if (!isEmoteName(trimmed)) return Promise.resolve(null);
    const hit = resolved.get(key);
    if (hit) return Promise.resolve(hit);
    const missedAt = misses.get(key);
    if (missedAt !== undefined && now() - missedAt < MISS_TTL_MS) return Promise.resolve(null);
    const pending = resolving.get(key);
    if (pending) return pending;
    const request = limited(() => lookupByName(key, trimmed)).then((emote) => {
      resolving.delete(key);
      if (emote) {
        resolved.set(key, emote);
        misses.delete(key);
      } else {
        if (misses.size >= MAX_MISSES) misses.delete(misses.keys().next().value as string);
        misses.set(key, now());
      }
      return emote;
    });
    resolving.set(key, request);
    return request;
  }

  /** An emote already resolved by name, without asking the service. */
  function peekResolvedEmote(name: string): Emote | null {
    return resolved.get(String(name ?? '').trim().toLowerCase()) ?? null;
  }

  async function searchSevenTvGlobalEmotesByPrefix(prefix: string, limit = 24): Promise<Emote[]> {
    const p = String(prefix ?? '').trim().toLowerCase();
    const list = await getSevenTvGlobalEmotes();
    const starts = list.filter((e) => e.name.toLowerCase().startsWith(p));
    if (starts.length >= limit) return starts.slice(0, limit);
    const contains = list.filter((e) => !e.name.toLowerCase().startsWith(p) && e.name.toLowerCase().includes(p));
    return [...starts, ...contains].slice(0, limit);
  }

  async function searchSevenTvPublicEmotesByPrefix(prefix: string, limit = 24): Promise<Emote[]> {
    const trimmed = String(prefix ?? '').trim();
    if (!trimmed) return [];
    const max = clamp(limit, 1, 100);
    const key = `${trimmed.toLowerCase()}::${max}`;
    const cached = prefixCache.get(key);
    if (cached) return cached;
    const result = await searchSevenTvPublicEmotes({
      query: trimmed,
      page: 1,
      limit: 2 * max,
      filter: { exact_match: false, case_sensitive: false, authentic: true },
    });
    const lower = trimmed.toLowerCase();
    const matching = result.items.filter((e) => e.name.toLowerCase().startsWith(lower));
    const ranked = dedupeByName(rankEmotesByPrefix(matching, lower)).slice(0, max);
    const exact = await Promise.all(ranked.map(async (e) => (await resolveSevenTvEmoteByName(e.name)) ?? e));
    const final = dedupeByName(exact).slice(0, max);
    prefixCache.set(key, final);
    return final;
  }

  return {
    sevenTvEmoteUrl,
    searchSevenTvPublicEmotes,
    getSevenTvGlobalEmotes,
    getPopularSevenTvEmotes,
    resolveSevenTvEmoteByName,
    peekResolvedEmote,
    searchSevenTvGlobalEmotesByPrefix,
    searchSevenTvPublicEmotesByPrefix,
    pickRandomSevenTvEmotes,
  };
}

export type SevenTvClient = ReturnType<typeof createSevenTvClient>;

const client = createSevenTvClient({ apiUrl: EMOTE_API_URL, cdnUrl: EMOTE_CDN_URL });

export const {
  sevenTvEmoteUrl,
  searchSevenTvPublicEmotes,
  getSevenTvGlobalEmotes,
  getPopularSevenTvEmotes,
  resolveSevenTvEmoteByName,
  peekResolvedEmote,
  searchSevenTvGlobalEmotesByPrefix,
  searchSevenTvPublicEmotesByPrefix,
} = client;
