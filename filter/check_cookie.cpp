// The keywords a client's cookie must not carry (header phase).
#include <cerrno>
#include <string_view>

#include "common/diag.h"
#include "filter/block.h"
#include "filter/check_util.h"
#include "filter/checks.h"
#include "filter/keyword_match.h"

namespace nb::filter {

using policy::CookiesPolicy;

// Reads the cookie in two calls, first asking only for its size and then fetching into a buffer
// from the host's AllocMem, and blocks the request when the section's keywords occur in it.
int CheckCookie(RequestContext* ctx) {
  const CookiesPolicy& sec = ctx->policy->cookies;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr || pfc->GetServerVariable == nullptr) return kVerdictGoOn;
  char name[] = "HTTP_COOKIE";
  DWORD size = 0;
  if (pfc->GetServerVariable(pfc, name, nullptr, &size)) return kVerdictGoOn;  // empty
  if (errno == ERROR_INVALID_INDEX) return kVerdictGoOn;                      // no cookie
  char* cookie = nullptr;
  // Allocates only when the probe reports an insufficient buffer with a nonzero size; any other
  // error leaves `cookie` null and is reported below.
  if (errno == ERROR_INSUFFICIENT_BUFFER && size != 0 && pfc->AllocMem != nullptr) {
    cookie = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
  }
  if (cookie == nullptr || !pfc->GetServerVariable(pfc, name, cookie, &size) || size == 0) {
    ReportError(42120, kReportDebug, nullptr, "HTTP_COOKIE");
    return InternalErrorVerdict(ctx);
  }
  // `size` includes the terminator, so for size 12 byte 11 is forced to zero, which bounds the
  // string_view even if the host left no terminator.
  cookie[size - 1] = '\0';
  if (ctx->state == nullptr) {
    ReportError(42121, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }
  KeywordHit hit;
  // Uses the state record's cookie cache across requests.
  const int rc = FindKeyword(sec.keywords, &ctx->state->regex[kCacheCookies], std::string_view(cookie), &hit);
  if (rc == kKeywordFailed) {
    ReportError(42122, kReportDebug, nullptr, "COOKIES");
    return InternalErrorVerdict(ctx);
  }
  if (rc == kKeywordNone) return kVerdictGoOn;
  DebugOutput("KTF-Alert-Cookie-Illegal");
  ReportError(42123, kReportDebugHeading, nullptr, cookie);
  return BlockVerdict(
      BlockRequest(ctx, &sec.hdr, "COOKIE contains a banned keyword:", BlockLine::kKeyword, hit.text));
}

}  // namespace nb::filter
