// The one routine that acts on a block (log line, page, connection), the page
// sender and the block log. Checks decide; only BlockRequest acts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/filter_types.h"

namespace nb {

// Line formats of the block log's detail text. The numbers are the formats'
// sizes with their terminating zero, as the callers pass them.
inline constexpr char kLineIp[] = " IP: %s -> %s %s%s";                          // 19
inline constexpr char kLineKeyword[] = " %s , IP: %s -> %s %s%s";                // 24
inline constexpr char kLineHeaderName[] = " Too long member names: %s , IP: %s -> %s %s%s";  // 47
inline constexpr char kLineStatus[] = " %d , IP: %s -> %s %s%s";                 // 24 (status as text)
inline constexpr char kLineHotlink[] = " Hotlinking source: %s  -> %s %s%s";     // 35

// Acts on a block of the request in `ctx` with the section's action settings:
// writes the log line (when EnableLog), then sends the page, leaves it pending,
// drops the connection, or lets the request pass. `extra` (may be null) is
// the matched keyword, header name or status code shown in the line.
// Returns kBlockBlocked (0 or 1) or kBlockPasses (2).
int BlockRequest(RequestContext* ctx, const BlockActionHeader* action, const char* reason,
                 const char* line_format, size_t extra_length, const char* extra);

// Writes a complete response to the client of a filter or extension request.
// 1 or 0.
int SendPage(RequestContext* ctx, const char* page, size_t length);

// The not-ready rule for a section that is not loaded: NotReadyMode 0 gives
// kVerdictGoOn, 1 kVerdictBlock without an answer, other values send the
// initialising page and give kVerdictBlock. Cold, like the next one: every
// check calls them on paths a served request never takes, and keeping those
// paths out of line keeps the checks' hot code small.
[[gnu::cold]] int NotReadyVerdict(RequestContext* ctx);

// Sends the internal-error page; returns kVerdictBlock.
[[gnu::cold]] int InternalErrorVerdict(RequestContext* ctx);

// Milliseconds since an arbitrary start, 32-bit (the policy image's clock).
uint32_t FilterTick();

}  // namespace nb
