// The user's appearance tab: the theme section on the user's own theme, custom background uploads and the
// appearance source switch.

import { useCallback, useState } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { imageUploadType } from '../people/profile/profileModel';
import { showAlert } from '../runtime/dialogs';
import { useShellUser } from '../runtime/shellUser';
import { Switch } from '../servers/ui';
import { useAppTheme } from './AppThemeProvider';
import { changeServerAppearancePreference, useServerAppearanceSwitch } from './appearanceSession';
import type { PresetFields } from './catalog';
import { hasThemeTier, themeRefusal } from './themeGates';
import { SLOT_FIELD, ThemeSection, type BackgroundSlot } from './ThemeSection';
import { GLASS, THEME } from './tokens';

export const CUSTOM_BACKGROUND_MAX_BYTES = 8_388_608;
const PICKABLE_TYPES = 'image/png,image/jpeg,image/webp';

/** The object path of a custom background: the user's own folder in "avatars". */
export function customBackgroundPath(userId: string, slot: BackgroundSlot, mimeType: string | null | undefined, now = Date.now()): string {
  return `${userId}/backgrounds/${slot}-${now}.${imageUploadType(mimeType).extension}`;
}

/** The selection gate: alerts and returns false for a theme the user may not choose. */
export function useThemePreview(
  tier: unknown,
  alert: (title: string, message: string) => void,
  setThemeSelection: (id: string) => void,
  setThemePreview: (id: string) => void,
): (id: string) => boolean {
  return useCallback(
    (id: string) => {
      const refusal = themeRefusal(id, tier);
      if (refusal) {
        alert(refusal.title, refusal.message);
        return false;
      }
      setThemeSelection(id);
      setThemePreview(id);
      return true;
    },
    [tier, alert, setThemeSelection, setThemePreview],
  );
}

/** Lets the user pick one image file; resolves to null when the chooser is closed without one. */
function pickImageFile(): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = PICKABLE_TYPES;
    input.addEventListener('change', () => resolve(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => resolve(null), { once: true });
    input.click();
  });
}

export function AppearanceSettings() {
  const { currentUser } = useShellUser();
  const theme = useAppTheme();
  const { themeId, appearancePreferences, setThemePreview, setAppearancePreferences, updateCustomAppearancePreferences } = theme;
  const tier = currentUser?.tier;
  const [, setSelection] = useState<string>(themeId);
  const [uploadingSlot, setUploadingSlot] = useState<BackgroundSlot | null>(null);
  const select = useThemePreview(tier, showAlert, setSelection, setThemePreview);
  const useServerTheme = useServerAppearanceSwitch();

  const applyPreset = (id: string, preset: PresetFields) => {
    if (!select(id)) return;
    if (id === 'custom') updateCustomAppearancePreferences(preset);
    else setAppearancePreferences(preset);
  };

  const pickCustomImage = async (slot: BackgroundSlot) => {
    if (!hasThemeTier(tier, 'platinum')) return showAlert('Platinum Feature', 'Custom background images unlock on Platinum.');
    const userId = currentUser?.id;
    if (!userId) return showAlert('Error', 'Your account is not ready yet. Please try again.');
    try {
      const file = await pickImageFile();
      if (!file) return;
      if (file.size > CUSTOM_BACKGROUND_MAX_BYTES) return showAlert('Too Large', 'Background images must be under 8MB.');
      const { contentType } = imageUploadType(file.type);
      const path = customBackgroundPath(userId, slot, file.type);
      setUploadingSlot(slot);
      const bucket = (await loadBackend()).storage.from('avatars');
      const { error } = await bucket.upload(path, file, { contentType, upsert: true });
      if (error) return showAlert('Error', error.message || "Couldn't upload that background.");
      const url = bucket.getPublicUrl(path).data.publicUrl;
      updateCustomAppearancePreferences({ backgroundId: 'custom_image', [SLOT_FIELD[slot]]: url });
    } catch (error) {
      showAlert('Error', (error as { message?: string } | null)?.message || "Couldn't upload that background.");
    } finally {
      setUploadingSlot(null);
    }
  };

  return (
    <div data-settings-section="appearance">
      <ThemeSection
        themeId={themeId}
        appearance={appearancePreferences}
        tier={tier}
        uploadingSlot={uploadingSlot}
        onPreviewTheme={(id) => void select(id)}
        onApplyPreset={applyPreset}
        onPickCustomImage={(slot) => void pickCustomImage(slot)}
        onRemoveCustomImage={(slot) => updateCustomAppearancePreferences({ [SLOT_FIELD[slot]]: null })}
        onUpdatePreference={(partial) => updateCustomAppearancePreferences(partial)}
      >
        <div data-settings-anchor="appearance-source" style={{ margin: '10px 0', padding: 14, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}` }}>
          <div style={{ color: THEME.textMuted, fontSize: 12, fontWeight: 800, letterSpacing: 0.4, marginBottom: 8 }}>APPEARANCE SOURCE</div>
          <Switch
            label="Use Server Appearance"
            description="On the Servers tab only, match the selected server's published look when it has a theme. Turn off to always use your personal appearance below (Profile, DMs, Feed, and theme picker)."
            checked={useServerTheme}
            onChange={(on) => void changeServerAppearancePreference(on)}
          />
        </div>
      </ThemeSection>
    </div>
  );
}
