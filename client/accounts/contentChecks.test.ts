import { describe, expect, it } from 'vitest';
import terms from './data/blockedTerms.json';
import {
  containsBlockedTerm,
  containsHtmlLikeMarkup,
  getBlockedTermMessage,
  getHtmlLikeMarkupMessage,
  normalizeForContentCheck,
} from './contentChecks';

// Build test inputs from the list itself so the tests hold no such words of their own.
const term = (terms as string[])[0];
const leet = (word: string) => word.replace(/i/g, '1').replace(/e/g, '3').replace(/g/g, 'g').replace(/a/g, '@');
const spaced = (word: string) => word.toUpperCase().split('').join(' . ');

describe('content checks', () => {
  it('has eight terms', () => {
    expect(terms).toHaveLength(8);
  });

  it('normalises case, substitutions and punctuation', () => {
    expect(normalizeForContentCheck('H3LL0 W0rld! $4f3 @ 7op_1')).toBe('helloworldisafeatopi');
  });

  it.each([
    ['the plain term', term, true],
    ['leetspeak', leet(term), true],
    ['upper case split by punctuation', spaced(term), true],
    ['inside a longer word', `super${term}ish`, true],
    ['every term of the list', null, true],
    ['a harmless name', 'Friendly Neighbour 42', false],
    ['empty', '', false],
    ['only symbols', '!!! ---', false],
  ])('%s', (_name, input, expected) => {
    if (input === null) {
      for (const t of terms as string[]) expect(containsBlockedTerm(leet(t))).toBe(expected);
    } else {
      expect(containsBlockedTerm(input)).toBe(expected);
    }
  });

  it.each([
    ['<b>', true],
    ['</script>', true],
    ['hi <img src=x onerror=alert(1)> there', true],
    ['<my-widget\tdata="1">', true],
    ['<DIV>', true],
    ['a < b > c', false],
    ['<3 you', false],
    ['<>', false],
    ['<1abc>', false],
    ['<a<b>', true],
    ['<a title="x" unclosed', false],
    ['plain text', false],
  ])('HTML-like %j → %s', (input, expected) => {
    expect(containsHtmlLikeMarkup(input)).toBe(expected);
  });

  it('builds the field messages', () => {
    expect(getBlockedTermMessage('Username')).toBe('Username contains a word that is not allowed.');
    expect(getHtmlLikeMarkupMessage('Server name')).toBe('Server name cannot contain HTML-like tags.');
  });
});
