// The web host's server: RunServer's sequence from loading the sites to a
// clean stop. The steps it takes are startup.cpp's (server_internal.h); the
// connection is conn.h's and its files'.
//
// Threading: one io_context per I/O thread, each run by exactly one thread; a
// connection lives on the context that accepted it, so its state needs no lock.
#include "webhost/server.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <functional>

#include "common/diag.h"
#include "common/machine_root.h"
#include "webhost/server_internal.h"

namespace nb::web {

namespace host {

thread_local constinit Worker* t_worker = nullptr;

std::string RunDir() { return ServiceRunDir() + "/webhost"; }

}  // namespace host

namespace {

constexpr int kStopGraceMs = 5000;  // how long a stop waits for requests under way

}  // namespace

std::string PidFilePath() { return host::RunDir() + "/nbwebhost.pid"; }
std::string PortsFilePath() { return host::RunDir() + "/nbwebhost.ports"; }

int RunServer(const ServerOptions& opt) {
  using namespace host;
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: take what the hard limit allows.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Server srv;
  srv.opt = opt;
  if (srv.opt.threads < 1) srv.opt.threads = 1;
  if (srv.opt.threads > 64) srv.opt.threads = 64;
  if (LoadSites(&srv.configs) != 1) return 1;
  for (int i = 0; i < srv.opt.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->sweep = std::make_unique<asio::steady_timer>(w->ctx);
    srv.workers.push_back(std::move(w));
  }
  std::string ports;
  if (BindListeners(&srv, &ports) != 1) return 1;
  // The worker user, when root hands the work to one. Its reports go to its
  // own debug channel (DebugChannelPath() follows the effective uid), so they
  // are kept also after the drop.
  struct passwd* worker = nullptr;
  if (::geteuid() == 0 && srv.opt.drop_privileges) {
    worker = ::getpwnam(srv.opt.user.c_str());
    if (worker == nullptr) {
      return ReportError(20053, kReportDebug, nullptr, ("no such user: " + srv.opt.user).c_str()) + 1;
    }
  }
  if (PrepareFolders(srv, worker) != 1) return 1;
  if (worker != nullptr && DropPrivileges(worker) != 1) return 1;
  // Modules start under the worker identity.
  if (StartSites(&srv) != 1) return 1;
  if (WriteFileAtomic(PortsFilePath(), ports) != 1) return 1;
  auto signals = std::make_unique<asio::signal_set>(srv.workers[0]->ctx, SIGTERM, SIGINT);
  // A clean stop: no new connections, idle ones closed, requests under way
  // answered (for at most kStopGraceMs), then the threads end.
  auto grace = std::make_unique<asio::steady_timer>(srv.workers[0]->ctx);
  auto grace_end = std::make_shared<Clock::time_point>();
  std::function<void()> poll_stop = [&srv, &grace, grace_end, &poll_stop] {
    if (srv.live.load() == 0 || Clock::now() >= *grace_end) {
      for (auto& w : srv.workers) w->ctx.stop();
      return;
    }
    grace->expires_after(std::chrono::milliseconds(20));
    grace->async_wait([&poll_stop](error_code ec) {
      if (!ec) poll_stop();
    });
  };
  signals->async_wait([&srv, grace_end, &poll_stop](error_code ec, int) {
    if (ec) return;
    srv.stopping.store(true);
    for (auto& l : srv.listeners) {
      error_code cec;
      l->acceptor->close(cec);
    }
    for (auto& w : srv.workers) {
      Worker* wp = w.get();
      asio::post(wp->ctx, [wp] { CloseIdleConnections(wp); });
    }
    *grace_end = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    poll_stop();
  });
  for (auto& l : srv.listeners) Accept(&srv, l.get());
  if (WriteFileAtomic(PidFilePath(), std::to_string(::getpid()) + "\n") != 1) return 1;
  for (auto& w : srv.workers) {
    Worker* wp = w.get();
    ArmSweep(wp);
    wp->thread = std::thread([wp] {
      t_worker = wp;
      wp->ctx.run();
    });
  }
  for (auto& w : srv.workers) w->thread.join();
  ::unlink(PidFilePath().c_str());
  ::unlink(PortsFilePath().c_str());
  // Connections go with their contexts before the modules they may call.
  srv.listeners.clear();
  signals.reset();
  grace.reset();
  for (auto& w : srv.workers) {
    t_worker = w.get();
    w->sweep.reset();
  }
  t_worker = nullptr;
  srv.workers.clear();
  srv.modules.Shutdown();
  return 0;
}


}  // namespace nb::web
