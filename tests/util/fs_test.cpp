/*
 * Exercises the file helpers: the naming in temporary_path_for and with_extension, and
 * replace_file_via_temp, which writes a sibling temporary file and renames it over the target. It
 * also covers stage_file_via_temp, whose StagedFile defers that rename until commit, and
 * read_file. Failure cases check the error chain, a "writing …" or "renaming … to …" step over the
 * OS error text, and what each failure leaves on disk. Cases that change the file size limit or
 * the user run inside EXPECT_EXIT child processes, so the test runner itself keeps its limits and
 * identity.
 */
#include "util/fs.hpp"

#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vexmoor::util {
namespace {

using ::testing::ElementsAre;
using vexmoor::testing::chain;
using vexmoor::testing::LogCapture;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// The final extension of the file name is replaced, or the new one is appended when there is none.
// For example, "dir/a.b.c" with "json.tmp" gives "dir/a.b.json.tmp". A trailing slash is ignored.
// "/", ".", "..", "dir/.." and the empty path come back unchanged.
TEST(TemporaryPathForTest, ReplacesTheLastExtensionOfTheFileName) {
  struct Case {
    std::string_view target, extension, want;
  };
  const Case cases[] = {
      {"metrics.prom", "prom.tmp", "metrics.prom.tmp"},
      {"metrics.txt", "prom.tmp", "metrics.prom.tmp"},
      {"metrics", "prom.tmp", "metrics.prom.tmp"},
      {".metrics", "prom.tmp", ".metrics.prom.tmp"},
      {"metrics.state.json", "json.tmp", "metrics.state.json.tmp"},
      {"/var/db/vexmoor/metrics.prom", "prom.tmp", "/var/db/vexmoor/metrics.prom.tmp"},
      {"/var/db.d/metrics", "prom.tmp", "/var/db.d/metrics.prom.tmp"},
      {"dir/a.b.c", "json.tmp", "dir/a.b.json.tmp"},
      {"dir/name.", "json.tmp", "dir/name.json.tmp"},
      {"dir/metrics.prom/", "prom.tmp", "dir/metrics.prom.tmp"},
      {"/", "prom.tmp", "/"},
      {"dir/..", "prom.tmp", "dir/.."},
      {"..", "prom.tmp", ".."},
      {"dir/.", "prom.tmp", "dir/."},
      {"", "prom.tmp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(temporary_path_for(c.target, c.extension).native(), c.want);
  }
}

// Unlike temporary_path_for, special names are not kept. "", "/", "." and "dir/.." each get
// ".state.json" appended, so "." becomes "..state.json". Trailing slashes are dropped before the
// extension is replaced.
TEST(WithExtensionTest, NamesWithoutAnExtensionGetOneAppendedEvenWhenEmpty) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"dir/metrics.prom", "dir/metrics.state.json"},
      {"dir/metrics.prom//", "dir/metrics.state.json"},
      {"a.b/c", "a.b/c.state.json"},
      {".prom", ".prom.state.json"},
      {"/", "/.state.json"},
      {"", ".state.json"},
      {".", "..state.json"},
      {"dir/..", "dir/...state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(with_extension(c.path, "state.json").native(), c.want);
  }
}

TEST(ReplaceFileViaTempTest, WritesTheTemporaryFileAndRenamesItOverTheTarget) {
  TempDir dir;
  // The old target and the stale temporary file are both longer than "new\n", so leftover bytes
  // would show if either were reused without truncation.
  write_bytes(dir / "metrics.prom", "old contents that are longer");
  write_bytes(dir / "metrics.prom.tmp", "stale temporary file, longer than the new one");
  auto replaced = replace_file_via_temp(dir / "metrics.prom", "prom.tmp", "new\n");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_bytes(dir / "metrics.prom"), "new\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics.prom.tmp"));
}

