// The durable file primitives: the path guard, exclusive 0600 creation, atomic
// replacement, hashing, and that a failed write leaves no file behind.
#include "note/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace tarn::note {
namespace {

namespace fs = std::filesystem;
using tarn::testing::TempDir;

// Runs the file functions on real directories made by TempDir and reads the outcome back as sorted
// names, whole contents and permission bits. Write failures come from the operating system itself,
// through a lowered file size limit. That limit, its signal handler and the umask belong to the
// whole process, so scoped guards restore them before other code runs. The path guard is judged by
// the strings it returns, with no files made.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits. A failed stat gives 0, which cannot be mistaken for 0600.
unsigned mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes every write past `bytes` fail with EFBIG for one scope: a real disk-full style
// failure in the middle of a write.
class FileSizeLimit {
 public:
  // SIGXFSZ ends the process by default, so it has to be ignored before write can return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // The hard limit stays as it was, which lets an unprivileged process raise the soft one again
    // afterwards.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first, so the default signal action is not in force while the limit is
  // still low.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the value to restore.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SanitizePath, KeepsNamesInsideTheDirectory) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  const std::string dir = "/srv/notes";
  // Names are judged after the dots are resolved, so ../notes/a.md is accepted. The notes-other
  // row fails a check that compares a bare prefix, since /srv/notes-other also begins with
  // /srv/notes.
  const std::vector<Case> cases = {
      {"a.md", "/srv/notes/a.md"},
      {"/a.md", "/srv/notes/a.md"},  // a leading separator does not make it absolute
      {"sub/a.md", "/srv/notes/sub/a.md"},
      {"sub/../a.md", "/srv/notes/a.md"},
      {"../notes/a.md", "/srv/notes/a.md"},  // climbs out and back in
      {"./a.md", "/srv/notes/a.md"},
      {"..", ""},
      {"../a.md", ""},
      {"../notes-other/a.md", ""},
      {"sub/../../a.md", ""},
      {"/../../etc/passwd", ""},
      {std::string("..\0", 3), ""},  // a NUL would shorten the path after the check
      {std::string("a.md\0/../../x", 13), ""},
  };
  for (const Case& c : cases) {
    auto got = sanitizePath(dir, c.name);
    if (c.want.empty()) {
      // The streamed *got is evaluated only if the assertion fails, which is when a value is there
      // to print.
      ASSERT_FALSE(got.ok()) << c.name << " -> " << *got;
      EXPECT_EQ(got.error().message(), "http: no such file");
      // Despite its wording, a refusal is a different kind of error from a missing file, so
      // callers can tell them apart.
      EXPECT_FALSE(got.error().is(ErrorKind::NotFound));
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(SanitizePath, CleansTheDirectoryAndMakesRelativeOnesAbsolute) {
  EXPECT_EQ(*sanitizePath("/srv//notes/", "a.md"), "/srv/notes/a.md");
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(*sanitizePath("notes", "a.md"), cwd + "/notes/a.md");
  EXPECT_FALSE(sanitizePath("notes", "../a.md").ok());
}

TEST(StageFile, WritesA0600FileAndFlushesItsName) {
  // With a zero umask nothing is masked off, so the 0600 below must come from stageFile's own
  // request.
  ScopedUmask permissive(0);
  TempDir dir;
  auto name = stageFile(dir.path(), "hello\n");
  ASSERT_TRUE(name.ok()) << name.error().message();
  // The result is a bare name, not a path; the caller joins it to the directory.
  EXPECT_EQ(name->rfind(".tarn-stage-", 0), 0u);
  EXPECT_EQ(name->find('/'), std::string::npos);
  EXPECT_EQ(slurp(dir.file(*name)), "hello\n");
  EXPECT_EQ(mode(dir.file(*name)), 0600u);

  auto other = stageFile(dir.path(), "");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *name);
  EXPECT_EQ(slurp(dir.file(*other)), "");
}

TEST(StageFile, AFailedWriteLeavesNoStageFile) {
  TempDir dir;
  {
    // 4096 bytes cannot fit under 1024, so the write fails after the stage file may already exist.
    // The scope ends before the directory is listed.
    FileSizeLimit limit(1024);
    auto name = stageFile(dir.path(), std::string(4096, 'x'));
    ASSERT_FALSE(name.ok());
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StageFile, AMissingDirectoryIsNotFound) {
  TempDir dir;
  auto name = stageFile(dir.file("missing"), "x");
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(name.error().is(ErrorKind::NotFound));
}

TEST(WriteFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  ScopedUmask permissive(0);
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the old text is on file before
  // writeFile runs.
  std::ofstream(dir.file("t.md")) << "old";
  ::chmod(dir.file("t.md").c_str(), 0644);
  ASSERT_TRUE(writeFile(dir.file("t.md"), "new content").ok());
  EXPECT_EQ(slurp(dir.file("t.md")), "new content");
  // The target was 0644 before, so its mode comes from the new file and is not carried over.
  EXPECT_EQ(mode(dir.file("t.md")), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.md"});
}

TEST(WriteFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::ofstream(dir.file("t.md")) << "old";
  {
    FileSizeLimit limit(1024);
    EXPECT_FALSE(writeFile(dir.file("t.md"), std::string(4096, 'x')).ok());
  }
  EXPECT_EQ(slurp(dir.file("t.md")), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.md"});
}

TEST(ContentHash, IsLowercaseHexSHA256) {
  EXPECT_EQ(contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MatchesHash, ComparesTheWholeFileExactly) {
  TempDir dir;
  std::ofstream(dir.file("f")) << "abc";
  const std::string hash = contentHash("abc");
  EXPECT_TRUE(*matchesHash(dir.file("f"), hash));
  EXPECT_FALSE(*matchesHash(dir.file("f"), contentHash("abcd")));
  std::string upper = hash;
  // Only the letters change, so the digest is the same number in another spelling and still must
  // not match.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(*matchesHash(dir.file("f"), upper));
  EXPECT_FALSE(*matchesHash(dir.file("f"), hash.substr(0, 63)));

  // A missing file is an error, not false, so gone and changed stay distinct.
  auto missing = matchesHash(dir.file("gone"), hash);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(RemoveAndSync, RemovesAndTreatsAMissingFileAsRemoved) {
  TempDir dir;
  std::ofstream(dir.file("f")) << "x";
  EXPECT_TRUE(removeAndSync(dir.path(), "f").ok());
  EXPECT_FALSE(fs::exists(dir.file("f")));
  // Removing the same name twice succeeds, so a caller may repeat the step.
  EXPECT_TRUE(removeAndSync(dir.path(), "f").ok());
  // Not a missing file: a directory cannot be unlinked.
  fs::create_directory(dir.file("d"));
  EXPECT_FALSE(removeAndSync(dir.path(), "d").ok());
}

TEST(SyncDirectory, ReportsAMissingDirectory) {
  TempDir dir;
  EXPECT_TRUE(syncDirectory(dir.path()).ok());
  EXPECT_TRUE(syncDirectory(dir.file("missing")).error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace tarn::note
