import blockedTerms from './data/blockedTerms.json';

const LEET: Record<string, string> = {
  '0': 'o',
  '1': 'i',
  '3': 'e',
  '4': 'a',
  '5': 's',
  '7': 't',
  '@': 'a',
  $: 's',
  '!': 'i',
};

/** Lower-cases, folds common character substitutions, and keeps only a-z and 0-9. */
export function normalizeForContentCheck(text: string): string {
  let out = '';
  for (const ch of String(text ?? '').toLowerCase()) {
    const folded = LEET[ch] ?? ch;
    if ((folded >= 'a' && folded <= 'z') || (folded >= '0' && folded <= '9')) out += folded;
  }
  return out;
}

const NORMALIZED_BLOCKED_TERMS: readonly string[] = (blockedTerms as string[])
  .map(normalizeForContentCheck)
  .filter((term) => term.length > 0);

export function containsBlockedTerm(text: string): boolean {
  const normalized = normalizeForContentCheck(text);
  if (!normalized) return false;
  return NORMALIZED_BLOCKED_TERMS.some((term) => normalized.includes(term));
}

export function getBlockedTermMessage(fieldName: string): string {
  return `${fieldName} contains a word that is not allowed.`;
}

const HTML_LIKE_TAG = /<\/?[a-z][a-z0-9-]*(?:\s[^<>]*)?>/i;

export function containsHtmlLikeMarkup(text: string): boolean {
  return HTML_LIKE_TAG.test(String(text ?? ''));
}

export function getHtmlLikeMarkupMessage(fieldName: string): string {
  return `${fieldName} cannot contain HTML-like tags.`;
}
