// Section AttackDetection: the switches, action and sensitivity come from the
// policy table's bindings (into the policy's AttackDetectionPolicy, which
// travels in the set's addendum); the exclusion list is read here.
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/diag.h"
#include "common/text_util.h"
#include "policy/attack_list.h"
#include "policy/load_internal.h"

namespace nb::policy {
namespace {

// Strips only spaces and tabs from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cap on the error records written per exclusion list before the rest are only counted.
constexpr uint32_t kMaxReports = 16;

}  // namespace

// Names are compared without case, and empty table names are skipped. The index returned is the
// entry's bit in AttackExclusion::detectors.
int AttackDetectorSlot(std::string_view name) {
  for (uint32_t i = 0; i < kAttackDetectorSlots; ++i) {
    const std::string_view n = kAttackDetectorNames[i];
    if (!n.empty() && EqualsNoCase(n, name)) return static_cast<int>(i);
  }
  return -1;
}

// Trace: "sqli,xss | q | /search" splits at '|' into three trimmed fields, sets the detector bits
// of both names, stores "q" as input and "/search" as prefix. A fourth field is refused before it
// is stored. "*" sets all 32 bits.
std::string ParseAttackExclusion(std::string_view entry, AttackExclusion* out) {
  std::memset(out, 0, sizeof *out);
  std::string_view fields[3];
  size_t n = 0;
  size_t pos = 0;
  for (;;) {
    const size_t bar = entry.find('|', pos);
    if (n == 3) return "more than three fields";
    fields[n++] = Trim(entry.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  if (n < 2) return "no input (detector|input[|/url-prefix])";
  if (fields[0] == "*") {
    out->detectors = 0xFFFFFFFFu;
  } else {
    std::string_view list = fields[0];
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view name = Trim(list.substr(0, comma));
      if (name.empty()) return "empty detector name";
      const int slot = AttackDetectorSlot(name);
      if (slot < 0) return "unknown detector \"" + std::string(name.substr(0, 40)) + "\"";
      out->detectors |= 1u << slot;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
      // A trailing comma, as in "sqli,", is an empty name.
      if (Trim(list).empty()) return "empty detector name";
    }
    if (out->detectors == 0) return "no detector";
  }
  if (fields[1].empty()) return "empty input";
  // Together with the memset, the length checks leave a zero terminator after the copied input and
  // prefix.
  if (fields[1].size() >= kAttackInputSize) return "input longer than " + std::to_string(kAttackInputSize - 1) + " characters";
  if (n == 3 && !fields[2].empty()) {
    if (fields[2].front() != '/') return "URL prefix not starting with /";
    if (fields[2].size() >= kAttackUrlPrefixSize) {
      return "URL prefix longer than " + std::to_string(kAttackUrlPrefixSize - 1) + " characters";
    }
    std::memcpy(out->url_prefix, fields[2].data(), fields[2].size());
  }
  std::memcpy(out->input, fields[1].data(), fields[1].size());
  return "";
}

// Blank entries are skipped silently. Every other entry left out is counted in left, which is
// returned, though only the first kMaxReports are written.
uint32_t ParseAttackExclusions(std::span<const std::string_view> entries, AttackDetectionPolicy* out,
                               const ListReport& report) {
  uint32_t left = 0;
  auto leave = [&](const std::string& why, std::string_view entry) {
    if (left++ >= kMaxReports) return;
    std::string text(report.list.empty() ? std::string_view("list") : report.list);
    text += ": " + why + ", not loaded: " + std::string(entry.substr(0, 200));
    ReportError(report.site_code, report.error_log != nullptr ? kReportFileRecord : kReportDebug,
                report.error_log, text.c_str());
    if (report.problems != nullptr) report.problems->Add(text);
  };
  uint32_t count = 0;
  for (std::string_view e : entries) {
    if (Trim(e).empty()) continue;
    AttackExclusion x;
    const std::string why = ParseAttackExclusion(e, &x);
    if (!why.empty()) {
      leave(why, e);
    } else if (count >= kAttackExclusionMax) {
      leave("list full (" + std::to_string(kAttackExclusionMax) + " exclusions)", e);
    } else {
      out->exclusions[count++] = x;
    }
  }
  if (left > kMaxReports) {
    std::string text(report.list.empty() ? std::string_view("list") : report.list);
    text += ": " + std::to_string(left - kMaxReports) + " more entries left out";
    ReportError(report.site_code, report.error_log != nullptr ? kReportFileRecord : kReportDebug,
                report.error_log, text.c_str());
    if (report.problems != nullptr) report.problems->Add(text);
  }
  // The count is set only after the entries have been written.
  load::Publish(out->exclusion_count, count);
  return left;
}

namespace load {

int LoadAttackDetection(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "AttackDetection";
  AttackDetectionPolicy& s = *c.attack;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    // Added after installations existed: a tree without the list has none.
    errno = 0;
    // The list is read when the value exists or when the probe failed for any reason other than a
    // missing value.
    if (RegReadValue(KeyOf(c, k), "Exclusions", nullptr) == 1 || errno != ENOENT) {
      RegValue raw;
      std::vector<std::string_view> e;
      if (!ReadMulti(c, k, "Exclusions", &raw, &e, 11907)) return kSubFailed;
      const ListOf list(c, k, "Exclusions", 11908);
      ParseAttackExclusions(e, &s, list.report);
    }
  }
  // loaded is set only when every step before it has succeeded.
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace load
}  // namespace nb::policy
