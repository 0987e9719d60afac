// Queries of the AI configuration tables.
#include "store/ai_configurations.h"

#include "store/notes.h"

namespace tarn::store {
namespace {

// The model row comes from a left join so that a configuration whose model row went
// missing still lists (unchecked, without a model) instead of vanishing.
constexpr std::string_view kSelectConfigurations = R"sql(
  SELECT c.id, c.name, c.api_url, c.api_key, c.is_default, c.revision, c.output_profile,
         c.context_tokens, c.concurrency, m.model_id, m.checked
  FROM ai_configurations c LEFT JOIN ai_models m ON m.configuration_id = c.id
)sql";

// Reads the columns by position, so the indexes here must follow the column order of
// kSelectConfigurations. The row is not stepped, so both readers below can call it from their own
// callbacks.
AIConfigurationRecord scanConfiguration(const Stmt& s) {
  AIConfigurationRecord c;
  c.id = s.text(0);
  c.name = s.text(1);
  c.url = s.text(2);
  c.key = s.text(3);
  c.isDefault = s.int64(4) != 0;
  c.revision = s.int64(5);
  c.outputProfile = s.text(6);
  c.contextTokens = s.int64(7);
  c.concurrency = s.int64(8);
  // Columns 9 and 10 come from the joined model table and are NULL together when no model row
  // exists; the record then has an empty model and counts as unchecked.
  c.model = s.isNull(9) ? "" : s.text(9);
  c.checked = !s.isNull(10) && s.int64(10) != 0;
  return c;
}

Error notFound() { return Error("configuration not found", ErrorKind::NotFound); }

// Stores the row with is_default 0 and revision 1 whatever the record holds in isDefault and
// revision. A configuration can only become the default through a later statement.
Status insertConfiguration(Tx& tx, const AIConfigurationRecord& c) {
  int64_t count = 0;
  auto counted = tx.prepare("SELECT COUNT(*) FROM ai_configurations").one([&](const Stmt& s) {
    count = s.int64(0);
  });
  if (!counted.ok()) return counted.error();
  // The count is taken before the insert and in the same transaction: with 31 rows the new one
  // becomes the 32nd, with 32 it is refused.
  if (count >= kMaxAIConfigurations)
    return Error("at most 32 AI configurations are supported", ErrorKind::InvalidInput);
  return tx.exec(
      "INSERT INTO ai_configurations (id, name, api_url, api_key, output_profile, "
      "context_tokens, concurrency, is_default, revision) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1)",
      c.id, c.name, c.url, c.key, c.outputProfile, c.contextTokens, c.concurrency);
}

// The revision in the WHERE clause is the whole concurrency check. If 4 is stored and the record
// says 4, the row moves to 5; a second save still carrying 4 then matches nothing. The default
// flag is left as it was.
Status updateConfiguration(Tx& tx, const AIConfigurationRecord& c) {
  TARN_TRY(tx.exec(
      "UPDATE ai_configurations SET name = ?, api_url = ?, api_key = ?, output_profile = ?, "
      "context_tokens = ?, concurrency = ?, revision = revision + 1 WHERE id = ? AND revision = ?",
      c.name, c.url, c.key, c.outputProfile, c.contextTokens, c.concurrency, c.id, c.revision));
  // Must directly follow the update, since it counts the rows of the latest statement. A missing
  // ID also changes no row, so it is reported as a revision conflict rather than as not found.
  if (tx.changes() != 1) return errRevisionConflict();
  return okStatus();
}

// Deleting before inserting leaves exactly one model row, whether there were none, one or several
// before. The checked flag is taken from the record, so an earlier check does not carry over to
// changed settings by itself.
Status replaceModel(Tx& tx, const AIConfigurationRecord& c) {
  TARN_TRY(tx.exec("DELETE FROM ai_models WHERE configuration_id = ?", c.id));
  return tx.exec("INSERT INTO ai_models (configuration_id, model_id, checked) VALUES (?, ?, ?)",
                 c.id, c.model, c.checked ? 1 : 0);
}

// The first configuration ever to pass a check becomes the default, unless the user
// already chose one. `exceptUsageID` is the check that just succeeded, if any.
Status defaultIfFirstCheck(Tx& tx, std::string_view id, std::string_view exceptUsageID) {
  // Looks for a successful check other than the excepted one. consumeTest has already turned its
  // own row into a successful check by now, so without the exclusion that row would count as an
  // earlier one and block the first default.
  auto earlier = tx.prepare(
                       "SELECT 1 FROM ai_usage WHERE kind = 'check' AND outcome = 'success' "
                       "AND id <> ? LIMIT 1")
                     .bind(exceptUsageID)
                     .next();
  if (!earlier.ok()) return earlier.error();
  if (*earlier) return okStatus();
  // The NOT EXISTS condition keeps a default that is already set, in which case the update changes
  // no row and still succeeds.
  return tx.exec(
      "UPDATE ai_configurations SET is_default = 1 WHERE id = ? AND NOT EXISTS "
      "(SELECT 1 FROM ai_configurations WHERE is_default = 1)",
      id);
}

// Ties the test to the saved configuration: the usage row gets the final ID and name, replacing
// those it was started with. Changing the kind is also what marks it as used, because the WHERE
// clause accepts only a successful row of kind "test".
Status consumeTest(Tx& tx, const AIConfigurationRecord& c, std::string_view usageID) {
  TARN_TRY(tx.exec(
      "UPDATE ai_usage SET kind = 'check', configuration_id = ?, provider_name = ? "
      "WHERE id = ? AND kind = 'test' AND outcome = 'success'",
      c.id, c.name, usageID));
  // No row matches when the usage ID is unknown, the test did not succeed, or another save has
  // consumed it. The error makes the caller return before its commit.
  if (tx.changes() != 1)
    return Error("configuration test already used; test it again", ErrorKind::InvalidInput);
  return defaultIfFirstCheck(tx, c.id, usageID);
}

// Runs on the caller's open transaction, so the revision it returns still holds for the writes
// that follow there.
Result<int64_t> storedRevision(Conn& q, std::string_view id) {
  int64_t revision = 0;
  auto found = q.prepare("SELECT revision FROM ai_configurations WHERE id = ?")
                   .bind(id)
                   .one([&](const Stmt& s) { revision = s.int64(0); });
  if (!found.ok()) return found.error();
  if (!*found) return notFound();
  return revision;
}

}  // namespace

