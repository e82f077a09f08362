// Clients that announce a proxy in front of them.
#include "common/diag.h"
#include "filter/block.h"
#include "filter/check_util.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::ProxyBrowsePolicy;

// Blocks any request that carries an X-Forwarded-For header, whatever its value, even an empty
// one; BlockVerdict lets a log-only action go on to the next check.
int CheckProxyAccess(RequestContext* ctx) {
  const ProxyBrowsePolicy& sec = ctx->policy->proxy_browse;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  char* value = nullptr;
  switch (ReadRequestVar(ctx, "HTTP_X_FORWARDED_FOR", &value)) {
    case kVarMissing:
      return kVerdictGoOn;
    // A failed read blocks outright, bypassing BlockRequest, so the block routine records nothing.
    case kVarFailed:
      ReportError(42301, kReportDebug, nullptr, "HTTP_X_FORWARDED_FOR");
      return kVerdictBlock;
    case kVarPresent:
      break;
  }
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Proxy Access!", BlockLine::kIp, nullptr));
}

}  // namespace nb::filter
