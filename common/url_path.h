// How a request's URL path becomes the path the web host serves, shared by
// the host (which serves by it) and the request filter (whose exemptions by
// URL must be decided on the same path). Pure functions, no state.
#pragma once

#include <string>
#include <string_view>

namespace nb {

// Decodes %XX escapes of a URL path. 1 on success; 0 on a malformed escape or
// a raw NUL; -1 on an encoded NUL, '/' or '\' (they would let a client hide
// path separators from the root check).
int PercentDecodePath(std::string_view in, std::string* out);

// Removes "." and ".." segments and doubled slashes from a decoded path that
// starts with '/'; backslashes count as separators. Returns 0 when ".." would
// climb above the root or the path does not start with '/', else 1. A trailing
// slash is kept.
int NormalizePath(std::string_view in, std::string* out);

// The same steps on a path as sent, before decoding: separators become '/',
// empty segments go, and a segment that decodes to "." or ".." ("%2e%2E",
// ".%2e") is resolved; every other segment stays as it was sent. So
// PercentDecodePath(out) is what NormalizePath(PercentDecodePath(in)) gives,
// while the escapes of ordinary bytes are kept for matching against texts
// stored in the form clients send. Returns 0 whenever the host would refuse
// the path (either routine above failing), else 1.
int NormalizeRawPath(std::string_view in, std::string* out);

// 1 when `segment` decodes to ".", 2 when it decodes to "..", else 0.
int DotSegment(std::string_view segment);

}  // namespace nb
