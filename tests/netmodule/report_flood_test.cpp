// The counting table behind the module's report flood control: which records
// are written, and that every count that was not written comes out once, also
// when its entry is taken for another pair or its interval ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netmodule/server_log.h"

namespace nb::netmod {
namespace {

constexpr uint32_t kSite = 30014;

TEST(ReportTable, RepeatsWithinTheIntervalAreCounted) {
  auto t = std::make_unique<ReportTable>();
  ReportSummary due;
  struct Step {
    uint32_t site;
    const char* address;
    int64_t at_ms;
    int written;
    uint32_t due_count;  // a count handed over with this record
  };
  const Step steps[] = {
      {kSite, "127.0.0.1", 1000, 1, 0},
      {kSite, "127.0.0.1", 1001, 0, 0},
      {kSite, "127.0.0.1", 1000 + kReportIntervalMs - 1, 0, 0},
      {30011, "127.0.0.1", 1002, 1, 0},  // another kind from the same address
      {kSite, "127.0.0.2", 1003, 1, 0},  // the same kind from another address
      {kSite, "", 1004, 1, 0},           // a report without a peer
      {kSite, "", 1005, 0, 0},
      // The interval is over: this one is written and the count comes first.
      {kSite, "127.0.0.1", 1000 + kReportIntervalMs, 1, 2},
      {kSite, "127.0.0.1", 1000 + kReportIntervalMs + 1, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.address) + " at " + std::to_string(s.at_ms));
    EXPECT_EQ(AdmitReport(t.get(), s.site, s.address, s.at_ms, &due), s.written);
    EXPECT_EQ(due.count, s.due_count);
    if (s.due_count != 0) {
      EXPECT_EQ(due.site, s.site);
      EXPECT_STREQ(due.address, s.address);
    }
  }

  ReportSummary out[kReportTableSize];
  EXPECT_EQ(ExpireReports(t.get(), 1000 + kReportIntervalMs - 1, out, kReportTableSize), 0u)
      << "nothing is over yet";
  // At 1005 + interval every interval but the last one of 127.0.0.1 is over;
  // of those only "" counted anything.
  ASSERT_EQ(ExpireReports(t.get(), 1005 + kReportIntervalMs, out, kReportTableSize), 1u);
  EXPECT_EQ(out[0].count, 1u);
  EXPECT_STREQ(out[0].address, "");
  EXPECT_EQ(AdmitReport(t.get(), kSite, "127.0.0.2", 1006 + kReportIntervalMs, &due), 1)
      << "an expired pair starts afresh";
  ASSERT_EQ(ExpireReports(t.get(), INT64_MAX, out, kReportTableSize), 1u) << "at stop every count comes out";
  EXPECT_STREQ(out[0].address, "127.0.0.1");
  EXPECT_EQ(out[0].count, 1u);
  EXPECT_EQ(ExpireReports(t.get(), INT64_MAX, out, kReportTableSize), 0u) << "and only once";
}

TEST(ReportTable, AFullTableGivesUpItsOldestEntryWithItsCount) {
  auto t = std::make_unique<ReportTable>();
  ReportSummary due;
  auto address = [](size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  for (size_t i = 0; i < kReportTableSize; ++i) {
    const int64_t at = 100 + static_cast<int64_t>(i);
    ASSERT_EQ(AdmitReport(t.get(), kSite, address(i), at, &due), 1);
    ASSERT_EQ(AdmitReport(t.get(), kSite, address(i), at, &due), 0);
  }
  // One pair more: the oldest entry (the first address) makes room.
  ASSERT_EQ(AdmitReport(t.get(), kSite, "127.0.0.9", 500, &due), 1);
  EXPECT_EQ(due.count, 1u);
  EXPECT_EQ(due.address, address(0));
  EXPECT_EQ(AdmitReport(t.get(), kSite, address(0), 501, &due), 1) << "no longer counted: written again";
  EXPECT_EQ(due.count, 1u) << "and the second oldest's count comes out";
  EXPECT_EQ(due.address, address(1));
  EXPECT_EQ(AdmitReport(t.get(), kSite, address(2), 502, &due), 0) << "the rest are still counted";
}

}  // namespace
}  // namespace nb::netmod
