// Checks by client address: the static and the dynamic privilege IP lists
// (privilege stage, every notification) and IP access control (first header
// check).
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"
#include "filter/ktf_module.h"
#include "policy/policy_loader.h"

namespace nb::filter {

using policy::DynamicPriviledgeIpPolicy;
using policy::IpAccessControlPolicy;
using policy::IpAccessList;
using policy::kActionPage;
using policy::kIpAccessAddrMax;
using policy::kIpAccessBlackList;
using policy::kIpAccessBlackListFile;
using policy::kIpAccessDynamicWhite;
using policy::kIpAccessModeLast;
using policy::kIpAccessPatMax;
using policy::kIpAccessWhiteList;
using policy::kIpAccessWhiteListFile;
using policy::kIpPatternSize;
using policy::kKeepConnectionNo;
using policy::kListBeingReplaced;
using policy::kMaxDynamicPrivilegeIps;
using policy::kPriviledgeIpAddrMax;
using policy::kPriviledgeIpPatMax;
using policy::PriviledgeIpPolicy;
namespace {

bool HasAddress(const uint32_t* addrs, uint32_t count, uint32_t ip) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (addrs[mid] == ip) return true;
    if (addrs[mid] < ip) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

bool HasPattern(const char (*patterns)[kIpPatternSize], uint32_t count, const char* ip_text) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* p = FixedText(patterns[i]);
    if (p != nullptr && FoldedPrefix(p, ip_text) == 1) return true;
  }
  return false;
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- IP access list -----------------------------------------------------------

enum ListResult { kNotListed = 0, kListed = 1, kListBusy = 2, kListDamaged = 3 };

ListResult MatchAccessList(const IpAccessList& list, const RequestContext* ctx) {
  const uint32_t addr_count = LoadCount(list.addr_count);
  const uint32_t pattern_count = LoadCount(list.pattern_count);
  if (addr_count == kListBeingReplaced || pattern_count == kListBeingReplaced) return kListBusy;
  if (addr_count > kIpAccessAddrMax || pattern_count > kIpAccessPatMax) return kListDamaged;
  if (HasAddress(list.addrs, addr_count, ctx->client_ip)) return kListed;
  return HasPattern(list.patterns, pattern_count, ctx->client_ip_text) ? kListed : kNotListed;
}

// The service replaces a dynamic white list in a few microseconds. The host's
// I/O threads must not stall for long, so the wait is a short poll rather
// than one long sleep.
constexpr uint32_t kBusyPollMs = 1;
constexpr uint32_t kBusyWaitMaxMs = 100;

// Rewrites the request in place to "GET <Redirect>" and points the context's
// URL fields at the new target. 1 or 0 (reported).
int DivertToRedirect(RequestContext* ctx, const IpAccessControlPolicy& sec) {
  const char* redirect = FixedText(sec.redirect);
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (redirect == nullptr || redirect[0] == '\0') {
    return ReportError(41101, kReportDebug, nullptr, "DynamicWhiteIP Redirect is empty");
  }
  if (ctx->notification_type != SF_NOTIFY_PREPROC_HEADERS || ctx->notification == nullptr || pfc == nullptr ||
      pfc->AllocMem == nullptr) {
    return ReportError(41102, kReportDebug, nullptr, "dynamic white IP diversion outside the headers");
  }
  const size_t len = std::strlen(redirect);
  // Request memory: the policy record may be rewritten while the request runs.
  char* raw = static_cast<char*>(pfc->AllocMem(pfc, static_cast<DWORD>(2 * len + 2), 0));
  if (raw == nullptr) return ReportError(41103, kReportDebug, nullptr, "AllocMem for the redirect");
  std::memcpy(raw, redirect, len + 1);
  auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(ctx->notification);
  char method_name[] = "method";
  char url_name[] = "url";
  char get[] = "GET";
  if (headers->SetHeader == nullptr || !headers->SetHeader(pfc, method_name, get)) {
    return ReportError(41104, kReportDebug, nullptr, "SetHeader method");
  }
  if (!headers->SetHeader(pfc, url_name, raw)) return ReportError(41105, kReportDebug, nullptr, raw);
  // The later checks judge the request as it now is: its path is the
  // redirect's path and its query what follows a "?" in it (none usually).
  char* path = raw + len + 1;
  std::memcpy(path, raw, len + 1);
  const char* q = std::strchr(raw, '?');
  size_t path_len = len;
  const char* query = raw + len;  // the terminator: empty query
  if (q != nullptr) {
    path_len = static_cast<size_t>(q - raw);
    path[path_len] = '\0';
    query = q + 1;
  }
  ctx->raw_url = raw;
  ctx->raw_url_length = static_cast<uint32_t>(len + 1);
  ctx->url = path;
  ctx->url_length = static_cast<uint32_t>(path_len + 1);
  ctx->query = query;
  ctx->query_length = static_cast<uint32_t>(std::strlen(query) + 1);
  return 1;
}

// ---- dynamic privilege list -------------------------------------------------------

// The list array has room for the largest list the loader accepts, so a
// section republished with a larger MaxAllowedIP can never outgrow it.
constexpr uint32_t kDynamicSlots = static_cast<uint32_t>(kMaxDynamicPrivilegeIps);

enum DynamicOutcome { kDynAdded, kDynPresent, kDynFull, kDynNoRoom, kDynAbsent, kDynFailed };

uint32_t Capacity(const DynamicPriviledgeIpPolicy& sec) {
  const int32_t max = sec.max_allowed_ip;
  if (max <= 0) return 0;
  return static_cast<uint32_t>(max) < kDynamicSlots ? static_cast<uint32_t>(max) : kDynamicSlots;
}

// Drops the list when it was built for another load of the section.
void FollowStamp(DynamicPrivilegeList* list, const DynamicPriviledgeIpPolicy& sec) {
  if (list->section_stamp == sec.load_time) return;
  std::free(list->entries);
  list->entries = nullptr;
  list->entry_count = 0;
  list->section_stamp = sec.load_time;
}

bool Expired(const DynamicPrivilegeEntry& e, uint32_t now, uint32_t time_limit) {
  return e.added_at > now || now - e.added_at > time_limit;
}

// Walks the live entries, clearing expired ones. Returns the index of the
// client's entry or -1; `first_free` receives the first free or cleared slot
// (or the slot after the last live one).
int64_t Walk(DynamicPrivilegeList* list, uint32_t ip, uint32_t now, uint32_t time_limit, uint32_t* first_free) {
  uint32_t seen = 0;
  int64_t free_slot = -1;
  uint32_t i = 0;
  for (; i < kDynamicSlots && seen < list->entry_count; ++i) {
    DynamicPrivilegeEntry& e = list->entries[i];
    if (e.added_at == 0) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (Expired(e, now, time_limit)) {
      e = DynamicPrivilegeEntry{};
      --list->entry_count;
      if (free_slot < 0) free_slot = i;
      continue;
    }
    ++seen;
    if (e.address == ip) return i;
  }
  if (seen < list->entry_count) list->entry_count = seen;  // a count the slots do not bear out
  *first_free = free_slot >= 0 ? static_cast<uint32_t>(free_slot) : i;
  return -1;
}

DynamicOutcome AddClient(FilterState* state, const DynamicPriviledgeIpPolicy& sec, uint32_t ip) {
  const uint32_t cap = Capacity(sec);
  if (cap == 0) return kDynNoRoom;
  pthread_mutex_t* lock = &state->locks[kLockDynamicPrivilege];
  pthread_mutex_lock(lock);
  DynamicPrivilegeList* list = &state->dynamic_privilege;
  FollowStamp(list, sec);
  if (list->entries == nullptr) {
    list->entries = static_cast<DynamicPrivilegeEntry*>(std::calloc(kDynamicSlots, sizeof(DynamicPrivilegeEntry)));
    if (list->entries == nullptr) {
      list->entry_count = 0;
      pthread_mutex_unlock(lock);
      ReportError(41110, kReportDebug, nullptr, "dynamic privilege list");
      return kDynFailed;
    }
    list->entry_count = 0;
  }
  const uint32_t now = FilterTick();
  uint32_t slot = 0;
  DynamicOutcome out;
  if (Walk(list, ip, now, static_cast<uint32_t>(sec.time_limit_ms), &slot) >= 0) {
    out = kDynPresent;
  } else if (list->entry_count >= cap || slot >= kDynamicSlots) {
    out = kDynFull;
  } else {
    list->entries[slot].added_at = now != 0 ? now : 1;  // 0 marks a free slot
    list->entries[slot].address = ip;
    ++list->entry_count;
    out = kDynAdded;
  }
  pthread_mutex_unlock(lock);
  return out;
}

// Looks the client up; with `remove` its entry is cleared. kDynPresent or kDynAbsent.
DynamicOutcome FindClient(FilterState* state, const DynamicPriviledgeIpPolicy& sec, uint32_t ip, bool remove) {
  pthread_mutex_t* lock = &state->locks[kLockDynamicPrivilege];
  pthread_mutex_lock(lock);
  DynamicPrivilegeList* list = &state->dynamic_privilege;
  FollowStamp(list, sec);
  DynamicOutcome out = kDynAbsent;
  if (list->entries != nullptr) {
    uint32_t unused = 0;
    const int64_t at = Walk(list, ip, FilterTick(), static_cast<uint32_t>(sec.time_limit_ms), &unused);
    if (at >= 0) {
      if (remove) {
        list->entries[at] = DynamicPrivilegeEntry{};
        --list->entry_count;
      } else {
        out = kDynPresent;
      }
    }
  }
  pthread_mutex_unlock(lock);
  return out;
}

// Pattern `pattern` against `url` by compare mode: 1 equal and 2 prefix
// without regard to case, 3 equal and 4 prefix exactly. An empty pattern
// never matches.
bool MatchCompareMode(const char* pattern, int32_t mode, const char* url) {
  if (pattern == nullptr || pattern[0] == '\0' || url == nullptr) return false;
  switch (mode) {
    case 1: return FoldedCompare(pattern, url) == 0;
    case 2: return FoldedPrefix(pattern, url) == 1;
    case 3: return std::strcmp(pattern, url) == 0;
    case 4: return ExactPrefix(pattern, url) == 1;
    default:
      DebugOutput("CompareMode is wrong!");
      return false;
  }
}

}  // namespace

