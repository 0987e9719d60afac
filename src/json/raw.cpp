/*
 * Walks the top level of a JSON object or array once and records where each value starts and ends,
 * without building a tree of values. The functions at the end drive a Scanner whose single
 * position only moves forward: a step consumes text or reports failure, and a failure ends the
 * walk with no partial result. The spans given back point into the caller's text, which must
 * outlive them.
 */
#include "json/raw.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace tarn::json {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  size_t pos() const { return pos_; }
  std::string_view span(size_t from) const { return text_.substr(from, pos_ - from); }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  // Consumes c if it is next.
  bool take(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // From an opening quote to just past its closing quote. A quote is escaped exactly
  // when an odd run of backslashes precedes it; memchr keeps long ciphertexts cheap.
  bool skipString() {
    if (!take('"')) return false;
    for (;;) {
      const void* found = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
      if (found == nullptr) return false;
      const size_t quote = static_cast<const char*>(found) - text_.data();
      // The count stops at pos_, so it never reaches back over the opening quote or a quote
      // already passed. In "a\"b" the quote at offset 3 follows one backslash and is passed over;
      // the one at offset 5 follows none and ends the string.
      size_t backslashes = 0;
      while (quote - backslashes > pos_ && text_[quote - backslashes - 1] == '\\') ++backslashes;
      pos_ = quote + 1;
      if (backslashes % 2 == 0) return true;
    }
  }

  bool skipValue() {
    if (atEnd()) return false;
    const char c = text_[pos_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') return skipContainer();
    const size_t from = pos_;
    while (!atEnd() && !isSpace(text_[pos_]) && !isDelimiter(text_[pos_])) ++pos_;
    // An empty run means the value is absent, as in {"a":} or after the comma in [1,], and fails
    // the walk.
    return pos_ > from;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDelimiter(char c) { return c == ',' || c == ':' || c == '}' || c == ']'; }

  bool skipContainer() {
    // Callers enter on an opening bracket, so depth is 1 before a closing one is met and cannot
    // wrap below zero. Strings are skipped whole because brackets inside them must not count.
    size_t depth = 0;
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The name between the quotes of a member name; unescaped by the library when it
// holds an escape.
std::optional<std::string> memberName(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // With exceptions off, a bad escape yields a discarded value, which is not a string and so
  // becomes nullopt.
  auto name = nlohmann::json::parse(quoted.begin(), quoted.end(), nullptr, false);
  if (!name.is_string()) return std::nullopt;
  return name.get<std::string>();
}

}  // namespace

std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text) {
  Scanner s(text);
  s.skipSpace();
  if (!s.take('{')) return std::nullopt;
  std::vector<RawMember> members;
  s.skipSpace();
  if (!s.take('}')) {
    for (;;) {
      s.skipSpace();
      const size_t nameStart = s.pos();
      if (!s.skipString()) return std::nullopt;
      auto name = memberName(s.span(nameStart));
      if (!name) return std::nullopt;
      s.skipSpace();
      if (!s.take(':')) return std::nullopt;
      s.skipSpace();
      const size_t valueStart = s.pos();
      if (!s.skipValue()) return std::nullopt;
      // The span is taken before the following space is skipped, so it ends at the value's last
      // byte.
      members.push_back(RawMember{std::move(*name), s.span(valueStart)});
      s.skipSpace();
      if (s.take('}')) break;
      if (!s.take(',')) return std::nullopt;
    }
  }
  s.skipSpace();
  if (!s.atEnd()) return std::nullopt;
  return members;
}

std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text) {
  Scanner s(text);
  s.skipSpace();
  if (!s.take('[')) return std::nullopt;
  std::vector<std::string_view> elements;
  s.skipSpace();
  if (!s.take(']')) {
    for (;;) {
      s.skipSpace();
      const size_t valueStart = s.pos();
      if (!s.skipValue()) return std::nullopt;
      elements.push_back(s.span(valueStart));
      s.skipSpace();
      if (s.take(']')) break;
      if (!s.take(',')) return std::nullopt;
    }
  }
  s.skipSpace();
  if (!s.atEnd()) return std::nullopt;
  return elements;
}

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  auto members = rawObjectMembers(text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  // Runs to the end so that a later duplicate replaces an earlier one. The result outlives members
  // because it points into text.
  for (const auto& m : *members)
    if (m.key == key) found = m.value;
  return found;
}

}  // namespace tarn::json
