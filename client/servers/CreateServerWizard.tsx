// The create-server wizard: the "/create-server" route screen and the shell panel share steps and submit.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { backend } from '../backend/client';
import { showAlert } from '../runtime/dialogs';
import { GLASS, THEME } from '../theme/tokens';
import { SERVER_CATEGORIES, SERVER_TYPES, SLOW_MODE_OPTIONS } from './catalog';
import { submitCreateServer } from './createServer';
import { SALES_CONTACT_EMAIL, Field, Switch, buttonStyle, cardStyle, chipStyle, ui } from './ui';
import {
  LIMITS,
  WIZARD_STEPS,
  canContinue,
  initialWizardState,
  managedSetupMailto,
  nextStep,
  normalizeHandleInput,
  normalizePriceInput,
  previousStep,
  stepNumber,
  type WizardIcon,
  type WizardState,
} from './wizard';

export type WizardVariant = 'route' | 'panel';

const TEXTS = {
  route: {
    publicText: 'Discoverable — anyone can find it in search and explore.',
    privateText: 'Invite only — not listed in search or explore.',
    handleHint: '3–32 characters. Lowercase letters, numbers, and underscores only.',
    perksPlaceholder: 'Describe the perks and exclusive content subscribers receive…',
    creating: 'Creating…',
    featureMark: '✦ ',
    featureCount: 5,
    moreCount: true,
  },
  panel: {
    publicText: 'Discoverable - anyone can find it in search and explore.',
    privateText: 'Invite only - not listed in search or explore.',
    handleHint: '3-32 characters. Lowercase letters, numbers, and underscores only.',
    perksPlaceholder: 'Describe the perks and exclusive content subscribers receive...',
    creating: 'Creating...',
    featureMark: '* ',
    featureCount: 4,
    moreCount: false,
  },
} as const;

/** A square crop of the picked image as JPEG at quality 0.8; the file itself when the browser cannot draw it. */
async function squareCrop(file: File): Promise<WizardIcon> {
  const fallback = { uri: URL.createObjectURL(file), file, name: file.name };
  try {
    const bitmap = await createImageBitmap(file);
    const side = Math.min(bitmap.width, bitmap.height);
    const out = Math.min(side, 512);
    const canvas = document.createElement('canvas');
    canvas.width = out;
    canvas.height = out;
    const context = canvas.getContext('2d');
    if (!context) return fallback;
    context.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, out, out);
    const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, 'image/jpeg', 0.8));
    if (!blob) return fallback;
    URL.revokeObjectURL(fallback.uri);
    return { uri: URL.createObjectURL(blob), file: blob, name: 'icon.jpg' };
  } catch {
    return fallback;
  }
}

function Counter({ length, max }: { length: number; max: number }) {
  return (
    <span style={{ ...ui.hint, alignSelf: 'flex-end' }}>
      {length}/{max}
    </span>
  );
}

export interface CreateServerWizardProps {
  variant: WizardVariant;
  /** After a successful submit (the server exists). */
  onCreated: (serverId: number) => void;
  /** Leaves the wizard (route screen: back arrow and "Cancel"). */
  onLeave?: () => void;
}

