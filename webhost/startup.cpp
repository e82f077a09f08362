// Start-up: binding the listeners (with their TLS contexts and the
// certificate choice by name), the folders and the privilege drop, the sites'
// modules, accepting connections round the workers within the per-address
// limit, each worker's time-out sweep and, at stop, the closing of idle
// connections.
#include "webhost/conn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/machine_root.h"
#include "webhost/config_check.h"

namespace nb::web::host {

namespace {

// Takes a place for a new connection from `peer` when its address is under
// the limit. The refusals are reported at most once a minute: a flood must
// not fill the debug channel.
bool TakeAddrSlot(Server* srv, const tcp::endpoint& peer, AddrSlot* slot) {
  const uint32_t max = srv->opt.max_conns_per_ip;
  if (max == 0) return true;
  const asio::ip::address a = peer.address();
  const AddrKey key = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes()
                                : a.to_v6().to_bytes();
  AddrLimit& lim = srv->per_addr;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(lim.mu);
    uint32_t& n = lim.count[key];
    if (n < max) {
      ++n;
      taken = true;
    }
  }
  if (taken) {
    *slot = AddrSlot(&lim, key);
    return true;
  }
  const uint64_t refused = lim.refused.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::now().time_since_epoch()).count();
  int64_t last = lim.last_report.load();
  if ((last == 0 || now - last >= 60) && lim.last_report.compare_exchange_strong(last, now)) {
    lim.refused.store(0);
    ReportError(20110, kReportDebug, nullptr,
                ("connections per address at the limit of " + std::to_string(max) + ": " +
                 a.to_string() + " (" + std::to_string(refused) + " refused)").c_str());
  }
  return false;
}

// SNI: switch the connection to the certificate of the site it names.
int PickCertificate(SSL* ssl, int*, void* arg) {
  const auto* l = static_cast<const Listener*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  for (const auto& [host, ctx] : l->by_host) {
    if (EqualsNoCase(host, name)) {
      SSL_set_SSL_CTX(ssl, ctx->native_handle());
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

// The site's certificate, loaded as the configuration test loads it.
std::shared_ptr<ssl::context> MakeTls(const SiteConfig& s, std::string* why) {
  if (s.tls_cert.empty() || s.tls_key.empty()) {
    ReportError(20057, kReportDebug, nullptr, ("secure binding without certificate: site " +
                                               std::to_string(s.id)).c_str());
    *why = "secure binding without a certificate and key";
    return nullptr;
  }
  SSL_CTX* native = LoadTlsContext(s.tls_cert, s.tls_key, why);
  if (native == nullptr) {
    ReportError(20058, kReportDebug, nullptr, why->c_str());
    return nullptr;
  }
  return std::make_shared<ssl::context>(native);
}

// A listener of its own: the one handed over under `key`, else bound afresh.
std::unique_ptr<tcp::acceptor> OpenAcceptor(Server* srv, const Binding& b, const std::string& key,
                                            std::vector<HandedListener>* handed, std::string* why) {
  auto acc = std::make_unique<tcp::acceptor>(srv->workers[0]->ctx);
  error_code ec;
  for (auto it = handed->begin(); it != handed->end(); ++it) {
    if (it->key != key) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(it->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    acc->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), it->fd.get(), ec);
    if (!ec) {
      it->fd.release();
      handed->erase(it);
      return acc;
    }
    break;  // not usable: bind afresh (reported if that fails too)
  }
  asio::ip::address addr = b.ip.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::make_address(b.ip, ec);
  if (ec) {
    ReportError(20060, kReportDebug, nullptr, ("bad address: " + b.ip).c_str());
    *why = "\"" + b.ip + "\" is not an IP address";
    return nullptr;
  }
  tcp::endpoint ep(addr, b.port);
  acc->open(ep.protocol(), ec);
  if (ec && b.ip.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    ec = {};
    addr = asio::ip::address_v4::any();
    ep = tcp::endpoint(addr, b.port);
    acc->open(ep.protocol(), ec);
  }
  if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ReportError(20061, kReportDebug, nullptr,
                ("bind " + b.ip + ":" + std::to_string(b.port) + ": " + ec.message()).c_str());
    *why = "cannot listen: " + ec.message();
    return nullptr;
  }
  return acc;
}

std::string BindingText(const Binding& b) {
  return (b.ip.find(':') != std::string::npos ? "[" + b.ip + "]" : b.ip) + ":" + std::to_string(b.port) + ":" +
         b.host;
}

}  // namespace

std::string ListenerKey(uint32_t site, const Binding& b) {
  if (b.port != 0) return b.ip + "|" + std::to_string(b.port);
  return "site" + std::to_string(site) + "|" + b.ip + "|" + b.host + "|" + (b.secure ? "s" : "p");
}

