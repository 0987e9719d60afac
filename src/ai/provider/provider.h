// Provider: the server's only client of AI endpoints. complete() sends one
// chat-completions request to a configuration's endpoint (with the refinements of the
// router service and Ollama), reads the plain or streamed reply under fixed limits,
// turns every failure into one fixed message and decodes the model's text as a Reply.
//
// Limits, all counted on decoded bytes: response head 64 KiB; plain body 1 MiB;
// streamed body 32 MiB in total (each accepted up to and including the limit); a
// stream line and a stream event 1 MiB; reply text 256 KiB; 10 minutes per exchange.
// Redirects are never followed, link-local addresses never connected to, and nothing
// is retried: the caller decides.
//
// Discovery (discovery.cpp) asks the same endpoints what a model can do and how much
// it takes, with 2-second limits, and keeps the answers for 15 minutes; it never
// fails: what it cannot learn is unknown, and callers use defaults.
//
// complete() and discovery may run on many threads at once and hold no lock of the
// caller's; they block for the whole exchange, so callers must not hold aiMu or
// noteMu around them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/configuration.h"
#include "ai/endpoint_url.h"
#include "ai/provider/call_context.h"
#include "ai/provider/capabilities.h"
#include "ai/provider/debug_log.h"
#include "ai/provider/discovery_cache.h"
#include "ai/provider/model_request.h"
#include "ai/provider/transport.h"
#include "ai/provider/usage.h"
#include "ai/reply.h"

namespace tarn::ai {

inline constexpr size_t kMaxPlainBodyBytes = 1048576;
inline constexpr size_t kMaxStreamBodyBytes = 33554432;
// The window assumed when none is configured or discovered.
inline constexpr int64_t kDefaultContextTokens = 32768;

struct ProviderOptions {
  int concurrency = 1;  // clamped to 1..8: per-origin connections kept for reuse
  std::chrono::milliseconds totalTimeout = std::chrono::minutes(10);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // The whole of one discovery: every request it makes.
  std::chrono::milliseconds discoveryTimeout = std::chrono::seconds(2);
  // The wall clock that ages discovery answers.
  Clock clock = systemClock();
  // The host that makes a URL the router service's (tests point it elsewhere).
  std::string routerHost = std::string(kOpenRouterHost);
  // The debug sink; without one the environment decides (TARN_AI_DEBUG=1).
  std::shared_ptr<DebugSink> debug;
  bool debugFromEnvironment = true;
  // Asked once per call while the debug log is on: true keeps request and reply bodies
  // out of it (only their sizes are logged). The AI code passes
  // [&db] { return vaultHidesNoteText(db); }, so encrypted notes never reach the log.
  std::function<bool()> hideBodies;
  // Test-only transport wiring (see TransportOptions).
  std::vector<std::string> connectTo;
  std::string caFile;
};

// The outcome of one call. `usage` holds whatever the endpoint reported, also on
// failure. On success `reply` is set; on failure `error` holds the fixed message
// (kind Timeout or Cancelled when the call's context ended) and, when the model's text
// was not an acceptable reply, `output` holds the reason and the text.
struct Completion {
  std::string raw;  // the model's text, when one arrived
  Usage usage;
  std::optional<Reply> reply;
  std::optional<Error> error;
  std::optional<OutputError> output;

  bool ok() const { return !error.has_value(); }
};

class Provider {
 public:
  explicit Provider(ProviderOptions options = {});

  // maxTokens > 0 caps the reply ("max_tokens"); 0 leaves it to the endpoint.
  Completion complete(const CallContext& ctx, const ModelRequest& request, int maxTokens,
                      const Configuration& config);

  // Logs a reply that arrived but was refused by the caller's validation (phase
  // "validation_failed", the turn ID as request ID), when the debug log is on.
  void logValidationFailure(const CallContext& ctx, const Configuration& config,
                            std::string_view raw, std::string_view error);

  // Closes idle connections (when AI stops).
  void close();

  const ProviderOptions& options() const { return options_; }

  // ---- discovery (discovery.cpp) ----

  // What the endpoint advertises for the configuration's model; with `refresh` the
  // cache is bypassed and overwritten.
  Capabilities discoverCapabilities(const CallContext& ctx, bool refresh,
                                    const Configuration& config);
  // The configuration with the discovered fields filled in.
  Configuration withCapabilities(const CallContext& ctx, bool refresh, Configuration config);
  // The model's window and reply limit as the endpoint reports them.
  ModelContext modelCapacity(const CallContext& ctx, bool refresh, const Configuration& config);
  // The window to plan with: the configured one, else the discovered one, else
  // 32,768 tokens; the reply limit as discovered.
  ModelContext planningCapacity(const CallContext& ctx, const Configuration& config);
  // Refuses, before anything is sent, a request that would not leave the reply its
  // room in the window (or the call's context has ended).
  Status preflight(const CallContext& ctx, const ModelRequest& request,
                   const Configuration& config);

  bool routerEndpoint(const Configuration& config) const;

 private:
  struct Fetched;
  CallContext discoveryContext(const CallContext& ctx) const;
  Capabilities fetchCapabilities(const CallContext& ctx, const Configuration& config);
  ModelContext ollamaCapacity(const CallContext& ctx, const Configuration& config,
                              ModelContext current);
  Fetched fetch(const CallContext& ctx, OutgoingRequest request, size_t limit);

  ProviderOptions options_;
  std::shared_ptr<DebugSink> debug_;
  Transport transport_;
  DiscoveryCache<Capabilities> reasoning_;
  DiscoveryCache<ModelContext> contexts_;
};

}  // namespace tarn::ai
