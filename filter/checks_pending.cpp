// Stand-ins for the check families that are not built yet: each lets the
// request go on. They are weak symbols, so a family's real definition (in
// filter/check_*.cpp or filter/checks/) replaces its stand-in at link time
// without touching this file; delete a stand-in once its family has landed.
#include "filter/checks.h"

#define NB_PENDING_CHECK(name) \
  __attribute__((weak)) int name(RequestContext*) { return kVerdictGoOn; }

namespace nb {

NB_PENDING_CHECK(CheckStaticPrivilegeIp)
NB_PENDING_CHECK(CheckDynamicPrivilegeIp)
NB_PENDING_CHECK(CheckIpAccess)
NB_PENDING_CHECK(CheckRequestMethod)
NB_PENDING_CHECK(CheckBindIpUrl)
NB_PENDING_CHECK(CheckUrlGroup)
NB_PENDING_CHECK(CheckHeaderLength)
NB_PENDING_CHECK(CheckHeaderFields)
NB_PENDING_CHECK(CheckMalformedRequest)
NB_PENDING_CHECK(CheckResponseHeaders)

NB_PENDING_CHECK(CheckProxyAccess)
NB_PENDING_CHECK(CheckProactiveIpHeader)
NB_PENDING_CHECK(CheckProactiveIpMapping)
NB_PENDING_CHECK(CheckProactiveUrl)
NB_PENDING_CHECK(CheckPostUrl)
NB_PENDING_CHECK(CheckPutUrl)
NB_PENDING_CHECK(CheckHotlink)
NB_PENDING_CHECK(CheckCookie)
NB_PENDING_CHECK(CheckResponseStatus)
NB_PENDING_CHECK(CheckResponseContent)
NB_PENDING_CHECK(CheckBandwidth)
NB_PENDING_CHECK(CheckPostBody)
NB_PENDING_CHECK(CheckPutBody)

__attribute__((weak)) void ReleaseCheckCaches(FilterState*) {}

}  // namespace nb
