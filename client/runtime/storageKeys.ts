// Every key the client stores, with its store and value format (see client/README.md for the table).

/** preference: theme id text */
export const THEME_STORAGE_KEY = 'halvane.app.theme.v1';
/** preference: JSON appearance preference record */
export const APPEARANCE_STORAGE_KEY = 'halvane.app.appearance.v1';
/** preference: JSON custom appearance record */
export const CUSTOM_APPEARANCE_STORAGE_KEY = 'halvane.app.appearance.custom.v1';
/** preference: "server" or "personal" */
export const SERVER_THEME_CHOICE_STORAGE_KEY = 'halvane.serverAppearance.useServerTheme.v1';
/** both: JSON navigation state when no user is known */
export const NAVIGATION_STATE_STORAGE_KEY = 'halvane.home.navigation_state.v1';
/** both: prefix of the per-account JSON navigation state (followed by the user id) */
export const ACCOUNT_NAVIGATION_STATE_STORAGE_PREFIX = 'halvane.home.account_navigation_state.v1.';
/** both: JSON array of server ids as strings */
export const SERVER_ORDER_STORAGE_KEY = 'halvane.home.server_order.v1';
/** both: a user id, or "" once consumed */
export const FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY = 'halvane.home.force_friends_home_once';
/** both: a user id, or "" once consumed */
export const RESTORE_ACCOUNT_NAV_ONCE_KEY = 'halvane.home.restore_account_nav_once';
/** preference: JSON desktop panel arrangement */
export const SNAP_CONFIG_STORAGE_KEY = 'halvane:snap_config_v8';
/** preference: JSON audio record */
export const USERBAR_AUDIO_STORAGE_KEY = 'halvane.userbar.audio.v1';
/** secure: saved accounts, their sessions and the switcher flags */
export const SAVED_ACCOUNTS_STORAGE_KEY = 'halvane.savedAccounts.v1';
export const SAVED_ACCOUNT_SESSIONS_STORAGE_KEY = 'halvane.savedAccountSessions.v1';
export const ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY = 'halvane.accountSwitch.suppressAuthRedirect';
export const ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY = 'halvane.accountSwitch.addingAccount';
/** per-tab session: "1" while a password recovery is under way */
export const PASSWORD_RECOVERY_FLAG_KEY = 'halvane.auth.passwordRecovery';
/** local storage, written by the Backend's client library: the signed-in session */
export const BACKEND_SESSION_STORAGE_KEY = 'halvane.backend.session.v1';