TEST(ReplaceFileViaTempTest, NewFileGetsMode666LessUmask) {
  TempDir dir;
  // With umask 027, mode 0666 becomes 0640. The umask is restored before any assertion, so a
  // failed ASSERT cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(027);
  auto replaced = replace_file_via_temp(dir / "state.json", "json.tmp", std::string(100000, 'x'));
  ::umask(old_mask);
  ASSERT_TRUE(replaced) << replaced.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_bytes(dir / "state.json"), std::string(100000, 'x'));
}

TEST(ReplaceFileViaTempTest, MissingDirectoryFailsWhileWritingWithoutRename) {
  TempDir dir;
  // Creating the temporary file fails, so no rename is tried and the outer message names the .tmp
  // path.
  auto replaced = replace_file_via_temp(dir / "absent" / "m.prom", "prom.tmp", "x");
  ASSERT_FALSE(replaced);
  EXPECT_THAT(chain(replaced.error()),
              ElementsAre("writing " + (dir / "absent" / "m.prom.tmp").string(),
                          "No such file or directory (os error 2)"));
}

TEST(ReplaceFileViaTempTest, DirectoryAtTheTargetFailsAtTheRenameAndLeavesTheTemporaryFile) {
  TempDir dir;
  // Renaming onto a non-empty directory fails with errno 21. The temporary file keeps its content
  // and the directory's file is untouched.
  std::filesystem::create_directory(dir / "m.prom");
  write_bytes(dir / "m.prom" / "keep", "x");
  auto replaced = replace_file_via_temp(dir / "m.prom", "prom.tmp", "content");
  ASSERT_FALSE(replaced);
  EXPECT_THAT(chain(replaced.error()), ElementsAre("renaming " + (dir / "m.prom.tmp").string() +
                                                       " to " + (dir / "m.prom").string(),
                                                   "Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(dir / "m.prom.tmp"), "content");
  EXPECT_EQ(read_bytes(dir / "m.prom" / "keep"), "x");
}

TEST(ReplaceFileViaTempTest, DirectoryAtTheTemporaryPathFailsWhileWriting) {
  TempDir dir;
  write_bytes(dir / "m.prom", "old");
  // Here opening the temporary path itself fails. The old target keeps "old", and the directory at
  // the .tmp path is not removed.
  std::filesystem::create_directory(dir / "m.prom.tmp");
  auto replaced = replace_file_via_temp(dir / "m.prom", "prom.tmp", "new");
  ASSERT_FALSE(replaced);
  EXPECT_THAT(chain(replaced.error()), ElementsAre("writing " + (dir / "m.prom.tmp").string(),
                                                   "Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(dir / "m.prom"), "old");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "m.prom.tmp"));
}

TEST(ReplaceFileViaTempTest, InvalidUtf8InPathsShowsAsReplacementCharacter) {
  TempDir dir;
  // The directory name holds a byte that is not valid UTF-8; the error message must carry the
  // replacement character in its place.
  const std::filesystem::path target = dir / "absent\xff" / "m.prom";
  auto replaced = replace_file_via_temp(target, "prom.tmp", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "writing " + (dir / "absent\xef\xbf\xbd" / "m.prom.tmp").string());
}

TEST(ReplaceFileViaTempTest, UnwritableTargetDirectoryFailsWhileWriting) {
  TempDir dir;
  std::filesystem::path target = dir / "ro" / "m.prom";
  if (::geteuid() == 0) {
    // Permission bits do not stop root; sysfs refuses new files to everyone.
    if (::access("/sys/kernel", F_OK) != 0) GTEST_SKIP() << "no sysfs";
    target = "/sys/vexmoor-test.prom";
  } else {
    std::filesystem::create_directory(dir / "ro");
    write_bytes(target, "old");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  }
  auto replaced = replace_file_via_temp(target, "prom.tmp", "new");
  ASSERT_FALSE(replaced);
  // The expected first step is computed with temporary_path_for, so it matches both the sysfs
  // target and the ordinary one.
  EXPECT_THAT(chain(replaced.error()),
              ElementsAre("writing " + temporary_path_for(target, "prom.tmp").string(),
                          "Permission denied (os error 13)"));
  if (::geteuid() != 0) {
    EXPECT_EQ(read_bytes(target), "old");
  }
}

// Replaces target under a file size limit smaller than the content, so the write stops
// part-way; prints the error chain and exits 0 when the replacement failed. (The limit
// covers the captured standard error too, so it is not set lower.)
[[noreturn]] void replace_beyond_file_size_limit(const std::filesystem::path& target) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard file size limits are both 4096 bytes, against 8192 bytes of content. Because
  // SIGXFSZ is ignored, the write past the limit fails with errno 27 instead of killing the child.
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto replaced = replace_file_via_temp(target, "prom.tmp", std::string(8192, 'x'));
  if (!replaced) {
    for (const auto& text : chain(replaced.error())) std::fprintf(stderr, "%s | ", text.c_str());
  }
  // Exit code 0 means the replacement failed as the test wants; 1 means it unexpectedly succeeded.
  std::exit(replaced ? 1 : 0);
}

TEST(ReplaceFileViaTempTest, FailedWriteIsAnErrorAndRemovesWhatWasWritten) {
  TempDir dir;
  write_bytes(dir / "m.prom", "old");
  // The regex matches the chain as the child printed it, joined with " | ". Afterwards the target
  // still says "old" and no partial temporary file is left.
  EXPECT_EXIT(replace_beyond_file_size_limit(dir / "m.prom"), ::testing::ExitedWithCode(0),
              "writing .*/m\\.prom\\.tmp \\| File too large \\(os error 27\\) \\| ");
  EXPECT_EQ(read_bytes(dir / "m.prom"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.prom.tmp"));
}

TEST(ReplaceFileViaTempTest, LinkAtTheTemporaryPathIsNotFollowed) {
  TempDir dir;
  write_bytes(dir / "victim", "precious");
  // Two passes: the .tmp name is a symlink to an existing file, then to a missing one.
  // create_symlink throws if the name already exists, so the second pass also shows the first left
  // nothing at the .tmp path.
  for (const auto& link_target : {dir / "victim", dir / "elsewhere"}) {
    SCOPED_TRACE(link_target.string());
    std::filesystem::create_symlink(link_target, dir / "m.prom.tmp");
    auto replaced = replace_file_via_temp(dir / "m.prom", "prom.tmp", "new");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(read_bytes(dir / "m.prom"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "m.prom"));
  }
  // Neither link target was written through or created.
  EXPECT_EQ(read_bytes(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(StageFileViaTempTest, LeavesTheTargetAloneUntilCommitted) {
  TempDir dir;
  write_bytes(dir / "s.json", "old");
  auto staged = stage_file_via_temp(dir / "s.json", "json.tmp", "new");
  ASSERT_TRUE(staged) << staged.error().message();
  // Staging writes only the temporary file; the target changes only when commit renames it.
  EXPECT_EQ(staged->temporary_path(), dir / "s.json.tmp");
  EXPECT_EQ(read_bytes(dir / "s.json.tmp"), "new");
  EXPECT_EQ(read_bytes(dir / "s.json"), "old");
  auto committed = staged->commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_bytes(dir / "s.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json.tmp"));
}

TEST(StageFileViaTempTest, DroppedUncommittedRemovesTheTemporaryFileOnce) {
  TempDir dir;
  write_bytes(dir / "s.json", "old");
  {
    auto staged = stage_file_via_temp(dir / "s.json", "json.tmp", "new");
    ASSERT_TRUE(staged) << staged.error().message();
    // Only the last owner removes it.
    StagedFile owner = *std::move(staged);
    {
      StagedFile moved_from = std::move(owner);
      owner = std::move(moved_from);
    }
    EXPECT_EQ(read_bytes(dir / "s.json.tmp"), "new");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json.tmp"));
  EXPECT_EQ(read_bytes(dir / "s.json"), "old");

  // Assigning over a staged file drops its temporary file; a committed one removes nothing,
  // not even the file that took its temporary name afterwards.
  auto first = stage_file_via_temp(dir / "a.json", "json.tmp", "a");
  auto second = stage_file_via_temp(dir / "b.json", "json.tmp", "b");
  ASSERT_TRUE(first && second);
  *first = *std::move(second);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  ASSERT_TRUE(first->commit());
  write_bytes(dir / "b.json.tmp", "someone else's");
  // After commit, a new file appears at b.json.tmp and first is reassigned. The committed
  // StagedFile must remove nothing, so both b.json and that new file survive.
  first = stage_file_via_temp(dir / "c.json", "json.tmp", "c");
  EXPECT_EQ(read_bytes(dir / "b.json"), "b");
  EXPECT_EQ(read_bytes(dir / "b.json.tmp"), "someone else's");
}

// Commits a staged file in a directory that the process may write and search but not read
// (as another user when running as root, whom permission bits do not stop), so that the
// rename succeeds and the directory cannot be opened to sync it; prints the log lines.
[[noreturn]] void commit_in_unreadable_directory(const std::filesystem::path& dir) {
  // Exit codes tell the failures apart: 2 when dropping privileges fails, 3 when staging fails, 1
  // when the commit's outcome is wrong.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::fprintf(stderr, "cannot drop privileges");
    std::exit(2);
  }
  bool done = false;
  std::vector<std::string> lines;
  {
    // The log lines are copied while the capture is alive and printed to standard error only after
    // it ends.
    LogCapture capture("warn");
    auto staged = stage_file_via_temp(dir / "s.json", "json.tmp", "new");
    if (!staged) std::exit(3);
    done = staged->commit().has_value();
    lines = capture.lines();
  }
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  const bool replaced = read_bytes(dir / "s.json") == "new";
  std::exit(done && replaced && !std::filesystem::exists(dir / "s.json.tmp") ? 0 : 1);
}

// Mode 0333 on the directory allows write and search but not read. The parent is set to 0755 so a
// non-root user can reach it. The regex demands exactly one warning line, naming the directory
// with a trailing slash and errno 13, and the commit must still have replaced the file.
TEST(StageFileViaTempTest, DirectoryThatCannotBeSyncedAfterTheRenameIsLoggedAndTheCommitStands) {
  TempDir dir;
  const auto private_dir = dir / "unreadable";
  std::filesystem::create_directory(private_dir);
  write_bytes(private_dir / "s.json", "old");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((private_dir / "s.json").c_str(), 0666);
  ::chmod(private_dir.c_str(), 0333);
  EXPECT_EXIT(commit_in_unreadable_directory(private_dir), ::testing::ExitedWithCode(0),
              "^[^\n]* WARN vexmoor: could not sync directory directory=[^ ]*/unreadable/ "
              "error=Permission denied \\(os error 13\\)\n$");
  EXPECT_EQ(read_bytes(private_dir / "s.json"), "new");
}

// Sizes around the first read's room and far past it, from a file and from a pipe, whose
// size the system does not state; a read that fails.
TEST(ReadFileTest, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 300001}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Position-dependent bytes make shifted or duplicated chunks visible; index 0 gives a zero
    // byte, and index 37 gives 259 % 251 = 8.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_bytes(dir / "file", content);
    auto got = read_file(dir / "file");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);

    // Opening a FIFO blocks until both ends are open, so the writer runs on its own thread while
    // read_file opens the read end, and is joined after the read.
    std::thread writer([&] { write_bytes(dir / "pipe", content); });
    auto piped = read_file(dir / "pipe");
    writer.join();
    ASSERT_TRUE(piped) << piped.error().message();
    EXPECT_EQ(*piped, content);
  }

  // A directory opens but cannot be read; the chain holds only the OS text, with no step message
  // added.
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_THAT(chain(directory.error()), ElementsAre("Is a directory (os error 21)"));
}

} // namespace
} // namespace vexmoor::util
