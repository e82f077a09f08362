// nbiisreset: stops, starts, restarts or reloads the web host.
//   nbiisreset /restart    restart: the configuration test first (refused when
//                          it fails, the running host left alone), then a new
//                          host that takes over the listeners; returns once
//                          the previous one has finished its requests
//   nbiisreset /reload     the same, returning once the new host serves (also
//                          what a SIGHUP to the host asks for)
//   nbiisreset /stop       stop
//   nbiisreset /start      start (sites with problems are left out and named)
//   nbiisreset /reboot     restart the machine: only on the real machine (root
//                          "/") of an installation that opted in (the product
//                          root's AllowMachinePower = 1, see common/process.h)
// Arguments after "--" are passed to the daemon. Without a verb it only prints
// the usage: a restart is asked for by name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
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
// The previous host's requests under way at a restart (its own grace and
// the wait for kept connections, with some margin).
constexpr int kDrainWaitMs = 40000;
constexpr int kTestWaitMs = 60000;

constexpr char kUsage[] =
    "usage: nbiisreset /restart | /reload | /stop | /start | /reboot [-- daemon args]\n"
    "       nbiisreset --help | --version\n"
    "/restart and /reload test the configuration first and refuse one that fails\n"
    "(the running host keeps serving); the new host takes over the listeners, so\n"
    "no connection is refused. /restart returns once the previous host is gone.\n"
    "/reboot restarts the machine, and only on the real machine of an installation\n"
    "that opted in (HKLM\\SOFTWARE\\Nimbrel\\NBWSS3 AllowMachinePower = 1).\n";
constexpr nb::ToolUsage kTool{"nbiisreset", kUsage};

// Exit status of a refused /reboot.
constexpr int kRebootRefused = 3;
// Exit status of a start that left sites out (each named with its reason).
constexpr int kSitesFailed = 4;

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

// "nbwebhost -t <args>": its output and exit status (bounded).
int TestConfiguration(const std::vector<std::string>& daemon_args, std::string* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nb::ReportError(20218, nb::kReportDebug, nullptr, "pipe") - 1;
  const std::string program = DaemonPath();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return nb::ReportError(20219, nb::kReportDebug, nullptr, "fork") - 1;
  }
  if (child == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("-t")};
    for (const std::string& a : daemon_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    if (out->size() < 256 * 1024) out->append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
    *out += "nbwebhost -t did not finish in time\n";
    return 1;
  }
  ::waitpid(child, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) *out += "cannot run " + program + "\n";
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// What a daemon said on stderr, each line indented under our own message.
void PrintIndented(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::printf("  %s\n", text.substr(i, nl - i).c_str());
    i = nl + 1;
  }
}

int Start(const std::vector<std::string>& daemon_args) {
  std::printf("Starting the web host...\n");
  std::string out;
  if (nb::web::StartServer(DaemonPath(), daemon_args, kWaitMs, &out) != 1) {
    std::printf("The web host did not start:\n");
    PrintIndented(out.empty() ? "see the debug log" : out);
    return 1;
  }
  if (!out.empty()) {
    std::printf("The web host is running, without the sites below:\n");
    PrintIndented(out);
    return kSitesFailed;
  }
  std::printf("The web host is running.\n");
  return 0;
}

// A new host beside the running one takes its listeners over; the running
// one stops accepting only once the new one accepts.
int Replace(bool restart, const std::vector<std::string>& daemon_args) {
  const int old_pid = nb::web::RunningServerPid();
  std::printf("Testing the configuration...\n");
  std::string out;
  if (TestConfiguration(daemon_args, &out) != 0) {
    PrintIndented(out);
    std::printf("The configuration has problems: the web host keeps serving as it was.\n");
    nb::ReportError(20220, nb::kReportDebug, nullptr, ("reload refused:\n" + out).c_str());
    return 1;
  }
  std::printf(restart ? "Restarting the web host...\n" : "Reloading the web host...\n");
  std::vector<std::string> args = daemon_args;
  args.emplace_back("--takeover");
  out.clear();
  if (nb::web::StartServer(DaemonPath(), args, kWaitMs, &out, true) != 1) {
    std::printf("The new web host did not start; the running one keeps serving:\n");
    PrintIndented(out.empty() ? "see the debug log" : out);
    nb::ReportError(20221, nb::kReportDebug, nullptr, ("reload failed:\n" + out).c_str());
    return 1;
  }
  if (!out.empty()) PrintIndented(out);
  if (restart && old_pid > 0) {
    if (nb::web::WaitForExit(old_pid, kDrainWaitMs) != 1) {
      std::printf("The previous web host has not finished yet (pid %d).\n", old_pid);
      return 1;
    }
  }
  std::printf("The web host is running.\n");
  return out.empty() ? 0 : kSitesFailed;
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
    if (cmd != "/restart" && cmd != "/reload" && cmd != "/stop" && cmd != "/start" && cmd != "/reboot") {
      if (cmd == "/?") return nb::HelpOrVersion(kTool, "--help");
      return nb::UsageError(kTool, "unknown verb", argv[i]);
    }
  }
  if (cmd.empty()) return nb::UsageError(kTool, "no verb");
  if (cmd == "/reboot") return Reboot();
  if (cmd == "/stop") {
    std::printf("Stopping the web host...\n");
    if (nb::web::StopServer(kWaitMs) != 1) {
      std::printf("The web host did not stop.\n");
      return 1;
    }
    std::printf("The web host has stopped.\n");
    return 0;
  }
  const bool running = nb::web::RunningServerPid() > 0;
  if (cmd == "/reload" && !running) {
    std::printf("The web host is not running: nothing to reload (nbiisreset /start starts it).\n");
    return 1;
  }
  if (cmd == "/start" || !running) return Start(daemon_args);
  return Replace(cmd == "/restart", daemon_args);
}
