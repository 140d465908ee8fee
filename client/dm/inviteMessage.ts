// A server invite delivered as a one-to-one message carrying the server's invite link.

import { ensurePublishedDmKeyPackage } from '../crypto/deviceGate';
import { sendDirectMessageWithMls } from '../crypto/directMls';
import { inviteLink } from '../servers/membership';
import { serverDisplayName, type ServerRecord } from '../servers/types';

export function inviteMessageText(server: ServerRecord): string {
  const code = server.invite_code?.trim();
  if (!code) throw new Error('This server has no invite link yet.');
  return `Join me on ${serverDisplayName(server)}: ${inviteLink(code)}`;
}

/** Sends the invite; resolves only once the encrypted row is stored, so "Invite sent" follows a real send. */
export async function sendServerInviteMessage(userId: string, friendId: string, server: ServerRecord): Promise<void> {
  const plaintext = inviteMessageText(server);
  await ensurePublishedDmKeyPackage(userId);
  await sendDirectMessageWithMls({ senderUserId: userId, recipientUserId: friendId, plaintext });
}
