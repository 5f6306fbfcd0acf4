/*
 * Tests the JSON state file. render_state_json writes the five lists as arrays of [label, count]
 * pairs in a fixed layout, and parse_state_json reads that layout as well as other shapes of the
 * same data. save_state writes a temporary file and renames it over the target, and load_state
 * reads and parses a file. File failures come back with a chain of a context line naming the path,
 * then the operating-system message. A missing file loads as the empty State, while parse errors
 * carry the reader's message with a position and have no causes.
 */
#include "metrics/state_file.hpp"

#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vexmoor::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexmoor::testing::chain;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// Two-space indent, every list empty and no final line feed: 150 bytes in all, which
// EmptyStateIsTheSevenLines checks exactly.
constexpr std::string_view k_empty_document = R"({
  "dmarc_messages": [],
  "tlsrpt_sessions": [],
  "tlsrpt_failure_sessions": [],
  "reports_processed": [],
  "last_report_timestamp_seconds": []
})";

// Each entry is a two-element array of the label object and its count. A timestamp entry is a
// [report type, seconds] pair instead.
constexpr std::string_view k_example_document = R"({
  "dmarc_messages": [
    [
      {
        "report_date": "2024-05-01",
        "policy_domain": "D",
        "source_ip": "S",
        "disposition": "none",
        "dkim_result": "pass",
        "spf_result": "fail"
      },
      12
    ]
  ],
  "tlsrpt_sessions": [],
  "tlsrpt_failure_sessions": [],
  "reports_processed": [
    [
      {
        "report_date": "2024-05-01",
        "report_type": "dmarc",
        "org_name": "O"
      },
      1
    ]
  ],
  "last_report_timestamp_seconds": [
    [
      "dmarc",
      1714607999
    ]
  ]
})";

// Built only through the public update calls, yet it must render to k_example_document byte for
// byte.
State example_state() {
  State state;
  add_sample_count(state, DmarcSample{"2024-05-01", "D", "S", "none", "pass", "fail"}, 12);
  add_sample_count(state, ReportsProcessedSample{"2024-05-01", "dmarc", "O"});
  note_report_timestamp(state, "dmarc", 1714607999);
  return state;
}

// Every list filled, with duplicates, edge numbers and texts that need escapes.
State busy_state() {
  State state;
  // append_loaded adds entries as they stand, without merging. So the first and third DMARC
  // entries keep equal labels, and the timestamps list tlsrpt twice.
  state.append_loaded(DmarcSample{"2024-05-01", "b.example", "192.0.2.1", "none", "pass", "fail"},
                      3);
  // Every field is empty except a policy domain of bytes that JSON must escape or pass through
  // raw, and the count is 0.
  state.append_loaded(DmarcSample{"", "a\"\\\t\x01\x7f\xc3\xa9", "", "", "", ""}, 0);
  // The count is the largest uint64 value, to show it survives rendering and parsing without loss.
  state.append_loaded(DmarcSample{"2024-05-01", "b.example", "192.0.2.1", "none", "pass", "fail"},
                      18446744073709551615u);
  state.append_loaded(TlsRptSessionSample{"2024-05-02", "mx.example", "success"}, 7);
  state.append_loaded(TlsRptSessionSample{"2024-05-02", "mx.example", "failure"}, 1);
  state.append_loaded(TlsRptFailureSample{"unknown", "mx.example", "certificate-expired"}, 2);
  state.append_loaded(ReportsProcessedSample{"2024-05-01", "tlsrpt", "Org\nName/x"}, 1);
  // The int64 minimum is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  state.append_loaded(std::string("tlsrpt"), std::int64_t{-9223372036854775807 - 1});
  state.append_loaded(std::string("dmarc"), std::int64_t{0});
  state.append_loaded(std::string("tlsrpt"), std::int64_t{9223372036854775807});
  return state;
}

TEST(RenderStateJsonTest, EmptyStateIsTheSevenLines) {
  const std::string doc = render_state_json(State());
  EXPECT_EQ(doc, k_empty_document);
  EXPECT_EQ(doc.size(), 150u);
}

