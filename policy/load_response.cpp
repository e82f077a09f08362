// Sections Response\Status and Response\Content: what the back end's answers
// are checked against. Plain values come from the policy table's bindings;
// the status, suffix and keyword lists are read here.
#include "common/text_util.h"
#include "policy/load_internal.h"

namespace nb::policy::load {

int LoadResponseStatus(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Response\\Status";
  auto& s = r.response_status;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    // The switch has no field of its own: the list is empty while it is 0.
    uint32_t allowed = 0;
    if (!ReadDw(c, k, "AllowedExceptionStatus", &allowed, 11715)) return kSubFailed;
    if (allowed == 1) {
      std::string text;
      if (!ReadSz(c, k, "ExceptionStatus", &text, 11716)) return kSubFailed;
      s.count = 0;
      for (std::string_view item : SplitTerminatedList(text, ',')) {
        if (s.count >= kStatusCodeMax) break;
        const std::string z(item);
        const int v = DecimalValue(z.c_str());
        if (z.empty() || v < 0) {
          Fail(c, 11717, ValuePath(c, k, "ExceptionStatus") + ": bad status code " + z);
          continue;
        }
        s.codes[s.count++] = v;
      }
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadResponseContent(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Response\\Content";
  auto& s = r.response_content;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    if (s.limit_file_suffixes == 1) {
      std::string text;
      if (!ReadSz(c, k, "FileSuffixes", &text, 11736)) return kSubFailed;
      const auto items = SplitTerminatedList(text, '|');
      s.suffix_count = CopyToSlots(items, &s.suffixes[0][0], kSuffixSize, kSuffixMax);
    }
    if (!LoadKeywords(c, k, "ResponseContent_KW", &s.keywords, 11737, 11738)) return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
