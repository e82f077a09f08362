// Small helpers every check family shares.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "filter/filter_types.h"

namespace nb::filter {

// A BlockRequest result as a check verdict: a request that passes the block
// (log-only actions) goes on to the next check.
inline int BlockVerdict(int block_result) { return block_result == kBlockPasses ? kVerdictGoOn : kVerdictBlock; }

// A count of the policy image, which the service may be rewriting.
inline uint32_t LoadCount(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

// A fixed text slot of the image as a C string, or null when the slot holds
// no terminator (a damaged slot never matches).
template <size_t N>
const char* FixedText(const char (&slot)[N]) {
  return std::memchr(slot, '\0', N) != nullptr ? slot : nullptr;
}

// A server variable of a filter request read into request memory.
enum VarResult { kVarPresent, kVarMissing, kVarFailed };
// Reads variable `name` (under 48 bytes) of the filter request in `ctx` into
// request memory: *value is its zero-terminated text when kVarPresent ("" for
// an empty one), null otherwise. kVarMissing also when the context has no
// filter request. Reports nothing; the caller knows what the variable is for.
inline VarResult ReadRequestVar(RequestContext* ctx, const char* name, char** value) {
  *value = nullptr;
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr || pfc->GetServerVariable == nullptr || pfc->AllocMem == nullptr) return kVarMissing;
  char n[48];
  std::strncpy(n, name, sizeof n - 1);
  n[sizeof n - 1] = '\0';
  DWORD size = 0;
  if (pfc->GetServerVariable(pfc, n, nullptr, &size)) {
    *value = const_cast<char*>("");
    return kVarPresent;
  }
  if (errno == ERROR_INVALID_INDEX) return kVarMissing;
  if (errno != ERROR_INSUFFICIENT_BUFFER || size == 0) return kVarFailed;
  char* buf = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
  if (buf == nullptr || !pfc->GetServerVariable(pfc, n, buf, &size) || size == 0) return kVarFailed;
  buf[size - 1] = '\0';
  *value = buf;
  return kVarPresent;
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

}  // namespace nb::filter
