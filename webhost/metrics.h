// The web host's metrics (docs/metrics.md): fixed tables of counters made
// once at start, written on the request path without a lock or an
// allocation, and read by the metrics endpoint's thread.
//
// Request counters are per I/O thread (each thread writes only its own, a
// plain load and store); the scrape adds the threads up. Blocks come from
// the filters through a server-support call of their own and are rare: they
// are counted with an atomic add in one table, so a call from any thread
// counts. Plain code: no Asio here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nb::web {

// A counter one thread writes and any thread may read.
class OwnCounter {
 public:
  void Add(uint64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Upper bounds of the request-duration histogram, in microseconds.
inline constexpr uint64_t kDurationBoundsUs[] = {500,    1000,   2500,    5000,    10000,   25000,  50000,
                                                 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr size_t kDurationBuckets = std::size(kDurationBoundsUs) + 1;  // the last one is +Inf
// Status classes: 1xx to 5xx, and anything else.
inline constexpr size_t kStatusClasses = 6;
// Block actions as the filters report them (the policy's Action values).
inline constexpr size_t kBlockActions = 4;
inline constexpr const char* kBlockActionNames[kBlockActions] = {"drop", "page", "log", "replace"};
// Policy families the host tells apart; later names share the last row
// ("other"). A filter's families are its sub-policies: a few dozen.
inline constexpr size_t kMaxFamilies = 96;
inline constexpr size_t kFamilyNameMax = 63;

// One site's request counters on one I/O thread (a cache line of its own
// start, so threads do not share one).
struct alignas(64) SiteRequestCounters {
  OwnCounter by_class[kStatusClasses];
  OwnCounter duration[kDurationBuckets];  // not cumulative: the scrape sums them up
  OwnCounter duration_sum_us;
  OwnCounter request_bytes;
  OwnCounter response_bytes;
};

struct SiteLabel {
  uint32_t id = 0;
  std::string name;
};

class HostMetrics {
 public:
  // `sites`: the served sites in the server's order; one more row collects
  // requests no site took (refused before routing on a listener without a
  // site). `threads`: the I/O threads.
  HostMetrics(std::vector<SiteLabel> sites, size_t threads);
  HostMetrics(const HostMetrics&) = delete;
  HostMetrics& operator=(const HostMetrics&) = delete;

  // The row of `site` (an index into the sites, or -1) for I/O thread `thread`.
  SiteRequestCounters* Row(size_t thread, int site) {
    const size_t s = site >= 0 && static_cast<size_t>(site) < sites_.size() ? static_cast<size_t>(site)
                                                                               : sites_.size();
    return &rows_[thread * (sites_.size() + 1) + s];
  }
  // One answered request (on its I/O thread).
  void NoteRequest(size_t thread, int site, unsigned status, uint64_t duration_us, uint64_t request_bytes,
                   uint64_t response_bytes) {
    SiteRequestCounters* r = Row(thread, site);
    const size_t cls = status >= 100 && status < 600 ? status / 100 - 1 : kStatusClasses - 1;
    r->by_class[cls].Add(1);
    size_t b = 0;
    while (b < std::size(kDurationBoundsUs) && duration_us > kDurationBoundsUs[b]) ++b;
    r->duration[b].Add(1);
    r->duration_sum_us.Add(duration_us);
    r->request_bytes.Add(request_bytes);
    r->response_bytes.Add(response_bytes);
  }
  void NoteAccepted(size_t thread) { accepted_[thread].Add(1); }
  // A block a filter reported; any thread. 1, or 0 for an action out of range.
  int NoteBlock(int site, std::string_view family, uint32_t action);
  // The generation of the policy set a filter judges by, as it reports it.
  void NotePolicyGeneration(uint64_t generation);
  // The last graceful reload: this process taking over (success) or a
  // successor that gave up (failure).
  void NoteReload(bool success);

  // The whole exposition; `open_connections` from the server.
  std::string Render(int64_t open_connections) const;

 private:
  size_t FamilyIndex(std::string_view family);

  std::vector<SiteLabel> sites_;
  size_t threads_;
  std::unique_ptr<SiteRequestCounters[]> rows_;  // threads x (sites + 1)
  std::unique_ptr<OwnCounter[]> accepted_;       // per thread
  // Blocks: (sites + 1) x (kMaxFamilies + 1) x kBlockActions.
  std::unique_ptr<std::atomic<uint64_t>[]> blocks_;
  // Family names, appended without a lock: a slot is claimed by an atomic
  // add, its name written, then published. Two threads meeting a new name
  // at once may each claim a slot; the scrape merges them by name.
  struct FamilySlot {
    std::atomic<uint32_t> ready{0};
    char name[kFamilyNameMax + 1] = {};
  };
  std::unique_ptr<FamilySlot[]> families_;
  std::atomic<uint32_t> families_claimed_{0};
  std::atomic<uint64_t> policy_generation_{0};
  std::atomic<int64_t> policy_seen_ms_{0};  // when the generation last changed (ms since the epoch)
  std::atomic<int64_t> reload_ms_{0};       // 0: no reload in this process's life
  std::atomic<uint32_t> reload_ok_{0};
  double started_;
};

}  // namespace nb::web
