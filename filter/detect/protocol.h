// Protocol anomalies that attacks rely on: request smuggling shapes in
// headers, header and response splitting through line breaks, invalid or
// evasive %-escapes, NUL bytes and overlong UTF-8. Unlike the other
// detectors these look at the request's wire form as well as at decoded
// values, so there are three entry points; each returns the same result
// as the other detectors.
//
// Pure and allocation-free: one pass over each input, no recursion.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using ProtocolResult = DetectResult;

// A decoded value (a parameter, a cookie, a path segment, a header value
// after decoding), as the application will see it. Rules:
//   "header-injection"  a line break followed by a header the response or a
//                       second request would take (Set-Cookie:, Location:
//                       http..., Content-Length: 0, Transfer-Encoding:, ...)
//                       or by a request or status line (GET / HTTP/1.1)
//   "nul"               a NUL byte: C and file system APIs stop there
ProtocolResult DetectProtocol(std::string_view value);

// Raw text as it came on the wire, before any decoding: the path, the
// query string, a form-encoded body. Rules:
//   "bad-escape"     '%' not followed by two hex digits
//   "u-escape"       %uXXXX: a non-standard escape some servers decode
//   "nul"            %00 or a NUL byte
//   "overlong-utf8"  an overlong UTF-8 sequence, as raw bytes or %-escaped
//                    (%c0%af is '/'): only evasion produces one
// `level` (the family's sensitivity): below 2, "bad-escape" and "u-escape"
// are left out.
ProtocolResult DetectProtocolRaw(std::string_view raw, int level = 2);

// One request header as received: its name and its value after the colon
// (leading blanks included, as the request carried them). The fragment is
// in the value, except for "header-name" where it is in the name. Rules:
//   "header-name"        a name with characters outside an HTTP token
//                        (blank, colon, control) or Transfer_Encoding /
//                        Content_Length spelled with an underscore
//   "header-break"       CR, LF or NUL inside the value
//   "header-control"     another control character inside the value
//   "transfer-encoding"  anything but a plain list of known codings with
//                        "chunked" once and last, lowercase, single blanks:
//                        " chunked" with a tab, "chunked, identity",
//                        "Chunked", "xchunked", "chunked,chunked"
//   "content-length"     anything but 1 to 19 digits: "10, 10", "+10",
//                        "1 0", "0x10"
// A header value the application decodes (Referer, a cookie) goes through
// DetectProtocol as well, once decoded.
// `level` (the family's sensitivity): below 2, "header-control" is left out.
ProtocolResult DetectProtocolHeader(std::string_view name, std::string_view value, int level = 2);

}  // namespace nb::detect
