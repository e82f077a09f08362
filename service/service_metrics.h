// The management service's metrics (docs/metrics.md): logins by how they
// ended, requests by code group, policy reloads by result, and the policy
// set's generation, served in Prometheus's text format on a listener of the
// service's own (ServiceMetricsListen). Counters live in fixed tables of
// atomics; nothing is allocated to count.
#pragma once

#include <cstdint>
#include <string>

#include "policy/policy_set.h"

namespace nb::service {

// The network module's login callback (netmodule_api.h LoginOutcomeFn).
void NoteLoginOutcome(int outcome) noexcept;
// One management request served, with its result (0 = failed or refused).
void NoteServiceRequest(uint32_t code, int result) noexcept;
// Results of a policy reload (3201, 7502).
enum ReloadResult : int { kReloadFailed = 0, kReloadApplied = 1, kReloadKeptLastGood = 2 };
void NoteReload(int result) noexcept;

// The exposition; `set` (may be null) gives the policy generation.
std::string RenderServiceMetrics(const policy::PolicySet* set);

// Opens the listener ServiceMetricsListen names (absent or "0" = off) and
// starts answering. 1 running, 2 off, 0 failed (reported).
int StartServiceMetrics(const policy::PolicySet* set);
void StopServiceMetrics();

}  // namespace nb::service
