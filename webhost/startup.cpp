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

#include "common/diag.h"
#include "common/machine_root.h"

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

std::shared_ptr<ssl::context> MakeTls(const SiteConfig& s) {
  if (s.tls_cert.empty() || s.tls_key.empty()) {
    ReportError(20057, kReportDebug, nullptr, ("secure binding without certificate: site " +
                                               std::to_string(s.id)).c_str());
    return nullptr;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(s.tls_cert, ec);
  if (!ec) ctx->use_private_key_file(s.tls_key, ssl::context::pem, ec);
  if (ec) {
    ReportError(20058, kReportDebug, nullptr, (s.tls_cert + ": " + ec.message()).c_str());
    return nullptr;
  }
  return ctx;
}

}  // namespace

int BindListeners(Server* srv, std::string* ports) {
  for (SiteConfig& s : srv->configs) {
    for (Binding& b : s.bindings) {
      Listener* found = nullptr;
      if (b.port != 0) {
        for (auto& l : srv->listeners) {
          if (l->ip == b.ip && l->port == b.port) found = l.get();
        }
      }
      if (found != nullptr) {
        if (found->secure != b.secure) {
          ReportError(20059, kReportDebug, nullptr, "a port cannot be both secure and plain");
          return 0;
        }
        if (b.secure && !b.host.empty()) {
          auto ctx = MakeTls(s);
          if (!ctx) return 0;
          found->by_host.emplace_back(b.host, std::move(ctx));
        }
      } else {
        auto l = std::make_unique<Listener>();
        l->ip = b.ip;
        l->secure = b.secure;
        if (b.secure) {
          l->tls = MakeTls(s);
          if (!l->tls) return 0;
          if (!b.host.empty()) l->by_host.emplace_back(b.host, l->tls);
          SSL_CTX_set_tlsext_servername_callback(l->tls->native_handle(), &PickCertificate);
          SSL_CTX_set_tlsext_servername_arg(l->tls->native_handle(), l.get());
        }
        error_code ec;
        asio::ip::address addr = b.ip.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                              : asio::ip::make_address(b.ip, ec);
        if (ec) {
          ReportError(20060, kReportDebug, nullptr, ("bad address: " + b.ip).c_str());
          return 0;
        }
        auto acc = std::make_unique<tcp::acceptor>(srv->workers[0]->ctx);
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
          return 0;
        }
        l->port = acc->local_endpoint().port();
        l->acceptor = std::move(acc);
        srv->listeners.push_back(std::move(l));
        found = srv->listeners.back().get();
      }
      *ports += std::to_string(s.id) + " " + b.ip + ":" + std::to_string(b.port) + ":" + b.host + " " +
               (b.secure ? "1" : "0") + " " + std::to_string(found->port) + "\n";
      b.port = found->port;
    }
  }
  return 1;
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

int StartSites(Server* srv) {
  for (const SiteConfig& cfg : srv->configs) {
    auto rt = std::make_unique<SiteRuntime>();
    rt->cfg = cfg;
    rt->root_fd.reset(::open(cfg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rt->root_fd) ReportError(20063, kReportDebug, nullptr, ("site root: " + cfg.root).c_str());
    std::vector<const FilterModule*> mods;
    for (const FilterEntry& f : cfg.filters) {
      const FilterModule* m = srv->modules.Filter(f.name, f.image_path);
      if (m != nullptr) mods.push_back(m);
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
        return 0;
      }
    }
    rt->log_name = "W3SVC" + std::to_string(cfg.id);
    if (cfg.access_log) rt->log = std::make_unique<AccessLog>(cfg.id);
    srv->sites.push_back(std::move(rt));
  }
  return 1;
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
    if (srv->stopping.load()) return;
    if (!ec) {
      AddrSlot slot;
      if (!TakeAddrSlot(srv, l->peer, &slot)) {
        // Over its address's limit: closed at once, before it costs a thing.
        error_code cec;
        sock.close(cec);
        Accept(srv, l);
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
    Accept(srv, l);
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
