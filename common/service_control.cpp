#include "common/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/registry.h"
#include "common/unique_fd.h"

namespace nb {

namespace {

// Wire form of one control-endpoint exchange: the client sends a request, the
// service answers with its error word and the status after the request.
enum EndpointOp : uint32_t { kOpControl = 1, kOpQuery = 2 };
struct EndpointRequest {
  uint32_t op;
  uint32_t control;
};
struct EndpointReply {
  uint32_t error;
  ServiceStatus status;
};
static_assert(sizeof(EndpointRequest) == 8 && sizeof(EndpointReply) == 32);

// Longest a client waits for one answer: a handler may do real work (stop the
// network module, write logs) before it answers.
constexpr int kEndpointTimeoutMs = 10000;

std::string ServiceFile(std::string_view name, const char* suffix) {
  return ServiceStateDir() + "/" + std::string(name) + suffix;
}

// Root's run folders, checked (and taken back when another user could write
// them) before the layer writes or acts on anything in them.
bool SecureServiceDirs() { return MakeRootDir(ServiceRunDir()) == 1 && MakeRootDir(ServiceStateDir()) == 1; }

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return name != "." && name != "..";
}

bool FillSockAddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool ReadExact(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteExact(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A process that exists and is not a zombie. Zombies count as gone: the
// daemon is re-parented and its reaper may be slow or absent.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  const char* close_paren = std::strrchr(buf, ')');
  if (n == 0 || close_paren == nullptr || close_paren[1] == '\0') return true;
  char state = close_paren[2];
  return state != 'Z' && state != 'X';
}

// The pid a pid file records, when the file can be trusted: a plain file with
// one name (no link followed), owned by root or by this identity and writable
// by nobody else. A number from a file another user could write is never
// used: it could name any process (reported, 6553; 6546 when it cannot be opened). 0 when none.
pid_t ReadPidFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ReportError(6546, kReportDebug, nullptr, path.c_str());
    return 0;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    errno = EPERM;
    ReportError(6553, kReportDebug, nullptr,
                (path + ": not root's own pid file (owner " + std::to_string(st.st_uid) + ")").c_str());
    return 0;
  }
  char buf[32] = {};
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 && pid < (1L << 22) ? static_cast<pid_t>(pid) : 0;
}

bool WritePidFile(const std::string& path, pid_t pid) {
  // The starter and the daemon both record the pid, possibly at the same
  // moment: each writes its own temporary file, so neither rename can lose.
  // O_EXCL|O_NOFOLLOW: a leftover or planted name is replaced, never opened.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  const std::string text = std::to_string(static_cast<int>(pid)) + "\n";
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok) ::unlink(tmp.c_str());
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A control endpoint is trusted only when the process behind it runs as root
// or as this identity (SO_PEERCRED); its pid is then the service's own.
bool TrustedPeer(int fd, pid_t* peer_pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    errno = EPERM;
    ReportError(6547, kReportDebug, nullptr,
                ("control endpoint served by uid " + std::to_string(cred.uid) + ", pid " +
                 std::to_string(cred.pid))
                    .c_str());
    return false;
  }
  if (peer_pid != nullptr) *peer_pid = cred.pid;
  return true;
}

// The program of the service's record, as a host path; empty when unknown.
std::string ServiceProgram(std::string_view name) {
  ServiceConfig config;
  return ServiceQueryConfig(name, &config) == 1 ? HostPath(config.image_path) : std::string();
}

