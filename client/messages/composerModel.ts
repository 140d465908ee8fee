// The composer's draft as styled markup of itself (markers kept visible, emotes as images), the draft read back
// from the editable element, caret offsets counted on that text, and the pure edits of the composer (wrapping a
// selection, inserting text, the emote typeahead range).

const EMOTE_NAME = /^[A-Za-z0-9_]{2,64}$/;
const TYPEAHEAD_QUERY = /^[A-Za-z0-9_]*$/;
export const TYPEAHEAD_LOOKBACK = 64;
export const TYPEAHEAD_MAX_QUERY = 32;

export function escapeComposerText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '"' ? '&quot;' : '&#39;'));
}

const MARKER_STYLE = 'opacity:0.65;color:var(--theme-text-muted)';

function marker(text: string): string {
  return `<span data-md-marker style="${MARKER_STYLE}">${escapeComposerText(text)}</span>`;
}

function textHtml(text: string): string {
  return escapeComposerText(text).replace(/\n/g, '<br>');
}

const SPANS: Array<{ open: string; tag: string }> = [
  { open: '***', tag: 'bi' },
  { open: '**', tag: 'strong' },
  { open: '*', tag: 'em' },
];

function wrapTag(tag: string, inner: string): string {
  if (tag === 'bi') return `<strong><em>${inner}</em></strong>`;
  return `<${tag}>${inner}</${tag}>`;
}

/** Ordinary text: emote tokens, inline code, bold italic, bold, italic; an opener without closer is text. */
function inlineHtml(text: string, emoteAddress: (lowerName: string) => string | null, depth: number): string {
  let out = '';
  let plain = '';
  const flush = () => {
    if (plain) out += textHtml(plain);
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === ':') {
      const close = text.indexOf(':', i + 1);
      const name = close > i ? text.slice(i + 1, close) : '';
      if (close > i && EMOTE_NAME.test(name)) {
        flush();
        const token = `:${name}:`;
        const src = emoteAddress(name.toLowerCase());
        out += src
          ? `<span contenteditable="false" data-emote-token="${escapeComposerText(token)}"><img src="${escapeComposerText(src)}" alt="${escapeComposerText(token)}" draggable="false" style="height:18px;max-width:42px;vertical-align:middle;object-fit:contain"></span>`
          : textHtml(token);
        i = close + 1;
        continue;
      }
    } else if (c === '`') {
      const close = text.indexOf('`', i + 1);
      if (close > i + 1) {
        flush();
        out += `<code data-composer-code-inline>${marker('`')}${textHtml(text.slice(i + 1, close))}${marker('`')}</code>`;
        i = close + 1;
        continue;
      }
    } else if (c === '*' && depth < 3) {
      const span = SPANS.find((s) => text.startsWith(s.open, i));
      if (span) {
        const close = text.indexOf(span.open, i + span.open.length);
        if (close > i + span.open.length) {
          flush();
          const inner = inlineHtml(text.slice(i + span.open.length, close), emoteAddress, depth + 1);
          out += `${marker(span.open)}${wrapTag(span.tag, inner)}${marker(span.open)}`;
          i = close + span.open.length;
          continue;
        }
        plain += span.open;
        i += span.open.length;
        continue;
      }
    }
    plain += c;
    i += 1;
  }
  flush();
  return out;
}

/** The draft as styled markup of itself; every marker stays visible. */
export function buildComposerHtml(text: string, emoteAddress: (lowerName: string) => string | null = () => null): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf('```', i);
    const close = open >= 0 ? text.indexOf('```', open + 3) : -1;
    if (open < 0 || close < 0) {
      out += inlineHtml(text.slice(i), emoteAddress, 0);
      break;
    }
    out += inlineHtml(text.slice(i, open), emoteAddress, 0);
    out += `<span data-composer-code-block style="display:inline-block;max-width:100%;box-sizing:border-box;font-family:monospace;white-space:pre-wrap;border:1px solid var(--glass-border);border-radius:8px;padding:2px 6px">${marker('```')}${textHtml(text.slice(open + 3, close))}${marker('```')}</span>`;
    i = close + 3;
  }
  // A final line break needs a second one to give the caret its empty line.
  if (text.endsWith('\n')) out += '<br data-composer-end>';
  return out;
}

