import { describe, expect, it } from 'vitest';
import {
  channelIsAccessible,
  nextChannelPosition,
  normalizeChannelType,
  routeScreenChannelName,
  settingsEditorChannelName,
  shellDialogChannelName,
} from './channelModel';

describe('channel names by creation path', () => {
  it.each([
    ['  My Cool--Channel! ', 'my-cool-channel', 'my-cool--channel', 'my-cool--channel!'],
    ['!!?', '', '', '!!?'],
    ['--a   b__c--', 'a-b__c', '--a-b__c--', '--a-b__c--'],
    ['Ünïcode Name', 'ncode-name', 'ncode-name', 'ünïcode-name'],
  ])('%j → shell %j, settings %j, route %j', (typed, shell, settings, route) => {
    expect(shellDialogChannelName(typed)).toBe(shell);
    expect(settingsEditorChannelName(typed)).toBe(settings);
    expect(routeScreenChannelName(typed)).toBe(route);
  });
});

describe('channel types and access', () => {
  it('normalises types, counts positions per type and treats only false as no access', () => {
    expect(['voice', ' Forum ', 'TEXT', '', null, 'stage'].map(normalizeChannelType)).toEqual(['voice', 'forum', 'text', 'text', 'text', 'text']);
    const list = [{ type: 'text' }, { type: null }, { type: 'voice' }, {}];
    expect(nextChannelPosition(list, 'text')).toBe(3);
    expect(nextChannelPosition(list, 'voice')).toBe(1);
    expect(nextChannelPosition(list, 'forum')).toBe(0);
    expect([{ can_access: false }, { can_access: null }, {}, { can_access: true }].map(channelIsAccessible)).toEqual([false, true, true, true]);
  });
});
