// Flood control for the module's reports. A client can make the module report
// as fast as it can open connections and send bad frames; each report is a
// full record in the product log. Records of one kind (site code) from one
// peer address are therefore counted per interval: the first is written, the
// rest become one summary line with their count when the interval ends, or
// when the next one of that kind arrives after it. The counting table has a
// fixed number of entries; a new kind/address pair takes the oldest one (its
// count is written first, so no count is lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nb::netmod {

// How long records of one kind from one address are counted instead of
// written.
inline constexpr int64_t kReportIntervalMs = 10000;
// Kind/address pairs counted at once.
inline constexpr size_t kReportTableSize = 128;
// Room for a dotted IPv4 address and its terminator.
inline constexpr size_t kReportAddressSize = 16;

struct ReportCount {
  uint32_t site = 0;
  char address[kReportAddressSize] = {};  // "" for reports without a peer
  int64_t window_start_ms = 0;            // monotonic; the first record's time
  uint32_t suppressed = 0;                // records counted, not written
  bool used = false;
};

// A count that is due to be written: `count` records of `site` from `address`
// were not written one by one.
struct ReportSummary {
  uint32_t site = 0;
  char address[kReportAddressSize] = {};
  uint32_t count = 0;
};

struct ReportTable {
  ReportCount entries[kReportTableSize];
};

// One record of `site` from `address` at monotonic time `now_ms`. Returns 1
// when it is to be written, 0 when it was only counted. A count that has
// become due (the pair's previous interval, or the evicted pair's) is put in
// `*due` (count 0 = nothing due); it belongs before the record.
int AdmitReport(ReportTable* table, uint32_t site, std::string_view address, int64_t now_ms,
                ReportSummary* due);

// Ends every interval that is over by `now_ms` and frees its entry. Fills
// `out` (room for `cap`) with the counts due and returns how many.
// A `now_ms` of INT64_MAX ends them all (at stop).
size_t ExpireReports(ReportTable* table, int64_t now_ms, ReportSummary* out, size_t cap);

}  // namespace nb::netmod
