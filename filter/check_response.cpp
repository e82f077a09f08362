// What the site sends back: error statuses that are not explicitly allowed
// are hidden behind the block page, and prohibited words in the outgoing
// data either block the response or are blanked out of it.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/diag.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"
#include "filter/keyword_match.h"

namespace nb::filter {

using policy::kActionReplace;
using policy::kStatusCodeMax;
using policy::kSuffixMax;
using policy::kSuffixSize;
using policy::ResponseContentPolicy;
using policy::ResponseStatusPolicy;
namespace {

constexpr char kContentReason[] = "HTTP return content that contains at least one prohibited keywords:";

// Whether the response to `path` is searched at all: with the suffix limit
// on, only paths without an extension or with a listed one. 1, 0, or -1 for
// a damaged list (reported).
int SuffixInspected(const ResponseContentPolicy& sec, const char* path) {
  if (sec.limit_file_suffixes != 1) return 1;
  const uint32_t count = __atomic_load_n(&sec.suffix_count, __ATOMIC_ACQUIRE);
  if (count > kSuffixMax) {
    ReportError(42201, kReportDebug, nullptr, "Response\\Content suffix count");
    return -1;
  }
  if (path == nullptr) return 1;
  const std::string_view p(path);
  const size_t slash = p.find_last_of("/\\");
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = p.find_last_of('.');
  if (dot == std::string_view::npos || dot < start) return 1;
  const std::string_view ext = p.substr(dot + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const char* s = sec.suffixes[i];
    const size_t n = strnlen(s, kSuffixSize);
    if (n != 0 && n < kSuffixSize && n == ext.size() && strncasecmp(s, ext.data(), n) == 0) return 1;
  }
  return 0;
}

// kActionReplace: the words are blanked out of the data the client receives
// and the response goes on.
int ReplaceWords(RequestContext* ctx, const ResponseContentPolicy& sec, HTTP_FILTER_RAW_DATA* raw) {
  const size_t length = raw->cbInData;
  RegexCache* cache = &ctx->state->regex[kCacheResponseContent];
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    ReportError(42202, kReportDebug, nullptr, "response chunk copy");
    return InternalErrorVerdict(ctx);
  }
  std::memcpy(copy, raw->pvInData, length);
  copy[length] = '\0';
  const int rc = EraseKeywords(sec.keywords, cache, copy, length, ' ');
  if (rc != kKeywordFound) {
    std::free(copy);
    if (rc == kKeywordNone) return kVerdictGoOn;
    ReportError(42203, kReportDebug, nullptr, "Response\\Content");
    return InternalErrorVerdict(ctx);
  }
  // The log names a word that was blanked: the first the list finds in the
  // data as it came from the server.
  KeywordHit hit{};
  if (FindKeyword(sec.keywords, cache, std::string_view(static_cast<const char*>(raw->pvInData), length), &hit) !=
      kKeywordFound) {
    hit.text[0] = '\0';
  }
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  void* out = pfc != nullptr && pfc->AllocMem != nullptr ? pfc->AllocMem(pfc, static_cast<DWORD>(length), 0) : nullptr;
  if (out == nullptr) {
    std::free(copy);
    ReportError(42204, kReportDebug, nullptr, "AllocMem for the replaced chunk");
    return InternalErrorVerdict(ctx);
  }
  std::memcpy(out, copy, length);
  std::free(copy);
  raw->pvInData = out;
  raw->cbInData = static_cast<DWORD>(length);
  raw->cbInBuffer = static_cast<DWORD>(length);
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, kContentReason, BlockLine::kKeyword, hit.text));
}

}  // namespace

int CheckResponseStatus(RequestContext* ctx) {
  const ResponseStatusPolicy& sec = ctx->policy->response_status;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  if (ctx->notification_type != SF_NOTIFY_SEND_RESPONSE || ctx->notification == nullptr) return kVerdictGoOn;
  const DWORD status = static_cast<const HTTP_FILTER_SEND_RESPONSE*>(ctx->notification)->HttpStatus;
  if (status < kResponseStatusFirstChecked) return kVerdictGoOn;
  const uint32_t count = __atomic_load_n(&sec.count, __ATOMIC_ACQUIRE);
  if (count > kStatusCodeMax) {
    ReportError(42210, kReportDebug, nullptr, "Response\\Status count");
    return InternalErrorVerdict(ctx);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (sec.codes[i] >= 0 && static_cast<DWORD>(sec.codes[i]) == status) return kVerdictGoOn;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(status));
  return BlockVerdict(
      BlockRequest(ctx, &sec.hdr, "Abnormal HTTP status code:", BlockLine::kStatus, text));
}

int CheckResponseContent(RequestContext* ctx) {
  const ResponseContentPolicy& sec = ctx->policy->response_content;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  if (ctx->notification_type != SF_NOTIFY_SEND_RAW_DATA || ctx->notification == nullptr) return kVerdictGoOn;
  auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(ctx->notification);
  const int inspected = SuffixInspected(sec, ctx->url);
  if (inspected < 0) return InternalErrorVerdict(ctx);
  if (inspected == 0 || raw->cbInData == 0 || raw->pvInData == nullptr) return kVerdictGoOn;
  if (ctx->state == nullptr) {
    ReportError(42211, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }
  if (sec.hdr.action == kActionReplace) return ReplaceWords(ctx, sec, raw);
  KeywordHit hit;
  const int rc = FindKeyword(sec.keywords, &ctx->state->regex[kCacheResponseContent],
                             std::string_view(static_cast<const char*>(raw->pvInData), raw->cbInData), &hit);
  if (rc == kKeywordFailed) {
    ReportError(42212, kReportDebug, nullptr, "Response\\Content");
    return InternalErrorVerdict(ctx);
  }
  if (rc == kKeywordNone) return kVerdictGoOn;
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, kContentReason, BlockLine::kKeyword, hit.text));
}

}  // namespace nb::filter
