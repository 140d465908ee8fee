import { describe, expect, it } from 'vitest';
import { getDefaultAudioPreferences } from '../runtime/audioPreferences';
import { getDefaultNavigationState } from '../runtime/navigationState';
import {
  avatarSizeFor,
  callablePeer,
  callPeerOf,
  voiceRoomPlacement,
  deviceChoices,
  getDMRoomName,
  inputGain,
  isInCallWith,
  participantTileName,
  tileSizeFor,
  toggleDeafened,
  toggleMicMuted,
  voiceStatusLine,
  voiceStatusRoomText,
} from './voiceModel';

const A = '0f8e1c2a-1111-4aaa-8bbb-000000000001';
const B = '9a7d3e4f-2222-4ccc-9ddd-000000000002';

describe('room names', () => {
  it.each([
    [A, B],
    [B, A],
  ])('a call between %s and %s is named alike from either side', (x, y) => {
    expect(getDMRoomName(x, y)).toBe(`dm-${A}-${B}`);
  });

  it('orders by character code, not by locale', () => {
    expect(getDMRoomName('b', 'B')).toBe('dm-B-b');
  });

  it.each([
    [`dm-${A}-${B}`, B, true],
    [`dm-${A}-${B}`, 'someone-else', false],
    ['42', '42', false],
    [null, B, false],
  ])('in-call mark for room %s and peer %s: %s', (room, peer, marked) => {
    expect(isInCallWith(room, peer)).toBe(marked);
  });
});

describe('deafen and mute', () => {
  const prefs = (micMuted: boolean, deafened: boolean) => ({ ...getDefaultAudioPreferences(), micMuted, deafened });
  it.each([
    ['deafening mutes the microphone', toggleDeafened, prefs(false, false), { micMuted: true, deafened: true }],
    ['undeafening leaves the microphone muted', toggleDeafened, prefs(true, true), { micMuted: true, deafened: false }],
    ['muting does not deafen', toggleMicMuted, prefs(false, false), { micMuted: true, deafened: false }],
    ['unmuting while deafened keeps deafen', toggleMicMuted, prefs(true, true), { micMuted: false, deafened: true }],
  ])('%s', (_, toggle, before, after) => {
    expect(toggle(before)).toMatchObject(after);
  });

  it.each([
    [100, null],
    [50, 0.5],
    [0, 0],
    [75, 0.75],
  ])('input volume %s gives gain %s', (volume, gain) => {
    expect(inputGain(volume)).toBe(gain);
  });
});

describe('tiles', () => {
  it.each([
    [1, 120, { widthPercent: 100, maxWidth: null }],
    [2, 88, { widthPercent: 46, maxWidth: 480, aspectRatio: '4 / 3' }],
    [3, 68, { widthPercent: 46, maxWidth: 380 }],
    [4, 68, { widthPercent: 46, maxWidth: 380 }],
    [5, 52, { widthPercent: 30, maxWidth: 280 }],
    [12, 52, { widthPercent: 30, maxWidth: 280 }],
  ])('%s participants: avatar %s, tile %o', (count, avatar, tile) => {
    expect(avatarSizeFor(count)).toBe(avatar);
    expect(tileSizeFor(count, false, true)).toMatchObject(tile);
  });

  it('a focused tile is wide 16:9; the narrow layout stacks full-width tiles', () => {
    expect(tileSizeFor(5, true, true)).toEqual({ widthPercent: 80, maxWidth: 800, aspectRatio: '16 / 9' });
    expect(tileSizeFor(5, false, false)).toMatchObject({ widthPercent: 100, maxWidth: null });
  });

  it.each([
    [{ identity: 'u1', name: 'Own', known: 'Known', isLocal: true }, 'Known (You)'],
    [{ identity: 'u1', name: 'Own', known: null, isLocal: false }, 'Own'],
    [{ identity: 'u1', name: '', known: undefined, isLocal: false }, 'u1'],
  ])('tile name of %o is %s', (input, name) => {
    expect(participantTileName(input)).toBe(name);
  });
});

