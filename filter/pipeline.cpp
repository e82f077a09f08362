// The filter's notification dispatcher and the extension's steps.
#include "filter/pipeline.h"

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/diag.h"
#include "filter/block.h"
#include "filter/block_log.h"
#include "filter/checks.h"
#include "filter/ktf_module.h"
#include "filter/policy_view.h"
#include "filter/reverse_proxy.h"

namespace nb::filter {

using policy::DynamicPriviledgeIpPolicy;
using policy::HttpGroup;
using policy::kNotReadyDrop;
using policy::kPolicyKeyNameSize;
using policy::kPolicyModeBlockAll;
using policy::kPolicyModeCheck;
using policy::kPolicyModeOff;
using policy::PolicyRecord;
using policy::PolicySet;
using policy::ProactiveIpGroup;
using policy::ResponseStatusPolicy;
namespace {

constexpr DWORD kGoOn = SF_STATUS_REQ_NEXT_NOTIFICATION;
constexpr DWORD kFinished = SF_STATUS_REQ_FINISHED;
constexpr uint32_t kEveryPhase = 0xFFFFFFFFu;

// Entry flags: how the runner reads a kVerdictPass.
constexpr uint32_t kEntryPrivilege = 1;  // the client is privileged: skip all later checks
constexpr uint32_t kEntryThrottle = 2;   // too fast: ask again after ThrottleDelayMs

// What an entry still needs of its phase for a request, judged from the
// policy record before the phase comes: a set of bits, 0 when the entry
// cannot act. A phase none of whose entries needs anything is switched off
// for the request (SwitchOffIdlePhases, SkipIdleExtension). A section that
// is not loaded always needs its phase: it follows NotReadyMode, which may
// block.
constexpr uint32_t kNeedsPhase = 1;       // the entry may act
constexpr uint32_t kNeedsFromStatus = 2;  // only on answers from kResponseStatusFirstChecked on
// Nothing once the header phase has handed the entry's edits to the host
// (QueueResponseHeaderEdits).
constexpr uint32_t kNeedsQueuedEdits = 4;
using NeedsRule = uint32_t (*)(const PolicyRecord& p, uint32_t phase);

constexpr uint32_t NeedsUnless(bool idle) { return idle ? 0 : kNeedsPhase; }

// The header phase is where a request is first seen: it always runs.
uint32_t FirstSeen(const PolicyRecord&, uint32_t) { return kNeedsPhase; }
// Its only step is one the header phase takes itself when the phase is off.
uint32_t NothingToDo(const PolicyRecord&, uint32_t) { return 0; }
// A listed client only skips the other checks, which decide on their own.
uint32_t StaticPrivilegeNeeds(const PolicyRecord& p, uint32_t) { return NeedsUnless(p.priviledge_ip.loaded != 0); }
// The tunnel and cancel URLs act where a request is first seen (the header
// phase, the extension); elsewhere the list only exempts.
uint32_t DynamicPrivilegeNeeds(const PolicyRecord& p, uint32_t phase) {
  const DynamicPriviledgeIpPolicy& s = p.dynamic_priviledge_ip;
  const bool first_look = (phase & (SF_NOTIFY_PREPROC_HEADERS | kPhaseExtension)) != 0;
  return NeedsUnless(s.loaded != 0 && (!first_look || s.hdr.flag == 0));
}
// Counts requests only while the rule for pages that do not exist is on.
uint32_t ProactiveMappingNeeds(const PolicyRecord& p, uint32_t) {
  const ProactiveIpGroup& g = p.proactive_ip;
  return NeedsUnless(g.loaded != 0 &&
                     (g.hdr.flag == 0 || (g.non_exist_page.loaded != 0 && g.non_exist_page.flag == 0)));
}
uint32_t ResponseStatusNeeds(const PolicyRecord& p, uint32_t) {
  const ResponseStatusPolicy& s = p.response_status;
  if (s.loaded == 0) return kNeedsPhase;
  return s.hdr.flag == 0 ? 0 : kNeedsFromStatus;
}
uint32_t ResponseHeadersNeeds(const PolicyRecord& p, uint32_t) {
  const HttpGroup& g = p.http;
  if (g.loaded == 0 || g.response_header.loaded == 0) return kNeedsPhase;
  return g.hdr.flag == 0 || g.response_header.flag == 0 ? 0 : kNeedsQueuedEdits;
}
uint32_t ResponseContentNeeds(const PolicyRecord& p, uint32_t) {
  return NeedsUnless(p.response_content.loaded != 0 && p.response_content.hdr.flag == 0);
}
uint32_t BandwidthNeeds(const PolicyRecord& p, uint32_t) {
  return NeedsUnless(p.bandwidth.rec.loaded != 0 && p.bandwidth.rec.fl.flag == 0);
}
// The extension is skipped only for a request that brought no body, so its
// entries say what they need of such a request: the body checks judge only a
// body, and the malformed-request rule only a body that is neither POST's
// nor PUT's.
uint32_t PostBodyNeeds(const PolicyRecord& p, uint32_t) { return NeedsUnless(p.post_content.loaded != 0); }
uint32_t PutBodyNeeds(const PolicyRecord& p, uint32_t) { return NeedsUnless(p.put_content.loaded != 0); }
// Attack detection judges only a body in the extension (the rest of the
// request at the header phase).
uint32_t AttackBodyNeeds(const PolicyRecord&, uint32_t) { return 0; }
uint32_t MalformedNeeds(const PolicyRecord& p, uint32_t) {
  return NeedsUnless(p.http.loaded != 0 && p.http.deny_malformed.loaded != 0);
}

int StopUrlMapNotifications(RequestContext* ctx);

struct CheckEntry {
  uint32_t phases;  // notification bits (or kPhaseExtension) the entry runs in
  uint32_t flags;
  const char* name;  // the policy section it enforces
  CheckFn check;
  NeedsRule needs;   // when it has nothing to do
};

// The checks in the order they run; the runner walks it once per phase.
// - The privilege stage comes first in every phase: a privilege client skips
//   every other check, so nothing may judge it before.
// - Header phase: the cheap address decisions (access list, proxy, rate
//   limits) come before anything reads the URL or the headers, so a
//   black-listed or over-eager client costs the least; the method comes
//   before the URL lists because the POST/PUT URL lists depend on it; the
//   URL group before the header checks so a URL keyword is reported as such
//   even when the request is also oversized; attack detection right after
//   the URL group, where the query is judged, so an administrator's own
//   lists speak first; hot-linking and cookies read the most headers and
//   come last.
// - URL mapping: first switch URL-mapping notifications off for the request
//   (the server may map several times), then the rate limit's mapping phase.
// - Send response: the mapping phase (it learns whether the page existed)
//   before the status check, and the header treatment last, so a blocked
//   response is not edited.
// - Raw data: content keywords before the bandwidth limit, which may hold the
//   chunk back and must not delay a chunk that gets blocked anyway.
// - Extension: the body checks (the keyword lists, then attack detection),
//   then the malformed-request rule.
constexpr CheckEntry kCheckTable[] = {
    {kEveryPhase, kEntryPrivilege, "IP\\PriviledgeIP", CheckStaticPrivilegeIp, StaticPrivilegeNeeds},
    {kEveryPhase, kEntryPrivilege, "IP\\DynamicPriviledgeIP", CheckDynamicPrivilegeIp, DynamicPrivilegeNeeds},

    {SF_NOTIFY_PREPROC_HEADERS, 0, "IP\\IPAccessControl", CheckIpAccess, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "ProxyBrowse", CheckProxyAccess, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "ProactiveDefence\\IP", CheckProactiveIpHeader, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "ProactiveDefence\\URL", CheckProactiveUrl, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "HTTP\\RequestMethod", CheckRequestMethod, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "POST\\URL", CheckPostUrl, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "PUT\\URL", CheckPutUrl, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "URL\\BindIPURL", CheckBindIpUrl, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "URL", CheckUrlGroup, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "AttackDetection", CheckAttackRequest, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "HTTP\\HeaderLength", CheckHeaderLength, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "HTTP", CheckHeaderFields, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "HotlinkPolicy", CheckHotlink, FirstSeen},
    {SF_NOTIFY_PREPROC_HEADERS, 0, "COOKIES", CheckCookie, FirstSeen},

    {SF_NOTIFY_URL_MAP, 0, "(URL mapping once)", StopUrlMapNotifications, NothingToDo},
    {SF_NOTIFY_URL_MAP | SF_NOTIFY_SEND_RESPONSE, 0, "ProactiveDefence\\IP", CheckProactiveIpMapping,
     ProactiveMappingNeeds},

    {SF_NOTIFY_SEND_RESPONSE, 0, "Response\\Status", CheckResponseStatus, ResponseStatusNeeds},
    {SF_NOTIFY_SEND_RESPONSE, 0, "HTTP\\ResponseHeader", CheckResponseHeaders, ResponseHeadersNeeds},

    {SF_NOTIFY_SEND_RAW_DATA, 0, "Response\\Content", CheckResponseContent, ResponseContentNeeds},
    {SF_NOTIFY_SEND_RAW_DATA, kEntryThrottle, "Bandwidth", CheckBandwidth, BandwidthNeeds},

    {kPhaseExtension, 0, "POST\\Content", CheckPostBody, PostBodyNeeds},
    {kPhaseExtension, 0, "PUT\\Content", CheckPutBody, PutBodyNeeds},
    {kPhaseExtension, 0, "AttackDetection", CheckAttackBody, AttackBodyNeeds},
    {kPhaseExtension, 0, "HTTP\\DenyMalformedHTTP", CheckMalformedRequest, MalformedNeeds},
};

constexpr size_t kCheckCount = sizeof kCheckTable / sizeof kCheckTable[0];

// The table's entries of each phase the dispatcher runs, in table order, so
// a phase does not walk past the entries of every other one.
struct PhaseChecks {
  uint32_t phase;
  uint32_t count;
  std::array<uint8_t, kCheckCount> entry;
};
constexpr uint32_t kListedPhases[] = {SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_URL_MAP, SF_NOTIFY_SEND_RESPONSE,
                                      SF_NOTIFY_SEND_RAW_DATA, kPhaseExtension};
constexpr auto kPhaseChecks = [] {
  static_assert(kCheckCount <= 255);
  std::array<PhaseChecks, sizeof kListedPhases / sizeof kListedPhases[0]> lists{};
  for (size_t p = 0; p < lists.size(); ++p) {
    lists[p].phase = kListedPhases[p];
    for (size_t i = 0; i < kCheckCount; ++i) {
      if ((kCheckTable[i].phases & kListedPhases[p]) != 0) lists[p].entry[lists[p].count++] = static_cast<uint8_t>(i);
    }
  }
  return lists;
}();

constexpr size_t PhaseListOf(uint32_t phase) {
  size_t i = 0;
  while (i < kPhaseChecks.size() && kPhaseChecks[i].phase != phase) ++i;
  return i;
}

// The needs rule of the I-th entry of `Phase`, called directly: the table is
// known at compile time, so a phase's idle test below is the rules of its
// entries inlined one after the other, as cheap as testing the sections by
// hand.
template <uint32_t Phase, size_t I>
[[gnu::always_inline]] inline uint32_t EntryNeeds(const PolicyRecord& p) {
  constexpr NeedsRule rule = kCheckTable[kPhaseChecks[PhaseListOf(Phase)].entry[I]].needs;
  return rule(p, Phase);
}

template <uint32_t Phase, size_t... I>
[[gnu::always_inline]] inline bool AllIdle(const PolicyRecord& p, std::index_sequence<I...>) {
  return ((EntryNeeds<Phase, I>(p) == 0) && ...);
}

// The needs of the I-th entry of `Phase` unless the entry also runs in
// `Known`.
template <uint32_t Phase, uint32_t Known, size_t I>
[[gnu::always_inline]] inline uint32_t EntryNeedsBeyond(const PolicyRecord& p) {
  if constexpr ((kCheckTable[kPhaseChecks[PhaseListOf(Phase)].entry[I]].phases & Known) != 0) {
    return 0;
  } else {
    return EntryNeeds<Phase, I>(p);
  }
}

template <uint32_t Phase, uint32_t Known, size_t... I>
[[gnu::always_inline]] inline uint32_t AllNeedsBeyond(const PolicyRecord& p, std::index_sequence<I...>) {
  return (0u | ... | EntryNeedsBeyond<Phase, Known, I>(p));
}

// True when no entry of `Phase` needs anything of it for a request under `p`.
template <uint32_t Phase>
bool PhaseIdle(const PolicyRecord& p) {
  static_assert(PhaseListOf(Phase) < kPhaseChecks.size(), "a phase the table lists");
  return AllIdle<Phase>(p, std::make_index_sequence<kPhaseChecks[PhaseListOf(Phase)].count>{});
}

// What the entries of `Phase` together need of it (kNeeds* bits), for a
// request for which phase `Known` was found idle: the entries that run in
// both (the privilege stage, the rate limit's mapping phase) need nothing
// then either, as after the header phase their rules do not depend on the
// phase.
template <uint32_t Phase, uint32_t Known>
uint32_t PhaseNeedsBeyond(const PolicyRecord& p) {
  static_assert(PhaseListOf(Phase) < kPhaseChecks.size(), "a phase the table lists");
  static_assert(Known != SF_NOTIFY_PREPROC_HEADERS && Known != kPhaseExtension);
  return AllNeedsBeyond<Phase, Known>(p, std::make_index_sequence<kPhaseChecks[PhaseListOf(Phase)].count>{});
}

int StopUrlMapNotifications(RequestContext* ctx) {
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr || pfc->ServerSupportFunction == nullptr ||
      !pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, SF_NOTIFY_URL_MAP, 0)) {
    ReportError(40040, kReportDebug, nullptr, "SF_REQ_DISABLE_NOTIFICATIONS");
    return InternalErrorVerdict(ctx);
  }
  return kVerdictGoOn;
}

