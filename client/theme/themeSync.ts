// The chosen theme id follows the signed-in account: hydrated from the Backend on sign-in and whenever the
// account's or the device's theme changes, saved on every local change.

/** The theme kept after a load: the account's unless it is unset or "default" while the device chose another. */
export function chooseHydratedTheme(remote: string | null | undefined, local: string): string | null {
  if ((remote && remote !== 'default') || local === 'default') return remote || null;
  return local;
}

export interface ThemeSyncInputs {
  userId: string | null | undefined;
  /** The user row's `app_theme`. */
  storedTheme: string | null | undefined;
  localTheme: string;
}

export interface ThemeSyncDeps {
  /** The user settings row (first row), or null. */
  loadThemePreferences(): Promise<{ app_theme?: string | null } | null>;
  saveThemePreferences(args: { authId: string; themeId: string }): Promise<void>;
  hydrateThemePreferences(id: string | null): void;
  /** Records the account's theme on the current user row. */
  setUserTheme(userId: string, themeId: string | null): void;
}

const pairOf = (userId: string, themeId: string | null | undefined) => `${userId}\u0000${themeId ?? ''}`;

/** The sync's state across renders; `update` takes the current inputs whenever one of them may have changed. */
export function createThemeSync(deps: ThemeSyncDeps) {
  let last: ThemeSyncInputs | null = null;
  let hydratedUser: string | null = null;
  let lastSynced: string | null = null;
  let run = 0;
  let saving = 0;

  async function hydrate(userId: string, inputs: ThemeSyncInputs, myRun: number) {
    try {
      let settings: { app_theme?: string | null } | null = null;
      try {
        settings = await deps.loadThemePreferences();
      } catch {
        settings = null;
      }
      // A load answered while a local change is being saved may predate it: the save's completion hydrates again.
      if (myRun !== run || saving > 0) return;
      const remote = settings?.app_theme || inputs.storedTheme || null;
      const chosen = chooseHydratedTheme(remote, inputs.localTheme);
      deps.hydrateThemePreferences(chosen);
      hydratedUser = userId;
      lastSynced = pairOf(userId, chosen);
      if (chosen && chosen !== remote) {
        try {
          await deps.saveThemePreferences({ authId: userId, themeId: chosen });
        } catch (error) {
          console.warn('Failed to save hydrated theme preference', error);
        }
      }
      if (settings) deps.setUserTheme(userId, chosen);
    } catch (error) {
      console.warn('Failed to hydrate theme preferences', error);
    }
  }

  async function save(userId: string, themeId: string, storedTheme: string | null | undefined) {
    saving++;
    try {
      await deps.saveThemePreferences({ authId: userId, themeId });
      saving--;
      deps.setUserTheme(userId, themeId);
    } catch (error) {
      saving--;
      console.warn('Failed to save theme preferences', error);
      lastSynced = pairOf(userId, storedTheme);
    }
  }

  return {
    update(inputs: ThemeSyncInputs): void {
      const previous = last;
      if (previous && previous.userId === inputs.userId && previous.storedTheme === inputs.storedTheme && previous.localTheme === inputs.localTheme) return;
      last = inputs;
      const { userId } = inputs;
      // A run still waiting for its load is dropped.
      const myRun = ++run;
      if (!userId) {
        hydratedUser = null;
        return;
      }
      const localChanged = previous?.userId === userId && previous.localTheme !== inputs.localTheme;
      if (localChanged && hydratedUser === userId) {
        const local = pairOf(userId, inputs.localTheme);
        if (local !== pairOf(userId, inputs.storedTheme) && local !== lastSynced) {
          lastSynced = local;
          void save(userId, inputs.localTheme, inputs.storedTheme);
          return;
        }
      }
      void hydrate(userId, inputs, myRun);
    },
  };
}
