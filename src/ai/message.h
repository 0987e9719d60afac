// One chat message of a model request.
#pragma once

#include <string>

namespace tarn::ai {

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

}  // namespace tarn::ai
