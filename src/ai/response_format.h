// The JSON schema sent to endpoints that enforce one: the reply object of reply.h,
// narrowed by the request being sent. Block IDs of the editable blocks become an enum
// for a change's "id", a request without editable blocks allows no change, and offered
// tools add a required "tools" array of at most 8 calls naming only those tools.
#pragma once

#include <vector>

#include "ai/message.h"
#include "httpx/json.h"

namespace tarn::ai {

// The response-format object {"type": "json_schema", "json_schema": {"name":
// "note_changes", "strict": true, "schema": ...}} for these messages. The narrowing
// reads the request document of the last message (a user message whose content is a
// JSON object with a non-empty "scope"); without one the plain schema is used.
httpx::OrderedJson scopedResponseFormat(const std::vector<Message>& messages);

}  // namespace tarn::ai
