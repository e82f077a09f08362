// nbiisreset: stops, starts or restarts the web host.
//   nbiisreset            restart (stop, then start)
//   nbiisreset /stop      stop
//   nbiisreset /start     start
//   nbiisreset /reboot    restart the machine (only with NBWEBHOST_ALLOW_REBOOT=1
//                         and the machine root "/": never from a test root)
// Arguments after "--" are passed to the daemon.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "webhost/control.h"

namespace {

constexpr int kWaitMs = 20000;

std::string DaemonPath() {
  const char* env = std::getenv("NBWEBHOST_BIN");
  if (env != nullptr && *env != '\0') return env;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "nbwebhost";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + "nbwebhost";
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd;
  std::vector<std::string> daemon_args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) daemon_args.emplace_back(argv[i]);
      break;
    }
    if (!cmd.empty()) {
      std::fprintf(stderr, "usage: nbiisreset [/stop | /start | /reboot] [-- daemon args]\n");
      return 2;
    }
    cmd = argv[i];
    for (char& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (cmd == "/reboot") {
    const char* allow = std::getenv("NBWEBHOST_ALLOW_REBOOT");
    if (nb::MachineRoot() != "/" || allow == nullptr || std::strcmp(allow, "1") != 0) {
      std::fprintf(stderr, "nbiisreset: /reboot refused (set NBWEBHOST_ALLOW_REBOOT=1 on the real machine)\n");
      return 3;
    }
    nb::web::StopServer(kWaitMs);
    std::fflush(nullptr);
    ::execlp("systemctl", "systemctl", "reboot", static_cast<char*>(nullptr));
    nb::ReportError(20080, nb::kReportDebug, nullptr, "systemctl reboot");
    return 1;
  }
  bool stop = cmd.empty() || cmd == "/stop";
  bool start = cmd.empty() || cmd == "/start";
  if (!stop && !start) {
    std::fprintf(stderr, "usage: nbiisreset [/stop | /start | /reboot] [-- daemon args]\n");
    return 2;
  }
  if (stop) {
    std::printf("Stopping the web host...\n");
    if (nb::web::StopServer(kWaitMs) != 1) {
      std::printf("The web host did not stop.\n");
      return 1;
    }
    std::printf("The web host has stopped.\n");
  }
  if (start) {
    std::printf("Starting the web host...\n");
    if (nb::web::StartServer(DaemonPath(), daemon_args, kWaitMs) != 1) {
      std::printf("The web host did not start.\n");
      return 1;
    }
    std::printf("The web host is running.\n");
  }
  return 0;
}
