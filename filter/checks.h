// The check functions the pipeline runs, one per policy section. Each takes
// the request's context (policy and state records inside) and returns a
// verdict (kVerdictBlock, kVerdictGoOn, kVerdictPass); a check that blocks
// has already called BlockRequest. All live in namespace nb, each in the
// filter/check_*.cpp file named after its family. When each runs, and when
// it has nothing to do, is the pipeline's check table (filter/pipeline.cpp).
#pragma once

#include "filter/filter_types.h"

namespace nb::filter {

// Privilege stage (every notification).
int CheckStaticPrivilegeIp(RequestContext* ctx);   // IP\PriviledgeIP
int CheckDynamicPrivilegeIp(RequestContext* ctx);  // IP\DynamicPriviledgeIP

// Header phase.
int CheckIpAccess(RequestContext* ctx);            // IP\IPAccessControl
int CheckProxyAccess(RequestContext* ctx);         // ProxyBrowse
int CheckProactiveIpHeader(RequestContext* ctx);   // ProactiveDefence\IP, header phase
int CheckProactiveUrl(RequestContext* ctx);        // ProactiveDefence\URL
int CheckRequestMethod(RequestContext* ctx);       // HTTP\RequestMethod
int CheckPostUrl(RequestContext* ctx);             // POST\URL
int CheckPutUrl(RequestContext* ctx);              // PUT\URL
int CheckBindIpUrl(RequestContext* ctx);           // URL\BindIPURL
int CheckUrlGroup(RequestContext* ctx);            // URL group
int CheckHeaderLength(RequestContext* ctx);        // HTTP\HeaderLength
int CheckHeaderFields(RequestContext* ctx);        // HTTP field-length tables
int CheckHotlink(RequestContext* ctx);             // HotlinkPolicy
int CheckCookie(RequestContext* ctx);              // COOKIES
int CheckAttackRequest(RequestContext* ctx);       // AttackDetection: path, query, cookies, headers

// URL mapping and response phases.
int CheckProactiveIpMapping(RequestContext* ctx);  // ProactiveDefence\IP, mapping phase
int CheckResponseStatus(RequestContext* ctx);      // Response\Status
// Response\Status judges only answers of this status or above.
inline constexpr uint32_t kResponseStatusFirstChecked = 400;
int CheckResponseHeaders(RequestContext* ctx);     // HTTP\ResponseHeader
// The same treatment asked of the host at the header phase, to be applied to
// the response head when it is built (SF_REQ_NB_SET_RESPONSE_HEADER). 1 when
// nothing is left for the send-response phase to do to the headers, 0 when
// it must still run (section not loaded, or the host refused an edit).
int QueueResponseHeaderEdits(RequestContext* ctx);
int CheckResponseContent(RequestContext* ctx);     // Response\Content
// kVerdictPass here means "too fast": ask again after ctx->throttle_delay_ms.
int CheckBandwidth(RequestContext* ctx);           // Bandwidth

// Extension entry.
int CheckPostBody(RequestContext* ctx);            // POST\Content
int CheckPutBody(RequestContext* ctx);             // PUT\Content
int CheckAttackBody(RequestContext* ctx);          // AttackDetection: the body by its type
int CheckMalformedRequest(RequestContext* ctx);    // HTTP\DenyMalformedHTTP

// Frees what the check families allocated into a state record (dynamic
// privilege entries, compiled expressions) before the record is zeroed for
// another policy or at unload. Called with every lock of the record held
// (check_caches.cpp).
void ReleaseCheckCaches(FilterState* state);

}  // namespace nb::filter
