// The web host's server: RunServer's sequence from loading the sites to a
// clean stop. The steps it takes are startup.cpp's (server_internal.h); the
// connection is conn.h's and its files'.
//
// Threading: one io_context per I/O thread, each run by exactly one thread; a
// connection lives on the context that accepted it, so its state needs no lock.
#include "webhost/server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "common/diag.h"
#include "common/machine_root.h"
#include "webhost/config_check.h"
#include "webhost/control.h"
#include "webhost/server_internal.h"

namespace nb::web {

namespace host {

thread_local constinit Worker* t_worker = nullptr;

std::string RunDir() { return ServiceRunDir() + "/webhost"; }

}  // namespace host

namespace {

constexpr char kMetricsKeyPrefix[] = "metrics|";
constexpr int kStopGraceMs = 5000;  // how long a stop waits for requests under way
// After a handover, how long a kept connection may take to bring its next
// request (answered, then closed) before it is closed unasked. A client
// that sends at that moment is the only one that could see a close.
constexpr int kHandoverIdleMs = 2000;
constexpr int kHandoverGraceMs = 30000;  // requests under way at a handover

// The reload a SIGHUP asks for needs the identity the host started with
// (root binds low ports and reads the keys), which the workers give up. A
// small process forked before the drop keeps it: it closes everything but
// its end of a pipe, and for each byte the host writes runs
// "<reload_program> /reload -- <args>" and waits for it. It ends when the
// host does (the pipe closes). 
UniqueFd StartReloadHelper(const ServerOptions& opt) {
  if (opt.reload_program.empty()) return {};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ReportError(20210, kReportDebug, nullptr, "pipe");
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    ReportError(20211, kReportDebug, nullptr, "fork");
    return {};
  }
  if (child == 0) {
    const int rd = p[0];
    if (rd > 3) ::close_range(3, static_cast<unsigned>(rd) - 1, 0);
    ::close_range(static_cast<unsigned>(rd) + 1, ~0u, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> argv{opt.reload_program, "/reload", "--"};
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (;;) {
      char b[16];
      const ssize_t n = ::read(rd, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      const pid_t r = ::fork();
      if (r == 0) {
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
      }
      if (r > 0) {
        while (::waitpid(r, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }
  ::close(p[0]);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  return UniqueFd(p[1]);
}

// A run file of ours (bounded; links not followed).
std::string ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (fd && text.size() < (1u << 20) && (n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The problems go to stderr (nbiisreset shows them) and to the debug channel.
void PrintProblems(const std::vector<ConfigProblem>& problems, const std::vector<SiteConfig>& loaded) {
  for (const ConfigProblem& p : problems) {
    const std::string line = DescribeProblem(p, loaded);
    std::fprintf(stderr, "nbwebhost: %s\n", line.c_str());
    ReportError(20212, kReportDebug, nullptr, line.c_str());
  }
  std::fflush(stderr);
}

std::string SitesFileText(const std::set<uint32_t>& ids, const std::vector<SiteConfig>& served,
                          const std::vector<ConfigProblem>& problems, const std::vector<SiteConfig>& loaded) {
  std::string text;
  for (uint32_t id : ids) {
    bool runs = false;
    for (const SiteConfig& s : served) runs = runs || s.id == id;
    text += std::to_string(id);
    if (runs) {
      text += "\trunning\n";
      continue;
    }
    std::string why = "not started";
    for (const ConfigProblem& p : problems) {
      if (p.site == id || p.site == 0) {
        why = DescribeProblem(p, loaded);
        break;
      }
    }
    text += "\tfailed\t" + why + "\n";
  }
  return text;
}

// The metrics listener's address: the option, else the product-wide value.
// 1 with `at`, 2 off, 0 a value that is no address (printed, reported).
int MetricsAddress(const ServerOptions& opt, metrics::ListenAddress* at) {
  const int r = opt.metrics_given ? metrics::ParseListenAddress(opt.metrics_listen, at)
                                  : metrics::ConfiguredListenAddress(metrics::kValueWebMetricsListen, "", at);
  if (r == 0) {
    std::fprintf(stderr, "nbwebhost: metrics: not an address:port; the metrics are off\n");
    ReportError(20300, kReportDebug, nullptr, "metrics listener address");
  }
  return r;
}

// Takes the metrics listener handed over under its key, else binds it.
// True when the metrics are on.
bool OpenMetricsListener(host::Server* srv, std::vector<HandedListener>* handed) {
  metrics::ListenAddress at;
  if (MetricsAddress(srv->opt, &at) != 1) return false;
  srv->metrics_key = std::string(kMetricsKeyPrefix) + metrics::ListenAddressText(at);
  for (auto it = handed->begin(); it != handed->end(); ++it) {
    if (it->key == srv->metrics_key) {
      srv->metrics_endpoint.Adopt(std::move(it->fd));
      handed->erase(it);
      return true;
    }
  }
  std::string why;
  if (srv->metrics_endpoint.Open(at, 20301, &why) != 1) {
    std::fprintf(stderr, "nbwebhost: metrics: %s; the metrics are off\n", why.c_str());
    return false;
  }
  return true;
}

// A pid file that names this process: a successor has not taken over.
bool PidFileIsMine() {
  return std::atoi(ReadSmallFile(PidFilePath()).c_str()) == ::getpid();
}

}  // namespace

std::string PidFilePath() { return host::RunDir() + "/nbwebhost.pid"; }
std::string PortsFilePath() { return host::RunDir() + "/nbwebhost.ports"; }
std::string SitesFilePath() { return host::RunDir() + "/nbwebhost.sites"; }
std::string HandoverPath() { return host::RunDir() + "/nbwebhost.handover"; }

int TestConfiguration(const ServerOptions& opt) {
  std::vector<SiteConfig> sites;
  std::vector<ConfigProblem> problems;
  if (LoadSites(&sites, &problems) != 1) {
    std::printf("nbwebhost: the sites cannot be read from the metabase; see the debug log\n");
    return 1;
  }
  CheckInput in;
  in.sites = &sites;
  in.load = std::move(problems);
  problems.clear();
  // The running host's own listeners are no conflict: a restart takes them over.
  if (RunningServerPid() > 0) in.held = HeldFromPortsFile(ReadSmallFile(PortsFilePath()));
  RunConfigChecks(in, kPhasePrivileged, &problems);
  if (::geteuid() == 0 && opt.drop_privileges) {
    struct passwd* pw = ::getpwnam(opt.user.c_str());
    if (pw == nullptr) {
      problems.push_back({0, "no such worker user: " + opt.user});
    } else if (host::DropPrivileges(pw) != 1) {
      problems.push_back({0, "cannot run as the worker user " + opt.user});
    }
  }
  if (problems.empty() || ::geteuid() != 0 || !opt.drop_privileges) RunConfigChecks(in, kPhaseWorker, &problems);
  for (const ConfigProblem& p : problems) std::printf("%s\n", DescribeProblem(p, sites).c_str());
  if (problems.empty()) {
    std::printf("nbwebhost: the configuration is good (%zu site%s)\n", sites.size(), sites.size() == 1 ? "" : "s");
    return 0;
  }
  std::printf("nbwebhost: the configuration test failed (%zu problem%s)\n", problems.size(),
              problems.size() == 1 ? "" : "s");
  return 1;
}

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
  std::vector<ConfigProblem> problems;
  if (LoadSites(&srv.configs, &problems) != 1) {
    std::fprintf(stderr, "nbwebhost: the sites cannot be read from the metabase\n");
    return 1;
  }
  // Every configured site, for the sites file and the descriptions.
  const std::vector<SiteConfig> loaded = srv.configs;
  std::set<uint32_t> ids;
  for (const SiteConfig& s : loaded) ids.insert(s.id);
  for (const ConfigProblem& p : problems) {
    if (p.site != 0) ids.insert(p.site);
  }
  // A successor takes the running generation's listeners, so no port is
  // ever without one.
  std::vector<HandedListener> handed;
  UniqueFd handover_conn;
  if (srv.opt.takeover) {
    std::string why;
    if (TakeListeners(HandoverPath(), &handed, &handover_conn, &why) == 0) {
      std::fprintf(stderr, "nbwebhost: %s\n", why.c_str());
      return ReportError(20213, kReportDebug, nullptr, why.c_str()) + 1;
    }
  }
  CheckInput in;
  in.sites = &srv.configs;
  in.load = std::move(problems);
  problems.clear();
  for (const HandedListener& h : handed) {
    const size_t bar = h.key.rfind('|');
    if (h.key.rfind("site", 0) != 0 && h.key.rfind(kMetricsKeyPrefix, 0) != 0 && bar != std::string::npos) {
      in.held.emplace_back(h.key.substr(0, bar), static_cast<uint16_t>(std::atoi(h.key.c_str() + bar + 1)));
    }
  }
  // The same checks as nbwebhost -t; a site they find fault with is left out.
  RunConfigChecks(in, kPhasePrivileged, &problems);
  RemoveFailedSites(&srv, problems);
  for (int i = 0; i < srv.opt.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->sweep = std::make_unique<asio::steady_timer>(w->ctx);
    srv.workers.push_back(std::move(w));
  }
  BindListeners(&srv, &handed, &problems);
  RemoveFailedSites(&srv, problems);
  // The metrics listener: handed over like the others, so scrapes go on
  // through a reload; a listener that cannot be had costs the metrics, not
  // the sites.
  const bool metrics_on = OpenMetricsListener(&srv, &handed);
  handed.clear();  // not needed any more: the previous generation closes them as it goes
  // The worker user, when root hands the work to one. Its reports go to its
  // own debug channel (DebugChannelPath() follows the effective uid), so they
  // are kept also after the drop.
  struct passwd* worker = nullptr;
  if (::geteuid() == 0 && srv.opt.drop_privileges) {
    worker = ::getpwnam(srv.opt.user.c_str());
    if (worker == nullptr) {
      std::fprintf(stderr, "nbwebhost: no such worker user: %s\n", srv.opt.user.c_str());
      return ReportError(20053, kReportDebug, nullptr, ("no such user: " + srv.opt.user).c_str()) + 1;
    }
  }
  if (PrepareFolders(srv, worker) != 1) {
    std::fprintf(stderr, "nbwebhost: the run folder cannot be made; see the debug log\n");
    return 1;
  }
  UniqueFd reload_helper = StartReloadHelper(srv.opt);
  if (worker != nullptr && DropPrivileges(worker) != 1) {
    std::fprintf(stderr, "nbwebhost: cannot run as the worker user %s\n", srv.opt.user.c_str());
    return 1;
  }
  // Modules start under the worker identity.
  RunConfigChecks(in, kPhaseWorker, &problems);
  RemoveFailedSites(&srv, problems);
  StartSites(&srv, &problems);
  RemoveFailedSites(&srv, problems);
  PrintProblems(problems, loaded);
  if (!ids.empty() && srv.configs.empty()) {
    std::fprintf(stderr, "nbwebhost: no site can be served\n");
    return ReportError(20214, kReportDebug, nullptr, "no site can be served") + 1;
  }
  if (metrics_on) {
    std::vector<SiteLabel> labels;
    for (const auto& rt : srv.sites) labels.push_back({rt->cfg.id, rt->cfg.description});
    srv.metrics = std::make_unique<HostMetrics>(std::move(labels), srv.workers.size());
    for (size_t i = 0; i < srv.workers.size(); ++i) srv.workers[i]->index = i;
    if (srv.opt.takeover) srv.metrics->NoteReload(true);
  }
  std::string ports;
  for (const auto& [id, lines] : srv.port_lines) ports += lines;
  if (WriteFileAtomic(PortsFilePath(), ports) != 1 ||
      WriteFileAtomic(SitesFilePath(), SitesFileText(ids, srv.configs, problems, loaded)) != 1) {
    std::fprintf(stderr, "nbwebhost: the run files cannot be written; see the debug log\n");
    return 1;
  }
  // Where a successor will ask for the listeners.
  HandoverPoint handover;
  handover.Open(HandoverPath());
  auto signals = std::make_unique<asio::signal_set>(srv.workers[0]->ctx, SIGTERM, SIGINT, SIGHUP);
  // A clean stop: no new connections, idle ones closed (after `idle_ms`),
  // requests under way answered (for at most the grace), then the threads end.
  auto grace = std::make_unique<asio::steady_timer>(srv.workers[0]->ctx);
  auto idle = std::make_unique<asio::steady_timer>(srv.workers[0]->ctx);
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
  auto close_idle = [&srv] {
    srv.idle_closed.store(true);
    for (auto& w : srv.workers) {
      Worker* wp = w.get();
      asio::post(wp->ctx, [wp] { CloseIdleConnections(wp); });
    }
  };
  std::function<void(int, int)> begin_stop = [&srv, grace_end, &poll_stop, &idle, close_idle](int idle_ms,
                                                                                                int grace_ms) {
    srv.stopping.store(true);
    for (auto& l : srv.listeners) {
      error_code cec;
      l->acceptor->close(cec);
    }
    if (idle_ms == 0) {
      idle->cancel();
      close_idle();
    } else {
      idle->expires_after(std::chrono::milliseconds(idle_ms));
      idle->async_wait([close_idle](error_code ec) {
        if (!ec) close_idle();
      });
    }
    *grace_end = Clock::now() + std::chrono::milliseconds(idle_ms + grace_ms);
    poll_stop();
  };
  std::atomic<bool> handed_over{false};
  std::function<void()> wait_signal = [&] {
    signals->async_wait([&](error_code ec, int signo) {
      if (ec) return;
      if (signo == SIGHUP) {
        if (reload_helper && !srv.stopping.load()) {
          const char b = 'R';
          if (::write(reload_helper.get(), &b, 1) < 0) ReportError(20215, kReportDebug, nullptr, "reload");
        }
        wait_signal();
        return;
      }
      begin_stop(0, kStopGraceMs);
    });
  };
  wait_signal();
  for (auto& l : srv.listeners) Accept(&srv, l.get());
  if (srv.metrics) {
    HostMetrics* m = srv.metrics.get();
    const std::atomic<int>* live = &srv.live;
    srv.metrics_endpoint.Start([m, live] { return m->Render(live->load(std::memory_order_relaxed)); }, 20302);
  }
  if (WriteFileAtomic(PidFilePath(), std::to_string(::getpid()) + "\n") != 1) return 1;
  // The previous generation stops accepting now; this one already does.
  if (handover_conn) {
    SendReady(handover_conn);
    handover_conn.reset();
  }
  // nbiisreset reads what comes before readiness; later lines would go
  // nowhere (or stop a pipe nobody reads).
  struct stat st {};
  if (::fstat(2, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 2);
      ::close(devnull);
    }
  }
  std::vector<std::pair<std::string, int>> offered;
  for (auto& l : srv.listeners) offered.emplace_back(l->key, l->acceptor->native_handle());
  if (srv.metrics_endpoint.open()) offered.emplace_back(srv.metrics_key, srv.metrics_endpoint.fd());
  handover.Serve(
      std::move(offered),
      [&srv, &handed_over, &begin_stop] {
        handed_over.store(true);
        // The successor answers the scrapes from now on.
        srv.metrics_endpoint.Stop();
        asio::post(srv.workers[0]->ctx, [&begin_stop] { begin_stop(kHandoverIdleMs, kHandoverGraceMs); });
      },
      [&srv] {
        if (srv.metrics) srv.metrics->NoteReload(false);
      });
  for (auto& w : srv.workers) {
    Worker* wp = w.get();
    ArmSweep(wp);
    wp->thread = std::thread([wp] {
      t_worker = wp;
      wp->ctx.run();
    });
  }
  for (auto& w : srv.workers) w->thread.join();
  handover.Stop();
  srv.metrics_endpoint.Close();
  // After a handover the run files are the successor's.
  if (!handed_over.load() && PidFileIsMine()) {
    ::unlink(PidFilePath().c_str());
    ::unlink(PortsFilePath().c_str());
    ::unlink(SitesFilePath().c_str());
    ::unlink(HandoverPath().c_str());
  }
  // Connections go with their contexts before the modules they may call.
  srv.listeners.clear();
  signals.reset();
  grace.reset();
  idle.reset();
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
