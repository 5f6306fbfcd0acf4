/*
 * Tests the in-memory State and its two update calls. add_sample_count adds to the first entry
 * whose label is exactly equal, or appends a new entry, keeping first-seen order.
 * note_report_timestamp keeps the largest time per report type. Entries given to the constructor
 * or to append_loaded are kept even when equal, and later updates reach only the first of them.
 */
#include "metrics/state.hpp"

#include "support/metrics_printers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace vexmoor::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds samples that differ only in source IP and DKIM result, so equality turns on those two
// fields.
DmarcSample dmarc(std::string source_ip, std::string dkim = "pass") {
  return {"2024-01-31", "example.com", std::move(source_ip), "none", std::move(dkim), "pass"};
}

TEST(StateTest, StartsWithFiveEmptyLists) {
  State state;
  EXPECT_TRUE(state.dmarc_messages().empty());
  EXPECT_TRUE(state.tlsrpt_sessions().empty());
  EXPECT_TRUE(state.tlsrpt_failure_sessions().empty());
  EXPECT_TRUE(state.reports_processed().empty());
  EXPECT_TRUE(state.last_report_timestamp_seconds().empty());
}

// Labels compare byte for byte: a different case or a trailing blank makes a new entry. An empty
// source IP is an ordinary value whose counts 2 + 5 make 7.
TEST(AddSampleCountTest, AddsToEqualLabelsAndAppendsOthersInFirstSeenOrder) {
  State state;
  add_sample_count(state, dmarc("192.0.2.1"), 3);
  add_sample_count(state, dmarc("192.0.2.2"), 1);
  add_sample_count(state, dmarc("192.0.2.1"), 4);
  add_sample_count(state, dmarc("192.0.2.1", "PASS"), 1);  // case counts
  add_sample_count(state, dmarc("192.0.2.1", "pass "), 1); // so does a trailing blank
  add_sample_count(state, dmarc(""), 2);
  add_sample_count(state, dmarc(""), 5);
  EXPECT_THAT(state.dmarc_messages(),
              ElementsAre(Pair(dmarc("192.0.2.1"), 7), Pair(dmarc("192.0.2.2"), 1),
                          Pair(dmarc("192.0.2.1", "PASS"), 1), Pair(dmarc("192.0.2.1", "pass "), 1),
                          Pair(dmarc(""), 7)));
}

// Two samples whose fields would join to the same text stay apart, so labels are compared field by
// field.
TEST(AddSampleCountTest, FieldsDoNotRunIntoEachOther) {
  State state;
  add_sample_count(state, TlsRptSessionSample{"ab", "c", "success"}, 1);
  add_sample_count(state, TlsRptSessionSample{"a", "bc", "success"}, 1);
  EXPECT_EQ(state.tlsrpt_sessions().size(), 2u);
}

// A zero count still appends a new label, and adding zero again leaves one entry holding 0.
TEST(AddSampleCountTest, ZeroAppendsNewLabelsAndChangesNothingElse) {
  State state;
  add_sample_count(state, TlsRptFailureSample{"2024-01-31", "example.com", "sts-invalid"}, 0);
  add_sample_count(state, TlsRptFailureSample{"2024-01-31", "example.com", "sts-invalid"}, 0);
  EXPECT_THAT(
      state.tlsrpt_failure_sessions(),
      ElementsAre(Pair(TlsRptFailureSample{"2024-01-31", "example.com", "sts-invalid"}, 0)));
}

TEST(AddSampleCountTest, ReportsProcessedAddsOneEachTime) {
  State state;
  const ReportsProcessedSample a{"2024-01-31", "dmarc", "Org"};
  const ReportsProcessedSample b{"2024-01-31", "tlsrpt", "Org"};
  add_sample_count(state, a);
  add_sample_count(state, b);
  add_sample_count(state, a);
  EXPECT_THAT(state.reports_processed(), ElementsAre(Pair(a, 2), Pair(b, 1)));
}

