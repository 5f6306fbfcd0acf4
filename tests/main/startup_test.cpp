/*
 * Tests three startup helpers: resolving the IMAP password from a file or an option, deriving the
 * default state path from the output path, and creating the output file's parent directories. Each
 * test builds a Config by hand, and file cases write real files into a TempDir so the helpers meet
 * the real filesystem and its error texts. Errors are checked through chain, whose elements the
 * expectations read as the outer message followed by each cause.
 */
#include "main/startup.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::ElementsAre;
using vexmoor::testing::chain;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// Sets only the password file and leaves the option unset, so each test chooses whether both
// sources are present.
Config config_with_password_file(const std::filesystem::path& file) {
  Config config;
  config.imap_password_file = file;
  return config;
}

// Only carriage returns and line feeds at the very end are removed, in any mix and number.
// Stripping stops at the first other character, so a break followed by a space and another break
// keeps the first break.
TEST(ResolveImapPasswordTest, FileLosesOnlyItsTrailingLineBreaks) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\r\n\n\r\r\n", "secret"},
      {"secret", "secret"},
      {"secret \t", "secret \t"},   // blanks stay
      {"secret\n \n", "secret\n "}, // and so do the breaks before them
      {"line one\nline two\n", "line one\nline two"},
      {"  padded", "  padded"},
      {"", ""},
      {"\r\n\n\r", ""},
      {"p\xc3\xa4ss\n", "p\xc3\xa4ss"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    write_bytes(dir / "pw", c.content);
    auto password = resolve_imap_password(config_with_password_file(dir / "pw"));
    ASSERT_TRUE(password) << password.error().message();
    EXPECT_EQ(*password, c.want);
  }
}

TEST(ResolveImapPasswordTest, FileWinsOverTheOption) {
  TempDir dir;
  write_bytes(dir / "pw", "from-file\n");
  auto config = config_with_password_file(dir / "pw");
  config.imap_password = "from-option";
  auto password = resolve_imap_password(config);
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, "from-file");
}

// A file that cannot be read is an error even when the option is set, with no fallback to the
// option. The message holds the path and the system's reason in one line, with no separate cause.
TEST(ResolveImapPasswordTest, UnreadableFileFailsWithOneMessageEvenWithTheOption) {
  TempDir dir;
  write_bytes(dir / "latin1", "caf\xe9\n");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path file;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "latin1", "stream did not contain valid UTF-8"},
      {dir / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto config = config_with_password_file(c.file);
    config.imap_password = "never-used";
    auto password = resolve_imap_password(config);
    ASSERT_FALSE(password);
    EXPECT_THAT(chain(password.error()),
                ElementsAre("reading " + c.file.string() + ": " + c.reason));
  }
}

// An empty option still counts as a password, so an empty string succeeds; resolving fails only
// when neither source is set.
TEST(ResolveImapPasswordTest, OptionThenNothing) {
  Config config;
  config.imap_password = "";
  auto empty = resolve_imap_password(config);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  config.imap_password.reset();
  auto none = resolve_imap_password(config);
  ASSERT_FALSE(none);
  EXPECT_THAT(chain(none.error()),
              ElementsAre("one of --imap-password or --imap-password-file is required"));
}

// The file name holds a byte that is not valid UTF-8. The expected message spells that byte with a
// different sequence, so the path is shown as text rather than refused, and the missing file still
// gives the usual reason.
TEST(ResolveImapPasswordTest, ShowsAPasswordFilePathThatIsNotUtf8AsText) {
  TempDir dir;
  auto password = resolve_imap_password(config_with_password_file(dir / "pw\xff"));
  ASSERT_FALSE(password);
  EXPECT_THAT(chain(password.error()), ElementsAre("reading " + (dir / "pw\xef\xbf\xbd").string() +
                                                   ": No such file or directory (os error 2)"));
}

// The last extension is swapped for ".state.json", or it is appended when there is none. A bare
// ".prom" counts as a name without an extension, a trailing dot alone is replaced, a dot in a
// directory is ignored, and non-UTF-8 bytes pass through unchanged in native().
TEST(DefaultStatePathTest, ReplacesOrAppendsTheExtension) {
  struct Case {
    std::string output, want;
  };
  const Case cases[] = {
      {"/var/db/vexmoor/metrics.prom", "/var/db/vexmoor/metrics.state.json"},
      {"metrics.prom", "metrics.state.json"},
      {"metrics", "metrics.state.json"},
      {"a.b.prom", "a.b.state.json"},
      {".prom", ".prom.state.json"},
      {"metrics.", "metrics.state.json"},
      {"dir.d/metrics", "dir.d/metrics.state.json"},
      {"out/.hidden", "out/.hidden.state.json"},
      {"out/m\xff.prom", "out/m\xff.state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Config config;
    config.output = c.output;
    EXPECT_EQ(default_state_path(config).native(), c.want);
  }
}

// An explicit state path is returned exactly as given, with no extension handling.
TEST(DefaultStatePathTest, StateOptionIsUsedUnchanged) {
  Config config;
  config.output = "/x/metrics.prom";
  config.state = "relative/odd.name.";
  EXPECT_EQ(default_state_path(config), "relative/odd.name.");
}

// Only the parent directories are made, never the output file itself, and a second call on
// directories that already exist still succeeds.
TEST(CreateOutputDirectoryTest, CreatesMissingParents) {
  TempDir dir;
  const auto output = dir / "a" / "b" / "c" / "metrics.prom";
  ASSERT_TRUE(create_output_directory(output));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  EXPECT_FALSE(std::filesystem::exists(output));
  ASSERT_TRUE(create_output_directory(output)) << "an existing directory is fine";
}

// A bare name, a file in the root and the root itself have no directory to create, and each of
// them succeeds.
TEST(CreateOutputDirectoryTest, NothingToCreate) {
  for (const char* output : {"metrics.prom", "/metrics.prom", "/"}) {
    SCOPED_TRACE(output);
    EXPECT_TRUE(create_output_directory(output));
  }
}

// The error names the directory that could not be made and carries the system's reason as its only
// cause.
TEST(CreateOutputDirectoryTest, FileInTheWayFailsWithTheParentPath) {
  TempDir dir;
  write_bytes(dir / "file", "");
  auto created = create_output_directory(dir / "file" / "sub" / "metrics.prom");
  ASSERT_FALSE(created);
  EXPECT_THAT(chain(created.error()),
              ElementsAre("creating output directory " + (dir / "file" / "sub").string(),
                          "Not a directory (os error 20)"));
}

} // namespace
} // namespace vexmoor::main