const BLOCK_TAGS = new Set(['DIV', 'P', 'LI', 'UL', 'OL', 'PRE', 'BLOCKQUOTE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'TR', 'TABLE', 'SECTION', 'ARTICLE']);
const TEXT_NODE = 3;
const ELEMENT_NODE = 1;

interface Segment {
  node: Node;
  start: number;
  end: number;
  /** Text nodes map offsets inside; atomic nodes (emotes, line breaks) only before or after. */
  atomic: boolean;
}

interface Walk {
  text: string;
  segments: Segment[];
  /** The text offset of the boundary (target, targetOffset), when asked. */
  found: number | null;
}

function walkEditable(root: Node, target?: Node, targetOffset = 0): Walk {
  const walk: Walk = { text: '', segments: [], found: null };
  const visit = (node: Node) => {
    if (node.nodeType === TEXT_NODE) {
      const data = (node.nodeValue ?? '').replace(/\u00a0/g, ' ');
      if (node === target) walk.found = walk.text.length + Math.min(targetOffset, data.length);
      walk.segments.push({ node, start: walk.text.length, end: walk.text.length + data.length, atomic: false });
      walk.text += data;
      return;
    }
    if (node.nodeType !== ELEMENT_NODE && node !== root) {
      return;
    }
    const el = node as Element;
    if (node !== root && el.nodeType === ELEMENT_NODE) {
      const token = el.getAttribute('data-emote-token');
      if (token !== null) {
        const start = walk.text.length;
        if (target && node.contains(target) && target !== node) walk.found = start + token.length;
        walk.text += token;
        walk.segments.push({ node, start, end: walk.text.length, atomic: true });
        return;
      }
      if (el.tagName === 'BR') {
        if (el.hasAttribute('data-composer-end')) return;
        const start = walk.text.length;
        walk.text += '\n';
        walk.segments.push({ node, start, end: walk.text.length, atomic: true });
        return;
      }
    }
    const block = node !== root && BLOCK_TAGS.has((el as Element).tagName ?? '');
    if (block && walk.text.length > 0 && !walk.text.endsWith('\n')) walk.text += '\n';
    const children = node.childNodes;
    for (let i = 0; i < children.length; i++) {
      if (node === target && i === targetOffset) walk.found = walk.text.length;
      visit(children[i]);
    }
    if (node === target && targetOffset >= children.length) walk.found = walk.text.length;
    if (block && !walk.text.endsWith('\n')) walk.text += '\n';
  };
  visit(root);
  return walk;
}

/** The draft text of the editable element. */
export function readComposerModelFromEditable(root: Node): string {
  return walkEditable(root).text;
}

/** Offset of a DOM boundary in the draft text, or null when it lies outside the element. */
export function getTextOffsetInEditable(root: Node, node: Node, offset: number): number | null {
  if (node !== root && !root.contains(node)) return null;
  return walkEditable(root, node, offset).found;
}

/** The selection as offsets in the draft text, or null when it is not inside the element. */
export function getSelectionOffsetsInEditable(root: HTMLElement): { start: number; end: number } | null {
  const selection = root.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  const start = getTextOffsetInEditable(root, range.startContainer, range.startOffset);
  const end = getTextOffsetInEditable(root, range.endContainer, range.endOffset);
  if (start === null || end === null) return null;
  return { start: Math.min(start, end), end: Math.max(start, end) };
}

/** The DOM boundary of a draft offset: inside a text node when one holds it, else beside an atomic node. */
export function findDomPosition(root: Node, offset: number): { node: Node; offset: number } {
  const { segments, text } = walkEditable(root);
  const target = Math.max(0, Math.min(offset, text.length));
  for (const segment of segments) {
    if (!segment.atomic && target >= segment.start && target <= segment.end) return { node: segment.node, offset: target - segment.start };
  }
  for (const segment of segments) {
    if (!segment.atomic) continue;
    const parent = segment.node.parentNode!;
    const index = Array.prototype.indexOf.call(parent.childNodes, segment.node) as number;
    if (target <= segment.start) return { node: parent, offset: index };
    if (target <= segment.end && target > segment.start) return { node: parent, offset: index + 1 };
  }
  const last = segments[segments.length - 1];
  if (last) {
    if (!last.atomic) return { node: last.node, offset: last.end - last.start };
    const parent = last.node.parentNode!;
    return { node: parent, offset: (Array.prototype.indexOf.call(parent.childNodes, last.node) as number) + 1 };
  }
  return { node: root, offset: 0 };
}

export function setSelectionOffsetsInEditable(root: HTMLElement, start: number, end = start): void {
  const selection = root.ownerDocument.getSelection();
  if (!selection) return;
  const a = findDomPosition(root, start);
  const b = end === start ? a : findDomPosition(root, end);
  const range = root.ownerDocument.createRange();
  range.setStart(a.node, a.offset);
  range.setEnd(b.node, b.offset);
  selection.removeAllRanges();
  selection.addRange(range);
}

export interface TextEdit {
  text: string;
  start: number;
  end: number;
}

/** Wraps the selection in prefix and suffix, keeping the wrapped text selected. */
export function wrapSelection(text: string, start: number, end: number, prefix: string, suffix: string): TextEdit {
  const a = Math.max(0, Math.min(start, end, text.length));
  const b = Math.min(text.length, Math.max(start, end));
  return { text: text.slice(0, a) + prefix + text.slice(a, b) + suffix + text.slice(b), start: a + prefix.length, end: b + prefix.length };
}

/** Replaces the range with the insert; the caret follows it. */
export function replaceRange(text: string, start: number, end: number, insert: string): TextEdit {
  const a = Math.max(0, Math.min(start, end, text.length));
  const b = Math.min(text.length, Math.max(start, end));
  const caret = a + insert.length;
  return { text: text.slice(0, a) + insert + text.slice(b), start: caret, end: caret };
}

export interface TypeaheadRange {
  query: string;
  rangeStart: number;
  rangeEnd: number;
}

/** The emote query before the caret: from the last ":" within 64 characters, if the query can be a name. */
export function findEmoteTypeaheadRange(text: string, caret: number): TypeaheadRange | null {
  const end = Math.max(0, Math.min(caret, text.length));
  const from = Math.max(0, end - TYPEAHEAD_LOOKBACK);
  const colon = text.lastIndexOf(':', end - 1);
  if (colon < from || colon < 0 || colon >= end) return null;
  const query = text.slice(colon + 1, end);
  if (query.length > TYPEAHEAD_MAX_QUERY || !TYPEAHEAD_QUERY.test(query)) return null;
  return { query, rangeStart: colon, rangeEnd: end };
}
