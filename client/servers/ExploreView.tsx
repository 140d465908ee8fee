// The shell's explore view: search as you type, featured communities, categories with counts, the list.

import { useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { EmptyText } from '../shell/panels/common';
import { setShellData } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import { GLASS, THEME } from '../theme/tokens';
import { EXPLORE_CATEGORIES } from './catalog';
import { exploreViewModel, featuredSubtitle, formatMemberCount, searchPublicServers } from './directory';
import { getServerJoinActionLabel } from './membership';
import { useServerShellActions } from './shellActions';
import { ServerIcon, buttonStyle, chipStyle, ui } from './ui';
import type { ServerRecord } from './types';

export function ExploreView({ updatePlace }: { updatePlace: UpdatePlace }) {
  const actions = useServerShellActions(updatePlace);
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState('all');
  const [results, setResults] = useState<ServerRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [joining, setJoining] = useState<string | null>(null);
  const userId = actions.userId;

  useEffect(() => {
    let active = true;
    setLoading(true);
    searchPublicServers(backend, query, 30, { userId, includeMemberships: Boolean(userId), includeJoinRequests: Boolean(userId) })
      .then((rows) => rows.filter((row) => !row.isMember))
      .catch(() => [] as ServerRecord[])
      .then((rows) => {
        if (!active) return;
        setResults(rows);
        setShellData({ exploreServers: rows });
        setLoading(false);
      });
    return () => {
      active = false;
    };
  }, [query, userId]);

  const join = async (server: ServerRecord) => {
    if (joining) return;
    setJoining(String(server.id));
    try {
      const { pending, joined } = await actions.join(server);
      if (!joined) setResults((list) => list.map((s) => (s.id === server.id ? { ...s, pending_join_request: pending } : s)));
    } finally {
      setJoining(null);
    }
  };

  const model = exploreViewModel(results, query, category);
  return (
    <section data-main-view="explore" aria-label="Explore Servers" style={{ height: '100%', overflowY: 'auto', padding: '18px 22px', boxSizing: 'border-box', color: THEME.text, display: 'flex', flexDirection: 'column', gap: 16 }}>
      <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
        <input
          type="search"
          aria-label="Search servers"
          placeholder="Search servers by name or handle..."
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          style={ui.input}
        />
        {query ? (
          <button type="button" aria-label="Clear search" style={buttonStyle('ghost')} onClick={() => setQuery('')}>
            ✕
          </button>
        ) : null}
      </div>
      {loading ? (
        <EmptyText>Loading...</EmptyText>
      ) : results.length === 0 ? (
        <EmptyText sub="Try a different search, or create your own!">No servers found</EmptyText>
      ) : (
        <>
          <div>
            <h2 style={ui.title}>Explore communities</h2>
            <p style={ui.subtitle}>Browse public servers, preview their feeds, and join when the room feels right.</p>
          </div>
          <div>
            <div style={{ ...ui.label, marginBottom: 8 }}>Featured communities</div>
            <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 10 }}>
              {model.featured.map((server) => (
                <button key={server.id} type="button" data-featured-server={String(server.id)} onClick={() => actions.preview(server)} style={{ textAlign: 'left', padding: 14, borderRadius: 12, border: `1px solid ${GLASS.border}`, background: GLASS.card, color: THEME.text, cursor: 'pointer', display: 'flex', flexDirection: 'column', gap: 6, fontFamily: 'inherit' }}>
                  <span style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                    <ServerIcon server={server} size={32} />
                    <strong style={{ color: THEME.headerText }}>{server.display_name || server.name}</strong>
                  </span>
                  <span style={ui.hint}>{featuredSubtitle(server)}</span>
                  <span style={{ fontSize: 13, color: THEME.subtext }}>{server.description || 'Open the preview to see what this community is about.'}</span>
                </button>
              ))}
            </div>
          </div>
          {!query.trim() ? (
            <div role="group" aria-label="Categories" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
              {EXPLORE_CATEGORIES.map((c) => (
                <button key={c.key} type="button" aria-pressed={category === c.key} style={chipStyle(category === c.key)} onClick={() => setCategory(c.key)}>
                  {c.label} {model.counts.get(c.key) ?? 0}
                </button>
              ))}
            </div>
          ) : null}
          <div>
            <div style={{ ...ui.label, marginBottom: 8 }}>{model.heading}</div>
            {model.list.length === 0 ? (
              <EmptyText sub="Pick another category to keep exploring.">No communities in this category</EmptyText>
            ) : (
              <ul role="list" style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 8 }}>
                {model.list.map((server) => (
                  <li key={server.id} data-explore-server={String(server.id)} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: 10, borderRadius: 12, border: `1px solid ${GLASS.border}`, background: GLASS.card }}>
                    <ServerIcon server={server} size={40} />
                    <div style={{ flex: 1, minWidth: 0 }}>
                      <div style={{ fontWeight: 800, color: THEME.headerText }}>{server.display_name || server.name}</div>
                      <div style={ui.hint}>
                        {server.handle ? `h/${server.handle} · ` : ''}
                        {formatMemberCount(server.member_count ?? 0)}
                      </div>
                    </div>
                    <button type="button" style={buttonStyle('secondary')} onClick={() => actions.preview(server)}>
                      Preview
                    </button>
                    <button type="button" style={buttonStyle('primary', joining === String(server.id))} disabled={joining === String(server.id)} onClick={() => void join(server)}>
                      {getServerJoinActionLabel(server)}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </>
      )}
    </section>
  );
}