void BindListeners(Server* srv, std::vector<HandedListener>* handed, std::vector<ConfigProblem>* problems) {
  for (SiteConfig& s : srv->configs) {
    std::string lines;
    bool failed = false;
    for (Binding& b : s.bindings) {
      const std::string text = (b.secure ? "secure binding " : "binding ") + BindingText(b);
      Listener* found = nullptr;
      if (b.port != 0) {
        for (auto& l : srv->listeners) {
          if (l->ip == b.ip && l->port == b.port) found = l.get();
        }
      }
      std::string why;
      if (found != nullptr) {
        if (found->secure != b.secure) {
          ReportError(20059, kReportDebug, nullptr, "a port cannot be both secure and plain");
          why = "a port cannot be both secure and plain";
        } else if (b.secure && !b.host.empty()) {
          auto ctx = MakeTls(s, &why);
          if (ctx) {
            found->by_host.emplace_back(b.host, std::move(ctx));
            found->by_host_site.push_back(s.id);
          }
        }
      } else {
        auto l = std::make_unique<Listener>();
        l->ip = b.ip;
        l->secure = b.secure;
        l->key = ListenerKey(s.id, b);
        if (b.secure) {
          l->tls = MakeTls(s, &why);
          if (l->tls) {
            if (!b.host.empty()) {
              l->by_host.emplace_back(b.host, l->tls);
              l->by_host_site.push_back(s.id);
            }
            SSL_CTX_set_tlsext_servername_callback(l->tls->native_handle(), &PickCertificate);
            SSL_CTX_set_tlsext_servername_arg(l->tls->native_handle(), l.get());
          }
        }
        if (why.empty()) {
          l->acceptor = OpenAcceptor(srv, b, l->key, handed, &why);
          if (l->acceptor) {
            l->port = l->acceptor->local_endpoint().port();
            srv->listeners.push_back(std::move(l));
            found = srv->listeners.back().get();
          }
        }
      }
      if (!why.empty()) {
        problems->push_back({s.id, text + ": " + why});
        failed = true;
        break;
      }
      lines += std::to_string(s.id) + " " + BindingText(b) + " " + (b.secure ? "1" : "0") + " " +
               std::to_string(found->port) + "\n";
      b.port = found->port;
    }
    if (!failed) srv->port_lines[s.id] = lines;
  }
}

void RemoveFailedSites(Server* srv, const std::vector<ConfigProblem>& problems) {
  for (size_t i = srv->configs.size(); i-- > 0;) {
    const uint32_t id = srv->configs[i].id;
    if (!SiteHasProblem(id, problems)) continue;
    srv->configs.erase(srv->configs.begin() + static_cast<ptrdiff_t>(i));
    if (i < srv->sites.size()) srv->sites.erase(srv->sites.begin() + static_cast<ptrdiff_t>(i));
    srv->port_lines.erase(id);
    // Its certificates go from the listeners it shared with others.
    for (auto& l : srv->listeners) {
      for (size_t k = l->by_host_site.size(); k-- > 0;) {
        if (l->by_host_site[k] != id) continue;
        l->by_host_site.erase(l->by_host_site.begin() + static_cast<ptrdiff_t>(k));
        l->by_host.erase(l->by_host.begin() + static_cast<ptrdiff_t>(k));
      }
    }
  }
  // A listener no remaining site binds would only answer 400.
  for (size_t i = srv->listeners.size(); i-- > 0;) {
    const Listener& l = *srv->listeners[i];
    bool used = false;
    for (const SiteConfig& s : srv->configs) {
      for (const Binding& b : s.bindings) used = used || (b.ip == l.ip && b.port == l.port);
    }
    if (!used) srv->listeners.erase(srv->listeners.begin() + static_cast<ptrdiff_t>(i));
  }
}

// The folders the server writes once it runs as the worker user, made while
// it is still root: its run folder, the worker's own debug channel folder and
// the access-log folders. Each is given to the worker through a descriptor
// that follows no link (MakeOwnedDir); nothing root uses is given away. Root's
// run and log folders are checked on the way (taken back when another user
// could write them, as an older web host left them). Without a drop the
// folders are only created.
int PrepareFolders(const Server& srv, const struct passwd* worker) {
  if (::geteuid() == 0 && (MakeRootDir(ServiceRunDir()) != 1 || MakeRootDir(ProductLogDir()) != 1)) {
    return ReportError(20062, kReportDebug, nullptr, ServiceRunDir().c_str());
  }
  auto make = [worker](const std::string& d, unsigned mode) {
    return worker != nullptr ? MakeOwnedDir(d, worker->pw_uid, worker->pw_gid, mode) : MakeDirs(d);
  };
  // Without its run folder there is no readiness to announce.
  if (make(RunDir(), 0755) != 1) return ReportError(20076, kReportDebug, nullptr, RunDir().c_str());
  for (const SiteConfig& s : srv.configs) {
    if (s.access_log && make(AccessLogDir(s.id), 0755) != 1) {
      ReportError(20054, kReportDebug, nullptr, AccessLogDir(s.id).c_str());
    }
  }
  if (worker != nullptr && make(DebugChannelDirFor(worker->pw_uid), 0750) != 1) {
    ReportError(20077, kReportDebug, nullptr, DebugChannelDirFor(worker->pw_uid).c_str());
  }
  return 1;
}