// Compares two names as the site look-up does: letters fold by clearing
// bit 5 of both bytes; at most 32 bytes.
bool FoldEqual(const char* a, const char* b) {
  for (size_t i = 0; i < kPolicyKeyNameSize; ++i) {
    if ((a[i] & ~0x20) != (b[i] & ~0x20)) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// Copies the zero-terminated `src` into `dst` (capacity `cap`, above 0), cut
// to cap - 1 bytes and always terminated. Returns the bytes copied.
size_t CopyText(char* dst, size_t cap, const char* src) {
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

// Reads a variable into a fixed buffer. 1 or 0.
template <class GetVar, size_t N>
int FixedVar(GetVar get, const char (&name)[N], char* buf, DWORD cap) {
  DWORD size = cap;
  char n[N];
  std::memcpy(n, name, N);
  if (!get(n, buf, &size)) return 0;
  buf[cap - 1] = '\0';
  return 1;
}

// REMOTE_ADDR into the context: IPv4 as it is, "::1" as 127.0.0.1. 1 or 0.
int SetClientAddress(RequestContext* ctx, const char* text) {
  CopyText(ctx->client_ip_text, sizeof ctx->client_ip_text, text);
  // The filter and the extension read the same client's address one after
  // the other, and a kept connection brings it again and again.
  struct LastAddress {
    char text[sizeof ctx->client_ip_text];
    uint32_t ip;  // host order; text is empty while nothing is cached
  };
  thread_local LastAddress last{};
  if (last.text[0] != '\0' && std::strcmp(last.text, ctx->client_ip_text) == 0) {
    ctx->client_ip = last.ip;
    return 1;
  }
  in_addr a{};
  if (ParseIpv4(ctx->client_ip_text, &a) != 1) {
    if (strcasecmp(ctx->client_ip_text, "::1") != 0) {
      ReportError(40041, kReportDebug, nullptr, ctx->client_ip_text);
      return 0;
    }
    CopyText(ctx->client_ip_text, sizeof ctx->client_ip_text, "127.0.0.1");
    ParseIpv4(ctx->client_ip_text, &a);
  } else {
    CopyText(last.text, sizeof last.text, ctx->client_ip_text);
    last.ip = ntohl(a.s_addr);
  }
  ctx->client_ip = ntohl(a.s_addr);
  return 1;
}

// The policy record and state record for the request, by INSTANCE_ID when
// the set carries a private policy. 1 or 0 (reported).
template <class GetVar>
int PickPolicy(GetVar get, const PolicySet* set, FilterStateObject* object, const PolicyRecord** policy,
               FilterState** state) {
  const char* instance = nullptr;
  char id[32] = {};
  if (set->block_private_policy == 0 && set->private_count != 0) {
    if (FixedVar(get, "INSTANCE_ID", id, sizeof id) != 1) {
      return ReportError(40042, kReportDebug, nullptr, "INSTANCE_ID");
    }
    instance = id;
  }
  return ChoosePolicy(set, object, instance, policy, state);
}

// The site number as INSTANCE_ID spells it; every request needs it, so it is
// written without a formatted print.
void FormatSiteNumber(char (&out)[16], uint32_t n) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  size_t i = 0;
  while (count != 0) out[i++] = digits[--count];
  out[i] = '\0';
}

// The context's request fields from the host's one-call request information,
// with the same results and reports as reading the variables one by one.
// 1 or 0 (reported).
int ContextFromInfo(RequestContext* ctx, const HTTP_FILTER_NB_REQUEST_INFO& info, const PolicySet* set,
                    FilterStateObject* object) {
  const char* instance = nullptr;
  FormatSiteNumber(ctx->instance_id, info.dwInstanceId);
  if (set->block_private_policy == 0 && set->private_count != 0) instance = ctx->instance_id;
  if (ChoosePolicy(set, object, instance, &ctx->policy, &ctx->state) != 1) return 0;
  // REMOTE_ADDR was read into 32 bytes and HTTP_METHOD into the context's
  // field: a longer value did not fit there and failed the request.
  if (info.pszRemoteAddr == nullptr || info.cbRemoteAddr > 32) {
    return ReportError(40046, kReportDebug, nullptr, "REMOTE_ADDR");
  }
  if (SetClientAddress(ctx, info.pszRemoteAddr) != 1) return 0;
  if (info.pszRawUrl == nullptr || info.pszUrl == nullptr || info.pszQueryString == nullptr ||
      info.pszMethod == nullptr || info.cbMethod > sizeof ctx->method || info.cbRawUrl == 0 || info.cbUrl == 0 ||
      info.cbQueryString == 0) {
    return ReportError(40047, kReportDebug, nullptr, info.pszRawUrl != nullptr ? info.pszRawUrl : "HTTP_URL");
  }
  CopyText(ctx->method, sizeof ctx->method, info.pszMethod);
  ctx->raw_url = info.pszRawUrl;
  ctx->raw_url_length = info.cbRawUrl;
  ctx->url = info.pszUrl;
  ctx->url_length = info.cbUrl;
  ctx->query = info.pszQueryString;
  ctx->query_length = info.cbQueryString;
  if (info.pszHost != nullptr && info.cbHost != 0) {
    ctx->host = info.pszHost;
    ctx->host_length = info.cbHost;
  } else {
    ctx->host = "Unknown";
    ctx->host_length = 8;
  }
  return 1;
}

// What both entries decide before any check runs: a record that has not
// loaded (the not-ready rule), the policy's mode (off or block-all), the
// secure-port rule, and the request's state record and its log. Returns
// kVerdictGoOn to run the checks, kVerdictPass to let the request through
// unchecked, or kVerdictBlock (answered as needed).
int PrepareChecks(RequestContext* ctx) {
  const PolicyRecord* p = ctx->policy;
  if (p->loaded == 0) {
    return NotReadyVerdict(ctx) == kVerdictGoOn ? kVerdictPass : kVerdictBlock;
  }
  if (p->policy == kPolicyModeOff) return kVerdictPass;
  if (p->policy == kPolicyModeBlockAll) return BlockAllVerdict(ctx);
  if (p->https == 0 && ctx->secure_port != 0) return kVerdictPass;
  FilterState* s = ctx->state;
  // Every notification of a request asks again; a record that already
  // belongs to this policy needs no copy and no case-blind comparison.
  if (!SameStateName(s->policy_name, p->key_name)) {
    char name[kPolicyKeyNameSize];
    CopyText(name, sizeof name, p->key_name);
    if (strncasecmp(s->policy_name, name, sizeof name) != 0 &&
        ResetFilterState(s, name, &Module().process_lock) != 1) {
      ReportError(40043, kReportDebug, nullptr, name);
      return InternalErrorVerdict(ctx);
    }
  }
  if ((s->log_fd < 0 || s->rotate_due != 0) && OpenBlockLog(p, s) != 1) {
    char name[kPolicyKeyNameSize];
    CopyText(name, sizeof name, p->key_name);
    ReportError(40044, kReportDebug, nullptr, name);
    return InternalErrorVerdict(ctx);
  }
  return kVerdictGoOn;
}

// True when the raw-data notifications left in the request cannot change
// anything: no page waits to replace the server's answer, and the client is
// privileged or no entry of the raw-data phase needs it. The request's
// remaining raw data then need not pass through the filter at all (a static
// file may then even leave by sendfile). Checked after the send-response
// phase, the last one before.
[[gnu::always_inline]] inline bool RawDataIdle(const RequestContext* ctx) {
  if (ctx->pending_page != nullptr) return false;
  return ctx->privileged != 0 || PhaseIdle<SF_NOTIFY_SEND_RAW_DATA>(*ctx->policy);
}

// True when the URL-mapping phase cannot change anything for the request
// checked at the header phase: the client is privileged, or no entry of the
// phase needs it.
[[gnu::always_inline]] inline bool UrlMapIdle(const RequestContext* ctx) {
  return ctx->privileged != 0 || PhaseIdle<SF_NOTIFY_URL_MAP>(*ctx->policy);
}

// True when the extension's checks and the reverse proxy cannot act on a
// request that brought no body: no entry of the extension needs it, and the
// reverse proxy (the extension's last step) is off. The request then goes
// straight back to the server, without the host name and the URL the checks
// would read.
[[gnu::always_inline]] inline bool ExtensionIdleWithoutBody(const PolicyRecord* p) {
  return PhaseIdle<kPhaseExtension>(*p) && p->reverse_proxy.loaded != 0 && p->reverse_proxy.fl.flag == 0;
}

bool ExtensionIdle(const RequestContext* ctx, const EXTENSION_CONTROL_BLOCK* ecb) {
  return ecb->cbAvailable == 0 && ExtensionIdleWithoutBody(ctx->policy);
}

// At the header phase of a request that passed: when the extension would
// only hand the request back (no body, see ExtensionIdle, and no internal
// marker for it to answer), the server is told to serve a body-less request
// without calling it. The marker is the filter's own on a kept-connection
// block, which never passes; a client may still send it.
void SkipIdleExtension(HTTP_FILTER_CONTEXT* pfc, const RequestContext* ctx) {
  if (ctx->pending_page != nullptr || ctx->is_extension != 0 || pfc->ServerSupportFunction == nullptr ||
      !ExtensionIdleWithoutBody(ctx->policy)) {
    return;
  }
  // The host leaves the extension in place for a request carrying the marker.
  char name[] = "__NMB_INTERNAL:";
  pfc->ServerSupportFunction(pfc, SF_REQ_NB_SKIP_WILDCARD_IF_NO_BODY, name, 0, 0);
}

// At the header phase of a request that passed, the notifications left that
// cannot act are switched off for it. When URL mapping and raw data cannot
// act, send response is left with what its entries still need: the header
// treatment is handed to the host ahead of time, and the status check asks
// to see only answers it judges, so a successful clean request costs the
// filter one notification. `checked`: the checks ran (not a pass by blocking
// mode or secure port).
void SwitchOffIdlePhases(HTTP_FILTER_CONTEXT* pfc, RequestContext* ctx, bool checked) {
  if (pfc->ServerSupportFunction == nullptr) return;
  constexpr DWORD kRest = SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST;
  DWORD off = 0;
  if (UrlMapIdle(ctx)) {
    off = SF_NOTIFY_URL_MAP;
    // A close asked for at the header phase is carried out at the end of
    // the request, so that notification stays.
    if (checked && RawDataIdle(ctx) && ctx->close_marker != kCloseMarker) {
      const uint32_t needs =
          ctx->privileged != 0 ? 0 : PhaseNeedsBeyond<SF_NOTIFY_SEND_RESPONSE, SF_NOTIFY_URL_MAP>(*ctx->policy);
      // (Had the host refused an edit, send response would run as usual.)
      if ((needs & kNeedsPhase) == 0 &&
          ((needs & kNeedsQueuedEdits) == 0 || QueueResponseHeaderEdits(ctx) == 1)) {
        if ((needs & kNeedsFromStatus) == 0) {
          off |= kRest;
        } else {
          // Only answers the status check judges still need this filter;
          // should the host refuse, every answer gets it as before.
          pfc->ServerSupportFunction(pfc, SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS, nullptr,
                                     kResponseStatusFirstChecked, 0);
        }
      }
    }
  }
  if (off != 0) pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, off, 0);
  SkipIdleExtension(pfc, ctx);
}

// The whole check dispatcher of one notification: 1 passes, 0 blocks.
// `checked` (when given) tells whether the checks ran, rather than the
// request passing unchecked by blocking mode or secure port.
int Dispatch(RequestContext* ctx, bool* checked = nullptr) {
  const int prepared = PrepareChecks(ctx);
  if (checked != nullptr) *checked = prepared == kVerdictGoOn;
  if (prepared != kVerdictGoOn) return prepared == kVerdictBlock ? 0 : 1;
  return RunChecks(ctx, ctx->notification_type);
}

// A new context for a filter request, stored in pFilterContext. Null when it
// could not be built (reported and answered with the internal-error page).
RequestContext* BuildContext(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification,
                             const PolicySet* set, FilterStateObject* object) {
  auto* ctx = static_cast<RequestContext*>(pfc->AllocMem(pfc, sizeof(RequestContext), 0));
  if (ctx == nullptr) {
    ReportError(40045, kReportDebug, nullptr, "AllocMem RequestContext");
    return nullptr;
  }
  std::memset(ctx, 0, sizeof *ctx);
  ctx->filter_context = pfc;
  ctx->notification_type = type;
  ctx->notification = notification;
  ctx->secure_port = pfc->fIsSecurePort != 0 ? 1 : 0;
  // The host's one-call request information: one round trip instead of one
  // per variable, on every request.
  HTTP_FILTER_NB_REQUEST_INFO info{};
  info.cbSize = sizeof info;
  if (pfc->ServerSupportFunction == nullptr ||
      !pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_REQUEST_INFO, &info, 0, 0)) {
    ReportError(40059, kReportDebug, nullptr, "SF_REQ_NB_GET_REQUEST_INFO");
    InternalErrorVerdict(ctx);
    return nullptr;
  }
  if (ContextFromInfo(ctx, info, set, object) != 1) {
    InternalErrorVerdict(ctx);
    return nullptr;
  }
  pfc->pFilterContext = ctx;
  return ctx;
}

