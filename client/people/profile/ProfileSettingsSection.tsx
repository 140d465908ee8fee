// Profile editing in the user settings: images (cropped with the image editor), username, display name,
// bio; content preferences (age range, adult content) and e-mail updates.

import { useEffect, useRef, useState } from 'react';
import { dialogs } from '../../runtime/dialogs';
import { useShellUser, type CurrentUser } from '../../runtime/shellUser';
import { GLASS, THEME } from '../../theme/tokens';
import { ImageCropEditor, type EditedImage, type ImageSource } from '../../media/ImageCropEditor';
import { IMAGE_TOO_LARGE_MESSAGES, isImageTooLarge, type ImageCropKind } from '../../media/imageCrop';
import { Avatar } from '../../shell/panels/common';
import { marketingUpdate, usernameCooldownDays, usernameLockText } from './profileModel';
import { fetchProfileData, saveProfile, updateOwnColumns, uploadProfileImage } from './profileService';
import { Block, Field, fieldStyle, primaryButton, secondaryButton, SettingsHeading } from './settingsUi';

type Row = Record<string, any>;

function useOwnProfile() {
  const { currentUser, setCurrentUser } = useShellUser();
  const [account, setAccount] = useState<Row | null>(null);
  const refreshUser = async () => {
    const row = await fetchProfileData();
    if (!row) return null;
    setAccount(row);
    if (currentUser) setCurrentUser({ ...currentUser, ...row, id: currentUser.id } as CurrentUser);
    return row;
  };
  useEffect(() => {
    if (currentUser?.id) void refreshUser();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentUser?.id]);
  return { account, setAccount, refreshUser };
}

export function ProfileSettingsSection() {
  const { account, refreshUser } = useOwnProfile();
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [bio, setBio] = useState('');
  const [saving, setSaving] = useState(false);
  const [lockDays, setLockDays] = useState(0);
  const [editor, setEditor] = useState<{ kind: ImageCropKind; source: ImageSource } | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const pickKind = useRef<ImageCropKind>('avatar');

  useEffect(() => {
    if (!account) return;
    setUsername(account.username ?? '');
    setDisplayName(account.display_name ?? '');
    setBio(account.bio ?? '');
    setLockDays(usernameCooldownDays(account.username_updated_at));
  }, [account?.auth_id, account?.username, account?.display_name, account?.bio, account?.username_updated_at]);

  const pick = (kind: ImageCropKind) => {
    pickKind.current = kind;
    if (fileInput.current) {
      fileInput.current.value = '';
      fileInput.current.click();
    }
  };

  const onPicked = (file: File | undefined) => {
    if (!file) return;
    const kind = pickKind.current;
    if (isImageTooLarge(kind, file.size)) {
      dialogs.showAlert('Too Large', IMAGE_TOO_LARGE_MESSAGES[kind]);
      return;
    }
    setEditor({ kind, source: { uri: URL.createObjectURL(file), mimeType: file.type } });
  };

  const closeEditor = () => {
    if (editor) URL.revokeObjectURL(editor.source.uri);
    setEditor(null);
  };

  const onConfirm = async (image: EditedImage) => {
    if (!account || !editor) throw new Error('Your account is not ready yet. Please try again.');
    try {
      await uploadProfileImage(account, editor.kind, image);
      await refreshUser();
      closeEditor();
    } finally {
      if (image.uri.startsWith('blob:')) URL.revokeObjectURL(image.uri);
    }
  };

  return (
    <section data-settings-section="profile" aria-label="Profile">
      <SettingsHeading>Profile</SettingsHeading>
      <Block title="PROFILE">
        <div data-profile-banner style={{ height: 96, borderRadius: 10, background: account?.banner_url ? `center / cover no-repeat url("${encodeURI(account.banner_url)}")` : GLASS.tint, marginBottom: 10 }} />
        <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          <Avatar url={account?.avatar_url ?? null} name={account?.display_name || account?.username || ''} size={64} />
          <button type="button" style={secondaryButton} onClick={() => pick('avatar')}>Change Avatar</button>
          <button type="button" style={secondaryButton} onClick={() => pick('banner')}>Change Banner</button>
          <input ref={fileInput} type="file" accept="image/*" aria-label="Choose image" data-profile-image-input style={{ display: 'none' }} onChange={(e) => onPicked(e.currentTarget.files?.[0])} />
        </div>
        <Field label="Username" hint={lockDays > 0 ? usernameLockText(lockDays) : undefined}>
          <input aria-label="Username" value={username} maxLength={20} disabled={lockDays > 0} onChange={(e) => setUsername(e.currentTarget.value)} style={fieldStyle} />
        </Field>
        <Field label="Display Name">
          <input aria-label="Display Name" value={displayName} maxLength={32} onChange={(e) => setDisplayName(e.currentTarget.value)} style={fieldStyle} />
        </Field>
        <Field label="Bio">
          <textarea aria-label="Bio" value={bio} maxLength={190} onChange={(e) => setBio(e.currentTarget.value)} style={{ ...fieldStyle, height: 72, padding: 8, resize: 'vertical' }} />
        </Field>
        <button
          type="button"
          style={primaryButton}
          disabled={saving}
          onClick={async () => {
            setSaving(true);
            try {
              const saved = await saveProfile(account, { username, displayName, bio }, dialogs.showAlert);
              if (saved) {
                await refreshUser();
                if (saved.username !== account?.username) setLockDays(usernameCooldownDays(new Date().toISOString()));
              }
            } finally {
              setSaving(false);
            }
          }}
        >
          {saving ? 'Saving...' : 'Save Changes'}
        </button>
      </Block>
      {editor ? <ImageCropEditor kind={editor.kind} source={editor.source} visible onCancel={closeEditor} onConfirm={onConfirm} /> : null}
    </section>
  );
}