int DropPrivileges(const struct passwd* pw) {
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
      ::setuid(pw->pw_uid) != 0) {
    return ReportError(20055, kReportDebug, nullptr, pw->pw_name);
  }
  if (::setuid(0) == 0) return ReportError(20056, kReportDebug, nullptr, "privileges not dropped");
  return 1;
}

void StartSites(Server* srv, std::vector<ConfigProblem>* problems) {
  for (const SiteConfig& cfg : srv->configs) {
    auto rt = std::make_unique<SiteRuntime>();
    rt->cfg = cfg;
    rt->root_fd.reset(::open(cfg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rt->root_fd) {
      const int err = errno;
      ReportError(20063, kReportDebug, nullptr, ("site root: " + cfg.root).c_str());
      problems->push_back({cfg.id, "root folder " + cfg.root + ": " + std::strerror(err)});
    }
    std::vector<const FilterModule*> mods;
    for (const FilterEntry& f : cfg.filters) {
      const FilterModule* m = srv->modules.Filter(f.name, f.image_path);
      if (m != nullptr) {
        mods.push_back(m);
      } else {
        // Served without its filter, the site would go unguarded.
        problems->push_back({f.service_wide ? 0u : cfg.id,
                             "filter " + f.name + " (" + f.image_path + ") did not start; see the debug log"});
      }
    }
    // High before medium before low; load order within a priority.
    auto rank = [](const FilterModule* m) {
      uint32_t p = m->flags & SF_NOTIFY_ORDER_MASK;
      return (p & SF_NOTIFY_ORDER_HIGH) != 0 ? 0 : (p & SF_NOTIFY_ORDER_MEDIUM) != 0 ? 1 : 2;
    };
    std::stable_sort(mods.begin(), mods.end(),
                     [&](const FilterModule* a, const FilterModule* b) { return rank(a) < rank(b); });
    rt->filters = mods;
    if (!cfg.wildcard_extension.empty()) {
      rt->ext = srv->modules.Extension(cfg.wildcard_extension);
      if (rt->ext == nullptr) {
        // Without its extension the site would serve what the extension guards.
        ReportError(20064, kReportDebug, nullptr, ("site stopped: " + std::to_string(cfg.id)).c_str());
        problems->push_back({cfg.id, "wildcard extension (" + cfg.wildcard_extension +
                                         ") did not start; see the debug log"});
      }
    }
    rt->log_name = "W3SVC" + std::to_string(cfg.id);
    if (cfg.access_log) rt->log = std::make_unique<AccessLog>(cfg.id);
    srv->sites.push_back(std::move(rt));
  }
}

int WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return ReportError(20051, kReportDebug, nullptr, tmp.c_str());
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ReportError(20052, kReportDebug, nullptr, path.c_str());
  return 1;
}

void Accept(Server* srv, Listener* l) {
  size_t idx = srv->next_worker.fetch_add(1) % srv->workers.size();
  Worker* w = srv->workers[idx].get();
  l->acceptor->async_accept(w->ctx, l->peer, [srv, l, w](error_code ec, tcp::socket sock) {
    // A connection accepted as the stop began is served all the same (with
    // "Connection: close"): dropping it would refuse a client the successor
    // could not see.
    if (srv->stopping.load() && ec) return;
    if (!ec) {
      AddrSlot slot;
      if (!TakeAddrSlot(srv, l->peer, &slot)) {
        // Over its address's limit: closed at once, before it costs a thing.
        error_code cec;
        sock.close(cec);
        if (!srv->stopping.load()) Accept(srv, l);
        return;
      }
      // Start on the connection's own thread.
      struct Accepted {
        tcp::socket sock;
        tcp::endpoint peer;
        AddrSlot slot;
      };
      auto s = std::make_shared<Accepted>(Accepted{std::move(sock), l->peer, std::move(slot)});
      asio::post(w->ctx, [srv, l, w, s] {
        auto c = std::make_shared<Conn>(srv, w, std::move(s->sock), l, s->peer, std::move(s->slot));
        c->Start();
      });
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors or memory: report once a while and retry after a
      // pause instead of spinning.
      ReportError(20050, kReportDebug, nullptr, ec.message().c_str());
      if (!l->retry) l->retry = std::make_unique<asio::steady_timer>(l->acceptor->get_executor());
      l->retry->expires_after(std::chrono::milliseconds(100));
      l->retry->async_wait([srv, l](error_code wec) {
        if (!wec && !srv->stopping.load()) Accept(srv, l);
      });
      return;
    }
    if (!srv->stopping.load()) Accept(srv, l);
  });
}

void ArmSweep(Worker* w) {
  w->sweep->expires_after(std::chrono::milliseconds(250));
  w->sweep->async_wait([w](error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    // Closing may remove the entry; walk a copy of the pointers.
    std::vector<Conn*> due;
    for (Conn* c : w->conns) due.push_back(c);
    for (Conn* c : due) c->CheckDeadline(now);
    ArmSweep(w);
  });
}

void CloseIdleConnections(Worker* w) {
  std::vector<Conn*> all(w->conns.begin(), w->conns.end());
  for (Conn* c : all) c->CloseIfIdle();
}

}  // namespace nb::web::host
