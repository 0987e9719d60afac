// Capability and capacity discovery: which requests are made to learn what a model
// can do (the router service's catalogue, Ollama's "/api/show") and how much it takes
// (a model list or the router's endpoints listing, Ollama's metadata and "/api/ps"),
// their caches, and the budget checks built on the answers.
//
// Every discovery runs under one deadline, 2 seconds from its start; bodies are read
// under fixed limits (8 MiB for the catalogue, read incrementally and left at the
// model's entry; 2 MiB elsewhere); and any failure is "nothing known", cached like an
// answer so that an endpoint that never answers costs 2 seconds per 15 minutes.
#include <cstdio>

#include "ai/provider/budget.h"
#include "ai/provider/provider.h"
#include "ai/provider/messages.h"
#include "ai/provider/request_body.h"

namespace tarn::ai {
namespace {

constexpr size_t kCatalogueBytes = 8388608;
constexpr size_t kMetadataBytes = 2097152;

// Collects a 200 reply's body up to a limit; any other status is not read.
class BodyCollector : public ResponseSink {
 public:
  explicit BodyCollector(size_t limit) : limit_(limit) {}

  void head(const ResponseHead& head) override { status_ = head.status; }
  bool body(std::string_view data) override {
    // The body of an error reply is dropped here; the status itself stays readable through
    // status(), and fetch treats anything but 200 as incomplete.
    if (status_ != 200) return false;
    // A body of exactly limit_ bytes is still accepted. A piece that would cross the limit is
    // dropped whole rather than cut: with 2097000 of 2097152 bytes held, a piece of 152 bytes fits
    // and one of 153 sets tooLarge_.
    if (body_.size() + data.size() > limit_) {
      tooLarge_ = true;
      return false;
    }
    body_.append(data);
    return true;
  }

  int status() const { return status_; }
  bool tooLarge() const { return tooLarge_; }
  std::string& text() { return body_; }

 private:
  size_t limit_;
  int status_ = 0;
  bool tooLarge_ = false;
  std::string body_;
};

// Feeds a 200 catalogue to the reader as it arrives, up to its limit.
class CatalogueSink : public ResponseSink {
 public:
  CatalogueSink(CatalogueReader& reader, size_t limit) : reader_(reader), limit_(limit) {}

  void head(const ResponseHead& head) override { status_ = head.status; }
  bool body(std::string_view data) override {
    if (status_ != 200) return false;
    // Cannot wrap below zero, because each piece is cut to the room left before it is counted, so
    // received_ stays at or below limit_.
    const size_t room = limit_ - received_;
    const bool last = data.size() >= room;
    if (last) data = data.substr(0, room);
    received_ += data.size();
    // The feed comes first in the condition so that the final, shortened piece is still scanned.
    // With a limit of 100, 90 bytes received and a piece of 30, the reader gets 10 bytes and the
    // sink then returns false.
    return reader_.feed(data) && !last;
  }

 private:
  CatalogueReader& reader_;
  size_t limit_;
  int status_ = 0;
  size_t received_ = 0;
};

bool unreservedOrAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// One path segment, escaped so that it stays one segment.
std::string escapeSegment(std::string_view segment) {
  std::string out;
  for (const char ch : segment) {
    // The value is made unsigned before formatting: where char is signed, a byte such as 0xC3
    // would otherwise be widened to a negative int and would not print as the two digits "C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreservedOrAllowed(c)) {
      out.push_back(ch);
      continue;
    }
    // Room for the percent sign, two hex digits and the terminating NUL.
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    out += escaped;
  }
  return out;
}

// "author/slug" for the router's per-model endpoints listing: exactly two non-empty
// parts, neither "." nor "..".
std::optional<std::pair<std::string_view, std::string_view>> authorSlug(std::string_view model) {
  // The split is at the first slash, so "a/b/c" gives "a" and "b/c", and the slash check on the
  // second part then refuses it. The returned views point into the argument, which must outlive
  // them.
  const size_t slash = model.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view author = model.substr(0, slash);
  const std::string_view slug = model.substr(slash + 1);
  auto fine = [](std::string_view part) {
    // Dot segments are refused here because escapeSegment leaves dots as they are, and a URL path
    // containing them can be normalised to a different path.
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos;
  };
  if (!fine(author) || !fine(slug)) return std::nullopt;
  return std::pair{author, slug};
}

// Callers append paths that begin with a slash, so the base has to end without one.
std::string baseURL(const Configuration& config) {
  return std::string(trimTrailingSlashes(config.url));
}

// Expects a state other than Live: whatever is not a passed deadline is reported as a
// cancellation.
Error contextError(CallContext::State state) {
  if (state == CallContext::State::DeadlinePassed)
    return Error(std::string(kMsgTimedOut), ErrorKind::Timeout);
  return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
}

}  // namespace

