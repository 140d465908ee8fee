// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { THEMED_ALERT_ID, confirmThemed, showAlert } from './dialogs';

describe('themed alert', () => {
  it('replaces an earlier alert, focuses OK and closes on OK or a press outside the card', () => {
    showAlert('First', 'one');
    showAlert('Second', 'line 1\nline 2');
    const overlays = document.querySelectorAll(`#${THEMED_ALERT_ID}`);
    expect(overlays).toHaveLength(1);
    const overlay = overlays[0] as HTMLElement;
    expect(overlay.textContent).toContain('Second');
    expect(overlay.textContent).not.toContain('First');
    expect(overlay.style.zIndex).toBe('10000');

    const ok = overlay.querySelector('button')!;
    expect(ok.textContent).toBe('OK');
    expect(document.activeElement).toBe(ok);

    (overlay.firstElementChild as HTMLElement).click();
    expect(document.getElementById(THEMED_ALERT_ID)).not.toBeNull();
    ok.click();
    expect(document.getElementById(THEMED_ALERT_ID)).toBeNull();

    showAlert('Third', 'x');
    document.getElementById(THEMED_ALERT_ID)!.click();
    expect(document.getElementById(THEMED_ALERT_ID)).toBeNull();
  });

  it('keeps markup in the texts as text', () => {
    showAlert('<b>t</b>', '<img src=x onerror=alert(1)>');
    const overlay = document.getElementById(THEMED_ALERT_ID)!;
    expect(overlay.querySelector('img')).toBeNull();
    expect(overlay.textContent).toContain('<img src=x onerror=alert(1)>');
  });
});

describe('themed confirmation', () => {
  it.each([
    ['confirm button', true, true],
    ['Cancel', false, true],
    ['Escape', false, false],
    ['replaced by an alert', false, true],
  ] as const)('answers after %s', async (how, expected, destructive) => {
    const answer = confirmThemed({ title: 'Revoke device', message: 'Revoke it?', confirmLabel: 'Revoke', destructive });
    const overlay = document.getElementById(THEMED_ALERT_ID)!;
    const [cancel, ok] = [...overlay.querySelectorAll('button')];
    expect([cancel.textContent, ok.textContent]).toEqual(['Cancel', 'Revoke']);
    expect(overlay.getAttribute('data-themed-confirm')).toBe(destructive ? 'destructive' : 'plain');
    expect(document.activeElement).toBe(destructive ? cancel : ok);
    if (how === 'confirm button') ok.click();
    else if (how === 'Cancel') cancel.click();
    else if (how === 'Escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    else showAlert('Other', 'x');
    expect(await answer).toBe(expected);
    if (how !== 'replaced by an alert') expect(document.getElementById(THEMED_ALERT_ID)).toBeNull();
    document.getElementById(THEMED_ALERT_ID)?.remove();
  });
});
