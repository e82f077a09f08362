// The sites the host serves, read once from the metabase at start, and the
// choice of a site for a request by local address, port and Host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::web {

struct Binding {
  std::string ip;    // "" = every address
  uint16_t port = 0; // 0 = a port the system picks (tests)
  std::string host;  // "" = any Host
  bool secure = false;
};

struct FilterEntry {
  std::string name;
  std::string image_path;  // host path of the module
  bool service_wide = false;  // from /LM/W3SVC/Filters (every site has it)
};

struct SiteConfig {
  uint32_t id = 0;
  std::string description;
  uint32_t state = 2;
  std::vector<Binding> bindings;   // plain and secure together
  std::string root;                // host path of the site's root folder
  std::string wildcard_extension;  // host path of the "*" script map module, "" = none
  std::vector<FilterEntry> filters;  // service-wide first, then the site's, each in load order
  std::string tls_cert;            // host paths
  std::string tls_key;
  bool access_log = true;
  std::vector<std::string> default_docs;
};

// Something in the configuration that keeps a site from being served as
// configured, with the site it belongs to (0 = service-wide: every site).
struct ConfigProblem {
  uint32_t site = 0;
  std::string what;
};

// Parses "ip:port:host" (IPv6 addresses in brackets). 1 or 0; `why` (when
// given) says what is wrong.
int ParseBinding(std::string_view text, bool secure, Binding* out, std::string* why = nullptr);

// Reads every running site (state other than stopped) from the metabase.
// 1 or 0 (nothing usable; reported). What keeps a site from loading (a bad
// binding, no root path, a filter without its module path) goes to
// `problems` when given; such a site is still listed when it can be.
int LoadSites(std::vector<SiteConfig>* sites, std::vector<ConfigProblem>* problems = nullptr);

// The site for a request: exact (address, port, host) first, then any address
// with that host, then the address with an empty host, then any address with an
// empty host. `host` may carry a ":port" suffix. Returns the index or -1.
int RouteRequest(const std::vector<SiteConfig>& sites, std::string_view local_ip, uint16_t port,
                 bool secure, std::string_view host);

}  // namespace nb::web
