// What the host knows about one request and its response while the filter and
// extension interfaces look at it. Types only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::web {

struct Header {
  std::string name;   // as sent (request) or as set (response)
  std::string value;
};

struct RequestInfo {
  std::string method;
  std::string raw_url;   // as sent, with the query
  std::string url;       // decoded, normalised path, no query
  std::string query;
  int version = 11;      // 10 or 11
  std::vector<Header> headers;
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::string local_ip;
  uint16_t local_port = 0;
  bool secure = false;
  uint32_t site_id = 0;
  uint64_t content_length = 0;  // body bytes (after de-chunking)
  std::string physical_path;    // host path from URL mapping
};

struct ResponseInfo {
  unsigned status = 200;
  std::string reason;
  std::vector<Header> headers;
};

// Header helpers; names compare without regard to case and may carry a
// trailing ':'.
const Header* FindHeader(const std::vector<Header>& hs, std::string_view name);
// Replaces the first header of that name (removing further ones) or adds it;
// an empty value removes every header of that name.
void SetHeader(std::vector<Header>* hs, std::string_view name, std::string_view value);
void AddHeader(std::vector<Header>* hs, std::string_view name, std::string_view value);
// Parses "Name: value\r\n..." lines (an empty line ends them). Lines without a
// colon are skipped. Returns the count added, at most `limit`.
size_t ParseHeaderBlock(std::string_view block, std::vector<Header>* hs, size_t limit);

// Appends the headers as ALL_RAW spells them: "Name: value\r\n" each, in order.
void AppendRawHeaders(const std::vector<Header>& hs, std::string* out);

// The value of a server variable. 1 = known (value set), 0 = unknown name or a
// header that is not present.
int ServerVariable(const RequestInfo& r, std::string_view name, std::string* value);
// The same without a copy: `value` views the request's own text, a constant,
// or `scratch` (for values the host computes). Valid while `r` and `scratch`
// are unchanged.
int ServerVariableRef(const RequestInfo& r, std::string_view name, std::string_view* value,
                      std::string* scratch);

// Copies `value` plus a terminating zero into `buffer` with the sizes the
// module interface promises: *size in = buffer size, out = bytes written or
// bytes needed. Returns 1, or 0 with errno ENOBUFS when it does not fit.
int CopyOutString(std::string_view value, void* buffer, uint32_t* size);

}  // namespace nb::web
