// libFuzzer target: the bytes a client sends on one connection, through the
// same steps the server takes with them: a new HTTP parser for each request
// (pipelined requests follow each other in the input), the header phase
// without the body, then the body; the URL decoding and normalising and the
// header-driven parsers (Range, dates, header blocks, server variables). The
// input arrives in two reads; the first byte says where the second begins.
//
// Checked on every input: a parser never holds more fields or body bytes than
// its limits allow, a finished body has the length the request declared, a
// normalised path stays under its root, a satisfiable range lies inside the
// file, the copying and the viewing server-variable lookups agree, and a
// value copied out fits the caller's buffer or says how much it needs.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "webhost/http_util.h"
#include "webhost/request.h"
#include "webhost/request_parser.h"

#include "fuzz/fuzz_support.h"

namespace {

// The server's own limits (ServerOptions), the body's made smaller so a run
// is not spent copying megabytes.
constexpr size_t kMaxFields = 100;
constexpr uint32_t kHeaderLimit = 16384;
constexpr uint64_t kBodyLimit = 64 * 1024;
constexpr uint64_t kFileSize = 12345;

using nb::fuzz::Check;

// What the server does once a request's header is complete.
void OnHeader(const nb::web::ReqParser& p, nb::web::RequestInfo* r) {
  Check(p.fields.size() <= kMaxFields);
  Check(p.have_line);
  r->method = p.method;
  r->raw_url = p.target;
  r->version = p.version;
  r->headers = p.fields;
  std::string_view target = r->raw_url;
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  r->query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string decoded;
  if (nb::web::PercentDecodePath(path, &decoded) == 1) {
    std::string norm;
    if (nb::web::NormalizePath(decoded, &norm) == 1) {
      // A normalised path never climbs out of its root.
      Check(!norm.empty() && norm[0] == '/');
      Check(norm.find("/../") == std::string::npos && norm.find("/./") == std::string::npos);
      Check(norm.size() < 3 || norm.compare(norm.size() - 3, 3, "/..") != 0);
      Check(norm.find("//") == std::string::npos && norm.find('\\') == std::string::npos);
      r->url = norm;
    }
  }
  if (const nb::web::Header* h = nb::web::FindHeader(r->headers, "Range")) {
    uint64_t first = 0;
    uint64_t len = 0;
    if (nb::web::ParseByteRange(h->value, kFileSize, &first, &len) == 1) {
      Check(len > 0 && first < kFileSize && len <= kFileSize - first);
    }
  }
  if (const nb::web::Header* h = nb::web::FindHeader(r->headers, "If-Modified-Since")) {
    const time_t t = nb::web::ParseHttpDate(h->value);
    if (t >= 0) {
      // A date that parses formats back to one that parses to the same time.
      char text[30];
      nb::web::FormatHttpDate(t, text);
      Check(nb::web::ParseHttpDate(text) == t);
    }
  }
}

void ServerVariables(const nb::web::RequestInfo& r) {
  std::vector<std::string> names = {"ALL_RAW", "ALL_HTTP", "URL", "QUERY_STRING",
                                    "REQUEST_METHOD", "CONTENT_LENGTH", "PATH_INFO"};
  for (const nb::web::Header& h : r.headers) {
    names.push_back("HTTP_" + h.name);
    names.push_back("HEADER_" + h.name);
  }
  std::string copy;
  std::string_view view;
  std::string scratch;
  for (const std::string& name : names) {
    const int a = nb::web::ServerVariable(r, name, &copy);
    const int b = nb::web::ServerVariableRef(r, name, &view, &scratch);
    Check(a == b);
    if (a != 1) continue;
    Check(copy == view);
    char small[16];
    std::memset(small, 0x5A, sizeof small);
    uint32_t size = 10;  // less than the array, to see a write past the size given
    errno = 0;
    if (nb::web::CopyOutString(copy, small, &size) == 1) {
      Check(size == copy.size() + 1 && size <= 10 && small[size - 1] == '\0');
    } else {
      Check(errno == ENOBUFS && size == copy.size() + 1);
    }
    for (size_t i = 10; i < sizeof small; ++i) Check(small[i] == 0x5A);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  const size_t split = data[0] % (n + 1);
  std::string_view reads[2] = {{p, split}, {p + split, n - split}};
  size_t next_read = 0;

  std::string in;  // received and not yet consumed, as the connection's buffer
  std::string body;
  std::optional<nb::web::ReqParser> parser;
  nb::web::RequestInfo req;
  bool header_seen = false;
  for (int requests = 0; requests < 64;) {
    if (!parser) {
      // The server's new parser for each request on the connection.
      parser.emplace(kMaxFields, &body);
      parser->header_limit(kHeaderLimit);
      parser->body_limit(kBodyLimit);
      parser->eager(false);
      body.clear();
      header_seen = false;
    }
    boost::system::error_code ec;
    const size_t used = in.empty() ? 0 : parser->put(boost::asio::buffer(in), ec);
    Check(used <= in.size());
    in.erase(0, used);
    if (ec == boost::beast::http::error::need_more) ec = {};
    if (ec) return 0;  // the server answers 4xx and closes
    Check(body.size() <= kBodyLimit);
    if (!header_seen && parser->is_header_done()) {
      header_seen = true;
      req = nb::web::RequestInfo();
      OnHeader(*parser, &req);
      parser->eager(true);
    }
    if (header_seen && parser->is_done()) {
      if (parser->content_length()) Check(body.size() == *parser->content_length());
      req.content_length = body.size();
      ServerVariables(req);
      std::vector<nb::web::Header> block;
      Check(nb::web::ParseHeaderBlock(body, &block, 8) <= 8 && block.size() <= 8);
      const bool again = parser->keep_alive();
      parser.reset();
      ++requests;
      if (!again) return 0;
      continue;
    }
    if (used > 0) continue;
    // The parser needs more than the connection has: the next read.
    if (next_read == 2) return 0;
    in.append(reads[next_read++]);
  }
  return 0;
}
