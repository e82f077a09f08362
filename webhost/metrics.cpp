/*
 * Keeps the web host's request, connection, block and policy counters and renders them as metrics
 * exposition text. Request counters live in one row per I/O thread and site, plus a last row per
 * thread for requests no site took, laid out thread-major as `rows_[thread * (sites + 1) + site]`;
 * Render sums each figure across the threads. Block counts sit in one flat array indexed by site,
 * policy family and action. Family names claim slots without a lock through `families_claimed_`,
 * and a slot's `ready` flag publishes its name. Policy-generation and reload notes keep their
 * latest value and the time it was seen.
 */
#include "webhost/metrics.h"

#include <chrono>
#include <cstring>
#include <map>

#include "common/metrics_http.h"

namespace nb::web {

namespace {

// Upper bounds of the duration buckets, in seconds. The counters hold plain per-bucket counts;
// Render sums them into cumulative `le` samples, and "+Inf" comes last so its sample is the total.
constexpr const char* kDurationLe[kDurationBuckets] = {"0.0005", "0.001", "0.0025", "0.005", "0.01",
                                                        "0.025",  "0.05",  "0.1",    "0.25",  "0.5",
                                                        "1",      "2.5",   "5",      "10",    "+Inf"};
// Labels in the order of `by_class`; the last one collects statuses outside 1xx to 5xx.
constexpr const char* kClassNames[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

// Wall-clock milliseconds since the epoch; Render divides by 1e3 to print seconds.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A thread count of 0 is treated as 1, so there is always at least one row per site plus the extra
// row. With 2 sites and 4 threads, `rows_` holds 4 * 3 = 12 entries.
HostMetrics::HostMetrics(std::vector<SiteLabel> sites, size_t threads)
    : sites_(std::move(sites)),
      threads_(threads == 0 ? 1 : threads),
      rows_(new SiteRequestCounters[threads_ * (sites_.size() + 1)]),
      accepted_(new OwnCounter[threads_]),
      blocks_(new std::atomic<uint64_t>[(sites_.size() + 1) * (kMaxFamilies + 1) * kBlockActions]),
      families_(new FamilySlot[kMaxFamilies]),
      started_(metrics::ProcessStartTime()) {
  // The counters are zeroed one by one so every block count starts at 0, whatever the array's
  // default initialisation left in them.
  const size_t n = (sites_.size() + 1) * (kMaxFamilies + 1) * kBlockActions;
  for (size_t i = 0; i < n; ++i) blocks_[i].store(0, std::memory_order_relaxed);
}

// Looks for an earlier slot with the same name and otherwise claims the next one. Two threads
// bringing the same new name at once may each claim a slot, and Render merges such slots by name.
size_t HostMetrics::FamilyIndex(std::string_view family) {
  if (family.size() > kFamilyNameMax) family = family.substr(0, kFamilyNameMax);
  // fetch_add below can push the counter past the cap for a moment, so the scan is bounded by
  // `kMaxFamilies`.
  const uint32_t claimed = std::min<uint32_t>(families_claimed_.load(std::memory_order_acquire), kMaxFamilies);
  for (uint32_t i = 0; i < claimed; ++i) {
    const FamilySlot& s = families_[i];
    if (s.ready.load(std::memory_order_acquire) == 1 && family == s.name) return i;
  }
  const uint32_t slot = families_claimed_.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxFamilies) {
    // Resets the counter to the cap so repeated overflows cannot keep it growing; every family
    // past the cap counts in the shared "other" slot.
    families_claimed_.store(kMaxFamilies, std::memory_order_relaxed);
    return kMaxFamilies;  // "other"
  }
  FamilySlot& s = families_[slot];
  // The truncation above keeps the size at most `kFamilyNameMax`, which bounds where the
  // terminating zero goes. The name is written before `ready` is released, and readers check
  // `ready` with acquire before comparing the name.
  std::memcpy(s.name, family.data(), family.size());
  s.name[family.size()] = '\0';
  s.ready.store(1, std::memory_order_release);
  return slot;
}

// Returns 0 for an action outside the range and counts nothing; otherwise it returns 1. A negative
// or unknown site counts in the "none" row. For example, site 1, family slot 2 and action 3 go to
// index `(1 * (kMaxFamilies + 1) + 2) * kBlockActions + 3`.
int HostMetrics::NoteBlock(int site, std::string_view family, uint32_t action) {
  if (action >= kBlockActions) return 0;
  const size_t s = site >= 0 && static_cast<size_t>(site) < sites_.size() ? static_cast<size_t>(site)
                                                                             : sites_.size();
  const size_t f = FamilyIndex(family);
  blocks_[(s * (kMaxFamilies + 1) + f) * kBlockActions + action].fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void HostMetrics::NotePolicyGeneration(uint64_t generation) {
  // The timestamp moves only when the reported generation differs from the stored one, so
  // repeating a generation keeps the time it was first seen.
  if (policy_generation_.exchange(generation, std::memory_order_relaxed) != generation) {
    policy_seen_ms_.store(NowMs(), std::memory_order_relaxed);
  }
}

void HostMetrics::NoteReload(bool success) {
  reload_ok_.store(success ? 1 : 0, std::memory_order_relaxed);
  reload_ms_.store(NowMs(), std::memory_order_relaxed);
}

// Each sample is built from relaxed loads taken while other threads may still be counting, so
// figures in one rendering need not match each other exactly.
std::string HostMetrics::Render(int64_t open_connections) const {
  metrics::Exposition e;
  const size_t rows = sites_.size() + 1;
  std::vector<std::string> site_label(rows);
  for (size_t s = 0; s < sites_.size(); ++s) site_label[s] = "site=\"" + std::to_string(sites_[s].id) + "\"";
  site_label[sites_.size()] = "site=\"none\"";
  // The row of requests no site took shows only once it has any.
  auto row_sum = [&](size_t s, auto field) {
    uint64_t v = 0;
    // Rows are thread-major: thread t's copy of site s is at `t * rows + s`.
    for (size_t t = 0; t < threads_; ++t) v += field(rows_[t * rows + s]);
    return v;
  };
  std::vector<bool> shown(rows, true);
  {
    uint64_t any = 0;
    for (size_t c = 0; c < kStatusClasses; ++c) {
      any += row_sum(sites_.size(), [c](const SiteRequestCounters& r) { return r.by_class[c].Get(); });
    }
    // The "none" row shows only once some request was counted in it, in any status class.
    shown[sites_.size()] = any != 0;
  }

  e.Family("nbwebhost_up", "gauge", "1 while the web host serves.");
  e.Sample("nbwebhost_up", "", uint64_t{1});
  e.Family("process_start_time_seconds", "gauge",
           "Start of this web host process (counters start from zero with each process).");
  e.Sample("process_start_time_seconds", "", started_);
  e.Family("nbwebhost_site_info", "gauge", "The sites served, with their descriptions.");
  for (const SiteLabel& s : sites_) {
    e.Sample("nbwebhost_site_info",
             "site=\"" + std::to_string(s.id) + "\",name=\"" + metrics::EscapeLabel(s.name) + "\"", uint64_t{1});
  }

  e.Family("nbwebhost_requests_total", "counter", "Requests answered, by site and status class.");
  for (size_t s = 0; s < rows; ++s) {
    if (!shown[s]) continue;
    for (size_t c = 0; c < kStatusClasses; ++c) {
      e.Sample("nbwebhost_requests_total", site_label[s] + ",code=\"" + kClassNames[c] + "\"",
               row_sum(s, [c](const SiteRequestCounters& r) { return r.by_class[c].Get(); }));
    }
  }
  e.Family("nbwebhost_request_duration_seconds", "histogram",
           "Time from a request's first byte to its answer being complete, by site.");
  for (size_t s = 0; s < rows; ++s) {
    if (!shown[s]) continue;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kDurationBuckets; ++b) {
      cumulative += row_sum(s, [b](const SiteRequestCounters& r) { return r.duration[b].Get(); });
      e.Sample("nbwebhost_request_duration_seconds_bucket", site_label[s] + ",le=\"" + kDurationLe[b] + "\"",
               cumulative);
    }
    const uint64_t sum_us = row_sum(s, [](const SiteRequestCounters& r) { return r.duration_sum_us.Get(); });
    // Durations are summed in microseconds and printed as seconds.
    e.Sample("nbwebhost_request_duration_seconds_sum", site_label[s], static_cast<double>(sum_us) / 1e6);
    // The count equals the final cumulative value, the "+Inf" bucket.
    e.Sample("nbwebhost_request_duration_seconds_count", site_label[s], cumulative);
  }
  e.Family("nbwebhost_request_bytes_total", "counter", "Bytes of the requests answered (head and body as received), by site.");
  for (size_t s = 0; s < rows; ++s) {
    if (shown[s]) {
      e.Sample("nbwebhost_request_bytes_total", site_label[s],
               row_sum(s, [](const SiteRequestCounters& r) { return r.request_bytes.Get(); }));
    }
  }
  e.Family("nbwebhost_response_bytes_total", "counter", "Bytes of the answers (head and body as sent), by site.");
  for (size_t s = 0; s < rows; ++s) {
    if (shown[s]) {
      e.Sample("nbwebhost_response_bytes_total", site_label[s],
               row_sum(s, [](const SiteRequestCounters& r) { return r.response_bytes.Get(); }));
    }
  }

  e.Family("nbwebhost_connections_open", "gauge", "Client connections open now.");
  // A negative open-connection figure is printed as 0.
  e.Sample("nbwebhost_connections_open", "", static_cast<uint64_t>(open_connections < 0 ? 0 : open_connections));
  e.Family("nbwebhost_connections_accepted_total", "counter", "Client connections accepted.");
  uint64_t accepted = 0;
  for (size_t t = 0; t < threads_; ++t) accepted += accepted_[t].Get();
  e.Sample("nbwebhost_connections_accepted_total", "", accepted);

  e.Family("nbwebhost_blocks_total", "counter", "Blocks the filters reported, by site, policy family and action.");
  {
    // Names claimed twice (a race on a new name) are one family here.
    const uint32_t claimed = std::min<uint32_t>(families_claimed_.load(std::memory_order_acquire), kMaxFamilies);
    // std::map emits the families sorted by name and sums the slots that share one. A reported
    // family named "other" shares its sum with the overflow slot.
    std::map<std::string, std::vector<size_t>> by_name;
    for (uint32_t i = 0; i < claimed; ++i) {
      if (families_[i].ready.load(std::memory_order_acquire) == 1) by_name[families_[i].name].push_back(i);
    }
    by_name["other"].push_back(kMaxFamilies);
    for (size_t s = 0; s < rows; ++s) {
      for (const auto& [name, slots] : by_name) {
        for (size_t a = 0; a < kBlockActions; ++a) {
          uint64_t v = 0;
          for (size_t f : slots) v += blocks_[(s * (kMaxFamilies + 1) + f) * kBlockActions + a].load(std::memory_order_relaxed);
          // Site, family and action combinations with no blocks are left out of the output.
          if (v == 0) continue;
          e.Sample("nbwebhost_blocks_total",
                   site_label[s] + ",family=\"" + metrics::EscapeLabel(name) + "\",action=\"" + kBlockActionNames[a] + "\"",
                   v);
        }
      }
    }
  }

  e.Family("nbwebhost_policy_generation", "gauge",
           "Generation of the policy set the filter judged the last request by (0 = none reported yet).");
  e.Sample("nbwebhost_policy_generation", "", policy_generation_.load(std::memory_order_relaxed));
  e.Family("nbwebhost_policy_generation_change_timestamp_seconds", "gauge",
           "When the filter first judged a request by that generation (0 = not yet).");
  e.Sample("nbwebhost_policy_generation_change_timestamp_seconds", "",
           static_cast<double>(policy_seen_ms_.load(std::memory_order_relaxed)) / 1e3);
  e.Family("nbwebhost_last_reload_timestamp_seconds", "gauge",
           "When the last graceful reload or restart this process saw ended (0 = none: started plainly).");
  e.Sample("nbwebhost_last_reload_timestamp_seconds", "",
           static_cast<double>(reload_ms_.load(std::memory_order_relaxed)) / 1e3);
  e.Family("nbwebhost_last_reload_success", "gauge",
           "1 when that reload took over, 0 when its new host gave up and this one serves on.");
  e.Sample("nbwebhost_last_reload_success", "", uint64_t{reload_ok_.load(std::memory_order_relaxed)});
  return e.Take();
}

}  // namespace nb::web