// NotReadyMode applied to a filter notification, before any request was
// read: the context holds only the client.
DWORD NotReadyStatus(HTTP_FILTER_CONTEXT* pfc) {
  RequestContext client{};
  client.filter_context = pfc;
  return NotReadyVerdict(&client) == kVerdictGoOn ? kGoOn : kFinished;
}

// Ends the extension's session once the server has served the handed-back
// request.
void ExecUrlDone(EXTENSION_CONTROL_BLOCK* ecb, void*, DWORD, DWORD) {
  DWORD status = HSE_STATUS_SUCCESS;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr)) {
    ReportError(40049, kReportDebug, nullptr, "HSE_REQ_DONE_WITH_SESSION");
  }
}

// The extension's answer with the internal-error page.
DWORD InternalErrorAnswer(RequestContext* ctx) {
  InternalErrorVerdict(ctx);
  return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// Hands the extension's request back to the server to be served as it is.
DWORD HandBack(RequestContext* ctx) {
  EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                  reinterpret_cast<void*>(&ExecUrlDone), nullptr, nullptr)) {
    ReportError(40051, kReportDebug, nullptr, "HSE_REQ_IO_COMPLETION");
    return InternalErrorAnswer(ctx);
  }
  HSE_EXEC_URL_INFO info{};
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr)) {
    ReportError(40052, kReportDebug, nullptr, "HSE_REQ_EXEC_URL");
    return InternalErrorAnswer(ctx);
  }
  return HSE_STATUS_PENDING;
}

