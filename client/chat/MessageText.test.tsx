// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MessageText } from './MessageText';
import { rememberEmote } from '../emotes/emoteAddresses';
import { getThemeStore } from '../theme/themeStore';

rememberEmote({ id: 'wave0000', name: 'wave' });
afterEach(cleanup);

describe('message text view', () => {
  it.each([
    ['hello there', false, 'plain', 'hello there'],
    ['hello there', true, 'plain', 'hello there (edited)'],
    ['**bold** :wave:', false, 'markdown', 'bold '],
    ['**bold**', true, 'markdown', 'bold (edited)'],
    [' :wave: ', false, 'emote', ''],
    [':wave:', true, 'markdown', ' (edited)'],
  ])('%j edited %s takes the %s path', (text, edited, path, shown) => {
    const { container } = render(<MessageText text={text} edited={edited} />);
    const body = container.querySelector('[data-message-body]')!;
    expect(body.getAttribute('data-message-body')).toBe(path);
    expect(body.textContent!.replace(/\n$/, '')).toBe(shown);
    const images = [...container.querySelectorAll('img')];
    expect(images.map((img) => [img.getAttribute('alt'), img.getAttribute('width') ?? 'inline'])).toEqual(
      text.includes(':wave:') ? [[':wave:', path === 'emote' ? '56' : 'inline']] : [],
    );
  });

  it('types the whole text in one animated line under the terminal theme', () => {
    const store = getThemeStore();
    const motion = store.getState().appearancePreferences.motionId;
    act(() => store.setAppearancePreferences({ motionId: 'terminal-type' }));
    try {
      const { container } = render(<MessageText text="**not markdown** here" edited />);
      const body = container.querySelector<HTMLElement>('[data-message-body="terminal"]')!;
      expect(body.textContent).toBe('**not markdown** here (edited)');
      expect(body.style.animation).toBe('halvane-terminal-type 720ms steps(30, end) both');
      expect(body.style.textShadow.replace(/\s/g, '')).toBe('008pxrgba(0,255,102,0.5)');
      const compact = render(<MessageText text="**short**" compact />).container;
      expect(compact.querySelector('[data-message-body]')!.getAttribute('data-message-body')).toBe('markdown');
    } finally {
      act(() => store.setAppearancePreferences({ motionId: motion }));
    }
  });
});
