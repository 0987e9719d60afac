// The fixed user-facing texts of model calls. A provider's own error text never
// reaches the user: every failure is one of these (or a reply refusal of reply.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::ai {

inline constexpr std::string_view kMsgTimedOut =
    "AI request timed out after ten minutes; try a smaller selection or another model";
inline constexpr std::string_view kMsgCancelled = "AI request cancelled";
inline constexpr std::string_view kMsgConnectionFailed =
    "AI provider connection failed; check the provider and try again";
inline constexpr std::string_view kMsgAddressRefused =
    "AI provider address is link-local; use the provider's own address";
inline constexpr std::string_view kMsgInvalidURL = "invalid provider URL";
inline constexpr std::string_view kMsgStreamTooLarge =
    "provider stream exceeded the 32 MiB transport limit before completing its answer; no "
    "edits were accepted";
inline constexpr std::string_view kMsgBodyTooLarge =
    "provider response exceeded the size limit or could not be read";
inline constexpr std::string_view kMsgNotOneCompletion =
    "provider did not return exactly one completion";
inline constexpr std::string_view kMsgGenerationFailed =
    "provider failed while generating the response; try again manually";
inline constexpr std::string_view kMsgToolCall =
    "model requested a tool call; AI Assist does not run tools";
inline constexpr std::string_view kMsgContentFilter =
    "provider blocked the response; revise the request or choose another model";
inline constexpr std::string_view kMsgUnsupportedStatus =
    "provider returned an unsupported completion status";
inline constexpr std::string_view kMsgIncompleteReply =
    "provider response was incomplete or invalid; no edits were accepted";

// Stream reading.
inline constexpr std::string_view kMsgStreamLineTooLong =
    "provider streaming line exceeded the size limit";
inline constexpr std::string_view kMsgStreamEventTooLarge =
    "provider streaming event exceeded the size limit";
inline constexpr std::string_view kMsgStreamInvalidEvent =
    "provider returned an invalid streaming event";
inline constexpr std::string_view kMsgStreamMultiple =
    "provider returned multiple streamed completions";
inline constexpr std::string_view kMsgStreamIndex =
    "provider returned an unsupported completion index";
inline constexpr std::string_view kMsgStreamContentAfterFinish =
    "provider sent content after completing the answer";
inline constexpr std::string_view kMsgStreamReplyTooLarge = "model reply exceeds 256 KiB";
inline constexpr std::string_view kMsgStreamConflictingStatus =
    "provider returned conflicting completion statuses";
inline constexpr std::string_view kMsgStreamNoMarker =
    "provider stream ended before its completion marker; no edits were accepted";
// A stream whose body broke off (the connection reset or closed mid-chunk). The read
// error itself is not passed on: it is libcurl's wording, which names neither the
// provider nor what became of the answer and changes with the libcurl version and TLS
// library. It stays apart from kMsgStreamNoMarker, a body that ended cleanly too soon.
inline constexpr std::string_view kMsgStreamInterrupted =
    "provider stream was interrupted; no edits were accepted";

// The user-facing error for a failed reply: a context-window complaint recognised in
// the provider's error body, else a text chosen by the HTTP status (a numeric error
// code from 400 to 599 in the body overrides the status).
Error providerFailure(int status, std::string_view body);

}  // namespace tarn::ai
