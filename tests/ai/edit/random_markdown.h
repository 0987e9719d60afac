// A seeded generator of small, awkward Markdown notes for the property tests: every
// block kind the splitter distinguishes, in random order and nesting, with LF, CR LF
// and lone CR endings, tabs, lazy continuation lines and multibyte characters. The
// output is always valid UTF-8 (the editing code refuses anything else in a reply).
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace tarn::testing {

class RandomMarkdown {
 public:
  explicit RandomMarkdown(uint32_t seed) : rng_(seed) {}

  // A note of roughly `pieces` blocks.
  std::string note(int pieces) {
    std::string out;
    for (int k = 0; k < pieces; ++k) {
      out += piece();
      for (int blank = pick(3); blank > 0; --blank) out += eol();
    }
    if (chance(4)) out += words(1 + pick(3));  // no final line ending
    return out;
  }

  // A short run of words, spaces and inline marks; may hold several lines.
  std::string words(int n) {
    static constexpr std::string_view kWords[] = {
        "alpha", "beta", "é", "naïve", "中文", "😀", "*em*", "`code`", "[x][ref]", "\t",
        "a", "aa", "<span>", "|", "\\", "#", ">", "-", "1.", "==", "~~"};
    std::string out;
    for (int k = 0; k < n; ++k) {
      if (k > 0) out += chance(8) ? eol() : " ";
      out += kWords[pick(std::size(kWords))];
    }
    return out;
  }

  std::string eol() {
    switch (pick(10)) {
      case 0: return "\r\n";
      case 1: return "\r";
      default: return "\n";
    }
  }

  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  bool chance(int oneIn) { return pick(static_cast<size_t>(oneIn)) == 0; }
  std::mt19937& rng() { return rng_; }

 private:
  std::string line(std::string_view text) { return std::string(text) + eol(); }

  std::string piece(int depth = 0) {
    switch (pick(depth > 2 ? 6 : 14)) {
      case 0: return line(std::string(1 + pick(6), '#') + " " + words(1 + pick(3)));
      case 1: return line(words(1 + pick(4))) + line(chance(2) ? "===" : "---");
      case 2: return line(chance(2) ? "***" : "- - -");
      case 3: return line("    " + words(2)) + line("\t" + words(1));
      case 4: return line("[ref]: /u" + std::to_string(pick(9)) + (chance(2) ? " \"t\"" : "")) +
                     (chance(2) ? line(words(3)) : "");
      case 5: return paragraph();
      case 6: return list(depth);
      case 7: return quote(depth);
      case 8: return table();
      case 9: return fence();
      case 10: return html();
      case 11: return line("[a]:") + line("  /x") + line("'title'") + paragraph();
      case 12: return line(words(2)) + table();  // a table right after paragraph text
      default: return paragraph() + line("lazy " + words(1));
    }
  }

  std::string paragraph() {
    std::string out;
    for (int k = 1 + pick(3); k > 0; --k) out += line(words(1 + pick(5)));
    return out;
  }

  std::string list(int depth) {
    const bool ordered = chance(2);
    std::string out;
    for (int k = 0; k < 1 + pick(4); ++k) {
      const std::string marker = ordered ? std::to_string(k + 1) + "." : (chance(6) ? "*" : "-");
      out += line(marker + (chance(8) ? "\t" : " ") + words(1 + pick(3)));
      if (chance(3)) {
        std::string nested = piece(depth + 1);
        out += "   " + nested;  // only the first line is indented: the rest may be lazy
      }
      if (chance(4)) out += eol();
    }
    return out;
  }

  std::string quote(int depth) {
    std::string inner = piece(depth + 1);
    std::string out;
    size_t from = 0;
    const std::string marks(1 + pick(3), '>');
    while (from < inner.size()) {
      size_t end = inner.find('\n', from);
      end = end == std::string::npos ? inner.size() : end + 1;
      out += (chance(5) ? "" : marks + " ") + inner.substr(from, end - from);
      from = end;
    }
    return out;
  }

  std::string table() {
    std::string out = line("| a | b |");
    out += line(chance(2) ? "| --- | :-: |" : "---|---");
    for (int k = pick(4); k > 0; --k) out += line("| " + words(1) + " | " + words(1) + " |");
    return out;
  }

  std::string fence() {
    const std::string mark = chance(2) ? "```" : "~~~";
    std::string out = line(mark + (chance(2) ? "md" : ""));
    for (int k = pick(4); k > 0; --k) out += chance(3) ? eol() : line(words(2));
    if (!chance(6)) out += line(mark);  // sometimes left open to the end
    return out;
  }

  std::string html() {
    switch (pick(3)) {
      case 0: return line("<div>") + line(words(2)) + line("</div>");
      case 1: return line("<!-- " + words(2)) + line("-->");
      default: return line("<p>" + words(1)) + paragraph();
    }
  }

  std::mt19937 rng_;
};

}  // namespace tarn::testing
