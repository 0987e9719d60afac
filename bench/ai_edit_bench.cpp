// Editing and planning costs on 1 MiB notes: splitting into blocks beside cmark-gfm's
// bare parse; 4,096 changes into hunks and the one-large-block worst case beside a
// memchr pass over the same bytes; a full line-diff table; planning sections.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"
#include "ai/edit/plan.h"
#include "bench_util.h"

using namespace tarn::ai;

namespace {

// Best of several runs, in seconds.
double best(const std::function<void()>& run, int repeats = 5) {
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    fastest = std::min(fastest, d.count());
  }
  return fastest;
}

std::string mixedNote(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    const char* w = kWords[i % kWordCount];
    switch (i % 6) {
      case 0: out += "## " + std::string(w) + " " + std::to_string(i) + "\n\n"; break;
      case 1: out += "- " + std::string(w) + "\n- item " + std::to_string(i) + "\n\n"; break;
      case 2: out += "> quoted " + std::string(w) + "\n\n"; break;
      case 3: out += "| a | b |\n| - | - |\n| " + std::string(w) + " | " + std::to_string(i) + " |\n\n"; break;
      case 4: out += "```\ncode " + std::string(w) + "\n```\n\n"; break;
      default: break;
    }
    out += "Paragraph " + std::to_string(i) + " about " + w + ", with *emphasis* and a [link](/x)";
    for (int k = 0; k < 4; ++k) out += std::string(", then ") + kWords[(i + k) % kWordCount] + " again";
    out += ".\n\n";
  }
  return out;
}

double memchrPass(const std::string& bytes) {
  volatile size_t sink = 0;
  return best([&] {
    size_t n = 0;
    for (const char* p = bytes.data(); (p = static_cast<const char*>(memchr(p, '\x01', bytes.data() + bytes.size() - p)));) ++p, ++n;
    sink = sink + n;
  });
}

void line(const char* name, double value, const char* unit, double ratio) {
  if (ratio > 0) {
    std::printf("bench %s %.3f %s ratio %.2f\n", name, value, unit, ratio);
  } else {
    std::printf("bench %s %.3f %s\n", name, value, unit);
  }
}

}  // namespace

int main() {
  // Room for the changes below to grow it without passing the 1 MiB draft limit.
  const std::string note = mixedNote((1 << 20) - 8192);

  const double split = best([&] { must(editableBlocks(note, 0, 0), "editable blocks"); });
  cmark_gfm_core_extensions_ensure_registered();
  const double bare = best([&] {
    cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension("table"));
    cmark_parser_feed(p, note.data(), note.size());
    cmark_node_free(cmark_parser_finish(p));
    cmark_parser_free(p);
  });
  line("ai_editable_blocks_1mib", split * 1e3, "ms", split / bare);

  // 4,096 valid one-line changes spread over the note's blocks.
  const auto blocks = must(editableBlocks(note, 0, 0), "blocks");
  std::vector<tarn::ai::BlockChange> changes;
  const size_t stride = std::max<size_t>(1, blocks.size() / 4096);
  for (size_t k = 0; k < blocks.size() && changes.size() < 4096; k += stride) {
    const std::string& text = blocks[k].text;
    const size_t nl = text.find('\n');
    if (nl == 0 || nl == std::string::npos) continue;
    changes.push_back({blocks[k].id, text.substr(0, nl), text.substr(0, nl) + "!"});
  }
  const double scan = memchrPass(note);
  const double many = best([&] { must(blockHunks(note, "note", blocks, changes), "hunks"); });
  line("ai_block_hunks_4096_changes", many * 1e3, "ms", many / scan);

  // Worst cases: one block, 4,096 short anchors. A 1 MiB block cannot shrink below
  // 256 KiB with them and is refused before any search; a 256 KiB block is searched
  // for every anchor, and again with anchors of 4,096 different lengths (8 MiB of
  // them), which a search per distinct length would pay for 4,096 times.
  const auto word = [](size_t i) {
    std::string w = "w";
    w.append(std::to_string(i)).append(";");
    return w;
  };
  for (const size_t size : {size_t(1) << 20, size_t(256) << 10}) {
    std::string block;
    for (size_t i = 0; block.size() < size - 16; ++i) block += word(i);
    const std::vector<Block> one{Block{"b0_0", block, 0, block.size()}};
    std::vector<tarn::ai::BlockChange> anchors;
    for (size_t i = 0; i < 4096; ++i) anchors.push_back({"b0_0", word(i * 7), "v;"});
    const double floor = memchrPass(block);
    const double worst = best([&] { (void)blockHunks(block, "note", one, anchors); }, 3);
    line(size == (1u << 20) ? "ai_one_block_4096_anchors_1mib" : "ai_one_block_4096_anchors_256kib",
         worst * 1e3, "ms", worst / floor);
    if (size == (1u << 20)) continue;
    std::vector<tarn::ai::BlockChange> lengths;
    std::string allBytes = block;  // the floor reads the anchors too: 8 MiB of them
    for (size_t i = 0; i < 4096; ++i) {
      lengths.push_back({"b0_0", block.substr(i * 61, i + 1), ""});
      allBytes += lengths.back().before;
    }
    const double spread = best([&] { (void)blockHunks(block, "note", one, lengths); }, 3);
    line("ai_one_block_4096_anchor_lengths_256kib", spread * 1e3, "ms", spread / memchrPass(allBytes));
  }

  // A full 1,000,000-cell line diff: 998 lines against 998 lines, all different.
  std::string a, b;
  for (int i = 0; i < 998; ++i) {
    a += "old line " + std::to_string(i) + "\n";
    b += "new line " + std::to_string(i) + "\n";
  }
  const double diff = best([&] {
    int64_t budget = kLineDiffBudget;
    must(replacementHunksWithBudget(a, b, "note", budget), "line diff");
  });
  line("ai_line_diff_1m_cells", diff * 1e3, "ms", 0);

  const double plan = best([&] {
    Plan p;
    p.source = note;
    p.scope = "note";
    p.prompt = "Fix typos.";
    p.parallel = 4;
    must(prepareSections(p, ModelContext{131072, 0}), "prepare sections");
  }, 3);
  line("ai_prepare_sections_1mib", plan * 1e3, "ms", 0);
  return 0;
}
