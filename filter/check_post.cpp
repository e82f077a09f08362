// POST and PUT requests: which paths may receive them (in the header phase)
// and the keywords of their body (in the wildcard extension, the only place
// that sees the body).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/text_util.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"
#include "filter/keyword_match.h"

namespace nb::filter {

using policy::BodyContentPolicy;
using policy::kKindPost;
using policy::kKindPut;
using policy::kMethodUrlMax;
using policy::kUrlWidth;
using policy::MethodUrlPolicy;
using policy::PostPrivilegeUrlPolicy;
using policy::UrlList;
using policy::UrlListEntry;
namespace {

const char* KindMethod(int32_t kind) { return kind == kKindPut ? "PUT" : "POST"; }

// 1 when entry `i` of a list of `width`-byte prefixes is a folded prefix of
// `text`; a damaged entry (no terminator) never matches.
bool ListPrefixes(const UrlList& list, uint32_t count, uint32_t width, const char* text) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = UrlListEntry(list, width, i);
    if (e != nullptr && std::memchr(e, '\0', width) != nullptr && FoldedPrefix(e, text) == 1) return true;
  }
  return false;
}

int CheckMethodUrl(RequestContext* ctx, const MethodUrlPolicy& sec, uint32_t site_code) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  if (strcasecmp(ctx->method, KindMethod(sec.kind)) != 0) return kVerdictGoOn;
  const uint32_t count = __atomic_load_n(&sec.urls.count, __ATOMIC_ACQUIRE);
  if (count > kMethodUrlMax) {
    ReportError(site_code, kReportDebug, nullptr, sec.kind == kKindPut ? "PUT\\URL count" : "POST\\URL count");
    return InternalErrorVerdict(ctx);
  }
  if (ctx->url != nullptr && ListPrefixes(sec.urls, count, kUrlWidth, ctx->url)) return kVerdictGoOn;
  return BlockVerdict(
      BlockRequest(ctx, &sec.hdr, "The URL is not allowed to POST/PUT requests!", BlockLine::kIp, nullptr));
}

// Appends the inspected body to the debug file when, and only when, the file
// already exists: an operator switches the trace on by creating the file and
// off by deleting it, so the filter must never create it.
void TraceToDebugFile(const char* debug_file, const char* text, size_t length) {
  if (std::memchr(debug_file, '\0', kUrlWidth) == nullptr || debug_file[0] == '\0') return;
  const std::string path = HostPath(debug_file);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ReportError(42101, kReportDebug, nullptr, path.c_str());
    return;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ReportError(42102, kReportDebug, nullptr, path.c_str());
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

int CheckBody(RequestContext* ctx, const BodyContentPolicy& sec) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const EXTENSION_CONTROL_BLOCK* ecb = ctx->is_extension != 0 ? ctx->extension_block : nullptr;
  if (ecb == nullptr || ecb->cbAvailable == 0 || ecb->lpbData == nullptr) return kVerdictGoOn;
  if (strcasecmp(ctx->method, KindMethod(sec.kind)) != 0) return kVerdictGoOn;
  if (sec.kind == kKindPost) {
    const PostPrivilegeUrlPolicy& priv = ctx->policy->post_privilege_url;
    if (priv.loaded != 0 && priv.enabled != 0) {
      const uint32_t count = __atomic_load_n(&priv.urls.count, __ATOMIC_ACQUIRE);
      if (count > kMethodUrlMax) {
        ReportError(42103, kReportDebug, nullptr, "POST\\PrivilegeURL count");
        return InternalErrorVerdict(ctx);
      }
      const char* served = count != 0 ? ServedUrl(ctx) : nullptr;
      if (served != nullptr && ListPrefixes(priv.urls, count, kUrlWidth, served)) return kVerdictGoOn;
    }
  }
  if (ctx->state == nullptr) {
    ReportError(42104, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }

  // Only what the server has already read is judged; zero bytes become 0x01
  // so that the whole part is one text.
  const size_t length = ecb->cbAvailable;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    ReportError(42105, kReportDebug, nullptr, "body copy");
    return InternalErrorVerdict(ctx);
  }
  std::memcpy(copy, ecb->lpbData, length);
  copy[length] = '\0';
  for (size_t i = 0; i < length; ++i) {
    if (copy[i] == '\0') copy[i] = '\x01';
  }
  ReportError(42106, kReportDebugHeading, nullptr, copy);
  TraceToDebugFile(sec.debug_file, copy, length);

  KeywordHit hit;
  const int rc = FindKeyword(sec.keywords, &ctx->state->regex[kCacheContent], std::string_view(copy, length), &hit);
  std::free(copy);
  if (rc == kKeywordFailed) {
    ReportError(42107, kReportDebug, nullptr, sec.kind == kKindPut ? "PUT\\Content" : "POST\\Content");
    return InternalErrorVerdict(ctx);
  }
  if (rc == kKeywordNone) return kVerdictGoOn;
  return BlockVerdict(
      BlockRequest(ctx, &sec.hdr, "POST/PUT request contains illegal keyword:", BlockLine::kKeyword, hit.text));
}

}  // namespace

int CheckPostUrl(RequestContext* ctx) { return CheckMethodUrl(ctx, ctx->policy->post_url, 42110); }

int CheckPutUrl(RequestContext* ctx) { return CheckMethodUrl(ctx, ctx->policy->put_url, 42111); }

int CheckPostBody(RequestContext* ctx) { return CheckBody(ctx, ctx->policy->post_content); }

int CheckPutBody(RequestContext* ctx) { return CheckBody(ctx, ctx->policy->put_content); }

}  // namespace nb::filter
