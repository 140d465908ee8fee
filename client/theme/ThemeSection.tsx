// The theme section of the settings: preset cards, customisation by category, custom background slots and the
// profile options. The user's appearance tab and a server's published look both draw it.

import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { isDesktopHostRuntime } from '../runtime/host';
import { Switch } from '../servers/ui';
import {
  ACCENT_OPTIONS,
  ACCENT_SETS,
  APP_THEME_OPTIONS,
  BACKGROUND_OPTIONS,
  FONT_OPTIONS,
  MOTION_OPTIONS,
  PANEL_COLOR_OPTIONS,
  PANEL_OPACITY_OPTIONS,
  TEXT_COLOR_OPTIONS,
  THEME_PRESETS,
  type AppearancePreferences,
  type CatalogOption,
  type PresetFields,
  type ThemeMeta,
} from './catalog';
import { canAccessTheme, isOptionLocked, tierBadgeText } from './themeGates';
import { GLASS, THEME } from './tokens';

export type BackgroundSlot = 'desktop' | 'mobile';
export const SLOT_FIELD: Record<BackgroundSlot, 'customBackgroundDesktopUrl' | 'customBackgroundMobileUrl'> = {
  desktop: 'customBackgroundDesktopUrl',
  mobile: 'customBackgroundMobileUrl',
};

/** Fired on the window with the key when a settings sub-entry is chosen. */
export const SETTINGS_SUB_ENTRY_EVENT = 'halvane:settings-sub-entry';

export const DEFAULT_THEME_SECTION_HINT = 'Dedicated presets. You can still override the individual pieces below.';

type Field = keyof PresetFields;
type Kind = 'background' | 'swatch' | 'described';

/** Customisation categories: settings sub-entry key, label, the record field and the catalogue. */
export const APPEARANCE_CATEGORIES: readonly { key: string; label: string; field: Field; options: readonly CatalogOption[]; kind: Kind }[] = [
  { key: 'background', label: 'Background', field: 'backgroundId', options: BACKGROUND_OPTIONS, kind: 'background' },
  { key: 'panel-color', label: 'Panel Color', field: 'panelColorId', options: PANEL_COLOR_OPTIONS, kind: 'swatch' },
  { key: 'panel-opacity', label: 'Panel Opacity', field: 'panelOpacityId', options: PANEL_OPACITY_OPTIONS, kind: 'described' },
  { key: 'primary-accent', label: 'Primary Accent', field: 'accentId', options: ACCENT_OPTIONS, kind: 'swatch' },
  { key: 'secondary-accent', label: 'Secondary Accent', field: 'secondaryAccentId', options: ACCENT_OPTIONS, kind: 'swatch' },
  { key: 'header-text', label: 'Header Text', field: 'headerTextId', options: TEXT_COLOR_OPTIONS, kind: 'swatch' },
  { key: 'text', label: 'Text', field: 'textId', options: TEXT_COLOR_OPTIONS, kind: 'swatch' },
  { key: 'subtext', label: 'Subtext', field: 'subtextId', options: TEXT_COLOR_OPTIONS, kind: 'swatch' },
  { key: 'message-motion', label: 'Message Motion', field: 'motionId', options: MOTION_OPTIONS, kind: 'described' },
  { key: 'font', label: 'Font', field: 'fontId', options: FONT_OPTIONS, kind: 'described' },
];

const PREVIEW_TILE_COLORS: Record<string, string> = {
  light: '#FFFFFF',
  slate: '#151A20',
  midnight: '#090D18',
  synthwave: '#2A1045',
  terminal: '#020802',
  frosted: '#30363D',
};

/** The card shown as chosen: the host-backdrop backgrounds name their theme, else the current theme. */
export function highlightedThemeCard(themeId: string, backgroundId: string): string {
  if (backgroundId === 'frosted') return 'native_frosted';
  if (backgroundId === 'clear') return 'clear';
  return themeId;
}

/** "Desktop and mobile set", "Desktop set", "Mobile set" or "No image selected". */
export function customImageSummary(appearance: Pick<AppearancePreferences, 'customBackgroundDesktopUrl' | 'customBackgroundMobileUrl'>): string {
  const desktop = !!appearance.customBackgroundDesktopUrl;
  const mobile = !!appearance.customBackgroundMobileUrl;
  if (desktop && mobile) return 'Desktop and mobile set';
  if (desktop) return 'Desktop set';
  if (mobile) return 'Mobile set';
  return 'No image selected';
}

