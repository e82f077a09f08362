// The web host's shared state, seen by the connection (conn.h) and by
// start-up: the sites as the server runs them, the I/O threads, the listeners
// and the per-address connection counts; and the start-up steps RunServer
// takes. Only the Asio parts these records hold are included here (no TLS, no
// HTTP parser): every file of the server pays for what this header pulls in.
#pragma once

#include <utility>  // before Asio, whose headers use std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/metrics_http.h"
#include "common/unique_fd.h"
#include "webhost/access_log.h"
#include "webhost/handover.h"
#include "webhost/http_util.h"
#include "webhost/metrics.h"
#include "webhost/modules.h"
#include "webhost/server.h"
#include "webhost/sites.h"

struct passwd;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace nb::web::host {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The web host's own run files live apart from root's run folder: once the
// workers run as another user, this folder is theirs.
std::string RunDir();

struct SiteRuntime {
  SiteConfig cfg;
  UniqueFd root_fd;
  std::vector<const FilterModule*> filters;  // in notification order
  const ExtensionModule* ext = nullptr;
  std::unique_ptr<AccessLog> log;
  std::string log_name;  // "W3SVC<id>"
};

class Conn;

struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Descriptors of extensions are theirs to close: let go without closing.
  ~Worker() {
    for (auto& [fd, d] : ext_fds) d->release();
  }
  std::list<Conn*> conns;  // for the time-out sweep; declared before ctx (destroyed after it)
  asio::io_context ctx{1};
  // Extensions' own descriptors (HSE_REQ_NB_WAIT_FD), registered with this
  // thread's reactor once and kept until HSE_REQ_NB_FORGET_FD; declared after
  // ctx so they go before it.
  std::unordered_map<int, std::unique_ptr<asio::posix::stream_descriptor>> ext_fds;
  std::unique_ptr<asio::steady_timer> sweep;
  size_t index = 0;  // among the workers: its rows in the metrics
  time_t date_sec = 0;
  char date[30] = {};
  time_t lm_sec = -1;  // the last Last-Modified value formatted
  char lm[30] = {};
  std::thread thread;
};

// The worker whose context this thread runs (none outside the I/O threads).
extern thread_local constinit Worker* t_worker;

struct Listener {
  std::unique_ptr<tcp::acceptor> acceptor;
  bool secure = false;
  std::shared_ptr<ssl::context> tls;  // the first secure site's; the default
  // Certificates of further sites on this port, chosen by the name the client
  // asks for (SNI).
  std::vector<std::pair<std::string, std::shared_ptr<ssl::context>>> by_host;
  std::vector<uint32_t> by_host_site;  // the site of each by_host entry
  std::string key;  // ListenerKey: how a successor finds it among those handed over
  std::string ip;
  uint16_t port = 0;
  std::unique_ptr<asio::steady_timer> retry;  // accept back-off
  tcp::endpoint peer;  // of the accept under way (one at a time)
};

// Live connections per client address, shared by the accepting and the
// closing threads: one hash look-up under the lock at each end.
using AddrKey = std::array<uint8_t, 16>;  // IPv4 as v4-mapped IPv6

struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const noexcept {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) ^ b ^ (b >> 29));
  }
};

struct AddrLimit {
  std::mutex mu;
  std::unordered_map<AddrKey, uint32_t, AddrKeyHash> count;  // only addresses with connections
  std::atomic<int64_t> last_report{0};  // steady seconds of the last refusal reported
  std::atomic<uint64_t> refused{0};     // refusals since then
};

// One connection's place in its address's count, given back once.
class AddrSlot {
 public:
  AddrSlot() = default;
  AddrSlot(AddrLimit* lim, const AddrKey& key) : lim_(lim), key_(key) {}
  AddrSlot(AddrSlot&& o) noexcept : lim_(std::exchange(o.lim_, nullptr)), key_(o.key_) {}
  AddrSlot& operator=(AddrSlot&& o) noexcept {
    if (this != &o) {
      Release();
      lim_ = std::exchange(o.lim_, nullptr);
      key_ = o.key_;
    }
    return *this;
  }
  ~AddrSlot() { Release(); }
  void Release() {
    if (lim_ == nullptr) return;
    std::lock_guard<std::mutex> lock(lim_->mu);
    auto it = lim_->count.find(key_);
    if (it != lim_->count.end() && --it->second == 0) lim_->count.erase(it);
    lim_ = nullptr;
  }

 private:
  AddrLimit* lim_ = nullptr;
  AddrKey key_{};
};

struct Server {
  ServerOptions opt;
  AddrLimit per_addr;  // before workers: connections give their places back as they go
  std::vector<SiteConfig> configs;  // routing view, ports filled in after binding
  std::vector<std::unique_ptr<SiteRuntime>> sites;
  ModuleSet modules;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<size_t> next_worker{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> idle_closed{false};  // the stop has closed the waiting connections
  std::atomic<int> live{0};  // connections that exist
  std::map<uint32_t, std::string> port_lines;  // per site, for the ports file
  // Null when the metrics are off: the request path then counts nothing.
  std::unique_ptr<HostMetrics> metrics;
  ::nb::metrics::Endpoint metrics_endpoint;
  std::string metrics_key;  // its key among the listeners handed over
};

inline const char* DateNow(Worker* w) {
  time_t now = ::time(nullptr);
  if (now != w->date_sec) {
    w->date_sec = now;
    FormatHttpDate(now, w->date);
  }
  return w->date;
}

// ------------------------------------------------------------------ start-up steps
// (startup.cpp; each reports its failures)

// Which listener a binding needs: its address and port, or (port 0, a fresh
// port per binding) the site and the binding itself.
std::string ListenerKey(uint32_t site, const Binding& b);
// One listener per distinct (address, port) of the sites' bindings; port 0
// binds a fresh port for that binding alone. A listener handed over by the
// previous generation under the same key is taken instead of binding (and
// removed from `handed`). Fills in the bound ports and the ports file lines;
// what fails goes to `problems` under its site.
void BindListeners(Server* srv, std::vector<HandedListener>* handed, std::vector<ConfigProblem>* problems);
// Drops the sites with a problem (their runtimes too, once made), then the
// listeners and certificates no remaining site uses.
void RemoveFailedSites(Server* srv, const std::vector<ConfigProblem>& problems);
// The folders the worker user writes, made (and given to it) while still root.
int PrepareFolders(const Server& srv, const struct passwd* worker);
int DropPrivileges(const struct passwd* pw);
// The sites' runtimes with their root, filters and extension. A site whose
// root does not open or whose modules do not load gets a problem (it is not
// served: a site without its filter would go unguarded).
void StartSites(Server* srv, std::vector<ConfigProblem>* problems);
int WriteFileAtomic(const std::string& path, const std::string& text);
// Accepts on `l` for as long as the server runs, handing connections round the
// workers.
void Accept(Server* srv, Listener* l);
// The worker's time-out sweep, every 250 ms.
void ArmSweep(Worker* w);
// At stop: the worker's connections that wait for a request close now; the
// others once their request is answered. On the worker's thread.
void CloseIdleConnections(Worker* w);

}  // namespace nb::web::host
