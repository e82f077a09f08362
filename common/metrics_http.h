// The metrics endpoint the web host and the service each serve: Prometheus's
// text exposition format (version 0.0.4) over plain HTTP on a listener of
// its own, answered by a thread of its own, so a scrape never runs on a
// request thread and a slow scraper holds nobody but itself. See
// docs/metrics.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"

namespace nb::metrics {

// Product-wide values (REG_SZ under kProductKey): "address:port" of each
// program's metrics listener; empty or "0" switches it off.
inline constexpr char kValueWebMetricsListen[] = "WebMetricsListen";
inline constexpr char kValueServiceMetricsListen[] = "ServiceMetricsListen";
inline constexpr char kDefaultWebMetricsListen[] = "127.0.0.1:9145";
inline constexpr char kDefaultServiceMetricsListen[] = "127.0.0.1:9146";

struct ListenAddress {
  std::string ip;  // numeric IPv4 or IPv6 (without brackets)
  uint16_t port = 0;
};

// "127.0.0.1:9145", "[::1]:9145". 1 with `out` filled, 2 when the text
// switches the endpoint off ("" or "0"), 0 when it is not such an address
// (a host name is refused: the endpoint never resolves names).
int ParseListenAddress(std::string_view text, ListenAddress* out);
// The configured address: the product-wide value `name`, or `fallback` when
// the value is absent. Same results as ParseListenAddress.
int ConfiguredListenAddress(const char* name, const char* fallback, ListenAddress* out);
std::string ListenAddressText(const ListenAddress& a);

// Escapes a label value for the exposition (backslash, quote, newline).
std::string EscapeLabel(std::string_view v);

// Builds one exposition: each family's HELP and TYPE once, then its samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // `labels` is the inside of the braces, already escaped ("" = none).
  void Sample(std::string_view name, std::string_view labels, uint64_t value);
  void Sample(std::string_view name, std::string_view labels, double value);
  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The listener and its answering thread. Only GET and HEAD of /metrics (or /)
// are served; every exchange has a deadline and a bounded request size, and
// the connection closes after one answer.
class Endpoint {
 public:
  using Render = std::function<std::string()>;
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() { Stop(); }

  // Binds and listens. 1, or 0 with `why` (reported under `site_code`).
  int Open(const ListenAddress& at, uint32_t site_code, std::string* why);
  // Takes a listening socket handed over by a previous generation.
  void Adopt(UniqueFd listening) { sock_ = std::move(listening); }
  int fd() const { return sock_.get(); }
  bool open() const { return static_cast<bool>(sock_); }
  // Starts answering with what `render` returns (called on the endpoint's
  // thread, once per scrape). 1, or 0 (reported under `site_code`).
  int Start(Render render, uint32_t site_code);
  // Ends the thread; the listener stays open (a successor may hold it too).
  void Stop();
  // Stop() and close the listener.
  void Close() {
    Stop();
    sock_.reset();
  }

 private:
  void Run(Render render);
  UniqueFd sock_;
  UniqueFd wake_rd_;
  UniqueFd wake_wr_;
  std::thread thread_;
};

// Seconds since the epoch at which this process started (for
// process_start_time_seconds), from /proc/self/stat.
double ProcessStartTime();
double NowSeconds();

}  // namespace nb::metrics
