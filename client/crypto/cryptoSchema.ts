// Schema of the per-user crypto database, run each time a database opens (every statement IF NOT EXISTS).
// The tables are created in one transaction: one journal and sync cycle rather than one per statement.

export const CRYPTO_SCHEMA_SQL = `
PRAGMA journal_mode = WAL;
BEGIN;
CREATE TABLE IF NOT EXISTS encrypted_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  client_message_id TEXT,
  remote_message_id TEXT,
  sender_user_id TEXT NOT NULL,
  sender_device_id INTEGER NOT NULL,
  recipient_user_id TEXT NOT NULL,
  recipient_device_id INTEGER NOT NULL,
  ciphertext_type INTEGER NOT NULL,
  ciphertext_body TEXT NOT NULL,
  plaintext TEXT,
  is_outbound INTEGER NOT NULL DEFAULT 0,
  is_read INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL,
  delivered_at INTEGER,
  read_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS encrypted_messages_conversation_created_idx
  ON encrypted_messages (conversation_id, created_at DESC);
CREATE INDEX IF NOT EXISTS encrypted_messages_remote_message_idx
  ON encrypted_messages (remote_message_id);
CREATE TABLE IF NOT EXISTS local_message_packets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_user_id TEXT NOT NULL,
  source_table TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  remote_message_id TEXT NOT NULL,
  encrypted_packet_base64 TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (owner_user_id, source_table, remote_message_id)
);
CREATE INDEX IF NOT EXISTS local_message_packets_owner_conversation_idx
  ON local_message_packets (owner_user_id, conversation_id, received_at DESC);
CREATE TABLE IF NOT EXISTS mls_group_states (
  owner_user_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  state_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (owner_user_id, group_id)
);
CREATE TABLE IF NOT EXISTS local_identities (
  address TEXT PRIMARY KEY NOT NULL,
  public_key_base64 TEXT NOT NULL,
  first_seen_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_sessions (
  address TEXT PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_signed_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_kyber_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
COMMIT;
`;
