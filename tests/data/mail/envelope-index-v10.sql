-- Apple Mail's Envelope Index (data version V10), the tables and indexes a
-- reader meets on a current system. Mail keeps the file in WAL mode.
PRAGMA journal_mode = WAL;

CREATE TABLE messages (
  ROWID                  INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id             INTEGER NOT NULL DEFAULT 0,
  global_message_id      INTEGER NOT NULL,
  remote_id              INTEGER,
  document_id            TEXT COLLATE BINARY,
  sender                 INTEGER,
  subject_prefix         TEXT COLLATE BINARY,
  subject                INTEGER NOT NULL,
  summary                INTEGER,
  date_sent              INTEGER,
  date_received          INTEGER,
  mailbox                INTEGER NOT NULL,
  remote_mailbox         INTEGER,
  flags                  INTEGER NOT NULL DEFAULT 0,
  read                   INTEGER NOT NULL DEFAULT 0,
  flagged                INTEGER NOT NULL DEFAULT 0,
  deleted                INTEGER NOT NULL DEFAULT 0,
  size                   INTEGER NOT NULL DEFAULT 0,
  conversation_id        INTEGER NOT NULL DEFAULT 0,
  date_last_viewed       INTEGER,
  list_id_hash           INTEGER,
  unsubscribe_type       INTEGER,
  searchable_message     INTEGER,
  brand_indicator        INTEGER,
  display_date           INTEGER,
  flag_color             INTEGER,
  color                  TEXT COLLATE BINARY,
  type                   INTEGER,
  fuzzy_ancestor         INTEGER,
  automated_conversation INTEGER DEFAULT 0,
  root_status            INTEGER DEFAULT -1,
  is_urgent              INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE addresses (
  ROWID    INTEGER PRIMARY KEY AUTOINCREMENT,
  address  TEXT COLLATE NOCASE NOT NULL,
  comment  TEXT COLLATE BINARY NOT NULL,
  UNIQUE (address, comment) ON CONFLICT ABORT
);

CREATE TABLE subjects (
  ROWID    INTEGER PRIMARY KEY AUTOINCREMENT,
  subject  TEXT COLLATE RTRIM NOT NULL,
  UNIQUE (subject) ON CONFLICT ABORT
);

CREATE TABLE summaries (
  ROWID    INTEGER PRIMARY KEY AUTOINCREMENT,
  summary  TEXT COLLATE RTRIM NOT NULL,
  UNIQUE (summary) ON CONFLICT ABORT
);

CREATE TABLE recipients (
  ROWID    INTEGER PRIMARY KEY,
  message  INTEGER NOT NULL,
  address  INTEGER NOT NULL,
  type     INTEGER,
  position INTEGER,
  UNIQUE (message, type, position) ON CONFLICT ABORT
);

CREATE TABLE mailboxes (
  ROWID                                INTEGER PRIMARY KEY AUTOINCREMENT,
  url                                  TEXT COLLATE BINARY NOT NULL,
  total_count                          INTEGER NOT NULL DEFAULT 0,
  unread_count                         INTEGER NOT NULL DEFAULT 0,
  deleted_count                        INTEGER NOT NULL DEFAULT 0,
  unseen_count                         INTEGER NOT NULL DEFAULT 0,
  unread_count_adjusted_for_duplicates INTEGER NOT NULL DEFAULT 0,
  change_identifier                    TEXT COLLATE BINARY,
  source                               INTEGER,
  alleged_change_identifier            TEXT COLLATE BINARY,
  UNIQUE (url) ON CONFLICT ABORT
);

CREATE TABLE message_global_data (
  ROWID                 INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id            INTEGER,
  follow_up_start_date  INTEGER,
  follow_up_end_date    INTEGER,
  follow_up_jsonstringformodelevaluationforsuggestions TEXT COLLATE BINARY,
  read_later_date       INTEGER,
  send_later_date       INTEGER,
  validation_state      INTEGER NOT NULL DEFAULT 0,
  model_category        INTEGER,
  model_subcategory     INTEGER,
  category_model_version INTEGER,
  category_is_temporary INTEGER,
  model_analytics       TEXT COLLATE BINARY,
  model_high_impact     INTEGER NOT NULL DEFAULT 0,
  generated_summary     INTEGER,
  urgent                INTEGER,
  message_id_header     TEXT COLLATE BINARY,
  due_by                INTEGER,
  UNIQUE (message_id) ON CONFLICT ABORT
);

CREATE TABLE attachments (
  ROWID         INTEGER PRIMARY KEY AUTOINCREMENT,
  message       INTEGER NOT NULL REFERENCES messages(ROWID) ON DELETE CASCADE,
  attachment_id TEXT COLLATE BINARY,
  name          TEXT COLLATE BINARY,
  UNIQUE (message, attachment_id) ON CONFLICT ABORT
);

CREATE TABLE labels (
  message_id INTEGER REFERENCES messages(ROWID) ON DELETE CASCADE,
  mailbox_id INTEGER REFERENCES mailboxes(ROWID) ON DELETE CASCADE,
  PRIMARY KEY (message_id, mailbox_id)
) WITHOUT ROWID;

CREATE INDEX messages_mailbox_date_received_index ON messages(mailbox, date_received);
CREATE INDEX messages_conversation_id_index ON messages(conversation_id);
CREATE INDEX messages_message_id_index ON messages(message_id);
CREATE INDEX addresses_address_index ON addresses(address);
CREATE INDEX mailboxes_source_index ON mailboxes(source);
CREATE INDEX labels_mailbox_id_index ON labels(mailbox_id);

INSERT INTO mailboxes (ROWID, url) VALUES
  (1, 'imap://0A1B2C3D-0000-4000-8000-00000000A001/INBOX'),
  (2, 'imap://0A1B2C3D-0000-4000-8000-00000000A001/Deleted%20Messages');
