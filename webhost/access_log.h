// The per-site access log in the W3C extended format: one file per site and
// UTC day, <root>/var/log/nbwebhost/W3SVC<id>/ex<yymmdd>.log, with the
// directive header written when a file is started.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace nb::web {

struct AccessRecord {
  std::string_view site_name;  // "W3SVC<id>"
  std::string_view server_ip;
  std::string_view method;
  std::string_view uri_stem;
  std::string_view uri_query;
  uint16_t server_port = 0;
  std::string_view client_ip;
  std::string_view user_agent;
  unsigned status = 0;
  uint64_t bytes_sent = 0;
  uint64_t time_taken_ms = 0;
};

class AccessLog {
 public:
  explicit AccessLog(uint32_t site_id);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  // Appends one line. Failures are reported once per file and otherwise ignored:
  // a full disk must not stop the site.
  void Write(const AccessRecord& r);

 private:
  uint32_t site_id_;
  std::mutex mu_;
  UniqueFd fd_;
  int day_ = -1;  // yday + 1000 * year of the open file
  bool reported_ = false;
};

// The log folder of a site (host path).
std::string AccessLogDir(uint32_t site_id);

}  // namespace nb::web
