-- An Envelope Index of an early data version: the message table predates the
-- conversation column.
CREATE TABLE messages (
  ROWID          INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id     TEXT,
  remote_id      INTEGER,
  sender         INTEGER,
  subject_prefix TEXT,
  subject        INTEGER,
  summary        INTEGER,
  date_sent      INTEGER,
  date_received  INTEGER,
  mailbox        INTEGER,
  flags          INTEGER,
  read           INTEGER,
  deleted        INTEGER
);
CREATE TABLE addresses (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, comment TEXT);
CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT);
CREATE TABLE summaries (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT);
INSERT INTO subjects VALUES (1, 'Old layout');
INSERT INTO messages (ROWID, sender, subject, date_sent, mailbox, deleted) VALUES (1, NULL, 1, 1700000000, 1, 0);
