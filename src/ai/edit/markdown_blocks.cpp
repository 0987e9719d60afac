// Top-level block starts from cmark-gfm, with the position mends described in the
// header. Link reference definitions are recognised here by the CommonMark rules,
// because cmark does not export its own recogniser.
#include "ai/edit/markdown_blocks.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tarn::ai {
namespace {

// cmark's lines (ended by LF, CR LF or a lone CR), each with the start of the
// LF-terminated line that contains it.
class LineMap {
 public:
  explicit LineMap(std::string_view text) {
    size_t lfLine = 0;
    size_t pos = 0;
    starts_.push_back(0);
    lfStarts_.push_back(0);
    while (pos < text.size()) {
      const char c = text[pos];
      if (c != '\n' && c != '\r') {
        ++pos;
        continue;
      }
      pos += (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      if (text[pos - 1] == '\n') lfLine = pos;
      starts_.push_back(pos);
      lfStarts_.push_back(lfLine);
    }
  }

  // Byte offset of cmark's 1-based line, or nothing when there is no such line.
  std::optional<size_t> start(int line) const {
    if (line < 1 || static_cast<size_t>(line) > starts_.size()) return std::nullopt;
    return starts_[line - 1];
  }
  // One past the last byte of that line, its ending included.
  size_t end(int line) const {
    return static_cast<size_t>(line) < starts_.size() ? starts_[line] : textSize_;
  }
  // The LF-line start of a byte offset that is one of cmark's line starts.
  size_t lfLineStart(size_t offset) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return lfStarts_[static_cast<size_t>(it - starts_.begin()) - 1];
  }
  void setSize(size_t n) { textSize_ = n; }

 private:
  std::vector<size_t> starts_;
  std::vector<size_t> lfStarts_;
  size_t textSize_ = 0;
};

// A cursor over [pos, limit) of the text with the small steps the definition
// grammar needs.
struct Cursor {
  std::string_view text;
  size_t pos;
  size_t limit;

