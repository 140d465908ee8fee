// "SERVER DISPLAY NAME": the user's name in one server, overriding the global display name there.

import { useEffect, useState } from 'react';
import { containsHtmlLikeMarkup, getHtmlLikeMarkupMessage } from '../../accounts/contentChecks';
import { dialogs } from '../../runtime/dialogs';
import { useShellUser } from '../../runtime/shellUser';
import { useShellData } from '../../shell/shellData';
import { THEME } from '../../theme/tokens';
import { setLocalServerNickname } from './nicknames';
import { loadServerProfile, saveServerProfile } from './profileService';
import { Block, Field, fieldStyle, primaryButton } from './settingsUi';

/** The per-server profile of one server, chosen by the host screen. */
export function ServerProfileSection({ serverId }: { serverId: string }) {
  const { currentUser } = useShellUser();
  const { servers } = useShellData();
  const [enabled, setEnabled] = useState(false);
  const [nickname, setNickname] = useState('');
  const [busy, setBusy] = useState(false);
  const userId = currentUser?.id ?? null;

  useEffect(() => {
    setEnabled(false);
    setNickname('');
    if (!serverId || !userId) return;
    let active = true;
    void loadServerProfile(serverId, userId).then((p) => {
      if (!active) return;
      setEnabled(p.enabled);
      setNickname(p.nickname);
    });
    return () => {
      active = false;
    };
  }, [serverId, userId]);

  const server = servers.find((s) => String(s.id) === serverId);
  if (!server) return null;
  const serverName = server.display_name || server.name;

  const save = async () => {
    if (!userId) return;
    if (enabled && containsHtmlLikeMarkup(nickname.trim())) {
      dialogs.showAlert('Error', getHtmlLikeMarkupMessage('Server nickname'));
      return;
    }
    setBusy(true);
    try {
      const result = await saveServerProfile(serverId, userId, enabled, nickname);
      if (result.error) {
        dialogs.showAlert('Error', result.error);
        return;
      }
      if (!enabled) setNickname('');
      setLocalServerNickname(serverId, userId, result.nickname);
      dialogs.showAlert('Saved', 'Your server profile was updated.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <section data-settings-section="server-profile" data-server-id={serverId} aria-label="Server profile">
      <Block title="Use Server Profile">
        <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, color: THEME.text, fontSize: 14 }}>
          <span>{`Override your display name in ${serverName}.`}</span>
          <input type="checkbox" role="switch" aria-label="Use Server Profile" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
        </label>
        {enabled ? (
          <Field label="SERVER DISPLAY NAME" hint="Leave blank to use your global display name in this server.">
            <input
              aria-label="SERVER DISPLAY NAME"
              placeholder="How people in this server see you"
              value={nickname}
              maxLength={32}
              onChange={(e) => setNickname(e.currentTarget.value)}
              style={fieldStyle}
            />
          </Field>
        ) : null}
        <button type="button" style={{ ...primaryButton, marginTop: 10 }} disabled={busy} onClick={() => void save()}>
          {busy ? 'Saving...' : 'Save Server Profile'}
        </button>
      </Block>
    </section>
  );
}