// A request the extension ends without an answer. The module interface has
// no way for an extension to close the connection, so nothing is written and
// the keep-alive flag is not asked for; the host ends the connection at its
// idle time-out.
DWORD DropExtensionRequest() { return HSE_STATUS_SUCCESS; }

}  // namespace

int ChoosePolicy(const PolicySet* set, FilterStateObject* object, const char* instance_id,
                 const PolicyRecord** policy, FilterState** state) {
  *policy = &set->global;
  *state = &object->global;
  if (instance_id == nullptr) return 1;
  const uint32_t count = set->private_count;
  if (count > 1) return ReportError(40053, kReportDebug, nullptr, "private policy count above 1");
  if (count == 0 || !FoldEqual(set->private_key_name, instance_id)) return 1;
  if (!FoldEqual(set->private_policy.key_name, instance_id)) {
    return ReportError(40054, kReportDebug, nullptr, instance_id);
  }
  *policy = &set->private_policy;
  *state = &object->private_policy;
  return 1;
}

// inet_pton(AF_INET, ...) without the library's generic dispatch: four
// decimal parts of at most 255, no leading zeros, nothing else. 1 or 0.
int ParseIpv4(const char* text, in_addr* out) {
  unsigned char parts[4] = {};
  int part = 0;
  bool digit_seen = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char ch = *p;
    if (ch >= '0' && ch <= '9') {
      const unsigned value = parts[part] * 10u + static_cast<unsigned>(ch - '0');
      if (digit_seen && parts[part] == 0) return 0;
      if (value > 255) return 0;
      parts[part] = static_cast<unsigned char>(value);
      digit_seen = true;
    } else if (ch == '.' && digit_seen) {
      if (part == 3) return 0;
      ++part;
      digit_seen = false;
    } else {
      return 0;
    }
  }
  if (part != 3 || !digit_seen) return 0;
  std::memcpy(&out->s_addr, parts, sizeof parts);
  return 1;
}

