// Bandwidth limits: per client address, the bytes sent in the current
// one-second window against the limits whose path prefix matches. A chunk
// that would exceed a limit is not held on a thread: the check answers "too
// fast" with the rest of the window, and the pipeline asks the host to hand
// the chunk back after that delay, so other clients are never slowed.
#include "filter/check_util.h"
#include "filter/check_bandwidth.h"

#include <pthread.h>

#include <cstring>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/block.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::BandwidthPolicy;
using policy::CountUrlEntry;
using policy::IpPatternList;
using policy::kBandwidthExceptionUrlMax;
using policy::kBandwidthUrlMax;
using policy::kIpPatternListAddrMax;
using policy::kIpPatternListPatMax;
using policy::kListBeingReplaced;
using policy::kUrlWidth;
namespace {

bool HasAddress(const uint32_t* addrs, uint32_t count, uint32_t ip) {
  for (uint32_t i = 0; i < count; ++i) {
    if (addrs[i] == ip) return true;
  }
  return false;
}

// The slot of client `ip`, following the tracking tables' rule: slots whose
// window ended are reuse candidates (oldest first); an active client moves
// forward into a candidate idle for ten minutes. Null when the table is full
// of active clients (the chunk then goes out unaccounted).
BandwidthSlot* FindSlot(BandwidthTable* t, uint32_t ip, uint32_t now) {
  uint32_t count = t->slot_count;
  int64_t oldest = -1;
  uint32_t oldest_age = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BandwidthSlot& s = t->slots[i];
    const uint32_t age = now - s.window_start;
    if (s.address == ip) {
      if (oldest >= 0 && oldest_age > kBandwidthIdleMs) {
        BandwidthSlot& to = t->slots[oldest];
        to = s;
        s = BandwidthSlot{};
        return &to;
      }
      return &s;
    }
    if (age > kBandwidthWindowMs && (oldest < 0 || age > oldest_age)) {
      oldest = i;
      oldest_age = age;
    }
  }
  BandwidthSlot* slot = nullptr;
  if (count >= kBandwidthSlots) {
    if (oldest < 0) return nullptr;
    slot = &t->slots[oldest];
  } else if (oldest >= 0 && oldest_age > kBandwidthIdleMs) {
    slot = &t->slots[oldest];
  } else {
    slot = &t->slots[count];
    t->slot_count = count + 1;
  }
  slot->address = ip;
  slot->window_start = now;
  slot->bytes = 0;
  return slot;
}

}  // namespace

bool BandwidthExempt(const BandwidthPolicy& sec, uint32_t ip, const char* ip_text, const char* url) {
  if (sec.allow_exception_ip == 1) {
    const IpPatternList& l = sec.exception_ips;
    const uint32_t addrs = LoadCount(l.addr_count);
    const uint32_t patterns = LoadCount(l.pattern_count);
    if (addrs <= kIpPatternListAddrMax && HasAddress(l.addrs, addrs, ip)) return true;
    if (patterns <= kIpPatternListPatMax) {
      for (uint32_t i = 0; i < patterns; ++i) {
        const char* p = FixedText(l.patterns[i]);
        if (p != nullptr && ip_text != nullptr && FoldedPrefix(p, ip_text) == 1) return true;
      }
    }
  }
  if (sec.allow_exception_url == 1 && url != nullptr && !ClimbsByParameter(url)) {
    const uint32_t n = LoadCount(sec.exception_urls.count);
    if (n <= kBandwidthExceptionUrlMax) {
      for (uint32_t i = 0; i < n; ++i) {
        const char* area = sec.exception_urls.area + static_cast<size_t>(i) * kUrlWidth;
        if (std::memchr(area, '\0', kUrlWidth) == nullptr || area[0] == '\0') continue;
        if (FoldedPrefix(area, url) == 1) return true;
      }
    }
  }
  return false;
}

int AccountBandwidth(const BandwidthPolicy& sec, BandwidthTable* table, uint32_t ip, const char* url,
                     uint32_t chunk, uint32_t now, uint32_t* delay_ms) {
  const uint32_t limit_count = LoadCount(sec.limits.count);
  if (limit_count == kListBeingReplaced) return 1;  // republishing: let the chunk go
  if (limit_count > kBandwidthUrlMax) {
    return ReportError(43000, kReportDebug, nullptr, "Bandwidth limit count above 16");
  }
  const uint32_t stamp = sec.limits.load_time;
  if (table->load_stamp != stamp) {
    std::memset(table->slots, 0, sizeof table->slots);
    table->slot_count = 0;
    table->load_stamp = stamp;
  }
  if (table->slot_count > kBandwidthSlots) {
    return ReportError(43001, kReportDebug, nullptr, "Bandwidth slot count above 1024");
  }
  BandwidthSlot* slot = FindSlot(table, ip, now);
  if (slot == nullptr) return 1;
  uint32_t elapsed = now - slot->window_start;
  if (elapsed > kBandwidthWindowMs) {
    slot->window_start = now;
    slot->bytes = 0;
    elapsed = 0;
  }
  const uint64_t total = static_cast<uint64_t>(slot->bytes) + chunk;
  for (uint32_t i = 0; i < limit_count; ++i) {
    const CountUrlEntry& e = sec.limits.entries[i];
    const char* prefix = FixedText(e.url);
    if (prefix == nullptr || prefix[0] == '\0' || url == nullptr || FoldedPrefix(prefix, url) != 1) continue;
    const uint64_t limit = e.number > 0 ? static_cast<uint64_t>(e.number) : 0;
    // A chunk larger than the limit fits no window; it goes out as the first
    // chunk of a fresh one instead of waiting forever.
    if (slot->bytes == 0) continue;
    if (slot->bytes >= limit || total > limit) {
      // Ask again just after the window has ended (the window restarts once
      // it is more than a window old).
      *delay_ms = kBandwidthWindowMs - elapsed + 1;
      return 2;
    }
  }
  slot->bytes = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
  return 1;
}

int CheckBandwidth(RequestContext* ctx) {
  const BandwidthPolicy& sec = ctx->policy->bandwidth.rec;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.fl.flag == 0) return kVerdictGoOn;
  if (BandwidthExempt(sec, ctx->client_ip, ctx->client_ip_text, ctx->url)) return kVerdictGoOn;
  const auto* raw = static_cast<const HTTP_FILTER_RAW_DATA*>(ctx->notification);
  const uint32_t chunk = raw != nullptr ? raw->cbInData : 0;
  if (chunk == 0) return kVerdictGoOn;
  FilterState* s = ctx->state;
  uint32_t delay = 0;
  pthread_mutex_lock(&s->locks[kLockBandwidth]);
  const int r = AccountBandwidth(sec, &s->bandwidth, ctx->client_ip, ctx->url, chunk, FilterTick(), &delay);
  pthread_mutex_unlock(&s->locks[kLockBandwidth]);
  if (r == 0) return InternalErrorVerdict(ctx);
  if (r == 2) {
    ctx->throttle_delay_ms = delay;
    return kVerdictPass;
  }
  return kVerdictGoOn;
}

}  // namespace nb::filter
