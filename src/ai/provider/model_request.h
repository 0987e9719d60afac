// One request to a model, built once by whoever composes it: the messages and the
// reply format they ask for. The provider sends the format only to endpoints that
// enforce a schema (request_body.h); corrections and tool rounds change the messages
// and keep, or adjust, the format they were given.
#pragma once

#include <vector>

#include "ai/message.h"
#include "ai/response_format.h"

namespace tarn::ai {

struct ModelRequest {
  std::vector<Message> messages;
  ResponseFormat responseFormat;  // the plain schema unless the builder narrows it
};

}  // namespace tarn::ai
