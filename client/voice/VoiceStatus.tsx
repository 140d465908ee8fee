// The voice status row of the user bar, shown while a room is joined.

import { useShellData } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import { VoiceStatusRow } from './UserBarAudio';
import { isDmRoomName } from './voiceModel';
import { leaveRoom, setCallExpanded, setCameraEnabled, useVoiceSession } from './voiceSession';

export function VoiceStatus({ updatePlace }: { updatePlace: UpdatePlace }) {
  const session = useVoiceSession();
  const { servers } = useShellData();
  const active = session.active;
  if (!active || session.joined?.roomName !== active.roomName) return null;
  const isCall = isDmRoomName(active.roomName);
  const server = servers.find((s) => String(s.id) === String(active.serverId));
  return (
    <VoiceStatusRow
      roomLabel={active.roomLabel}
      isCall={isCall}
      serverName={server ? server.display_name || server.name : null}
      count={session.participants[active.roomName]?.length ?? 0}
      cameraEnabled={session.cameraEnabled}
      onOpen={() =>
        isCall
          ? setCallExpanded(true)
          : updatePlace({ mode: 'servers', selectedServerId: active.serverId, selectedChannelId: Number(active.roomName), mainContentView: 'default', serverFeedView: false })
      }
      onLeave={leaveRoom}
      onToggleCamera={() => setCameraEnabled(!session.cameraEnabled)}
    />
  );
}
