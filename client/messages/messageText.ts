// Message text: emote tokens, the plain fast path test, and the Markdown renderer with inline emotes. Message text
// is outside input: raw HTML is never passed through, links are http(s) and mailto only, user-written images are
// not loaded, and emote images come only from addresses the caller built on the emote content host.

import MarkdownIt, { type Token } from 'markdown-it';

export const EMOTE_TOKEN_PATTERN = /:([A-Za-z0-9_]{2,64}):/g;
const SINGLE_EMOTE = /^:([A-Za-z0-9_]{2,64}):$/;
const EMOTE_NAME = /^[A-Za-z0-9_]{2,64}$/;

/** At most this many distinct emote names of one text are looked up. */
export const MAX_EMOTES_PER_TEXT = 32;

export function isEmoteToken(text: string): boolean {
  return SINGLE_EMOTE.test(text);
}

export function isEmoteTokenName(name: string): boolean {
  return EMOTE_NAME.test(name);
}

/** Distinct emote names of a text, first spelling kept, compared without case; at most `max`. */
export function extractEmoteNamesFromText(text: string, max = MAX_EMOTES_PER_TEXT): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  for (const match of String(text ?? '').matchAll(EMOTE_TOKEN_PATTERN)) {
    const key = match[1].toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    names.push(match[1]);
    if (names.length >= max) break;
  }
  return names;
}

/** The name of a text that is exactly one emote token once trimmed, else null. */
export function singleEmoteName(text: string): string | null {
  return SINGLE_EMOTE.exec(String(text ?? '').trim())?.[1] ?? null;
}

const MARKUP_PATTERNS: RegExp[] = [
  /```/,
  /`[^`\n]+`/,
  /\[[^\]\n]*\]\([^)\n]*\)/,
  /https?:\/\//,
  /:[A-Za-z0-9_]{2,64}:/,
  /\*\*[^\n]+?\*\*/,
  /__[^\n]+?__/,
  /~~[^\n]+?~~/,
  /(?:^|\s)\*[^*\n]+\*(?=\s|$)/,
  /(?:^|\s)_[^_\n]+_(?=\s|$)/,
];

/** Longer texts are shown as plain text: the renderer's work grows with the text and one message must not stall the list. */
export const MAX_MARKDOWN_LENGTH = 20_000;

/** True when the text has none of the markers that need the Markdown renderer (or is too long for it). */
export function isPlainMessageText(text: string): boolean {
  return text.length > MAX_MARKDOWN_LENGTH || !MARKUP_PATTERNS.some((pattern) => pattern.test(text));
}

/** Address of an emote image by lower-cased name; built by the caller on the content host. */
export type EmoteAddressLookup = (lowerName: string) => string | null | undefined;

interface RenderEnv {
  emoteAddress: EmoteAddressLookup;
  [key: string | symbol]: unknown;
}

const ALLOWED_LINK = /^(?:https?:\/\/|mailto:)/i;

type Renderer = ReturnType<typeof MarkdownIt>;

function createRenderer(): Renderer {
  const md = new MarkdownIt('commonmark', { html: false, xhtmlOut: false, linkify: false, typographer: true, breaks: true });
  md.enable(['strikethrough', 'replacements', 'smartquotes']);
  // Images written in a message are not loaded; emotes are the only images.
  md.disable(['image']);
  md.validateLink = (url: string) => ALLOWED_LINK.test(url.trim());
  md.renderer.rules.link_open = (tokens, idx, options, _env, self) => {
    const token = tokens[idx];
    token.attrSet('target', '_blank');
    token.attrSet('rel', 'noopener noreferrer nofollow');
    return self.renderToken(tokens, idx, options);
  };
  md.renderer.rules.emote = (tokens, idx) => {
    const token = tokens[idx];
    const alt = md.utils.escapeHtml(`:${token.content}:`);
    return `<img class="hv-emote" data-emote="${alt}" src="${md.utils.escapeHtml(String(token.meta?.src ?? ''))}" alt="${alt}" title="${alt}" draggable="false">`;
  };
  md.core.ruler.push('halvane_emotes', (state) => {
    const env = state.env as unknown as RenderEnv | undefined;
    if (!env?.emoteAddress) return;
    for (const block of state.tokens) {
      if (block.type !== 'inline' || !block.children) continue;
      const out: Token[] = [];
      let changed = false;
      for (const child of block.children) {
        if (child.type !== 'text' || !child.content.includes(':')) {
          out.push(child);
          continue;
        }
        let last = 0;
        for (const match of child.content.matchAll(EMOTE_TOKEN_PATTERN)) {
          const src = env.emoteAddress(match[1].toLowerCase());
          if (!src) continue;
          const at = match.index ?? 0;
          if (at > last) {
            const text = new state.Token('text', '', 0);
            text.content = child.content.slice(last, at);
            out.push(text);
          }
          const emote = new state.Token('emote', 'img', 0);
          emote.content = match[1];
          emote.meta = { src };
          out.push(emote);
          last = at + match[0].length;
          changed = true;
        }
        if (last === 0) {
          out.push(child);
        } else if (last < child.content.length) {
          const rest = new state.Token('text', '', 0);
          rest.content = child.content.slice(last);
          out.push(rest);
        }
      }
      if (changed) block.children = out;
    }
  });
  return md;
}

let renderer: Renderer | null = null;

/**
 * HTML of a marked-up text with the emotes whose addresses are known; unknown tokens stay text. With `edited`,
 * " (edited)" follows as ordinary text at the end of the last paragraph (or after the last block).
 */
export function renderMessageMarkdown(text: string, emoteAddress: EmoteAddressLookup, edited = false): string {
  renderer ??= createRenderer();
  const env: RenderEnv = { emoteAddress };
  const tokens = renderer.parse(String(text ?? ''), env);
  const mark = '<span data-edited> (edited)</span>';
  if (!edited) return renderer.renderer.render(tokens, renderer.options, env);
  const last = tokens[tokens.length - 1];
  if (last?.type === 'paragraph_close' && !last.hidden) {
    const html = renderer.renderer.render(tokens, renderer.options, env);
    return html.replace(/<\/p>\n?$/, `${mark}</p>\n`);
  }
  return renderer.renderer.render(tokens, renderer.options, env) + mark;
}
