// The shared policy section: a file of exactly kPolicySectionSize bytes (the
// PolicySet, then its addendum, policy/policy_set.h) in a directory on a memory file system that stands in for the private namespace
// (<machine root>/dev/shm/Nimbrel_Internal_PNS/). The service creates or
// opens it and maps it read-write for its whole life; the request filter and
// operator tools map it read-only. Root owns the directory (0750) and the
// file (0640); their group is the web host's worker group, so worker
// processes can read but never write the policies (the group is
// WorkerGroupName() of common/security.h).
#pragma once

#include <string>

#include "common/unique_fd.h"
#include "policy/policy_set.h"

namespace nb::policy {

inline constexpr char kSectionNamespace[] = "Nimbrel_Internal_PNS";
inline constexpr char kPolicySectionName[] = "Nimbrel_Internal_KTFS_PSCMN_1";
// Reserved for the filter's run-time state; the service neither creates nor opens it.
inline constexpr char kStateSectionName[] = "Nimbrel_Internal_KTFS_PSCMN_2";

inline constexpr unsigned kSectionDirMode = 0750;
inline constexpr unsigned kSectionFileMode = 0640;

// Host paths of the namespace directory and of a section in it.
std::string SectionDir();
std::string SectionPath(const char* name);

// A mapped policy section. Move-only; unmaps and closes when destroyed.
struct PolicySection {
  UniqueFd fd;
  Mapping map;
  bool writable = false;

  explicit operator bool() const { return static_cast<bool>(map); }
  PolicySet* set() const { return static_cast<PolicySet*>(map.get()); }
  // The addendum after the set; null when the section holds the set alone
  // (a reader's mapping of a section an older service wrote).
  PolicyAddendum* addendum() const {
    return map && map.size() >= kPolicySectionSize ? &static_cast<PolicyImage*>(map.get())->addendum : nullptr;
  }
};

// Service side: creates the namespace directory and the section file when
// missing (an existing one is reopened and kept, resized to the set's size if
// it has another size), sets owner, group and modes (owner and group only when
// running as root), and maps it whole read-write. Returns 1 and fills `*out`,
// or 0 (reported with its own code).
int OpenOrCreatePolicySection(PolicySection* out);

// Reader side: opens an existing section read-only and maps it whole
// read-only (the set alone when it is shorter than kPolicySectionSize). Fails
// (0) when it is missing or shorter than the set.
int OpenPolicySectionReadOnly(PolicySection* out);

}  // namespace nb::policy
