// The vault's life-cycle costs beside their floors, measured in one run on one disk.
//
//   bench migrate_1000_notes S s ratio R  a whole migration of 1,000 plaintext notes
//                                         of 4 KiB through the API (start with its
//                                         backup, then next, stage, staged and verify
//                                         per note, then commit with its clean-up);
//                                         floor: 1,000 bare durable writes (write,
//                                         fsync, rename) of the same body envelopes
//   bench backup_copy MBPS MB/s ratio R   the backup's private tree copy of 1,000
//                                         files of 4 KiB and 8 of 1 MiB; floor: a bare
//                                         copy of the same tree (copy_file_range and
//                                         fsync per file, one directory fsync)
//   bench archive_reset_1000 MS ms ratio R  one reset of a vault of 1,000 ciphertext
//                                         files (sweep, archive, new vault, removal of
//                                         the old tree); floor: the bare copy of the
//                                         same ciphertext tree
// R = measured cost / floor cost (lower is better; 1.0 is the floor).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bench_server.h"
#include "httpx/json.h"
#include "store/migrations.h"
#include "support/temp_dir.h"
#include "vault/private_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::Json;
using tarn::testing::HttpClient;
using tarn::testing::HttpResponse;

// The figure names migrate_1000_notes and archive_reset_1000 carry this count as fixed text, so a
// new value here needs those names changed too. All three benches size their data by it.
constexpr int kNotes = 1000;
// Exact length of a plaintext note from noteText, and the plaintext size from which the body
// envelopes are derived.
constexpr size_t kNoteBytes = 4096;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The content type is the only extra header, so a request that also needs the vault protocol
// header is built by hand, as the seeding loop of benchArchiveReset does.
HttpResponse post(const HttpClient& client, const std::string& target, const std::string& body) {
  return client.post(target, body, {{"Content-Type", "application/json"}});
}

// Nothing is encrypted here: nonce and ciphertext are one repeated byte, so equal arguments give
// equal text. The ciphertext is 16 bytes longer than the plaintext size, so 4096 becomes 4112
// bytes before base64url adds about a third. The result is JSON text: callers splice it into a
// body unquoted, or parse it first when they build a Json object, since a plain string there would
// be escaped.
std::string envelope(char fill, size_t plaintext) {
  return R"({"v":1,"nonce":")" + tarn::base64URLEncode(std::string(12, fill)) +
         R"(","ciphertext":")" + tarn::base64URLEncode(std::string(plaintext + 16, fill)) + "\"}";
}

// Only 200 passes; any other status, 201 included, goes to fail with the step's name and the reply
// body. The response is handed back so that a caller can read its body in the same expression.
HttpResponse expectOK(HttpResponse r, const char* what) {
  if (r.status != 200) fail(std::string(what) + ": " + std::to_string(r.status) + " " + r.body);
  return r;
}

std::string noteText(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n";
  // The starting word shifts with the note number, so neighbouring notes get different text. The
  // loop stops at or just past kNoteBytes, and the resize below cuts the excess, perhaps in the
  // middle of a word.
  for (int w = 0; text.size() < kNoteBytes; ++w) text += std::string(kWords[(i + w) % kWordCount]) + " ";
  text.resize(kNoteBytes);
  return text;
}

// The floor of one durable write: a new file written, fsynced and renamed into place.
double bareDurableWrites(const std::string& dir, const std::string& bytes, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string tmp = dir + "/.tmp-" + std::to_string(i);
    // O_EXCL refuses a name that already exists, so the directory must hold no temporary files
    // from an earlier run.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // A short write counts as a failure, so each file counted in the floor holds all of the bytes.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0)
      fail("floor write");
    ::close(fd);
    // The rename comes after the fsync, so the final name never points at contents that were not
    // yet flushed.
    if (::rename(tmp.c_str(), (dir + "/n" + std::to_string(i)).c_str()) != 0) fail("floor rename");
  }
  return secondsSince(start);
}

