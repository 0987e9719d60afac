// The one home of JSON in the server: the value types, the one strict parse with its
// nesting limits, and (raw.h) the scanner that finds the exact bytes of a member's
// value. Every JSON text the server reads, from a request, the database or an AI
// endpoint, goes through parse().
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

// Members sorted by name, the form replies and stored records take.
using Json = nlohmann::json;
// Members in insertion order, for texts whose order is part of their meaning (a note in
// its record's field order, a document sent to a model).
using OrderedJson = nlohmann::ordered_json;

namespace json {

// How deeply arrays and objects may nest, counted in containers. A text beyond its
// limit is refused while it is parsed, before the tree grows further.
//
// Request bodies and stored texts: far beyond any record the server reads (preferences
// nest four levels), far below what recursion can bear when a value is later copied,
// compared or destroyed.
inline constexpr size_t kMaxDepth = 512;
// Replies of AI endpoints, which come from a peer the user chose but the server does
// not trust: model replies nest a few levels, and a hostile one (a megabyte of "[") is
// stopped at once.
inline constexpr size_t kMaxModelDepth = 128;

// The strict parse: a single value followed only by white space, no NUL byte anywhere
// (the parser would take it for the end of the input), strings in valid UTF-8, nesting
// within maxDepth. InvalidInput otherwise.
Result<Json> parse(std::string_view text, size_t maxDepth = kMaxDepth);
// The same parse, keeping members in the order they were written (for the server's
// own documents whose order is part of their meaning).
Result<OrderedJson> parseOrdered(std::string_view text, size_t maxDepth = kMaxDepth);

// The compact text of a value as the server writes JSON everywhere (replies, stored
// records, documents sent to a model): no spaces, invalid UTF-8 replaced, and markup
// characters escaped (escapeMarkup).
std::string encode(const Json& value);
std::string encode(const OrderedJson& value);

// A JSON text with "<", ">", "&", U+2028 and U+2029 written in their \u form, so that it
// can never be read as markup or script. They can only occur inside strings, where
// the \u form means the same text.
std::string escapeMarkup(std::string text);

}  // namespace json
}  // namespace tarn