// Eight bytes at a time; the first zero byte of the key's word ends the
// comparison (bytes after it do not count).
bool SameStateName(const char* state_name, const char* key_name) {
  static_assert(kPolicyKeyNameSize % 8 == 0 && std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  for (size_t at = 0; at < kPolicyKeyNameSize; at += 8) {
    uint64_t a = 0;
    uint64_t k = 0;
    std::memcpy(&a, state_name + at, 8);
    std::memcpy(&k, key_name + at, 8);
    if (at + 8 == kPolicyKeyNameSize) k &= ~(uint64_t{0xFF} << 56);  // the copy's terminator
    const uint64_t zero = (k - kOnes) & ~k & kHighs;  // lowest set bit: the first zero byte
    if (zero != 0) {
      const uint64_t upto = zero ^ (zero - 1);  // every byte up to that one
      return ((a ^ k) & upto) == 0;
    }
    if (a != k) return false;
  }
  return true;
}

namespace {

// Runs one entry of the table: 0 blocks, 1 ends the phase with a pass, -1
// goes on to the next entry.
[[gnu::always_inline]] inline int RunEntry(RequestContext* ctx, const CheckEntry& e) {
  if (e.flags & kEntryThrottle && Module().shutting_down.load() != 0) return -1;
  const int verdict = e.check(ctx);
  if (verdict == kVerdictBlock) return 0;
  if (verdict != kVerdictPass) return -1;
  if (e.flags & kEntryPrivilege) {
    ctx->privileged = 1;
  } else if (e.flags & kEntryThrottle) {
    // Too fast: the host hands the chunk back after the delay instead of a
    // thread sleeping here.
    HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
    uint32_t delay = ctx->throttle_delay_ms != 0 ? ctx->throttle_delay_ms : 1;
    if (pfc == nullptr ||
        !pfc->ServerSupportFunction(pfc, SF_REQ_NB_REDELIVER_AFTER, nullptr, delay, 0)) {
      ReportError(40055, kReportDebug, nullptr, "SF_REQ_NB_REDELIVER_AFTER");
    }
  }
  return 1;
}

}  // namespace

int RunChecks(RequestContext* ctx, uint32_t phase) {
  if (ctx->privileged != 0) return 1;
  for (const PhaseChecks& list : kPhaseChecks) {
    if (list.phase != phase) continue;
    for (uint32_t i = 0; i < list.count; ++i) {
      const int result = RunEntry(ctx, kCheckTable[list.entry[i]]);
      if (result >= 0) return result;
    }
    return 1;
  }
  // Any other phase (or several at once): the whole table.
  for (const CheckEntry& e : kCheckTable) {
    if ((e.phases & phase) == 0) continue;
    const int result = RunEntry(ctx, e);
    if (result >= 0) return result;
  }
  return 1;
}

DWORD FilterProcBody(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) {
  KtfModule& m = Module();
  auto* ctx = static_cast<RequestContext*>(pfc->pFilterContext);
  auto finish = [&]() -> DWORD { return ctx != nullptr && ctx->pending_page != nullptr ? kGoOn : kFinished; };
  if (m.shutting_down.load() != 0) return finish();

  FilterStateObject* object = m.state.load();
  // Held for the whole notification: every pointer into the policy stays
  // valid, and the notification is judged by one complete set.
  const PolicyHold hold = object != nullptr ? CurrentPolicy(m.policy_set.load(), m.policy_addendum.load()) : nullptr;
  if (hold == nullptr) {
    if (type == SF_NOTIFY_END_OF_REQUEST) return kGoOn;
    return NotReadyStatus(pfc);
  }
  const PolicySet* set = &hold->set;
  if (set->loaded == 0) return NotReadyStatus(pfc);
  if (m.told_generation.load(std::memory_order_relaxed) != hold->generation + 1) {
    // The host's metrics show the generation requests are judged by.
    m.told_generation.store(hold->generation + 1, std::memory_order_relaxed);
    if (pfc->ServerSupportFunction != nullptr) {
      pfc->ServerSupportFunction(pfc, SF_REQ_NB_NOTE_POLICY_GENERATION, nullptr, hold->generation, 0);
    }
  }

  if (type == SF_NOTIFY_END_OF_REQUEST) {
    pfc->pFilterContext = nullptr;
    if (ctx == nullptr) return kGoOn;
    if (ctx->pending_page != nullptr) {
      ctx->filter_context = pfc;
      SendPage(ctx, ctx->pending_page, std::strlen(ctx->pending_page));
      return kGoOn;
    }
    return ctx->close_marker == kCloseMarker ? kFinished : kGoOn;
  }

  int result = 1;
  if (type == SF_NOTIFY_PREPROC_HEADERS || ctx == nullptr) {
    ctx = BuildContext(pfc, type, notification, set, object);
    if (ctx == nullptr) return kFinished;
    ctx->policy_generation = hold->generation;
    ctx->attack = AttackRecordOf(*hold, ctx->policy);
    bool checked = false;
    result = Dispatch(ctx, &checked);
    if (result != 0 && type == SF_NOTIFY_PREPROC_HEADERS) SwitchOffIdlePhases(pfc, ctx, checked);
  } else {
    ctx->filter_context = pfc;
    ctx->notification_type = type;
    ctx->notification = notification;
    if (ctx->policy_generation != hold->generation) {
      // The copy the request started with may be gone: the same choice in
      // the copy in force now.
      const char* instance =
          set->block_private_policy == 0 && set->private_count != 0 ? ctx->instance_id : nullptr;
      if (ChoosePolicy(set, object, instance, &ctx->policy, &ctx->state) != 1) {
        InternalErrorVerdict(ctx);
        return kFinished;
      }
      ctx->policy_generation = hold->generation;
      ctx->attack = AttackRecordOf(*hold, ctx->policy);
    }
    if (ctx->pending_page == nullptr) {
      result = Dispatch(ctx);
      if (result != 0 && type == SF_NOTIFY_SEND_RESPONSE && RawDataIdle(ctx) &&
          pfc->ServerSupportFunction != nullptr) {
        // Nothing is left for the end of the request either: no page waits
        // and no close was asked for. (The context is request memory the
        // server frees; the next request builds its own at its headers.)
        const DWORD off = ctx->close_marker == kCloseMarker
                              ? SF_NOTIFY_SEND_RAW_DATA
                              : SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST;
        pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, off, 0);
      }
    } else if (type == SF_NOTIFY_SEND_RAW_DATA) {
      // The server's own answer is swallowed; the page goes out at the end.
      if (notification != nullptr) static_cast<HTTP_FILTER_RAW_DATA*>(notification)->cbInData = 0;
    } else if (type != SF_NOTIFY_URL_MAP && type != SF_NOTIFY_SEND_RESPONSE) {
      result = Dispatch(ctx);
    }
  }
  return result != 0 ? kGoOn : finish();
}

