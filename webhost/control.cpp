#include "webhost/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/diag.h"
#include "webhost/server.h"

namespace nb::web {

namespace {

int ReadPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 1 || pid > 0x3fffffff) return 0;
  return static_cast<int>(pid);
}

bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

int RunningServerPid() {
  int pid = ReadPid(PidFilePath());
  return Alive(pid) ? pid : 0;
}

int StopServer(int wait_ms) {
  int pid = RunningServerPid();
  if (pid == 0) return 1;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    return ReportError(20070, kReportDebug, nullptr, ("kill " + std::to_string(pid)).c_str());
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    // A child of ours must be reaped before it stops counting as alive.
    ::waitpid(pid, nullptr, WNOHANG);
    if (!Alive(pid)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReportError(20071, kReportDebug, nullptr, "the web host did not stop in time");
}

int StartServer(const std::string& program, const std::vector<std::string>& args, int wait_ms) {
  if (RunningServerPid() != 0) return 1;
  ::unlink(PidFilePath().c_str());
  pid_t child = ::fork();
  if (child < 0) return ReportError(20072, kReportDebug, nullptr, "fork");
  if (child == 0) {
    // Detach: own session, no terminal; init adopts it once we exit.
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (RunningServerPid() == child) return 1;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return ReportError(20074, kReportDebug, nullptr,
                         ("the web host exited at start, status " + std::to_string(status)).c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReportError(20073, kReportDebug, nullptr, ("the web host did not start: " + program).c_str());
}

}  // namespace nb::web
