// Reading model replies, beside the floors they are compared with, in one run.
//
//   bench ai_stream_32mib      MS ms ratio R  the stream reader over 32 MiB of small
//                                             events (reasoning deltas, then the reply
//                                             and the marker) fed in 16 KiB pieces;
//                                             floor: splitting the same pieces into
//                                             lines and nothing else
//   bench ai_stream_peak_heap  KIB KiB        the most heap the reader held at once
//                                             while reading it
//   bench ai_reply_1mib        MS ms ratio R  the strict reply decoder over a 1 MiB
//                                             reply of 4,096 changes; floor: a plain
//                                             JSON parse of the same text
//   bench ai_catalogue_8mib    MS ms ratio R  the catalogue reader over an 8 MiB model
//                                             catalogue of 20,000 entries, the model
//                                             last, fed in 16 KiB pieces; floor: a
//                                             bare read of the same pieces (one pass
//                                             over every byte)
//   bench ai_catalogue_peak_heap KIB KiB      the most heap the reader held at once
//   bench ai_browser_view_1mib MS ms ratio R  browserView of a 1 MiB draft (with
//                                             emoji) and 512 hunks; floor: counting
//                                             the draft's UTF-16 units in one pass
// R = measured time / floor time (lower is better; 1.0 is the floor).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ai/hunk.h"
#include "ai/provider/capabilities.h"
#include "ai/provider/stream_reader.h"
#include "ai/session/session.h"
#include "ai/reply.h"
#include "bench_util.h"

// While `counting` is on, every allocation and release is counted, so that the
// reader's peak can be read as the highest total reached while it ran minus the total
// before. It is off while the times are taken: the counting would slow them down.
namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> heapNow{0};
std::atomic<size_t> heapPeak{0};

void noteAlloc(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  const size_t now = heapNow.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) heapNow.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStreamBytes = 32u << 20;
constexpr size_t kPiece = 16384;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Paired {
  double ms = 0;     // median time of the code under test
  double ratio = 0;  // median of its time over the floor's, run for run
};

// Runs the floor and the code under test alternately, so that both see the same
// machine (the runs share it with other work) and each ratio compares neighbours.
Paired timePaired(int runs, const std::function<void()>& floor,
                  const std::function<void()>& measured) {
  std::vector<double> ms, ratios;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    floor();
    const double floorMs = msSince(start);
    start = Clock::now();
    measured();
    ms.push_back(msSince(start));
    ratios.push_back(ms.back() / floorMs);
  }
  return Paired{median(ms), median(ratios)};
}

// Reasoning deltas of a few words (as a reasoning model streams them) up to 32 MiB,
// then the reply and the marker.
std::string makeStream() {
  const std::string tail =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"{\\\"answer\\\":\\\"Done\\\","
      "\\\"changes\\\":[]}\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  std::string stream;
  stream.reserve(kStreamBytes);
  for (int i = 0;; ++i) {
    std::string ev = std::string("data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning\":\"") +
                     kWords[i % kWordCount] + " " + kWords[(i * 7) % kWordCount] + "\"}}]}\n\n";
    if (stream.size() + ev.size() + tail.size() > kStreamBytes) break;
    stream += ev;
  }
  stream += tail;
  return stream;
}

size_t splitLines(std::string_view stream) {
  size_t lines = 0;
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    std::string_view piece = stream.substr(at, kPiece);
    while (const void* nl = std::memchr(piece.data(), '\n', piece.size())) {
      ++lines;
      piece.remove_prefix(static_cast<const char*>(nl) - piece.data() + 1);
    }
  }
  return lines;
}

std::string readStream(std::string_view stream) {
  tarn::ai::StreamReader reader;
  for (size_t at = 0; at < stream.size() && !reader.done(); at += kPiece)
    must(reader.feed(stream.substr(at, kPiece)), "read stream");
  return must(reader.finish(), "finish stream").text;
}

std::string makeReply() {
  std::string text = "{\"answer\":\"Tightened the wording.\",\"changes\":[";
  const size_t perChange = (1u << 20) / 4096 - 40;
  for (int i = 0; i < 4096; ++i) {
    if (i) text += ",";
    std::string words;
    while (words.size() < perChange / 2) words += std::string(kWords[(i + words.size()) % kWordCount]) + " ";
    text += "{\"id\":\"b0_" + std::to_string(i * 97) + "\",\"before\":\"" + words +
            "\",\"after\":\"" + words + "more\"}";
  }
  return text + "]}";
}

constexpr size_t kCatalogueBytes = 8u << 20;
constexpr int kCatalogueEntries = 20000;