function Switch({ label, description, checked, disabled, onChange }: { label: string; description: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, margin: '6px 0', opacity: disabled ? 0.6 : 1 }}>
      <span>
        <span style={{ display: 'block', color: THEME.text, fontSize: 14 }}>{label}</span>
        <span style={{ display: 'block', color: THEME.subtext, fontSize: 12 }}>{description}</span>
      </span>
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
    </label>
  );
}

/** Age range and adult content. */
export function ContentSafetySection() {
  const { account, refreshUser } = useOwnProfile();
  if (!account) return null;
  const age = account.age_range as string | null;
  const write = async (columns: Row) => {
    if (await updateOwnColumns(account.auth_id, columns, dialogs.showAlert)) await refreshUser();
  };
  return (
    <section data-settings-section="content" aria-label="Content and safety">
      <Block title="AGE RANGE">
        <div style={{ color: THEME.subtext, fontSize: 12, marginBottom: 6 }}>Controls which features are available to you.</div>
        <div role="radiogroup" aria-label="AGE RANGE" style={{ display: 'flex', gap: 8 }}>
          {([['13_17', '13-17'], ['18_plus', '18+']] as const).map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={age === value}
              style={{ ...secondaryButton, borderColor: age === value ? THEME.accent : undefined }}
              onClick={() => void write(value === '13_17' ? { age_range: value, nsfw_enabled: false } : { age_range: value, nsfw_enabled: !!account.nsfw_enabled })}
            >
              {label}
            </button>
          ))}
        </div>
        <div data-settings-anchor="nsfw">
          {age === '18_plus' ? (
            <Switch label="NSFW Content" description="Show adult content where available." checked={!!account.nsfw_enabled} onChange={(on) => void write({ nsfw_enabled: on })} />
          ) : age === '13_17' ? (
            <Switch label="NSFW Content" description="Not available for 13-17 accounts." checked={false} disabled onChange={() => {}} />
          ) : null}
        </div>
      </Block>
    </section>
  );
}

/** E-mail updates. */
export function MarketingSection() {
  const { account, refreshUser } = useOwnProfile();
  const [marketing, setMarketing] = useState<boolean>(!!account?.marketing_emails_enabled);
  useEffect(() => setMarketing(!!account?.marketing_emails_enabled), [account?.marketing_emails_enabled]);
  if (!account) return null;
  return (
    <section data-settings-section="marketing" aria-label="Marketing">
      <Block title="EMAIL UPDATES">
        <Switch
          label="Product updates and offers"
          description="Occasional Halvane news, launches, and promotional emails. You can turn this off anytime."
          checked={marketing}
          onChange={async (on) => {
            setMarketing(on);
            if (!(await updateOwnColumns(account.auth_id, marketingUpdate(account, on), dialogs.showAlert))) setMarketing(!on);
            else await refreshUser();
          }}
        />
      </Block>
    </section>
  );
}
