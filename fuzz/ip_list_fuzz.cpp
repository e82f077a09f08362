// libFuzzer target: the IP-list parsers of the policy loader. The first byte
// picks the form (a registry string, an .ipl file, or one bound-IP URL entry)
// and the capacities; the rest is the text.
//
// Checked on every input: counts stay within the capacities (slots past them
// are never written), stored addresses are sorted, patterns are
// zero-terminated, trimmed and hold no separator, ranges run upwards; and
// what a list parsed to, written out again in the registry form, parses
// without a bad entry to the same addresses and patterns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/ip_list.h"

#include "fuzz/fuzz_support.h"

namespace {

// Reports of bad entries go to a file record; this keeps them off the
// machine's debug channel.
constexpr const char* kErrorLog = "/dev/null";
constexpr size_t kMaxAddrs = 24;
constexpr size_t kMaxPatterns = 12;
constexpr uint32_t kGuard = 0xA5A5A5A5u;

using nb::fuzz::Check;

std::string_view FixedText(const char (&slot)[nb::policy::kIpPatternSize]) {
  Check(std::memchr(slot, '\0', sizeof slot) != nullptr);
  return std::string_view(slot);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return buf;
}

struct Parsed {
  uint32_t addrs[kMaxAddrs + 1];  // one guard cell past the capacity
  char patterns[kMaxPatterns + 1][nb::policy::kIpPatternSize];
  nb::policy::IpListSink sink;
  uint32_t bad = 0;

  Parsed(std::string_view text, nb::policy::IpTextForm form, size_t addr_cap, size_t pat_cap) {
    std::fill(std::begin(addrs), std::end(addrs), kGuard);
    std::memset(patterns, 0x5A, sizeof patterns);
    sink.addrs = std::span<uint32_t>(addrs, addr_cap);
    sink.patterns = std::span<char[nb::policy::kIpPatternSize]>(patterns, pat_cap);
    bad = nb::policy::ParseIpList(text, form, &sink, kErrorLog, 11999);
    Check(sink.addr_count <= addr_cap && sink.pattern_count <= pat_cap);
    for (size_t i = addr_cap; i <= kMaxAddrs; ++i) Check(addrs[i] == kGuard);
    for (size_t i = pat_cap; i <= kMaxPatterns; ++i) Check(static_cast<uint8_t>(patterns[i][0]) == 0x5A);
    Check(std::is_sorted(addrs, addrs + sink.addr_count));
    for (uint32_t i = 0; i < sink.pattern_count; ++i) {
      const std::string_view p = FixedText(patterns[i]);
      Check(p.find_first_of(",*") == std::string_view::npos);
      if (form == nb::policy::IpTextForm::kFile)
        Check(p.find_first_of("\r\n") == std::string_view::npos);
      Check(p.empty() || (p.front() != ' ' && p.front() != '\t'));
    }
  }
};

void IpList(std::string_view text, nb::policy::IpTextForm form, size_t addr_cap, size_t pat_cap) {
  const Parsed first(text, form, addr_cap, pat_cap);
  // Written out as the registry holds a list and parsed again.
  std::string canon;
  for (uint32_t i = 0; i < first.sink.addr_count; ++i) canon += Dotted(first.addrs[i]) + ",";
  for (uint32_t i = 0; i < first.sink.pattern_count; ++i) {
    const std::string_view p = Trim(FixedText(first.patterns[i]));
    if (!p.empty()) canon += std::string(p) + "*,";
  }
  const Parsed second(canon, nb::policy::IpTextForm::kRegistry, addr_cap, pat_cap);
  Check(second.bad == 0);
  Check(std::equal(first.addrs, first.addrs + first.sink.addr_count, second.addrs,
                   second.addrs + second.sink.addr_count));
  uint32_t j = 0;
  for (uint32_t i = 0; i < first.sink.pattern_count; ++i) {
    const std::string_view p = Trim(FixedText(first.patterns[i]));
    if (p.empty()) continue;
    Check(j < second.sink.pattern_count && FixedText(second.patterns[j++]) == p);
  }
  Check(j == second.sink.pattern_count);
}

void BindIpUrl(std::string_view text) {
  // An entry is one string of a multi-string value: it holds no zero.
  text = text.substr(0, text.find('\0'));
  nb::policy::BindIpUrlEntry e;
  if (!nb::policy::ParseBindIpUrlEntry(text, &e, kErrorLog, 11999)) {
    Check(text.find('|') == std::string_view::npos);
    return;
  }
  Check(e.addr_count <= nb::policy::kBindIpPerEntryMax &&
        e.range_count <= nb::policy::kBindIpPerEntryMax &&
        e.pattern_count <= nb::policy::kBindIpPerEntryMax);
  Check(std::is_sorted(e.addrs, e.addrs + e.addr_count));
  for (uint32_t i = 0; i < e.range_count; ++i) Check(e.ranges[i].first <= e.ranges[i].last);
  for (uint32_t i = 0; i < e.pattern_count; ++i) {
    const std::string_view p = FixedText(e.patterns[i]);
    Check(!p.empty() && p.find_first_of(",*|") == std::string_view::npos);
  }
  Check(std::memchr(e.url, '\0', sizeof e.url) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small capacities as well as the full ones, so the limits are reached.
  const size_t addr_cap = (data[0] & 0x04) != 0 ? 3 : kMaxAddrs;
  const size_t pat_cap = (data[0] & 0x08) != 0 ? 2 : kMaxPatterns;
  switch (data[0] % 4) {
    case 0:
      IpList(text, nb::policy::IpTextForm::kRegistry, addr_cap, pat_cap);
      break;
    case 1:
      IpList(text, nb::policy::IpTextForm::kFile, addr_cap, pat_cap);
      break;
    case 2:
      BindIpUrl(text);
      break;
    default: {
      // Any address written in dotted form parses back to itself.
      uint32_t a = 0;
      for (size_t i = 0; i < 4 && i < text.size(); ++i) a = (a << 8) | static_cast<uint8_t>(text[i]);
      uint32_t back = 0;
      Check(nb::policy::ParseIpv4(Dotted(a), &back) == 1 && back == a);
      if (nb::policy::ParseIpv4(text, &back) == 1) Check(text.size() >= 7 && text.size() <= 15);
      break;
    }
  }
  return 0;
}