  bool done() const { return pos >= limit; }
  char peek() const { return done() ? '\0' : text[pos]; }
  bool atLineEnd() const { return done() || text[pos] == '\n' || text[pos] == '\r'; }
  size_t skipSpaces() {
    const size_t from = pos;
    while (!done() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos - from;
  }
  void skipLineEnding() {
    if (done()) return;
    if (text[pos] == '\r' && pos + 1 < limit && text[pos + 1] == '\n') ++pos;
    ++pos;
  }
  bool escapedPunct() const {
    return peek() == '\\' && pos + 1 < limit && std::ispunct(static_cast<unsigned char>(text[pos + 1]));
  }
  // The rest of the current line is spaces and tabs.
  bool blankRestOfLine() const {
    Cursor c = *this;
    c.skipSpaces();
    return c.atLineEnd();
  }
};

bool parseLabel(Cursor& c) {
  if (c.peek() != '[') return false;
  ++c.pos;
  size_t length = 0;
  bool nonBlank = false;
  while (!c.done() && length <= 999) {
    if (c.escapedPunct()) {
      c.pos += 2;
      length += 2;
      nonBlank = true;
      continue;
    }
    const char ch = c.text[c.pos];
    if (ch == '[') return false;
    if (ch == ']') {
      ++c.pos;
      return nonBlank && length <= 999;
    }
    if (ch == '\n' || ch == '\r') {
      c.skipLineEnding();
      if (c.blankRestOfLine()) return false;
      ++length;
      continue;
    }
    nonBlank = nonBlank || (ch != ' ' && ch != '\t');
    ++c.pos;
    ++length;
  }
  return false;
}

bool parseDestination(Cursor& c) {
  if (c.peek() == '<') {
    ++c.pos;
    while (!c.done()) {
      if (c.escapedPunct()) {
        c.pos += 2;
        continue;
      }
      const char ch = c.text[c.pos];
      if (ch == '>') {
        ++c.pos;
        return true;
      }
      if (ch == '<' || ch == '\n' || ch == '\r') return false;
      ++c.pos;
    }
    return false;
  }
  const size_t from = c.pos;
  int depth = 0;
  while (!c.done()) {
    if (c.escapedPunct()) {
      c.pos += 2;
      continue;
    }
    const unsigned char ch = static_cast<unsigned char>(c.text[c.pos]);
    if (ch <= 0x20 || ch == 0x7f) break;
    if (ch == '(' && ++depth > 32) return false;
    if (ch == ')' && depth-- == 0) break;
    ++c.pos;
  }
  if (depth > 0) return false;
  return c.pos > from;
}

// A title and the end of its line; the cursor stays put when there is none.
bool parseTitleLine(Cursor& c) {
  Cursor t = c;
  bool separated = t.skipSpaces() > 0;
  if (t.atLineEnd() && !t.done()) {
    t.skipLineEnding();
    t.skipSpaces();
    separated = true;
  }
  const char open = t.peek();
  if (!separated || (open != '"' && open != '\'' && open != '(')) return false;
  const char close = open == '(' ? ')' : open;
  ++t.pos;
  while (true) {
    if (t.done()) return false;
    if (t.escapedPunct()) {
      t.pos += 2;
      continue;
    }
    const char ch = t.text[t.pos];
    if (ch == close) break;
    if (open == '(' && ch == '(') return false;
    if (ch == '\n' || ch == '\r') {
      t.skipLineEnding();
      if (t.blankRestOfLine()) return false;
      continue;
    }
    ++t.pos;
  }
  ++t.pos;
  t.skipSpaces();
  if (!t.atLineEnd()) return false;
  t.skipLineEnding();
  c = t;
  return true;
}

// One definition starting at c.pos; on success the cursor is past its line ending.
bool parseDefinition(Cursor& c) {
  Cursor d = c;
  d.skipSpaces();
  if (!parseLabel(d) || d.peek() != ':') return false;
  ++d.pos;
  d.skipSpaces();
  if (d.atLineEnd() && !d.done()) {
    d.skipLineEnding();
    d.skipSpaces();
  }
  if (!parseDestination(d)) return false;
  if (!parseTitleLine(d)) {
    d.skipSpaces();
    if (!d.atLineEnd()) return false;
    d.skipLineEnding();
  }
  c = d;
  return true;
}

// The first byte at or after `from` that is not inside a leading run of definitions.
size_t skipDefinitions(std::string_view text, size_t from, size_t limit) {
  Cursor c{text, from, limit};
  while (!c.done() && parseDefinition(c)) {
  }
  return c.pos;
}

bool isATXHeading(std::string_view text, size_t lineStart) {
  size_t pos = lineStart;
  for (int i = 0; i < 3 && pos < text.size() && text[pos] == ' '; ++i) ++pos;
  return pos < text.size() && text[pos] == '#';
}

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

std::unique_ptr<cmark_node, NodeDeleter> parseDocument(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return std::unique_ptr<cmark_node, NodeDeleter>(cmark_parser_finish(parser.get()));
}

// The line of a table's header row.
int tableHeaderLine(cmark_node* table) {
  for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
    if (row != cmark_node_first_child(table)) return cmark_node_get_start_line(row) - 2;
  }
  return cmark_node_get_end_line(table) - 1;
}

// One top-level position: the byte offset of the line where the block begins, or
// nothing when the node turned out to hold no block (only definitions).
struct NodeStart {
  bool outOfRange = false;
  std::optional<size_t> offset;
};

class StartCollector {
 public:
  StartCollector(std::string_view text, const LineMap& lines) : text_(text), lines_(lines) {}

