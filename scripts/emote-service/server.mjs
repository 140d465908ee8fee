#!/usr/bin/env node
// Local stand-in of the emote service for development and tests. It speaks the paths and shapes the client uses:
//   POST /v3/gql                   the "Emotes" query (query, page, limit, filter, sort) → {data: {emotes: {count, max_page, items}}}
//   GET  /v3/emote-sets/global     the global set → {id, name, emotes: [{id, name}]}
//   GET  /emote/{id}/{1x|2x}.webp  images of the fixture set
// A search text starting with "!error" answers `errors` (the rest of the text is the message), "!empty" answers
// without `data`. Bodies are bounded; anything else gets a clear 4xx.
// Run: node scripts/emote-service/server.mjs [--port N] [--host H] [--images DIR]; prints one JSON ready line.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FIXTURE_EMOTES, generateEmoteImages } from './fixtures.mjs';

const MAX_BODY = 64 * 1024;
const MAX_QUERY = 100;
const ID = /^[0-9a-f]{24}$/;

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...cors() });
  res.end(text);
}

function cors() {
  return {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': 'content-type',
    'Access-Control-Max-Age': '600',
    'Cross-Origin-Resource-Policy': 'cross-origin',
  };
}

function intOr(value, fallback) {
  return Number.isInteger(value) ? value : fallback;
}

/** The "Emotes" query over the fixture set. */
export function searchEmotes(variables) {
  const v = variables && typeof variables === 'object' ? variables : {};
  const query = typeof v.query === 'string' ? v.query : '';
  if (query.length > MAX_QUERY) return { status: 400, body: { errors: [{ message: 'query too long' }] } };
  if (query.startsWith('!error')) return { status: 200, body: { errors: [{ message: query.slice(6).trim() || 'stand-in error' }], data: null } };
  if (query.startsWith('!empty')) return { status: 200, body: {} };
  const page = Math.max(1, intOr(v.page, 1));
  const limit = Math.min(100, Math.max(1, intOr(v.limit, 20)));
  const filter = v.filter && typeof v.filter === 'object' ? v.filter : {};
  const sort = v.sort && typeof v.sort === 'object' ? v.sort : {};
  const q = filter.case_sensitive === true ? query : query.toLowerCase();
  const name = (e) => (filter.case_sensitive === true ? e.name : e.name.toLowerCase());
  let list = FIXTURE_EMOTES.filter((e) => (filter.exact_match === true ? name(e) === q : name(e).includes(q)));
  if (filter.authentic === true) list = list.filter((e) => e.authentic);
  if (typeof filter.animated === 'boolean') list = list.filter((e) => e.animated === filter.animated);
  const direction = sort.order === 'ASCENDING' ? 1 : -1;
  list = list.slice().sort((a, b) => (sort.value === 'name' ? a.name.localeCompare(b.name) : a.popularity - b.popularity) * direction);
  const items = list.slice((page - 1) * limit, page * limit).map(({ id, name: n }) => ({ id, name: n }));
  return { status: 200, body: { data: { emotes: { count: list.length, max_page: Math.max(1, Math.ceil(list.length / limit)), items } } } };
}

function readBody(req) {
  return new Promise((done, fail) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        fail(Object.assign(new Error('body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
    req.on('error', fail);
  });
}

export async function startEmoteService({ port = 0, host = '127.0.0.1', imageDir, unref = false } = {}) {
  const images = imageDir ?? fileURLToPath(new URL('../../build/emotes', import.meta.url));
  generateEmoteImages(images);
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://localhost');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors());
        res.end();
        return;
      }
      if (url.pathname === '/v3/gql') {
        if (req.method !== 'POST') return json(res, 405, { errors: [{ message: 'method not allowed' }] });
        if (!String(req.headers['content-type'] ?? '').startsWith('application/json')) return json(res, 415, { errors: [{ message: 'content type must be application/json' }] });
        let body;
        try {
          body = JSON.parse(await readBody(req));
        } catch (error) {
          return json(res, error?.status ?? 400, { errors: [{ message: error?.status ? 'body too large' : 'invalid JSON' }] });
        }
        if (!body || typeof body.query !== 'string' || !/\bemotes\s*\(/.test(body.query)) return json(res, 400, { errors: [{ message: 'unsupported query' }] });
        const answer = searchEmotes(body.variables);
        return json(res, answer.status, answer.body);
      }
      if (req.method !== 'GET' && req.method !== 'HEAD') return json(res, 405, { error: 'method not allowed' });
      if (url.pathname === '/v3/emote-sets/global') {
        return json(res, 200, { id: 'global', name: 'Global Emotes', emotes: FIXTURE_EMOTES.filter((e) => e.global).map(({ id, name }) => ({ id, name })) });
      }
      const image = /^\/emote\/([^/]+)\/(1x|2x)\.webp$/.exec(url.pathname);
      if (image && ID.test(image[1]) && FIXTURE_EMOTES.some((e) => e.id === image[1])) {
        const data = await readFile(join(images, image[1], `${image[2]}.webp`));
        res.writeHead(200, { 'Content-Type': 'image/webp', 'Content-Length': data.length, 'Cache-Control': 'public, max-age=86400', ...cors() });
        res.end(req.method === 'HEAD' ? undefined : data);
        return;
      }
      json(res, 404, { error: 'not found' });
    } catch {
      if (!res.headersSent) json(res, 500, { error: 'internal error' });
      else res.destroy();
    }
  });
  server.requestTimeout = 10_000;
  server.headersTimeout = 5_000;
  await new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(port, host, done);
  });
  if (unref) server.unref();
  const address = server.address();
  const url = `http://${host}:${typeof address === 'object' && address ? address.port : port}`;
  return { url, close: () => new Promise((done) => server.close(() => done())) };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
  };
  const service = await startEmoteService({ port: Number(arg('--port', '54330')), host: arg('--host', '127.0.0.1'), imageDir: arg('--images', undefined) });
  process.stdout.write(`${JSON.stringify({ url: service.url, emotes: FIXTURE_EMOTES.length })}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
