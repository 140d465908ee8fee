// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { THEMED_ALERT_ID, showAlert } from './dialogs';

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
