#include "metrics/state_file.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vexmoor::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexmoor::testing::chain;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

constexpr std::string_view k_empty_document = R"({
  "dmarc_messages": [],
  "tlsrpt_sessions": [],
  "tlsrpt_failure_sessions": [],
  "reports_processed": [],
  "last_report_timestamp_seconds": []
})";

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

State example_state() {
  State state;
  add_sample_count(state, DmarcSample{"2024-05-01", "D", "S", "none", "pass", "fail"}, 12);
  add_sample_count(state, ReportsProcessedSample{"2024-05-01", "dmarc", "O"});
  note_report_timestamp(state, "dmarc", 1714607999);
  return state;
}

// Every list filled, with duplicates, edge numbers and texts that need escapes.
[[maybe_unused]] State busy_state() {
  State state;
  state.append_loaded(DmarcSample{"2024-05-01", "b.example", "192.0.2.1", "none", "pass", "fail"},
                      3);
  state.append_loaded(DmarcSample{"", "a\"\\\t\x01\x7f\xc3\xa9", "", "", "", ""}, 0);
  state.append_loaded(DmarcSample{"2024-05-01", "b.example", "192.0.2.1", "none", "pass", "fail"},
                      18446744073709551615u);
  state.append_loaded(TlsRptSessionSample{"2024-05-02", "mx.example", "success"}, 7);
  state.append_loaded(TlsRptSessionSample{"2024-05-02", "mx.example", "failure"}, 1);
  state.append_loaded(TlsRptFailureSample{"unknown", "mx.example", "certificate-expired"}, 2);
  state.append_loaded(ReportsProcessedSample{"2024-05-01", "tlsrpt", "Org\nName/x"}, 1);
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

TEST(SaveStateTest, WritesTheDocumentThroughTheTemporaryName) {
  TempDir dir;
  const auto path = dir / "metrics.state.json";
  write_bytes(path, "old");
  ASSERT_TRUE(save_state(example_state(), path));
  EXPECT_EQ(read_bytes(path), k_example_document);
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics.state.json.tmp"));
}

TEST(SaveStateTest, MissingDirectoryFailsAtTheTemporaryFile) {
  TempDir dir;
  const auto path = dir / "missing" / "counters";
  auto saved = save_state(State(), path);
  ASSERT_FALSE(saved);
  EXPECT_THAT(chain(saved.error()),
              ElementsAre("writing " + (dir / "missing" / "counters.json.tmp").string(),
                          "No such file or directory (os error 2)"));
}

TEST(SaveStateTest, FailedRenameKeepsTheNewDocumentBesideTheUntouchedFile) {
  TempDir dir;
  // A directory that is not empty cannot be replaced by a file.
  const auto path = dir / "counters.txt";
  std::filesystem::create_directory(path);
  write_bytes(path / "inside", "old");
  auto saved = save_state(example_state(), path);
  ASSERT_FALSE(saved);
  const auto tmp = dir / "counters.json.tmp";
  EXPECT_THAT(chain(saved.error()),
              ElementsAre("renaming " + tmp.string() + " to " + path.string(),
                          "Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(tmp), k_example_document);
  EXPECT_EQ(read_bytes(path / "inside"), "old");
}

TEST(SaveStateTest, ContextHelpersWrapOnlyErrors) {
  EXPECT_TRUE(add_writing_context({}, "a.json.tmp"));
  EXPECT_TRUE(add_renaming_context({}, "a.json.tmp", "a.json"));
  auto written = add_writing_context(util::Error("disk full"), "a.json.tmp");
  ASSERT_FALSE(written);
  EXPECT_THAT(chain(written.error()), ElementsAre("writing a.json.tmp", "disk full"));
  // Paths that are not UTF-8 show the replacement character.
  auto renamed = add_renaming_context(util::Error("busy"), "a\xff.json.tmp", "a\xff.json");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(chain(renamed.error()),
              ElementsAre("renaming a\xef\xbf\xbd.json.tmp to a\xef\xbf\xbd.json", "busy"));
}

} // namespace
} // namespace vexmoor::metrics
