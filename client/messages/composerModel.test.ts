// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  buildComposerHtml,
  findEmoteTypeaheadRange,
  getSelectionOffsetsInEditable,
  readComposerModelFromEditable,
  setSelectionOffsetsInEditable,
} from './composerModel';

const address = (name: string) => (name === 'wave' || name === 'kayak' ? `https://cdn.example.test/emote/${name}/2x.webp` : null);

function editor(text: string): HTMLDivElement {
  const el = document.createElement('div');
  el.contentEditable = 'true';
  el.innerHTML = buildComposerHtml(text, address);
  document.body.replaceChildren(el);
  return el;
}

describe('composer markup', () => {
  it.each([
    ['plain <b> & "q" \'s\'', 'plain &lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;'],
    ['**bold**', /<span data-md-marker[^>]*>\*\*<\/span><strong>bold<\/strong><span data-md-marker[^>]*>\*\*<\/span>/],
    ['***both***', /<strong><em>both<\/em><\/strong>/],
    ['*it*', /<em>it<\/em>/],
    ['`co*de*`', /<code data-composer-code-inline><span[^>]*>`<\/span>co\*de\*<span[^>]*>`<\/span><\/code>/],
    ['**open only', '**open only'],
    ['a :wave: b', /a <span contenteditable="false" data-emote-token=":wave:"><img src="https:\/\/cdn\.example\.test\/emote\/wave\/2x\.webp"/],
    ['a :unknown: b', 'a :unknown: b'],
    [':a: :"x": :wa ve:', ':a: :&quot;x&quot;: :wa ve:'],
    ['```\nx **y**\n```', /<span data-composer-code-block[^>]*><span[^>]*>```<\/span><br>x \*\*y\*\*<br><span[^>]*>```<\/span><\/span>/],
    ['``` unpaired **b**', /^``` unpaired <span data-md-marker/],
    ['one\ntwo\n', 'one<br>two<br><br data-composer-end>'],
  ])('%j', (text, expected) => {
    const html = buildComposerHtml(text, address);
    if (typeof expected === 'string') expect(html).toBe(expected);
    else expect(html).toMatch(expected);
  });

  it.each([
    ['plain text'],
    ['**bold** :wave: and *it* `code` ***bi***'],
    ['line one\nline two\n\nfour :kayak:'],
    ['```\nblock\n``` after'],
    ['trailing break\n'],
    [':unknown: stays "text" & <tags>'],
  ])('reads %j back from its own markup', (text) => {
    expect(readComposerModelFromEditable(editor(text))).toBe(text);
  });

  it('reads blocks and line breaks the browser inserted', () => {
    const el = document.createElement('div');
    el.innerHTML = 'first<div>second <span data-emote-token=":wave:"><img></span></div><div><br></div><div>fourth</div>';
    expect(readComposerModelFromEditable(el)).toBe('first\nsecond :wave:\n\nfourth\n');
  });
});

describe('caret offsets', () => {
  const text = 'ab :wave: **cd**\nef';
  it.each([0, 2, 3, 9, 10, 12, 14, 16, 17, 19])('offset %i survives a round trip', (offset) => {
    const el = editor(text);
    setSelectionOffsetsInEditable(el, offset);
    // An offset inside an emote token is placed after it.
    expect(getSelectionOffsetsInEditable(el)).toEqual({ start: offset, end: offset });
  });

  it('an offset inside an emote lands after the token', () => {
    const el = editor(text);
    setSelectionOffsetsInEditable(el, 5);
    expect(getSelectionOffsetsInEditable(el)).toEqual({ start: 9, end: 9 });
  });

  it('keeps a selection across markup', () => {
    const el = editor(text);
    setSelectionOffsetsInEditable(el, 1, 14);
    expect(getSelectionOffsetsInEditable(el)).toEqual({ start: 1, end: 14 });
  });
});

describe('emote typeahead range', () => {
  it.each([
    ['hi :ka', 6, { query: 'ka', rangeStart: 3, rangeEnd: 6 }],
    [':', 1, { query: '', rangeStart: 0, rangeEnd: 1 }],
    ['hi :ka ', 7, null],
    ['hi :ka-', 7, null],
    ['hi :wave: ', 10, null],
    ['no colon', 8, null],
    [`:${'a'.repeat(32)}`, 33, { query: 'a'.repeat(32), rangeStart: 0, rangeEnd: 33 }],
    [`:${'a'.repeat(33)}`, 34, null],
    [`:x${' '.repeat(70)}`, 72, null],
    ['a:b :ca', 6, { query: 'c', rangeStart: 4, rangeEnd: 6 }],
  ])('%j at %i', (text, caret, expected) => {
    expect(findEmoteTypeaheadRange(text, caret)).toEqual(expected);
  });
});
