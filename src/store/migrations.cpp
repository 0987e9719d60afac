// The numbered migrations, the single home of the schema.
//
// Each function here runs inside the transaction that records its version, so it
// either happens completely or not at all. A migration, once shipped, never changes:
// databases in the field have already run it. Timestamps written here use the one
// fixed-width UTC form ("2026-01-31T09:05:00Z") that the rest of the code compares as
// text. Statements that say IF NOT EXISTS adopt tables made by much older builds;
// the others expect to be the first to create their object.
#include "store/migrations.h"

#include <array>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "store/instance.h"

namespace tarn::store {
namespace {

Status migrateInitialSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE IF NOT EXISTS notes (
      id TEXT PRIMARY KEY,
      title TEXT NOT NULL DEFAULT '',
      filename TEXT NOT NULL UNIQUE,
      tags TEXT NOT NULL DEFAULT '',
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS prefs (
      id INTEGER PRIMARY KEY DEFAULT 1,
      data TEXT NOT NULL DEFAULT '{}'
    );
    INSERT OR IGNORE INTO prefs (id, data) VALUES (1, '{"autoSave":true}');
  )sql");
}

struct NoteTags {
  std::string id;
  std::string tags;
};

// Splits at every comma and drops empty pieces; spaces are kept as they are, because
// the note index stores tags exactly as the notes spell them.
std::vector<std::string> splitTags(std::string_view tags) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    if (comma > start) pieces.emplace_back(tags.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

Status migrateTagIndex(Conn& tx) {
  TARN_TRY(tx.execScript(R"sql(
    CREATE TABLE IF NOT EXISTS note_tags (
      note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
      tag TEXT NOT NULL,
      PRIMARY KEY (note_id, tag)
    );
    CREATE INDEX IF NOT EXISTS idx_note_tags_tag ON note_tags (tag, note_id);
  )sql"));

  // Collect first: inserting into note_tags while the NOT EXISTS scan is still open
  // would let the scan see its own writes.
  std::vector<NoteTags> notes;
  TARN_TRY(tx.prepare("SELECT id, tags FROM notes WHERE tags <> '' AND NOT EXISTS "
                      "(SELECT 1 FROM note_tags WHERE note_tags.note_id = notes.id)")
               .each([&](const Stmt& row) {
                 notes.push_back({row.text(0), row.text(1)});
               }));
  for (const NoteTags& note : notes) {
    for (const std::string& tag : splitTags(note.tags))
      TARN_TRY(
          tx.exec("INSERT OR IGNORE INTO note_tags (note_id, tag) VALUES (?, ?)", note.id, tag));
  }
  return okStatus();
}

Status migrateRateLimitSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE IF NOT EXISTS ip_bans (
      ip TEXT PRIMARY KEY,
      reason TEXT NOT NULL,
      created_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS rate_limits (
      ip TEXT NOT NULL,
      typ TEXT NOT NULL,
      count INTEGER NOT NULL DEFAULT 1,
      updated_at TEXT NOT NULL,
      PRIMARY KEY (ip, typ)
    );
  )sql");
}

Status migrateRemoveUnusedTagIndex(Conn& tx) {
  return tx.execScript("DROP INDEX IF EXISTS idx_notes_tags;");
}

Status migrateMetadataSearch(Conn& tx) {
  // The NOT IN guard keeps one search row per note even when an older build had
  // already created and filled the table.
  return tx.execScript(R"sql(
    CREATE VIRTUAL TABLE IF NOT EXISTS note_metadata_fts
      USING fts5(note_id UNINDEXED, title, tags);
    INSERT INTO note_metadata_fts (note_id, title, tags)
      SELECT id, title, tags FROM notes
      WHERE id NOT IN (SELECT note_id FROM note_metadata_fts);
  )sql");
}

Status migrateSyncSchema(Conn& tx) {
  // AUTOINCREMENT: sequence numbers must never be handed out twice, even after the
  // newest change rows are compacted away, or a client would skip a change.
  return tx.execScript(R"sql(
    ALTER TABLE notes ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
    CREATE TABLE sync_changes (
      sequence INTEGER PRIMARY KEY AUTOINCREMENT,
      note_id TEXT NOT NULL,
      revision INTEGER NOT NULL,
      deleted INTEGER NOT NULL DEFAULT 0,
      changed_at TEXT NOT NULL
    );
    CREATE INDEX idx_sync_changes_sequence ON sync_changes (sequence);
    INSERT INTO sync_changes (note_id, revision, deleted, changed_at)
      SELECT id, revision, 0, updated_at FROM notes ORDER BY updated_at, id;
  )sql");
}

Status migrateSessionSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE sessions (
      token_hash TEXT PRIMARY KEY,
      expires_at TEXT NOT NULL
    );
    CREATE INDEX idx_sessions_expires_at ON sessions (expires_at);
  )sql");
}