DWORD ExtensionProcBody(EXTENSION_CONTROL_BLOCK* ecb) {
  KtfModule& m = Module();
  if (m.shutting_down.load() != 0) {
    ReportError(40056, kReportDebug, nullptr, "extension called while shutting down");
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  }
  auto get = [ecb](char* n, char* buf, DWORD* size) { return ecb->GetServerVariable(ecb->ConnID, n, buf, size); };
  {
    // The partner of a kept-connection block: the filter marked this request
    // and swallows whatever is answered here; the application must not run.
    char marker[2080];
    DWORD size = sizeof marker;
    char name[] = "HEADER___NMB_INTERNAL";
    if (ecb->GetServerVariable(ecb->ConnID, name, marker, &size) || errno == ERROR_INSUFFICIENT_BUFFER) {
      SendExtensionPage(ecb, kInternalReply, sizeof kInternalReply - 1);
      return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
  }
  FilterStateObject* object = m.state.load();
  // Held until the extension returns (the reverse proxy copies what it needs).
  const PolicyHold hold = object != nullptr ? CurrentPolicy(m.policy_set.load(), m.policy_addendum.load()) : nullptr;
  const PolicySet* set = hold != nullptr ? &hold->set : nullptr;
  RequestContext ctx{};
  ctx.is_extension = 1;
  ctx.extension_block = ecb;
  ctx.notification_type = 0;
  auto not_ready = [&]() -> DWORD {
    if (NotReadyVerdict(&ctx) == kVerdictGoOn) return HandBack(&ctx);
    // The page, if the mode asks for one, has been written.
    return m.not_ready_mode == kNotReadyDrop ? DropExtensionRequest() : HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  };
  if (set == nullptr || object == nullptr || set->loaded == 0) return not_ready();

  if (m.told_generation.load(std::memory_order_relaxed) != hold->generation + 1) {
    m.told_generation.store(hold->generation + 1, std::memory_order_relaxed);
    DWORD generation = hold->generation;
    if (ecb->ServerSupportFunction != nullptr) {
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NB_NOTE_POLICY_GENERATION, nullptr, &generation, nullptr);
    }
  }
  if (PickPolicy(get, set, object, &ctx.policy, &ctx.state) != 1) return InternalErrorAnswer(&ctx);
  ctx.attack = AttackRecordOf(*hold, ctx.policy);
  ctx.policy_generation = hold->generation;
  if (ctx.policy->loaded == 0) return not_ready();
  char https[8] = {};
  if (ctx.policy->https == 0 && FixedVar(get, "HTTPS", https, sizeof https) == 1 &&
      strcasecmp(https, "on") == 0) {
    ctx.secure_port = 1;
  }
  const int prepared = PrepareChecks(&ctx);
  // HTTPS 0 leaves a TLS request unchecked, not unforwarded: with the policy
  // applied it still goes to the reverse proxy (the checks below are skipped
  // by the secure-port mark). Blocking mode 0 hands everything back.
  if (prepared == kVerdictPass && (ctx.secure_port == 0 || ctx.policy->policy != kPolicyModeCheck)) return HandBack(&ctx);
  if (prepared == kVerdictBlock) return ctx.page_sent != 0 ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : DropExtensionRequest();

  // The extension's own view of the request: the path and query as the
  // server split them, and the URL put together from both.
  thread_local std::string raw_url;
  thread_local std::string host;
  char addr[32];
  if (FixedVar(get, "REMOTE_ADDR", addr, sizeof addr) != 1 || SetClientAddress(&ctx, addr) != 1) {
    ReportError(40058, kReportDebug, nullptr, "REMOTE_ADDR");
    return InternalErrorAnswer(&ctx);
  }
  if (ExtensionIdle(&ctx, ecb)) return HandBack(&ctx);
  CopyText(ctx.method, sizeof ctx.method, ecb->lpszMethod != nullptr ? ecb->lpszMethod : "");
  ctx.url = ecb->lpszPathInfo != nullptr ? ecb->lpszPathInfo : "";
  ctx.url_length = static_cast<uint32_t>(std::strlen(ctx.url) + 1);
  ctx.query = ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : "";
  ctx.query_length = static_cast<uint32_t>(std::strlen(ctx.query) + 1);
  raw_url.assign(ctx.url).append("?").append(ctx.query);
  ctx.raw_url = raw_url.c_str();
  ctx.raw_url_length = static_cast<uint32_t>(raw_url.size() + 1);
  char host_name[] = "HTTP_HOST";
  char host_first[512];
  DWORD size = sizeof host_first;
  if (ecb->GetServerVariable(ecb->ConnID, host_name, host_first, &size)) {
    if (size > 0 && size <= sizeof host_first) {
      host.assign(host_first, strnlen(host_first, size));
      ctx.host = host.c_str();
      ctx.host_length = static_cast<uint32_t>(host.size() + 1);
    }
  } else if (errno == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    // Longer than the stack buffer: fetch again at the size it needs.
    host.assign(size, '\0');
    if (ecb->GetServerVariable(ecb->ConnID, host_name, host.data(), &size)) {
      ctx.host = host.c_str();
      ctx.host_length = static_cast<uint32_t>(std::strlen(ctx.host) + 1);
    }
  }
  if (ctx.host == nullptr) {
    ctx.host = "Unknown";
    ctx.host_length = 8;
  }

  if (ctx.secure_port == 0 && RunChecks(&ctx, kPhaseExtension) == 0) {
    return ctx.page_sent != 0 ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : DropExtensionRequest();
  }
  // Last step: the reverse proxy takes the request when its section is on;
  // otherwise the server itself serves it.
  const int proxied = StartReverseProxy(&ctx);
  if (proxied == kProxyStarted) return HSE_STATUS_PENDING;
  if (proxied == kProxyFailed) return HSE_STATUS_SUCCESS_AND_KEEP_CONN;  // internal-error page sent
  return HandBack(&ctx);
}

}  // namespace nb::filter
