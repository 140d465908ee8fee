// Message text rendering: a channel page of 50 mixed messages (plain, Markdown, emotes) rendered to markup, the
// cost per message of the plain path against the Markdown path, and hostile texts. Prints figures only.

import { createElement } from 'react';
import { renderToString } from 'react-dom/server';
import { MessageText } from '../../client/chat/MessageText';
import { rememberEmote } from '../../client/emotes/emoteAddresses';
import { isPlainMessageText, renderMessageMarkdown } from '../../client/messages/messageText';
import { knownEmoteAddress } from '../../client/emotes/emoteAddresses';

const EMOTES = ['wave', 'kayak', 'heart', 'fire', 'party', 'smile'];
for (const [i, name] of EMOTES.entries()) rememberEmote({ id: `e${i}`.padEnd(24, '0'), name });

const PLAIN = [
  'hey, are we still on for tonight?',
  'I pushed the fix, can you take a look when you have a minute',
  'lol yes',
  'the build is green again\nthanks everyone',
  'meeting moved to 3pm',
];
const MARKED = [
  '**important**: the release is *tomorrow*',
  'try `npm ci` first, then ~~rebuild~~ restart',
  'see [the notes](https://example.test/notes) before merging',
  '```\nconst x = 1;\nconsole.log(x);\n```',
  '> quoted reply\nand my answer',
];
const EMOTE_TEXTS = ['hello :wave:', ':party:', 'nice work :fire: :fire: **really**', 'going :kayak: this weekend :smile:', ':heart:'];

function page(): string[] {
  const out: string[] = [];
  for (let i = 0; i < 50; i++) {
    const kind = i % 5 < 3 ? PLAIN : i % 5 === 3 ? MARKED : EMOTE_TEXTS;
    out.push(kind[i % kind.length]);
  }
  return out;
}

/** Mean time of one call of fn divided by `per` (the items one call handles), printed and returned in ms. */
function time(label: string, runs: number, fn: () => void, per = 1): number {
  for (let i = 0; i < Math.min(50, runs); i++) fn();
  const start = performance.now();
  for (let i = 0; i < runs; i++) fn();
  const each = (performance.now() - start) / runs / per;
  console.log(`${label.padEnd(58)} ${(each * 1000).toFixed(1).padStart(10)} µs`);
  return each;
}

console.log('[render] cost per message (mean of its kind)');
const plain = time('plain path (pattern test only)', 20000, () => {
  for (const text of PLAIN) isPlainMessageText(text);
}, PLAIN.length);
const markdown = time('Markdown path (pattern test + renderer)', 2000, () => {
  for (const text of MARKED) if (!isPlainMessageText(text)) renderMessageMarkdown(text, knownEmoteAddress);
}, MARKED.length);
const forced = time('plain texts forced through the renderer', 2000, () => {
  for (const text of PLAIN) renderMessageMarkdown(text, knownEmoteAddress);
}, PLAIN.length);
console.log(`ratio Markdown / plain path per message: ${(markdown / plain).toFixed(1)}`);
console.log(`ratio plain text through the renderer / plain path: ${(forced / plain).toFixed(1)}`);

const texts = page();
console.log('[render] channel page of 50 messages (30 plain, 10 Markdown, 10 with emotes)');
time('page: MessageText × 50 rendered to markup (whole page)', 300, () => {
  renderToString(createElement('div', null, texts.map((text, i) => createElement(MessageText, { key: i, text, edited: i % 7 === 0 }))));
});
time('page: path test + Markdown where needed (whole page)', 300, () => {
  for (const text of texts) if (!isPlainMessageText(text)) renderMessageMarkdown(text, knownEmoteAddress);
});

console.log('[render] hostile texts forced through the renderer (the view shows texts over 20,000 characters as plain text)');
const hostile: Array<[string, string]> = [
  ['100 KB of mixed markup', ('**word** `x` [l](https://e.test) :wave: ').repeat(2600)],
  ['emphasis bomb (20k "*" + 20k "_")', '*'.repeat(20000) + 'a' + '_'.repeat(20000)],
  ['5000 nested quotes', '> '.repeat(5000) + 'deep'],
  ['10k unclosed links', '[a]('.repeat(10000)],
  ['10k backtick runs', '`a``b```'.repeat(10000)],
];
for (const [label, text] of hostile) time(`${label} (${Math.round(text.length / 1024)} KB)`, 3, () => void renderMessageMarkdown(text, knownEmoteAddress));
