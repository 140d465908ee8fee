// Starting a group chat with one to seven friends; one chosen friend opens the direct conversation instead.

import { useCallback, useState } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { showAlert } from '../runtime/dialogs';
import type { UserProfile } from '../people/friendsModel';
import { fetchFriends } from '../people/friendsService';
import { groupChatToConversationItem, toDirectConversationListItem, type ConversationItem } from './conversationItems';

export const MAX_GROUP_MEMBERS = 7;
export const GROUP_NAME_MAX_LENGTH = 80;

/** Adds or removes a friend; adding is refused when seven are selected. */
export function toggleGroupMember(selected: readonly string[], authId: string): string[] {
  if (selected.includes(authId)) return selected.filter((id) => id !== authId);
  if (selected.length >= MAX_GROUP_MEMBERS) return [...selected];
  return [...selected, authId];
}

export function canCreateGroupChat(selected: readonly string[], submitting: boolean): boolean {
  return !submitting && selected.length >= 1 && selected.length <= MAX_GROUP_MEMBERS;
}

let backend: () => Promise<SupabaseClient> | SupabaseClient = loadBackend;
export function configureGroupChatCreation(options: { backend: () => Promise<SupabaseClient> | SupabaseClient }): void {
  backend = options.backend;
}

export function useGroupChatCreation({
  friends,
  fetchDMUsers,
  selectDM,
}: {
  friends: readonly UserProfile[];
  fetchDMUsers: () => Promise<void>;
  selectDM: (item: ConversationItem) => void;
}) {
  const [showCreateGroupChatModal, setShow] = useState(false);
  const [groupChatName, setGroupChatName] = useState('');
  const [selectedGroupMemberIds, setSelected] = useState<string[]>([]);
  const [createGroupChatSubmitting, setSubmitting] = useState(false);

  const reset = () => {
    setShow(false);
    setGroupChatName('');
    setSelected([]);
  };

  const openCreateGroupChatModal = useCallback(() => {
    void fetchFriends();
    setGroupChatName('');
    setSelected([]);
    setShow(true);
  }, []);

  const toggleGroupMemberId = useCallback((authId: string) => setSelected((current) => toggleGroupMember(current, authId)), []);

  const handleCreateGroupChat = async () => {
    if (createGroupChatSubmitting) return;
    if (selectedGroupMemberIds.length === 0) {
      showAlert('Select friends', 'Choose at least one friend for the group chat.');
      return;
    }
    setSubmitting(true);
    try {
      if (selectedGroupMemberIds.length === 1) {
        const friend = friends.find((f) => f.auth_id === selectedGroupMemberIds[0]);
        if (friend) {
          reset();
          selectDM(toDirectConversationListItem({ ...friend, is_friend: true }));
          return;
        }
      }
      const name = groupChatName.trim();
      const client = await backend();
      const { data, error } = await client.rpc('create_dm_group_chat', { p_member_ids: selectedGroupMemberIds, p_name: name || null });
      if (error) {
        showAlert("Couldn't create group", error.message);
        return;
      }
      const row = (Array.isArray(data) ? data[0] : data) as { id: number | string; name: string; created_at: string } | null;
      await fetchDMUsers();
      reset();
      if (row) selectDM(groupChatToConversationItem({ group_chat_id: String(row.id), name: row.name, created_at: row.created_at, member_count: selectedGroupMemberIds.length + 1 }));
    } catch (error) {
      showAlert("Couldn't create group", error instanceof Error ? error.message : String(error));
    } finally {
      setSubmitting(false);
    }
  };

  return {
    showCreateGroupChatModal,
    setShowCreateGroupChatModal: setShow,
    groupChatName,
    setGroupChatName,
    selectedGroupMemberIds,
    createGroupChatSubmitting,
    openCreateGroupChatModal,
    toggleGroupMemberId,
    handleCreateGroupChat,
  };
}
