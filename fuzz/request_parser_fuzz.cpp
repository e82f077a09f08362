// libFuzzer target: one request through the same steps the server takes with
// untrusted input: the HTTP parser (fed in two pieces, as a socket would),
// the URL decoding and normalising, and the header-driven parsers (Range,
// dates, header blocks, server variables).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "webhost/http_util.h"
#include "webhost/request.h"
#include "webhost/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks where the input is split.
  size_t split = size > 1 ? data[0] % size : 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  if (split > n) split = n;
  std::string body;
  nb::web::ReqParser parser(100, &body);
  parser.header_limit(16384);
  parser.body_limit(1 << 20);
  parser.eager(true);
  std::string buf(p, split);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(buf), ec);
  if (ec == boost::beast::http::error::need_more) ec = {};
  if (!ec) {
    buf.erase(0, used);
    buf.append(p + split, n - split);
    parser.put(boost::asio::buffer(buf), ec);
  }
  if (!parser.is_header_done()) return 0;
  nb::web::RequestInfo r;
  r.method = parser.method;
  r.raw_url = parser.target;
  r.headers = parser.fields;
  std::string_view target = r.raw_url;
  std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  if (nb::web::PercentDecodePath(path, &decoded) == 1) {
    std::string norm;
    if (nb::web::NormalizePath(decoded, &norm) == 1) {
      // A normalised path never climbs out of its root.
      if (norm.empty() || norm[0] != '/' || norm.find("/../") != std::string::npos) __builtin_trap();
      r.url = norm;
    }
  }
  if (const nb::web::Header* h = nb::web::FindHeader(r.headers, "Range")) {
    uint64_t first = 0;
    uint64_t len = 0;
    if (nb::web::ParseByteRange(h->value, 12345, &first, &len) == 1 &&
        (len == 0 || first + len > 12345)) {
      __builtin_trap();
    }
  }
  if (const nb::web::Header* h = nb::web::FindHeader(r.headers, "If-Modified-Since")) {
    nb::web::ParseHttpDate(h->value);
  }
  std::vector<nb::web::Header> block;
  nb::web::ParseHeaderBlock(body, &block, 64);
  std::string v;
  for (const nb::web::Header& h : r.headers) {
    nb::web::ServerVariable(r, "HTTP_" + h.name, &v);
    nb::web::ServerVariable(r, "HEADER_" + h.name, &v);
  }
  nb::web::ServerVariable(r, "ALL_RAW", &v);
  char small[16];
  uint32_t sz = sizeof small;
  nb::web::CopyOutString(v, small, &sz);
  return 0;
}
