// The emote client against the local stand-in of the emote service (real HTTP, the real answer shapes).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startEmoteService } from '../../scripts/emote-service/server.mjs';
import { createSevenTvClient, EMOTES_QUERY, pickRandomSevenTvEmotes } from './sevenTv';

let service: { url: string; close(): Promise<void> };

beforeAll(async () => {
  service = await startEmoteService();
});
afterAll(() => service?.close());

/** A client over the stand-in that records the requests it makes; `fail` makes chosen requests fail. */
function client(fail: (url: string, body: unknown) => boolean = () => false) {
  const requests: Array<{ url: string; body: { variables?: Record<string, unknown> } | null }> = [];
  const api = createSevenTvClient({
    apiUrl: service.url,
    cdnUrl: 'https://cdn.example.test',
    fetch: async (input, init) => {
      const url = String(input);
      const body = init?.body ? JSON.parse(String(init.body)) : null;
      requests.push({ url, body });
      if (fail(url, body)) throw new TypeError('Failed to fetch');
      return fetch(input, init);
    },
  });
  return { api, requests };
}

async function gql(body: unknown, init: RequestInit = {}) {
  const response = await fetch(`${service.url}/v3/gql`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), ...init });
  return { status: response.status, body: (await response.json()) as { data?: { emotes: { count: number; items: Array<{ name: string }> } }; errors?: unknown[] } };
}

describe('emote stand-in', () => {
  it.each([
    [{ query: 'ka', limit: 2 }, ['kayak', 'karate']],
    [{ query: 'KA', limit: 100, filter: { authentic: true }, sort: { value: 'popularity', order: 'ASCENDING' } }, ['katana', 'kangaroo', 'kale', 'karate', 'kayak']],
    [{ query: 'ka', limit: 100, filter: { animated: true } }, ['karate']],
    [{ query: 'WAVE', limit: 5, filter: { exact_match: true } }, ['wave']],
    [{ query: 'WAVE', limit: 5, filter: { exact_match: true, case_sensitive: true } }, []],
    [{ query: 'ka', limit: 2, page: 2 }, ['kale', 'kangaroo']],
    [{ query: 'ka', limit: 0 }, ['kayak']],
  ])('answers %j', async (variables, names) => {
    const { status, body } = await gql({ query: EMOTES_QUERY, variables });
    expect(status).toBe(200);
    expect(body.data!.emotes.items.map((e) => e.name)).toEqual(names);
  });

  it('clamps the limit to 100', async () => {
    const { body } = await gql({ query: EMOTES_QUERY, variables: { query: '', limit: 10000 } });
    expect(body.data!.emotes.items.length).toBeLessThanOrEqual(100);
    expect(body.data!.emotes.count).toBeGreaterThan(30);
  });

  it.each([
    ['GET', undefined, 'application/json', 405],
    ['POST', '{not json', 'application/json', 400],
    ['POST', JSON.stringify({ query: 'query X { users { id } }' }), 'application/json', 400],
    ['POST', JSON.stringify({ query: EMOTES_QUERY }), 'text/plain', 415],
    ['POST', JSON.stringify({ query: EMOTES_QUERY, variables: { query: 'x'.repeat(200000) } }), 'application/json', 413],
    ['POST', JSON.stringify({ query: EMOTES_QUERY, variables: { query: 'x'.repeat(101) } }), 'application/json', 400],
  ])('refuses %s %j with %i and keeps serving', async (method, body, type, status) => {
    const response = await fetch(`${service.url}/v3/gql`, { method, body, headers: { 'Content-Type': type } }).catch(() => null);
    if (response) expect(response.status).toBe(status);
    expect((await gql({ query: EMOTES_QUERY, variables: { query: 'wave', limit: 1 } })).status).toBe(200);
  });

  it('serves fixture images and nothing else under /emote', async () => {
    const { api } = client();
    const [wave] = await api.getSevenTvGlobalEmotes();
    const image = await fetch(`${service.url}/emote/${wave.id}/1x.webp`);
    expect(image.headers.get('content-type')).toBe('image/webp');
    expect(new TextDecoder().decode((await image.arrayBuffer()).slice(8, 12))).toBe('WEBP');
    for (const path of [`/emote/${wave.id}/3x.webp`, '/emote/..%2F..%2Fpackage.json/1x.webp', '/emote/000000000000000000000000/1x.webp']) {
      expect((await fetch(`${service.url}${path}`)).status).toBe(404);
    }
  });
});

