// One chat completion: the request, the reading of the reply, the outcome order.
#include "ai/provider/provider.h"

#include <algorithm>

#include "json/json.h"
#include "ai/provider/messages.h"
#include "ai/provider/request_body.h"
#include "ai/provider/stream_reader.h"
#include "ai/text/utf8.h"
#include "base/text.h"

namespace tarn::ai {
namespace {


constexpr size_t kDebugStreamBodyBytes = 65536;
constexpr auto kProgressInterval = std::chrono::seconds(10);
constexpr size_t kDebugNameBytes = 256;

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int64_t msBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// What the debug log notes about a stream as it goes.
struct StreamMoments {
  // An empty optional means not seen yet, which differs from a moment at 0 ms.
  std::optional<int64_t> firstReasoningMs;
  std::optional<int64_t> firstContentMs;
  std::string model;
  std::string provider;
};

// Looks at the first choice only and treats unexpected shapes as no reasoning, since the answer
// feeds nothing but the debug log. Blank reasoning strings do not count, while "reasoning_details"
// counts unless it is null or an empty array.
bool carriesReasoning(const Json& event) {
  const auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return false;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return false;
  const auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return false;
  for (const char* key : {"reasoning", "reasoning_content"}) {
    const auto it = delta->find(key);
    if (it != delta->end() && it->is_string() && !isBlank(it->get_ref<const std::string&>()))
      return true;
  }
  const auto details = delta->find("reasoning_details");
  return details != delta->end() && !details->is_null() && !(details->is_array() && details->empty());
}

std::string nameMember(const Json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return "";
  return std::string(tarn::cutUTF8(it->get_ref<const std::string&>(), kDebugNameBytes));
}

// Gathers the reply as the transport delivers it, under the size limits, and keeps
// the debug log informed.
class ReplyCollector : public ResponseSink {
 public:
  // The callback captures this, so the collector must stay where it was built: a copied or moved
  // one would keep reporting to the old object. The debug exchange is held by reference and must
  // outlive it.
  ReplyCollector(DebugExchange& debug, SteadyClock::time_point start)
      : debug_(debug), start_(start), reader_([this](const Json& e, std::string_view c) {
          observe(e, c);
        }) {}

  void head(const ResponseHead& head) override {
    head_ = head;
    // Being set also serves as the sign that a head arrived; complete() uses it to tell a failure
    // before any response from one during the body.
    headersMs_ = msBetween(start_, SteadyClock::now());
    // A prefix test over 17 characters, so "text/event-stream; charset=utf-8" counts as a stream.
    // The match is case-sensitive. A reply with another status is collected as plain even with
    // this type, which leaves its error text available to providerFailure.
    stream_ = head.status == 200 && head.contentType.compare(0, 17, "text/event-stream") == 0;
    DebugEntry e;
    e.phase = "response_headers";
    e.httpStatus = head.status;
    e.providerRequestID = head.generationID;
    e.contentType = head.contentType;
    debug_.log(std::move(e));
  }

  bool body(std::string_view data) override {
    // Counted before the limit checks, so the byte that breaks a limit is included in the progress
    // entries and in the omitted count.
    received_ += data.size();
    noteProgress(data);
    if (!stream_) {
      if (plain_.size() + data.size() > kMaxPlainBodyBytes) {
        bodyTooLarge_ = true;
        return false;
      }
      plain_.append(data);
      return true;
    }
    // Measured on the bytes received, not on the text kept, so comments and other framing also use
    // up the limit.
    if (received_ > kMaxStreamBodyBytes) {
      streamTooLarge_ = true;
      return false;
    }
    // The append is cut to what is left: with 65000 bytes held, a piece of 2000 adds 536.
    if (debug_.enabled() && streamStart_.size() < kDebugStreamBodyBytes)
      streamStart_.append(data.substr(0, kDebugStreamBodyBytes - streamStart_.size()));
    // Stop at the completion marker or the first failure: nothing after either counts.
    return reader_.feed(data).ok() && !reader_.done();
  }

