// The composer draft service: typeahead range following the caret, inserting a suggestion, wrapping a selection.
// (Suggestions from the emote service are covered in Chromium against the stand-in.)
import { describe, expect, it } from 'vitest';
import { applyComposerWrap, applyEmoteSuggestion, getComposerState, setComposerSelection, takePendingSelection, updateEmoteTypeahead } from './composerDraft';
import { getMessagingState, setMessagingState } from './messageStore';

describe('composer draft', () => {
  it('follows the caret: opens on ":" + name characters, a space closes, a new query drops older suggestions', () => {
    updateEmoteTypeahead('go :k', 5);
    expect(getComposerState().typeahead).toMatchObject({ query: 'k', rangeStart: 3, rangeEnd: 5, suggestions: [] });
    updateEmoteTypeahead('go :ka', 6);
    expect(getComposerState().typeahead).toMatchObject({ query: 'ka', rangeStart: 3, rangeEnd: 6 });
    updateEmoteTypeahead('go :ka ', 7);
    expect(getComposerState().typeahead).toBeNull();
  });

  it('inserts ":" + name + ": " over the range and puts the caret after it', () => {
    setMessagingState({ channelDraft: 'go :ka and more' });
    updateEmoteTypeahead('go :ka and more', 6);
    applyEmoteSuggestion('kayak');
    expect(getMessagingState().channelDraft).toBe('go :kayak:  and more');
    expect(takePendingSelection()).toEqual({ start: 11, end: 11 });
    expect(getComposerState().typeahead).toBeNull();
  });

  it.each([
    ['*', 'say *word*', { start: 5, end: 9 }],
    ['**', 'say **word**', { start: 6, end: 10 }],
    ['***', 'say ***word***', { start: 7, end: 11 }],
    ['`', 'say `word`', { start: 5, end: 9 }],
  ])('wraps the selection in %j and keeps the wrapped text selected', (marker, text, selection) => {
    setMessagingState({ channelDraft: 'say word' });
    setComposerSelection({ start: 4, end: 8 });
    applyComposerWrap(marker, marker);
    expect(getMessagingState().channelDraft).toBe(text);
    expect(takePendingSelection()).toEqual(selection);
  });
});
