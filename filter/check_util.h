// Small helpers every check family shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/filter_types.h"

namespace nb {

// A BlockRequest result as a check verdict: a request that passes the block
// (log-only actions) goes on to the next check.
inline int BlockVerdict(int block_result) { return block_result == kBlockPasses ? kVerdictGoOn : kVerdictBlock; }

// A count of the policy image, which the service may be rewriting.
inline uint32_t LoadCount(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

// A fixed text slot of the image as a C string, or null when the slot holds
// no terminator (a damaged slot never matches).
template <size_t N>
const char* SlotText(const char (&slot)[N]) {
  return std::memchr(slot, '\0', N) != nullptr ? slot : nullptr;
}

}  // namespace nb
