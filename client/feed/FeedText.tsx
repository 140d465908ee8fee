// Post and comment text. Every feed text goes through this one function, so the message text renderer
// (Markdown with emotes) can take its place in one spot; until then the text shows as plain text (never HTML).

import type { CSSProperties } from 'react';

export function FeedText({ text, style }: { text: string; style?: CSSProperties }) {
  return (
    <div data-feed-text style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', ...style }}>
      {text}
    </div>
  );
}
