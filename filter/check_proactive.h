// The clock of the proactive-defence rate limits. The limits count in
// windows of seconds and block for minutes; tests drive the clock instead of
// waiting that long.
#pragma once

#include <cstdint>

namespace nb::filter {

// Replaces the clock the rate limits read (milliseconds, 32-bit, differences
// taken modulo 2^32); null restores FilterTick. Not for concurrent use with
// requests: set it before the requests it should govern.
void SetProactiveClock(uint32_t (*clock)());

}  // namespace nb::filter
