// The text of a message (and of feed posts and comments): plain text on the fast path, else Markdown with inline
// emotes (a lone emote at 56 × 56), the " (edited)" mark, and the typing animation of the terminal theme.

import { useMemo, type CSSProperties } from 'react';
import { THEME, GLASS } from '../theme/tokens';
import { useAppTheme } from '../theme/AppThemeProvider';
import { getResolvedThemePalette } from '../theme/palette';
import { knownEmoteAddress, useEmoteAddresses } from '../emotes/emoteAddresses';
import { extractEmoteNamesFromText, isPlainMessageText, renderMessageMarkdown, singleEmoteName } from '../messages/messageText';
import { monospaceFontFamily } from '../runtime/platform';

const STYLE_ID = 'halvane-message-text-styles';
const STYLES = `
.hv-md { font-size: 14px; line-height: 20px; color: ${THEME.text}; overflow-wrap: anywhere; word-break: break-word; }
.hv-md p { margin: 0; }
.hv-md em { font-style: normal; color: ${THEME.textMuted}; font-size: 11px; }
.hv-md strong { font-weight: 700; }
.hv-md a { color: ${THEME.accent}; text-decoration: underline; }
.hv-md code { background: ${GLASS.surface}; border: 1px solid ${GLASS.border}; border-radius: 6px; padding: 0 4px; font-family: ${monospaceFontFamily}; }
.hv-md pre { margin: 4px 0; padding: 10px; border: 1px solid ${GLASS.border}; border-radius: 10px; background: ${GLASS.surface}; white-space: pre-wrap; }
.hv-md pre code { border: 0; padding: 0; background: transparent; }
.hv-md blockquote { margin: 2px 0; padding-left: 8px; border-left: 3px solid ${GLASS.borderStrong}; }
.hv-md ul, .hv-md ol { margin: 0; padding-left: 20px; }
.hv-md h1, .hv-md h2, .hv-md h3, .hv-md h4, .hv-md h5, .hv-md h6 { margin: 2px 0; font-size: 15px; }
.hv-md img.hv-emote { width: 20px; height: 20px; margin-right: 4px; position: relative; top: -2px; vertical-align: middle; object-fit: contain; }
`;

function ensureStyles() {
  if (typeof document === 'undefined' || document.getElementById(STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = STYLES;
  document.head.appendChild(style);
}

let paletteCache: { key: unknown; terminal: boolean } | null = null;

/** True when the theme's animation preset is the terminal typing one. */
function useTerminalType(): boolean {
  const { themeId, appearancePreferences } = useAppTheme();
  const key = `${themeId}\n${JSON.stringify(appearancePreferences)}`;
  if (paletteCache?.key !== key) {
    paletteCache = { key, terminal: getResolvedThemePalette(themeId, appearancePreferences).animationPreset === 'terminal-type' };
  }
  return paletteCache.terminal;
}

export function MessageText({ text, edited = false, compact = false }: { text: string; edited?: boolean; compact?: boolean }) {
  const terminal = useTerminalType() && !compact;
  const plain = useMemo(() => isPlainMessageText(text), [text]);
  const names = useMemo(() => (plain || terminal ? [] : extractEmoteNamesFromText(text)), [text, plain, terminal]);
  useEmoteAddresses(names);
  // Render again only when an address of this text's own emotes arrives.
  const addresses = names.map((name) => knownEmoteAddress(name.toLowerCase()) ?? '').join('\n');
  const html = useMemo(
    () => (plain || terminal ? '' : renderMessageMarkdown(text, knownEmoteAddress, edited)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [text, edited, plain, terminal, addresses],
  );

  if (terminal) {
    const shown = edited ? `${text} (edited)` : text;
    const length = shown.length;
    const style: CSSProperties = {
      display: 'inline-block',
      whiteSpace: 'pre-wrap',
      overflowWrap: 'anywhere',
      color: THEME.text,
      textShadow: '0 0 8px rgba(0,255,102,0.5)',
      animation: `halvane-terminal-type ${Math.min(1800, Math.max(260, 24 * length))}ms steps(${Math.min(90, Math.max(8, length))}, end) both`,
    };
    return <span data-message-body="terminal" style={style}>{shown}</span>;
  }
  if (plain) {
    return (
      <span data-message-body="plain" style={{ fontSize: 14, lineHeight: '20px', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
        {text}
        {edited ? <span data-edited style={{ color: THEME.textFaint, fontSize: 11 }}> (edited)</span> : null}
      </span>
    );
  }
  ensureStyles();
  const single = edited ? null : singleEmoteName(text);
  const singleAddress = single ? knownEmoteAddress(single.toLowerCase()) : null;
  if (single && singleAddress) {
    return <img data-message-body="emote" data-emote={`:${single}:`} src={singleAddress} alt={`:${single}:`} title={`:${single}:`} width={56} height={56} draggable={false} style={{ width: 56, height: 56, objectFit: 'contain', display: 'block' }} />;
  }
  return <div data-message-body="markdown" className="hv-md" dangerouslySetInnerHTML={{ __html: html }} />;
}
