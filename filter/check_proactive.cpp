// Proactive defence: per-client rate limits (requests in a window, requests
// for pages that do not exist) and per-URL hits per second. The tables are
// fixed-size parts of the policy's state record, each under its own lock, so
// a request never allocates here; the block routine runs under the same lock
// so a client's decision and its log line stay together.
#include "filter/check_util.h"
#include "filter/check_proactive.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/block.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::AccessCounter;
using policy::CountUrlEntry;
using policy::kCountUrlMax;
using policy::ProactiveIpGroup;
using policy::ProactiveUrlPolicy;
namespace {

std::atomic<uint32_t (*)()> g_clock{nullptr};

uint32_t Now() {
  uint32_t (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : FilterTick();
}

// 0 marks "not blocked" and "free slot"; a tick that happens to be 0 is
// stored as 1 so that it keeps its meaning.
uint32_t Mark(uint32_t now) { return now != 0 ? now : 1; }

// A stale slot that has aged this long lets the client found after it move
// forward, so active clients gather at the front of the walk.
constexpr uint32_t kMoveForwardAgeMs = 600000;
constexpr uint32_t kUrlWindowMs = 1000;

constexpr char kTooFast[] = "Access too fast!";
constexpr char kNonExist[] = "Access none-existing pages times over limit!";
constexpr char kUrlSaturated[] = "URL access times(in one second) reached saturation!";

class TableLock {
 public:
  TableLock(FilterState* s, StateLock which) : m_(&s->locks[which]) { pthread_mutex_lock(m_); }
  ~TableLock() { pthread_mutex_unlock(m_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

int BlockIp(RequestContext* ctx, const char* reason) {
  return BlockVerdict(BlockRequest(ctx, &ctx->policy->proactive_ip.hdr, reason, BlockLine::kIp, nullptr));
}

bool StillBlocked(const TrackSlot& s, uint32_t now, uint32_t blocking_ms) {
  return s.blocked_since != 0 && now - s.blocked_since <= blocking_ms;
}

// Outcome of looking a client up in a tracking table.
enum FindResult { kFound, kCounted, kUntracked, kTableBroken };

// Finds the client's slot (kFound, *slot set) or gives the client one, which
// already counts this request (kCounted), or leaves a client that finds no
// room untracked. Under the table's lock.
FindResult FindClient(TrackTable* t, uint32_t address, uint32_t now, uint32_t time_range_ms, uint32_t blocking_ms,
                      TrackSlot** slot) {
  const uint32_t count = t->track_count;
  if (count > kTrackSlots) return kTableBroken;
  TrackSlot* oldest = nullptr;
  uint32_t oldest_age = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TrackSlot& s = t->tracks[i];
    if (s.address == address) {
      if (oldest != nullptr && oldest_age > kMoveForwardAgeMs) {
        *oldest = s;
        s = TrackSlot{};
        *slot = oldest;
      } else {
        *slot = &s;
      }
      return kFound;
    }
    const uint32_t age = now - s.window_start;
    if (!StillBlocked(s, now, blocking_ms) && age > (oldest == nullptr ? time_range_ms : oldest_age)) {
      oldest = &s;
      oldest_age = age;
    }
  }
  TrackSlot* target = nullptr;
  if (count == kTrackSlots) {
    if (oldest == nullptr) return kUntracked;
    target = oldest;
  } else if (oldest != nullptr && oldest_age > kMoveForwardAgeMs) {
    target = oldest;
  } else {
    target = &t->tracks[count];
    t->track_count = count + 1;
  }
  *target = TrackSlot{0, Mark(now), 1, address};
  *slot = target;
  return kCounted;
}

// A client that reached the limit at the end of one window and comes back
// after it is not over the limit: its count starts again instead of being
// held against it forever. A blocked client waits for its block to end.
bool WindowOver(const TrackSlot& s, uint32_t now, uint32_t time_range_ms) {
  return s.blocked_since == 0 && now - s.window_start > time_range_ms;
}

// Counts one request in the slot's window.
void CountInWindow(TrackSlot* s, uint32_t now, uint32_t time_range_ms) {
  if (now - s->window_start <= time_range_ms) {
    ++s->hits;
  } else {
    s->window_start = Mark(now);
    s->hits = 1;
  }
}

int TableBroken(RequestContext* ctx, uint32_t site_code) {
  ReportError(site_code, kReportDebug, nullptr, "tracking table count above 1024");
  return InternalErrorVerdict(ctx);
}

uint32_t Ms(int32_t v) { return v < 0 ? 0 : static_cast<uint32_t>(v); }

// The counting rule both tracking tables share: the client is found (or
// tracked anew) and its request counted in its window; once over the limit
// within the window it is blocked for BlockingTime, after which it starts a
// new window. `count_over` goes on counting past the limit, because the
// header phase's block rule reads that count.
int CountAndJudge(RequestContext* ctx, const ProactiveIpGroup& g, const AccessCounter& c, StateLock lock_index,
                  TrackTable* table, uint32_t broken_site, const char* reason, bool count_over) {
  const uint32_t now = Now();
  const uint32_t range = Ms(c.time_range_ms);
  const uint32_t blocking = Ms(g.blocking_time_ms);
  const uint32_t max = Ms(c.max_allowed_access_times);
  TableLock lock(ctx->state, lock_index);
  TrackSlot* s = nullptr;
  switch (FindClient(table, ctx->client_ip, now, range, blocking, &s)) {
    case kTableBroken:
      return TableBroken(ctx, broken_site);
    case kCounted:
    case kUntracked:
      return kVerdictGoOn;
    case kFound:
      break;
  }
  if (s->hits < max || WindowOver(*s, now, range)) {
    CountInWindow(s, now, range);
    return kVerdictGoOn;
  }
  if (count_over && s->hits != UINT32_MAX) ++s->hits;
  if (s->blocked_since == 0) {
    s->blocked_since = Mark(now);
  } else if (now - s->blocked_since > blocking) {
    s->blocked_since = 0;
    s->window_start = Mark(now);
    s->hits = 1;
    return kVerdictGoOn;
  }
  return BlockIp(ctx, reason);
}

// Existing-page rate rule: every request of the client counts.
int ExistPageRule(RequestContext* ctx) {
  const ProactiveIpGroup& g = ctx->policy->proactive_ip;
  const AccessCounter& c = g.exist_page;
  if (c.loaded == 0) return NotReadyVerdict(ctx);
  if (c.flag == 0) return kVerdictGoOn;
  return CountAndJudge(ctx, g, c, kLockExistTracking, &ctx->state->exist_tracking, 42001, kTooFast,
                       false);
}

// Non-existing-page block rule of the header phase: a client over the limit
// is turned away while its block lasts; nothing is counted here.
int NonExistBlockRule(RequestContext* ctx) {
  const ProactiveIpGroup& g = ctx->policy->proactive_ip;
  const AccessCounter& c = g.non_exist_page;
  if (c.loaded == 0) return NotReadyVerdict(ctx);
  if (c.flag == 0) return kVerdictGoOn;
  const uint32_t now = Now();
  const uint32_t max = Ms(c.max_allowed_access_times);
  TableLock lock(ctx->state, kLockNonExistTracking);
  const TrackTable& t = ctx->state->non_exist_tracking;
  if (t.track_count > kTrackSlots) return TableBroken(ctx, 42002);
  for (uint32_t i = 0; i < t.track_count; ++i) {
    const TrackSlot& s = t.tracks[i];
    if (s.address != ctx->client_ip) continue;
    if (s.hits > max && StillBlocked(s, now, Ms(g.blocking_time_ms))) return BlockIp(ctx, kNonExist);
    return kVerdictGoOn;
  }
  return kVerdictGoOn;
}

// Whether this notification is the one that tells a request for a page that
// does not exist: 1 counts, 0 does not, -1 for an unknown check method
// (reported).
int CountsAsNonExisting(const RequestContext* ctx, int32_t method) {
  if (method == 1) {
    if (ctx->notification_type != SF_NOTIFY_URL_MAP || ctx->notification == nullptr) return 0;
    const auto* map = static_cast<const HTTP_FILTER_URL_MAP*>(ctx->notification);
    if (map->pszPhysicalPath == nullptr) return 0;
    struct stat st{};
    return ::stat(map->pszPhysicalPath, &st) != 0 ? 1 : 0;
  }
  if (method == 2) {
    if (ctx->notification_type != SF_NOTIFY_SEND_RESPONSE || ctx->notification == nullptr) return 0;
    return static_cast<const HTTP_FILTER_SEND_RESPONSE*>(ctx->notification)->HttpStatus == 404 ? 1 : 0;
  }
  char text[48];
  std::snprintf(text, sizeof text, "CheckMethod %d", method);
  ReportError(42003, kReportDebug, nullptr, text);
  return -1;
}

// The common start of the per-IP section: kVerdictGoOn to run the rules,
// anything else is the verdict.
int IpSectionStart(RequestContext* ctx) {
  const ProactiveIpGroup& g = ctx->policy->proactive_ip;
  if (g.loaded == 0) {
    const int v = NotReadyVerdict(ctx);
    return v == kVerdictGoOn ? kVerdictPass : v;
  }
  if (g.hdr.flag == 0) return kVerdictPass;
  if (ctx->state == nullptr) {
    ReportError(42004, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }
  return kVerdictGoOn;
}

}  // namespace

void SetProactiveClock(uint32_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

int CheckProactiveIpHeader(RequestContext* ctx) {
  const int start = IpSectionStart(ctx);
  if (start != kVerdictGoOn) return start == kVerdictPass ? kVerdictGoOn : start;
  const int v = ExistPageRule(ctx);
  if (v != kVerdictGoOn) return v;
  return NonExistBlockRule(ctx);
}

int CheckProactiveIpMapping(RequestContext* ctx) {
  const int start = IpSectionStart(ctx);
  if (start != kVerdictGoOn) return start == kVerdictPass ? kVerdictGoOn : start;
  const ProactiveIpGroup& g = ctx->policy->proactive_ip;
  const AccessCounter& c = g.non_exist_page;
  if (c.loaded == 0) return NotReadyVerdict(ctx);
  if (c.flag == 0) return kVerdictGoOn;
  const int counts = CountsAsNonExisting(ctx, c.check_method);
  if (counts < 0) return InternalErrorVerdict(ctx);
  if (counts == 0) return kVerdictGoOn;

  return CountAndJudge(ctx, g, c, kLockNonExistTracking, &ctx->state->non_exist_tracking, 42005,
                       kNonExist, true);
}

int CheckProactiveUrl(RequestContext* ctx) {
  const ProactiveUrlPolicy& sec = ctx->policy->proactive_url;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const uint32_t count = __atomic_load_n(&sec.urls.count, __ATOMIC_ACQUIRE);
  if (count > kCountUrlMax || count > kUrlCounterSlots) {
    ReportError(42010, kReportDebug, nullptr, "ProactiveDefence\\URL count");
    return InternalErrorVerdict(ctx);
  }
  if (ctx->state == nullptr || ctx->url == nullptr) {
    ReportError(42011, kReportDebug, nullptr, "ProactiveDefence\\URL without a state record or URL");
    return InternalErrorVerdict(ctx);
  }
  const uint32_t now = Now();
  TableLock lock(ctx->state, kLockUrlCounters);
  UrlCounters& counters = ctx->state->url_counters;
  if (counters.load_stamp != sec.urls.load_time) {
    counters.load_stamp = sec.urls.load_time;
    std::memset(counters.slots, 0, sizeof counters.slots);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const CountUrlEntry& e = sec.urls.entries[i];
    if (std::memchr(e.url, '\0', sizeof e.url) == nullptr || FoldedPrefix(e.url, ctx->url) != 1) continue;
    UrlCounterSlot& slot = counters.slots[i];
    if (slot.window_start == 0 || now - slot.window_start > kUrlWindowMs) {
      slot.window_start = Mark(now);
      slot.hits = 1;
      continue;
    }
    if (slot.hits != UINT32_MAX) ++slot.hits;
    if (e.number >= 0 && slot.hits > static_cast<uint32_t>(e.number)) {
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, kUrlSaturated, BlockLine::kIp, nullptr));
    }
  }
  return kVerdictGoOn;
}

}  // namespace nb::filter
