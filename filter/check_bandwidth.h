// The per-client bandwidth limit: the byte accounting of one response chunk
// against the limits of the Bandwidth section, kept apart from the request
// context so the table logic can be driven with a chosen clock.
#pragma once

#include <cstdint>

#include "filter/filter_types.h"
#include "policy/policy_set.h"

namespace nb::filter {

// A window of the per-client byte count lasts this long.
inline constexpr uint32_t kBandwidthWindowMs = 1000;
// A slot idle this long may be taken by a new client while the table has room.
inline constexpr uint32_t kBandwidthIdleMs = 600000;

// Accounts `chunk` bytes for client `ip` sending from path `url` at tick `now`
// in `table` (the caller holds the bandwidth lock). Returns 1 (send now), 2
// (too fast: *delay_ms set to the rest of the client's window) or 0 (the
// limits are damaged; reported). A chunk larger than a limit goes out at the
// start of a fresh window, so it is delayed at most one window.
int AccountBandwidth(const policy::BandwidthPolicy& sec, BandwidthTable* table, uint32_t ip,
                     const char* url, uint32_t chunk, uint32_t now, uint32_t* delay_ms);

// True when the client address or the path is exempt from the limits.
bool BandwidthExempt(const policy::BandwidthPolicy& sec, uint32_t ip, const char* ip_text,
                     const char* url);

}  // namespace nb::filter