  const ResponseHead& responseHead() const { return head_; }
  bool stream() const { return stream_; }
  bool bodyTooLarge() const { return bodyTooLarge_; }
  bool streamTooLarge() const { return streamTooLarge_; }
  const std::string& plainBody() const { return plain_; }
  StreamReader& reader() { return reader_; }
  const StreamMoments& moments() const { return moments_; }
  std::optional<int64_t> headersMs() const { return headersMs_; }
  // The first 64 KiB of a stream (kept only for the debug log).
  const std::string& streamStart() const { return streamStart_; }
  int64_t received() const { return static_cast<int64_t>(received_); }

 private:
  // Each moment is logged once, at the first event that shows it; one event can set both.
  void observe(const Json& event, std::string_view content) {
    if (!debug_.enabled()) return;
    const int64_t now = debug_.elapsedMs();
    if (!moments_.firstReasoningMs && carriesReasoning(event)) {
      moments_.firstReasoningMs = now;
      log("first_reasoning", event);
    }
    if (!moments_.firstContentMs && !isBlank(content)) {
      moments_.firstContentMs = now;
      log("first_content", event);
    }
  }

  void log(const char* phase, const Json& event) {
    // Names are kept from the first logged event that carries them, and an event that lacks them
    // leaves the next one to fill them in.
    if (moments_.model.empty()) moments_.model = nameMember(event, "model");
    if (moments_.provider.empty()) moments_.provider = nameMember(event, "provider");
    DebugEntry e;
    e.phase = phase;
    e.model = moments_.model;
    e.provider = moments_.provider;
    debug_.log(std::move(e));
  }

  // Logs the first read, the first byte that is not whitespace, and otherwise at most one entry
  // per ten seconds. Whitespace sent to keep a connection open thus shows as received bytes
  // growing while the other count stays at 0. Since it runs only when data arrives, a silent
  // connection logs nothing.
  void noteProgress(std::string_view data) {
    if (!debug_.enabled()) return;
    const size_t solid = std::count_if(data.begin(), data.end(), [](char c) { return !whitespace(c); });
    const bool firstSolid = nonWhitespace_ == 0 && solid > 0;
    nonWhitespace_ += solid;
    const auto now = SteadyClock::now();
    const bool firstRead = !lastProgress_;
    // The order of the tests matters: lastProgress_ is dereferenced only once firstRead has ruled
    // out an empty value.
    if (!firstRead && !firstSolid && now - *lastProgress_ < kProgressInterval) return;
    lastProgress_ = now;
    DebugEntry e;
    e.phase = "body_progress";
    e.receivedBytes = static_cast<int64_t>(received_);
    e.nonWhitespaceBytes = static_cast<int64_t>(nonWhitespace_);
    debug_.log(std::move(e));
  }

