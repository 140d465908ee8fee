// Confirm and prompt use the page's own boxes; alerts use the themed overlay below.

export const THEMED_ALERT_ID = 'halvane-themed-alert';

export function confirm(title: string, message: string): boolean {
  return window.confirm(`${title}\n${message}`);
}

export function prompt(title: string, message: string, defaultValue = ''): string | null {
  return window.prompt(`${title}\n${message}`, defaultValue);
}

/** Shows the themed alert, replacing any alert already shown; returns at once. */
export function showAlert(title: string, message: string): void {
  if (typeof document === 'undefined' || !document.body) return;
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
  heading.textContent = title;
  Object.assign(heading.style, {
    fontSize: '15px',
    fontWeight: '800',
    color: 'var(--theme-header-text, #F5F7FA)',
    marginBottom: '8px',
  });

  const body = document.createElement('div');
  body.textContent = message;
  Object.assign(body.style, {
    fontSize: '13px',
    lineHeight: '1.45',
    whiteSpace: 'pre-wrap',
    color: 'var(--theme-text, #E0E0E0)',
  });

  const actions = document.createElement('div');
  Object.assign(actions.style, { display: 'flex', justifyContent: 'flex-end', marginTop: '16px' });

  const ok = document.createElement('button');
  ok.type = 'button';
  ok.textContent = 'OK';
  Object.assign(ok.style, {
    background: 'var(--theme-accent, #FF6B00)',
    color: '#050505',
    border: 'none',
    borderRadius: '8px',
    padding: '8px 18px',
    fontWeight: '700',
    fontSize: '13px',
    cursor: 'pointer',
  });

  const close = () => overlay.remove();
  ok.addEventListener('click', close);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) close();
  });

  actions.appendChild(ok);
  card.append(heading, body, actions);
  overlay.appendChild(card);
  document.body.appendChild(overlay);
  ok.focus();
}

export const dialogs = { confirm, prompt, showAlert };