TEST(RenderStateJsonTest, WritesTheExampleByteForByte) {
  EXPECT_EQ(render_state_json(example_state()), k_example_document);
}

TEST(RenderStateJsonTest, EscapesOnlyQuotesBackslashesAndControlBytes) {
  State state;
  note_report_timestamp(state, "\"\\\t\x01\x7f\xc3\xa9/\b\f\r\n\x1f", 1);
  EXPECT_THAT(render_state_json(state),
              HasSubstr("\n      \"\\\"\\\\\\t\\u0001\x7f\xc3\xa9/\\b\\f\\r\\n\\u001f\",\n"));
}

// The old contents must be replaced, and the temporary file must be gone afterwards, consumed by
// the rename.
TEST(SaveStateTest, WritesTheDocumentThroughTheTemporaryName) {
  TempDir dir;
  const auto path = dir / "metrics.state.json";
  write_bytes(path, "old");
  ASSERT_TRUE(save_state(example_state(), path));
  EXPECT_EQ(read_bytes(path), k_example_document);
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics.state.json.tmp"));
}

// The temporary name replaces the last extension with .json.tmp, or adds it when there is none. So
// counters gives counters.json.tmp, and in the next test counters.txt gives the same name. Here
// the write itself fails, so the error names the temporary path.
TEST(SaveStateTest, MissingDirectoryFailsAtTheTemporaryFile) {
  TempDir dir;
  const auto path = dir / "missing" / "counters";
  auto saved = save_state(State(), path);
  ASSERT_FALSE(saved);
  EXPECT_THAT(chain(saved.error()),
              ElementsAre("writing " + (dir / "missing" / "counters.json.tmp").string(),
                          "No such file or directory (os error 2)"));
}