Status migrateSyncOperationsSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE sync_device_state (
      device_id TEXT PRIMARY KEY,
      last_sequence INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE sync_operations (
      device_id TEXT NOT NULL,
      client_sequence INTEGER NOT NULL,
      op_id TEXT NOT NULL,
      op_type TEXT NOT NULL,
      result TEXT NOT NULL,
      applied_at TEXT NOT NULL,
      PRIMARY KEY (device_id, client_sequence),
      UNIQUE (device_id, op_id)
    );
  )sql");
}

Status migrateSyncOperationPayloadSchema(Conn& tx) {
  return tx.execScript(
      "ALTER TABLE sync_operations ADD COLUMN operation TEXT NOT NULL DEFAULT '{}';");
}

Status migrateFileOperationSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE file_operations (
      id TEXT PRIMARY KEY,
      action TEXT NOT NULL,
      note_id TEXT NOT NULL,
      stage_name TEXT NOT NULL DEFAULT '',
      created_at TEXT NOT NULL
    );
    CREATE INDEX idx_file_operations_created_at ON file_operations (created_at);
  )sql");
}

Status migrateClearLegacyIPBans(Conn& tx) {
  return tx.execScript("DELETE FROM ip_bans; DELETE FROM rate_limits;");
}

Status migrateFileOperationHashSchema(Conn& tx) {
  return tx.execScript(
      "ALTER TABLE file_operations ADD COLUMN expected_hash TEXT NOT NULL DEFAULT '';");
}

Status migrateFileOperationRecoverySchema(Conn& tx) {
  return tx.execScript(R"sql(
    ALTER TABLE file_operations ADD COLUMN failure_count INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE file_operations ADD COLUMN last_error TEXT NOT NULL DEFAULT '';
    ALTER TABLE file_operations ADD COLUMN quarantined INTEGER NOT NULL DEFAULT 0;
  )sql");
}

// Sizes are UTF-8 byte counts: CAST AS BLOB yields the stored bytes, LENGTH of a text
// would count characters.
Status migrateSyncOperationCompactionSchema(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE sync_operation_stats (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      operation_count INTEGER NOT NULL DEFAULT 0,
      payload_bytes INTEGER NOT NULL DEFAULT 0
    );
    INSERT INTO sync_operation_stats (id, operation_count, payload_bytes)
      SELECT 1, COUNT(*), COALESCE(SUM(LENGTH(CAST(operation AS BLOB))), 0)
      FROM sync_operations;
    CREATE INDEX idx_sync_operations_applied_at
      ON sync_operations (applied_at, device_id, client_sequence);
  )sql");
}

Status migratePreferenceRevisionSchema(Conn& tx) {
  return tx.execScript("ALTER TABLE prefs ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;");
}

Status migrateNotePinningSchema(Conn& tx) {
  return tx.execScript(R"sql(
    ALTER TABLE notes ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE notes ADD COLUMN pin_order INTEGER NOT NULL DEFAULT 0;
    CREATE INDEX IF NOT EXISTS idx_notes_pin_order ON notes (pinned, pin_order);
  )sql");
}

