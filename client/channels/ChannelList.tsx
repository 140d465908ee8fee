// The shell's channel list of the selected server: text, voice and forum sections, the create dialog behind
// each section's "+", and the context-menu marks of the rows.

import { useEffect, useState } from 'react';
import { useShellUser } from '../runtime/shellUser';
import { THEME } from '../theme/tokens';
import { CONTEXT_MENU_ATTRIBUTE } from '../shell/Popup';
import { badgeText, useShellData } from '../shell/shellData';
import { EmptyText, SectionLabel, iconButtonStyle, rowButtonStyle } from '../shell/panels/common';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { CreateChannelDialog } from './CreateChannelDialog';
import {
  CHANNEL_SECTIONS,
  canCreateChannels,
  normalizeChannelType,
  type ChannelRecord,
  type ChannelType,
} from './channelModel';
import { fetchChannels, onChannelsChanged, prepareSelectedChannelForMls, useChannelsState } from './channelService';
import { VoiceParticipantList } from '../voice/VoiceParticipantList';
import { ownVoiceEntry } from '../voice/VoiceShell';
import { selectVoiceChannel } from '../voice/voiceSession';

export const CHANNEL_ICONS: Record<ChannelType, string> = { text: '#', voice: '📻', forum: '💬' };

/**
 * Loads the selected server's channels, again when the user's membership of it changes (a previewer who joins
 * may now use them), and whenever the settings editor changes them.
 */
export function useServerChannels(serverId: string | number | null | undefined, member: boolean): void {
  useEffect(() => {
    if (serverId == null || serverId === '') return;
    void fetchChannels(serverId);
    return onChannelsChanged((changed) => {
      if (changed === String(serverId)) void fetchChannels(serverId);
    });
  }, [serverId, member]);
}

const createRequests = new Set<(type: ChannelType) => void>();

/** Opens the shell's create-channel dialog with the type ("text" by default), as the server menu does. */
export function openCreateChannelModal(type: ChannelType = 'text'): void {
  for (const open of createRequests) open(type);
}

export function ChannelList({
  place,
  updatePlace,
  serverName,
}: {
  place: ShellPlace;
  updatePlace: UpdatePlace;
  serverName: string;
}) {
  const { currentUser } = useShellUser();
  const channelsState = useChannelsState();
  const serverId = place.selectedServerId;
  const { servers, channelUnread: unread } = useShellData();
  useServerChannels(serverId, servers.some((s) => String(s.id) === String(serverId)));
  const [dialogType, setDialogType] = useState<ChannelType | null>(null);
  useEffect(() => {
    createRequests.add(setDialogType);
    return () => void createRequests.delete(setDialogType);
  }, []);

  const current = channelsState.serverId === String(serverId) ? channelsState : null;
  const channels: ChannelRecord[] = current?.channels ?? [];
  const mayCreate = canCreateChannels(current?.role);

  const select = (channel: ChannelRecord) => {
    updatePlace({ selectedChannelId: channel.id, serverFeedView: false, mainContentView: 'default' });
    if (currentUser?.id && serverId != null && channel.can_access !== false) {
      prepareSelectedChannelForMls(currentUser.id, serverId, channel.id);
      if (normalizeChannelType(channel.type) === 'voice') selectVoiceChannel(channel, serverId, ownVoiceEntry(currentUser));
    }
  };

  const afterCreate = (created: ChannelRecord | null, list: ChannelRecord[]) => {
    if (created && normalizeChannelType(created.type) === 'text') select(created);
    else if (place.selectedChannelId == null && list.length > 0) select(list[0]);
  };

  return (
    <div data-channel-list>
      {CHANNEL_SECTIONS.map((section) => {
        const items = channels.filter((c) => normalizeChannelType(c.type) === section.type);
        return (
          <section key={section.type} aria-label={section.title} data-channel-section={section.type}>
            <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', paddingRight: 8 }}>
              <SectionLabel>{section.title}</SectionLabel>
              {mayCreate ? (
                <button
                  type="button"
                  aria-label={`Create ${section.type} channel`}
                  title="Create Channel"
                  style={{ ...iconButtonStyle, width: 24, height: 24, marginTop: 6 }}
                  onClick={() => setDialogType(section.type)}
                >
                  +
                </button>
              ) : null}
            </div>
            {items.length === 0 ? (
              <EmptyText>{`No ${section.type} channels yet`}</EmptyText>
            ) : (
              items.map((channel) => {
                const selected = String(place.selectedChannelId) === String(channel.id);
                const count = unread[String(channel.id)] ?? 0;
                return (
                  <div key={channel.id}>
                  <button
                    type="button"
                    {...{ [CONTEXT_MENU_ATTRIBUTE]: 'channel', 'data-halvane-channel-id': String(channel.id) }}
                    data-can-access={channel.can_access === false ? 'false' : 'true'}
                    aria-current={selected ? 'page' : undefined}
                    style={rowButtonStyle(selected)}
                    onClick={() => select(channel)}
                  >
                    <span aria-hidden="true" style={{ color: THEME.textMuted, width: 18, textAlign: 'center' }}>
                      {CHANNEL_ICONS[section.type]}
                    </span>
                    <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{channel.name}</span>
                    {!selected && count > 0 ? (
                      <span
                        aria-label={`${count} unread`}
                        style={{ minWidth: 18, padding: '0 6px', borderRadius: 9, background: THEME.danger, color: THEME.headerText, fontSize: 11, fontWeight: 800, textAlign: 'center' }}
                      >
                        {badgeText(count)}
                      </span>
                    ) : null}
                  </button>
                  {section.type === 'voice' ? <VoiceParticipantList channelId={String(channel.id)} updatePlace={updatePlace} /> : null}
                  </div>
                );
              })
            )}
          </section>
        );
      })}
      {dialogType ? (
        <CreateChannelDialog
          serverId={serverId}
          serverName={serverName}
          initialType={dialogType}
          onClose={() => setDialogType(null)}
          onCreated={afterCreate}
        />
      ) : null}
    </div>
  );
}
