// Links to protected paths from pages of sites that are not friends.
#include <cstring>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::HotlinkPolicyRec;
using policy::kFriendSiteMax;
using policy::kFriendSiteWidth;
using policy::kHotlinkUrlMax;
using policy::kUrlWidth;
using policy::UrlList;
using policy::UrlListEntry;
namespace {

// True when any of the first `count` entries, each a `width`-byte slot, is a case-folded prefix of
// `text`; an entry with no terminator inside its width is skipped rather than read past.
bool ListPrefixes(const UrlList& list, uint32_t count, uint32_t width, const char* text) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = UrlListEntry(list, width, i);
    if (e != nullptr && std::memchr(e, '\0', width) != nullptr && FoldedPrefix(e, text) == 1) return true;
  }
  return false;
}

}  // namespace

int CheckHotlink(RequestContext* ctx) {
  const HotlinkPolicyRec& sec = ctx->policy->hotlink;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  // The count is read with acquire ordering before the entries it covers are scanned; a count
  // above kHotlinkUrlMax means a damaged record and ends in an internal-error verdict.
  const uint32_t count = __atomic_load_n(&sec.hotlink_urls.count, __ATOMIC_ACQUIRE);
  if (count > kHotlinkUrlMax) {
    ReportError(42310, kReportDebug, nullptr, "HotlinkPolicy\\Hotlink_MB count");
    return InternalErrorVerdict(ctx);
  }
  // Only URLs under a protected prefix are judged; a request without a URL goes on.
  if (ctx->url == nullptr || !ListPrefixes(sec.hotlink_urls, count, kUrlWidth, ctx->url)) return kVerdictGoOn;
  char* referer = nullptr;
  const VarResult r = ReadRequestVar(ctx, "HTTP_REFERER", &referer);
  if (r == kVarFailed) {
    ReportError(42311, kReportDebug, nullptr, "HTTP_REFERER");
    return InternalErrorVerdict(ctx);
  }
  // A request with no Referer, or with friend sites off, falls through to the block; a Referer
  // starting with a friend site lets it go on.
  if (r == kVarPresent && sec.allow_friend_sites == 1) {
    const uint32_t friends = __atomic_load_n(&sec.friend_sites.count, __ATOMIC_ACQUIRE);
    if (friends > kFriendSiteMax) {
      ReportError(42312, kReportDebug, nullptr, "HotlinkPolicy\\FriendSite_MB count");
      return InternalErrorVerdict(ctx);
    }
    if (ListPrefixes(sec.friend_sites, friends, kFriendSiteWidth, referer)) return kVerdictGoOn;
  }
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Hotlinking access!", BlockLine::kHotlink, nullptr));
}

}  // namespace nb::filter
