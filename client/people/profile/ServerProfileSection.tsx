// "SERVER DISPLAY NAME": the user's name in one server, overriding the global display name there.

import { useEffect, useState } from 'react';
import { containsHtmlLikeMarkup, getHtmlLikeMarkupMessage } from '../../accounts/contentChecks';
import { dialogs } from '../../runtime/dialogs';
import { useShellUser } from '../../runtime/shellUser';
import { useShellData } from '../../shell/shellData';
import { THEME } from '../../theme/tokens';
import { setLocalServerNickname } from './nicknames';
import { loadServerProfile, saveServerProfile } from './profileService';
import { Block, Field, fieldStyle, primaryButton, SettingsHeading } from './settingsUi';

export function ServerProfileSection({ selectedServerId }: { selectedServerId?: string | number | null }) {
  const { currentUser } = useShellUser();
  const { servers } = useShellData();
  const [serverId, setServerId] = useState<string>(selectedServerId != null ? String(selectedServerId) : servers[0] ? String(servers[0].id) : '');
  const [enabled, setEnabled] = useState(false);
  const [nickname, setNickname] = useState('');
  const [busy, setBusy] = useState(false);
  const userId = currentUser?.id ?? null;

  useEffect(() => {
    if (!serverId && servers[0]) setServerId(String(servers[0].id));
  }, [servers, serverId]);

  useEffect(() => {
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

  if (!servers.length) return null;
  const server = servers.find((s) => String(s.id) === serverId);
  const serverName = server ? server.display_name || server.name : '';

  const save = async () => {
    if (!userId || !serverId) return;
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
    <section data-settings-section="server-profile" aria-label="Server profile">
      <SettingsHeading>SERVER</SettingsHeading>
      <Block title="SERVER DISPLAY NAME">
        <select aria-label="Server" value={serverId} onChange={(e) => setServerId(e.currentTarget.value)} style={{ ...fieldStyle, width: '100%' }}>
          {servers.map((s) => (
            <option key={String(s.id)} value={String(s.id)}>{s.display_name || s.name}</option>
          ))}
        </select>
        <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', margin: '10px 0', color: THEME.text, fontSize: 14 }}>
          <span>{`Override your display name in ${serverName}.`}</span>
          <input type="checkbox" role="switch" aria-label="Override display name" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
        </label>
        <Field label="Server nickname" hint="Leave blank to use your global display name in this server.">
          <input aria-label="Server nickname" value={nickname} maxLength={32} disabled={!enabled} onChange={(e) => setNickname(e.currentTarget.value)} style={fieldStyle} />
        </Field>
        <button type="button" style={primaryButton} disabled={busy} onClick={() => void save()}>Save</button>
      </Block>
    </section>
  );
}