  NodeStart nodeStart(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    int line = cmark_node_get_start_line(node);
    int lastLine = cmark_node_get_end_line(node);
    cmark_node* next = cmark_node_next(node);
    const bool beforeTable = next && isTable(next);
    if (isTable(node)) line = tableHeaderLine(node);
    if (type == CMARK_NODE_PARAGRAPH && beforeTable) {
      // cmark moved these lines' position into the table that follows.
      line = cmark_node_get_start_line(next);
      lastLine = tableHeaderLine(next) - 1;
    }
    const std::optional<size_t> start = lines_.start(line);
    if (!start) return {true, std::nullopt};
    if (!mayOpenWithDefinitions(node, type, *start)) return {false, *start};
    size_t limit = lines_.end(std::max(lastLine, line));
    if (type == CMARK_NODE_HEADING) {
      // A setext heading's definitions end before its underline, which is its last
      // non-blank line (cmark may count a blank line after it): "[a]:" over "=" is a
      // heading, not a definition whose destination is "=".
      const int underline = lastNonBlankLine(line, std::max(lastLine, line));
      if (underline <= line) return {false, *start};
      limit = *lines_.start(underline);
    }
    const size_t content = skipDefinitions(text_, *start, limit);
    if (content >= limit) return {false, std::nullopt};
    return {false, content};
  }

  size_t lfLineStart(size_t offset) const { return lines_.lfLineStart(offset); }

 private:
  static bool isTable(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    return name && std::string_view(name) == "table";
  }
  int lastNonBlankLine(int first, int last) const {
    for (int l = last; l > first; --l) {
      const std::optional<size_t> from = lines_.start(l);
      if (!from) continue;
      const std::string_view body = text_.substr(*from, lines_.end(l) - *from);
      if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) return l;
    }
    return first;
  }
  bool mayOpenWithDefinitions(cmark_node* node, cmark_node_type type, size_t start) const {
    if (type == CMARK_NODE_PARAGRAPH) return true;
    return type == CMARK_NODE_HEADING && !isATXHeading(text_, start);
  }

  std::string_view text_;
  const LineMap& lines_;
};

}  // namespace

LineFacts lineFacts(std::string_view text) {
  LineFacts facts;
  size_t lineStart = 0;
  bool inLead = true;
  size_t quotes = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\n') {
      ++facts.lineFeeds;
      facts.longestLine = std::max(facts.longestLine, pos - lineStart);
      facts.deepestQuote = std::max(facts.deepestQuote, quotes);
      lineStart = pos + 1;
      inLead = true;
      quotes = 0;
      continue;
    }
    if (!inLead) continue;
    if (c == '>') {
      ++quotes;
    } else if (c != ' ' && c != '\t') {
      inLead = false;
    }
  }
  facts.longestLine = std::max(facts.longestLine, text.size() - lineStart);
  facts.deepestQuote = std::max(facts.deepestQuote, quotes);
  return facts;
}

std::optional<BlockStarts> markdownBlockStarts(std::string_view text) {
  LineMap lines(text);
  lines.setSize(text.size());
  const auto document = parseDocument(text);
  StartCollector collector(text, lines);
  BlockStarts found{{0}, {0}};
  const auto add = [&](cmark_node* node, std::vector<size_t>& starts) {
    const NodeStart s = collector.nodeStart(node);
    if (s.outOfRange) return false;
    if (!s.offset) return true;
    const size_t start = collector.lfLineStart(*s.offset);
    if (start > starts.back()) starts.push_back(start);
    return true;
  };
  for (cmark_node* node = cmark_node_first_child(document.get()); node;
       node = cmark_node_next(node)) {
    if (!add(node, found.blocks)) return std::nullopt;
    if (cmark_node_get_type(node) != CMARK_NODE_LIST) {
      if (!add(node, found.items)) return std::nullopt;
      continue;
    }
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item))
      if (!add(item, found.items)) return std::nullopt;
  }
  return found;
}

const BlockStarts* ParsedText::starts() {
  if (!parsed_) {
    starts_ = markdownBlockStarts(text_);
    parsed_ = true;
  }
  return starts_ ? &*starts_ : nullptr;
}

}  // namespace tarn::ai
