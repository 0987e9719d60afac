// The vault's per-request costs beside their floors, measured side by side in one run.
//
//   bench envelope_8mib   MS ms ratio R  an 8 MiB request body holding a body envelope
//                                        and a summary: the strict parse, the raw spans
//                                        of both envelopes and their shape checks;
//                                        floor: the JSON library's plain parse of the
//                                        same text
//   bench vault_route     NS ns ratio R  vaultRoute deciding one request in encrypted
//                                        mode (a fresh read of the vault row's mode
//                                        through the store); floor: the same indexed read
//                                        prepared once and run directly through the
//                                        SQLite C API on a second connection to the file
// R = measured time / floor time (lower is better; 1.0 is the floor).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "json/json.h"
#include "bench_util.h"
#include "httpx/http.h"
#include "server/app.h"
#include "server/guards.h"
#include "store/migrations.h"
#include "support/temp_dir.h"
#include "vault/envelope.h"
#include "json/raw.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figure {
  double measured = 0;  // seconds per operation
  double floor = 0;
};

// Alternates rounds of the floor and of the measured operation, so both see the same
// machine weather; the median of each side's rounds, per operation.
Figure sideBySide(int rounds, int perRound, const std::function<void()>& measured,
                  const std::function<void()>& floor) {
  std::vector<double> m, f;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) floor();
    f.push_back(secondsSince(start) / perRound);
    start = Clock::now();
    for (int i = 0; i < perRound; ++i) measured();
    m.push_back(secondsSince(start) / perRound);
  }
  return {median(m), median(f)};
}

std::string envelope(char fill, size_t cipherBytes) {
  return R"({"v":1,"nonce":")" + tarn::base64URLEncode(std::string(12, fill)) +
         R"(","ciphertext":")" + tarn::base64URLEncode(std::string(cipherBytes, fill)) + "\"}";
}

void benchEnvelope() {
  // A note save as the browser sends it: ID, base revision, summary and body.
  std::string body = R"({"id":"note-1","base_revision":3,"summary":)" + envelope('s', 600) +
                     R"(,"body":)" + envelope('b', 6 * 1024 * 1024 - 1024) + "}";
  if (body.size() > (size_t{8} << 20) || body.size() < (size_t{8} << 20) - 4096)
    fail("body is not 8 MiB");

  size_t accepted = 0;
  const Figure fig = sideBySide(
      15, 1,
      [&] {
        auto parsed = must(tarn::json::parse(body), "parse");
        const auto summary = tarn::json::rawMember(body, "summary");
        const auto bodySpan = tarn::json::rawMember(body, "body");
        if (!summary || !bodySpan) fail("no spans");
        if (tarn::vault::validVaultEnvelopeValue(parsed["body"]) &&
            tarn::vault::validVaultEnvelopeValue(parsed["summary"]) &&
            summary->size() <= tarn::vault::kMaxSummaryEnvelopeBytes)
          accepted += bodySpan->size();
      },
      [&] {
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_discarded()) fail("floor parse");
      });
  if (accepted == 0) fail("envelope refused");
  std::printf("bench envelope_8mib %.2f ms ratio %.2f\n", fig.measured * 1e3,
              fig.measured / fig.floor);
}

// A response writer that keeps only the status: the routed handler writes nothing.
class NullWriter final : public tarn::httpx::ResponseWriter {
 public:
  tarn::httpx::Headers& headers() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  tarn::Status write(std::string_view) override { return tarn::okStatus(); }
  tarn::Status flush() override { return tarn::okStatus(); }
  void setWriteDeadline(tarn::httpx::SteadyTime) override {}
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

 private:
  tarn::httpx::Headers headers_;
  int status_ = 0;
};

void benchVaultRoute() {
  tarn::testing::TempDir dir;
  const std::string path = dir.file("tarn.db");
  auto db = must(tarn::store::DB::open(path), "open database");
  must(tarn::store::initDB(*db, ""), "init database");
  {
    auto conn = db->conn();
    must(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib,"
                   " kdf_iterations, auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key,"
                   " epoch) VALUES (1, 'encrypted', ?, ?, 19456, 2, ?, ?, ?, ?, 1)",
                   tarn::base64URLEncode(std::string(16, 'v')),
                   tarn::base64URLEncode(std::string(16, 's')),
                   tarn::store::Blob{tarn::sha256("a")}, tarn::store::Blob{tarn::sha256("r")},
                   envelope('k', 48), envelope('r', 48)),
         "write vault row");
  }
  tarn::server::App app;
  app.db = db.get();
  int routed = 0;
  const tarn::httpx::Handler gate = tarn::server::vaultRoute(
      app, [](tarn::httpx::ResponseWriter&, tarn::httpx::Request&) { fail("plain handler"); },
      false, [&](tarn::httpx::ResponseWriter&, tarn::httpx::Request&) { ++routed; });
  tarn::httpx::Request request;
  request.method = "GET";
  request.path = "/api/notes";
  request.headers.set("X-Tarn-Vault-Protocol", "1");

  sqlite3* floorDB = nullptr;
  sqlite3_stmt* floorStmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &floorDB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(floorDB, "SELECT mode FROM vault_config WHERE id = 1", -1, &floorStmt,
                         nullptr) != SQLITE_OK)
    fail("open floor connection");
  size_t modeBytes = 0;

  const Figure fig = sideBySide(
      15, 20000,
      [&] {
        NullWriter w;
        gate(w, request);
      },
      [&] {
        if (sqlite3_step(floorStmt) != SQLITE_ROW) fail("floor read");
        modeBytes += static_cast<size_t>(sqlite3_column_bytes(floorStmt, 0));
        sqlite3_reset(floorStmt);
      });
  sqlite3_finalize(floorStmt);
  sqlite3_close(floorDB);
  if (routed == 0 || modeBytes == 0) fail("nothing routed");
  std::printf("bench vault_route %.0f ns ratio %.2f\n", fig.measured * 1e9,
              fig.measured / fig.floor);
}

}  // namespace

int main() {
  benchEnvelope();
  std::fflush(stdout);
  benchVaultRoute();
  return 0;
}
