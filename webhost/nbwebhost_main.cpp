// nbwebhost: the web host daemon. Serves every running site of the metabase
// until SIGTERM or SIGINT; SIGHUP reloads (through nbiisreset /reload).
//   nbwebhost -t [options]   checks the configuration without serving
//   nbwebhost [--threads N] [--user NAME] [--no-drop] [--header-timeout-ms N]
//             [--idle-timeout-ms N] [--body-timeout-ms N] [--max-body N]
//             [--body-min-rate N] [--body-rate-window-ms N] [--max-conns-per-ip N]
//             [--metrics ADDRESS:PORT|0]
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/diag.h"
#include "common/metrics_http.h"
#include "common/tool_args.h"
#include "webhost/server.h"
#include "webhost/control.h"

namespace {

constexpr char kUsage[] =
    "usage: nbwebhost [--threads N] [--user NAME] [--no-drop] [--header-timeout-ms N]\n"
    "                 [--idle-timeout-ms N] [--body-timeout-ms N] [--max-body N]\n"
    "                 [--body-min-rate N] [--body-rate-window-ms N] [--max-conns-per-ip N]\n"
    "                 [--metrics ADDRESS:PORT|0]\n"
    "       nbwebhost -t [options]\n"
    "       nbwebhost --help | --version\n"
    "Serves every running site of the metabase until SIGTERM or SIGINT; SIGHUP\n"
    "reloads. Started, stopped and reloaded by nbiisreset. -t checks the whole\n"
    "configuration without serving: each problem with its site; exit 0 when\n"
    "there is none. --metrics serves the metrics (Prometheus text format) on\n"
    "its own listener; 0 = off; without it the product-wide WebMetricsListen.\n";
constexpr nb::ToolUsage kTool{"nbwebhost", kUsage};

}  // namespace

// Reads the arguments in order into the server options: -t and --takeover are bare flags, and
// every other option needs a value inside its range. An unknown option or a bad value ends with a
// usage error before anything is served.
int main(int argc, char** argv) {
  nb::web::ServerOptions opt;
  bool test = false;
  for (int i = 1; i < argc; ++i) {
    if (const int rc = nb::HelpOrVersion(kTool, argv[i]); rc >= 0) return rc;
    std::string a = argv[i];
    if (a == "-t") {
      test = true;
      continue;
    }
    if (a == "--takeover") {
      opt.takeover = true;
      continue;
    }
    // Steps `i` onto the value even when that value is rejected, so the error branch below can
    // name it. With no value left it returns false without stepping. For example, "--threads 0"
    // fails the minimum of 1, and "--threads 8x" fails because `end` stops at 'x'.
    auto next_num = [&](long min, long max, long* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || v < min || v > max) return false;
      *out = v;
      return true;
    };
    long v = 0;
    if (a == "--no-drop") {
      opt.drop_privileges = false;
    } else if (a == "--user" && i + 1 < argc) {
      opt.user = argv[++i];
    } else if (a == "--threads" && next_num(1, 64, &v)) {
      opt.threads = static_cast<int>(v);
    } else if (a == "--header-timeout-ms" && next_num(100, 3600000, &v)) {
      opt.header_timeout_ms = static_cast<int>(v);
    } else if (a == "--idle-timeout-ms" && next_num(100, 3600000, &v)) {
      opt.idle_timeout_ms = static_cast<int>(v);
    } else if (a == "--body-timeout-ms" && next_num(100, 3600000, &v)) {
      opt.body_timeout_ms = static_cast<int>(v);
    } else if (a == "--max-body" && next_num(0, 1L << 40, &v)) {
      opt.max_body = static_cast<uint64_t>(v);
    } else if (a == "--body-min-rate" && next_num(0, 1L << 30, &v)) {
      opt.body_min_rate = static_cast<uint32_t>(v);
    } else if (a == "--body-rate-window-ms" && next_num(100, 3600000, &v)) {
      opt.body_rate_window_ms = static_cast<int>(v);
    } else if (a == "--max-conns-per-ip" && next_num(0, 1000000, &v)) {
      opt.max_conns_per_ip = static_cast<uint32_t>(v);
    } else if (a == "--metrics" && i + 1 < argc) {
      nb::metrics::ListenAddress at;
      opt.metrics_listen = argv[++i];
      // Set even for "0", so the given value, off included, is kept apart from a missing
      // --metrics.
      opt.metrics_given = true;
      if (nb::metrics::ParseListenAddress(opt.metrics_listen, &at) == 0) {
        return nb::UsageError(kTool, "--metrics takes ADDRESS:PORT (or 0 for off)", opt.metrics_listen);
      }
    } else {
      static constexpr const char* kOptions[] = {
          "--user", "--threads", "--header-timeout-ms", "--idle-timeout-ms", "--body-timeout-ms",
          "--max-body", "--body-min-rate", "--body-rate-window-ms", "--max-conns-per-ip", "--metrics"};
      // Separates an unknown argument from a known option whose value was missing or out of range.
      bool known = false;
      for (const char* o : kOptions) known = known || a == o;
      if (!known) return nb::UsageError(kTool, "unknown argument", a);
      // next_num has stepped onto the value when there was one.
      return nb::UsageError(kTool, "missing or bad value for " + a, a == argv[i] ? "" : argv[i]);
    }
  }
  // Values the loop stepped onto are the daemon's arguments too.
  opt.args.clear();
  // Rebuilds the list from every argument except -t and --takeover, so neither flag is ever stored
  // in `opt.args`.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") != 0 && std::strcmp(argv[i], "--takeover") != 0) opt.args.emplace_back(argv[i]);
  }
  // Checked before the reload path lookup and the running-host check. nbiisreset runs "nbwebhost
  // -t" and refuses a restart or reload on any nonzero status.
  if (test) return nb::web::TestConfiguration(opt);
  // SIGHUP's reload is nbiisreset's, next to this program.
  if (const char* env = std::getenv("NBIISRESET_BIN"); env != nullptr && *env != '\0') {
    opt.reload_program = env;
  } else {
    // readlink does not add a terminating zero, so the string is built with the length it
    // returned. For "/opt/nb/bin/nbwebhost", keeping everything up to the last '/' gives
    // "/opt/nb/bin/nbiisreset". When readlink fails or the file is not executable,
    // `reload_program` stays empty.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string dir(self, static_cast<size_t>(n));
      opt.reload_program = dir.substr(0, dir.rfind('/') + 1) + "nbiisreset";
      if (::access(opt.reload_program.c_str(), X_OK) != 0) opt.reload_program.clear();
    }
  }
  // With --takeover the check is skipped, because nbiisreset starts the new host beside the one
  // still running. Without it, a live host makes this start fail.
  int running = opt.takeover ? 0 : nb::web::RunningServerPid();
  if (running > 0) {
    std::fprintf(stderr, "nbwebhost is already running (pid %d)\n", running);
    return 1;
  }
  // A nonzero status from RunServer is reported on stderr and returned unchanged as the exit
  // status.
  int rc = nb::web::RunServer(opt);
  if (rc != 0) std::fprintf(stderr, "nbwebhost could not start\n");
  return rc;
}