Result<std::vector<AIConfigurationRecord>> AIConfigurations(DB& db) {
  Conn conn = db.conn();
  std::vector<AIConfigurationRecord> out;
  // Sorting by configuration first puts all model rows of one configuration next to each other,
  // which is why comparing with the last record is enough to skip the extra ones.
  auto stmt = conn.prepare(std::string(kSelectConfigurations) + " ORDER BY c.rowid, m.rowid");
  Status st = stmt.each([&](const Stmt& s) {
    // A configuration with several model rows lists once, with its first model.
    if (!out.empty() && out.back().id == s.text(0)) return;
    out.push_back(scanConfiguration(s));
  });
  if (!st.ok()) return st.error().wrap("list AI configurations");
  return out;
}

Result<AIConfigurationRecord> AIConfiguration(DB& db, std::string_view id) {
  Conn conn = db.conn();
  std::optional<AIConfigurationRecord> config;
  // Takes the lowest model rowid, the same row the list keeps, so both functions report the same
  // model and checked flag.
  auto found =
      conn.prepare(std::string(kSelectConfigurations) + " WHERE c.id = ? ORDER BY m.rowid LIMIT 1")
          .bind(id)
          .one([&](const Stmt& s) { config = scanConfiguration(s); });
  if (!found.ok()) return found.error().wrap("read AI configuration");
  if (!config) return notFound();
  return *config;
}

Status saveAIConfiguration(DB& db, const AIConfigurationRecord& config, SaveMode mode,
                           std::optional<std::string_view> consumedTestUsageID) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  if (mode == SaveMode::Create) {
    TARN_TRY(insertConfiguration(*tx, config));
  } else {
    TARN_TRY(updateConfiguration(*tx, config));
  }
  // The configuration is written first: a refused create or a stale update returns before the
  // model row is touched. consumeTest comes last because it may set the default flag on the row,
  // which a create has only just inserted.
  TARN_TRY(replaceModel(*tx, config));
  if (consumedTestUsageID) TARN_TRY(consumeTest(*tx, config, *consumedTestUsageID));
  return tx->commit();
}

Status checkAIConfiguration(DB& db, const AIConfigurationRecord& config) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  auto revision = storedRevision(*tx, config.id);
  if (!revision.ok()) return revision.error();
  // A check ran against the settings of one revision; if they were saved again meanwhile, its
  // result says nothing about the new ones.
  if (*revision != config.revision) return errRevisionConflict();
  TARN_TRY(tx->exec("UPDATE ai_models SET checked = 1 WHERE configuration_id = ?", config.id));
  TARN_TRY(defaultIfFirstCheck(*tx, config.id, ""));
  return tx->commit();
}

// A stale revision or missing ID matches no row and still returns success, so a failed check of
// revision 4 cannot clear the flag of revision 5, and the caller is not told.
Status uncheckAIConfiguration(DB& db, const AIConfigurationRecord& config) {
  Conn conn = db.conn();
  return conn.exec(
      "UPDATE ai_models SET checked = 0 WHERE configuration_id = ? AND EXISTS "
      "(SELECT 1 FROM ai_configurations WHERE id = ? AND revision = ?)",
      config.id, config.id, config.revision);
}

Status defaultAIConfiguration(DB& db, std::string_view id) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  // Stays empty when no row is found, which separates not found from unchecked. The inner join
  // means a configuration without a model row also counts as not found.
  std::optional<bool> checked;
  auto found = tx->prepare(
                     "SELECT m.checked FROM ai_configurations c JOIN ai_models m "
                     "ON m.configuration_id = c.id WHERE c.id = ? LIMIT 1")
                   .bind(id)
                   .one([&](const Stmt& s) { checked = s.int64(0) != 0; });
  if (!found.ok()) return found.error();
  if (!checked) return notFound();
  if (!*checked) return Error("check this configuration first", ErrorKind::InvalidInput);
  // The old default is cleared first because the unique index allows one default at a time;
  // setting the new one first would collide with it.
  TARN_TRY(tx->exec("UPDATE ai_configurations SET is_default = 0 WHERE is_default = 1"));
  TARN_TRY(tx->exec("UPDATE ai_configurations SET is_default = 1 WHERE id = ?", id));
  return tx->commit();
}

// Usage rows are kept. Deleting the default leaves no default, as nothing here promotes another
// configuration.
Status deleteAIConfiguration(DB& db, std::string_view id) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  TARN_TRY(tx->exec("DELETE FROM ai_models WHERE configuration_id = ?", id));
  TARN_TRY(tx->exec("DELETE FROM ai_configurations WHERE id = ?", id));
  return tx->commit();
}

}  // namespace tarn::store
