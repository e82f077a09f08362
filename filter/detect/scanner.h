// Scanner signatures: vulnerability scanners and attack tools that announce
// themselves in their User-Agent, in headers of their own or in the names
// of the files they probe for. A request that carries one is reconnaissance
// for the attacks that follow, whatever its values hold. Browsers, command
// line clients (curl, wget), HTTP libraries, monitoring agents and search
// engine crawlers name no tool of the table and pass.
//
// Not a value detector: the filter's check reads the User-Agent, every
// header's name and the path, once a request. Pure and allocation-free, one
// pass over each text.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using ScannerResult = DetectResult;

// A User-Agent value as received. Rule "scanner-agent": a tool's name as a
// word of its own, case ignored ("sqlmap/1.7", "Mozilla/5.00 (Nikto/2.1.6)",
// "... Havij", "w3af.org", "Fuzz Faster U Fool v2.1"), or the callback
// domain of an out-of-band testing service. The fragment is the name.
ScannerResult DetectScannerAgent(std::string_view user_agent);

// A header's name. Rule "scanner-header": a header only scanners send
// ("X-Scanner", "X-WIPP", "X-Scan-Memo") or one that names a tool of the
// table as a word ("Acunetix-Product"). The fragment is in the name.
ScannerResult DetectScannerHeader(std::string_view name);

// The path, decoded. Rule "scanner-probe": a segment that starts with a
// tool's name followed by the end of the segment, '_', a letter or a digit
// ("/nessus_is_probing_you_", "/nessustest", "/AppScan_fingerprint/"): the
// files and directories scanners ask for to see how a site answers.
// `level` (the family's sensitivity): 1 reads no path; 3 also a tool's name
// as any word of a segment ("/blog/how-to-use-sqlmap").
ScannerResult DetectScannerPath(std::string_view path, int level = 2);

}  // namespace nb::detect
