// Where a request comes from: clients that announce a proxy in front of them,
// and links to protected paths from pages of sites that are not friends.
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"

namespace nb {
namespace {

bool ListPrefixes(const UrlList& list, uint32_t count, uint32_t width, const char* text) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = UrlListEntry(list, width, i);
    if (e != nullptr && std::memchr(e, '\0', width) != nullptr && FoldedPrefix(e, text) == 1) return true;
  }
  return false;
}

enum VarResult { kVarPresent, kVarMissing, kVarFailed };

// Reads a request variable into request memory (*value, zero-terminated).
VarResult ReadVar(RequestContext* ctx, const char* name, char** value) {
  *value = nullptr;
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr || pfc->GetServerVariable == nullptr || pfc->AllocMem == nullptr) return kVarMissing;
  char n[48];
  std::strncpy(n, name, sizeof n - 1);
  n[sizeof n - 1] = '\0';
  DWORD size = 0;
  if (pfc->GetServerVariable(pfc, n, nullptr, &size)) {
    *value = const_cast<char*>("");
    return kVarPresent;
  }
  if (errno == ERROR_INVALID_INDEX) return kVarMissing;
  if (errno != ERROR_INSUFFICIENT_BUFFER || size == 0) return kVarFailed;
  char* buf = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
  if (buf == nullptr || !pfc->GetServerVariable(pfc, n, buf, &size) || size == 0) return kVarFailed;
  buf[size - 1] = '\0';
  *value = buf;
  return kVarPresent;
}

}  // namespace

int CheckProxyAccess(RequestContext* ctx) {
  const ProxyBrowsePolicy& sec = ctx->policy->proxy_browse;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  char* value = nullptr;
  switch (ReadVar(ctx, "HTTP_X_FORWARDED_FOR", &value)) {
    case kVarMissing:
      return kVerdictGoOn;
    case kVarFailed:
      ReportError(42301, kReportDebug, nullptr, "HTTP_X_FORWARDED_FOR");
      return kVerdictBlock;
    case kVarPresent:
      break;
  }
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Proxy Access!", kLineIp, sizeof kLineIp, nullptr));
}

int CheckHotlink(RequestContext* ctx) {
  const HotlinkPolicyRec& sec = ctx->policy->hotlink;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const uint32_t count = __atomic_load_n(&sec.hotlink_urls.count, __ATOMIC_ACQUIRE);
  if (count > kHotlinkUrlMax) {
    ReportError(42310, kReportDebug, nullptr, "HotlinkPolicy\\Hotlink_MB count");
    return InternalErrorVerdict(ctx);
  }
  if (ctx->url == nullptr || !ListPrefixes(sec.hotlink_urls, count, kUrlWidth, ctx->url)) return kVerdictGoOn;
  char* referer = nullptr;
  const VarResult r = ReadVar(ctx, "HTTP_REFERER", &referer);
  if (r == kVarFailed) {
    ReportError(42311, kReportDebug, nullptr, "HTTP_REFERER");
    return InternalErrorVerdict(ctx);
  }
  if (r == kVarPresent && sec.allow_friend_sites == 1) {
    const uint32_t friends = __atomic_load_n(&sec.friend_sites.count, __ATOMIC_ACQUIRE);
    if (friends > kFriendSiteMax) {
      ReportError(42312, kReportDebug, nullptr, "HotlinkPolicy\\FriendSite_MB count");
      return InternalErrorVerdict(ctx);
    }
    if (ListPrefixes(sec.friend_sites, friends, kFriendSiteWidth, referer)) return kVerdictGoOn;
  }
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Hotlinking access!", kLineHotlink, sizeof kLineHotlink, nullptr));
}

}  // namespace nb