struct Provider::Fetched {
  int status = 0;
  std::string body;
  bool complete = false;  // a 200 whose whole body, within the limit, arrived
};

bool Provider::routerEndpoint(const Configuration& config) const {
  return openRouterEndpoint(config.url, options_.routerHost);
}

CallContext Provider::discoveryContext(const CallContext& ctx) const {
  CallContext out = ctx;
  // The caller's own deadline is kept when it is earlier. This also makes nesting harmless:
  // modelCapacity bounds its context once, and when discoverCapabilities bounds it again through
  // ollamaCapacity, the earlier deadline stands, so the second request gains no extra time.
  const auto due = SteadyClock::now() + options_.discoveryTimeout;
  out.deadline = out.deadline ? std::min(*out.deadline, due) : due;
  return out;
}

Provider::Fetched Provider::fetch(const CallContext& ctx, OutgoingRequest request, size_t limit) {
  BodyCollector sink(limit);
  const TransportOutcome outcome = transport_.send(request, ctx, sink);
  Fetched out;
  out.status = sink.status();
  // All three conditions are needed, since a sink that refused data also leaves a partial text
  // behind. The body is handed over only when complete, so callers never parse a cut-off document;
  // status stays 0 if no head arrived.
  out.complete = outcome == TransportOutcome::Completed && sink.status() == 200 && !sink.tooLarge();
  if (out.complete) out.body = std::move(sink.text());
  return out;
}

Capabilities Provider::fetchCapabilities(const CallContext& ctx, const Configuration& config) {
  if (routerEndpoint(config)) {
    CatalogueReader reader(config.model);
    CatalogueSink sink(reader, kCatalogueBytes);
    // The outcome of the send is not examined: leaving the body early is how a successful search
    // ends, and the reader holds whatever was learnt up to that point.
    transport_.send(OutgoingRequest{"GET", baseURL(config) + "/models", "", config.key}, ctx, sink);
    return reader.result();
  }
  const auto show = ollamaMetadataURL(config.url, "/api/show");
  if (!show) return {};
  // Built through the JSON library so that quotes or backslashes in a model name are escaped.
  const std::string body = Json{{"model", config.model}}.dump();
  const Fetched reply = fetch(ctx, OutgoingRequest{"POST", *show, body, config.key}, kMetadataBytes);
  if (!reply.complete) return {};
  return advertisedOllamaThinking(reply.body);
}

Capabilities Provider::discoverCapabilities(const CallContext& ctx, bool refresh,
                                            const Configuration& config) {
  // Answered before the cache is consulted, so this case costs neither a request nor an entry.
  if (routerEndpoint(config) && routerAutoModel(config.model)) return {};
  const std::string key = discoveryKey(config.url, config.model, config.key);
  // A refresh skips only the lookup. The new answer is still stored and replaces the old entry for
  // later callers.
  if (!refresh) {
    if (auto cached = reasoning_.lookup(key, options_.clock())) return *cached;
  }
  Capabilities found = fetchCapabilities(discoveryContext(ctx), config);
  reasoning_.store(key, found, options_.clock() + kDiscoveryTTL);
  return found;
}

Configuration Provider::withCapabilities(const CallContext& ctx, bool refresh,
                                         Configuration config) {
  // The four capability fields are overwritten, whatever the caller had put in them. Only
  // structuredOutput has a second source: the JSON schema output profile turns it on even when
  // discovery found nothing.
  const Capabilities caps = discoverCapabilities(ctx, refresh, config);
  config.thinkingControllable = caps.controllable;
  config.structuredOutput = caps.structured || config.outputProfile == kOutputProfileJSONSchema;
  config.thinkingEffort = caps.effort;
  config.ollama = caps.ollama;
  return config;
}