Status createInstanceMetadata(Conn& tx) {
  auto id = newInstanceID();
  if (!id.ok()) return id.error();
  TARN_TRY(tx.execScript(R"sql(
    CREATE TABLE instance_metadata (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      instance_id TEXT NOT NULL
    );
  )sql"));
  return tx.exec("INSERT INTO instance_metadata (id, instance_id) VALUES (1, ?)", *id);
}

Status migrateInstanceMetadataSchema(Conn& tx) { return createInstanceMetadata(tx); }

// ---- migration 19: the vault tables ----
//
// The vault tables may already exist, made by a build that created them outside the
// numbered list. They are adopted only when every object is there with the very
// statement this build would have used (white space aside); anything else is a schema
// this build does not understand, and guessing would risk encrypted data.

struct SchemaObject {
  std::string_view type;
  std::string_view name;
  // Written as SQLite stores it in sqlite_master: no IF NOT EXISTS, no semicolon.
  std::string_view sql;
};

constexpr std::array<SchemaObject, 5> kVaultObjects{{
    {"table", "vault_config", R"sql(CREATE TABLE vault_config (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      mode TEXT NOT NULL CHECK (mode IN ('preparing', 'cleaning', 'encrypted')),
      vault_id TEXT NOT NULL,
      kdf_salt TEXT NOT NULL,
      kdf_memory_kib INTEGER NOT NULL,
      kdf_iterations INTEGER NOT NULL,
      auth_hash BLOB NOT NULL,
      recovery_hash BLOB NOT NULL,
      wrapped_key TEXT NOT NULL,
      wrapped_recovery_key TEXT NOT NULL,
      epoch INTEGER NOT NULL,
      backup_path TEXT NOT NULL DEFAULT '',
      backup_ready INTEGER NOT NULL DEFAULT 0
    ))sql"},
    {"table", "vault_notes", R"sql(CREATE TABLE vault_notes (
      id TEXT PRIMARY KEY,
      summary TEXT NOT NULL,
      filename TEXT NOT NULL,
      pinned INTEGER NOT NULL DEFAULT 0,
      pin_order INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      revision INTEGER NOT NULL,
      epoch INTEGER NOT NULL
    ))sql"},
    {"index", "idx_vault_notes_updated",
     "CREATE INDEX idx_vault_notes_updated ON vault_notes (updated_at DESC, id DESC)"},
    {"table", "vault_staged_notes", R"sql(CREATE TABLE vault_staged_notes (
      id TEXT PRIMARY KEY,
      summary TEXT NOT NULL,
      filename TEXT NOT NULL,
      body_hash TEXT NOT NULL,
      source_revision INTEGER NOT NULL,
      epoch INTEGER NOT NULL,
      verified INTEGER NOT NULL DEFAULT 0
    ))sql"},
    {"table", "vault_file_operations", R"sql(CREATE TABLE vault_file_operations (
      id TEXT PRIMARY KEY,
      action TEXT NOT NULL,
      note_id TEXT NOT NULL,
      stage_name TEXT NOT NULL,
      target_name TEXT NOT NULL,
      expected_hash TEXT NOT NULL,
      created_at TEXT NOT NULL
    ))sql"},
}};

