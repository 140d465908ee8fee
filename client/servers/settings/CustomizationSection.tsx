// The server settings' Customization section: the server's published look, chosen with the user's theme section
// and judged against the server's type. Every change publishes at once.

import { useState } from 'react';
import { backend } from '../../backend/client';
import { dialogs } from '../../runtime/dialogs';
import {
  applyThemeCssVariables,
  normalizeAppearancePreferences,
  normalizeAppThemeId,
  useAppTheme,
  type AppearancePreferences,
} from '../../theme';
import { SLOT_FIELD, ThemeSection, type BackgroundSlot } from '../../theme/ThemeSection';
import { serverThemeAvailable, serverThemeTier } from './serverLook';
import { checkServerImageSize, publishServerLook, serverImagePath, uploadServerImage, type SettingsContext } from '../serverAdmin';
import { buttonStyle, ui } from '../ui';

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

  const [uploadingSlot, setUploadingSlot] = useState<BackgroundSlot | null>(null);
  const chooseBackground = (slot: BackgroundSlot) => {
    if (serverThemeTier(context.server_type) !== 'platinum') {
      return dialogs.showAlert('Diamond Guild Tier', 'Custom server background images unlock on Diamond Guild Tier.');
    }
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'image/png,image/jpeg,image/webp';
    input.onchange = () => {
      const file = input.files?.[0];
      if (file) void uploadBackground(slot, file);
    };
    input.click();
  };
  const uploadBackground = async (slot: BackgroundSlot, file: File) => {
    const refusal = checkServerImageSize('background', file.size);
    if (refusal) return dialogs.showAlert(refusal.title, refusal.message);
    setUploadingSlot(slot);
    const { url, error } = await uploadServerImage(backend, serverImagePath(serverId, `background-${slot}`, file.type), file);
    setUploadingSlot(null);
    if (!url) return dialogs.showAlert('Error', error || 'Upload failed.');
    await publish('custom', { ...prefs, backgroundId: 'custom_image', [SLOT_FIELD[slot]]: url });
  };

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16, maxWidth: 620 }}>
      <div>
        <h2 style={ui.title}>SERVER LOOK</h2>
        <p style={{ ...ui.subtitle, marginTop: 4 }}>Publish a visual theme for this server. Members choose whether to view it from their own Appearance settings.</p>
      </div>
      <ThemeSection
        title="SERVER THEME"
        hint="Use the same controls as personal appearance, but save them as this server's published look."
        showProfileOptions={false}
        themeId={themeId}
        appearance={prefs}
        tier={serverThemeTier(context.server_type)}
        uploadingSlot={uploadingSlot}
        onPreviewTheme={(id) => void publish(id, prefs)}
        onApplyPreset={(id, preset) => void publish(id, normalizeAppearancePreferences({ ...prefs, ...preset }))}
        onPickCustomImage={chooseBackground}
        onRemoveCustomImage={(slot) => void publish('custom', { ...prefs, [SLOT_FIELD[slot]]: null })}
        onUpdatePreference={(partial) => void publish('custom', normalizeAppearancePreferences({ ...prefs, ...partial }))}
      />
      <button type="button" style={{ ...buttonStyle('secondary'), alignSelf: 'flex-start' }} onClick={() => void publish(mine.themeId, mine.appearancePreferences)}>
        Use My Current Look
      </button>
    </div>
  );
}
