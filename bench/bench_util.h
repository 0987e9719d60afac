// Small helpers shared by the benchmark programs: ending a run on a setup failure, and
// the word list that generated titles and bodies are made from.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/error.h"

// A benchmark whose setup failed has nothing to report: say why and stop.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <typename T>
T must(tarn::Result<T> r, const char* what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

inline void must(const tarn::Status& st, const char* what) {
  if (!st.ok()) fail(std::string(what) + ": " + st.error().message());
}

inline const char* const kWords[] = {
    "alpha",  "bravo", "charlie", "delta",  "echo",    "foxtrot", "golf",    "hotel",
    "india",  "juliet", "kilo",   "lima",   "mike",    "nectar",  "oscar",   "papa",
    "quebec", "romeo", "sierra",  "tango",  "uniform", "victor",  "whiskey", "xray",
    "yankee", "zulu",  "amber",   "basalt", "cobalt",  "dune"};
inline constexpr int kWordCount = sizeof kWords / sizeof kWords[0];
