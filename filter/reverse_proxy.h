// The reverse proxy of the wildcard extension: a checked request is
// forwarded to the back end of the ReverseProxy section and the back end's
// answer is relayed to the client. The exchange runs on the host's I/O thread
// of the request, driven by the host's descriptor waits, so no thread ever
// waits for the back end or for a slow client.
#pragma once

#include <cstdint>
#include <string>

#include "filter/filter_types.h"

namespace nb::filter {

// StartReverseProxy results.
inline constexpr int kProxyFailed = 0;          // the client got an answer already (internal-error page)
inline constexpr int kProxyHandBack = 1;        // section off: hand the request back to the server
inline constexpr int kProxyStarted = 20120202;  // the exchange runs: return HSE_STATUS_PENDING

// Starts forwarding the extension request of `ctx` (is_extension 1) by the
// ReverseProxy section of its policy. Runs on the host's thread and returns
// at once; the exchange ends the extension session itself. Reads the whole
// request body from the host before it returns.
int StartReverseProxy(RequestContext* ctx) noexcept;

// Refuses new exchanges and keeps no further back-end connections (module
// unload).
void StopReverseProxy() noexcept;

// Exchanges under way (for tests and diagnostics).
uint32_t ReverseProxyJobs() noexcept;

// Adds the header `line` ("Name: value") to the header block `block` (lines
// each ending in CRLF) following the add flags of the section: replace an
// existing header of that name, add only when new, or coalesce the values
// with a comma or a semicolon; otherwise it is added. 1, or 0 when `line`
// is not a header line.
int ApplyProxyHeader(std::string* block, const std::string& line, uint32_t flags);

// Escapes the request target as the section's escape flags say: unless
// escaping is off, bytes below 0x21 and above 0x7E are percent-encoded (in
// the query only unless `disable_query`), and with `escape_percent` also "%".
std::string EscapeProxyTarget(const std::string& target, bool disable, bool disable_query,
                              bool escape_percent);

// The query of the request target in the back end's code page: with
// AdjustParaURLCodePage the part after "?" is converted from UTF-8 (the
// client's bytes as this platform reads them) to `code_page` (936 GBK, 950
// Big5, 1252, ...; 65001 leaves it). The path and any query that is not
// valid UTF-8 stay as they are, as does everything when `null_code_page`
// (FLAG_NULL_CODEPAGE) asks for no conversion. 1 converted or left alone by
// design, 0 when the code page is unknown (the target stays as it was).
int ConvertProxyQuery(std::string* target, uint32_t code_page, bool null_code_page);

}  // namespace nb::filter