export interface ThemeSectionProps {
  themeId: string;
  appearance: AppearancePreferences;
  /** A key tier text (the user's) or a theme tier a server's type reaches. */
  tier: unknown;
  uploadingSlot?: BackgroundSlot | null;
  title?: string;
  hint?: string;
  showProfileOptions?: boolean;
  onPreviewTheme(id: string): void;
  onApplyPreset(id: string, preset: PresetFields): void;
  onPickCustomImage(slot: BackgroundSlot): void;
  onRemoveCustomImage(slot: BackgroundSlot): void;
  onUpdatePreference(partial: Partial<AppearancePreferences>): void;
  children?: ReactNode;
}

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof window !== 'undefined' && window.innerWidth < 720);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < 720);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return narrow;
}

const panel: CSSProperties = { margin: '10px 0', padding: 14, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}` };
const heading: CSSProperties = { color: THEME.textMuted, fontSize: 12, fontWeight: 800, letterSpacing: 0.4 };
const small: CSSProperties = { color: THEME.subtext, fontSize: 12 };
const badgeStyle: CSSProperties = { fontSize: 10, fontWeight: 800, padding: '1px 6px', borderRadius: 999, border: `1px solid ${THEME.accentBorder}`, color: THEME.accent };
const smallButton = (disabled: boolean): CSSProperties => ({
  height: 28,
  padding: '0 10px',
  borderRadius: 8,
  border: `1px solid ${GLASS.border}`,
  background: GLASS.input,
  color: THEME.text,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.5 : 1,
  font: 'inherit',
  fontSize: 12,
});
const optionRow = (active: boolean, locked: boolean): CSSProperties => ({
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  width: '100%',
  padding: '8px 10px',
  borderRadius: 10,
  border: `1px solid ${active ? THEME.accentBorder : GLASS.border}`,
  background: active ? THEME.accentDim : 'transparent',
  color: THEME.text,
  textAlign: 'left',
  cursor: locked ? 'default' : 'pointer',
  opacity: locked ? 0.5 : 1,
  font: 'inherit',
});

function Swatch({ color, size = 18 }: { color?: string; size?: number }) {
  return <span aria-hidden="true" style={{ width: size, height: size, flex: 'none', borderRadius: 6, background: color ?? GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }} />;
}

function PresetCard({ meta, active, disabled, onPress }: { meta: ThemeMeta; active: boolean; disabled: boolean; onPress(): void }) {
  const preset = meta.id === 'custom' ? THEME_PRESETS.default : THEME_PRESETS[meta.id];
  const panelColor = PANEL_COLOR_OPTIONS.find((o) => o.id === preset.panelColorId)?.color;
  return (
    <button
      type="button"
      data-theme-card={meta.id}
      aria-pressed={active}
      disabled={disabled}
      title={meta.description}
      onClick={onPress}
      style={{
        width: 82,
        minHeight: 74,
        padding: 6,
        borderRadius: 10,
        border: `1px solid ${active ? THEME.accent : GLASS.border}`,
        background: active ? THEME.accentDim : GLASS.input,
        color: THEME.text,
        cursor: disabled ? 'default' : 'pointer',
        opacity: disabled ? 0.45 : 1,
        display: 'flex',
        flexDirection: 'column',
        gap: 6,
        font: 'inherit',
      }}
    >
      <span aria-hidden="true" style={{ position: 'relative', display: 'block', width: '100%', height: 34, borderRadius: 6, background: PREVIEW_TILE_COLORS[preset.backgroundId] ?? '#080808', overflow: 'hidden' }}>
        <span style={{ position: 'absolute', left: 5, top: 5, width: '54%', height: 7, borderRadius: 4, background: ACCENT_SETS[preset.accentId]?.accent }} />
        <span style={{ position: 'absolute', left: 0, right: 0, bottom: 0, height: 14, background: panelColor }} />
        <span style={{ position: 'absolute', right: 5, top: 5, width: 14, height: 14, borderRadius: 7, background: ACCENT_SETS[preset.secondaryAccentId]?.accent }} />
      </span>
      <span style={{ fontSize: 11, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', width: '100%' }}>{meta.label}</span>
    </button>
  );
}

export function ThemeSection(props: ThemeSectionProps) {
  const { themeId, appearance, tier, uploadingSlot = null, title = 'THEMES', hint = DEFAULT_THEME_SECTION_HINT, showProfileOptions = true } = props;
  const inHost = isDesktopHostRuntime();
  const narrow = useNarrow();
  const [category, setCategory] = useState(APPEARANCE_CATEGORIES[0].key);
  const [slotsOpen, setSlotsOpen] = useState(false);
  const current = APPEARANCE_CATEGORIES.find((c) => c.key === category) ?? APPEARANCE_CATEGORIES[0];
  // Choosing a category's entry in the settings navigation shows that category.
  useEffect(() => {
    const onChosen = (event: Event) => {
      const key = (event as CustomEvent<string>).detail;
      if (APPEARANCE_CATEGORIES.some((c) => c.key === key)) setCategory(key);
    };
    window.addEventListener(SETTINGS_SUB_ENTRY_EVENT, onChosen);
    return () => window.removeEventListener(SETTINGS_SUB_ENTRY_EVENT, onChosen);
  }, []);
  const highlighted = highlightedThemeCard(themeId, appearance.backgroundId);
  const badgeOf = (option: CatalogOption) => tierBadgeText(option.tier, title);
  const customImageLocked = isOptionLocked(BACKGROUND_OPTIONS[0], tier, inHost);

  const optionBadge = (option: CatalogOption, active: boolean, locked: boolean, background: boolean) => {
    if (active) return 'Active';
    if (background && option.desktopOnly && !inHost) return 'Desktop Only';
    if (locked || (background && option.tier)) return badgeOf(option);
    return null;
  };

  const renderOption = (option: CatalogOption) => {
    const active = appearance[current.field] === option.id;
    const locked = isOptionLocked(option, tier, inHost);
    const choose = () => {
      if (locked) return;
      if (option.id === 'custom_image' && current.field === 'backgroundId') setSlotsOpen(true);
      props.onUpdatePreference({ [current.field]: option.id });
    };
    const badge = current.kind === 'swatch' ? null : optionBadge(option, active, locked, current.kind === 'background');
    const customImage = option.id === 'custom_image' && current.kind === 'background';
    const firstImage = appearance.customBackgroundDesktopUrl || appearance.customBackgroundMobileUrl;
    return (
      <li key={option.id} style={{ listStyle: 'none' }}>
        <button type="button" data-appearance-option={`${current.field}:${option.id}`} aria-pressed={active} disabled={locked} style={optionRow(active, locked)} onClick={choose}>
          {customImage && firstImage ? (
            <img src={firstImage} alt="" style={{ width: 28, height: 28, objectFit: 'cover', borderRadius: 6, flex: 'none' }} />
          ) : current.kind !== 'described' ? (
            <Swatch color={option.color} />
          ) : null}
          <span style={{ flex: 1, minWidth: 0 }}>
            <span style={{ display: 'block', fontSize: 13, fontWeight: 600 }}>{option.label}</span>
            {current.kind !== 'swatch' && (customImage || option.description) ? (
              <span style={{ display: 'block', ...small }}>{customImage ? customImageSummary(appearance) : option.description}</span>
            ) : null}
          </span>
          {badge ? <span style={badgeStyle}>{badge}</span> : null}
        </button>
        {customImage && slotsOpen && active && !customImageLocked ? (
          <div data-custom-image-slots style={{ display: 'flex', flexDirection: 'column', gap: 8, margin: '8px 0 4px 12px' }}>
            {(['desktop', 'mobile'] as const).map((slot) => {
              const url = appearance[SLOT_FIELD[slot]];
              const busy = uploadingSlot === slot;
              return (
                <div key={slot} data-custom-image-slot={slot} style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                  <span style={{ fontSize: 13, minWidth: 100 }}>{slot === 'desktop' ? 'Desktop Image' : 'Mobile Image'}</span>
                  {url ? <span style={badgeStyle}>Set</span> : null}
                  {url ? <img src={url} alt="" style={{ width: 40, height: 28, objectFit: 'cover', borderRadius: 6 }} /> : null}
                  <button
                    type="button"
                    disabled={busy}
                    style={smallButton(busy)}
                    onClick={() => {
                      setSlotsOpen(false);
                      if (appearance.backgroundId !== 'custom_image') props.onUpdatePreference({ backgroundId: 'custom_image' });
                      props.onPickCustomImage(slot);
                    }}
                  >
                    {busy ? 'Uploading...' : url ? 'Replace' : 'Choose'}
                  </button>
                  {url ? (
                    <button type="button" disabled={busy} style={smallButton(busy)} onClick={() => props.onRemoveCustomImage(slot)}>
                      Remove
                    </button>
                  ) : null}
                </div>
              );
            })}
          </div>
        ) : null}
      </li>
    );
  };

  const categoryButton = (c: (typeof APPEARANCE_CATEGORIES)[number]) => (
    <button
      key={c.key}
      type="button"
      data-appearance-category={c.key}
      aria-pressed={c.key === category}
      onClick={() => setCategory(c.key)}
      style={narrow ? { ...smallButton(false), flex: 'none', borderRadius: 999, background: c.key === category ? THEME.accentDim : GLASS.input } : { ...optionRow(c.key === category, false), padding: '6px 10px' }}
    >
      {c.label}
    </button>
  );

  return (
    <section data-theme-section={title} aria-label={title}>
      <div data-settings-anchor="themes" style={panel}>
        <div style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between', gap: 12 }}>
          <div>
            <div style={heading}>{title}</div>
            <div style={{ ...small, marginTop: 4 }}>{hint}</div>
          </div>
          <button type="button" style={smallButton(false)} onClick={() => props.onApplyPreset('custom', THEME_PRESETS.default)}>
            Reset
          </button>
        </div>
        <div role="group" aria-label="Theme presets" style={{ display: 'flex', flexWrap: 'wrap', gap: 8, marginTop: 12 }}>
          {APP_THEME_OPTIONS.map((meta) => (
            <PresetCard
              key={meta.id}
              meta={meta}
              active={highlighted === meta.id}
              disabled={(meta.desktopOnly === true && !inHost) || !canAccessTheme(meta.id, tier, inHost)}
              onPress={() => (meta.id === 'custom' ? props.onPreviewTheme('custom') : props.onApplyPreset(meta.id, THEME_PRESETS[meta.id]))}
            />
          ))}
        </div>
      </div>
      <div style={panel}>
        {APPEARANCE_CATEGORIES.map((c) => (
          <span key={c.key} data-settings-anchor={c.key} aria-hidden="true" style={{ display: 'block', height: 0 }} />
        ))}
        {narrow ? <div style={heading}>CUSTOMIZE</div> : null}
        <div style={{ display: 'flex', flexDirection: narrow ? 'column' : 'row', gap: 12, marginTop: narrow ? 8 : 0 }}>
          <div
            role="group"
            aria-label="Appearance categories"
            style={narrow ? { display: 'flex', gap: 6, overflowX: 'auto', paddingBottom: 4 } : { width: 176, flex: 'none', display: 'flex', flexDirection: 'column', gap: 4, maxHeight: 400, overflowY: 'auto' }}
          >
            {APPEARANCE_CATEGORIES.map(categoryButton)}
          </div>
          <ul aria-label={current.label} style={{ flex: 1, minWidth: 0, margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 6, maxHeight: 400, overflowY: 'auto' }}>
            {current.options.map(renderOption)}
          </ul>
        </div>
      </div>
      {showProfileOptions ? (
        <div data-settings-anchor="options" style={{ ...panel, display: 'flex', flexDirection: 'column', gap: 10 }}>
          <div style={heading}>APPEARANCE SETTINGS</div>
          <Switch
            label="Sync Theme Across Devices"
            description="Use this appearance preference when theme sync is available on signed-in devices."
            checked={appearance.syncThemeAcrossDevices}
            onChange={(on) => props.onUpdatePreference({ syncThemeAcrossDevices: on })}
          />
          <Switch
            label="Show Theme On User Profile"
            description="Let your profile display your selected appearance."
            checked={appearance.showThemeOnProfile}
            onChange={(on) => props.onUpdatePreference({ showThemeOnProfile: on })}
          />
          <Switch
            label="Account Profiles Use My Appearance"
            description="Show account profile surfaces with your user-set appearance."
            checked={appearance.overrideAccountProfileAppearance}
            onChange={(on) => props.onUpdatePreference({ overrideAccountProfileAppearance: on })}
          />
        </div>
      ) : null}
      {props.children}
    </section>
  );
}
