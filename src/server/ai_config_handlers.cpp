// The AI configuration endpoints.
#include "server/ai_config_handlers.h"

#include <mutex>
#include <optional>
#include <string>

#include "ai/configuration.h"
#include "ai/endpoint_url.h"
#include "ai/session/manager.h"
#include "base/crypto.h"
#include "base/log.h"
#include "httpx/json.h"
#include "note/ids.h"
#include "server/ai_check_handlers.h"
#include "server/ai_reply.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/publish.h"
#include "store/ai_configurations.h"

namespace tarn::server {
namespace {

// The body of a create or an update. An absent or null key leaves the stored key as
// it is; a text replaces it (an empty text removes it).
struct ConfigurationBody {
  std::string outputProfile;
  std::string name;
  std::string url;
  std::optional<std::string> key;
  std::string model;
  int64_t revision = 0;
  std::string testToken;
  int64_t contextTokens = 0;
  int64_t concurrency = 0;
};

Status fromJSON(const Json& value, ConfigurationBody& body) {
  return httpx::ObjectReader(value)
      .field("output_profile", body.outputProfile)
      .field("name", body.name)
      .field("url", body.url)
      .field("key", body.key)
      .field("model", body.model)
      .field("revision", body.revision)
      .field("test_token", body.testToken)
      .field("context_tokens", body.contextTokens)
      .field("concurrency", body.concurrency)
      .finish();
}

// A test token proves that this login tested exactly this configuration under the
// running manager; `config` is the configuration as it would be saved, with the ID of
// a create taken as empty (the draft was tested without one).
Result<std::string> verifyTestToken(App& app, const httpx::Request& r,
                                    const store::AIConfigurationRecord& config,
                                    std::string_view token) {
  auto manager = aiManager(app);
  if (!manager.ok()) return manager.error();
  ai::Configuration tested;
  static_cast<store::AIConfigurationRecord&>(tested) = config;
  return (*manager)->verifyTestToken(aiOwner(r), token, tested);
}

// Sessions must not keep using settings that changed or went away.
void closeSessionsOf(App& app, const std::string& id) {
  if (auto manager = runningAIManagerLocked(app)) manager->closeConfiguration(id);
}

void applyBody(const ConfigurationBody& body, store::AIConfigurationRecord& config) {
  config.outputProfile = body.outputProfile;
  config.name = body.name;
  config.url = body.url;
  config.model = body.model;
  config.contextTokens = body.contextTokens;
  config.concurrency = body.concurrency;
  if (body.key) config.key = *body.key;
}

// A checked configuration stays checked only while what the check proved is
// unchanged: the endpoint, the model, the output profile and the key.
bool stillChecked(const store::AIConfigurationRecord& stored, const ConfigurationBody& body) {
  return stored.checked && body.url == stored.url && body.model == stored.model &&
         body.outputProfile == stored.outputProfile && (!body.key || *body.key == stored.key);
}

// Keeping the stored key is only allowed towards the origin it was entered for.
bool keyWouldMove(const store::AIConfigurationRecord& stored, const ConfigurationBody& body) {
  return !body.key && !stored.key.empty() && !ai::storedKeyMayGoTo(stored.url, body.url);
}

// Saves under aiMu, announces the change and replies with the stored configuration.
void saveAndReply(App& app, httpx::ResponseWriter& w, const store::AIConfigurationRecord& config,
                  store::SaveMode mode, const std::optional<std::string>& consumedTest) {
  Status saved;
  {
    std::lock_guard<std::mutex> lock(app.aiMu);
    saved = store::saveAIConfiguration(*app.db, config, mode, consumedTest);
    if (saved.ok()) closeSessionsOf(app, config.id);
  }
  if (!saved.ok()) {
    if (!saved.error().is(ErrorKind::RevisionConflict) &&
        !saved.error().is(ErrorKind::InvalidInput))
      logLine("save AI configuration: " + saved.error().message());
    aiError(w, "configuration could not be saved; reload before editing");
    return;
  }
  publishChange(app, kChangeAI);
  auto stored = store::AIConfiguration(*app.db, config.id);
  if (!stored.ok()) {
    logLine("reload AI configuration: " + stored.error().message());
    aiError(w, "could not reload configuration");
    return;
  }
  httpx::writeJSON(w, ai::toJSON(*stored));
}

// Validates the configuration as it would be saved (for an update, `stored` is the
// configuration before it) and verifies a presented test token; replies itself and
// returns false on a refusal. On success `consumedTest` names the test's usage row
// and the configuration counts as checked.
bool admit(App& app, httpx::ResponseWriter& w, const httpx::Request& r,
           store::AIConfigurationRecord& config, const ConfigurationBody& body,
           const store::AIConfigurationRecord* stored, std::optional<std::string>& consumedTest) {
  if (Status valid = ai::validateConfiguration(config); !valid.ok()) {
    aiError(w, valid.error().message());
    return false;
  }
  if (stored && keyWouldMove(*stored, body)) {
    aiError(w, ai::kMsgKeyForNewOrigin);
    return false;
  }
  if (body.testToken.empty()) return true;
  store::AIConfigurationRecord tested = config;
  if (!stored) {
    tested.id.clear();
    tested.revision = body.revision;
  }
  auto usageID = verifyTestToken(app, r, tested, body.testToken);
  if (!usageID.ok()) {
    aiError(w, usageID.error().message());
    return false;
  }
  config.checked = true;
  consumedTest = *usageID;
  return true;
}

void listConfigurations(App& app, httpx::ResponseWriter& w) {
  auto configs = store::AIConfigurations(*app.db);
  if (!configs.ok()) {
    logLine(configs.error().message());
    httpx::writeAPIError(w, 500, "ai_storage_failed", "could not load AI configurations");
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& config : *configs) list.push_back(ai::toJSON(config));
  httpx::writeJSON(w, list);
}

void createConfiguration(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  ConfigurationBody body;
  if (!httpx::decodeJSON(w, r, body, kAIConfigurationBodyLimit)) return;
  auto id = randID();
  if (!id.ok()) {
    logLine("new AI configuration ID: " + id.error().message());
    aiError(w, "configuration could not be saved; reload before editing");
    return;
  }
  store::AIConfigurationRecord config;
  config.id = *id;
  applyBody(body, config);
  std::optional<std::string> consumedTest;
  if (!admit(app, w, r, config, body, nullptr, consumedTest)) return;
  saveAndReply(app, w, config, store::SaveMode::Create, consumedTest);
}

void updateConfiguration(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  ConfigurationBody body;
  if (!httpx::decodeJSON(w, r, body, kAIConfigurationBodyLimit)) return;
  const std::string id = r.pathParam("id");
  if (!note::validNoteID(id)) {
    aiError(w, "invalid configuration ID");
    return;
  }
  auto stored = store::AIConfiguration(*app.db, id);
  if (!stored.ok()) {
    if (stored.error().is(ErrorKind::NotFound)) {
      aiError(w, "configuration not found");
      return;
    }
    logLine(stored.error().message());
    aiError(w, "could not load AI configurations");
    return;
  }
  store::AIConfigurationRecord config = *stored;
  applyBody(body, config);
  config.revision = body.revision;
  config.checked = stillChecked(*stored, body);
  std::optional<std::string> consumedTest;
  if (!admit(app, w, r, config, body, &*stored, consumedTest)) return;
  saveAndReply(app, w, config, store::SaveMode::Update, consumedTest);
}

void deleteConfiguration(App& app, httpx::ResponseWriter& w, const std::string& id) {
  Status deleted;
  {
    std::lock_guard<std::mutex> lock(app.aiMu);
    deleted = store::deleteAIConfiguration(*app.db, id);
    if (deleted.ok()) closeSessionsOf(app, id);
  }
  if (!deleted.ok()) {
    logLine("delete AI configuration: " + deleted.error().message());
    aiError(w, "could not delete configuration");
    return;
  }
  publishChange(app, kChangeAI);
  w.writeHeader(204);
}

void makeDefault(App& app, httpx::ResponseWriter& w, const std::string& id) {
  Status made;
  {
    std::lock_guard<std::mutex> lock(app.aiMu);
    made = store::defaultAIConfiguration(*app.db, id);
  }
  if (!made.ok()) {
    aiError(w, "check this configuration before choosing it as default");
    return;
  }
  publishChange(app, kChangeAI);
  w.writeHeader(204);
}

}  // namespace

void handleAIConfigurations(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    listConfigurations(app, w);
  } else if (r.method == "POST") {
    createConfiguration(app, w, r);
  } else {
    updateConfiguration(app, w, r);
  }
}

void handleAIConfigurationAction(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  if (!note::validNoteID(id)) {
    aiError(w, "invalid configuration ID");
    return;
  }
  if (r.method == "DELETE") {
    deleteConfiguration(app, w, id);
    return;
  }
  if (r.pathParam("action") == "default") {
    makeDefault(app, w, id);
    return;
  }
  if (r.pathParam("action") == "check") {
    handleAIConfigurationCheck(app, w, r, id);
    return;
  }
  httpx::writePlainError(w, 404, "404 page not found");
}

}  // namespace tarn::server
