// The "/explore" route screen: Discovery by category and Search (name, h/handle or invite code).

import { useCallback, useEffect, useRef, useState } from 'react';
import { backend } from '../backend/client';
import { showAlert } from '../runtime/dialogs';
import { useAppNavigation } from '../runtime/navigation';
import { useShellUser } from '../runtime/shellUser';
import { GLASS, THEME } from '../theme/tokens';
import { EXPLORE_CATEGORIES, categoryLabel } from './catalog';
import { fetchPublicServerDiscovery, formatMemberCount, searchPublicServers } from './directory';
import { getServerJoinActionLabel, joinFromDirectory } from './membership';
import { reloadMyServers } from './serverStore';
import { ServerIcon, buttonStyle, chipStyle, ui } from './ui';
import { serverDisplayName, type ServerRecord } from './types';

const groupDigits = (n: number) => Math.round(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');

export function ExploreScreen() {
  const { back, push } = useAppNavigation();
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const [tab, setTab] = useState<'discovery' | 'search'>('discovery');
  const [category, setCategory] = useState('all');
  const [discovery, setDiscovery] = useState<ServerRecord[]>([]);
  const [query, setQuery] = useState('');
  const [searchResults, setSearchResults] = useState<ServerRecord[] | null>(null);
  const [joiningId, setJoiningId] = useState<string | null>(null);
  const lastSearch = useRef('');
  const options = { userId, includeMemberships: true, includeJoinRequests: true };

  const loadDiscovery = useCallback(
    (key: string) =>
      fetchPublicServerDiscovery(backend, key, 50, { userId, includeMemberships: true, includeJoinRequests: true })
        .catch(() => [] as ServerRecord[])
        .then(setDiscovery),
    [userId],
  );
  useEffect(() => {
    void loadDiscovery(category);
  }, [category, loadDiscovery]);

  const runSearch = async (text: string) => {
    if (!text.trim()) return;
    lastSearch.current = text;
    setSearchResults(await searchPublicServers(backend, text, 20, options).catch(() => []));
  };

  const patch = (id: ServerRecord['id'], change: Partial<ServerRecord>) => {
    const apply = (list: ServerRecord[]) => list.map((s) => (String(s.id) === String(id) ? { ...s, ...change } : s));
    setDiscovery(apply);
    setSearchResults((list) => (list ? apply(list) : list));
  };

  const act = async (server: ServerRecord) => {
    if (server.isMember) {
      back();
      return;
    }
    if (joiningId) return;
    setJoiningId(String(server.id));
    try {
      const result = await joinFromDirectory({ client: backend, userId, alert: showAlert }, server);
      if (result.outcome === 'withdrawn') patch(server.id, { pending_join_request: false });
      if (result.outcome === 'pending') patch(server.id, { pending_join_request: true, require_approval: result.requireApproval ?? server.require_approval });
      if (result.outcome === 'joined') {
        patch(server.id, { pending_join_request: false });
        showAlert('Joined!', `Welcome to ${serverDisplayName(server)}!`);
        await reloadMyServers(backend, userId);
        await loadDiscovery(category);
        if (searchResults && searchResults.length > 0) await runSearch(lastSearch.current);
        back();
      }
    } finally {
      setJoiningId(null);
    }
  };

  const list = tab === 'discovery' ? discovery : searchResults ?? [];
  return (
    <div data-explore-screen style={{ height: '100%', overflowY: 'auto', boxSizing: 'border-box', padding: 16, color: THEME.text, fontFamily: THEME.fontFamily, display: 'flex', flexDirection: 'column', gap: 14 }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <button type="button" aria-label="Back" style={buttonStyle('ghost')} onClick={back}>
          ←
        </button>
        <h1 style={ui.title}>Explore</h1>
      </header>
      <div role="tablist" style={{ display: 'flex', gap: 6 }}>
        {(['discovery', 'search'] as const).map((key) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} style={chipStyle(tab === key)} onClick={() => setTab(key)}>
            {key === 'discovery' ? 'Discovery' : 'Search'}
          </button>
        ))}
      </div>
      {tab === 'discovery' ? (
        <div role="group" aria-label="Categories" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
          {EXPLORE_CATEGORIES.map((c) => (
            <button key={c.key} type="button" aria-pressed={category === c.key} style={chipStyle(category === c.key)} onClick={() => setCategory(c.key)}>
              <span aria-hidden="true">{c.icon} </span>
              {c.label}
            </button>
          ))}
        </div>
      ) : (
        <form
          role="search"
          style={{ display: 'flex', flexDirection: 'column', gap: 6 }}
          onSubmit={(event) => {
            event.preventDefault();
            void runSearch(query);
          }}
        >
          <div style={{ display: 'flex', gap: 8 }}>
            <input type="search" enterKeyHint="search" aria-label="Search" placeholder="Search by name, h/handle, or invite code..." value={query} onChange={(e) => setQuery(e.target.value)} style={ui.input} />
            <button type="submit" style={buttonStyle('primary')}>
              Search
            </button>
          </div>
          <span style={ui.hint}>
            Try <code>e/gaming</code> · <code>invite code</code> · <code>server name</code>
          </span>
        </form>
      )}
      {tab === 'discovery' && discovery.length === 0 ? (
        <Empty title="No servers found" text="Be the first to create one in this category.">
          <button type="button" style={buttonStyle('primary')} onClick={() => push('/(shell)/create-server')}>
            Create a Server
          </button>
        </Empty>
      ) : tab === 'search' && searchResults === null ? (
        <Empty title="Find your community" text="Search for public servers or enter an invite code to join a private one." />
      ) : tab === 'search' && list.length === 0 ? (
        <Empty title="No results" text="Try a different name or handle." />
      ) : (
        <ul role="list" style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 10 }}>
          {list.map((server) => {
            const label = categoryLabel(server.category);
            const price = Number(server.subscription_price ?? 0);
            return (
              <li key={server.id} data-explore-server={String(server.id)} style={{ display: 'flex', gap: 12, padding: 12, borderRadius: 12, border: `1px solid ${GLASS.border}`, background: GLASS.card }}>
                <ServerIcon server={server} size={48} />
                <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 3 }}>
                  <strong style={{ color: THEME.headerText }}>{serverDisplayName(server)}</strong>
                  <span style={ui.hint}>
                    {server.handle ? `h/${server.handle}` : ''}
                    {label ? ` · ${label}` : ''} · {formatMemberCount(server.member_count ?? 0)}
                    {price > 0 ? ` · ${groupDigits(price)} tokens/mo` : ''}
                  </span>
                  {server.description ? (
                    <span style={{ fontSize: 13, color: THEME.subtext, display: '-webkit-box', WebkitLineClamp: 2, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>{server.description}</span>
                  ) : null}
                </div>
                <button type="button" style={{ ...buttonStyle(server.isMember ? 'secondary' : 'primary'), alignSelf: 'center' }} onClick={() => void act(server)}>
                  {joiningId === String(server.id) ? '...' : server.isMember ? 'Open' : getServerJoinActionLabel(server)}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function Empty({ title, text, children }: { title: string; text: string; children?: React.ReactNode }) {
  return (
    <div style={{ textAlign: 'center', padding: 24, display: 'flex', flexDirection: 'column', gap: 8, alignItems: 'center' }}>
      <strong style={{ color: THEME.headerText, fontSize: 16 }}>{title}</strong>
      <span style={{ color: THEME.subtext, fontSize: 13 }}>{text}</span>
      {children}
    </div>
  );
}
