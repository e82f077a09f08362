// The request pipeline: the filter's notification dispatcher, the
// per-request context, the choice of the policy record and the ordered check
// table, and the wildcard extension's steps.
#pragma once

#include <cstdint>

#include "filter/filter_types.h"

namespace nb {

// Extension phase in the check table (not a server notification bit).
inline constexpr uint32_t kPhaseExtension = 0x80000000u;

// Bodies of the entry points (the exports wrap them in the fault guard).
DWORD FilterProcBody(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, void* notification);
DWORD ExtensionProcBody(EXTENSION_CONTROL_BLOCK* ecb);

// Picks the policy and state record for a request of site `instance_id`
// (null when the set holds no private policy to look up). 1 and the pair, or
// 0 (a private count above 1, or a site whose private record is missing).
int ChoosePolicy(const PolicySet* set, FilterStateObject* object, const char* instance_id,
                 const PolicyRecord** policy, FilterState** state);

// The check table's runner for `phase` (a notification bit or
// kPhaseExtension): 1 when the request passes, 0 when it is blocked.
int RunChecks(RequestContext* ctx, uint32_t phase);

}  // namespace nb