describe('status texts', () => {
  it.each([
    ['connected', 0, 'In call for 0:00'],
    ['connected', 65, 'In call for 1:05'],
    ['connected', 3600, 'In call for 60:00'],
    ['connecting', 10, 'Connecting...'],
    ['error', 10, 'Call unavailable'],
    ['lobby', 10, 'Ready to join'],
  ] as const)('%s after %ss reads "%s"', (state, seconds, text) => {
    expect(voiceStatusLine(state, seconds)).toBe(text);
  });

  it.each([
    [{ roomLabel: 'General', isCall: false, serverName: 'Guild', count: 2 }, 'General / Guild - 2 in voice'],
    [{ roomLabel: 'General', isCall: false, serverName: 'Guild', count: 0 }, 'General / Guild'],
    [{ roomLabel: 'Alice', isCall: true, serverName: null, count: 2 }, 'Alice'],
  ])('status row of %o reads "%s"', (input, text) => {
    expect(voiceStatusRoomText(input)).toBe(text);
  });

  it('lists System Default first and numbers unnamed devices by their position', () => {
    const devices = [
      { deviceId: 'default', kind: 'audioinput', label: 'Default' },
      { deviceId: 'm1', kind: 'audioinput', label: 'USB Mic' },
      { deviceId: 'm2', kind: 'audioinput', label: '' },
      { deviceId: 'c1', kind: 'videoinput', label: '' },
    ];
    expect(deviceChoices(devices, 'audioinput')).toEqual([
      { deviceId: null, label: 'System Default' },
      { deviceId: 'm1', label: 'USB Mic' },
      { deviceId: 'm2', label: 'Microphone 2' },
    ]);
    expect(deviceChoices(devices, 'videoinput').map((d) => d.label)).toEqual(['System Default', 'Camera 1']);
  });
});

describe('where the room view shows', () => {
  const call = `dm-${A}-${B}`;
  const place = (patch: object) => ({ ...getDefaultNavigationState(), ...patch });
  const inDm = (peer: string) => place({ mode: 'dm', selectedDmUserId: peer, mainContentView: 'default' });
  it.each([
    ['an expanded call anywhere', call, true, place({ mode: 'feed' }), 'full'],
    ['a collapsed call in the peer\'s conversation', call, false, inDm(B), 'strip'],
    ['a collapsed call in another conversation', call, false, inDm('someone'), 'hidden'],
    ['a collapsed call on the friends view', call, false, place({ mode: 'dm', selectedDmUserId: B, mainContentView: 'friends' }), 'hidden'],
    ['its voice channel selected', '7', false, place({ mode: 'servers', selectedChannelId: 7, mainContentView: 'default' }), 'full'],
    ['another channel selected', '7', false, place({ mode: 'servers', selectedChannelId: 8, mainContentView: 'default' }), 'hidden'],
    ['its channel under the server feed', '7', false, place({ mode: 'servers', selectedChannelId: 7, serverFeedView: true, mainContentView: 'default' }), 'hidden'],
  ] as const)('%s: %s', (_, room, expanded, where, placement) => {
    expect(voiceRoomPlacement(where, room, expanded, A)).toBe(placement);
  });

  it('reads the peer from a call room and offers calls only to a person other than oneself', () => {
    expect([callPeerOf(`dm-${A}-${B}`, A), callPeerOf(`dm-${A}-${B}`, B), callPeerOf(`dm-${A}-${B}`, 'x'), callPeerOf('7', A)]).toEqual([B, A, null, null]);
    expect([callablePeer(inDm(B), A), callablePeer(inDm('group:4'), A), callablePeer(inDm(A), A), callablePeer(place({ mode: 'servers', selectedDmUserId: B }), A)]).toEqual([B, null, null, null]);
  });
});
