// Costs of the synchronous turn on 1 MiB of shared text: the search tool with a simple
// pattern beside RE2's own scan for the same matches, and finishTurn publishing 128
// suggestions on a 1 MiB draft beside a memchr pass over the draft.
#include <re2/re2.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "ai/edit/blocks.h"
#include "ai/session/manager.h"
#include "ai/turn/sync_turn.h"
#include "ai/turn/tools.h"
#include "bench_util.h"

using namespace tarn::ai;

namespace {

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

std::string paragraphs(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "Paragraph " + std::to_string(i) + " about " + kWords[i % kWordCount];
    for (int k = 1; k < 6; ++k) out += std::string(", ") + kWords[(i + k) % kWordCount];
    out += ".\n\n";
  }
  out.resize(bytes - 2);
  out += "\n\n";
  return out;
}

void searchFigure(const std::string& text) {
  const ToolCall call{"search", "whiskey", false, 0, 0};
  size_t count = 0;
  const double tool = best([&] { count = searchTool(text, call)["count"].get<size_t>(); });
  size_t floorCount = 0;
  const RE2 re("whiskey");
  const double floor = best([&] {
    re2::StringPiece rest(text.data(), text.size());
    size_t n = 0;
    while (RE2::FindAndConsume(&rest, re)) ++n;
    floorCount = n;
  });
  if (count != floorCount) fail("search counts differ");
  std::printf("bench ai_search_1mib %.3f ms ratio %.2f\n", tool * 1e3, tool / floor);
}

void finishFigure(const std::string& text) {
  ManagerOptions options;
  options.provider.debugFromEnvironment = false;
  options.sweepEvery = std::chrono::milliseconds(0);
  Manager manager(options);
  Configuration config;
  config.id = "bench";
  const auto blocks = must(editableBlocks(text, 0, 0), "blocks");
  // 128 changes spread over the draft, one per block.
  Reply reply;
  reply.raw = "{}";
  const size_t step = blocks.size() / 128;
  for (size_t k = 0; k < 128; ++k) reply.changes.push_back({blocks[k * step].id, "Paragraph", "Section"});

  double fastest = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto view = must(manager.create("o", "n", "note", text, config), "create");
    // A whole 1 MiB draft is more than one synchronous request may carry, so the turn
    // is put in flight by hand, as beginTurn leaves it.
    must(manager.withSession(view.id, "o", [&](Session& s) {
      s.pendingPrompt = "rename";
      s.pendingBlocks = blocks;
      s.busy = true;
      return tarn::okStatus();
    }), "begin");
    const auto t0 = std::chrono::steady_clock::now();
    const auto done = must(finishTurn(manager, view.id, "o", reply.raw, std::nullopt, &reply), "finish");
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (done.hunks.size() != 128) fail("expected 128 hunks");
    fastest = std::min(fastest, d.count());
    manager.close(view.id, "o");
  }
  volatile size_t sink = 0;
  const double floor = best([&] {
    size_t n = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(memchr(p, '\x01', text.data() + text.size() - p)));) ++p, ++n;
    sink = sink + n;
  });
  std::printf("bench ai_finish_1mib_128_hunks %.3f ms ratio %.1f\n", fastest * 1e3, fastest / floor);
}

}  // namespace

int main() {
  const std::string text = paragraphs(1048576);
  searchFigure(text);
  finishFigure(text);
  return 0;
}