// 20,000 entries filling 8 MiB, the model's entry last.
std::string makeCatalogue() {
  std::string out = "{\"data\":[";
  const size_t perEntry = (kCatalogueBytes - 400) / kCatalogueEntries;
  for (int i = 0; i < kCatalogueEntries - 1; ++i) {
    std::string entry = "{\"id\":\"vendor/model-" + std::to_string(i) +
                        "\",\"supported_parameters\":[\"tools\",\"reasoning\"],"
                        "\"context_length\":131072,\"description\":\"";
    while (entry.size() + 3 < perEntry) entry += kWords[(entry.size() + i) % kWordCount][0];
    out += entry + "\"},";
  }
  out += "{\"id\":\"wanted/model\",\"supported_parameters\":[\"response_format\","
         "\"structured_outputs\"]}]}";
  return out;
}

bool readCatalogue(std::string_view text) {
  tarn::ai::CatalogueReader reader("wanted/model");
  for (size_t at = 0; at < text.size(); at += kPiece)
    if (!reader.feed(text.substr(at, kPiece))) break;
  return reader.result().structured;
}

size_t bareRead(std::string_view text) {
  size_t quotes = 0;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    quotes += static_cast<size_t>(std::count(piece.begin(), piece.end(), '"'));
  }
  return quotes;
}

// A 1 MiB draft of words with an emoji every few words, and 512 hunks spread over it.
tarn::ai::SessionView makeView() {
  tarn::ai::SessionView view;
  for (int i = 0; view.draft.size() < (1u << 20); ++i) {
    view.draft += kWords[i % kWordCount];
    view.draft += i % 9 == 0 ? " \xF0\x9F\x98\x80 " : " ";
  }
  const size_t step = view.draft.size() / 512;
  for (size_t i = 0; i < 512; ++i) {
    size_t start = i * step;
    while (start > 0 && (static_cast<unsigned char>(view.draft[start]) & 0xC0) == 0x80) --start;
    tarn::ai::Hunk h;
    h.start = start;
    h.end = start;  // an insertion point keeps the range on a boundary
    h.after = "x";
    view.hunks.push_back(h);
  }
  return view;
}

size_t utf16Units(std::string_view text) {
  size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

int main() {
  const std::string stream = makeStream();
  volatile size_t sink = 0;
  const Paired read = timePaired(
      9, [&] { sink = sink + splitLines(stream); }, [&] { sink = sink + readStream(stream).size(); });
  // Counting starts from zero: what is freed during the run but was allocated before
  // it would otherwise lower the total below its start.
  heapNow.store(1u << 30);
  heapPeak.store(1u << 30);
  counting.store(true);
  sink = sink + readStream(stream).size();
  counting.store(false);
  const size_t peakKiB = (heapPeak.load() - (1u << 30)) / 1024;
  std::printf("bench ai_stream_32mib %.1f ms ratio %.2f\n", read.ms, read.ratio);
  std::printf("bench ai_stream_peak_heap %zu KiB\n", peakKiB);

  const std::string reply = makeReply();
  const Paired decode = timePaired(
      31, [&] { sink = sink + nlohmann::json::parse(reply).size(); },
      [&] {
        auto decoded = tarn::ai::decodeReply(reply);
        if (!std::holds_alternative<tarn::ai::Reply>(decoded)) fail("decode reply: refused");
        sink = sink + std::get<tarn::ai::Reply>(decoded).changes.size();
      });
  std::printf("bench ai_reply_1mib %.2f ms ratio %.2f\n", decode.ms, decode.ratio);

  const std::string catalogue = makeCatalogue();
  if (!readCatalogue(catalogue)) fail("catalogue: model not found");
  const Paired scan = timePaired(
      15, [&] { sink = sink + bareRead(catalogue); }, [&] { sink = sink + readCatalogue(catalogue); });
  heapNow.store(1u << 30);
  heapPeak.store(1u << 30);
  counting.store(true);
  sink = sink + readCatalogue(catalogue);
  counting.store(false);
  std::printf("bench ai_catalogue_8mib %.1f ms ratio %.2f\n", scan.ms, scan.ratio);
  std::printf("bench ai_catalogue_peak_heap %zu KiB\n", (heapPeak.load() - (1u << 30)) / 1024);

  const tarn::ai::SessionView view = makeView();
  const Paired browser = timePaired(
      31, [&] { sink = sink + utf16Units(view.draft); },
      [&] { sink = sink + tarn::ai::browserView(view).hunks.back().start; });
  std::printf("bench ai_browser_view_1mib %.2f ms ratio %.2f\n", browser.ms, browser.ratio);
  (void)sink;
  return 0;
}
