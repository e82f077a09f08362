/*
 * Stateless helpers for HTTP handling. They cover a content type from a file extension, formatting
 * and parsing of HTTP dates, a single-range Range header, a check for a leading empty line, the
 * status for a request line whose version is refused, and reason phrases for status codes.
 */
#include "webhost/http_util.h"

#include <cstdio>
#include <cstring>

namespace nb::web {

namespace {

struct MimeEntry {
  const char* ext;
  const char* type;
};

// Sorted by nothing in particular: the list is short and read once per file.
constexpr MimeEntry kMime[] = {
    {"html", "text/html"},        {"htm", "text/html"},
    {"txt", "text/plain"},        {"css", "text/css"},
    {"js", "application/javascript"}, {"json", "application/json"},
    {"xml", "text/xml"},          {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},     {"webp", "image/webp"},
    {"pdf", "application/pdf"},   {"zip", "application/zip"},
    {"gz", "application/gzip"},   {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},         {"mp3", "audio/mpeg"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"csv", "text/csv"},          {"bin", "application/octet-stream"},
};

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace


// Only the text after the last dot counts, and only if that dot is in the last path part. Example:
// "a.b/c" gives application/octet-stream, and "x.tar.gz" gives application/gzip.
std::string_view MimeType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  for (const MimeEntry& m : kMime) {
    // Comparison ignores case, so "PNG" matches. An empty extension ("file.") matches no entry.
    if (EqualsNoCase(ext, m.ext)) return m.type;
  }
  return "application/octet-stream";
}

// The result is the fixed 29-character GMT form, with day and month names from the tables above.
void FormatHttpDate(time_t t, char out[30]) {
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  char buf[80];
  // The remainders keep the table indexes in range whatever gmtime_r left in the fields.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday % 7],
                tmv.tm_mday, kMonths[tmv.tm_mon % 12], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                tmv.tm_sec);
  // Formatting goes through the larger buffer first, so `out` gets at most 29 characters plus NUL,
  // and any longer text is cut rather than overrun.
  std::snprintf(out, 30, "%.29s", buf);
}

time_t ParseHttpDate(std::string_view s) {
  // Longer input is refused before the copy into the 65-byte buffer.
  if (s.size() > 64) return -1;
  char buf[65];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  // The three forms are tried in order: comma form with four-digit year, full day name with
  // two-digit year, and the asctime layout.
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kForms) {
    struct tm tmv {};
    const char* end = strptime(buf, f, &tmv);
    // A form matches only when strptime consumed the whole string. timegm reads the fields as UTC.
    if (end != nullptr && *end == '\0') return timegm(&tmv);
  }
  return -1;
}

// Returns 1 with the range, 0 when the header is to be ignored (not "bytes=", several ranges,
// malformed, or end before start), and -1 when the range cannot be satisfied. Example with size
// 1000: "bytes=-200" gives first 800 and length 200; "bytes=900-2000" is clamped to first 900 and
// length 100; "bytes=1000-" gives -1.
int ParseByteRange(std::string_view h, uint64_t size, uint64_t* first, uint64_t* length) {
  constexpr std::string_view kPrefix = "bytes=";
  if (h.size() <= kPrefix.size() || !EqualsNoCase(h.substr(0, kPrefix.size()), kPrefix)) return 0;
  std::string_view spec = h.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return 0;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return 0;
  auto parse = [](std::string_view d, uint64_t* v) {
    // At most 19 digits, so x * 10 cannot overflow uint64_t.
    if (d.empty() || d.size() > 19) return false;
    uint64_t x = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = x;
    return true;
  };
  uint64_t a = 0;
  uint64_t b = 0;
  std::string_view sa = spec.substr(0, dash);
  std::string_view sb = spec.substr(dash + 1);
  if (sa.empty()) {
    if (!parse(sb, &b)) return 0;
    // A suffix of zero bytes, or any suffix of an empty resource, cannot be satisfied.
    if (b == 0 || size == 0) return -1;
    if (b > size) b = size;
    *first = size - b;
    *length = b;
    return 1;
  }
  if (!parse(sa, &a)) return 0;
  // A start at or past the end cannot be satisfied, and that covers every start when the size is
  // 0.
  if (a >= size) return -1;
  if (sb.empty()) {
    b = size - 1;
  } else {
    if (!parse(sb, &b)) return 0;
    if (b < a) return 0;
    if (b >= size) b = size - 1;
  }
  *first = a;
  *length = b - a + 1;
  return 1;
}

// Returns 2 for a leading CRLF to skip. Returns -1 when the buffer holds only a CR whose LF has
// not come yet, and 0 otherwise.
int LeadingEmptyLine(std::string_view buf) {
  if (buf == "\r") return -1;
  return buf.starts_with("\r\n") ? 2 : 0;
}

unsigned RefusedVersionStatus(std::string_view head) {
  // Only the first line counts; its version is the token after the last space.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return 400;
  const std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A token not shaped like "HTTP/d.d" gives 400. "HTTP/1.10", at nine characters, gives 400 as
  // well.
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
    return 400;
  }
  // A well-formed version other than 1.0 or 1.1 gives 505, for example "HTTP/2.0". A refused
  // request line with 1.0 or 1.1 was bad for another reason, so it gives 400.
  return v == "HTTP/1.0" || v == "HTTP/1.1" ? 400 : 505;
}

// Codes missing from the list get "Unknown" as their reason phrase.
std::string_view StatusText(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace nb::web
