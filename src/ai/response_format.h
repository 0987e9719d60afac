// The JSON schema sent to endpoints that enforce one: the reply object of reply.h,
// narrowed by the request being sent. Block IDs of the editable blocks become an enum
// for a change's "id", a request without editable blocks allows no change, and offered
// tools add a required "tools" array of at most 8 calls naming only those tools.
//
// The narrowing is decided where the request document is built (ai/edit), from the
// same values the document shows the model, and travels beside the messages
// (provider/model_request.h); nothing reads it back out of the messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "httpx/json.h"

namespace tarn::ai {

struct ResponseFormat {
  // Absent: the plain schema (a request without a request document, such as a
  // configuration test). Present: the IDs a change may name; none allows no change.
  std::optional<std::vector<std::string>> blockIDs;
  // The tools offered now; none leaves "tools" out of the schema.
  std::vector<std::string> tools;
};

// The response-format object {"type": "json_schema", "json_schema": {"name":
// "note_changes", "strict": true, "schema": ...}}.
OrderedJson scopedResponseFormat(const ResponseFormat& format);

}  // namespace tarn::ai
