// Small helpers every check family shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// True when a segment of `path` is "." or ".." followed by path parameters
// ("..;x", "%2e%2e;"): this host serves such a segment as a name, but a back
// end that drops the parameters climbs there, and the reverse proxy forwards
// the URL as sent. No exemption by URL applies to such a path.
bool ClimbsByParameter(std::string_view path);

// The request's URL as every exemption by URL judges it (privilege URLs,
// tunnel and cancel URLs, POST privilege URLs): the URL as sent while its
// path is the path the host serves; otherwise the path the host serves, in
// the form it was sent (dot segments and doubled or backslash separators
// resolved, other escapes kept), followed by the query as sent, or, should
// that not decode to the host's path, the host's path itself with that query.
// Null when no exemption may apply. The text is the context's own or a
// per-thread buffer valid until the next call on the same thread
// (filter/served_url.cpp).
const char* ServedUrl(const RequestContext* ctx);

}  // namespace nb
