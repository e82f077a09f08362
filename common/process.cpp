/*
 * Starts external programs and creates uniquely named empty temporary files. SpawnProgram resolves
 * the program under the machine root with ToLinuxPath and HostPath, splits the argument text with
 * SplitCommandLine and calls posix_spawn. RunProgram then hands the child straight to a detached
 * reaper thread. RunProgramWait instead polls the child with WNOHANG until it ends or the wait
 * runs out, and only then falls back to the reaper. MakeUniqueTempFile builds its names from
 * CurrentFileTime or an injected clock, and MachinePowerAllowed reads a single registry DWORD.
 */
#include "common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/product_path.h"
#include "common/registry.h"

// The process environment, handed unchanged to the child by posix_spawn in SpawnProgram.
extern char** environ;

namespace nb {

namespace {

// Seconds from 1601-01-01 to 1970-01-01, in 100 ns units.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
// Number of name collisions tolerated; with the 100 ms pause after each one, this bounds the wait
// at about ten seconds.
constexpr int kTempAttempts = 100;

bool IsExecutableFile(const std::string& path) {
  // stat follows symbolic links, so a link to an executable regular file passes; access checks
  // X_OK with the real user and group IDs.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

uint64_t CurrentFileTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Example: tv_sec 1 and tv_nsec 500 give the epoch constant plus 10000000 + 5 ticks of 100 ns.
  return kUnixEpochAsFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

int MakeUniqueTempFile(const std::string& host_dir, std::string* path, uint64_t (*clock)()) {
  if (path == nullptr || host_dir.empty()) {
    errno = EINVAL;
    return ReportError(6500, kReportDebug, nullptr, host_dir.c_str());
  }
  std::string dir = host_dir;
  // host_dir is known to be non-empty here, so back() is valid; the slash lets the file name be
  // appended directly.
  if (dir.back() != '/') dir.push_back('/');
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ReportError(6601, kReportDebug, nullptr, dir.c_str());
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return ReportError(6602, kReportDebug, nullptr, dir.c_str());
  }
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // The clock is read anew on each attempt; a test clock that returns a fixed value makes every
    // try collide and ends in EEXIST.
    const uint64_t now = clock != nullptr ? clock() : CurrentFileTime();
    char name[32];
    // Sixteen hex digits, ".tmp" and the terminator fit the 32 bytes; e.g. 0x01D0000012345678
    // gives "01d0000012345678.tmp".
    std::snprintf(name, sizeof name, "%08x%08x.tmp", static_cast<unsigned>(now >> 32),
                  static_cast<unsigned>(now & 0xffffffffu));
    const std::string full = dir + name;
    // O_EXCL makes open fail with EEXIST when the name exists, so two callers cannot both get one
    // name; O_CLOEXEC keeps the descriptor out of spawned children.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      *path = full;
      return 1;
    }
    // Only a collision is retried; any other open error ends the routine at once.
    if (errno != EEXIST) return ReportError(6603, kReportDebug, nullptr, full.c_str());
    ::usleep(100 * 1000);
  }
  errno = EEXIST;
  return ReportError(6604, kReportDebug, nullptr, dir.c_str());
}

std::vector<std::string> SplitCommandLine(const char* text) {
  std::vector<std::string> args;
  if (text == nullptr) return args;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    for (; *p != '\0'; ++p) {
      if (*p == '"') {
        // A doubled quote is an escape only inside a quoted run. Outside, the first quote opens
        // quoting, so a lone "" yields one empty argument and a"b c" yields one argument, ab c. An
        // unclosed quote runs to the end of the text.
        if (quoted && p[1] == '"') {
          arg.push_back('"');
          ++p;
        } else {
          quoted = !quoted;
        }
      } else if (!quoted && (*p == ' ' || *p == '\t')) {
        break;
      } else {
        arg.push_back(*p);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// Starts the program as RunProgram describes; 1 with the child's pid, or 0
// (reported).
int SpawnProgram(const char* program, const char* args, pid_t* child) {
  if (program == nullptr || *program == '\0') {
    errno = EINVAL;
    return ReportError(6610, kReportDebug, nullptr, program);
  }
  std::string resolved;
  const std::string linux_form = ToLinuxPath(program);
  // A name with a slash is taken as a path; its executability is not checked here, and posix_spawn
  // reports the failure.
  if (linux_form.find('/') != std::string::npos) {
    resolved = HostPath(linux_form);
  } else {
    // A bare name: the system folder, then the second system folder.
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      const std::string candidate = HostPath(std::string(folder) + linux_form);
      if (IsExecutableFile(candidate)) {
        resolved = candidate;
        break;
      }
    }
    if (resolved.empty()) {
      errno = ENOENT;
      return ReportError(6611, kReportDebug, nullptr, program);
    }
  }
  std::vector<std::string> argv_text = SplitCommandLine(args);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 2);
  // argv[0] is the resolved host path. The pointers point into resolved and argv_text, which must
  // stay alive until posix_spawn returns.
  argv.push_back(resolved.data());
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns its error code instead of setting errno, so the code is copied to errno
  // before reporting.
  const int rc = ::posix_spawn(child, resolved.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return ReportError(6612, kReportDebug, nullptr, resolved.c_str());
  }
  return 1;
}

// Leaves the child to a detached thread that reaps it, so it leaves no zombie.
void ReapLater(pid_t child, const char* what) {
  try {
    // The pid is captured by value; waitpid is retried on EINTR and the status is discarded.
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread for the reaper: the child runs anyway and is reaped when this
    // process ends.
    ReportError(6613, kReportDebug, nullptr, what);
  }
}

}  // namespace

int RunProgram(const char* program, const char* args, pid_t* pid) {
  pid_t child = -1;
  if (SpawnProgram(program, args, &child) == 0) return 0;
  // The reaper owns this child from here on; a caller that also calls waitpid on the returned pid
  // races with it.
  ReapLater(child, program);
  if (pid != nullptr) *pid = child;
  return 1;
}

int RunProgramWait(const char* program, const char* args, uint32_t wait_ms, int* exit_status) {
  pid_t child = -1;
  if (SpawnProgram(program, args, &child) == 0) return 0;
  // With wait_ms 0 the child is still checked once before the wait gives up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      // A program killed by a signal did not finish its work: 128 + signal.
      *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return 1;
    }
    // r == 0 means the child is still running; EINTR is treated the same way and polled again.
    if (r < 0 && errno != EINTR) return ReportError(6570, kReportDebug, nullptr, program);
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapLater(child, program);
  return 2;
}

int MachinePowerAllowed(std::string* why) {
  uint32_t allow = 0;
  // Both a successful read and the exact value 1 are needed; any other value, or a failed read,
  // leaves the opt-in off. why must not be null.
  if (RegReadDword(kProductKey, kMachinePowerValue, &allow) == 1 && allow == 1) return 1;
  *why = std::string("the installation has not opted in (HKLM\\") + kProductKey + " " +
         kMachinePowerValue + " is not 1)";
  return 0;
}

}  // namespace nb
