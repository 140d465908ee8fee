/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly HALVANE_BACKEND_URL?: string;
  readonly HALVANE_BACKEND_PUBLISHABLE_KEY?: string;
  readonly HALVANE_VOICE_URL?: string;
  readonly HALVANE_APP_ORIGIN?: string;
  readonly HALVANE_EMOTE_API_URL?: string;
  readonly HALVANE_EMOTE_CDN_URL?: string;
  readonly HALVANE_PRIVACY_URL?: string;
  readonly HALVANE_TERMS_URL?: string;
  readonly HALVANE_WEBSITE_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
