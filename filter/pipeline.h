// The request pipeline: the filter's notification dispatcher, the
// per-request context, the choice of the policy record and the ordered check
// table, and the wildcard extension's steps.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "filter/filter_types.h"

namespace nb::filter {

// Extension phase in the check table (not a server notification bit).
inline constexpr uint32_t kPhaseExtension = 0x80000000u;

// Bodies of the entry points (the exports wrap them in the fault guard).
DWORD FilterProcBody(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, void* notification);
DWORD ExtensionProcBody(EXTENSION_CONTROL_BLOCK* ecb);

// Picks the policy and state record for a request of site `instance_id`
// (null when the set holds no private policy to look up). 1 and the pair, or
// 0 (a private count above 1, or a site whose private record is missing).
int ChoosePolicy(const policy::PolicySet* set, FilterStateObject* object, const char* instance_id,
                 const policy::PolicyRecord** policy, FilterState** state);

// inet_pton(AF_INET, text, out) without the library's generic dispatch (the
// client's address is read on every request): 1, or 0 for anything but four
// decimal parts of at most 255 without leading zeros.
int ParseIpv4(const char* text, in_addr* out);

// True when a state record's name `state_name` is byte for byte the policy
// key name `key_name` cut to kPolicyKeyNameSize - 1 bytes (both arrays hold
// kPolicyKeyNameSize bytes). False sends the caller to the case-blind
// comparison, so false for names equal but for case is right.
bool SameStateName(const char* state_name, const char* key_name);

// The check table's runner for `phase` (a notification bit or
// kPhaseExtension): 1 when the request passes, 0 when it is blocked.
int RunChecks(RequestContext* ctx, uint32_t phase);

}  // namespace nb::filter
