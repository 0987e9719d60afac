// Timing a measured operation beside its floor in the same run, and draining a
// SQLite statement the way a floor reads its rows.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using BenchClock = std::chrono::steady_clock;

inline double msSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per operation.
struct Figure {
  double measured = 0;
  double floor = 0;
};

// Alternates rounds of the floor and of the measured operation so that both see the
// same machine and disk weather; the median round of each, per operation. `prepare`
// (optional) runs untimed before every round of either side.
inline Figure sideBySide(int rounds, int perRound, const std::function<void(int)>& measured,
                         const std::function<void(int)>& floor,
                         const std::function<void()>& prepare = nullptr) {
  std::vector<double> m, f;
  int k = 0;
  for (int r = 0; r < rounds; ++r) {
    if (prepare) prepare();
    auto start = BenchClock::now();
    for (int i = 0; i < perRound; ++i) floor(k + i);
    f.push_back(msSince(start) / perRound);
    if (prepare) prepare();
    start = BenchClock::now();
    for (int i = 0; i < perRound; ++i) measured(k + i);
    m.push_back(msSince(start) / perRound);
    k += perRound;
  }
  return {median(m), median(f)};
}

inline void printFigure(const char* name, const Figure& fig) {
  std::printf("bench %s %.3f ms ratio %.2f\n", name, fig.measured, fig.measured / fig.floor);
  std::fflush(stdout);
}

// Steps through every row, copying each of the first `columns` columns out as text
// (what a reply built from them would have to do); returns the rows.
inline size_t drainRows(sqlite3_stmt* stmt, int columns) {
  size_t rows = 0;
  std::string sink;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      if (text) sink.assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c));
    }
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}
