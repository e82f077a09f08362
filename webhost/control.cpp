#include "webhost/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/diag.h"
#include "common/unique_fd.h"
#include "webhost/server.h"

namespace nb::web {

namespace {

// The pid file lives in the web host's run folder, which belongs to the
// worker user once the host drops its privileges: whoever writes there may
// name any process in it. So a recorded pid counts only when the file is a
// plain one with one name (no link followed) and the process it names runs
// the web host program as the file's owner: root then never signals a
// process the file's writer could not signal itself.
int ReadPid(const std::string& path, uid_t* owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  char buf[32] = {};
  if (::read(fd.get(), buf, sizeof buf - 1) <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || pid <= 1 || pid > 0x3fffffff) return 0;
  *owner = st.st_uid;
  return static_cast<int>(pid);
}

bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The process runs the program "nbwebhost" (a replaced binary shows as
// "nbwebhost (deleted)") under the real uid `owner`.
bool IsWebHostOf(int pid, uid_t owner) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The "Uid:" line, not the owner of /proc/<pid>: a process that gave up
  // root is not dumpable, and its /proc entries show root as their owner.
  std::ifstream status(proc + "/status");
  std::string line;
  long real_uid = -1;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      real_uid = std::strtol(line.c_str() + 4, nullptr, 10);
      break;
    }
  }
  if (real_uid < 0 || static_cast<uid_t>(real_uid) != owner) return false;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  std::string_view path(exe, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  return path.substr(path.rfind('/') + 1) == "nbwebhost";
}

}  // namespace

int RunningServerPid() {
  uid_t owner = 0;
  int pid = ReadPid(PidFilePath(), &owner);
  if (!Alive(pid)) return 0;
  if (!IsWebHostOf(pid, owner)) {
    errno = EPERM;
    ReportError(20075, kReportDebug, nullptr,
                (PidFilePath() + ": pid " + std::to_string(pid) + " is not the web host of the file's owner")
                    .c_str());
    return 0;
  }
  return pid;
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

int StartServer(const std::string& program, const std::vector<std::string>& args, int wait_ms,
                std::string* output, bool takeover) {
  if (!takeover) {
    if (RunningServerPid() != 0) return 1;
    ::unlink(PidFilePath().c_str());
  }
  int err_pipe[2] = {-1, -1};
  if (output != nullptr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return ReportError(20216, kReportDebug, nullptr, "pipe");
  }
  UniqueFd err_rd(err_pipe[0]);
  UniqueFd err_wr(err_pipe[1]);
  pid_t child = ::fork();
  if (child < 0) return ReportError(20072, kReportDebug, nullptr, "fork");
  if (child == 0) {
    // Detach: own session, no terminal; init adopts it once we exit.
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err_wr ? err_wr.get() : devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  err_wr.reset();
  if (err_rd) ::fcntl(err_rd.get(), F_SETFL, O_NONBLOCK);
  auto drain = [&err_rd, output] {
    char buf[4096];
    ssize_t n = 0;
    while (err_rd && (n = ::read(err_rd.get(), buf, sizeof buf)) > 0) {
      if (output->size() < 64 * 1024) output->append(buf, static_cast<size_t>(n));
    }
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    drain();
    if (RunningServerPid() == child) {
      drain();
      return 1;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      drain();
      return ReportError(20074, kReportDebug, nullptr,
                         ("the web host exited at start, status " + std::to_string(status)).c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReportError(20073, kReportDebug, nullptr, ("the web host did not start: " + program).c_str());
}

int WaitForExit(int pid, int wait_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    ::waitpid(pid, nullptr, WNOHANG);
    if (!Alive(pid)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int ServedSiteStates(std::map<uint32_t, std::string>* states) {
  states->clear();
  uid_t owner = 0;
  if (!Alive(ReadPid(PidFilePath(), &owner))) return 0;
  std::ifstream in(SitesFilePath());
  std::string line;
  for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const unsigned long id = std::strtoul(line.c_str(), nullptr, 10);
    if (id == 0 || id > 0xffffffffUL) continue;
    (*states)[static_cast<uint32_t>(id)] = line.substr(tab + 1);
  }
  return 1;
}

}  // namespace nb::web