// Counts wrap modulo 2^64: the maximum plus 1 gives 0.
TEST(AddSampleCountTest, CountWrapsAround) {
  State state;
  const TlsRptSessionSample s{"d", "example.com", "success"};
  add_sample_count(state, s, std::numeric_limits<std::uint64_t>::max());
  add_sample_count(state, s, 1);
  EXPECT_THAT(state.tlsrpt_sessions(), ElementsAre(Pair(s, 0)));
}

// The constructor takes the five lists in order. s gets 1 + 10 = 11 and t gets 2 + 100 = 102, both
// on the first entries; the loaded third entry and the appended t with 4 stay as they are. For
// timestamps only the first dmarc entry is compared, so 7 replaces 5 although the second entry
// holds 9.
TEST(AddSampleCountTest, LoadedDuplicatesStayAndTheFirstGetsUpdates) {
  const TlsRptSessionSample s{"d", "example.com", "success"};
  const TlsRptSessionSample t{"d", "example.com", "failure"};
  State state({}, {{s, 1}, {t, 2}, {s, 3}}, {}, {}, {{"dmarc", 5}, {"dmarc", 9}});
  add_sample_count(state, s, 10);
  state.append_loaded(t, 4);
  add_sample_count(state, t, 100);
  note_report_timestamp(state, "dmarc", 7);
  EXPECT_THAT(state.tlsrpt_sessions(),
              ElementsAre(Pair(s, 11), Pair(t, 102), Pair(s, 3), Pair(t, 4)));
  EXPECT_THAT(state.last_report_timestamp_seconds(),
              ElementsAre(Pair("dmarc", 7), Pair("dmarc", 9)));
}

// 5000 labels are added in one order and then in reverse, so each lookup must find its own entry,
// and every count ends at 2. The copy then changes alone: entry 17 reaches 3 and a new label makes
// 5001 entries, while the original keeps 2 and 5000.
TEST(AddSampleCountTest, FindsEveryEntryOfALongList) {
  State state;
  for (int i = 0; i < 5000; ++i) add_sample_count(state, dmarc(std::to_string(i)), 1);
  for (int i = 4999; i >= 0; --i) add_sample_count(state, dmarc(std::to_string(i)), 1);
  ASSERT_EQ(state.dmarc_messages().size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(state.dmarc_messages()[static_cast<size_t>(i)],
              std::make_pair(dmarc(std::to_string(i)), std::uint64_t{2}));
  }
  // A copy keeps working on its own.
  State copy = state;
  add_sample_count(copy, dmarc("17"), 1);
  add_sample_count(copy, dmarc("new"), 1);
  EXPECT_EQ(copy.dmarc_messages()[17].second, 3u);
  EXPECT_EQ(copy.dmarc_messages().size(), 5001u);
  EXPECT_EQ(state.dmarc_messages()[17].second, 2u);
}

// Equal and smaller times change nothing. Among negatives, -1 replaces -5 while -7 does not.
TEST(NoteReportTimestampTest, KeepsTheNewestTimePerTypeInFirstSeenOrder) {
  State state;
  note_report_timestamp(state, "tlsrpt", 3);
  note_report_timestamp(state, "dmarc", 3);
  note_report_timestamp(state, "tlsrpt", -5); // smaller
  note_report_timestamp(state, "dmarc", 3);   // equal
  note_report_timestamp(state, "dmarc", 10);  // greater
  EXPECT_THAT(state.last_report_timestamp_seconds(),
              ElementsAre(Pair("tlsrpt", 3), Pair("dmarc", 10)));

  State negative;
  note_report_timestamp(negative, "dmarc", -5);
  note_report_timestamp(negative, "dmarc", -7);
  note_report_timestamp(negative, "dmarc", -1);
  EXPECT_THAT(negative.last_report_timestamp_seconds(), ElementsAre(Pair("dmarc", -1)));
}

} // namespace
} // namespace vexmoor::metrics