// The floor of a tree copy: each file copied in the kernel and fsynced, every
// directory fsynced once.
void bareCopy(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0700);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    const std::string target = to + "/" + entry.path().filename().string();
    if (entry.is_directory()) {
      // A subdirectory is copied and fsynced in full before its parent's own fsync at the end of
      // this call.
      bareCopy(entry.path().string(), target);
      continue;
    }
    const int in = ::open(entry.path().c_str(), O_RDONLY);
    // The target tree must not already hold this file: O_EXCL makes a second copy to the same
    // place fail.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (in < 0 || out < 0) fail("bare copy open");
    struct stat st {};
    ::fstat(in, &st);
    off_t left = st.st_size;
    // copy_file_range may copy less than asked. With null offsets both file positions advance, so
    // the next call carries on where the last one stopped: 1 MiB copied in calls of 512 KiB leaves
    // 524288, then 0. A return of 0 while bytes are still due means the source ended early, and is
    // a failure. An empty file skips the loop.
    while (left > 0) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) fail("bare copy");
      left -= n;
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  // One flush after the loop covers the names of all entries made in this directory, instead of
  // one flush per file.
  const int dir = ::open(to.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dir);
  ::close(dir);
}

uint64_t treeBytes(const std::string& root) {
  uint64_t bytes = 0;
  // Directories are walked but add nothing themselves; only regular files count.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

void benchMigration() {
  tarn::testing::TempDir dir;
  BenchServer server(dir.file("notes"), dir.file("tarn.db"));
  HttpClient client(server.port());
  client.cookies = signIn(server.port());
  for (int i = 0; i < kNotes; ++i)
    expectOK(post(client, "/api/notes", Json{{"title", "Note " + std::to_string(i)},
                                             {"content", noteText(i)}}.dump()),
             "seed note");

  // Built once before the clock starts and sent for each note, then reused as the bytes of the
  // floor's writes, so both sides store the same body.
  const std::string body = envelope('b', kNoteBytes);
  const std::string start = Json{{"old_password", kBenchPassword},
                                 {"vault_id", tarn::base64URLEncode(std::string(16, 'v'))},
                                 {"kdf_salt", tarn::base64URLEncode(std::string(16, 's'))},
                                 {"kdf_memory_kib", 19456},
                                 {"kdf_iterations", 2},
                                 {"auth_proof", tarn::base64URLEncode(std::string(32, 'a'))},
                                 {"recovery_proof", tarn::base64URLEncode(std::string(32, 'r'))},
                                 {"wrapped_key", Json::parse(envelope('k', 32))},
                                 {"wrapped_recovery_key", Json::parse(envelope('q', 32))}}
                              .dump();
  // Seeding lies outside the timed span; the start request, with its backup, lies inside it.
  const auto began = Clock::now();
  expectOK(post(client, "/api/vault/migration/start", start), "start");
  // The list may come in batches of any size, and only an empty one ends the loop. That relies on
  // verified notes no longer being listed; otherwise the loop would not end.
  for (;;) {
    const Json list = Json::parse(expectOK(client.get("/api/vault/migration/next"), "next").body);
    if (list.empty()) break;
    for (const auto& item : list) {
      const std::string id = item["id"];
      // The revision is dumped as JSON and returned as the server listed it, rather than assumed
      // to be 1.
      expectOK(post(client, "/api/vault/migration/stage",
                    R"({"id":")" + id + R"(","revision":)" + item["revision"].dump() +
                        R"(,"summary":)" + envelope('s', 40) + R"(,"body":)" + body + "}"),
               "stage");
      // The hash to verify is taken from the server's staged reply, not computed here.
      const Json staged =
          Json::parse(expectOK(client.get("/api/vault/migration/staged/" + id), "staged").body);
      expectOK(post(client, "/api/vault/migration/verify",
                    Json{{"id", id}, {"body_hash", staged["body_hash"]}}.dump()),
               "verify");
    }
  }
  expectOK(post(client, "/api/vault/migration/commit", ""), "commit");
  const double measured = secondsSince(began);

  tarn::testing::TempDir floorDir;
  // Both times cover the whole run of kNotes notes, so the ratio needs no division per note.
  const double floor = bareDurableWrites(floorDir.path(), body, kNotes);
  std::printf("bench migrate_1000_notes %.2f s ratio %.2f\n", measured, measured / floor);
}

void benchBackupCopy() {
  tarn::testing::TempDir dir;
  const std::string source = dir.file("notes");
  std::filesystem::create_directories(source);
  for (int i = 0; i < kNotes; ++i) std::ofstream(source + "/" + std::to_string(i) + ".md") << noteText(i);
  for (int i = 0; i < 8; ++i) std::ofstream(source + "/big" + std::to_string(i) + ".md") << std::string(1 << 20, 'x');
  // Decimal megabytes: 1,000 x 4096 plus 8 x 1048576 is 12,484,608 bytes, or about 12.5 MB.
  const double mb = static_cast<double>(treeBytes(source)) / 1e6;

  auto started = Clock::now();
  bareCopy(source, dir.file("floor"));
  const double floor = secondsSince(started);
  started = Clock::now();
  must(tarn::vault::copyPrivateTree(source, dir.file("copy"), tarn::vault::kBackupCopyRules), "copy");
  const double measured = secondsSince(started);
  // The two numbers point opposite ways: a higher MB/s is better, but a lower ratio is.
  std::printf("bench backup_copy %.1f MB/s ratio %.2f\n", mb / measured, measured / floor);
}

void benchArchiveReset() {
  tarn::testing::TempDir dir;
  {
    // The vault row is written before the server starts, and this scope closes the bench's own
    // handle first. The auth_hash is the SHA-256 of 32 'a' bytes, so the login below has to send
    // those same bytes as its proof.
    auto db = must(tarn::store::DB::open(dir.file("tarn.db")), "open");
    must(tarn::store::initDB(*db, ""), "init");
    auto conn = db->conn();
    must(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib,"
                   " kdf_iterations, auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key,"
                   " epoch, backup_path, backup_ready) VALUES (1, 'encrypted', ?, ?, 19456, 2,"
                   " ?, ?, ?, ?, 1, '', 0)",
                   tarn::base64URLEncode(std::string(16, 'v')),
                   tarn::base64URLEncode(std::string(16, 's')),
                   tarn::store::Blob{tarn::sha256(std::string(32, 'a'))},
                   tarn::store::Blob{tarn::sha256(std::string(32, 'r'))}, envelope('k', 32),
                   envelope('q', 32)),
         "vault row");
  }
  BenchServer server(dir.file("notes"), dir.file("tarn.db"));
  HttpClient client(server.port());
  auto login = post(client, "/api/login",
                    Json{{"proof", tarn::base64URLEncode(std::string(32, 'a'))}}.dump());
  client.cookies = sessionCookie(login);
  const std::string body = envelope('b', kNoteBytes);
  for (int i = 0; i < kNotes; ++i) {
    tarn::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/notes";
    req.headers = {{"X-Tarn-Vault-Protocol", "1"}, {"Content-Type", "application/json"}};
    // The epoch must match the 1 in the vault row, and each note has a fresh ID with base revision
    // 0. The IDs run from n0 to n999.
    req.body = R"({"id":"n)" + std::to_string(i) + R"(","base_revision":0,"epoch":1,"summary":)" +
               envelope('s', 40) + R"(,"body":)" + body + "}";
    expectOK(client.send(req), "seed vault note");
  }
  const std::string vaultDir = dir.file("notes") + "/.tarn-vault";
  auto started = Clock::now();
  // The floor has to be taken before the reset, which removes the old tree from its place.
  bareCopy(vaultDir, dir.file("floor"));
  const double floor = secondsSince(started);

  // The new vault ID, salt and proofs differ from those of the seeded row, so the reset really
  // replaces the vault's identity.
  const std::string reset = Json{{"password", kBenchPassword},
                                 {"vault_id", tarn::base64URLEncode(std::string(16, 'w'))},
                                 {"kdf_salt", tarn::base64URLEncode(std::string(16, 't'))},
                                 {"kdf_memory_kib", 19456},
                                 {"kdf_iterations", 2},
                                 {"auth_proof", tarn::base64URLEncode(std::string(32, 'b'))},
                                 {"recovery_proof", tarn::base64URLEncode(std::string(32, 'c'))},
                                 {"wrapped_key", Json::parse(envelope('k', 32))},
                                 {"wrapped_recovery_key", Json::parse(envelope('q', 32))}}
                              .dump();
  started = Clock::now();
  expectOK(post(client, "/api/vault/reset", reset), "reset");
  const double measured = secondsSince(started);
  std::printf("bench archive_reset_1000 %.1f ms ratio %.2f\n", measured * 1e3, measured / floor);
}

}  // namespace

// Each bench makes its own temporary directory, so they share no state and can be reordered or run
// singly.
int main() {
  benchBackupCopy();
  benchArchiveReset();
  benchMigration();
  return 0;
}