int CheckStaticPrivilegeIp(RequestContext* ctx) {
  const PriviledgeIpPolicy& sec = ctx->policy->priviledge_ip;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.flag == 0) return kVerdictGoOn;
  const uint32_t addr_count = LoadCount(sec.list.addr_count);
  const uint32_t pattern_count = LoadCount(sec.list.pattern_count);
  if (addr_count > kPriviledgeIpAddrMax || pattern_count > kPriviledgeIpPatMax) {
    ReportError(41120, kReportDebug, nullptr, "IP\\PriviledgeIP list counts");
    return InternalErrorVerdict(ctx);
  }
  if (HasAddress(sec.list.addrs, addr_count, ctx->client_ip) ||
      HasPattern(sec.list.patterns, pattern_count, ctx->client_ip_text)) {
    return kVerdictPass;
  }
  return kVerdictGoOn;
}

int CheckDynamicPrivilegeIp(RequestContext* ctx) {
  const DynamicPriviledgeIpPolicy& sec = ctx->policy->dynamic_priviledge_ip;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  if (ctx->state == nullptr) {
    ReportError(41121, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }
  // The tunnel and cancel URLs act once per request, when the request is
  // first seen; the later notifications of the same request only look the
  // client up (otherwise every response chunk would log the visit again).
  // They are compared with the URL the host serves: "/tunnel.html/../x"
  // serves "/x" and makes nobody privileged.
  const bool first_look = ctx->is_extension != 0 || ctx->notification_type == SF_NOTIFY_PREPROC_HEADERS;
  const char* served = first_look ? ServedUrl(ctx) : nullptr;
  if (MatchCompareMode(FixedText(sec.tunnel_url), sec.compare_mode, served)) {
    switch (AddClient(ctx->state, sec, ctx->client_ip)) {
      case kDynAdded:
      case kDynPresent:
        BlockRequest(ctx, &sec.add_hdr, "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!",
                     BlockLine::kIp, nullptr);
        return kVerdictPass;
      case kDynFull:
        return BlockVerdict(
            BlockRequest(ctx, &sec.hdr, "Dynamic Privilege IP List Is Full!", BlockLine::kIp, nullptr));
      case kDynNoRoom:
        return kVerdictGoOn;
      default:
        return InternalErrorVerdict(ctx);
    }
  }
  if (MatchCompareMode(FixedText(sec.cancel_url), sec.cancel_compare_mode, served)) {
    FindClient(ctx->state, sec, ctx->client_ip, true);
    BlockRequest(ctx, &sec.del_hdr,
                 "Access Cancel Dynamic Privilege IP File,Remove From Dynamic Privilege IP List!", BlockLine::kIp,
                 nullptr);
    return sec.del_hdr.action == kActionPage ? kVerdictBlock : kVerdictGoOn;
  }
  return FindClient(ctx->state, sec, ctx->client_ip, false) == kDynPresent ? kVerdictPass : kVerdictGoOn;
}

int CheckIpAccess(RequestContext* ctx) {
  const IpAccessControlPolicy& sec = ctx->policy->ip_access;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const int32_t mode = sec.mode;
  if (mode < kIpAccessBlackList || mode > kIpAccessModeLast) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "IP\\IPAccessControl Policy %d", mode);
    ReportError(41130, kReportDebug, nullptr, msg);
    return InternalErrorVerdict(ctx);
  }
  ListResult listed = MatchAccessList(sec.list, ctx);
  if (listed == kListBusy && mode == kIpAccessDynamicWhite) {
    const uint32_t wait = std::min<uint32_t>(Module().reload_wait_ms, kBusyWaitMaxMs);
    for (uint32_t waited = 0; listed == kListBusy && waited < wait; waited += kBusyPollMs) {
      SleepMs(kBusyPollMs);
      listed = MatchAccessList(sec.list, ctx);
    }
  }
  if (listed == kListBusy) return InitialisingVerdict(ctx);
  if (listed == kListDamaged) {
    ReportError(41131, kReportDebug, nullptr, "IP\\IPAccessControl list counts");
    return InternalErrorVerdict(ctx);
  }
  switch (mode) {
    case kIpAccessBlackList:
    case kIpAccessBlackListFile:
      if (listed != kListed) return kVerdictGoOn;
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Blacklist IP !", BlockLine::kIp, nullptr));
    case kIpAccessWhiteList:
    case kIpAccessWhiteListFile:
      if (listed == kListed) return kVerdictGoOn;
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Not whitelist IP !", BlockLine::kIp, nullptr));
    default:
      break;
  }
  // The dynamic white list: outsiders may use the pages under AllowedURL;
  // anything else is served the Redirect page (an application page where
  // they can earn their way onto the list) under the URL they asked for. The
  // path compared is the one the host serves.
  if (listed == kListed) return kVerdictGoOn;
  const char* allowed = FixedText(sec.allowed_url);
  if (!(allowed != nullptr && ctx->url != nullptr && FoldedPrefix(allowed, ctx->url) == 1 &&
        !ClimbsByParameter(ctx->url))) {
    if (DivertToRedirect(ctx, sec) != 1) return InternalErrorVerdict(ctx);
  }
  if (sec.dynamic_keep_connection == kKeepConnectionNo) ctx->close_marker = kCloseMarker;
  return kVerdictGoOn;
}

}  // namespace nb::filter