describe('emote client', () => {
  it('sends the Emotes query with defaults, clamped limits and only the given filter options', async () => {
    const { api, requests } = client();
    await api.searchSevenTvPublicEmotes({ query: 'wa', limit: 500, filter: { authentic: true, animated: 'yes' as unknown as boolean } });
    await api.searchSevenTvPublicEmotes();
    expect(requests[0].url).toBe(`${service.url}/v3/gql`);
    expect(requests[0].body).toEqual({
      query: EMOTES_QUERY,
      variables: { query: 'wa', page: 1, limit: 100, filter: { authentic: true }, sort: { value: 'popularity', order: 'DESCENDING' } },
    });
    expect(requests[1].body!.variables).toMatchObject({ query: '', page: 1, limit: 80, filter: {} });
  });

  it.each([
    ['!error the service is down', 'the service is down'],
    ['!empty', '7TV gql: empty response'],
  ])('a %j answer fails with %j', async (query, message) => {
    await expect(client().api.searchSevenTvPublicEmotes({ query })).rejects.toThrow(message);
  });

  it('an error without a message fails with the default text; hostile entries are dropped', async () => {
    const answer = (body: unknown) => createSevenTvClient({ apiUrl: 'http://x.test', cdnUrl: 'https://cdn.example.test', fetch: async () => new Response(JSON.stringify(body)) });
    await expect(answer({ errors: [{}] }).searchSevenTvPublicEmotes()).rejects.toThrow('7TV gql error');
    const items = [
      { id: 'ok1', name: 'fine' },
      { id: '../../x', name: 'escape' },
      { id: 'ok2', name: '"><img src=x onerror=alert(1)>' },
      { id: 'ok3', name: 'x' },
      { id: 7, name: 'numeric' },
      { name: 'noid' },
    ];
    const api = answer({ data: { emotes: { count: 6, max_page: 1, items } } });
    expect((await api.searchSevenTvPublicEmotes()).items).toEqual([{ id: 'ok1', name: 'fine' }]);
    expect(api.sevenTvEmoteUrl('ok1')).toBe('https://cdn.example.test/emote/ok1/2x.webp');
    expect(api.sevenTvEmoteUrl('ok1', '1x')).toBe('https://cdn.example.test/emote/ok1/1x.webp');
  });

  it('shares one request for the popular list and the global set, and retries after a failure', async () => {
    let failNext = true;
    const { api, requests } = client((url) => {
      if (!url.endsWith('/v3/gql') || !failNext) return false;
      failNext = false;
      return true;
    });
    await expect(api.getPopularSevenTvEmotes(10)).rejects.toThrow();
    const [a, b] = await Promise.all([api.getPopularSevenTvEmotes(10), api.getPopularSevenTvEmotes(96)]);
    expect(a.map((e) => e.name).slice(0, 3)).toEqual(['wave', 'smile', 'heart']);
    expect(b.every((e) => e.name !== 'ghost')).toBe(true);
    await api.getPopularSevenTvEmotes(20);
    expect(requests.filter((r) => r.url.endsWith('/v3/gql'))).toHaveLength(2);
    expect(requests[1].body!.variables).toMatchObject({ query: '', page: 1, limit: 100, filter: { authentic: true } });

    await Promise.all([api.getSevenTvGlobalEmotes(), api.getSevenTvGlobalEmotes()]);
    await api.getSevenTvGlobalEmotes();
    expect(requests.filter((r) => r.url.endsWith('/global'))).toHaveLength(1);
  });

  it('resolves names without case, caches hits, falls back to the global set, gives none on misses', async () => {
    let searchDown = false;
    const { api, requests: counted } = client((url) => url.endsWith('/v3/gql') && searchDown);
    expect((await api.resolveSevenTvEmoteByName(' WAVE '))?.name).toBe('wave');
    expect(counted[0].body!.variables).toMatchObject({ query: 'WAVE', page: 1, limit: 1, filter: { exact_match: true, case_sensitive: false, authentic: true } });
    expect((await api.resolveSevenTvEmoteByName('wave'))?.name).toBe('wave');
    expect(counted).toHaveLength(1);
    // The search now fails: the global set still knows "star"; "kayak" is not global.
    searchDown = true;
    expect((await api.resolveSevenTvEmoteByName('star'))?.name).toBe('star');
    expect(await api.resolveSevenTvEmoteByName('kayak')).toBeNull();
    expect(await api.resolveSevenTvEmoteByName('ghost')).toBeNull();
    expect(await api.resolveSevenTvEmoteByName('x')).toBeNull();
    expect(await api.resolveSevenTvEmoteByName('"><b>')).toBeNull();
  });

  it('ranks prefix results, caches them per prefix and limit, and searches the global set', async () => {
    const { api, requests } = client();
    const names = async (p: string, n: number) => (await api.searchSevenTvPublicEmotesByPrefix(p, n)).map((e) => e.name);
    expect(await names('ka', 5)).toEqual(['kale', 'kayak', 'karate', 'katana', 'kangaroo']);
    expect(requests[0].body!.variables).toMatchObject({ query: 'ka', page: 1, limit: 10, filter: { exact_match: false, case_sensitive: false, authentic: true } });
    const before = requests.length;
    expect(await names('KA', 5)).toEqual(['kale', 'kayak', 'karate', 'katana', 'kangaroo']);
    expect(requests.length).toBe(before);
    expect(await names('wave', 3)).toEqual(['wave', 'wave_goodbye']);
    expect(await names('  ', 5)).toEqual([]);
    expect((await api.searchSevenTvGlobalEmotesByPrefix('h')).map((e) => e.name)).toEqual(['heart', 'hi', 'thumbsup', 'laugh', 'think']);
  });

  it('picks a uniform shuffle of a copy', () => {
    const list = Array.from({ length: 40 }, (_, i) => i);
    const picked = pickRandomSevenTvEmotes(list, 32);
    expect(picked).toHaveLength(32);
    expect(new Set(picked).size).toBe(32);
    expect(list).toEqual(Array.from({ length: 40 }, (_, i) => i));
    expect(pickRandomSevenTvEmotes(list, 5, () => 0)).toEqual([1, 2, 3, 4, 5]);
  });
});

describe('name lookups under load', () => {
  it('a text full of unknown tokens asks at most four at a time, and not again while the misses are fresh', async () => {
    let inFlight = 0;
    let most = 0;
    let calls = 0;
    const api = createSevenTvClient({
      apiUrl: service.url,
      cdnUrl: 'https://cdn.example.test',
      fetch: async (input, init) => {
        calls += 1;
        inFlight += 1;
        most = Math.max(most, inFlight);
        try {
          return await fetch(input, init);
        } finally {
          inFlight -= 1;
        }
      },
    });
    const names = Array.from({ length: 20 }, (_, i) => `nothing${i}`);
    expect(await Promise.all(names.map((n) => api.resolveSevenTvEmoteByName(n)))).toEqual(names.map(() => null));
    expect(most).toBeLessThanOrEqual(4);
    const after = calls;
    await Promise.all(names.map((n) => api.resolveSevenTvEmoteByName(n)));
    expect(calls).toBe(after);
  });
});