  DebugExchange& debug_;
  SteadyClock::time_point start_;
  ResponseHead head_;
  std::optional<int64_t> headersMs_;
  bool stream_ = false;
  size_t received_ = 0;
  size_t nonWhitespace_ = 0;
  std::optional<SteadyClock::time_point> lastProgress_;
  std::string plain_;
  bool bodyTooLarge_ = false;
  bool streamTooLarge_ = false;
  std::string streamStart_;
  StreamReader reader_;
  StreamMoments moments_;
};

// The one choice of a finished exchange.
struct Choice {
  std::string text;
  std::string finishReason;
};

Error failure(std::string_view message, ErrorKind kind = ErrorKind::Other) {
  return Error(std::string(message), kind);
}

// A plain reply envelope: the error member, the choices and the usage.
struct Envelope {
  bool hasError = false;
  std::optional<size_t> choiceCount;  // nothing when "choices" has the wrong shape
  Choice choice;
  // Says something only when choiceCount is 1; for other counts no choice is read and it stays
  // true, so the count has to be checked first.
  bool choiceValid = true;
  Usage usage;
  std::optional<Json> timings;
};

// A missing or null member is a success that leaves the output untouched; only a value of another
// type fails.
bool readString(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A choice without a message is valid and has empty text. The finish reason then decides what
// becomes of it.
bool readPlainChoice(const Json& value, Choice& choice) {
  if (!value.is_object()) return false;
  if (const auto message = value.find("message"); message != value.end() && !message->is_null()) {
    if (!message->is_object() || !readString(*message, "content", choice.text)) return false;
  }
  return readString(value, "finish_reason", choice.finishReason);
}

std::optional<Envelope> decodeEnvelope(std::string_view body) {
  auto doc = json::parse(body, json::kMaxModelDepth);
  // Only text that does not parse, or is not an object, yields nothing. Other defects are recorded
  // in the fields, so usage and timings survive for the log.
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  Envelope out;
  if (const auto usage = doc->find("usage"); usage != doc->end()) out.usage = usageFromJSON(*usage);
  if (const auto timings = doc->find("timings"); timings != doc->end() && !timings->is_null())
    out.timings = *timings;
  const auto error = doc->find("error");
  out.hasError = error != doc->end() && !error->is_null();
  const auto choices = doc->find("choices");
  if (choices == doc->end() || choices->is_null()) {
    // Missing choices count as zero and lead to the message about not exactly one completion,
    // while choices of the wrong type leave the count empty and lead to the incomplete reply
    // message.
    out.choiceCount = 0;
  } else if (choices->is_array()) {
    out.choiceCount = choices->size();
    if (choices->size() == 1) out.choiceValid = readPlainChoice((*choices)[0], out.choice);
  }
  return out;
}

std::string limitText(int maxTokens) {
  // A maxTokens of 0 or less has no figure worth quoting, so the text names the provider's limit
  // instead.
  if (maxTokens > 0) return std::to_string(maxTokens) + "-token response limit";
  return "provider's response limit";
}

// The finish reason decides; only "stop" yields a reply.
void finishChoice(const Choice& choice, int maxTokens, Completion& out) {
  const std::string& reason = choice.finishReason;
  if (reason == "stop") {
    auto decoded = decodeReply(choice.text);
    if (auto* reply = std::get_if<Reply>(&decoded)) {
      out.reply = std::move(*reply);
      return;
    }
    auto& refused = std::get<OutputError>(decoded);
    // The reason is copied into the error before the refusal is moved into out.output; the other
    // order would read a moved-from object.
    out.error = Error(refused.reason, ErrorKind::InvalidInput);
    out.output = std::move(refused);
    return;
  }
  if (reason == "length") {
    const Usage& u = out.usage;
    // Reasoning is blamed only when both counts are known and it used the whole output: 4096 of
    // 4096 qualifies, 4000 of 4096 does not. This reads out.usage, so the reply's usage must be
    // filled in before finishChoice runs.
    const bool reasoned = u.output && *u.output > 0 && u.reasoning && *u.reasoning >= *u.output;
    out.error = Error(reasoned ? "model used the " + limitText(maxTokens) +
                                     " for reasoning before producing an answer"
                               : "model reached the " + limitText(maxTokens) +
                                     " before completing its answer");
  } else if (reason == "error") {
    out.error = failure(kMsgGenerationFailed);
  } else if (reason == "tool_calls") {
    out.error = failure(kMsgToolCall);
  } else if (reason == "content_filter") {
    out.error = failure(kMsgContentFilter);
  } else {
    // Also reached with an empty reason, which is what a missing or null "finish_reason" leaves.
    out.error = failure(kMsgUnsupportedStatus);
  }
}

// The outcome of a plain (non-streamed) reply.
std::optional<Choice> plainChoice(const ReplyCollector& c, TransportOutcome outcome,
                                  Completion& out, std::optional<Json>& timings) {
  // Tested first because the collector itself ended this read, and the more exact message should
  // win over whatever the transport reports.
  if (c.bodyTooLarge()) {
    out.error = failure(kMsgBodyTooLarge);
    return std::nullopt;
  }
  // Comes before the status check, so an error reply whose body broke off is reported as
  // incomplete and its partial text is not interpreted.
  if (outcome == TransportOutcome::ReadFailed) {
    out.error = failure(kMsgIncompleteReply);
    return std::nullopt;
  }
  const int status = c.responseHead().status;
  if (status != 200) {
    out.error = providerFailure(status, c.plainBody());
    return std::nullopt;
  }
  const auto envelope = decodeEnvelope(c.plainBody());
  if (!envelope) {
    out.error = failure(kMsgIncompleteReply);
    return std::nullopt;
  }
  // Copied before the remaining checks so that a reply refused below still has its usage and
  // timings logged.
  out.usage = envelope->usage;
  timings = envelope->timings;
  if (envelope->hasError) {
    // The HTTP status was 200 and says nothing about the failure, so 502 stands in unless the body
    // carries an error code of its own.
    out.error = providerFailure(502, c.plainBody());
    return std::nullopt;
  }
  if (!envelope->choiceCount) {
    out.error = failure(kMsgIncompleteReply);
    return std::nullopt;
  }
  if (*envelope->choiceCount != 1) {
    out.error = failure(kMsgNotOneCompletion);
    return std::nullopt;
  }
  if (!envelope->choiceValid) {
    out.error = failure(kMsgIncompleteReply);
    return std::nullopt;
  }
  return envelope->choice;
}

// The outcome of a streamed reply.
std::optional<Choice> streamChoice(ReplyCollector& c, TransportOutcome outcome, Completion& out,
                                   std::optional<Json>& timings) {
  // Checked before finish(), which would otherwise judge a stream cut by our own limit as one
  // lacking its marker.
  if (c.streamTooLarge()) {
    out.error = failure(kMsgStreamTooLarge);
    return std::nullopt;
  }
  auto result = c.reader().finish();
  // The transport outcome matters only if the reader has no full answer; a connection that breaks
  // after the completion marker does not spoil the reply.
  if (!result.ok()) {
    // A body that broke off is not the same as one that ended without its marker.
    const bool brokeOff = outcome == TransportOutcome::ReadFailed &&
                          result.error().message() == kMsgStreamNoMarker;
    // The two cases are told apart by comparing message text, so the reader must go on using
    // kMsgStreamNoMarker for a missing marker. Its other errors pass through unchanged.
    out.error = brokeOff ? failure(kMsgStreamInterrupted) : result.error();
    return std::nullopt;
  }
  out.usage = result->usage;
  timings = result->timings;
  return Choice{std::move(result->text), std::move(result->finishReason)};
}

// The failure a transport outcome stands for by itself, if any.
std::optional<Error> transportFailure(TransportOutcome outcome) {
  switch (outcome) {
    case TransportOutcome::DeadlinePassed:
      return failure(kMsgTimedOut, ErrorKind::Timeout);
    case TransportOutcome::Cancelled:
      return failure(kMsgCancelled, ErrorKind::Cancelled);
    case TransportOutcome::AddressRefused:
      return failure(kMsgAddressRefused);
    case TransportOutcome::ConnectFailed:
      return failure(kMsgConnectionFailed);
    // Covers a completed exchange and a failed read alike: both are judged later from what the
    // collector holds.
    default:
      return std::nullopt;
  }
}

void logResponse(DebugExchange& debug, const ReplyCollector& c, const Completion& out) {
  DebugEntry e;
  e.phase = "response";
  e.httpStatus = c.responseHead().status;
  if (c.stream()) {
    e.body = c.streamStart();
    // With 100000 bytes received and 65536 kept, 34464 are reported as omitted.
    e.omittedBytes = c.received() - static_cast<int64_t>(c.streamStart().size());
  } else {
    e.body = c.plainBody();
  }
  if (out.error) e.error = out.error->message();
  debug.log(std::move(e));
}

// The last entry of every call.
void logResult(DebugExchange& debug, const CallContext& ctx, const ReplyCollector* c,
               const std::optional<Json>& timings, const Completion& out) {
  DebugEntry e;
  e.phase = "result";
  OrderedJson t = OrderedJson::object();
  if (timings)
    if (auto inference = inferenceTimings(*timings)) t["inference"] = std::move(*inference);
  if (ctx.queueWaitMs) t["queue_wait_ms"] = *ctx.queueWaitMs;
  // The collector is null when the call ended before anything was sent, as with an invalid URL;
  // the entry then has no response details.
  if (c) {
    t["streamed"] = c->stream();
    if (c->headersMs()) t["headers_ms"] = *c->headersMs();
    const StreamMoments& m = c->moments();
    if (m.firstReasoningMs) t["first_reasoning_ms"] = *m.firstReasoningMs;
    if (m.firstContentMs) t["first_content_ms"] = *m.firstContentMs;
    e.model = m.model;
    e.provider = m.provider;
  }
  e.timings = std::move(t);
  e.usage = usageToJSON(out.usage);
  if (out.error) e.error = out.error->message();
  debug.log(std::move(e));
}

}  // namespace

// A sink passed in the options wins over one from the environment, and with neither there is no
// log. The initialisers read options_ after the parameter has been moved from, and members are
// initialised in declaration order, so options_ must be declared before debug_ and transport_.
Provider::Provider(ProviderOptions options)
    : options_(std::move(options)),
      debug_(options_.debug           ? options_.debug
             : options_.debugFromEnvironment ? DebugSink::fromEnvironment()
                                             : nullptr),
      transport_(TransportOptions{std::clamp(options_.concurrency, 1, 8), options_.totalTimeout,
                                  options_.connectTimeout, options_.idleTimeout, 65536,
                                  options_.connectTo, options_.caFile}) {
  // The transport was built from its own clamped value; this brings the stored option into line,
  // so 0 becomes 1 and 20 becomes 8 in both places.
  options_.concurrency = std::clamp(options_.concurrency, 1, 8);
}

void Provider::close() { transport_.closeIdle(); }

void Provider::logValidationFailure(const CallContext& ctx, const Configuration& config,
                                    std::string_view raw, std::string_view error) {
  if (!debug_) return;
  // Bodies are hidden if either the call or the provider-wide option asks for it; neither can
  // override the other.
  const bool hideBodies = ctx.hideBodies || (options_.hideBodies && options_.hideBodies());
  DebugExchange debug(debug_, ctx, config.key, hideBodies);
  // Uses the turn's id when there is one, so that entries from separate exchanges of the same turn
  // can be matched.
  if (!ctx.turnID.empty()) debug.setRequestID(ctx.turnID);
  DebugEntry e;
  e.phase = "validation_failed";
  e.body = std::string(raw);
  e.error = std::string(error);
  debug.log(std::move(e));
}

// Builds and logs the request, sends it, lets the collector sort the reply into stream or plain,
// extracts the one choice and lets its finish reason decide. Failures come back in out.error, and
// each return path writes a result entry first.
Completion Provider::complete(const CallContext& ctx, const ModelRequest& request,
                              int maxTokens, const Configuration& config) {
  Completion out;
  const bool hideBodies =
      debug_ && (ctx.hideBodies || (options_.hideBodies && options_.hideBodies()));
  DebugExchange debug(debug_, ctx, config.key, hideBodies);
  const RequestBody body = buildRequestBody(request, maxTokens, config, options_.routerHost);
  DebugEntry sent;
  sent.phase = "request";
  sent.body = body.json;
  debug.log(std::move(sent));

  const auto url = parseEndpointURL(config.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      url->hasQuery || url->hasFragment) {
    out.error = failure(kMsgInvalidURL);
    logResult(debug, ctx, nullptr, std::nullopt, out);
    return out;
  }

  ReplyCollector collector(debug, SteadyClock::now());
  const TransportOutcome outcome = transport_.send(
      OutgoingRequest{"POST", std::string(trimTrailingSlashes(config.url)) + "/chat/completions",
                      body.json, config.key},
      ctx, collector);
  std::optional<Json> timings;
  out.error = transportFailure(outcome);
  // With no head there is no response to describe, so a transport entry takes its place. A
  // deadline that passes during the body goes on below instead, and what had arrived is logged.
  if (out.error && !collector.headersMs()) {
    DebugEntry e;
    e.phase = "transport_error";
    e.error = out.error->message();
    debug.log(std::move(e));
    logResult(debug, ctx, &collector, timings, out);
    return out;
  }

  std::optional<Choice> choice;
  // A transport failure is final: a partly received body is not searched for an answer, and choice
  // stays empty.
  if (!out.error) {
    choice = collector.stream() ? streamChoice(collector, outcome, out, timings)
                                : plainChoice(collector, outcome, out, timings);
  }
  // Logged before finishChoice, so this entry carries transport and reading errors, while an error
  // from the finish reason or from decoding the answer appears only in the result entry.
  logResponse(debug, collector, out);
  if (choice) {
    // Kept whatever finishChoice decides, so a refused answer is still available to the caller as
    // raw text.
    out.raw = choice->text;
    finishChoice(*choice, maxTokens, out);
    // The response entry of a stream holds raw events, possibly cut short, so the assembled answer
    // is logged separately. A plain reply already shows it in its body.
    if (collector.stream() && choice->finishReason == "stop") {
      DebugEntry e;
      e.phase = "answer";
      e.body = choice->text;
      debug.log(std::move(e));
    }
  }
  logResult(debug, ctx, &collector, timings, out);
  return out;
}

}  // namespace tarn::ai
