// Composer draft service: the active draft (kept in the messaging state), its selection, the wrap toolbar edit,
// the emote typeahead (80 ms after the last input, five suggestions) and the styled markup of the draft.

import { useMemo, useSyncExternalStore } from 'react';
import { getMessagingState, setMessagingState, useMessagingState } from './messageStore';
import { buildComposerHtml, findEmoteTypeaheadRange, replaceRange, wrapSelection } from './composerModel';
import { extractEmoteNamesFromText } from './messageText';
import { knownEmoteAddress, rememberEmote, useEmoteAddresses } from '../emotes/emoteAddresses';
import { searchSevenTvPublicEmotesByPrefix, type Emote } from '../emotes/sevenTv';
import { useRotatingEmoteState } from '../emotes/rotatingEmote';

export const TYPEAHEAD_DELAY_MS = 80;
export const TYPEAHEAD_SUGGESTIONS = 5;

export interface AnchorRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface EmoteTypeaheadState {
  query: string;
  rangeStart: number;
  rangeEnd: number;
  suggestions: Emote[];
  selectedIndex: number;
  anchor: AnchorRect | null;
}

interface ComposerState {
  selection: { start: number; end: number };
  /** A selection the editor should take after its next render (after a programmatic edit). */
  pendingSelection: { start: number; end: number } | null;
  typeahead: EmoteTypeaheadState | null;
}

let state: ComposerState = { selection: { start: 0, end: 0 }, pendingSelection: null, typeahead: null };
const listeners = new Set<() => void>();
let typeaheadTimer: ReturnType<typeof setTimeout> | null = null;
let lastSearched = '';