// True when `pid` runs the program file `program` (the same file: device and
// inode of /proc/<pid>/exe against the program's).
bool RunsProgram(pid_t pid, const std::string& program) {
  if (pid <= 0 || program.empty()) return false;
  struct stat want {}, have {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(program.c_str(), &want) == 0 && ::stat(exe.c_str(), &have) == 0 &&
         want.st_dev == have.st_dev && want.st_ino == have.st_ino;
}

// A handle on the service's process that cannot slip to another process: a
// pidfd taken first, then the process is checked to run the service's
// program, then checked to be still the same one (a pid reused between the
// two looks would fail the last check, the pidfd keeps naming the first).
// Without pidfds (old kernels) the pid is checked the same way, and the
// handle is the bare pid.
struct ServiceProcess {
  pid_t pid = 0;
  UniqueFd pidfd;
};

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool PinServiceProcess(std::string_view name, pid_t pid, ServiceProcess* out) {
  if (pid <= 0) return false;
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd && errno != ENOSYS) return false;  // gone
  const std::string program = ServiceProgram(name);
  if (!RunsProgram(pid, program)) {
    if (ProcessAlive(pid)) {
      errno = ESRCH;
      ReportError(6548, kReportDebug, nullptr,
                  (std::string(name) + ": pid " + std::to_string(pid) + " does not run " + program).c_str());
    }
    return false;
  }
  if (pidfd && PidfdSignal(pidfd.get(), 0) != 0) return false;
  out->pid = pid;
  out->pidfd = std::move(pidfd);
  return true;
}

bool SignalPinned(const ServiceProcess& p, int sig) {
  return p.pidfd ? PidfdSignal(p.pidfd.get(), sig) == 0 : ::kill(p.pid, sig) == 0;
}

