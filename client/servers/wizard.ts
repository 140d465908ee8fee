// The create-server wizard's state, step rules and submit checks (shared by the route screen and the shell panel).

import { containsBlockedTerm, getBlockedTermMessage } from '../accounts/contentChecks';
import { DEFAULT_SLOW_MODE_SECONDS, SERVER_TYPES, generateInviteCode } from './catalog';

export const WIZARD_STEPS = ['visibility', 'type', 'details', 'settings', 'monetization'] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

export interface WizardIcon {
  /** What the icon circle shows (an object URL or the picked file's address). */
  uri: string;
  file: Blob;
  /** The picked file's name or address; the extension comes from it. */
  name: string;
}

export interface WizardState {
  step: WizardStep;
  visibility: 'public' | 'private';
  serverType: string;
  displayName: string;
  handle: string;
  description: string;
  category: string;
  icon: WizardIcon | null;
  rules: string;
  welcomeMessage: string;
  slowModeEnabled: boolean;
  slowModeSeconds: number;
  requireApproval: boolean;
  monetizationEnabled: boolean;
  subscriptionPrice: string;
  subscriptionDescription: string;
}

export function initialWizardState(): WizardState {
  return {
    step: 'visibility',
    visibility: 'public',
    serverType: 'stone',
    displayName: '',
    handle: '',
    description: '',
    category: 'other',
    icon: null,
    rules: '',
    welcomeMessage: '',
    slowModeEnabled: false,
    slowModeSeconds: DEFAULT_SLOW_MODE_SECONDS,
    requireApproval: false,
    monetizationEnabled: false,
    subscriptionPrice: '',
    subscriptionDescription: '',
  };
}

export const LIMITS = { displayName: 50, handle: 32, description: 500, rules: 1000, welcomeMessage: 500, subscriptionDescription: 500 } as const;

/** Every keystroke of the handle field: lower-cased, only a–z, 0–9 and "_", at most 32. */
export function normalizeHandleInput(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9_]/g, '').slice(0, LIMITS.handle);
}

/** The price field keeps digits only. */
export function normalizePriceInput(text: string): string {
  return text.replace(/[^0-9]/g, '');
}

export function stepNumber(step: WizardStep): number {
  return WIZARD_STEPS.indexOf(step) + 1;
}

export function nextStep(step: WizardStep): WizardStep | null {
  return WIZARD_STEPS[stepNumber(step)] ?? null;
}

export function previousStep(step: WizardStep): WizardStep | null {
  const index = stepNumber(step) - 2;
  return index >= 0 ? WIZARD_STEPS[index] : null;
}

export function canContinue(state: WizardState): boolean {
  if (state.step === 'details') return state.displayName.trim().length > 0 && state.handle.trim().length >= 3;
  return true;
}

export function isPaidServerType(key: string): boolean {
  return SERVER_TYPES.find((t) => t.key === key)?.isPaid ?? false;
}

/** The submit checks in order: the first failing one's message, else null. */
export function validateWizard(state: WizardState): string | null {
  const displayName = state.displayName.trim();
  const handle = state.handle.trim();
  if (!displayName) return 'Display name is required.';
  if (handle.length < 3) return 'Handle must be at least 3 characters.';
  if (containsBlockedTerm(handle)) return getBlockedTermMessage('Server handle');
  if (containsBlockedTerm(displayName)) return getBlockedTermMessage('Server name');
  if (containsBlockedTerm(state.description.trim())) return getBlockedTermMessage('Server bio');
  if (state.monetizationEnabled && membershipPrice(state) === null) return 'Enter a valid membership price greater than 0 tokens.';
  return null;
}

/** The typed price rounded; null when empty, not finite, or 0 or less. */
export function membershipPrice(state: WizardState): number | null {
  const text = state.subscriptionPrice.trim();
  if (!text) return null;
  const value = Math.round(Number(text));
  return Number.isFinite(value) && value > 0 ? value : null;
}

const orNull = (text: string) => text.trim() || null;

/** The `servers` row the wizard inserts. The shell panel also writes `billing_status`. */
export function buildServerInsert(state: WizardState, options: { withBillingStatus: boolean; inviteCode?: string }): Record<string, unknown> {
  const price = state.monetizationEnabled ? membershipPrice(state) ?? 0 : 0;
  const row: Record<string, unknown> = {
    display_name: state.displayName.trim(),
    handle: state.handle.trim(),
    description: orNull(state.description),
    category: state.category,
    server_type: state.serverType,
    visibility: state.visibility,
    invite_code: options.inviteCode ?? generateInviteCode(),
    rules: orNull(state.rules),
    welcome_message: orNull(state.welcomeMessage),
    slow_mode_seconds: state.slowModeEnabled ? state.slowModeSeconds : null,
    require_approval: state.visibility === 'public' && state.requireApproval,
    monetization_enabled: state.monetizationEnabled,
    subscription_price: price,
    price,
    subscription_description: state.monetizationEnabled ? orNull(state.subscriptionDescription) : null,
  };
  if (options.withBillingStatus) row.billing_status = isPaidServerType(state.serverType) ? 'pending' : 'free';
  return row;
}

/** The icon's storage path and content type: "<id>/icon.<ext>", ext after the last "." (cut at "?"), else "jpg". */
export function serverIconPath(serverId: string | number, fileName: string): { path: string; contentType: string } {
  const clean = fileName.split('?')[0];
  const slash = clean.lastIndexOf('/');
  const base = clean.slice(slash + 1);
  const dot = base.lastIndexOf('.');
  const picked = (dot >= 0 ? base.slice(dot + 1) : '').toLowerCase();
  // The extension becomes part of an object path and a content type: letters and digits only.
  const ext = /^[a-z0-9]{1,10}$/.test(picked) ? picked : 'jpg';
  return { path: `${serverId}/icon.${ext}`, contentType: `image/${ext}` };
}

/** The mailto address of a managed-setup card. */
export function managedSetupMailto(address: string, kind: 'enterprise' | 'agency'): string {
  const subject = kind === 'enterprise' ? 'Enterprise server inquiry' : 'Agency server inquiry';
  const body = `Hi Halvane,\n\nI'd like to talk about setting up an ${kind} server.\n\n`;
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