function set(patch: Partial<ComposerState>) {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

export function getComposerState(): ComposerState {
  return state;
}

export function getActiveDraft(): string {
  return getMessagingState().channelDraft;
}

export function setActiveDraft(text: string, selection?: { start: number; end: number }): void {
  if (selection) set({ selection });
  if (getMessagingState().channelDraft !== text) setMessagingState({ channelDraft: text });
}

export function setComposerSelection(selection: { start: number; end: number }): void {
  if (selection.start !== state.selection.start || selection.end !== state.selection.end) set({ selection });
}

/** Takes the pending selection once; the editor applies it after rendering the draft. */
export function takePendingSelection(): { start: number; end: number } | null {
  const pending = state.pendingSelection;
  if (pending) state = { ...state, pendingSelection: null };
  return pending;
}

function applyEdit(edit: { text: string; start: number; end: number }) {
  const selection = { start: edit.start, end: edit.end };
  set({ selection, pendingSelection: selection });
  setMessagingState({ channelDraft: edit.text });
}

/** Wraps the selection in prefix and suffix (the "I", "B", "BI" and "</>" toolbar), keeping the text selected. */
export function applyComposerWrap(prefix: string, suffix: string): void {
  const { start, end } = state.selection;
  applyEdit(wrapSelection(getActiveDraft(), start, end, prefix, suffix));
}

/** Replaces the selection with text (line breaks, pasted text). */
export function insertComposerText(text: string): void {
  const { start, end } = state.selection;
  applyEdit(replaceRange(getActiveDraft(), start, end, text));
}

/** Appends text to the draft (the emote picker opened from the composer). */
export function appendToActiveDraft(text: string): void {
  const draft = getActiveDraft();
  applyEdit(replaceRange(draft, draft.length, draft.length, text));
}

export function closeEmoteTypeahead(): void {
  if (typeaheadTimer) clearTimeout(typeaheadTimer);
  typeaheadTimer = null;
  lastSearched = '';
  if (state.typeahead) set({ typeahead: null });
}

/** Follows the caret after every input: opens, narrows or closes the typeahead and schedules its search. */
export function updateEmoteTypeahead(text: string, caret: number, anchor: AnchorRect | null = null): void {
  const range = findEmoteTypeaheadRange(text, caret);
  if (!range) {
    closeEmoteTypeahead();
    return;
  }
  // Shown suggestions stay while the query narrows; a query that is empty or not a continuation drops them now,
  // so Enter does not insert a suggestion for an older query.
  const previous = state.typeahead;
  const keep = !!previous && range.query.length > 0 && range.rangeStart === previous.rangeStart && range.query.startsWith(previous.query);
  set({
    typeahead: {
      ...range,
      anchor,
      suggestions: keep ? previous.suggestions : [],
      selectedIndex: keep ? previous.selectedIndex : 0,
    },
  });
  if (typeaheadTimer) clearTimeout(typeaheadTimer);
  typeaheadTimer = setTimeout(() => {
    typeaheadTimer = null;
    const query = state.typeahead?.query;
    if (query === undefined) return;
    if (!query) {
      lastSearched = '';
      if (state.typeahead) set({ typeahead: { ...state.typeahead, suggestions: [], selectedIndex: 0 } });
      return;
    }
    if (query === lastSearched) return;
    lastSearched = query;
    searchSevenTvPublicEmotesByPrefix(query, TYPEAHEAD_SUGGESTIONS).then(
      (found) => {
        if (state.typeahead?.query !== query) return;
        for (const emote of found) rememberEmote(emote);
        set({ typeahead: { ...state.typeahead, suggestions: found.slice(0, TYPEAHEAD_SUGGESTIONS), selectedIndex: 0 } });
      },
      () => {
        if (state.typeahead?.query === query) set({ typeahead: { ...state.typeahead, suggestions: [], selectedIndex: 0 } });
      },
    );
  }, TYPEAHEAD_DELAY_MS);
}

/** Moves the typeahead selection by delta, clamped to the suggestions. */
export function moveEmoteTypeaheadSelection(delta: number): void {
  const current = state.typeahead;
  if (!current || current.suggestions.length === 0) return;
  const selectedIndex = Math.max(0, Math.min(current.suggestions.length - 1, current.selectedIndex + delta));
  if (selectedIndex !== current.selectedIndex) set({ typeahead: { ...current, selectedIndex } });
}

/** Replaces the typeahead range with ":" + name + ": " and puts the caret after it. */
export function applyEmoteSuggestion(name: string): void {
  const current = state.typeahead;
  if (!current) return;
  const emote = current.suggestions.find((e) => e.name === name);
  if (emote) rememberEmote(emote);
  closeEmoteTypeahead();
  applyEdit(replaceRange(getActiveDraft(), current.rangeStart, current.rangeEnd, `:${name}: `));
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useComposerDraft() {
  const messaging = useMessagingState();
  const composer = useSyncExternalStore(subscribe, () => state, () => state);
  const rotating = useRotatingEmoteState();
  const activeDraft = messaging.channelDraft;
  const names = useMemo(() => extractEmoteNamesFromText(activeDraft), [activeDraft]);
  const addressVersion = useEmoteAddresses(names);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const composerHtml = useMemo(() => buildComposerHtml(activeDraft, knownEmoteAddress), [activeDraft, addressVersion]);
  return {
    activeDraft,
    setActiveDraft,
    applyComposerWrap,
    updateEmoteTypeahead,
    applyEmoteSuggestion,
    closeEmoteTypeahead,
    typeahead: composer.typeahead,
    selection: composer.selection,
    composerHtml,
    rotatingEmotePool: rotating.pool,
    rotatingEmoteIndex: rotating.index,
  };
}

interface KeyPress {
  key: string;
  shiftKey: boolean;
  preventDefault(): void;
  nativeEvent?: { isComposing?: boolean };
}

/** Enter without Shift sends; answers whether the key was taken. */
export function handleComposerKeyPress(event: KeyPress, send: () => void): boolean {
  if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent?.isComposing) return false;
  event.preventDefault();
  send();
  return true;
}

/** The same rule for comment and thread inputs. */
export const handleCommentInputKeyPress = handleComposerKeyPress;