// The write succeeds but rename cannot replace a non-empty directory. The temporary file keeps the
// full new document, and nothing inside the directory changes.
TEST(SaveStateTest, FailedRenameKeepsTheNewDocumentBesideTheUntouchedFile) {
  TempDir dir;
  // A directory that is not empty cannot be replaced by a file.
  const auto path = dir / "counters.txt";
  std::filesystem::create_directory(path);
  write_bytes(path / "inside", "old");
  auto saved = save_state(example_state(), path);
  ASSERT_FALSE(saved);
  const auto tmp = dir / "counters.json.tmp";
  EXPECT_THAT(chain(saved.error()), ElementsAre("renaming " + tmp.string() + " to " + path.string(),
                                                "Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(tmp), k_example_document);
  EXPECT_EQ(read_bytes(path / "inside"), "old");
}

// Path bytes that are not valid UTF-8 appear in error text as the replacement character, in both
// the writing and the renaming context.
TEST(SaveStateTest, PathsThatAreNotUtf8ShowTheReplacementCharacter) {
  TempDir dir;
  auto written = save_state(State(), dir / "missing\xff" / "a.json");
  ASSERT_FALSE(written);
  EXPECT_THAT(chain(written.error()),
              ElementsAre("writing " + (dir / "missing\xef\xbf\xbd" / "a.json.tmp").string(),
                          "No such file or directory (os error 2)"));
  // A directory that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(dir / "a\xff.json" / "inside");
  auto renamed = save_state(State(), dir / "a\xff.json");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(chain(renamed.error()),
              ElementsAre("renaming " + (dir / "a\xef\xbf\xbd.json.tmp").string() + " to " +
                              (dir / "a\xef\xbf\xbd.json").string(),
                          "Is a directory (os error 21)"));
}

// The state read from doc, or a failure naming the reader's message.
State parsed(std::string_view doc) {
  auto state = parse_state_json(doc);
  // EXPECT rather than ASSERT so the helper can still return a value. On failure the parser's
  // message is printed and the test goes on with an empty State.
  EXPECT_TRUE(state) << state.error().message();
  return state ? *std::move(state) : State();
}

// A document whose list under key is body, the other lists empty; any other key is added as
// a sixth member.
std::string with_list(std::string_view key, std::string_view body) {
  std::string doc;
  bool found = false;
  for (std::string_view list : {"dmarc_messages", "tlsrpt_sessions", "tlsrpt_failure_sessions",
                                "reports_processed", "last_report_timestamp_seconds"}) {
    // found records whether key is one of the five lists. If it is not, the body is added as an
    // extra member, which lets tests add unknown keys or append raw text such as a duplicate
    // member.
    found = found || list == key;
    // Each member is prefixed with a comma, and substr(1) later drops the first. with_list("x",
    // "1") therefore gives the five empty lists followed by ,"x": 1 inside braces.
    doc += fmt::format(",\n\"{}\": {}", list, list == key ? body : "[]");
  }
  if (!found) doc += fmt::format(",\"{}\": {}", key, body);
  return "{" + doc.substr(1) + "}";
}

// Round trips in both directions: parsing a rendered busy state gives an equal State, and
// rendering that again gives the same bytes. Duplicates, extreme counts and escaped texts all
// survive.
TEST(ParseStateJsonTest, ReadsBackWhatWasWritten) {
  EXPECT_EQ(parsed(k_empty_document), State());
  EXPECT_EQ(parsed(k_example_document), example_state());
  const State busy = busy_state();
  const std::string doc = render_state_json(busy);
  const State back = parsed(doc);
  EXPECT_EQ(back, busy);
  EXPECT_EQ(render_state_json(back), doc);
}

// Parsing keeps loaded duplicates as separate entries, and updates go to the first equal one. The
// first DMARC count becomes 3 + 2 = 5. The first tlsrpt time, the int64 minimum, becomes the newer
// 5. The third entries keep the uint64 and int64 maxima.
TEST(ParseStateJsonTest, EqualEntriesStayApartAndUpdatesGoToTheFirst) {
  State state = parsed(render_state_json(busy_state()));
  add_sample_count(state,
                   DmarcSample{"2024-05-01", "b.example", "192.0.2.1", "none", "pass", "fail"}, 2);
  note_report_timestamp(state, "tlsrpt", 5);
  ASSERT_EQ(state.dmarc_messages().size(), 3u);
  EXPECT_EQ(state.dmarc_messages()[0].second, 5u);
  EXPECT_EQ(state.dmarc_messages()[2].second, 18446744073709551615u);
  ASSERT_EQ(state.last_report_timestamp_seconds().size(), 3u);
  EXPECT_EQ(state.last_report_timestamp_seconds()[0].second, 5);
  EXPECT_EQ(state.last_report_timestamp_seconds()[2].second, 9223372036854775807);
}

TEST(ParseStateJsonTest, AcceptsOtherShapesOfTheSameState) {
  // deep is the value of an unknown member and is still accepted. So is a raw invalid byte inside
  // an unknown member's value, whereas the same byte in a top-level key is rejected further down.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const struct Case {
    std::string_view what;
    std::string doc;
  } cases[] = {
      {"blank lines and a final line feed", "\r\n\t " + std::string(k_example_document) + "\n\n"},
      {"members in another order, extra keys at both levels",
       R"({"last_report_timestamp_seconds": [["dmarc", 1714607999]], "x": )" + deep +
           R"(, "reports_processed": [[{"org_name": "O", "report_type": "dmarc",
           "report_date": "2024-05-01", "more": {"a": [1, -2.5e-3, "\u0000\ud83d\ude00"]}}, 1]],
           "tlsrpt_failure_sessions": [], "tlsrpt_sessions": [], "dmarc_messages": [[{
           "spf_result": "fail", "dkim_result": "pass", "disposition": "none", "source_ip": "S",
           "policy_domain": "D", "report_date": "2024-05-01", "\u00e9": ")"
           "\xff"
           R"("}, 12]]})"},
      {"array forms", R"([[[["2024-05-01", "D", "S", "none", "pass", "fail"], 12]], [], [],
           [[["2024-05-01", "dmarc", "O"], 1]], [["dmarc", 1714607999]]])"},
      {"escapes", R"({"dmarc_messages": [[{"report_date": "2024-05-01", "policy_domain": "\u0044",
           "source_ip": "S", "disposition": "none", "dkim_result": "pass", "spf_result": "fail"},
           12]], "tlsrpt_sessions": [], "tlsrpt_failure_sessions": [], "reports_processed": [[
           {"report_date": "2024-05-01", "report_type": "dmarc", "org_name": "\u004f"}, 1]],
           "last_report_timestamp_seconds": [["dm\u0061rc", 1714607999]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_state_json(parsed(c.doc)), k_example_document);
  }
}

