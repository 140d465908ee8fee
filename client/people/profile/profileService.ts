// Profile data on the Backend: the own row, saving the profile, profile images in "avatars", per-server
// display names, follows and the data of a viewed profile.

import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../../backend/loadBackend';
import type { EditedImage } from '../../media/ImageCropEditor';
import type { ImageCropKind } from '../../media/imageCrop';
import { avatarObjectOf, imageObjectPath, imageUploadType, profileInputError, usernameCooldownDays, type ProfileInput } from './profileModel';
import { nicknameOfRow } from './nicknames';

type Row = Record<string, any>;
type Alert = (title: string, message: string) => void;

function messageOf(error: unknown, fallback: string): string {
  const m = error && typeof error === 'object' ? (error as { message?: unknown }).message : null;
  return typeof m === 'string' && m ? m : fallback;
}

/** `fetchProfileData`: the signed-in user's whole row. */
export async function fetchProfileData(client?: SupabaseClient): Promise<Row | null> {
  const c = client ?? (await loadBackend());
  const { data: auth } = await c.auth.getUser();
  const id = auth?.user?.id;
  if (!id) return null;
  const { data, error } = await c.from('users').select('*').eq('auth_id', id).single();
  return error ? null : (data as Row);
}

/** Saves display name and bio (and a changed username). Returns the saved row's fields, or null. */
export async function saveProfile(
  account: Row | null,
  input: ProfileInput,
  alert: Alert,
  now = Date.now(),
): Promise<Row | null> {
  if (!account?.auth_id) {
    alert('Error', 'Your account is not ready yet. Please try again.');
    return null;
  }
  const problem = profileInputError(input);
  if (problem) {
    alert('Error', problem);
    return null;
  }
  try {
    const client = await loadBackend();
    const username = input.username.trim();
    const update: Row = { display_name: input.displayName.trim() || null, bio: input.bio.trim() || null };
    if (username !== account.username) {
      const days = usernameCooldownDays(account.username_updated_at, now);
      if (days > 0) {
        alert('Error', `You can change your username in ${days} days.`);
        return null;
      }
      // Other users' rows are not readable; the Backend answers whether the name is in use (ignoring case,
      // so a change of the own name's case needs no check).
      const sameName = username.toLowerCase() === String(account.username ?? '').toLowerCase();
      const taken = sameName ? { data: false, error: null } : await client.rpc('signup_username_in_use', { p_username: username });
      if (taken.error) {
        alert('Error', messageOf(taken.error, "Couldn't save your profile."));
        return null;
      }
      if (taken.data === true) {
        alert('Error', 'That username is already taken.');
        return null;
      }
      update.username = username;
      update.username_updated_at = new Date(now).toISOString();
    }
    const { error } = await client.from('users').update(update).eq('auth_id', account.auth_id);
    if (error) {
      alert('Error', messageOf(error, "Couldn't save your profile."));
      return null;
    }
    alert('Saved', 'Your profile changes were saved.');
    return (await fetchProfileData(client)) ?? { ...account, ...update };
  } catch (error) {
    alert('Error', messageOf(error, "Couldn't save your profile."));
    return null;
  }
}

/** Uploads an edited avatar or banner and stores its address; throws with the editor's error text. */
export async function uploadProfileImage(account: Row, kind: ImageCropKind, image: EditedImage): Promise<string> {
  const client = await loadBackend();
  const { extension, contentType } = imageUploadType(image.mimeType);
  const path = imageObjectPath(kind, account.auth_id, extension);
  const column = kind === 'banner' ? 'banner_url' : 'avatar_url';
  const old = avatarObjectOf(account[column]);
  if (old) await client.storage.from('avatars').remove([old]);
  const bytes = image.blob ?? (await (await fetch(image.uri)).blob());
  const uploaded = await client.storage.from('avatars').upload(path, bytes, { contentType, upsert: true });
  if (uploaded.error) throw new Error(messageOf(uploaded.error, "Couldn't upload that image."));
  const url = client.storage.from('avatars').getPublicUrl(path).data.publicUrl;
  const { error } = await client.from('users').update({ [column]: url }).eq('auth_id', account.auth_id);
  if (error) throw new Error(messageOf(error, "Couldn't upload that image."));
  return url;
}

