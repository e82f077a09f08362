#include "filter/policy_view.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "common/diag.h"
#include "policy/policy_loader.h"

namespace nb::filter {

using policy::AttackDetectionPolicy;
using policy::CopyConsistentImage;
using policy::PolicyAddendum;
using policy::PolicyRecord;
using policy::PolicySet;
using policy::SetGeneration;
namespace {

// A writer's copy takes well under a millisecond. Only a process without
// any copy waits for it, at most this long; one with a copy never waits.
constexpr auto kFirstCopyWait = std::chrono::milliseconds(50);
constexpr auto kCopyRetryPause = std::chrono::microseconds(100);

struct View {
  std::mutex mu;              // guards `current` and `skipped`
  PolicyHold current;
  uint32_t skipped = 1;       // an even generation found unusable (1 = none, never even)
  std::mutex copy_mu;         // one copier at a time; the others keep the old copy
};

View& TheView() {
  static View* view = new View;  // never destroyed: request threads may outlive statics
  return *view;
}

// Bumped by every reset, so a thread's remembered copy from before a reset
// is never taken for the view's.
std::atomic<uint32_t> g_epoch{0};

// The copy this thread last judged by, and what it was for. A notification
// whose live set still has that generation takes it without the view's lock:
// the common case, once per notification.
struct ThreadCopy {
  PolicyHold hold;
  const PolicySet* live = nullptr;
  uint32_t epoch = 0;
};
thread_local ThreadCopy t_copy;

PolicyHold CurrentPolicySlow(const PolicySet* live, const PolicyAddendum* addendum, uint32_t generation) noexcept;

PolicyHold Remember(const PolicySet* live, uint32_t epoch, PolicyHold hold) {
  t_copy.hold = hold;
  t_copy.live = live;
  t_copy.epoch = epoch;
  return hold;
}

bool Usable(const PolicySet& s) { return s.loaded == 1 && s.global.loaded == 1; }

// Copies the live set; null when the generation moved under every attempt
// until `deadline` or memory ran out.
std::shared_ptr<PolicySnapshot> TakeCopy(const PolicySet* live, const PolicyAddendum* addendum,
                                         std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<PolicySnapshot> fresh;
  try {
    fresh = std::make_shared<PolicySnapshot>();
  } catch (const std::bad_alloc&) {
    ReportError(40060, kReportDebug, nullptr, "policy copy: out of memory");
    return nullptr;
  }
  for (;;) {
    uint32_t generation = 0;
    if (CopyConsistentImage(*live, addendum, &fresh->set, &fresh->addendum, &generation) == 1) {
      fresh->generation = generation;
      return fresh;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kCopyRetryPause);
  }
}

}  // namespace

const AttackDetectionPolicy* AttackRecordOf(const PolicySnapshot& s, const PolicyRecord* rec) noexcept {
  if (policy::AddendumPresent(s.addendum) == 0) return nullptr;
  return rec == &s.set.private_policy ? &s.addendum.private_policy : &s.addendum.global;
}

PolicyHold CurrentPolicy(const PolicySet* live, const PolicyAddendum* addendum) noexcept {
  if (live == nullptr) return nullptr;
  const uint32_t epoch = g_epoch.load(std::memory_order_acquire);
  const uint32_t generation = SetGeneration(*live);
  if (t_copy.hold != nullptr && t_copy.live == live && t_copy.epoch == epoch &&
      t_copy.hold->generation == generation) {
    return t_copy.hold;
  }
  return Remember(live, epoch, CurrentPolicySlow(live, addendum, generation));
}

void ResetPolicyView() noexcept {
  View& v = TheView();
  std::lock_guard lock(v.mu);
  v.current.reset();
  v.skipped = 1;
  g_epoch.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

PolicyHold CurrentPolicySlow(const PolicySet* live, const PolicyAddendum* addendum, uint32_t generation) noexcept {
  View& v = TheView();
  PolicyHold held;
  uint32_t skipped = 1;
  {
    std::lock_guard lock(v.mu);
    held = v.current;
    skipped = v.skipped;
  }
  if (held != nullptr && (held->generation == generation || generation == skipped)) return held;
  const bool have_usable = held != nullptr && Usable(held->set);
  // Odd: the service is writing, or died writing. The last copy stays.
  if ((generation & 1u) != 0 && have_usable) return held;

  std::unique_lock copying(v.copy_mu, std::try_to_lock);
  if (!copying.owns_lock()) {
    if (have_usable) return held;  // another thread is taking the new copy
    copying.lock();
  }
  {
    std::lock_guard lock(v.mu);
    if (v.current != nullptr && v.current->generation == SetGeneration(*live)) return v.current;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + (have_usable ? std::chrono::milliseconds(0) : kFirstCopyWait);
  std::shared_ptr<PolicySnapshot> fresh = TakeCopy(live, addendum, deadline);
  if (fresh == nullptr) return held;
  std::lock_guard lock(v.mu);
  if (!Usable(fresh->set) && have_usable) {
    // A set that did not load (only published when the service had nothing
    // better) never replaces a usable copy: the last good policy stays.
    v.skipped = fresh->generation;
    ReportError(40061, kReportDebug, nullptr, "published policy set not usable; the last copy stays");
    return held;
  }
  v.current = std::move(fresh);
  return v.current;
}

}  // namespace

}  // namespace nb::filter