// Waits until the pinned process has ended (a zombie counts as ended).
bool WaitPinnedGone(const ServiceProcess& p, uint32_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
    const int left = elapsed >= timeout_ms ? 0 : static_cast<int>(timeout_ms - elapsed);
    if (p.pidfd) {
      pollfd pfd{p.pidfd.get(), POLLIN, 0};
      const int n = ::poll(&pfd, 1, left < 10 ? left : 10);
      if (n > 0) return true;
    } else {
      if (!ProcessAlive(p.pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (left == 0) return false;
  }
}

// The process the service's pid file names, when the file is root's own and
// the process runs the service's program.
bool RecordedServiceProcess(std::string_view name, ServiceProcess* out) {
  const pid_t pid = ReadPidFile(ServiceFile(name, ".pid"));
  return ProcessAlive(pid) && PinServiceProcess(name, pid, out);
}

// One request to a service's endpoint. Returns false when no service answers
// (no endpoint, refused, or no answer in time).
// `peer_pid` (optional) receives the pid of the process that answered.
bool Exchange(std::string_view name, const EndpointRequest& req, EndpointReply* reply,
              pid_t* peer_pid = nullptr) {
  sockaddr_un addr{};
  if (!FillSockAddr(ServiceFile(name, ".sock"), &addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  SetTimeouts(fd.get(), kEndpointTimeoutMs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (!TrustedPeer(fd.get(), peer_pid)) return false;
  if (!WriteExact(fd.get(), &req, sizeof(req))) return false;
  return ReadExact(fd.get(), reply, sizeof(*reply));
}

ServiceStatus StoppedStatus() {
  return ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using Clock = std::chrono::steady_clock;

uint32_t ElapsedMs(Clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits while the service stays in `pending`; the final state decides the
// result (1 = reached `target`, 2 = another state, 3 = still pending when the
// time-out, counted from the first query, passed).
int WaitForState(std::string_view name, uint32_t pending, uint32_t target, uint32_t timeout_ms) {
  const auto start = Clock::now();
  ServiceStatus st{};
  for (;;) {
    if (ServiceQueryStatus(name, &st) == 0) return kServiceError;
    if (st.current_state != pending) return st.current_state == target ? kServiceDone : kServiceWrongState;
    uint32_t elapsed = ElapsedMs(start);
    if (elapsed >= timeout_ms) return kServiceTimedOut;
    uint32_t hint = st.wait_hint == 0 ? 100 : st.wait_hint;
    uint32_t nap = std::min<uint32_t>({hint, timeout_ms - elapsed, 1000});
    SleepMs(nap < 10 ? 10 : nap);
  }
}

}  // namespace

std::string ServiceKeyPath(std::string_view name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

// --- Records -------------------------------------------------------------------

int ServiceExists(std::string_view name) {
  if (!ValidServiceName(name)) {
    errno = EINVAL;
    return ReportError(6501, kReportDebug, nullptr, std::string(name).c_str());
  }
  int r = RegKeyExists(ServiceKeyPath(name));
  if (r == 0) return ReportError(6502, kReportDebug, nullptr, std::string(name).c_str());
  return r;
}

namespace {
int WriteConfig(const std::string& key, const ServiceConfig& c) {
  return RegWriteDword(key, "Type", SERVICE_WIN32_OWN_PROCESS) != 0 &&
                 RegWriteDword(key, "Start", c.start_type) != 0 &&
                 RegWriteDword(key, "ErrorControl", c.error_control) != 0 &&
                 RegWriteString(key, "ImagePath", c.image_path) != 0 &&
                 RegWriteString(key, "DisplayName", c.display_name) != 0 &&
                 RegWriteString(key, "Description", c.description) != 0
             ? 1
             : 0;
}
}  // namespace

int ServiceCreate(std::string_view name, const ServiceConfig& config) {
  int exists = ServiceExists(name);
  if (exists != 2) {
    if (exists == 1) errno = EEXIST;
    return ReportError(6503, kReportDebug, nullptr, std::string(name).c_str());
  }
  const std::string key = ServiceKeyPath(name);
  if (RegCreateKey(key) == 0 || WriteConfig(key, config) == 0) {
    RegDeleteTree(key);
    return ReportError(6504, kReportDebug, nullptr, key.c_str());
  }
  return 1;
}

int ServiceChangeConfig(std::string_view name, const ServiceConfig& config) {
  if (ServiceExists(name) != 1) {
    errno = ENOENT;
    return ReportError(6505, kReportDebug, nullptr, std::string(name).c_str());
  }
  const std::string key = ServiceKeyPath(name);
  if (WriteConfig(key, config) == 0) return ReportError(6506, kReportDebug, nullptr, key.c_str());
  return 1;
}

int ServiceQueryConfig(std::string_view name, ServiceConfig* config) {
  if (ServiceExists(name) != 1) {
    errno = ENOENT;
    return ReportError(6507, kReportDebug, nullptr, std::string(name).c_str());
  }
  const std::string key = ServiceKeyPath(name);
  ServiceConfig c;
  if (RegReadString(key, "ImagePath", &c.image_path) == 0 ||
      RegReadDword(key, "Start", &c.start_type) == 0) {
    return ReportError(6508, kReportDebug, nullptr, key.c_str());
  }
  // Optional fields: an older record may lack them.
  RegReadString(key, "DisplayName", &c.display_name);
  RegReadString(key, "Description", &c.description);
  RegReadDword(key, "ErrorControl", &c.error_control);
  if (config != nullptr) *config = std::move(c);
  return 1;
}

int ServiceDeleteRecord(std::string_view name) {
  if (!ValidServiceName(name)) {
    errno = EINVAL;
    return ReportError(6509, kReportDebug, nullptr, std::string(name).c_str());
  }
  int r = RegDeleteTree(ServiceKeyPath(name));
  if (r == 0) return ReportError(6510, kReportDebug, nullptr, std::string(name).c_str());
  return r;
}

// --- Run time -------------------------------------------------------------------

int ServiceQueryStatus(std::string_view name, ServiceStatus* status) {
  if (ServiceExists(name) != 1) {
    errno = ENOENT;
    return ReportError(6511, kReportDebug, nullptr, std::string(name).c_str());
  }
  EndpointReply reply{};
  ServiceStatus st = StoppedStatus();
  if (Exchange(name, EndpointRequest{kOpQuery, 0}, &reply)) {
    st = reply.status;
  } else if (ServiceProcess p; RecordedServiceProcess(name, &p)) {
    // Started but its dispatcher has not opened the endpoint yet.
    st.current_state = SERVICE_START_PENDING;
    st.wait_hint = 100;
  }
  if (status != nullptr) *status = st;
  return 1;
}

pid_t ServiceProcessId(std::string_view name) {
  ServiceProcess p;
  return RecordedServiceProcess(name, &p) ? p.pid : 0;
}

int ServiceStartProcess(std::string_view name) {
  ServiceConfig config;
  if (ServiceQueryConfig(name, &config) == 0) return 0;
  if (config.start_type == SERVICE_DISABLED) {
    errno = EPERM;
    return ReportError(6512, kReportDebug, nullptr, std::string(name).c_str());
  }
  const std::string program = HostPath(config.image_path);
  const std::string log_dir = ProductLogDir();
  const std::string log_path = log_dir + "/" + std::string(name) + ".log";
  if (!SecureServiceDirs() || MakeRootDir(log_dir) == 0) {
    return ReportError(6513, kReportDebug, nullptr, ServiceStateDir().c_str());
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return ReportError(6514, kReportDebug, nullptr, program.c_str());
  }
  // Opened here, not in the daemon, so that a refused log (a planted link)
  // is reported; the service then runs with its output discarded.
  UniqueFd log_fd(OpenLogForAppend(log_path.c_str(), 0640));
  if (!log_fd) ReportError(6549, kReportDebug, nullptr, log_path.c_str());
  // Everything the children need is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::string arg0 = std::string(name);
  char* argv[] = {arg0.data(), nullptr};
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return ReportError(6515, kReportDebug, nullptr, "pipe2");
  UniqueFd rd(pipefd[0]);
  UniqueFd wr(pipefd[1]);

  pid_t mid = ::fork();
  if (mid < 0) return ReportError(6516, kReportDebug, nullptr, "fork");
  if (mid == 0) {
    // Intermediate: new session, then fork the daemon so it is not our child
    // and never gets a controlling terminal.
    ::setsid();
    pid_t daemon_pid = ::fork();
    if (daemon_pid < 0) _exit(1);
    if (daemon_pid > 0) {
      int32_t msg[2] = {static_cast<int32_t>(daemon_pid), 0};
      (void)!::write(pipefd[1], msg, sizeof(msg));
      _exit(0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    int logfd = log_fd ? log_fd.get() : devnull;
    if (devnull >= 0) ::dup2(devnull, 0);
    if (logfd >= 0) {
      ::dup2(logfd, 1);
      ::dup2(logfd, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != pipefd[1]) ::close(fd);
    }
    (void)!::chdir("/");
    ::execv(program.c_str(), argv);
    int32_t msg[2] = {0, errno};
    (void)!::write(pipefd[1], msg, sizeof(msg));
    _exit(127);
  }
  wr.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t first[2] = {0, 0};
  if (!ReadExact(rd.get(), first, sizeof(first)) || first[0] <= 0) {
    errno = first[1] != 0 ? first[1] : ECHILD;
    return ReportError(6517, kReportDebug, nullptr, program.c_str());
  }
  int32_t failed[2] = {0, 0};
  if (ReadExact(rd.get(), failed, sizeof(failed))) {
    // The daemon wrote after the pid: its exec failed.
    errno = failed[1];
    return ReportError(6518, kReportDebug, nullptr, program.c_str());
  }
  if (!WritePidFile(ServiceFile(name, ".pid"), first[0])) {
    return ReportError(6519, kReportDebug, nullptr, ServiceFile(name, ".pid").c_str());
  }
  return 1;
}

uint32_t ServiceSendControl(std::string_view name, uint32_t control, ServiceStatus* status) {
  EndpointReply reply{};
  if (!Exchange(name, EndpointRequest{kOpControl, control}, &reply)) {
    if (status != nullptr) *status = StoppedStatus();
    return kErrorServiceNotActive;
  }
  if (status != nullptr) *status = reply.status;
  return reply.error;
}

// --- Routines ----------------------------------------------------------------------

int StartServiceAndWait(std::string_view name, uint32_t timeout_ms) {
  ServiceStatus st{};
  if (ServiceQueryStatus(name, &st) == 0) return kServiceError;
  if (st.current_state == SERVICE_RUNNING) return kServiceDone;
  if (st.current_state == SERVICE_STOP_PENDING) return kServiceWrongState;
  if (st.current_state == SERVICE_STOPPED) {
    if (ServiceStartProcess(name) == 0) return kServiceError;
  }
  return WaitForState(name, SERVICE_START_PENDING, SERVICE_RUNNING, timeout_ms);
}

int ControlServiceAndWait(std::string_view name, uint32_t timeout_ms, uint32_t /*access*/,
                          uint32_t control) {
  ServiceStatus st{};
  // Acting as root on root's run folder: take it back first if another user
  // could write it (reported), so that nothing below trusts a planted file.
  if (::geteuid() == 0 && !SecureServiceDirs()) return kServiceError;
  if (ServiceQueryStatus(name, &st) == 0) return kServiceError;
  if (st.current_state == SERVICE_STOPPED) return kServiceDone;
  if (st.current_state != SERVICE_STOP_PENDING) {
    EndpointReply reply{};
    pid_t peer = 0;
    uint32_t err = kErrorServiceNotActive;
    if (Exchange(name, EndpointRequest{kOpControl, control}, &reply, &peer)) err = reply.error;
    // The service itself said no to a standard control: that is its answer,
    // and it stays as it is. Only the product's own codes (user-defined, which
    // reach every registered handler) are forced through.
    if (err == kErrorCannotAcceptControl && control < 128) return kServiceRefused;
    if (err == kErrorCannotAcceptControl || err == kErrorServiceNotActive) {
      // The process to end is the one that answered (its socket's peer
      // credentials), else the one root's pid file names; either way only when
      // it runs the service's program, and signalled through a pidfd so that
      // the check and the signal concern the same process.
      ServiceProcess p;
      const bool found = (peer > 0 && PinServiceProcess(name, peer, &p)) || RecordedServiceProcess(name, &p);
      if (!found) {
        if (err == kErrorServiceNotActive) return kServiceDone;  // ended meanwhile
        return kServiceNoProcess;
      }
      if (!SignalPinned(p, SIGKILL) && errno != ESRCH) {
        return ReportError(6520, kReportDebug, nullptr, std::string(name).c_str());
      }
      // The endpoint can outlive the kill by a moment; wait for the process.
      if (!WaitPinnedGone(p, timeout_ms)) return kServiceTimedOut;
      ::unlink(ServiceFile(name, ".sock").c_str());
      ::unlink(ServiceFile(name, ".pid").c_str());
      return kServiceDone;
    }
    if (err != kNoError) {
      errno = EPROTO;
      return ReportError(6521, kReportDebug, nullptr, std::string(name).c_str());
    }
  }
  return WaitForState(name, SERVICE_STOP_PENDING, SERVICE_STOPPED, timeout_ms);
}

int StopAndDeleteService(std::string_view name, uint32_t timeout_ms, uint32_t control) {
  int exists = ServiceExists(name);
  if (exists == 2) return kServiceDone;
  if (exists == 0) return kServiceError;
  int r = ControlServiceAndWait(name, timeout_ms, 0, control);
  if (r != kServiceDone) return r;
  return ServiceDeleteRecord(name) == 0 ? kServiceError : kServiceDone;
}

int WriteSystemdUnit(std::string_view name, const std::string& control_tool) {
  struct stat st {};
  if (::stat((MachineRoot() + "run/systemd/system").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return 2;
  }
  const std::string dir = MachineRoot() + "etc/systemd/system";
  const std::string unit = dir + "/" + std::string(name) + ".service";
  if (MakeDirs(dir + "/multi-user.target.wants", 0755) == 0) {
    return ReportError(6522, kReportDebug, nullptr, dir.c_str());
  }
  std::string text = "[Unit]\nDescription=" + std::string(name) +
                     " (started through the product's service layer)\nAfter=network.target\n\n"
                     "[Service]\nType=forking\nRestart=on-failure\nRestartSec=5\nEnvironment=NBWSS3_ROOT=" +
                     MachineRoot() + "\nExecStart=" + control_tool + " start " +
                     std::string(name) + "\nExecStop=" + control_tool + " control " +
                     std::string(name) + " 133\nPIDFile=" + ServiceFile(name, ".pid") +
                     "\n\n[Install]\nWantedBy=multi-user.target\n";
  FILE* f = std::fopen(unit.c_str(), "w");
  if (f == nullptr) return ReportError(6523, kReportDebug, nullptr, unit.c_str());
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return ReportError(6524, kReportDebug, nullptr, unit.c_str());
  const std::string link = dir + "/multi-user.target.wants/" + std::string(name) + ".service";
  ::unlink(link.c_str());
  if (::symlink(unit.c_str(), link.c_str()) != 0) {
    return ReportError(6525, kReportDebug, nullptr, link.c_str());
  }
  return 1;
}

// --- Service side -----------------------------------------------------------------

struct ServiceStatusHandle {
  std::mutex mu;
  ServiceStatus status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  ServiceHandlerEx handler = nullptr;
  void* context = nullptr;
  std::string name;
  int stopped_fd = -1;  // write end: the dispatcher leaves when it becomes readable
};

namespace {
ServiceStatusHandle g_service;  // one service per process
int g_signal_pipe_w = -1;

void OnTerm(int) {
  int saved = errno;
  char c = 'T';
  if (g_signal_pipe_w >= 0) (void)!::write(g_signal_pipe_w, &c, 1);
  errno = saved;
}

bool ControlAccepted(uint32_t control, uint32_t accepted) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return true;
    case SERVICE_CONTROL_STOP:
      return (accepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    case SERVICE_CONTROL_SHUTDOWN:
      return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    case SERVICE_CONTROL_PARAMCHANGE:
      return (accepted & SERVICE_ACCEPT_PARAMCHANGE) != 0;
    default:
      // User-defined codes always reach the handler; the rest are reserved.
      return control >= 128 && control <= 255;
  }
}

// Runs one control on the dispatcher thread, as the handler contract expects.
uint32_t DispatchControl(uint32_t control, ServiceStatus* after) {
  ServiceHandlerEx handler = nullptr;
  void* ctx = nullptr;
  uint32_t accepted = 0;
  uint32_t state = 0;
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    handler = g_service.handler;
    ctx = g_service.context;
    accepted = g_service.status.controls_accepted;
    state = g_service.status.current_state;
  }
  uint32_t err = kNoError;
  if (state == SERVICE_STOPPED) {
    err = kErrorServiceNotActive;
  } else if (handler == nullptr || !ControlAccepted(control, accepted)) {
    err = kErrorCannotAcceptControl;
  } else {
    err = handler(control, 0, nullptr, ctx);
  }
  std::lock_guard<std::mutex> lock(g_service.mu);
  *after = g_service.status;
  return err;
}
}  // namespace

ServiceStatusHandle* RegisterServiceHandler(std::string_view name, ServiceHandlerEx handler,
                                            void* context) {
  std::lock_guard<std::mutex> lock(g_service.mu);
  if (handler == nullptr || name != g_service.name) {
    errno = EINVAL;
    ReportError(6526, kReportDebug, nullptr, std::string(name).c_str());
    return nullptr;
  }
  g_service.handler = handler;
  g_service.context = context;
  return &g_service;
}

int SetServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status) {
  if (handle == nullptr) {
    errno = EINVAL;
    return ReportError(6527, kReportDebug, nullptr, "SetServiceStatus");
  }
  std::lock_guard<std::mutex> lock(handle->mu);
  handle->status = status;
  if (status.current_state == SERVICE_STOPPED && handle->stopped_fd >= 0) {
    char c = 'S';
    (void)!::write(handle->stopped_fd, &c, 1);
  }
  return 1;
}

int ServiceRunDispatcher(std::string_view name, ServiceMainFn service_main) {
  if (!ValidServiceName(name) || service_main == nullptr) {
    errno = EINVAL;
    return ReportError(6528, kReportDebug, nullptr, std::string(name).c_str());
  }
  const std::string sock_path = ServiceFile(name, ".sock");
  const std::string pid_path = ServiceFile(name, ".pid");
  if (!SecureServiceDirs()) {
    return ReportError(6529, kReportDebug, nullptr, ServiceStateDir().c_str());
  }
  sockaddr_un addr{};
  if (!FillSockAddr(sock_path, &addr)) return ReportError(6530, kReportDebug, nullptr, sock_path.c_str());
  // A live endpoint belongs to a running instance; a dead one is left over
  // from a process that was killed and may be replaced.
  {
    EndpointReply probe{};
    if (Exchange(name, EndpointRequest{kOpQuery, 0}, &probe)) {
      errno = EADDRINUSE;
      return ReportError(6531, kReportDebug, nullptr, sock_path.c_str());
    }
  }
  ::unlink(sock_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return ReportError(6532, kReportDebug, nullptr, "socket");
  mode_t old_mask = ::umask(077);  // only the owner (root) may control the service
  int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener.get(), 16) != 0) {
    return ReportError(6533, kReportDebug, nullptr, sock_path.c_str());
  }
  if (!WritePidFile(pid_path, ::getpid())) {
    return ReportError(6534, kReportDebug, nullptr, pid_path.c_str());
  }

  int stop_pipe[2];
  int sig_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return ReportError(6535, kReportDebug, nullptr, "pipe2");
  UniqueFd stop_r(stop_pipe[0]), stop_w(stop_pipe[1]);
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return ReportError(6536, kReportDebug, nullptr, "pipe2");
  UniqueFd sig_r(sig_pipe[0]), sig_w(sig_pipe[1]);
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    g_service.name = std::string(name);
    g_service.stopped_fd = stop_w.get();
    g_service.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  }
  g_signal_pipe_w = sig_w.get();
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string arg0(name);
  std::thread main_thread([service_main, &arg0] {
    char* argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
  });

  bool running = true;
  while (running) {
    pollfd fds[3] = {{listener.get(), POLLIN, 0}, {sig_r.get(), POLLIN, 0}, {stop_r.get(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportError(6537, kReportDebug, nullptr, "poll");
      break;
    }
    if ((fds[2].revents & POLLIN) != 0) running = false;
    if ((fds[1].revents & POLLIN) != 0) {
      char buf[16];
      while (::read(sig_r.get(), buf, sizeof(buf)) > 0) {
      }
      ServiceStatus after{};
      if (DispatchControl(SERVICE_CONTROL_SHUTDOWN, &after) == kErrorCannotAcceptControl) {
        // A service that does not take the shutdown control ends the way an
        // unhandled SIGTERM would.
        ::unlink(sock_path.c_str());
        ::unlink(pid_path.c_str());
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      SetTimeouts(conn.get(), 1000);
      EndpointRequest req{};
      if (!ReadExact(conn.get(), &req, sizeof(req))) continue;
      EndpointReply reply{};
      if (req.op == kOpControl) {
        reply.error = DispatchControl(req.control, &reply.status);
      } else {
        std::lock_guard<std::mutex> lock(g_service.mu);
        reply.status = g_service.status;
      }
      WriteExact(conn.get(), &reply, sizeof(reply));
    }
  }
  // Stop answering first, so a waiting client sees STOPPED from the missing
  // endpoint as soon as the status says so.
  listener.reset();
  ::unlink(sock_path.c_str());
  ::unlink(pid_path.c_str());
  main_thread.join();
  ::signal(SIGTERM, SIG_DFL);
  g_signal_pipe_w = -1;
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    g_service.stopped_fd = -1;
  }
  return 1;
}

}  // namespace nb
