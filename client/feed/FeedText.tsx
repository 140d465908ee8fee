// Post and comment text: the message text renderer (plain fast path, else Markdown with emotes; never HTML).

import type { CSSProperties } from 'react';
import { MessageText } from '../chat/MessageText';

export function FeedText({ text, style }: { text: string; style?: CSSProperties }) {
  return (
    <div data-feed-text style={{ overflowWrap: 'anywhere', ...style }}>
      <MessageText text={text} compact />
    </div>
  );
}