// A missing report_date reads as an empty string and is rendered back explicitly, whereas a
// missing report_type is rejected.
TEST(ParseStateJsonTest, MissingReportDateIsEmptyAndWrittenBack) {
  const State state =
      parsed(with_list("tlsrpt_sessions", R"([[{"policy_domain": "d", "result": "success"}, 1]])"));
  ASSERT_EQ(state.tlsrpt_sessions().size(), 1u);
  EXPECT_EQ(state.tlsrpt_sessions()[0].first, (TlsRptSessionSample{"", "d", "success"}));
  EXPECT_THAT(render_state_json(state), HasSubstr("\"report_date\": \"\",\n"));
}

TEST(ParseStateJsonTest, TextsAreUnescapedAndWrittenAsUtf8) {
  const State state = parsed(
      with_list("last_report_timestamp_seconds", R"([["\u00e9\ud83d\ude00\/\"", -1], ["", 0]])"));
  ASSERT_EQ(state.last_report_timestamp_seconds().size(), 2u);
  EXPECT_EQ(state.last_report_timestamp_seconds()[0].first, "\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_THAT(render_state_json(state),
              HasSubstr("\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\",\n      -1\n"));
}

TEST(ParseStateJsonTest, RejectsWithTheReadersMessage) {
  // A complete DmarcSample object, used as the first element of malformed pairs.
  const std::string dmarc = R"({"report_date": "r", "policy_domain": "d", "source_ip": "s",
      "disposition": "n", "dkim_result": "p", "spf_result": "f"})";
  // A leading byte-order mark and a trailing form feed are both rejected. -0, 1e3 and 2^64 are
  // read as floating point and refused as counts, while 9223372036854775808 stays an integer
  // outside i64. A pair with a third element reports trailing characters, not a length error. With
  // two lists missing, only dmarc_messages is named. A 1000-deep open array ends as EOF while
  // parsing a list.
  const struct Case {
    std::string doc;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {" \n ", "EOF while parsing a value"},
      {"\xef\xbb\xbf" + std::string(k_empty_document), "expected value"},
      {std::string(k_empty_document) + " {}", "trailing characters"},
      {std::string(k_empty_document) + "\f", "trailing characters"},
      {"null", "invalid type: null, expected struct State"},
      {R"({"dmarc_messages":[],"tlsrpt_sessions":[],"tlsrpt_failure_sessions":[],
           "reports_processed":[]})",
       "missing field `last_report_timestamp_seconds`"},
      {R"({"tlsrpt_sessions":[],"tlsrpt_failure_sessions":[],
           "last_report_timestamp_seconds":[]})",
       "missing field `dmarc_messages`"},
      {with_list("tlsrpt_sessions", R"([], "tlsrpt_sessions": [])"),
       "duplicate field `tlsrpt_sessions`"},
      {with_list("dmarc_messages", "{}"), "invalid type: map, expected a sequence"},
      {with_list("dmarc_messages", "[{}]"), "invalid type: map, expected a tuple of size 2"},
      {with_list("dmarc_messages", "[[]]"), "invalid length 0, expected a tuple of size 2"},
      {with_list("dmarc_messages", "[[" + dmarc + "]]"),
       "invalid length 1, expected a tuple of size 2"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 1, 2]]"), "trailing characters"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 1,]]"), "trailing comma"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 1],]"), "trailing comma"},
      {with_list("dmarc_messages", R"([["x", 1]])"),
       "invalid type: string \"x\", expected struct DmarcSample"},
      {with_list("dmarc_messages", "[[[], 1]]"),
       "invalid length 1, expected struct DmarcSample with 6 elements"},
      {with_list("dmarc_messages", R"([[["", "", "", "", "", "", ""], 1]])"),
       "trailing characters"},
      {with_list("tlsrpt_failure_sessions",
                 R"([[{"policy_domain": "d", "result_type": "x", "policy_domain": "e"}, 1]])"),
       "duplicate field `policy_domain`"},
      {with_list("reports_processed", R"([[{"report_date": "r", "org_name": "o"}, 1]])"),
       "missing field `report_type`"},
      {with_list("reports_processed",
                 R"([[{"report_date": null, "report_type": "t", "org_name": "o"}, 1]])"),
       "invalid type: null, expected a string"},
      {with_list("dmarc_messages", "[[" + dmarc + ", -1]]"),
       "invalid value: integer `-1`, expected u64"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 1.0]]"),
       "invalid type: floating point `1.0`, expected u64"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 1e3]]"),
       "invalid type: floating point `1000.0`, expected u64"},
      {with_list("dmarc_messages", "[[" + dmarc + ", -0]]"),
       "invalid type: floating point `-0.0`, expected u64"},
      {with_list("dmarc_messages", "[[" + dmarc + ", 18446744073709551616]]"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with_list("dmarc_messages", "[[" + dmarc + ", \"1\"]]"),
       "invalid type: string \"1\", expected u64"},
      {with_list("last_report_timestamp_seconds", R"([["t", -0]])"),
       "invalid type: floating point `-0.0`, expected i64"},
      {with_list("last_report_timestamp_seconds", R"([["t", 9223372036854775808]])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with_list("last_report_timestamp_seconds", R"([["t", -9223372036854775809]])"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {with_list("last_report_timestamp_seconds", R"([[1, 1]])"),
       "invalid type: integer `1`, expected a string"},
      {with_list("last_report_timestamp_seconds", "[[\"\xc3\", 1]]"), "invalid unicode code point"},
      {with_list("last_report_timestamp_seconds", "[[\"\xed\xa0\x80\", 1]]"),
       "invalid unicode code point"},
      {"{\"\xff\": 1}", "invalid unicode code point"},
      {with_list("last_report_timestamp_seconds", "[[\"a\tb\", 1]]"),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {with_list("x", "[\"\\x\"]"), "invalid escape"},
      {"{\"x\": " + std::string(1000, '['), "EOF while parsing a list"},
      {"[[], [], [], []]", "invalid length 4, expected struct State with 5 elements"},
      {"[[], [], [], [], [], []]", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto state = parse_state_json(c.doc);
    ASSERT_FALSE(state);
    // Only the start is compared, up to the " at line " that precedes the position. Exact
    // positions are checked in PositionsCountLinesFromOne.
    EXPECT_THAT(state.error().message(), StartsWith(fmt::format("{} at line ", c.message)));
    // Parse errors have a single level, unlike load_state, which wraps them under a line naming
    // the file.
    EXPECT_TRUE(state.error().causes().empty());
  }
}

// Lines count from 1, and an error at the very start of empty input has column 0. The byte-order
// mark is reported at column 1.
TEST(ParseStateJsonTest, PositionsCountLinesFromOne) {
  const struct Case {
    std::string_view doc, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\n  \"dmarc_messages\": [],\n  x", "key must be a string at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto state = parse_state_json(c.doc);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), c.message);
  }
}

// The rendered document ends at its closing brace with no line feed, so every shorter prefix, the
// empty one included, is incomplete and must fail. n shows the first length that parses.
TEST(ParseStateJsonTest, EveryProperPrefixFails) {
  const std::string doc = render_state_json(busy_state());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto state = parse_state_json(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(state) << n;
  }
}

// A missing file, a symlink to a missing target and a path under a missing directory all load as
// the empty State. Then a save creates the file, and loading it returns the saved state.
TEST(LoadStateTest, NoFileIsTheEmptyStateAndTheFirstSaveCreatesIt) {
  TempDir dir;
  const auto path = dir / "metrics.state.json";
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  for (const auto& missing : {path, dir / "dangling", dir / "no" / "dir.json"}) {
    SCOPED_TRACE(missing.string());
    auto state = load_state(missing);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, State());
  }
  ASSERT_TRUE(save_state(busy_state(), path));
  auto state = load_state(path);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, busy_state());
}

