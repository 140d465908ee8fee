// The server settings' Customization section: the server's published look, chosen with the theme catalogue's
// pieces and judged against the server's type. Every change publishes at once.

import { useState } from 'react';
import { backend } from '../../backend/client';
import { dialogs } from '../../runtime/dialogs';
import {
  ACCENT_OPTIONS,
  APP_THEME_OPTIONS,
  applyThemeCssVariables,
  normalizeAppearancePreferences,
  normalizeAppThemeId,
  THEME_PRESETS,
  useAppTheme,
  type AppearancePreferences,
} from '../../theme';
import { GLASS, THEME } from '../../theme/tokens';
import { serverThemeAvailable, serverThemeTier } from './serverLook';
import { checkServerImageSize, publishServerLook, serverImagePath, uploadServerImage, type SettingsContext } from '../serverAdmin';
import { buttonStyle, chipStyle, ui } from '../ui';

export function CustomizationSection({
  serverId,
  context,
  onPublished,
}: {
  serverId: string | number;
  context: SettingsContext;
  onPublished: (patch: Partial<SettingsContext>) => void;
}) {
  const mine = useAppTheme();
  const [themeId, setThemeId] = useState<string>(context.theme_enabled ? normalizeAppThemeId(context.theme_id) : 'default');
  const [prefs, setPrefs] = useState<AppearancePreferences>(normalizeAppearancePreferences(context.appearance_preferences));

  const publish = async (nextTheme: string, nextPrefs: AppearancePreferences) => {
    if (!serverThemeAvailable(nextTheme, context.server_type)) {
      const diamond = nextTheme === 'native_frosted' || nextTheme === 'clear';
      return dialogs.showAlert('Premium Theme', `This server theme unlocks on ${diamond ? 'Diamond' : 'Ruby'} Guild Tier.`);
    }
    const look = { theme_enabled: true, theme_id: nextTheme, appearance_preferences: nextPrefs as unknown as Record<string, unknown> };
    setThemeId(nextTheme);
    setPrefs(nextPrefs);
    onPublished(look);
    applyThemeCssVariables(nextTheme, nextPrefs);
    const { error } = await publishServerLook(backend, serverId, look);
    if (error) dialogs.showAlert('Error', error);
  };

  const [uploading, setUploading] = useState(false);
  const backgroundKey = (slot: 'desktop' | 'mobile') => (slot === 'desktop' ? 'customBackgroundDesktopUrl' : 'customBackgroundMobileUrl');
  const chooseBackground = (slot: 'desktop' | 'mobile') => {
    if (serverThemeTier(context.server_type) !== 'platinum') {
      return dialogs.showAlert('Diamond Guild Tier', 'Custom server background images unlock on Diamond Guild Tier.');
    }
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'image/*';
    input.onchange = () => {
      const file = input.files?.[0];
      if (file) void uploadBackground(slot, file);
    };
    input.click();
  };
  const uploadBackground = async (slot: 'desktop' | 'mobile', file: File) => {
    const refusal = checkServerImageSize('background', file.size);
    if (refusal) return dialogs.showAlert(refusal.title, refusal.message);
    setUploading(true);
    const { url, error } = await uploadServerImage(backend, serverImagePath(serverId, `background-${slot}`, file.type), file);
    setUploading(false);
    if (!url) return dialogs.showAlert('Error', error || 'Upload failed.');
    await publish('custom', { ...prefs, backgroundId: 'custom_image', [backgroundKey(slot)]: url });
  };

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16, maxWidth: 620 }}>
      <div>
        <h2 style={ui.title}>SERVER LOOK</h2>
        <p style={{ ...ui.subtitle, marginTop: 4 }}>Publish a visual theme for this server. Members choose whether to view it from their own Appearance settings.</p>
      </div>
      <div style={{ padding: 14, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}`, display: 'flex', flexDirection: 'column', gap: 12 }}>
        <span style={ui.label}>SERVER THEME</span>
        <span style={ui.hint}>Use the same controls as personal appearance, but save them as this server's published look.</span>
        <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
          {APP_THEME_OPTIONS.filter((t) => t.id !== 'custom').map((t) => (
            <button
              key={t.id}
              type="button"
              title={t.description}
              aria-pressed={themeId === t.id}
              style={{ ...chipStyle(themeId === t.id), opacity: serverThemeAvailable(t.id, context.server_type) ? 1 : 0.55 }}
              onClick={() => void publish(t.id, THEME_PRESETS[t.id as keyof typeof THEME_PRESETS] ? normalizeAppearancePreferences({ ...prefs, ...THEME_PRESETS[t.id as keyof typeof THEME_PRESETS] }) : prefs)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <span style={ui.label}>ACCENT</span>
        <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
          {ACCENT_OPTIONS.map((a) => (
            <button
              key={a.id}
              type="button"
              aria-label={a.label}
              aria-pressed={prefs.accentId === a.id}
              onClick={() => void publish('custom', { ...prefs, accentId: a.id })}
              style={{ width: 26, height: 26, borderRadius: 13, background: (a as { color?: string }).color, border: `2px solid ${prefs.accentId === a.id ? THEME.headerText : 'transparent'}`, cursor: 'pointer' }}
            />
          ))}
        </div>
      </div>
      {(['desktop', 'mobile'] as const).map((slot) => (
        <div key={slot} style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <span style={{ ...ui.label, width: 170 }}>{slot === 'desktop' ? 'DESKTOP BACKGROUND' : 'MOBILE BACKGROUND'}</span>
          <button type="button" disabled={uploading} style={buttonStyle('secondary', uploading)} onClick={() => chooseBackground(slot)}>Choose Image</button>
          {prefs[backgroundKey(slot)] ? (
            <button type="button" disabled={uploading} style={buttonStyle('ghost', uploading)} onClick={() => void publish('custom', { ...prefs, [backgroundKey(slot)]: null })}>
              Remove
            </button>
          ) : null}
        </div>
      ))}
      <button type="button" style={{ ...buttonStyle('secondary'), alignSelf: 'flex-start' }} onClick={() => void publish(mine.themeId, mine.appearancePreferences)}>
        Use My Current Look
      </button>
    </div>
  );
}
