// Configuration tests and checks, and the advertised provider.
//
// A test or check sends one prompt-only completion: the model must answer "Ready" and
// propose nothing. The call runs outside every lock, inside one of the manager's
// slots, under a 10-minute deadline that the manager stopping or the client leaving
// cuts short; its usage row is opened just before it and always closed.
#include "server/ai_check_handlers.h"

#include <mutex>
#include <optional>
#include <string>

#include "ai/configuration.h"
#include "ai/endpoint_url.h"
#include "ai/ids.h"
#include "ai/provider/messages.h"
#include "ai/provider/recorded_call.h"
#include "ai/session/manager.h"
#include "base/log.h"
#include "note/ids.h"
#include "server/ai_reply.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/publish.h"
#include "store/ai_configurations.h"
#include "store/ai_usage.h"

namespace tarn::server {
namespace {

// Three requests are served: testing a configuration described in the body, checking a stored one,
// and naming the provider in use. Test and check share admit, openRow, discover and runProof. The
// test then replies with a token for the tested configuration, while the check goes through
// settleCheck, which updates the stored configuration under aiMu. Helpers that take the response
// writer and return an optional have already replied when it comes back empty, so the caller must
// return without writing again.
constexpr int64_t kTestBodyLimit = 24576;
constexpr int kProofReplyTokens = 2048;
constexpr std::string_view kMsgConfigurationChanged =
    "configuration changed; reload it before testing";
constexpr std::string_view kMsgNotFound = "configuration not found";
constexpr std::string_view kMsgLoadFailed = "could not load AI configurations";

struct TestBody {
  std::string outputProfile;
  std::string id;
  std::string name;
  std::string url;
  // Absent and empty differ: with no key the stored one may be lent, while "" is used as given and
  // replaces it for this test.
  std::optional<std::string> key;
  std::string model;
  int64_t revision = 0;
  int64_t contextTokens = 0;
  int64_t concurrency = 0;
};

// httpx::decodeJSON finds this overload through the type of the body, so the name and parameters
// must stay as they are.
Status fromJSON(const Json& value, TestBody& body) {
  return httpx::ObjectReader(value)
      .field("output_profile", body.outputProfile)
      .field("id", body.id)
      .field("name", body.name)
      .field("url", body.url)
      .field("key", body.key)
      .field("model", body.model)
      .field("revision", body.revision)
      .field("context_tokens", body.contextTokens)
      .field("concurrency", body.concurrency)
      .finish();
}

// Asks for the plain reply schema: the request carries no document to narrow it.
ai::ModelRequest proofRequest() {
  ai::ModelRequest out;
  out.messages = {
      {"system",
       "Your response is parsed directly as JSON. It must start with { and end with }, with no "
       "code fences and no other text. Respond with exactly this object and nothing else: "
       "{\"answer\":\"Ready\",\"changes\":[]}"},
      {"user", "Run the configuration test."},
  };
  return out;
}

// Edits can arrive in three shapes, and one of them is enough to fail the proof.
bool proposesEdits(const ai::Reply& reply) {
  return !reply.changes.empty() || !reply.edits.empty() || reply.replacement.has_value();
}

// A proof in flight: the call's context, the configuration with what discovery found
// and the slot it holds until the handler ends.
struct Proof {
  // Both handlers fill this struct by position, so the order of the members matters.
  ai::CallContext ctx;
  ai::Configuration config;
  ai::SlotRelease slot;
};

// Sends the prompt-only completion and records it in `row` (left open).
ai::Completion runProof(ai::Manager& manager, Proof& proof, std::string_view editsMessage) {
  ai::Completion done =
      manager.provider().complete(proof.ctx, proofRequest(), kProofReplyTokens, proof.config);
  // Only a completion that succeeded and carries a reply is inspected, so an error from the
  // provider is not replaced by the edits message.
  if (done.ok() && done.reply && proposesEdits(*done.reply))
    done.error = Error(std::string(editsMessage), ErrorKind::InvalidInput);
  // Comes last so that the edits error set above passes through it too.
  done.error = ai::contextualError(proof.ctx, std::move(done.error));
  return done;
}

// Discovery with refresh, and reasoning off where the model lets it be switched.
void discover(ai::Manager& manager, Proof& proof) {
  // The result replaces proof.config, so the completion, the test token and the check's store
  // update work with what discovery returned.
  proof.config = manager.provider().withCapabilities(proof.ctx, true, proof.config);
  if (proof.config.thinkingControllable) proof.config.thinking = false;
}

Result<ai::UsageRow> openRow(App& app, const ai::Configuration& config, std::string_view kind,
                             bool draft) {
  store::AIUsageStart start;
  start.id = ai::newID();
  // A draft has no stored ID, so its row is filed under "draft_" plus the row's own new ID, which
  // keeps separate drafts apart.
  start.configurationID = draft ? "draft_" + start.id : config.id;
  start.providerName = config.name;
  start.modelID = config.model;
  start.kind = kind;
  return ai::UsageRow::open(*app.db, std::move(start));
}

// Loads a stored configuration; replies itself with a fixed message on failure.
std::optional<store::AIConfigurationRecord> loadStored(App& app, httpx::ResponseWriter& w,
                                                       const std::string& id) {
  auto stored = store::AIConfiguration(*app.db, id);
  if (stored.ok()) return std::move(*stored);
  if (stored.error().is(ErrorKind::NotFound)) {
    aiError(w, kMsgNotFound);
  } else {
    // The cause goes to the log only; the client gets the fixed text.
    logLine("load AI configuration: " + stored.error().message());
    aiError(w, kMsgLoadFailed);
  }
  return std::nullopt;
}

// The configuration a test body describes. A stored one lends its key only towards
// the origin the key was entered for.
std::optional<ai::Configuration> testedConfiguration(App& app, httpx::ResponseWriter& w,
                                                     const TestBody& body) {
  ai::Configuration config;
  config.outputProfile = body.outputProfile;
  config.id = body.id;
  // The placeholder also becomes the provider name in the usage row.
  config.name = body.name.empty() ? "New configuration" : body.name;
  config.url = body.url;
  config.model = body.model;
  config.revision = body.revision;
  config.contextTokens = body.contextTokens;
  config.concurrency = body.concurrency;
  if (body.key) config.key = *body.key;
  // An empty ID means an unsaved draft: nothing is looked up, and no stored key can be lent.
  if (!body.id.empty()) {
    if (!note::validNoteID(body.id)) {
      aiError(w, "invalid configuration ID");
      return std::nullopt;
    }
    auto stored = store::AIConfiguration(*app.db, body.id);
    // NotFound is let through on purpose: the next check reports a deleted configuration with the
    // same message as a changed one.
    if (!stored.ok() && !stored.error().is(ErrorKind::NotFound)) {
      logLine("load AI configuration: " + stored.error().message());
      aiError(w, kMsgLoadFailed);
      return std::nullopt;
    }
    // The order protects the read of stored->revision, which needs a loaded record. If the form
    // was opened at revision 3 and the store now holds 4, the test is refused.
    if (!stored.ok() || stored->revision != body.revision) {
      aiError(w, kMsgConfigurationChanged);
      return std::nullopt;
    }
    if (!body.key) {
      // With an empty stored key there is nothing to lend, so the origin is not compared.
      // Otherwise a body that moves the URL to another origin has to bring its own key.
      if (!stored->key.empty() && !ai::storedKeyMayGoTo(stored->url, body.url)) {
        aiError(w, ai::kMsgKeyForNewOrigin);
        return std::nullopt;
      }
      config.key = stored->key;
    }
  }
  // Runs after the key is settled, so the configuration is validated with the key the call will
  // use.
  if (Status valid = ai::validateConfiguration(config); !valid.ok()) {
    aiError(w, valid.error().message());
    return std::nullopt;
  }
  return config;
}

// The manager and a slot; replies itself on refusal.
std::optional<std::pair<std::shared_ptr<ai::Manager>, ai::SlotRelease>> admit(
    App& app, httpx::ResponseWriter& w) {
  auto manager = aiManager(app);
  if (!manager.ok()) {
    aiError(w, manager.error().message());
    return std::nullopt;
  }
  auto slot = (*manager)->checkSlot();
  if (!slot.ok()) {
    aiError(w, slot.error().message());
    return std::nullopt;
  }
  // The slot is moved, so the caller now owns it; the shared pointer keeps the manager alive while
  // the handler works.
  return std::pair{*manager, std::move(*slot)};
}

void replyTested(httpx::ResponseWriter& w, ai::Manager& manager, const Proof& proof,
                 const std::string& owner, const std::string& usageID) {
  const ai::ModelContext capacity = manager.provider().modelCapacity(proof.ctx, true, proof.config);
  OrderedJson out;
  out["ok"] = true;
  out["thinking_controllable"] = proof.config.thinkingControllable;
  // Binds the token to the owner, this test's usage row and the configuration as discovery left
  // it.
  out["test_token"] = manager.testToken(owner, usageID, proof.config);
  out["reported_context_tokens"] = capacity.tokens;
  out["default_context_tokens"] = ai::kDefaultContextTokens;
  httpx::writeJSON(w, out);
}

// Under aiMu: a successful check marks the configuration checked; a failed one (not
// cut short by its own caller) takes it out of use and ends its sessions.
std::optional<Error> settleCheck(App& app, ai::Manager& manager, const Proof& proof,
                                 std::optional<Error> error) {
  // Held to the end of the function, so the store update and the closing of sessions happen as one
  // step for other holders of aiMu. The model call is already over by then.
  std::lock_guard<std::mutex> lock(app.aiMu);
  // Asked again under the lock: a proof that succeeded just before the manager stopped counts as
  // cancelled and marks nothing.
  if (!error && manager.stopped()) error = Error(std::string(ai::kMsgCancelled), ErrorKind::Cancelled);
  if (!error) {
    // The configuration may have been deleted or edited while the model was answering; those
    // outcomes get their own messages, and other failures are logged.
    Status checked = store::checkAIConfiguration(*app.db, proof.config);
    if (checked.ok()) return std::nullopt;
    if (checked.error().is(ErrorKind::NotFound)) return Error(std::string(kMsgNotFound));
    if (checked.error().is(ErrorKind::RevisionConflict))
      return Error("configuration changed; reload it before checking");
    logLine("mark AI configuration checked: " + checked.error().message());
    return Error("could not record the check");
  }
  // In any other state the failure says nothing about the configuration, so its stored mark and
  // its sessions are left alone.
  if (proof.ctx.state() == ai::CallContext::State::Live) {
    // A failed store update is only logged: the sessions are still closed, and the caller still
    // gets the error of the proof itself.
    if (Status unchecked = store::uncheckAIConfiguration(*app.db, proof.config); !unchecked.ok())
      logLine("uncheck AI configuration: " + unchecked.error().message());
    manager.closeConfiguration(proof.config.id);
  }
  return error;
}

}  // namespace

void handleAIConfigurationTest(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  TestBody body;
  if (!httpx::decodeJSON(w, r, body, kTestBodyLimit)) return;
  // The body is decoded and validated before admit, so a bad request does not take up a slot.
  auto config = testedConfiguration(app, w, body);
  if (!config) return;
  auto admitted = admit(app, w);
  if (!admitted) return;
  auto& [manager, slot] = *admitted;
  aiDeadline(w);

  // Declared after `admitted`, so proof is destroyed first and its slot goes while the manager is
  // still held.
  Proof proof{aiRequestContext(r, manager->context()), *config, std::move(slot)};
  discover(*manager, proof);
  const bool draft = proof.config.id.empty();
  auto row = openRow(app, proof.config, store::kUsageKindTest, draft);
  // Without a row the handler stops before the completion is sent, so no proof runs unrecorded.
  if (!row.ok()) {
    aiError(w, row.error().message());
    return;
  }
  const ai::Completion done = runProof(*manager, proof, "model returned edits for a prompt-only test");
  // Closed before the outcome is looked at, so failed proofs are recorded with their error and
  // usage too. If closing fails, that error is the one reported.
  if (Status closed = row->close(done.error, done.usage); !closed.ok()) {
    aiError(w, closed.error().message());
    return;
  }
  if (!done.ok()) {
    aiError(w, done.error->message());
    return;
  }
  replyTested(w, *manager, proof, aiOwner(r), row->id());
}

void handleAIConfigurationCheck(App& app, httpx::ResponseWriter& w, httpx::Request& r,
                                const std::string& id) {
  auto admitted = admit(app, w);
  if (!admitted) return;
  auto& [manager, slot] = *admitted;
  auto stored = loadStored(app, w, id);
  // Returning here also drops the slot, which `admitted` still owns.
  if (!stored) return;
  aiDeadline(w);

  ai::Configuration config;
  // Copies only the stored part of the configuration; the remaining members keep their initial
  // values until discover replaces the whole.
  static_cast<store::AIConfigurationRecord&>(config) = *stored;
  Proof proof{aiRequestContext(r, manager->context()), config, std::move(slot)};
  // Opened before discovery, unlike in the test, so the row carries the name and model as stored.
  auto row = openRow(app, proof.config, store::kUsageKindCheck, false);
  if (!row.ok()) {
    aiError(w, row.error().message());
    return;
  }
  discover(*manager, proof);
  const ai::Completion done =
      runProof(*manager, proof, "model returned edits for a prompt-only check");
  // Settling comes before the row is closed, so the row records the final result: a good answer
  // whose check could not be stored is closed with an error.
  const std::optional<Error> error = settleCheck(app, *manager, proof, done.error);
  const Status closed = row->close(error, done.usage);
  // Sent on failure as well, because a failed check can also change the stored configuration. It
  // comes before the early returns so that none of them skips it.
  publishChange(app, kChangeAI);
  if (!closed.ok()) {
    aiError(w, closed.error().message());
    return;
  }
  if (error) {
    aiError(w, error->message());
    return;
  }
  manager->provider().modelCapacity(proof.ctx, true, proof.config);
  httpx::writeJSON(w, OrderedJson{{"ok", true}});
}

// Takes no slot, opens no usage row and sends no completion.
void handleAICapabilities(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  auto manager = aiManager(app);
  if (!manager.ok()) {
    aiError(w, manager.error().message());
    return;
  }
  auto configs = store::AIConfigurations(*app.db);
  if (!configs.ok()) {
    logLine("list AI configurations: " + configs.error().message());
    aiError(w, kMsgLoadFailed);
    return;
  }
  // Stays in the reply when no configuration is both default and checked; that case is not an
  // error.
  std::string providerName = "your configured AI provider";
  bool thinkingControllable = false;
  for (const auto& record : *configs) {
    // A default that is not checked is passed over, so the reply does not name a provider that is
    // out of use.
    if (!record.isDefault || !record.checked) continue;
    ai::Configuration config;
    static_cast<store::AIConfigurationRecord&>(config) = record;
    // A record named "Work" with model "m1" is shown as "Work (m1)".
    providerName = record.name + " (" + record.model + ")";
    const ai::CallContext ctx = aiRequestContext(r, (*manager)->context());
    thinkingControllable = (*manager)->provider().discoverCapabilities(ctx, false, config).controllable;
    // The first match decides; later records are not looked at.
    break;
  }
  OrderedJson out;
  out["provider_name"] = providerName;
  out["thinking_controllable"] = thinkingControllable;
  httpx::writeJSON(w, out);
}

}  // namespace tarn::server
