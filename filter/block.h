// The one routine that acts on a block (log line, page, connection), the page
// sender and the block log. Checks decide; only BlockRequest acts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/filter_types.h"

namespace nb::filter {

// The detail text of a block-log line, after the reason: which of the
// system's fixed forms it takes (<extra> is BlockRequest's `extra`, <url> the
// URL as sent, or for an extension request the path and "?query").
enum class BlockLine : uint8_t {
  kIp,          // " IP: <ip> -> <method> <host><url>"
  kKeyword,     // " <extra> , IP: <ip> -> <method> <host><url>"
  kHeaderName,  // " Too long member names: <extra> , IP: <ip> -> <method> <host><url>"
  kStatus,      // " <extra as a number> , IP: <ip> -> <method> <host><url>"
  kHotlink,     // " Hotlinking source: <ip>  -> <method> <host><url>"
};

// Acts on a block of the request in `ctx` with the section's action settings:
// writes the log line (when EnableLog), then sends the page, leaves it pending,
// drops the connection, or lets the request pass. `extra` (may be null) is
// the matched keyword, header name or status code shown in the line.
// Returns kBlockBlocked (0 or 1) or kBlockPasses (2).
int BlockRequest(RequestContext* ctx, const policy::BlockActionHeader* action, const char* reason,
                 BlockLine line, const char* extra);

// Writes a complete response to the client of a filter or extension request:
// every page the filter answers with leaves through here (a block's page, the
// pending page at the end of a request, the module's pages below). Needs only
// the context's client fields (is_extension with extension_block, or
// filter_context). 1 or 0.
int SendPage(RequestContext* ctx, const char* page, size_t length);
// The same for an extension request that has no context (the internal reply
// to a request the filter marked).
int SendExtensionPage(EXTENSION_CONTROL_BLOCK* ecb, const char* page, size_t length);

// The module's own pages (IISDATA, wrapped at process attach), each answer
// given as a verdict. Cold: a served request never takes these paths, and
// keeping them out of line keeps the checks' hot code small.
//
// The not-ready rule for a section or record that is not loaded:
// kNotReadyPass gives kVerdictGoOn, kNotReadyDrop kVerdictBlock without an
// answer, other values send the initialising page and give kVerdictBlock.
[[gnu::cold]] int NotReadyVerdict(RequestContext* ctx);
// Sends the initialising page whatever NotReadyMode says (a list that is
// being republished); returns kVerdictBlock.
[[gnu::cold]] int InitialisingVerdict(RequestContext* ctx);
// Sends the block-all page (blocking mode kPolicyModeBlockAll); returns
// kVerdictBlock.
[[gnu::cold]] int BlockAllVerdict(RequestContext* ctx);
// Sends the internal-error page; returns kVerdictBlock.
[[gnu::cold]] int InternalErrorVerdict(RequestContext* ctx);

// The JSON form of a block-log line (docs/logs.md): one object with the time (RFC 3339, local, with
// its offset), client, site, policy, host, method, URL, family (the
// sub-policy key), reason, matched text (null when none), action and the
// page's status (null when no page). Written into `buf` (capacity `cap`)
// without terminator; its length, 0 when it does not fit.
inline constexpr size_t kBlockJsonMax = 8192;
size_t BuildBlockJson(const RequestContext* ctx, const policy::BlockActionHeader* action, const char* reason,
                      const char* extra, unsigned page_status, char* buf, size_t cap) noexcept;

// The families the host's block counts give the module's own pages (the
// sub-policies' blocks carry their policy key, "URL\\ParaURL").
inline constexpr char kFamilyNotReady[] = "NotReady";
inline constexpr char kFamilyBlockAll[] = "BlockAll";
inline constexpr char kFamilyInternalError[] = "InternalError";

// Milliseconds since an arbitrary start, 32-bit (the policy image's clock).
uint32_t FilterTick();

}  // namespace nb::filter
