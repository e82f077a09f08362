// libFuzzer target for the attack detectors: any input must be read to its
// end without a crash or a read past it, a reported fragment must lie
// inside the input, a detection must name its rule and say why, and the
// fingerprints must stay within their bound. The protocol detector's
// header entry point gets the input split at its first ':' as name and
// value.
//
// Built by the fuzz preset (fuzz/CMakeLists.txt); scripts/fuzz-smoke runs it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "filter/detect/cmdi.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/ldap.h"
#include "filter/detect/protocol.h"
#include "filter/detect/rfi.h"
#include "filter/detect/scanner.h"
#include "filter/detect/session.h"
#include "filter/detect/sqli.h"
#include "filter/detect/traversal.h"
#include "filter/detect/xss.h"
#include "fuzz/fuzz_support.h"

namespace {

void CheckResult(const nb::detect::DetectResult& r, size_t size) {
  nb::fuzz::Check(static_cast<size_t>(r.offset) + r.length <= size);
  nb::fuzz::Check(r.detected == !r.rule.empty());
  nb::fuzz::Check(r.detected == !r.why.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (int level = 1; level <= 3; ++level) {
    const nb::detect::SqliResult s = nb::detect::DetectSqli(in, level);
    nb::fuzz::Check(static_cast<size_t>(s.offset) + s.length <= size);
    nb::fuzz::Check(s.detected == !s.rule.empty());
    nb::fuzz::Check(s.detected == !s.why.empty());
    nb::fuzz::Check(std::strlen(s.fingerprint) <= nb::detect::kSqliMaxTokens);
  }
  for (auto context : {nb::detect::SqlContext::kBare, nb::detect::SqlContext::kSingleQuote,
                       nb::detect::SqlContext::kDoubleQuote, nb::detect::SqlContext::kBacktick}) {
    char fp[nb::detect::kSqliMaxTokens + 1];
    const uint32_t n = nb::detect::SqliFingerprint(in, context, fp);
    nb::fuzz::Check(n <= nb::detect::kSqliMaxTokens && std::strlen(fp) == n);
  }

  const nb::detect::XssResult x = nb::detect::DetectXss(in);
  nb::fuzz::Check(static_cast<size_t>(x.offset) + x.length <= size);
  nb::fuzz::Check(x.detected == (x.rule != nb::detect::XssRule::kNone));
  nb::fuzz::Check(x.detected == !x.name.empty());

  CheckResult(nb::detect::DetectCmdi(in), size);
  CheckResult(nb::detect::DetectTraversal(in), size);
  CheckResult(nb::detect::DetectRfi(in), size);
  CheckResult(nb::detect::DetectCodeInjection(in), size);
  CheckResult(nb::detect::DetectProtocol(in), size);
  CheckResult(nb::detect::DetectProtocolRaw(in), size);
  const size_t colon = in.find(':');
  const std::string_view name = in.substr(0, colon == std::string_view::npos ? 0 : colon);
  const std::string_view value = colon == std::string_view::npos ? in : in.substr(colon + 1);
  const nb::detect::ProtocolResult h = nb::detect::DetectProtocolHeader(name, value);
  CheckResult(h, h.rule == "header-name" ? name.size() : value.size());

  for (int level = 1; level <= 3; ++level) {
    CheckResult(nb::detect::DetectLdap(in, level), size);
    CheckResult(nb::detect::DetectScannerPath(in, level), size);
  }
  CheckResult(nb::detect::DetectScannerAgent(in), size);
  CheckResult(nb::detect::DetectScannerHeader(in), size);
  // The session check gets the input cut in four at its first three
  // newlines: path, query, Host, Referer.
  std::string_view parts[4];
  std::string_view rest = in;
  for (int k = 0; k < 4; ++k) {
    const size_t nl = k < 3 ? rest.find('\n') : std::string_view::npos;
    parts[k] = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  for (int level = 1; level <= 3; ++level) {
    const nb::detect::SessionResult s3 =
        nb::detect::DetectSessionFixation({parts[0], parts[1], parts[2], parts[3]}, level);
    CheckResult(s3.hit, s3.in_path ? parts[0].size() : parts[1].size());
    nb::fuzz::Check(!s3.hit.detected || !s3.name.empty());
  }
  // Every header grammar on the whole input, the strictest level.
  for (std::string_view header : {"Content-Type", "Range", "Request-Range", "Accept", "Accept-Charset", "Connection",
                                  "Cache-Control", "Content-Disposition", "X-Up-Devcap-Post-Charset"}) {
    CheckResult(nb::detect::DetectProtocolHeader(header, in, 3), size);
  }
  CheckResult(nb::detect::DetectContentType(in, 3, true), size);
  CheckResult(nb::detect::DetectProtocol(in, 3, false), size);
  CheckResult(nb::detect::DetectProtocolRaw(in, 3), size);
  CheckResult(nb::detect::DetectProtocolPath(in, 3), size);
  CheckResult(nb::detect::DetectBreakInName(in, true), size);
  // The request's shape: the input's lines as method, target, then headers.
  nb::detect::RequestFacts facts;
  rest = in;
  for (int line = 0; !rest.empty(); ++line) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view text = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line == 0) facts.method = text;
    if (line == 1) facts.target = text;
    const size_t c = text.find(':');
    if (line > 1 && c != std::string_view::npos) nb::detect::NoteRequestHeader(text.substr(0, c), text.substr(c + 1), &facts);
  }
  facts.version = (size & 1) != 0 ? "HTTP/1.0" : "HTTP/1.1";
  for (int level = 1; level <= 3; ++level) {
    const nb::detect::RequestShapeResult r = nb::detect::DetectProtocolRequest(facts, level);
    CheckResult(r.result, r.text.size());
    nb::fuzz::Check(!r.result.detected || r.text.data() == nullptr ||
                    (r.text.data() >= in.data() && r.text.data() + r.text.size() <= in.data() + size) ||
                    r.text.empty());
  }
  return 0;
}
