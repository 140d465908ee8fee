// Confirm and prompt use the page's own boxes; alerts use the themed overlay below.

export const THEMED_ALERT_ID = 'halvane-themed-alert';

export function confirm(title: string, message: string): boolean {
  return window.confirm(`${title}\n${message}`);
}

export function prompt(title: string, message: string, defaultValue = ''): string | null {
  return window.prompt(`${title}\n${message}`, defaultValue);
}

interface ThemedDialog {
  overlay: HTMLDivElement;
  actions: HTMLDivElement;
  close: () => void;
}

/** The themed overlay with a title, a message and an empty action row; closes on a click outside the card. */
let dismissShown: (() => void) | null = null;

function themedDialog(title: string, message: string, onDismiss: () => void): ThemedDialog {
  dismissShown?.();
  document.getElementById(THEMED_ALERT_ID)?.remove();
  const overlay = document.createElement('div');
  overlay.id = THEMED_ALERT_ID;
  overlay.setAttribute('role', 'alertdialog');
  overlay.setAttribute('aria-modal', 'true');
  Object.assign(overlay.style, {
    position: 'fixed',
    inset: '0',
    zIndex: '10000',
    background: 'rgba(0,0,0,0.55)',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
  });

  const card = document.createElement('div');
  Object.assign(card.style, {
    width: 'min(420px, calc(100vw - 32px))',
    maxWidth: '420px',
    boxSizing: 'border-box',
    border: '1px solid var(--glass-border-strong, rgba(255,255,255,0.13))',
    borderRadius: '10px',
    padding: '18px',
    background: 'var(--glass-elevated, rgba(10,10,10,0.88))',
    boxShadow: '0 24px 64px rgba(0,0,0,0.6)',
    fontFamily: "var(--theme-font-family, -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif)",
  });

  const heading = document.createElement('div');
  heading.id = `${THEMED_ALERT_ID}-title`;
  heading.textContent = title;
  Object.assign(heading.style, {
    fontSize: '15px',
    fontWeight: '800',
    color: 'var(--theme-header-text, #F5F7FA)',
    marginBottom: '8px',
  });

  const body = document.createElement('div');
  body.id = `${THEMED_ALERT_ID}-message`;
  body.textContent = message;
  Object.assign(body.style, {
    fontSize: '13px',
    lineHeight: '1.45',
    whiteSpace: 'pre-wrap',
    color: 'var(--theme-text, #E0E0E0)',
  });
  overlay.setAttribute('aria-labelledby', heading.id);
  overlay.setAttribute('aria-describedby', body.id);

  const actions = document.createElement('div');
  Object.assign(actions.style, { display: 'flex', justifyContent: 'flex-end', gap: '8px', marginTop: '16px' });

  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return;
    event.stopPropagation();
    onDismiss();
  };
  const close = () => {
    if (dismissShown === onDismiss) dismissShown = null;
    document.removeEventListener('keydown', onKey, true);
    overlay.remove();
    if (previous?.isConnected) previous.focus();
  };
  document.addEventListener('keydown', onKey, true);
  dismissShown = onDismiss;
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) onDismiss();
  });

  card.append(heading, body, actions);
  overlay.appendChild(card);
  return { overlay, actions, close };
}

function dialogButton(label: string, tone: 'accent' | 'danger' | 'plain'): HTMLButtonElement {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  Object.assign(button.style, {
    background: tone === 'accent' ? 'var(--theme-accent, #FF6B00)' : tone === 'danger' ? 'var(--theme-danger, #FF3B30)' : 'transparent',
    color: tone === 'plain' ? 'var(--theme-text, #E0E0E0)' : '#050505',
    border: tone === 'plain' ? '1px solid var(--glass-border-strong, rgba(255,255,255,0.13))' : 'none',
    borderRadius: '8px',
    padding: '8px 18px',
    fontWeight: '700',
    fontSize: '13px',
    cursor: 'pointer',
  });
  return button;
}

/** Shows the themed alert, replacing any alert already shown; returns at once. */
export function showAlert(title: string, message: string): void {
  if (typeof document === 'undefined' || !document.body) return;
  const dialog = themedDialog(title, message, () => dialog.close());
  const ok = dialogButton('OK', 'accent');
  ok.addEventListener('click', () => dialog.close());
  dialog.actions.appendChild(ok);
  document.body.appendChild(dialog.overlay);
  ok.focus();
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel?: string;
  destructive?: boolean;
}

/** Asks in the themed overlay; resolves true only when the confirm button is pressed. */
export function confirmThemed({ title, message, confirmLabel, cancelLabel = 'Cancel', destructive = false }: ConfirmOptions): Promise<boolean> {
  if (typeof document === 'undefined' || !document.body) return Promise.resolve(false);
  return new Promise((resolve) => {
    const finish = (answer: boolean) => {
      dialog.close();
      resolve(answer);
    };
    const dialog = themedDialog(title, message, () => finish(false));
    dialog.overlay.setAttribute('data-themed-confirm', destructive ? 'destructive' : 'plain');
    const cancel = dialogButton(cancelLabel, 'plain');
    const ok = dialogButton(confirmLabel, destructive ? 'danger' : 'accent');
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', () => finish(true));
    dialog.actions.append(cancel, ok);
    document.body.appendChild(dialog.overlay);
    // A destructive action is never the default.
    (destructive ? cancel : ok).focus();
  });
}

export const dialogs = { confirm, prompt, showAlert, confirmThemed };
