// The attack-detection exclusion list (AttackDetection\Exclusions, one
// entry per string): "detector|input" or "detector|input|/url-prefix".
//
//   detector    a detector's switch name (SQLInjection, CrossSiteScripting,
//               ...; ASCII case ignored), several joined by ',', or '*' for all
//   input       the input as the block log names it: a parameter name or JSON
//               key path (id, user.bio, items[].note), cookie:NAME,
//               header:NAME, path, body; a trailing '*' makes it a prefix
//   url-prefix  optional: only requests whose path starts with it (ASCII case
//               ignored); without it, every request
//
// The loader, the management service (which refuses a list with an entry
// that cannot be loaded) and the tests share these parsers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "policy/ip_list.h"
#include "policy/policy_set.h"

namespace nb::policy {

// The switch slot of a detector name, or -1.
int AttackDetectorSlot(std::string_view name);

// Parses one entry into `out` (zeroed first). Returns "" or why the entry
// cannot be loaded as written.
std::string ParseAttackExclusion(std::string_view entry, AttackExclusion* out);

// Loads the entries in order into out->exclusions while fewer than
// kAttackExclusionMax (sets exclusion_count). Entries that do not parse and
// entries past the capacity are left out and reported. Returns the number
// left out.
uint32_t ParseAttackExclusions(std::span<const std::string_view> entries, AttackDetectionPolicy* out,
                               const ListReport& report);

}  // namespace nb::policy
