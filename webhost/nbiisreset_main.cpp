// nbiisreset: stops, starts or restarts the web host.
//   nbiisreset /restart    restart (stop, then start)
//   nbiisreset /stop       stop
//   nbiisreset /start      start
//   nbiisreset /reboot     restart the machine: only on the real machine (root
//                          "/") of an installation that opted in (the product
//                          root's AllowMachinePower = 1, see common/process.h)
// Arguments after "--" are passed to the daemon. Without a verb it only prints
// the usage: a restart is asked for by name.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/process.h"
#include "common/tool_args.h"
#include "webhost/control.h"

namespace {

constexpr int kWaitMs = 20000;

constexpr char kUsage[] =
    "usage: nbiisreset /restart | /stop | /start | /reboot [-- daemon args]\n"
    "       nbiisreset --help | --version\n"
    "/reboot restarts the machine, and only on the real machine of an installation\n"
    "that opted in (HKLM\\SOFTWARE\\Nimbrel\\NBWSS3 AllowMachinePower = 1).\n";
constexpr nb::ToolUsage kTool{"nbiisreset", kUsage};

// Exit status of a refused /reboot.
constexpr int kRebootRefused = 3;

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

int Reboot() {
  std::string why;
  if (nb::MachineRoot() != "/") {
    why = "the machine root is not \"/\"";
  } else {
    nb::MachinePowerAllowed(&why);
  }
  if (!why.empty()) {
    std::fprintf(stderr, "nbiisreset: /reboot refused: %s\n", why.c_str());
    return kRebootRefused;
  }
  nb::web::StopServer(kWaitMs);
  std::fflush(nullptr);
  ::execlp("systemctl", "systemctl", "reboot", static_cast<char*>(nullptr));
  nb::ReportError(20080, nb::kReportDebug, nullptr, "systemctl reboot");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  std::string cmd;
  std::vector<std::string> daemon_args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) daemon_args.emplace_back(argv[i]);
      break;
    }
    if (!cmd.empty()) return nb::UsageError(kTool, "more than one verb", argv[i]);
    cmd = argv[i];
    for (char& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cmd != "/restart" && cmd != "/stop" && cmd != "/start" && cmd != "/reboot") {
      if (cmd == "/?") return nb::HelpOrVersion(kTool, "--help");
      return nb::UsageError(kTool, "unknown verb", argv[i]);
    }
  }
  if (cmd.empty()) return nb::UsageError(kTool, "no verb");
  if (cmd == "/reboot") return Reboot();
  const bool stop = cmd == "/restart" || cmd == "/stop";
  const bool start = cmd == "/restart" || cmd == "/start";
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
