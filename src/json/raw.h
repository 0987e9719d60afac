// Reading a JSON object without losing the exact bytes of its members' values.
//
// The library parser gives values, not the text they came from; envelopes must be
// stored as the browser wrote them. So a request body is parsed strictly first (to
// validate it and read its typed members), and then this scanner walks the same text
// once more to find where each member's value begins and ends. The scanner is not a
// validator: on any text it stays within bounds and gives nothing when the text does
// not look like an object, but only a strict parse makes the spans meaningful.
//
// Duplicate member names resolve as the parser resolves them: the last one wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::json {

struct RawMember {
  std::string key;          // the name, unescaped
  std::string_view value;   // the value's text, a view into the scanned text
};

// Every member of the object that `text` holds (white space around it allowed), in
// text order; nothing when text is not an object.
std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text);

// The text of every element of the array that `text` holds, in order; nothing when
// text is not an array.
std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text);

// The text of the value of the last member named key; nothing when there is none or
// text is not an object.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

}  // namespace tarn::json
