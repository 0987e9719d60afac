// The AI session endpoints. Handlers stay thin: decode, check IDs, then one manager
// operation; the configuration a session uses is re-read under aiMu right before it
// is used, so a configuration cannot change between its check and its use.
#include "server/ai_session_handlers.h"

#include <mutex>
#include <optional>
#include <string>

#include "ai/ids.h"
#include "ai/session/manager.h"
#include "ai/turn/review.h"
#include "base/log.h"
#include "note/ids.h"
#include "server/ai_job_handlers.h"
#include "server/ai_reply.h"
#include "server/ai_state.h"
#include "server/ai_turn_handlers.h"
#include "server/app.h"
#include "store/ai_configurations.h"

namespace tarn::server {
namespace {

// postAction does not use this body. Only noteID is checked in this file; scope and text go to the
// manager's create as received.
struct CreateBody {
  std::string noteID;
  std::string scope;
  std::string text;
};

Status fromJSON(const Json& value, CreateBody& body) {
  return httpx::ObjectReader(value)
      .field("note_id", body.noteID)
      .field("scope", body.scope)
      .field("text", body.text)
      .finish();
}

// One shape serves every POST action, and each branch of postAction reads only its own fields;
// "turn", for instance, reads prompt, version and thinking. thinking is optional so that an unset
// choice can be passed on as unset.
struct ActionBody {
  std::string prompt;
  std::string action;
  std::string hunkID;
  int64_t version = 0;
  std::string planID;
  std::string configurationID;
  std::string scope;
  std::string text;
  std::optional<bool> thinking;
  bool wholeContext = false;
};

Status fromJSON(const Json& value, ActionBody& body) {
  return httpx::ObjectReader(value)
      .field("prompt", body.prompt)
      .field("action", body.action)
      .field("hunk_id", body.hunkID)
      .field("version", body.version)
      .field("plan_id", body.planID)
      .field("configuration_id", body.configurationID)
      .field("scope", body.scope)
      .field("text", body.text)
      .field("thinking", body.thinking)
      .field("whole_context", body.wholeContext)
      .finish();
}

// Fills only the base part of ai::Configuration; what the derived type adds keeps its defaults.
// Both callers pass the result through withCapabilities before a session gets it.
ai::Configuration withRecord(const store::AIConfigurationRecord& record) {
  ai::Configuration config;
  static_cast<store::AIConfigurationRecord&>(config) = record;
  return config;
}

void replyView(httpx::ResponseWriter& w, const Result<ai::SessionView>& view) {
  if (!view.ok()) {
    aiError(w, view.error().message());
    return;
  }
  // The view goes through browserView first, so the manager's own view is never serialised
  // directly.
  httpx::writeJSON(w, ai::toJSON(ai::browserView(*view)));
}

// The first configuration, in stored order, that is default and checked.
std::optional<store::AIConfigurationRecord> defaultChecked(
    const std::vector<store::AIConfigurationRecord>& configs) {
  // Both flags must sit on the same entry. With A default but unchecked and B checked but not
  // default, the result is empty; there is no fallback to B.
  for (const auto& c : configs)
    if (c.isDefault && c.checked) return c;
  return std::nullopt;
}

// The `configuration` action: switch the session to another checked configuration.
void changeConfiguration(App& app, httpx::ResponseWriter& w, httpx::Request& r,
                         ai::Manager& manager, const std::string& sid, const ActionBody& body) {
  constexpr std::string_view kUnchecked = "check this provider in AI preferences before using it";
  if (!note::validNoteID(body.configurationID)) {
    aiError(w, kUnchecked);
    return;
  }
  // This first read runs without aiMu because the capability lookup below works under a call
  // context of up to ten minutes. Holding the lock that long would stall every request that needs
  // aiManager.
  auto first = store::AIConfiguration(*app.db, body.configurationID);
  if (!first.ok() || !first->checked) {
    aiError(w, kUnchecked);
    return;
  }
  const ai::CallContext ctx = aiRequestContext(r, manager.context());
  const ai::Configuration config = manager.provider().withCapabilities(ctx, false, withRecord(*first));
  // Held until the function returns, so a save or delete, which also takes aiMu, cannot land
  // between the second read and setConfiguration.
  std::lock_guard<std::mutex> lock(app.aiMu);
  auto again = store::AIConfiguration(*app.db, body.configurationID);
  // The revision ties the capabilities to the record they were looked up for. If the first read
  // saw revision 4 and this one sees 5, config describes outdated settings and the switch is
  // refused.
  if (!again.ok() || !again->checked || again->revision != first->revision) {
    aiError(w, "AI configuration changed; select the provider again");
    return;
  }
  replyView(w, manager.setConfiguration(sid, aiOwner(r), body.version, config));
}

void postAction(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid) {
  const std::string action = r.pathParam("action");
  // The limit has to be known before decoding, so it follows from the path alone: these two
  // actions read body.text and get 6295552 bytes, the others 102400.
  const bool carriesText = action == "context" || action == "rebase";
  ActionBody body;
  // Decoding comes before the dispatch, so "cancel", which uses no field, and an unknown action
  // also end here when the body is refused.
  if (!httpx::decodeJSON(w, r, body,
                         carriesText ? kAISessionTextBodyLimit : kAISessionActionBodyLimit))
    return;
  const std::string owner = aiOwner(r);
  if (action == "context") {
    replyView(w, manager.setContext(sid, owner, body.version, body.scope, body.text));
  } else if (action == "rebase") {
    replyView(w, manager.rebaseContext(sid, owner, body.version, body.text));
  } else if (action == "configuration") {
    changeConfiguration(app, w, r, manager, sid, body);
  } else if (action == "review") {
    // The review verb travels in the body's "action".
    replyView(w, ai::review(manager, sid, owner, body.action, body.hunkID, body.version));
  } else if (action == "turn") {
    runAITurn(app, w, r, manager, sid, body.prompt, body.version, body.thinking);
  } else if (action == "plan") {
    planAITurn(w, r, manager, sid, body.prompt, body.version, body.thinking, body.wholeContext);
  } else if (action == "start") {
    startAIJob(app, w, r, manager, sid, body.planID, body.version);
  } else if (action == "cancel") {
    cancelAIJob(w, r, manager, sid);
  } else {
    httpx::writePlainError(w, 404, "404 page not found");
  }
}

}  // namespace

void handleAISessionCreate(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  CreateBody body;
  if (!httpx::decodeJSON(w, r, body, kAISessionTextBodyLimit)) return;
  if (!note::validNoteID(body.noteID)) {
    aiError(w, "invalid note ID");
    return;
  }
  // aiManager locks aiMu itself, and a std::mutex cannot be locked twice by one thread, so this
  // call must stay ahead of the lock_guard below. The shared pointer keeps the manager object
  // alive for this request even if a switch-off drops it from app.
  auto manager = aiManager(app);
  if (!manager.ok()) {
    aiError(w, manager.error().message());
    return;
  }
  auto configs = store::AIConfigurations(*app.db);
  if (!configs.ok()) {
    logLine("list AI configurations: " + configs.error().message());
    aiError(w, "could not load configurations");
    return;
  }
  const auto chosen = defaultChecked(*configs);
  if (!chosen) {
    aiError(w, "check a configuration and set it as default in AI preferences");
    return;
  }
  // Done before taking aiMu, for the same reason as in changeConfiguration; the choice is then
  // confirmed under the lock.
  const ai::CallContext ctx = aiRequestContext(r, (*manager)->context());
  const ai::Configuration config =
      (*manager)->provider().withCapabilities(ctx, false, withRecord(*chosen));

  std::lock_guard<std::mutex> lock(app.aiMu);
  auto again = store::AIConfiguration(*app.db, chosen->id);
  // isDefault is tested again here, unlike in changeConfiguration, because the session takes the
  // default rather than one the client named. If another configuration became the default during
  // the lookup, this refuses even with an unchanged revision.
  if (!again.ok() || !again->checked || !again->isDefault || again->revision != chosen->revision) {
    aiError(w, "AI configuration changed; reopen AI");
    return;
  }
  replyView(w, (*manager)->create(aiOwner(r), body.noteID, body.scope, body.text, config));
}

void handleAISession(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string sid = r.pathParam("id");
  if (!note::validNoteID(sid)) {
    aiError(w, "invalid session ID");
    return;
  }
  auto manager = aiManager(app);
  if (!manager.ok()) {
    aiError(w, manager.error().message());
    return;
  }
  if (r.method == "DELETE") {
    (*manager)->close(sid, aiOwner(r));
    // Sent without looking at whether sid named an open session.
    w.writeHeader(204);
    return;
  }
  if (r.method == "POST") {
    postAction(app, w, r, **manager, sid);
    return;
  }
  // Only the presence of a job value matters: "job=1" and "job=x" lead to the same reply, since
  // aiJobStatus finds the job by session and owner. Without it the session's view is returned.
  if (!r.query("job").empty()) {
    aiJobStatus(w, r, **manager, sid);
    return;
  }
  replyView(w, (*manager)->metadata(sid, aiOwner(r)));
}

}  // namespace tarn::server
