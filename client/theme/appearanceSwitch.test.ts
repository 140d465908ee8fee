import { beforeEach, describe, expect, it, vi } from 'vitest';

// The Backend boundary: rpc answers in the client library's {data, error} shape.
const rpc = vi.fn();
vi.mock('../backend/loadBackend', () => ({ loadBackend: async () => ({ rpc }) }));

const store = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
});

const KEY = 'halvane.serverAppearance.useServerTheme.v1';
const { changeServerAppearancePreference, loadServerAppearancePreference } = await import('./appearanceSession');
const { isMissingAppearanceFunction } = await import('./serverAppearance');

describe('appearance source switch', () => {
  beforeEach(() => {
    rpc.mockReset();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it('stores "personal" at once and returns to "server" when the Backend refuses', async () => {
    let seen: string | undefined;
    rpc.mockImplementation(async () => {
      seen = store.get(KEY);
      return { data: null, error: { message: 'permission denied', code: '42501' } };
    });
    await changeServerAppearancePreference(false);
    expect(seen).toBe('personal');
    expect(rpc).toHaveBeenCalledWith('set_my_server_appearance_preference', { p_use_server_theme: false });
    expect(store.get(KEY)).toBe('server');
  });

  it('keeps the device value when the Backend lacks the functions', async () => {
    rpc.mockResolvedValue({ data: null, error: { message: 'Could not find the function public.set_my_server_appearance_preference in the schema cache', code: 'PGRST202' } });
    await changeServerAppearancePreference(false);
    expect(store.get(KEY)).toBe('personal');
    rpc.mockResolvedValue({ data: null, error: { message: 'no get_my_server_appearance_preference here', code: '' } });
    await loadServerAppearancePreference('u1');
    expect(store.get(KEY)).toBe('personal');
    expect(console.warn).not.toHaveBeenCalled();
  });

  it('takes the account value on sign-in', async () => {
    rpc.mockResolvedValue({ data: { use_server_theme: true }, error: null });
    await loadServerAppearancePreference('u2');
    expect(rpc).toHaveBeenCalledWith('get_my_server_appearance_preference');
    expect(store.get(KEY)).toBe('server');
  });

  it.each([
    [{ code: 'PGRST202', message: '' }, true],
    [{ code: '', message: 'relation in schema cache' }, true],
    [{ code: 'P0001', message: 'get_my_server_appearance_preference failed' }, true],
    [{ code: '42501', message: 'permission denied' }, false],
    [null, false],
  ])('missing function: %j → %s', (error, expected) => {
    expect(isMissingAppearanceFunction(error, 'get_my_server_appearance_preference')).toBe(expected);
  });
});
