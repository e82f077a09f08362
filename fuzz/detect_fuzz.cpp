// libFuzzer target for the attack detectors: any input must be read to its
// end without a crash or a read past it, a reported fragment must lie
// inside the input, a detection must name its rule, and the fingerprints
// must stay within their bound.
//
// Built by the fuzz preset (fuzz/CMakeLists.txt); scripts/fuzz-smoke runs it.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "filter/detect/sqli.h"
#include "filter/detect/xss.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const nb::detect::SqliResult s = nb::detect::DetectSqli(in);
  nb::fuzz::Check(static_cast<size_t>(s.offset) + s.length <= size);
  nb::fuzz::Check(s.detected == !s.rule.empty());
  nb::fuzz::Check(std::strlen(s.fingerprint) <= nb::detect::kSqliMaxTokens);
  for (auto context : {nb::detect::SqlContext::kBare, nb::detect::SqlContext::kSingleQuote,
                       nb::detect::SqlContext::kDoubleQuote}) {
    char fp[nb::detect::kSqliMaxTokens + 1];
    const uint32_t n = nb::detect::SqliFingerprint(in, context, fp);
    nb::fuzz::Check(n <= nb::detect::kSqliMaxTokens && std::strlen(fp) == n);
  }

  const nb::detect::XssResult x = nb::detect::DetectXss(in);
  nb::fuzz::Check(static_cast<size_t>(x.offset) + x.length <= size);
  nb::fuzz::Check(x.detected == (x.rule != nb::detect::XssRule::kNone));
  nb::fuzz::Check(x.detected == !x.name.empty());
  return 0;
}
