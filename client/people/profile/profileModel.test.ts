import { describe, expect, it } from 'vitest';
import { displayNameOf } from '../friendsModel';
import { nicknameOfRow } from './nicknames';
import { avatarInitial, avatarObjectOf, imageObjectPath, imageUploadType, marketingUpdate, profileInputError, usernameCooldownDays } from './profileModel';

const DAY = 86_400_000;
const now = Date.parse('2026-06-01T00:00:00Z');

describe('profile rules', () => {
  it('counts the username cooldown in whole days', () => {
    expect(usernameCooldownDays(null, now)).toBe(0);
    expect(usernameCooldownDays(new Date(now - (29 * DAY + 23 * 3_600_000)).toISOString(), now)).toBe(1);
    expect(usernameCooldownDays(new Date(now - 30 * DAY).toISOString(), now)).toBe(0);
    expect(usernameCooldownDays(new Date(now - 1000).toISOString(), now)).toBe(30);
  });

  it.each([
    [{ username: ' ', displayName: '', bio: '' }, 'Username is required.'],
    [{ username: 'al', displayName: '', bio: '' }, 'Username must be 3-20 characters. Letters, numbers, underscores only.'],
    [{ username: 'Al_Ex', displayName: '', bio: '' }, null],
    [{ username: 'alex', displayName: '<b>Me</b>', bio: '' }, 'Display name cannot contain HTML-like tags.'],
    [{ username: 'alex', displayName: 'a<b', bio: '' }, null],
    [{ username: 'alex', displayName: '', bio: '<script src=x>' }, 'Bio cannot contain HTML-like tags.'],
  ])('%j → %s', (input, message) => {
    expect(profileInputError(input)).toBe(message);
  });

  it('names image objects and finds the old one in a stored address', () => {
    expect(imageObjectPath('avatar', 'u1', 'png', 5)).toBe('u1-5.png');
    expect(imageObjectPath('banner', 'u1', 'jpg', 5)).toBe('banners/u1-5.jpg');
    expect(imageUploadType('image/webp')).toEqual({ extension: 'webp', contentType: 'image/webp' });
    expect(imageUploadType('image/gif')).toEqual({ extension: 'jpg', contentType: 'image/jpeg' });
    expect(avatarObjectOf('http://h/storage/v1/object/public/avatars/banners/u1-5.jpg?t=1')).toBe('banners/u1-5.jpg');
    expect(avatarObjectOf('https://elsewhere/x.png')).toBeNull();
  });

  it('keeps the first marketing opt-in across off and on', () => {
    const first = marketingUpdate({}, true, 'T1');
    expect(first).toEqual({ marketing_emails_enabled: true, marketing_emails_opted_in_at: 'T1', marketing_emails_opted_in_source: 'settings', marketing_emails_unsubscribed_at: null });
    const off = marketingUpdate({ ...first, marketing_emails_opted_in_source: 'signup' }, false, 'T2');
    expect(off).toMatchObject({ marketing_emails_enabled: false, marketing_emails_opted_in_at: 'T1', marketing_emails_opted_in_source: 'signup', marketing_emails_unsubscribed_at: 'T2' });
    expect(marketingUpdate(off, true, 'T3')).toMatchObject({ marketing_emails_opted_in_at: 'T1', marketing_emails_opted_in_source: 'signup', marketing_emails_unsubscribed_at: null });
  });

  it('takes the first grapheme for the avatar placeholder', () => {
    expect([avatarInitial('élan'), avatarInitial('👍🏽 yes'), avatarInitial(''), avatarInitial(null)]).toEqual(['É', '👍🏽', '?', '?']);
  });
});

describe('name shown for a person', () => {
  it.each([
    [{ nickname: 'Nick', display_name: 'Disp', username: 'user' }, 'Nick'],
    [{ nickname: null, display_name: 'Disp', username: 'user' }, 'Disp'],
    [{ nickname: '', display_name: '', username: 'user' }, 'user'],
    [{}, 'Unknown'],
  ])('%j → %s', (user, name) => {
    expect(displayNameOf(user)).toBe(name);
  });

  it('takes only an enabled, non-empty nickname from a row', () => {
    expect([
      nicknameOfRow({ nickname: ' Bertie ', enabled: true }),
      nicknameOfRow({ nickname: 'Bertie', enabled: false }),
      nicknameOfRow({ nickname: '   ', enabled: true }),
      nicknameOfRow({ nickname: 42, enabled: true }),
    ]).toEqual(['Bertie', null, null, null]);
  });
});
