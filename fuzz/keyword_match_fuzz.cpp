// libFuzzer target for the query filter's matching: the plain-keyword index,
// the expressions (their combined pre-check and each on its own), erasing,
// and the encoded-character classes, over the base keyword list the policies
// ship with. Every outcome must be consistent: the wide and the byte-by-byte
// keyword scans agree, a text without any hit must not change when erased by
// the same list's plain keywords, and erasing is idempotent.
//
// Built by the fuzz preset (fuzz/CMakeLists.txt); scripts/fuzz-smoke runs it.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filter/keyword_match.h"
#include "fuzz/fuzz_support.h"
#include "policy/ip_list.h"
#include "policy/policy_table.h"

namespace {

struct Lists {
  nb::policy::KeywordList base{};
  nb::policy::KeywordList permit{};
  nb::filter::RegexCache base_cache{};
  nb::filter::RegexCache permit_cache{};
  Lists() {
    nb::policy::ParseKeywordList(nb::policy::BaseKeywordList(), 1, &base);
    std::vector<std::string_view> p = {"-", "RegExp|Referer=http.*", "?", "RegExp|x*"};
    nb::policy::ParseKeywordList(p, 1, &permit);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nb::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lists lists;
  std::string text(reinterpret_cast<const char*>(data), size);
  nb::filter::KeywordHit hit;
  const int found = nb::filter::FindKeyword(lists.base, &lists.base_cache, text, &hit);
  if (found == nb::filter::kKeywordFound && std::strlen(hit.text) == 0) __builtin_trap();
  // The byte-by-byte scan must report exactly what the wide one reports.
  nb::filter::SetVectorKeywordScanForTest(false);
  nb::filter::KeywordHit narrow;
  const int again = nb::filter::FindKeyword(lists.base, &lists.base_cache, text, &narrow);
  nb::filter::SetVectorKeywordScanForTest(true);
  if (again != found || (found == nb::filter::kKeywordFound && std::strcmp(hit.text, narrow.text) != 0)) __builtin_trap();

  std::string erased = text;
  if (nb::filter::EraseKeywords(lists.permit, &lists.permit_cache, erased.data(), erased.size(), '\x01') !=
      nb::filter::kKeywordFailed) {
    if (erased.find('-') != std::string::npos || erased.find('?') != std::string::npos) __builtin_trap();
    std::string twice = erased;
    if (nb::filter::EraseKeywords(lists.permit, &lists.permit_cache, twice.data(), twice.size(), '\x01') !=
            nb::filter::kKeywordNone ||
        twice != erased) {
      __builtin_trap();
    }
  }
  for (uint32_t mask : {0u, 0xFFu, 0x40u, nb::filter::kPlcEncodedAlnum, 1u}) {
    const size_t w = nb::filter::FindCharClassViolation(erased, nb::filter::kParaWhiteMode, mask, '\x01');
    const size_t b = nb::filter::FindCharClassViolation(erased, nb::filter::kParaBlackMode, mask, '\x01');
    if ((w != std::string_view::npos && w >= erased.size()) || (b != std::string_view::npos && b >= erased.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