// A directory in place of the file fails while reading, and an empty file fails while parsing.
// Both errors name the path in a context line, and the empty file is left as it was.
TEST(LoadStateTest, UnreadableOrBadFilesNameThePath) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state.json");
  auto read = load_state(dir / "state.json");
  ASSERT_FALSE(read);
  EXPECT_THAT(chain(read.error()),
              ElementsAre("reading state file " + (dir / "state.json").string(),
                          "Is a directory (os error 21)"));

  write_bytes(dir / "empty.json", "");
  auto parsed_empty = load_state(dir / "empty.json");
  ASSERT_FALSE(parsed_empty);
  EXPECT_THAT(chain(parsed_empty.error()),
              ElementsAre("parsing state file " + (dir / "empty.json").string(),
                          "EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(read_bytes(dir / "empty.json"), "");
}

// Unlike a missing file, these lookup failures must be errors: a regular file used as a directory,
// a two-link symlink loop and a 300-byte name component.
TEST(LoadStateTest, PathThatCannotBeLookedUpIsAnError) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
  std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
  struct Case {
    std::filesystem::path path;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "file" / "state.json", "Not a directory (os error 20)"},
      {dir / "loop-a", "Too many levels of symbolic links (os error 40)"},
      {dir / std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    auto state = load_state(c.path);
    ASSERT_FALSE(state);
    EXPECT_THAT(chain(state.error()),
                ElementsAre("reading state file " + c.path.string(), c.cause));
  }
}