// Every run of white space becomes one space; both ends are trimmed.
std::string collapseSpace(std::string_view sql) {
  std::string out;
  bool pendingSpace = false;
  for (char c : sql) {
    if (isASCIISpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// The stored creation statement of an object, if the catalogue has one.
Result<std::optional<std::string>> storedSQL(Conn& tx, std::string_view type,
                                             std::string_view name) {
  std::optional<std::string> sql;
  auto found = tx.prepare("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?")
                   .bind(type, name)
                   .one([&](const Stmt& row) { sql = row.text(0); });
  if (!found.ok()) return found.error();
  return sql;
}

// Makes sure instance_metadata exists and holds an identity: an adopted vault may
// come from a database that never ran migration 18's statements.
Status ensureInstanceMetadata(Conn& tx) {
  auto stored = storedSQL(tx, "table", "instance_metadata");
  if (!stored.ok()) return stored.error();
  if (!*stored) return createInstanceMetadata(tx);
  auto id = instanceIDTx(tx);
  if (!id.ok()) return id.error().wrap("instance metadata is incomplete");
  if (id->empty()) return Error("instance metadata is incomplete: empty instance ID");
  return okStatus();
}

// The columns a later migration adds to a vault table, as SQLite appends them to the
// stored statement. A table adopted from a database that already has them is the
// same table.
constexpr std::string_view kVaultFileOperationRecoveryColumns =
    ", failure_count INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',"
    " quarantined INTEGER NOT NULL DEFAULT 0)";

std::string withLaterColumns(const SchemaObject& object) {
  if (object.name != "vault_file_operations") return std::string(object.sql);
  const std::string_view sql = object.sql;
  return std::string(sql.substr(0, sql.rfind(')'))) +
         std::string(kVaultFileOperationRecoveryColumns);
}

Status migrateVaultSchema(Conn& tx) {
  size_t found = 0;
  for (const SchemaObject& object : kVaultObjects) {
    auto stored = storedSQL(tx, object.type, object.name);
    if (!stored.ok()) return stored.error();
    if (!*stored) continue;
    const std::string storedText = collapseSpace(**stored);
    if (storedText != collapseSpace(object.sql) &&
        storedText != collapseSpace(withLaterColumns(object)))
      return Error("incompatible vault schema object " + std::string(object.name));
    ++found;
  }
  if (found == 0) {
    for (const SchemaObject& object : kVaultObjects)
      TARN_TRY_WRAP(tx.execScript(object.sql), "create " + std::string(object.name));
  } else if (found != kVaultObjects.size()) {
    return Error("incomplete vault schema: found " + std::to_string(found) + " of " +
                 std::to_string(kVaultObjects.size()) + " objects");
  }
  return ensureInstanceMetadata(tx);
}

// Sessions from before devices existed each become a device of their own, so that
// revoking one browser never signs out another.
Status migrateSessionDevices(Conn& tx) {
  TARN_TRY(tx.execScript(R"sql(
    ALTER TABLE sessions ADD COLUMN device_id TEXT NOT NULL DEFAULT '';
    ALTER TABLE sessions ADD COLUMN device_name TEXT NOT NULL DEFAULT 'Unknown browser';
    ALTER TABLE sessions ADD COLUMN created_at TEXT NOT NULL DEFAULT '';
    ALTER TABLE sessions ADD COLUMN last_seen_at TEXT NOT NULL DEFAULT '';
    ALTER TABLE sessions ADD COLUMN revoked_at TEXT NOT NULL DEFAULT '';
  )sql"));
  const std::string now = nowTimestamp();
  TARN_TRY(
      tx.exec("UPDATE sessions SET device_id = lower(hex(randomblob(16))), "
              "created_at = ?, last_seen_at = ? WHERE device_id = ''",
              now, now));
  return tx.execScript(R"sql(
    CREATE INDEX idx_sessions_device ON sessions (device_id);
    CREATE TABLE session_events (
      id INTEGER PRIMARY KEY,
      device_id TEXT NOT NULL,
      reason TEXT NOT NULL,
      occurred_at TEXT NOT NULL
    );
    CREATE INDEX idx_session_events_time ON session_events (occurred_at);
  )sql");
}

Status migrateAI(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE ai_configurations (
      id TEXT PRIMARY KEY,
      name TEXT NOT NULL,
      api_url TEXT NOT NULL,
      api_key TEXT NOT NULL,
      is_default INTEGER NOT NULL DEFAULT 0,
      revision INTEGER NOT NULL DEFAULT 1
    );
    CREATE UNIQUE INDEX ai_one_default ON ai_configurations (is_default) WHERE is_default = 1;
    CREATE TABLE ai_models (
      configuration_id TEXT NOT NULL REFERENCES ai_configurations(id) ON DELETE CASCADE,
      model_id TEXT NOT NULL,
      checked INTEGER NOT NULL DEFAULT 0,
      PRIMARY KEY (configuration_id, model_id)
    );
    CREATE TABLE ai_usage (
      id TEXT PRIMARY KEY,
      configuration_id TEXT NOT NULL,
      provider_name TEXT NOT NULL,
      model_id TEXT NOT NULL,
      note_id TEXT,
      session_id TEXT,
      turn_id TEXT,
      kind TEXT NOT NULL,
      started_at TEXT NOT NULL,
      finished_at TEXT,
      outcome TEXT NOT NULL DEFAULT 'started',
      latency_ms INTEGER,
      input_tokens INTEGER,
      output_tokens INTEGER,
      total_tokens INTEGER,
      cached_tokens INTEGER,
      reasoning_tokens INTEGER
    );
    CREATE INDEX ai_usage_note ON ai_usage (note_id, started_at);
  )sql");
}

Status migrateAIOutputProfile(Conn& tx) {
  return tx.execScript(
      "ALTER TABLE ai_configurations ADD COLUMN output_profile TEXT NOT NULL DEFAULT '';");
}

Status migrateAIPlanningLimits(Conn& tx) {
  return tx.execScript(R"sql(
    ALTER TABLE ai_configurations ADD COLUMN context_tokens INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE ai_configurations ADD COLUMN concurrency INTEGER NOT NULL DEFAULT 0;
  )sql");
}

// The listing order and the feed's revision lookup had no index, so a deep page and
// every note creation cost more with every note. Pure additions: nothing stored
// changes meaning.
// The encrypted journal gets the plaintext journal's failure bookkeeping, so that one
// row that cannot complete blocks its own note instead of the whole vault.
// Tables adopted by migration 19 may already carry the columns.
Status migrateVaultFileOperationRecoverySchema(Conn& tx) {
  int64_t present = 0;
  TARN_TRY(tx.prepare("SELECT COUNT(*) FROM pragma_table_info('vault_file_operations')"
                      " WHERE name = 'failure_count'")
               .one([&](const Stmt& row) { present = row.int64(0); }));
  if (present == 0)
    TARN_TRY(tx.execScript(R"sql(
      ALTER TABLE vault_file_operations ADD COLUMN failure_count INTEGER NOT NULL DEFAULT 0;
      ALTER TABLE vault_file_operations ADD COLUMN last_error TEXT NOT NULL DEFAULT '';
      ALTER TABLE vault_file_operations ADD COLUMN quarantined INTEGER NOT NULL DEFAULT 0;
    )sql"));
  return tx.execScript(
      "CREATE INDEX IF NOT EXISTS idx_vault_file_operations_note"
      " ON vault_file_operations (note_id)");
}

Status migrateListingIndexes(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE INDEX idx_notes_updated ON notes (updated_at DESC, id DESC);
    CREATE INDEX idx_sync_changes_note ON sync_changes (note_id, revision);
  )sql");
}

// When a journal row can never complete (its stage and its target both hold other
// bytes than the committed revision), the note moves on to a new revision holding
// what its file holds, and the lost revision is recorded here so that a device that
// still has that revision's text keeps it as a conflict copy. Rows are tiny and rare;
// they stay as long as the note they name.
Status migrateLostNoteRevisions(Conn& tx) {
  return tx.execScript(R"sql(
    CREATE TABLE lost_note_revisions (
      note_id TEXT NOT NULL,
      revision INTEGER NOT NULL,
      resolved_at TEXT NOT NULL,
      PRIMARY KEY (note_id, revision)
    ) WITHOUT ROWID;
  )sql");
}

// Search rows are rebuilt keyed by their note's rowid, so that a search joins each
// match to its note by rowid instead of reading the note ID stored beside the text
// (which costs a lookup per match); and with prefix indexes of one to six
// characters: every search term is a prefix ("mee" finds "meeting"), which without an
// index of that length merges the entries of every term that starts so. The write
// path keeps the key (insertFullTextRow). A vault keeps no search rows: nothing to do.
Status migrateSearchPrefixIndex(Conn& tx) {
  auto exists = tx.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'note_metadata_fts'")
                    .next();
  if (!exists.ok()) return exists.error();
  if (!*exists) return okStatus();
  return tx.execScript(R"sql(
    DROP TABLE note_metadata_fts;
    CREATE VIRTUAL TABLE note_metadata_fts
      USING fts5(note_id UNINDEXED, title, tags, prefix = '1 2 3 4 5 6');
    INSERT INTO note_metadata_fts (rowid, note_id, title, tags)
      SELECT rowid, id, title, tags FROM notes;
  )sql");
}

}  // namespace

// An upsert rather than an UPDATE: a database whose stats row went missing is repaired
// too, instead of silently keeping no row.
Status migrateRepairSyncOperationStats(Conn& tx) {
  return tx.execScript(R"sql(
    INSERT INTO sync_operation_stats (id, operation_count, payload_bytes)
      SELECT 1, COUNT(*), COALESCE(SUM(LENGTH(CAST(operation AS BLOB))), 0)
      FROM sync_operations WHERE 1
      ON CONFLICT (id) DO UPDATE SET
        operation_count = excluded.operation_count,
        payload_bytes = excluded.payload_bytes;
  )sql");
}

const std::vector<Migration>& allMigrations() {
  static const std::vector<Migration> migrations{
      {1, migrateInitialSchema},
      {2, migrateTagIndex},
      {3, migrateRateLimitSchema},
      {4, migrateRemoveUnusedTagIndex},
      {5, migrateMetadataSearch},
      {6, migrateSyncSchema},
      {7, migrateSessionSchema},
      {8, migrateSyncOperationsSchema},
      {9, migrateSyncOperationPayloadSchema},
      {10, migrateFileOperationSchema},
      {11, migrateClearLegacyIPBans},
      {12, migrateFileOperationHashSchema},
      {13, migrateFileOperationRecoverySchema},
      {14, migrateSyncOperationCompactionSchema},
      {15, migratePreferenceRevisionSchema},
      {16, migrateRepairSyncOperationStats},
      {17, migrateNotePinningSchema},
      {18, migrateInstanceMetadataSchema},
      {19, migrateVaultSchema},
      {20, migrateSessionDevices},
      {21, migrateAI},
      {22, migrateAIOutputProfile},
      {23, migrateAIPlanningLimits},
      {24, migrateListingIndexes},
      {25, migrateVaultFileOperationRecoverySchema},
      {26, migrateLostNoteRevisions},
      {27, migrateSearchPrefixIndex},
  };
  return migrations;
}

}  // namespace tarn::store
