// The system prompts. The stock sentences, JSON keys, tool and mode names and the
// limits they quote are shared with the server's checks, so they appear verbatim.
#pragma once

#include <string_view>

namespace tarn::ai {

std::string_view basePrompt();
std::string_view referencesAddendum();
std::string_view toolsAddendum();
std::string_view collectAddendum();
std::string_view partAddendum();
std::string_view findingsMergeSentence();
std::string_view toolsFindingsSentence();
std::string_view routingText();

}  // namespace tarn::ai
