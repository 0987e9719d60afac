/*
 * Runs a resumable state machine over JSON text, one byte at a time outside plain string runs.
 * While token_ is set, the bytes belong to a string, number or literal; otherwise expect_ decides
 * which structural byte may come next, and stack_ remembers the open containers. Values open
 * through scanValueStart and close through valueDone, which reports them to the handler and sets
 * what may follow. All state lives in members, so a piece may end anywhere, even inside an escape.
 * The first outcome other than More is kept in final_, so one scanner serves one text.
 */
#include "ai/provider/json_stream.h"

namespace tarn::ai {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes that end the plain run of a string: the quote, the escape and raw controls.
bool stringSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

// The state records the last part accepted: "-0.5e+3" passes through Minus, Zero, Dot, Frac, Exp,
// ExpSign and ExpDigits. Each "return a = b, true" stores the new state and then returns true.
bool JsonStreamScanner::numberByte(char c) {
  switch (number_) {
    case Number::Minus:
      if (c == '0') return number_ = Number::Zero, true;
      if (digit(c)) return number_ = Number::Int, true;
      return false;
    case Number::Zero:
    case Number::Int:
      // No digit may follow a leading zero. In "[01]" the number ends after the 0, and the 1 is
      // then refused where a comma or bracket is due.
      if (number_ == Number::Int && digit(c)) return true;
      if (c == '.') return number_ = Number::Dot, true;
      if (c == 'e' || c == 'E') return number_ = Number::Exp, true;
      return false;
    case Number::Dot:
      if (digit(c)) return number_ = Number::Frac, true;
      return false;
    case Number::Frac:
      if (digit(c)) return true;
      if (c == 'e' || c == 'E') return number_ = Number::Exp, true;
      return false;
    case Number::Exp:
      if (c == '+' || c == '-') return number_ = Number::ExpSign, true;
      if (digit(c)) return number_ = Number::ExpDigits, true;
      return false;
    case Number::ExpSign:
    case Number::ExpDigits:
      if (digit(c)) return number_ = Number::ExpDigits, true;
      return false;
  }
  return false;
}

// In the other states a digit is still owed, so "-", "1." and "1e+" are not numbers.
bool JsonStreamScanner::numberComplete() const {
  return number_ == Number::Zero || number_ == Number::Int || number_ == Number::Frac ||
         number_ == Number::ExpDigits;
}

JsonStreamScanner::Outcome JsonStreamScanner::valueDone(Kind kind, size_t end, Handler& handler) {
  // The depth matches the one given to begin, because containers are popped before they are
  // reported. The handler's refusal is tested first, so stopping on the top-level value gives
  // Stopped, not Done.
  if (!handler.finish(kind, stack_.size(), end)) return final_ = Outcome::Stopped;
  if (stack_.empty()) {
    expect_ = Expect::Finished;
    return final_ = Outcome::Done;
  }
  expect_ = Expect::CommaOrEnd;
  return Outcome::More;
}

bool JsonStreamScanner::scanValueStart(char c, size_t at, Handler& handler) {
  const size_t depth = stack_.size();
  switch (c) {
    case '{':
    case '[':
      // With 128 containers open, the next one is refused. The handler is told before the push, so
      // a container's depth does not count itself.
      if (depth >= kMaxDepth) return false;
      handler.begin(c == '{' ? Kind::Object : Kind::Array, depth, at);
      stack_.push_back(c);
      expect_ = c == '{' ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
      return true;
    case '"':
      handler.begin(Kind::String, depth, at);
      token_ = Token::String;
      stringIsKey_ = false;
      return true;
    case 't':
    case 'f':
    case 'n':
      handler.begin(Kind::Scalar, depth, at);
      // The first letter is already consumed. The view refers to a string constant, not to the
      // piece, so it stays valid when the literal continues in the next piece.
      literalRest_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
      token_ = Token::Literal;
      return true;
    default:
      if (c != '-' && !digit(c)) return false;
      handler.begin(Kind::Scalar, depth, at);
      number_ = c == '-' ? Number::Minus : c == '0' ? Number::Zero : Number::Int;
      token_ = Token::Number;
      return true;
  }
}

JsonStreamScanner::Outcome JsonStreamScanner::closeContainer(char c, size_t at, Handler& handler) {
  // The stack cannot be empty here: the states that lead to this call arise only inside an open
  // container.
  const char open = stack_.back();
  // Refuses mismatched pairs such as "[1}", where the opener is not a brace but the closer is.
  if ((open == '{') != (c == '}')) return final_ = Outcome::Invalid;
  stack_.pop_back();
  return valueDone(open == '{' ? Kind::Object : Kind::Array, at + 1, handler);
}

JsonStreamScanner::Outcome JsonStreamScanner::feed(std::string_view piece, Handler& handler) {
  if (final_ != Outcome::More) return final_;
  const size_t n = piece.size();
  size_t i = 0;
  auto invalid = [&] { return final_ = Outcome::Invalid; };
  while (i < n) {
    char c = piece[i];
    switch (token_) {
      case Token::String: {
        while (i < n && !stringSpecial(static_cast<unsigned char>(piece[i]))) ++i;
        if (i == n) return Outcome::More;
        // Stepping past the byte first makes i the offset just after the closing quote, which is
        // the end that finish expects.
        c = piece[i++];
        if (c == '\\') {
          token_ = Token::Escape;
          continue;
        }
        if (c != '"') return invalid();
        token_ = Token::None;
        // A key does not go through valueDone, since its member is not complete until the value
        // after the colon.
        if (stringIsKey_) {
          expect_ = Expect::Colon;
          if (!handler.finish(Kind::Key, stack_.size(), i)) return final_ = Outcome::Stopped;
          continue;
        }
        if (valueDone(Kind::String, i, handler) != Outcome::More) return final_;
        continue;
      }
      case Token::Escape:
        ++i;
        if (c == 'u') {
          token_ = Token::Unicode;
          unicodeLeft_ = 4;
          continue;
        }
        if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' &&
            c != 't')
          return invalid();
        token_ = Token::String;
        continue;
      case Token::Unicode:
        // Only the four hex digits are checked, so an unpaired surrogate escape passes the
        // scanner.
        if (!hexDigit(c)) return invalid();
        ++i;
        if (--unicodeLeft_ == 0) token_ = Token::String;
        continue;
      case Token::Number:
        if (numberByte(c)) {
          ++i;
          continue;
        }
        // The byte that ended the number is not consumed. A top-level number therefore finishes
        // only when another byte follows it: "12" alone leaves the outcome at More.
        if (!numberComplete()) return invalid();
        token_ = Token::None;
        // The byte after the number is structure: scanned below.
        if (valueDone(Kind::Scalar, i, handler) != Outcome::More) return final_;
        break;
      case Token::Literal:
        if (c != literalRest_.front()) return invalid();
        literalRest_.remove_prefix(1);
        ++i;
        if (literalRest_.empty()) {
          token_ = Token::None;
          if (valueDone(Kind::Scalar, i, handler) != Outcome::More) return final_;
        }
        continue;
      case Token::None:
        break;
    }

    if (space(c)) {
      ++i;
      continue;
    }
    switch (expect_) {
      case Expect::Value:
        if (!scanValueStart(c, i, handler)) return invalid();
        break;
      case Expect::ValueOrArrayEnd:
        // The closing bracket is accepted only straight after the opening one. After a comma the
        // state is Value, so "[]" passes and "[1,]" does not.
        if (c == ']') {
          if (closeContainer(c, i, handler) != Outcome::More) return final_;
        } else if (!scanValueStart(c, i, handler)) {
          return invalid();
        }
        break;
      case Expect::KeyOrObjectEnd:
      case Expect::Key:
        // Likewise a brace may close an empty object but may not follow a comma.
        if (c == '}' && expect_ == Expect::KeyOrObjectEnd) {
          if (closeContainer(c, i, handler) != Outcome::More) return final_;
          break;
        }
        if (c != '"') return invalid();
        handler.begin(Kind::Key, stack_.size(), i);
        token_ = Token::String;
        stringIsKey_ = true;
        break;
      case Expect::Colon:
        if (c != ':') return invalid();
        expect_ = Expect::Value;
        break;
      case Expect::CommaOrEnd:
        if (c == ',') {
          expect_ = stack_.back() == '{' ? Expect::Key : Expect::Value;
        } else if (c == '}' || c == ']') {
          if (closeContainer(c, i, handler) != Outcome::More) return final_;
        } else {
          return invalid();
        }
        break;
      case Expect::Finished:
        return final_ = Outcome::Done;
    }
    // Consumes the structural byte, including the opening quote or first digit of a value, so
    // token scanning resumes at the byte after it.
    ++i;
  }
  return final_;
}

}  // namespace tarn::ai
