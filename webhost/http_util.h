// Small pieces of HTTP that the host needs and that carry no state: URL
// decoding and normalising, MIME types, HTTP dates, byte ranges, status texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/text_util.h"
#include "common/url_path.h"

namespace nb::web {

// URL decoding and normalising are shared with the request filter, which must
// judge the path the host serves (common/url_path.h).
using nb::NormalizePath;
using nb::PercentDecodePath;

// MIME type by file extension (case-insensitive); "application/octet-stream"
// for unknown ones.
std::string_view MimeType(std::string_view path);

// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT") into a 30-byte buffer.
void FormatHttpDate(time_t t, char out[30]);
// Parses the same form (and the obsolete RFC 850 / asctime forms). -1 on failure.
time_t ParseHttpDate(std::string_view s);

// A single "bytes=a-b" / "bytes=a-" / "bytes=-n" range against a file of
// `size` bytes. 1 = satisfiable (first, length set); 0 = no usable range (serve
// the whole file: absent, multi-range, malformed); -1 = unsatisfiable (416).
int ParseByteRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* length);

// The empty line (CRLF) at the start of `buf` that a server ignores before a
// request line (RFC 9112 section 2.2: clients may send one after a body): 2
// (its bytes), 0 when `buf` does not start with one, -1 when `buf` is only
// its CR so far (wait for more before parsing).
int LeadingEmptyLine(std::string_view buf);

// The answer to a request line whose HTTP version the parser refused: 505
// when its last word is a version in proper form ("HTTP/" digit "." digit)
// other than 1.0 and 1.1, else 400 (the line is malformed). `head` is the
// received text from the request line on.
unsigned RefusedVersionStatus(std::string_view head);

// Reason phrase for a status code ("OK", "Not Found", ...); "Unknown" when not listed.
std::string_view StatusText(unsigned status);

}  // namespace nb::web
