// The stored AI endpoint configurations: `ai_configurations` rows with one
// `ai_models` row each (the model and whether the configuration passed a test or
// check with its current settings).
//
// Invariants kept by the write functions, each one transaction:
//   - at most 32 configurations exist; a create beyond that changes nothing;
//   - every configuration written here has exactly one model row;
//   - at most one configuration is the default (the unique index `ai_one_default`
//     enforces it too), and only a checked one is ever made the default;
//   - an update names the revision it was made against and raises it by one; a stale
//     revision is ErrRevisionConflict and changes nothing;
//   - a test's usage row is consumed at most once: the save that presents it turns
//     it from kind "test" into kind "check".
// The functions keep no cache and take no lock of their own: callers that must order
// configuration changes with other work hold the AI lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

inline constexpr int kMaxAIConfigurations = 32;

// One configuration as stored. The key is a secret: it never leaves the server
// except towards the configured endpoint.
struct AIConfigurationRecord {
  std::string id;
  std::string name;
  std::string url;
  std::string key;
  std::string model;
  std::string outputProfile;  // "" or "json_schema"
  bool checked = false;
  bool isDefault = false;
  int64_t revision = 0;
  int64_t contextTokens = 0;  // 0: not set
  int64_t concurrency = 0;    // 0: not set
};

// Every configuration in insertion order.
Result<std::vector<AIConfigurationRecord>> AIConfigurations(DB& db);

// The configuration with that ID, or an error of kind NotFound.
Result<AIConfigurationRecord> AIConfiguration(DB& db, std::string_view id);

enum class SaveMode { Create, Update };

// Creates (revision 1, not default) or updates (where the stored revision equals
// config.revision) a configuration, replacing its model row with config.model and
// config.checked. With a test usage ID the test is consumed in the same transaction,
// and the configuration becomes the default when it is the first ever checked and
// none is the default yet. Errors: "at most 32 AI configurations are supported",
// ErrRevisionConflict, "configuration test already used; test it again".
Status saveAIConfiguration(DB& db, const AIConfigurationRecord& config, SaveMode mode,
                           std::optional<std::string_view> consumedTestUsageID);

// Marks the configuration checked if its stored revision is still config.revision
// (else ErrRevisionConflict; a missing row is NotFound), and makes it the default when
// no check ever succeeded before and none is the default.
Status checkAIConfiguration(DB& db, const AIConfigurationRecord& config);

// Clears the checked flag, only while the configuration still has config.revision.
Status uncheckAIConfiguration(DB& db, const AIConfigurationRecord& config);

// Makes the checked configuration the only default. "check this configuration
// first" when it is unchecked; NotFound when it does not exist.
Status defaultAIConfiguration(DB& db, std::string_view id);

// Deletes the configuration and its model rows; a missing ID is not an error.
Status deleteAIConfiguration(DB& db, std::string_view id);

}  // namespace tarn::store