export function CreateServerWizard({ variant, onCreated, onLeave }: CreateServerWizardProps) {
  const [state, setState] = useState<WizardState>(initialWizardState);
  const [submitting, setSubmitting] = useState(false);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const texts = TEXTS[variant];
  const set = (patch: Partial<WizardState>) => setState((s) => ({ ...s, ...patch }));
  const number = stepNumber(state.step);
  const iconUri = state.icon?.uri;
  useEffect(() => () => {
    if (iconUri) URL.revokeObjectURL(iconUri);
  }, [iconUri]);

  const submit = async () => {
    if (submitting) return;
    setSubmitting(true);
    try {
      const id = await submitCreateServer({ client: backend, alert: showAlert, withBillingStatus: variant === 'panel' }, state);
      if (id != null) onCreated(id);
    } finally {
      setSubmitting(false);
    }
  };

  const go = (step: 'next' | 'back') => {
    const target = step === 'next' ? nextStep(state.step) : previousStep(state.step);
    if (target) set({ step: target });
  };

  let body: ReactNode;
  switch (state.step) {
    case 'visibility':
      body = (
        <>
          <StepTitle title="Who can find your server?" subtitle="You can change this later in settings." />
          <div style={{ display: 'flex', gap: 16, flexWrap: 'wrap' }}>
            <div style={{ flex: '1 1 220px', display: 'flex', flexDirection: 'column', gap: 8 }}>
              <span style={ui.label}>SELF-SERVE</span>
              <button type="button" aria-pressed={state.visibility === 'public'} style={cardStyle(state.visibility === 'public')} onClick={() => set({ visibility: 'public' })}>
                <strong style={{ color: THEME.headerText }}>Public</strong>
                <span style={ui.hint}>{texts.publicText}</span>
              </button>
              <button type="button" aria-pressed={state.visibility === 'private'} style={cardStyle(state.visibility === 'private')} onClick={() => set({ visibility: 'private' })}>
                <strong style={{ color: THEME.headerText }}>Private</strong>
                <span style={ui.hint}>{texts.privateText}</span>
              </button>
            </div>
            <div style={{ flex: '1 1 220px', display: 'flex', flexDirection: 'column', gap: 8 }}>
              <span style={ui.label}>MANAGED SETUP</span>
              <ManagedCard title="Enterprise" text="Custom onboarding, compliance needs, and organization-scale deployment." kind="enterprise" />
              <ManagedCard title="Agency" text="Set up a managed environment for public-sector or agency workflows." kind="agency" />
            </div>
          </div>
        </>
      );
      break;
    case 'type':
      body = (
        <>
          <StepTitle title="Guild Tier" subtitle="Paid guild tiers upgrade your server and can be purchased with direct payment or tokens after creation." />
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 10 }}>
            {SERVER_TYPES.map((type) => {
              const more = type.features.length - texts.featureCount;
              return (
                <button key={type.key} type="button" aria-pressed={state.serverType === type.key} style={cardStyle(state.serverType === type.key)} onClick={() => set({ serverType: type.key })}>
                  <strong style={{ color: THEME.headerText }}>{type.label}</strong>
                  <span style={{ color: THEME.accent, fontWeight: 700, fontSize: 13 }}>{type.price}</span>
                  <span style={ui.hint}>{type.description}</span>
                  {type.features.slice(0, texts.featureCount).map((feature) => (
                    <span key={feature} style={{ fontSize: 12 }}>
                      {texts.featureMark}
                      {feature}
                    </span>
                  ))}
                  {texts.moreCount && more > 0 ? <span style={ui.hint}>+{more} more</span> : null}
                </button>
              );
            })}
          </div>
          {SERVER_TYPES.find((t) => t.key === state.serverType)?.isPaid ? (
            <p style={ui.subtitle}>Pay with direct payment or tokens after your server is created.</p>
          ) : null}
        </>
      );
      break;
    case 'details':
      body = (
        <>
          <StepTitle title="Server details" subtitle="Tell people what your server is about." />
          <div style={{ display: 'flex', alignItems: 'center', gap: 14 }}>
            <span
              data-wizard-icon
              style={{ width: 72, height: 72, borderRadius: '50%', background: GLASS.elevated, color: THEME.headerText, display: 'inline-flex', alignItems: 'center', justifyContent: 'center', fontSize: 28, fontWeight: 800, overflow: 'hidden', flex: 'none' }}
            >
              {state.icon ? <img src={state.icon.uri} alt="" style={{ width: '100%', height: '100%', objectFit: 'cover' }} /> : (state.displayName.trim()[0] ?? '?').toUpperCase()}
            </span>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 4, alignItems: 'flex-start' }}>
              <span style={ui.label}>SERVER ICON</span>
              <button type="button" style={buttonStyle('secondary')} onClick={() => fileInput.current?.click()}>
                {state.icon ? 'Change icon' : 'Upload icon'}
              </button>
              <span style={ui.hint}>Square image recommended</span>
              <input
                ref={fileInput}
                type="file"
                accept="image/*"
                hidden
                onChange={async (event) => {
                  const file = event.target.files?.[0];
                  event.target.value = '';
                  if (file) set({ icon: await squareCrop(file) });
                }}
              />
            </div>
          </div>
          <Field label="DISPLAY NAME *">
            <input style={ui.input} placeholder="My Awesome Server" maxLength={LIMITS.displayName} value={state.displayName} onChange={(e) => set({ displayName: e.target.value })} />
          </Field>
          <Field label="HANDLE *" hint={texts.handleHint}>
            <span style={{ display: 'flex', alignItems: 'center', gap: 4 }}>
              <span style={{ color: THEME.subtext, fontWeight: 700 }}>h/</span>
              <input style={ui.input} placeholder="myserver" maxLength={LIMITS.handle} value={state.handle} onChange={(e) => set({ handle: normalizeHandleInput(e.target.value) })} />
            </span>
          </Field>
          <Field label="DESCRIPTION">
            <textarea
              style={{ ...ui.input, minHeight: 80, resize: 'vertical' }}
              placeholder="What's this server about?"
              maxLength={LIMITS.description}
              value={state.description}
              onChange={(e) => set({ description: e.target.value })}
            />
            <Counter length={state.description.length} max={LIMITS.description} />
          </Field>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
            <span style={ui.label}>CATEGORY</span>
            <div role="group" aria-label="Category" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
              {SERVER_CATEGORIES.map((c) => (
                <button key={c.key} type="button" aria-pressed={state.category === c.key} style={chipStyle(state.category === c.key)} onClick={() => set({ category: c.key })}>
                  <span aria-hidden="true">{c.icon} </span>
                  {c.label}
                </button>
              ))}
            </div>
          </div>
        </>
      );
      break;
    case 'settings':
      body = (
        <>
          <StepTitle title="Basic settings" subtitle="Set rules and configure how your server behaves." />
          <Field label="SERVER RULES">
            <textarea style={{ ...ui.input, minHeight: 80 }} placeholder="Set community guidelines (optional)" maxLength={LIMITS.rules} value={state.rules} onChange={(e) => set({ rules: e.target.value })} />
          </Field>
          <Field label="WELCOME MESSAGE">
            <textarea style={{ ...ui.input, minHeight: 60 }} placeholder="Greet new members (optional)" maxLength={LIMITS.welcomeMessage} value={state.welcomeMessage} onChange={(e) => set({ welcomeMessage: e.target.value })} />
          </Field>
          <Switch label="Slow mode" description="Limit how often members can send messages." checked={state.slowModeEnabled} onChange={(v) => set({ slowModeEnabled: v })} />
          {state.slowModeEnabled ? (
            <div role="group" aria-label="Slow mode interval" style={{ display: 'flex', gap: 6 }}>
              {SLOW_MODE_OPTIONS.map((o) => (
                <button key={o.value} type="button" aria-pressed={state.slowModeSeconds === o.value} style={chipStyle(state.slowModeSeconds === o.value)} onClick={() => set({ slowModeSeconds: o.value })}>
                  {o.label}
                </button>
              ))}
            </div>
          ) : null}
          {state.visibility === 'public' ? (
            <Switch
              label="Require approval to join"
              description="Review join requests before letting new members in."
              checked={state.requireApproval}
              onChange={(v) => set({ requireApproval: v })}
            />
          ) : null}
        </>
      );
      break;
    case 'monetization':
      body = (
        <>
          <StepTitle title="Monetization" subtitle="Earn from your community. You keep 90% of membership tokens." />
          <button type="button" aria-pressed={state.monetizationEnabled} style={cardStyle(state.monetizationEnabled)} onClick={() => set({ monetizationEnabled: !state.monetizationEnabled })}>
            <strong style={{ color: THEME.headerText }}>Creator subscriptions</strong>
            <span style={ui.hint}>Members spend tokens monthly to access exclusive channels and perks.</span>
          </button>
          {state.monetizationEnabled ? (
            <>
              <Field label="MEMBERSHIP PRICE">
                <span style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                  <input style={ui.input} inputMode="numeric" placeholder="499" value={state.subscriptionPrice} onChange={(e) => set({ subscriptionPrice: normalizePriceInput(e.target.value) })} />
                  <span style={{ color: THEME.subtext, whiteSpace: 'nowrap' }}>tokens/month</span>
                </span>
              </Field>
              <Field label="WHAT SUBSCRIBERS GET">
                <textarea
                  style={{ ...ui.input, minHeight: 70 }}
                  placeholder={texts.perksPlaceholder}
                  maxLength={LIMITS.subscriptionDescription}
                  value={state.subscriptionDescription}
                  onChange={(e) => set({ subscriptionDescription: e.target.value })}
                />
                <Counter length={state.subscriptionDescription.length} max={LIMITS.subscriptionDescription} />
              </Field>
              <p style={ui.hint}>1 token = $0.01. Halvane takes a 10% platform fee before creator cashout.</p>
            </>
          ) : null}
        </>
      );
      break;
  }

  const last = state.step === 'monetization';
  return (
    <section data-create-server-wizard={variant} aria-label="Create Server" style={{ display: 'flex', flexDirection: 'column', gap: 14, height: '100%', boxSizing: 'border-box', padding: variant === 'route' ? '16px' : '20px 24px', overflowY: 'auto', color: THEME.text, fontFamily: THEME.fontFamily }}>
      {variant === 'route' ? (
        <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <button type="button" aria-label="Leave" style={buttonStyle('ghost')} onClick={onLeave}>
            ←
          </button>
          <h1 style={{ ...ui.title, flex: 1 }}>Create Server</h1>
          <span data-step-counter style={{ color: THEME.subtext, fontWeight: 700 }}>
            {number}/{WIZARD_STEPS.length}
          </span>
        </header>
      ) : null}
      <div role="progressbar" aria-valuemin={0} aria-valuemax={WIZARD_STEPS.length} aria-valuenow={number} style={{ height: 4, borderRadius: 2, background: GLASS.divider }}>
        <div style={{ width: `${(number / WIZARD_STEPS.length) * 100}%`, height: '100%', borderRadius: 2, background: THEME.accent, transition: 'width 0.2s ease' }} />
      </div>
      <div data-wizard-step={state.step} style={{ display: 'flex', flexDirection: 'column', gap: 14, maxWidth: 720, width: '100%', alignSelf: 'center' }}>
        {body}
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 10, marginTop: 6 }}>
          {previousStep(state.step) ? (
            <button type="button" style={buttonStyle('secondary')} onClick={() => go('back')}>
              Back
            </button>
          ) : (
            <span />
          )}
          {last ? (
            <button type="button" style={buttonStyle('primary', submitting)} disabled={submitting} onClick={() => void submit()}>
              {submitting ? texts.creating : 'Create Server'}
            </button>
          ) : (
            <button type="button" style={buttonStyle('primary', !canContinue(state))} disabled={!canContinue(state)} onClick={() => go('next')}>
              Continue
            </button>
          )}
        </div>
        {variant === 'route' ? (
          <button type="button" style={{ ...buttonStyle('ghost'), alignSelf: 'center' }} onClick={onLeave}>
            Cancel
          </button>
        ) : null}
      </div>
    </section>
  );
}

function StepTitle({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
      <h2 style={ui.title}>{title}</h2>
      <p style={ui.subtitle}>{subtitle}</p>
    </div>
  );
}

function ManagedCard({ title, text, kind }: { title: string; text: string; kind: 'enterprise' | 'agency' }) {
  return (
    <div style={{ ...cardStyle(false), cursor: 'default' }}>
      <strong style={{ color: THEME.headerText }}>{title}</strong>
      <span style={ui.hint}>{text}</span>
      <a href={managedSetupMailto(SALES_CONTACT_EMAIL, kind)} style={{ color: THEME.accent, fontWeight: 700, fontSize: 13 }}>
        Email Halvane
      </a>
    </div>
  );
}
