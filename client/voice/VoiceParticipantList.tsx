// The users present in a voice channel, listed under its row; choosing one opens their profile.

import { setViewedUser } from '../people/viewedUser';
import { Avatar } from '../shell/panels/common';
import type { UpdatePlace } from '../shell/useShellPlace';
import { THEME } from '../theme/tokens';
import { useVoiceSession } from './voiceSession';

export function VoiceParticipantList({ channelId, updatePlace }: { channelId: string; updatePlace: UpdatePlace }) {
  const list = useVoiceSession().participants[channelId] ?? [];
  if (list.length === 0) return null;
  return (
    <ul data-voice-participants={channelId} aria-label="In voice" style={{ listStyle: 'none', margin: '0 8px 4px 34px', padding: 0 }}>
      {list.map((p) => (
        <li key={p.userId}>
          <button
            type="button"
            data-voice-participant={p.userId}
            style={{ display: 'flex', alignItems: 'center', gap: 6, width: '100%', border: 'none', background: 'transparent', color: THEME.subtext, fontSize: 12, padding: '3px 4px', cursor: 'pointer', borderRadius: 6, textAlign: 'left' }}
            onClick={() => {
              setViewedUser({ auth_id: p.userId, display_name: p.name, avatar_url: p.avatarUrl });
              updatePlace({ mainContentView: 'user-profile' });
            }}
          >
            <Avatar url={p.avatarUrl} name={p.name} size={20} />
            <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{p.name}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