ModelContext Provider::ollamaCapacity(const CallContext& ctx, const Configuration& config,
                                      ModelContext current) {
  // The refresh flag is false even when modelCapacity is refreshing, so an unexpired capabilities
  // entry is reused here.
  const Capabilities caps = discoverCapabilities(ctx, false, config);
  if (!caps.ollama) return current;
  int64_t tokens = minKnown(current.tokens, caps.capacity.tokens);
  current.outputTokens = minKnown(current.outputTokens, caps.capacity.outputTokens);
  if (const auto ps = ollamaMetadataURL(config.url, "/api/ps")) {
    const Fetched reply = fetch(ctx, OutgoingRequest{"GET", *ps, "", config.key}, kMetadataBytes);
    if (reply.complete) tokens = minKnown(tokens, ollamaRunningContext(reply.body, config.model));
  }
  // The model's maximum only bounds a window that is already known. While tokens is 0 it is left
  // out, so the maximum is not mistaken for the window in use.
  if (tokens > 0) tokens = minKnown(tokens, caps.capacity.maximumTokens);
  current.tokens = tokens;
  return current;
}

ModelContext Provider::modelCapacity(const CallContext& ctx, bool refresh,
                                     const Configuration& config) {
  const std::string key = discoveryKey(config.url, config.model, config.key);
  if (!refresh) {
    if (auto cached = contexts_.lookup(key, options_.clock())) return *cached;
  }
  const bool router = routerEndpoint(config);
  std::string url = baseURL(config) + "/models";
  if (router) {
    const auto parts = authorSlug(config.model);
    // Without a usable author and slug there is no listing to ask for; the empty record is
    // returned without being stored, as working it out again needs no request.
    if (!parts) return {};
    // A variant suffix survives, since the colon is allowed: "author/slug:x" becomes
    // "/models/author/slug:x/endpoints".
    url += "/" + escapeSegment(parts->first) + "/" + escapeSegment(parts->second) + "/endpoints";
  }
  // One context covers the listing and the Ollama requests after it, so together they share a
  // single time limit.
  const CallContext bounded = discoveryContext(ctx);
  ModelContext record;
  const Fetched reply = fetch(bounded, OutgoingRequest{"GET", url, "", config.key}, kMetadataBytes);
  if (reply.complete) record = advertisedCapacity(reply.body, config.model);
  if (!router && ollamaMetadataURL(config.url, "/api/show")) record = ollamaCapacity(bounded, config, record);
  // The maximum has done its work as a bound inside ollamaCapacity and is not passed on to
  // callers.
  record.maximumTokens = 0;
  record.expires = options_.clock() + kDiscoveryTTL;
  contexts_.store(key, record, record.expires);
  return record;
}

ModelContext Provider::planningCapacity(const CallContext& ctx, const Configuration& config) {
  ModelContext out = modelCapacity(ctx, false, config);
  // A configured window wins over a discovered one, whether larger or smaller, and the default
  // applies only when neither exists. Discovery runs in each case because outputTokens still comes
  // from it.
  if (config.contextTokens > 0) {
    out.tokens = config.contextTokens;
  } else if (out.tokens == 0) {
    out.tokens = kDefaultContextTokens;
  }
  return out;
}

Status Provider::preflight(const CallContext& ctx, const ModelRequest& request,
                           const Configuration& config) {
  const ModelContext capacity = planningCapacity(ctx, config);
  // Discovery reports a cancelled or expired call as nothing known, so the state is checked before
  // the budget; otherwise the request could be judged against the default window and refused for
  // the wrong reason.
  if (const auto state = ctx.state(); state != CallContext::State::Live) return contextError(state);
  const int64_t window = capacity.tokens;
  const int64_t reserve = replyReserve(window, capacity.outputTokens);
  int64_t estimate = estimateMessageTokens(request.messages);
  // The schema takes up input space only when it is actually sent, so it is counted under the same
  // condition.
  if (const auto format = structuredFormat(request, config, routerEndpoint(config))) {
    std::string text = httpx::encodeJSON(*format);
    text.pop_back();
    estimate += kTokensPerMessage + estimateTextTokens(text);
  }
  // An exact fit passes: with a window of 8192 and a reserve of 2048, an estimate of 6144 is
  // accepted and 6145 is refused.
  if (window >= reserve + estimate) return okStatus();
  return Error("shared context is estimated at " + std::to_string(estimate) +
                   " input tokens; the configured context window is " + std::to_string(window) +
                   " tokens. Share a smaller selection, start a new conversation, or raise the "
                   "context window in AI settings if the model supports more; no AI request was "
                   "sent",
               ErrorKind::InvalidInput);
}

}  // namespace tarn::ai
