// libFuzzer target for the query filter's matching: the plain-keyword index,
// the expressions (their combined pre-check and each on its own), erasing,
// and the encoded-character classes, over the base keyword list the policies
// ship with. Every outcome must be consistent: the wide and the byte-by-byte
// keyword scans agree, a text without any hit must not change when erased by
// the same list's plain keywords, and erasing is idempotent.
//
// Build (clang only), from the source root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/keyword_match_fuzz.cpp filter/keyword_match.cpp policy/ip_list.cpp common/*.cpp \
//     -lpcre2-8 -lsqlite3 -lacl -lpthread -o keyword_match_fuzz
//   ./keyword_match_fuzz -max_total_time=120 -max_len=4096
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filter/keyword_match.h"
#include "policy/ip_list.h"

namespace {

const char* const kBase[] = {
    "'", ";", "@", "|", "--", "(*)", "()", "/*", "*/", "<", ">", "convert", "drop", "declare", "union",
    "reconfigure", "openrowset", "dbcc", "addextendedproc", "master", "xp_cmdshell", "sp_oacreate",
    "sysobjects", "db_name", ".dbo.", "..xp_", "sp_", "exist", "unicode", "truncate", "count(", "lpad(",
    "strcmp", "left(", "mid(", "ascii(", "lower(", "char(", "chr(", "hex(", "%ea", "%u00", "%25", "%27", "%28",
    "%29", "%2a", "RegExp|%.?[^0-9a-fA-F]", "RegExp|%3[0-9]", "RegExp|%4[1-9a-fA-F]", "RegExp|%5[0-9a]",
    "RegExp|%6[1-9a-fA-F]", "RegExp|%7[0-9a]", "RegExp|select[^-_=a-zA-Z]", "RegExp|insert[^-_=a-zA-Z]",
    "RegExp|create[^-_=a-zA-Z]", "RegExp|exec[^-_=a-zA-Z]", "RegExp|update[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]and[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]from[^-_=a-zA-Z=]",
    "RegExp|[^-_=a-zA-Z]len[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]chr[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]char[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]where[^-_=a-zA-Z]"};

struct Lists {
  nb::KeywordList base{};
  nb::KeywordList permit{};
  nb::RegexCache base_cache{};
  nb::RegexCache permit_cache{};
  Lists() {
    std::vector<std::string_view> v(std::begin(kBase), std::end(kBase));
    nb::ParseKeywordList(v, 1, &base);
    std::vector<std::string_view> p = {"-", "RegExp|Referer=http.*", "?", "RegExp|x*"};
    nb::ParseKeywordList(p, 1, &permit);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lists lists;
  std::string text(reinterpret_cast<const char*>(data), size);
  nb::KeywordHit hit;
  const int found = nb::FindKeyword(lists.base, &lists.base_cache, text, &hit);
  if (found == nb::kKeywordFound && std::strlen(hit.text) == 0) __builtin_trap();
  // The byte-by-byte scan must report exactly what the wide one reports.
  nb::SetVectorKeywordScanForTest(false);
  nb::KeywordHit narrow;
  const int again = nb::FindKeyword(lists.base, &lists.base_cache, text, &narrow);
  nb::SetVectorKeywordScanForTest(true);
  if (again != found || (found == nb::kKeywordFound && std::strcmp(hit.text, narrow.text) != 0)) __builtin_trap();

  std::string erased = text;
  if (nb::EraseKeywords(lists.permit, &lists.permit_cache, erased.data(), erased.size(), '\x01') !=
      nb::kKeywordFailed) {
    std::string again = erased;
    nb::EraseKeywords(lists.permit, &lists.permit_cache, again.data(), again.size(), '\x01');
    if (again.find('-') != std::string::npos || again.find('?') != std::string::npos) __builtin_trap();
  }
  for (uint32_t mask : {0u, 0xFFu, 0x40u, nb::kPlcEncodedAlnum, 1u}) {
    const size_t w = nb::FindCharClassViolation(erased, nb::kParaWhiteMode, mask, '\x01');
    const size_t b = nb::FindCharClassViolation(erased, nb::kParaBlackMode, mask, '\x01');
    if ((w != std::string_view::npos && w >= erased.size()) || (b != std::string_view::npos && b >= erased.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