/** Updates own preference columns; returns whether it worked (an error is shown). */
export async function updateOwnColumns(authId: string, columns: Row, alert: Alert): Promise<boolean> {
  const client = await loadBackend();
  const { error } = await client.from('users').update(columns).eq('auth_id', authId);
  if (error) {
    alert('Error', messageOf(error, 'Could not save.'));
    return false;
  }
  return true;
}

// --- Per-server display name --------------------------------------------------------------------------------

export async function loadServerProfile(serverId: string | number, userId: string): Promise<{ nickname: string; enabled: boolean }> {
  const client = await loadBackend();
  const full = await client.from('server_nicknames').select('nickname, enabled').eq('server_id', serverId).eq('user_id', userId).maybeSingle();
  if (!full.error) {
    const row = full.data as Row | null;
    return { nickname: row?.nickname ?? '', enabled: row ? (typeof row.enabled === 'boolean' ? row.enabled : !!row.nickname) : false };
  }
  const bare = await client.from('server_nicknames').select('nickname').eq('server_id', serverId).eq('user_id', userId).maybeSingle();
  if (bare.error) {
    console.warn('[Profile] Failed to load server profile', bare.error);
    return { nickname: '', enabled: false };
  }
  const name = (bare.data as Row | null)?.nickname ?? '';
  return { nickname: name, enabled: !!nicknameOfRow({ nickname: name }) };
}

export async function saveServerProfile(serverId: string | number, userId: string, enabled: boolean, nickname: string): Promise<{ error: string | null; nickname: string | null }> {
  const client = await loadBackend();
  if (!enabled) {
    const { error } = await client.from('server_nicknames').delete().eq('server_id', serverId).eq('user_id', userId);
    return { error: error ? messageOf(error, 'Could not save.') : null, nickname: null };
  }
  const name = nickname.trim() || null;
  const { error } = await client
    .from('server_nicknames')
    .upsert({ server_id: Number(serverId), user_id: userId, nickname: name, enabled: true }, { onConflict: 'server_id,user_id' });
  return { error: error ? messageOf(error, 'Could not save.') : null, nickname: name };
}

// --- Follows and viewed profiles ----------------------------------------------------------------------------

export async function followProfile(me: string, followedId: string): Promise<{ error: string | null }> {
  const client = await loadBackend();
  const { error } = await client
    .from('profile_follows')
    .upsert({ follower_id: me, followed_id: followedId }, { onConflict: 'follower_id,followed_id', ignoreDuplicates: true });
  return { error: error ? messageOf(error, 'Could not follow.') : null };
}

export const PROFILE_VIEW_COLUMNS = 'auth_id, username, display_name, avatar_url, banner_url, bio, created_at, presence, status_message, tier';

export interface SharedServer {
  id: number | string;
  display_name?: string | null;
  handle?: string | null;
  icon_url?: string | null;
  description?: string | null;
  visibility?: string | null;
}

/** A viewed person's row (public columns), newest profile posts and public servers shared with the viewer. */
export async function loadProfileView(viewerId: string, userId: string): Promise<{ row: Row | null; posts: Row[]; servers: SharedServer[] }> {
  const client = await loadBackend();
  const table = viewerId === userId ? 'users' : 'user_profiles';
  const { data: row } = await client.from(table).select(PROFILE_VIEW_COLUMNS).eq('auth_id', userId).maybeSingle();
  const postsAnswer = await client
    .from('posts')
    .select('id, title, content, created_at, upvotes, downvotes')
    .eq('author_id', userId)
    .is('server_id', null)
    .order('created_at', { ascending: false })
    .limit(20);
  const mine = await client.from('server_members').select('server_id').eq('user_id', viewerId);
  const ids = ((mine.data ?? []) as Row[]).map((m) => m.server_id);
  let servers: SharedServer[] = [];
  if (ids.length) {
    const theirs = await client
      .from('server_members')
      .select('server_id, servers(id, display_name, handle, icon_url, description, visibility)')
      .eq('user_id', userId)
      .in('server_id', ids);
    servers = ((theirs.data ?? []) as Row[]).map((m) => m.servers as SharedServer).filter((s) => s && s.visibility === 'public');
  }
  return { row: (row as Row | null) ?? null, posts: postsAnswer.error ? [] : ((postsAnswer.data ?? []) as Row[]), servers };
}
