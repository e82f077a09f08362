// The filter's view of the policy set: a private copy of the live section,
// taken whole while the service's generation word stayed even, and kept
// alive for as long as a notification uses it. A request is judged in each
// notification by the newest copy there is when the notification starts: the
// old policy until the new one is completely published, then the new one.
// While the service writes (or after it died half-way through a write) the
// last copy stays in force.
#pragma once

#include <cstdint>
#include <memory>

#include "policy/policy_set.h"

namespace nb::filter {

struct PolicySnapshot {
  policy::PolicySet set;
  uint32_t generation = 0;  // of the live set the copy was taken from
  // The set's addendum, copied in the same generation (zero when the section
  // has none: no attack-detection policy).
  policy::PolicyAddendum addendum;
};

// The attack-detection record that belongs to `rec` (a record of s.set), or
// null when the copy has no addendum.
const policy::AttackDetectionPolicy* AttackRecordOf(const PolicySnapshot& s, const policy::PolicyRecord* rec) noexcept;
using PolicyHold = std::shared_ptr<const PolicySnapshot>;

// The copy to judge a notification by, for the live section `live`. Takes a
// new copy when the live set has a newer even generation that is usable (or
// when no usable copy exists yet); otherwise returns the last copy at once.
// Null when no copy could be taken (no set published yet, or the first copy
// met a writer that did not finish within a bounded wait).
// `addendum` is the live section's addendum (null: none).
PolicyHold CurrentPolicy(const policy::PolicySet* live, const policy::PolicyAddendum* addendum = nullptr) noexcept;

// Forgets every copy (process detach, tests). Holders keep theirs.
void ResetPolicyView() noexcept;

}  // namespace nb::filter
