// Keyword scan speed: FindKeyword over the shipped base keyword list, for a
// short query, a long one and an 8 KB body-like text that hold no keyword,
// with the wide (16 positions at a time) scan and the byte-by-byte one in the
// same run. Prints ns per call and the ratio wide / byte-by-byte.
//
//   build/release/bench/keyword_bench [rounds]      (default 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "filter/keyword_match.h"
#include "policy/ip_list.h"
#include "policy/policy_table.h"

namespace {

// Clean text of `n` bytes: form fields of prose words.
std::string CleanText(size_t n) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "page",
                                 "home", "news", "item", "size", "colour", "red", "blue", "42", "2026"};
  std::string t = "id=12345&lang=en&ref=home";
  unsigned seed = 7;
  while (t.size() < n) {
    seed = seed * 1103515245u + 12345u;
    t += (seed >> 16) % 5 == 0 ? "&f=" : "+";
    t += kWords[(seed >> 8) % (sizeof kWords / sizeof kWords[0])];
  }
  t.resize(n);
  return t;
}

double NsPerCall(nb::policy::KeywordList& list, nb::filter::RegexCache* cache,
                 const std::string& text, int calls) {
  nb::filter::KeywordHit hit;
  const auto t0 = std::chrono::steady_clock::now();
  int found = 0;
  for (int i = 0; i < calls; ++i) found += nb::filter::FindKeyword(list, cache, text, &hit) == nb::filter::kKeywordFound;
  const auto t1 = std::chrono::steady_clock::now();
  if (found != 0) std::fprintf(stderr, "unexpected keyword in the clean text: %s\n", hit.text);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || rounds > 100) {
    std::fprintf(stderr, "rounds must be 1..100\n");
    return 2;
  }
  auto list = std::make_unique<nb::policy::KeywordList>();
  std::memset(list.get(), 0, sizeof *list);
  nb::policy::ParseKeywordList(nb::policy::BaseKeywordList(), 1, list.get());
  nb::filter::RegexCache cache{};
  struct Text {
    const char* name;
    std::string text;
    int calls;
  } texts[] = {{"query 25 B", CleanText(25), 400000},   {"query 64 B", CleanText(64), 200000},
               {"query 128 B", CleanText(128), 100000}, {"query 700 B", CleanText(700), 40000},
               {"body 8 KB", CleanText(8192), 4000}};
  std::printf("%-12s %12s %12s %8s\n", "text", "wide ns", "bytewise ns", "ratio");
  for (const Text& t : texts) {
    double wide = 0, narrow = 0;
    for (int r = 0; r < rounds; ++r) {  // interleaved, best of the rounds
      if (!nb::filter::SetVectorKeywordScanForTest(true)) {
        std::fprintf(stderr, "no wide scan on this CPU\n");
        return 1;
      }
      const double w = NsPerCall(*list, &cache, t.text, t.calls);
      nb::filter::SetVectorKeywordScanForTest(false);
      const double b = NsPerCall(*list, &cache, t.text, t.calls);
      wide = r == 0 || w < wide ? w : wide;
      narrow = r == 0 || b < narrow ? b : narrow;
    }
    std::printf("%-12s %12.1f %12.1f %8.2f\n", t.name, wide, narrow, wide / narrow);
  }
  nb::filter::ReleaseRegexCache(&cache);
  return 0;
}