// Loads the state behind a directory that the process may not search (as another user when
// running as root, whom permission bits do not stop); prints the error chain.
[[noreturn]] void load_behind_private_directory(const std::filesystem::path& private_dir) {
  // Runs in the death-test child. As root, it sets the group before the user, since once the user
  // is no longer root, setgid would be refused; 65534 serves as the other user. Otherwise it
  // removes every permission bit from the directory.
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::fprintf(stderr, "cannot drop privileges");
      std::exit(2);
    }
  } else {
    ::chmod(private_dir.c_str(), 0);
  }
  // Exit 0 means the load failed as expected, 1 that it wrongly succeeded and 2 that privileges
  // could not be dropped. The chain goes to stderr with " | " after each part, which the caller's
  // regex matches.
  auto state = load_state(private_dir / "state.json");
  if (!state) {
    for (const auto& text : chain(state.error())) std::fprintf(stderr, "%s | ", text.c_str());
  }
  std::exit(state ? 1 : 0);
}

TEST(LoadStateTest, UnsearchableDirectoryIsAnErrorNotAnEmptyState) {
  TempDir dir;
  const auto private_dir = dir / "private";
  // The temporary directory is opened to 0755 so user 65534 can reach private, and private is 0700
  // so only its owner may search it.
  std::filesystem::create_directory(private_dir);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(private_dir.c_str(), 0700);
  // A valid document is written, so only the permission can make the load fail.
  write_bytes(private_dir / "state.json", std::string(k_example_document));
  // The child's chmod to 0 changes the real directory, so the mode is set back to 0700 afterwards
  // and the parent can enter it again.
  EXPECT_EXIT(
      load_behind_private_directory(private_dir), ::testing::ExitedWithCode(0),
      "^reading state file .*/private/state\\.json \\| Permission denied \\(os error 13\\) \\| $");
  ::chmod(private_dir.c_str(), 0700);
}

} // namespace
} // namespace vexmoor::metrics
