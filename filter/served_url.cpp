// Exemptions by URL are decided on the path the host serves, not on the URL as
// sent: "/WebResource.axd/../.env" starts like a privilege URL but the host
// serves "/.env". The host hands over both texts; the path it serves is its
// decoded, normalised URL (common/url_path.h holds the routines it serves by).
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "common/url_path.h"
#include "filter/check_util.h"

namespace nb::filter {
namespace {

std::string_view Text(const char* s, uint32_t length) {
  return std::string_view(s, length != 0 ? strnlen(s, length) : std::strlen(s));
}

// True when the path as sent cannot differ in shape from its decoded,
// normalised form: no escapes, no backslash, no doubled '/', no segment
// starting with '.', no ';'. Most requests; they need no copy.
bool PlainPath(std::string_view path) {
  char prev = '\0';
  for (const char c : path) {
    if (c == '%' || c == '\\' || c == ';' || ((c == '/' || c == '.') && prev == '/')) return false;
    prev = c;
  }
  return true;
}

const char* Judged(const RequestContext* ctx, std::string_view whole) {
  const size_t q = whole.find('?');
  const std::string_view path = whole.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : whole.substr(q);
  const std::string_view served = Text(ctx->url, ctx->url_length);
  if (PlainPath(path) && path == served) return ctx->raw_url;
  if (ClimbsByParameter(path) || ClimbsByParameter(served)) return nullptr;  // also "..%3b"
  thread_local std::string norm;
  thread_local std::string decoded;
  thread_local std::string out;
  if (NormalizeRawPath(path, &norm) == 1 && PercentDecodePath(norm, &decoded) == 1 && decoded == served) {
    if (norm == path) return ctx->raw_url;
    out.assign(norm).append(query);
    return out.c_str();
  }
  // The host serves a path that this reading of the URL does not lead to
  // (another filter or a host of other rules): its own path is the truth.
  out.assign(served).append(query);
  return out.c_str();
}

}  // namespace

bool ClimbsByParameter(std::string_view path) {
  if (path.find(';') == std::string_view::npos) return false;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = path.find_first_of("/\\", i);
    const std::string_view seg = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    const size_t semi = seg.find(';');
    if (semi != std::string_view::npos && DotSegment(seg.substr(0, semi)) != 0) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

const char* ServedUrl(const RequestContext* ctx) {
  if (ctx->raw_url == nullptr || ctx->url == nullptr) return nullptr;
  try {
    return Judged(ctx, Text(ctx->raw_url, ctx->raw_url_length));
  } catch (const std::bad_alloc&) {
    ReportError(41250, kReportDebug, nullptr, "served URL copy");
    return nullptr;
  }
}

}  // namespace nb::filter
