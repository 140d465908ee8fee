import { describe, expect, it } from 'vitest';
import { extractEmoteNamesFromText, isEmoteToken, isPlainMessageText, renderMessageMarkdown, singleEmoteName } from './messageText';

const CDN = 'https://cdn.example.test';
const known: Record<string, string> = { wave: `${CDN}/emote/w1/2x.webp`, kayak: `${CDN}/emote/k1/2x.webp` };
const lookup = (name: string) => known[name] ?? null;

describe('plain fast path', () => {
  it.each([
    ['hello there', true],
    ['2*3*4', true],
    ['snake_case_name and file_name', true],
    ['line one\nline two', true],
    ['a lone * star', true],
    [':a: is too short', true],
    ['**bold**', false],
    ['a * b * c', false],
    ['*lean*', false],
    ['x _under_ y', false],
    ['__strong__', false],
    ['~~gone~~', false],
    ['`code`', false],
    ['```\nblock\n```', false],
    ['[text](https://example.test)', false],
    ['see https://example.test', false],
    ['see http://example.test', false],
    ['hello :wave:', false],
  ])('%j plain: %s', (text, plain) => {
    expect(isPlainMessageText(text)).toBe(plain);
  });
});

it('shows texts too long for the renderer as plain text', () => {
  expect(isPlainMessageText(`**long** ${'x'.repeat(20_000)}`)).toBe(true);
});

describe('emote tokens', () => {
  const name64 = 'a'.repeat(64);
  it.each([
    [':a:', false],
    [':ab:', true],
    [`:${name64}:`, true],
    [`:${name64}a:`, false],
    [':with_under9:', true],
    [':da-sh:', false],
    [':sp ace:', false],
    [':qu"ote:', false],
    [":qu'ote:", false],
    [':<img>:', false],
    [':é_accent:', false],
  ])('%j token: %s', (text, valid) => {
    expect(isEmoteToken(text)).toBe(valid);
    expect(singleEmoteName(`  ${text} `)).toBe(valid ? text.slice(1, -1) : null);
  });

  it('collects distinct names without case, bounded', () => {
    expect(extractEmoteNamesFromText(':Wave: and :wave: :kayak: :x: ::')).toEqual(['Wave', 'kayak']);
    expect(extractEmoteNamesFromText(Array.from({ length: 100 }, (_, i) => `:e${i}:`).join(' ')).length).toBe(32);
  });
});

describe('Markdown renderer', () => {
  it.each([
    ['**bold** :wave:', /<strong>bold<\/strong> <img class="hv-emote" data-emote=":wave:" src="https:\/\/cdn\.example\.test\/emote\/w1\/2x\.webp"/],
    ['hello :wave: and :nope:', /hello <img[^>]+> and :nope:/],
    ['`:wave:` stays code', /<code>:wave:<\/code> stays code/],
    ['*lean* _also_', /<em>lean<\/em> <em>also<\/em>/],
    ['~~gone~~', /<s>gone<\/s>/],
    ['```\nfenced **x**\n```', /<pre><code>fenced \*\*x\*\*\n<\/code><\/pre>/],
    ['> quoted', /<blockquote>/],
    ['see https://example.test/x now', /^<p>see https:\/\/example\.test\/x now<\/p>/],
    ['[site](https://example.test)', /<a href="https:\/\/example\.test" target="_blank" rel="noopener noreferrer nofollow">site<\/a>/],
    ['[mail](mailto:a@example.test)', /<a href="mailto:a@example\.test"/],
    ['one\ntwo', /one<br>\ntwo/],
    ['"quoted" -- dash', /“quoted” – dash/],
  ])('%j', (text, expected) => {
    expect(renderMessageMarkdown(text, lookup)).toMatch(expected);
  });

  it('puts " (edited)" as ordinary text at the end', () => {
    expect(renderMessageMarkdown('**bold**', lookup, true)).toBe('<p><strong>bold</strong><span data-edited> (edited)</span></p>\n');
    expect(renderMessageMarkdown('```\ncode\n```', lookup, true)).toMatch(/<\/pre>\n<span data-edited> \(edited\)<\/span>$/);
  });
});

describe('hostile messages render inert', () => {
  const bomb = '*'.repeat(20000) + 'a' + '_'.repeat(20000);
  const nested = '> '.repeat(5000) + 'deep';
  const big = ('**word** `x` [l](https://e.test) :wave: ').repeat(2600);
  it.each([
    ['<script>alert(1)</script> **x**'],
    ['<img src=x onerror=alert(1)> *y*'],
    ['<a href="https://e.test" onclick="alert(1)">x</a> **z**'],
    ['[click](javascript:alert(1))'],
    ['[click](JAVASCRIPT:alert(1))'],
    ['[click](  javascript:alert(1))'],
    ['[click](data:text/html;base64,PHNjcmlwdD4=)'],
    ['[click](vbscript:msgbox)'],
    ['[click](file:///etc/passwd)'],
    ['![pixel](https://tracker.example.test/p.png)'],
    ['![x](data:image/png;base64,AAAA)'],
    [':wave" onerror="alert(1):'],
    [`:wave: "><script>alert(1)</script>`],
    ['<style>body{display:none}</style> **s**'],
    ['<iframe src="https://e.test"></iframe> **i**'],
    [bomb],
    [nested],
    [big],
  ])('%#', (text) => {
    const html = renderMessageMarkdown(text, lookup);
    const tags = [...html.matchAll(/<([a-zA-Z][a-zA-Z0-9]*)([^>]*)>/g)];
    for (const [, tag, attrs] of tags) {
      expect(['p', 'strong', 'em', 's', 'code', 'pre', 'blockquote', 'a', 'img', 'br', 'span']).toContain(tag);
      expect(attrs).not.toMatch(/\son[a-z]+=/i);
      if (tag === 'a') expect(attrs).toMatch(/href="(https?:|mailto:)/);
      if (tag === 'img') expect(attrs).toMatch(/src="https:\/\/cdn\.example\.test\/emote\//);
      expect(attrs).not.toMatch(/javascript:|vbscript:|data:|file:/i);
    }
  });
});
