// An incremental JSON scanner: it checks the grammar of a text that arrives in
// pieces and tells its handler where each value and key begins and ends, without
// building anything. The handler decides what to keep (the catalogue reader keeps one
// entry at a time), so memory stays flat however large the text.
//
// The scanner checks structure, strings (escapes, no raw control characters),
// numbers and literals as JSON defines them. It does not check UTF-8 inside strings:
// whatever the handler keeps is parsed strictly afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::ai {

class JsonStreamScanner {
 public:
  enum class Kind { Object, Array, String, Key, Scalar };

  // Offsets are into the piece being fed. `depth` is the number of containers
  // around the value (0 for the top-level value; a top-level object's keys and
  // member values are at 1).
  class Handler {
   public:
    virtual ~Handler() = default;
    // The value (or key) starts with the byte at `at`.
    virtual void begin(Kind kind, size_t depth, size_t at) = 0;
    // It ends just before `end` (for a number, that is where the byte after it is;
    // `end` may be 0 when it ended with the previous piece). Returning false stops
    // the scan: the handler has what it wanted.
    virtual bool finish(Kind kind, size_t depth, size_t end) = 0;
  };

  enum class Outcome {
    More,     // the piece was consumed; more is expected
    Stopped,  // the handler stopped the scan
    Done,     // the top-level value ended (anything after it is not looked at)
    Invalid,  // not JSON
  };

  // Scans the next piece. After Stopped, Done or Invalid, later pieces are ignored
  // and the same outcome is returned.
  Outcome feed(std::string_view piece, Handler& handler);

  // Nesting beyond this is refused as invalid.
  static constexpr size_t kMaxDepth = 128;

 private:
  enum class Expect : uint8_t {
    Value,             // a value (top level, after ':' or after ',' in an array)
    ValueOrArrayEnd,   // just after '['
    KeyOrObjectEnd,    // just after '{'
    Key,               // after ',' in an object
    Colon,             // after a key
    CommaOrEnd,        // after a member or an element
    Finished,          // after the top-level value
  };
  enum class Token : uint8_t {
    None,
    String,
    Escape,
    Unicode,
    Number,
    Literal,
  };
  enum class Number : uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  bool scanValueStart(char c, size_t at, Handler& handler);
  Outcome closeContainer(char c, size_t at, Handler& handler);
  Outcome valueDone(Kind kind, size_t end, Handler& handler);
  // Consumes the byte at `at` as part of the current number; false when the byte
  // ends the number (it is then scanned again as structure).
  bool numberByte(char c);
  bool numberComplete() const;

  std::vector<char> stack_;  // '{' or '['
  Expect expect_ = Expect::Value;
  Token token_ = Token::None;
  bool stringIsKey_ = false;
  int unicodeLeft_ = 0;
  Number number_ = Number::Int;
  std::string_view literalRest_;  // bytes still due of true, false or null
  Outcome final_ = Outcome::More;
};

}  // namespace tarn::ai
