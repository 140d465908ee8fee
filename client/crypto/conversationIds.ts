// Conversation identifiers shared by the local stores and the message layer.

export function buildChannelConversationId(channelId: string): string {
  return `channel:${channelId}`;
}

/** Device-pair direct conversation: both "user:device" texts in ascending order. */
export function buildDirectConversationId(
  localUserId: string,
  localDeviceId: number | string,
  remoteUserId: string,
  remoteDeviceId: number | string,
): string {
  const pair = [`${localUserId}:${localDeviceId}`, `${remoteUserId}:${remoteDeviceId}`].sort(compareText);
  return ['dm', ...pair].join(':');
}

/** User-pair direct conversation, used when caching direct-message packets. */
export function buildUserPairConversationId(userIdA: string, userIdB: string): string {
  return ['dm', ...[userIdA, userIdB].sort(compareText)].join(':');
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}
