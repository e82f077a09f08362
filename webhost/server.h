// The web host's server: listeners for every binding of every running site, a
// small pool of I/O threads, and the request pipeline with its filters and
// extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nb::web {

struct ServerOptions {
  int threads = 2;                           // I/O threads
  size_t max_request_line = 8192;            // bytes; longer: 414
  size_t max_header_bytes = 16384;           // request line + headers; more: 431
  size_t max_header_count = 100;             // more: 431
  uint64_t max_body = 8u * 1024 * 1024;      // bytes; more: 413
  int header_timeout_ms = 15000;             // whole header, from its first byte
  int idle_timeout_ms = 120000;              // kept connection without a request
  int body_timeout_ms = 30000;               // without progress while reading a body
  // A body must bring at least body_min_rate bytes/s over every window of
  // body_rate_window_ms (the first window is the grace period); slower: 408.
  uint32_t body_min_rate = 500;              // bytes/s; 0 = no minimum
  int body_rate_window_ms = 10000;
  uint32_t max_conns_per_ip = 256;           // concurrent connections per client address; 0 = no limit
  int write_timeout_ms = 60000;              // without progress while sending
  size_t sendfile_min = 64 * 1024;           // files at least this big go out with sendfile
  size_t write_queue_limit = 4u * 1024 * 1024;  // queued bytes beyond which a write fails
  std::string user = "www-data";             // worker user when started as root
  bool drop_privileges = true;
  // Take the listeners of the generation running now (nbiisreset's graceful
  // restart and reload) instead of binding them; that generation stops
  // accepting once this one accepts.
  bool takeover = false;
  // A SIGHUP asks this program (nbiisreset) for "/reload -- <args>"; it runs
  // with the identity the host started with. "" = SIGHUP is ignored.
  std::string reload_program;
  std::vector<std::string> args;             // the daemon's own options, for that reload
  // The metrics listener ("address:port", "0" = off; docs/metrics.md). Unset:
  // the product-wide value WebMetricsListen (absent = off).
  bool metrics_given = false;
  std::string metrics_listen;
};

// Loads the sites, checks them (config_check.h), binds, drops privileges,
// writes the pid file (readiness) and serves until SIGTERM or SIGINT. A site
// the checks or the start find a problem with is not served; each problem is
// printed on stderr with its site before readiness and the sites file says
// which sites run. Returns 0 after a clean stop (or a handover to a
// successor), 1 when the server could not start or no configured site could
// (printed and reported).
int RunServer(const ServerOptions& opt);

// nbwebhost -t: every check of the configuration without serving, each
// problem printed on stdout with its site. Started as root it drops to the
// worker user (as the daemon does) before the checks that open the sites'
// roots and load their modules. 0 when all is well, else 1.
int TestConfiguration(const ServerOptions& opt);

// Files the server writes under the machine root's run folder.
std::string PidFilePath();    // <run>/nbwebhost.pid
std::string PortsFilePath();  // <run>/nbwebhost.ports: "<site> <ip>:<port>:<host> <s> <bound port>"
// <run>/nbwebhost.sites: "<site>\trunning" or "<site>\tfailed\t<reason>" per configured site.
std::string SitesFilePath();
std::string HandoverPath();   // <run>/nbwebhost.handover: the listeners for a successor

}  // namespace nb::web
