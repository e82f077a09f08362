/*
 * Carries out the handover over a local SOCK_SEQPACKET socket, which keeps message boundaries so
 * that each sendmsg arrives as exactly one recvmsg. Open creates the socket and a wake pipe. Serve
 * then runs Run on a thread that answers one successor at a time: it checks the peer's uid, sends
 * the keys and descriptors in batches, ends the list with "E\n" and waits for "READY\n".
 * TakeListeners is the successor's half of the same exchange. SendReady finishes it on the
 * connection that TakeListeners hands back. Stop wakes the thread through the pipe and joins it
 * before the socket closes.
 */
#include "webhost/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/diag.h"

namespace nb::web {

namespace {

// Both sides use this batch size: the sender puts at most 64 descriptors in one message, and the
// receiver's control buffer has room for no more than that.
constexpr size_t kFdsPerMessage = 64;
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kAskTimeoutMs = 5000;     // for the successor's question
// Run gives the successor up to 60 seconds between the end of the list and its reply; a time-out
// counts as giving up.
constexpr int kReadyTimeoutMs = 60000;  // for its start-up (modules, TLS keys)

// A local socket address for `path`. A path too long for sun_path (a deep
// machine root) is reached through its folder's descriptor in /proc, which
// `dir` then holds.
bool MakeAddress(const std::string& path, sockaddr_un* a, UniqueFd* dir) {
  *a = {};
  a->sun_family = AF_UNIX;
  std::string p = path;
  // Example: if the folder's descriptor is 5, the address becomes "/proc/self/fd/5" followed by
  // the last path part. The caller must keep `dir` open until bind or connect has used the
  // address.
  if (p.size() >= sizeof a->sun_path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    dir->reset(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*dir) return false;
    p = "/proc/self/fd/" + std::to_string(dir->get()) + path.substr(slash);
    if (p.size() >= sizeof a->sun_path) return false;
  }
  // The copy includes the terminating NUL, which the size check above leaves room for.
  std::memcpy(a->sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits for `fd` to be readable (or `wake`, when given). 1 readable, 0 time-out
// or woken.
int WaitReadable(int fd, int wake, int timeout_ms) {
  // With `wake` at -1, poll looks only at the first entry, so the wake slot is ignored.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int n = ::poll(p, wake >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return 0;
  // The wake pipe takes precedence: if both are ready, the result is 0.
  if (wake >= 0 && p[1].revents != 0) return 0;
  return 1;
}

// The successor applies this check to every received descriptor: it must be a stream socket, in
// the listening state, with an IPv4 or IPv6 address.
bool IsListeningTcp(int fd) {
  int type = 0;
  int acc = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof acc;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) != 0 || acc != 1) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

}  // namespace

int HandoverPoint::Open(const std::string& path) {
  sockaddr_un a;
  UniqueFd dir;
  if (!MakeAddress(path, &a, &dir)) return ReportError(20202, kReportDebug, nullptr, path.c_str());
  sock_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!sock_) return ReportError(20203, kReportDebug, nullptr, "handover socket");
  ::unlink(a.sun_path);
  // Only its owner (and root) may connect; the peer check below says the same.
  const mode_t old = ::umask(077);
  // The umask set just above applies to the socket file that bind creates. It holds for the whole
  // process, so it is restored right after.
  const int rc = ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(sock_.get(), 4) != 0) {
    sock_.reset();
    return ReportError(20204, kReportDebug, nullptr, path.c_str());
  }
  int p[2];
  // The pipe is non-blocking so that Stop's one-byte write can never block, and close-on-exec so
  // that started programs do not inherit it.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    sock_.reset();
    return ReportError(20205, kReportDebug, nullptr, "pipe");
  }
  wake_rd_.reset(p[0]);
  wake_wr_.reset(p[1]);
  return 1;
}

void HandoverPoint::Serve(std::vector<std::pair<std::string, int>> listeners, std::function<void()> on_ready,
                          std::function<void()> on_gave_up) {
  // Does nothing when Open failed or a thread already serves. The thread uses `this`, so the
  // object must outlive it; the destructor's Stop joins it.
  if (!sock_ || thread_.joinable()) return;
  thread_ = std::thread(
      [this, l = std::move(listeners), r = std::move(on_ready), g = std::move(on_gave_up)]() mutable {
        Run(std::move(l), std::move(r), std::move(g));
      });
}

void HandoverPoint::Stop() {
  if (thread_.joinable()) {
    // The byte is never read back, so every later wait in Run sees the wake end readable and
    // returns at once.
    const char b = 1;
    if (::write(wake_wr_.get(), &b, 1) < 0) {
      // The pipe is never full while the thread runs; nothing else to do.
    }
    thread_.join();
  }
  // The socket is closed only after the join, because Run polls and accepts on it until then.
  sock_.reset();
}

void HandoverPoint::Run(std::vector<std::pair<std::string, int>> listeners, std::function<void()> on_ready,
                        std::function<void()> on_gave_up) {
  for (;;) {
    // Waits with no time-out; only a connection or Stop ends the wait.
    if (WaitReadable(sock_.get(), wake_rd_.get(), -1) != 1) return;
    UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the uid of the connecting process; only root or this process's effective
    // uid is answered.
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      ReportError(20206, kReportDebug, nullptr,
                  ("handover asked by uid " + std::to_string(cred.uid) + ": refused").c_str());
      continue;
    }
    char buf[64];
    if (WaitReadable(c.get(), wake_rd_.get(), kAskTimeoutMs) != 1) continue;
    ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    // The whole first message must be exactly the question; anything else drops the connection
    // without a reply.
    if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)) != "LISTENERS\n") continue;
    bool sent = true;
    // Example: 130 listeners go out as messages of 64, 64 and 2 lines. Each message's descriptors
    // are in the same order as its "L key" lines. With no listeners, no batch is sent at all.
    for (size_t i = 0; i < listeners.size() && sent; i += kFdsPerMessage) {
      const size_t count = std::min(kFdsPerMessage, listeners.size() - i);
      std::string text;
      for (size_t k = 0; k < count; ++k) text += "L " + listeners[i + k].first + "\n";
      if (text.size() > kMaxMessage) {
        ReportError(20207, kReportDebug, nullptr, "listener keys too long to hand over");
        sent = false;
        break;
      }
      std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
      iovec iov{text.data(), text.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control.data();
      m.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
      for (size_t k = 0; k < count; ++k) {
        std::memcpy(CMSG_DATA(cm) + k * sizeof(int), &listeners[i + k].second, sizeof(int));
      }
      // A batch counts as sent only when sendmsg took all of its text; the descriptors travel with
      // those bytes.
      sent = ::sendmsg(c.get(), &m, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // "E\n" on its own marks the end of the list; the successor stops reading when it sees it.
    if (!sent || ::send(c.get(), "E\n", 2, MSG_NOSIGNAL) != 2) continue;
    // WaitReadable returns 0 both on time-out and on wake, so the pipe is polled once more without
    // waiting to tell the two apart.
    if (WaitReadable(c.get(), wake_rd_.get(), kReadyTimeoutMs) != 1) {
      pollfd w{wake_rd_.get(), POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) return;  // stopping
      if (on_gave_up) on_gave_up();
      continue;
    }
    n = ::recv(c.get(), buf, sizeof buf, 0);
    // The thread ends after on_ready, so no later successor is answered.
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == "READY\n") {
      on_ready();
      return;
    }
    // The successor gave up (its start failed): this generation stays.
    if (on_gave_up) on_gave_up();
  }
}

int TakeListeners(const std::string& path, std::vector<HandedListener>* out, UniqueFd* conn,
                  std::string* why) {
  // Entries pushed from earlier messages stay in `out` when a later step returns 0.
  out->clear();
  sockaddr_un a;
  UniqueFd dir;
  if (!MakeAddress(path, &a, &dir)) {
    *why = "handover path " + path + " cannot be reached";
    return 0;
  }
  UniqueFd c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!c) {
    *why = std::string("handover socket: ") + std::strerror(errno);
    return 0;
  }
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // No socket file (ENOENT) or nobody listening on it (ECONNREFUSED) both mean no running
    // generation.
    if (errno == ENOENT || errno == ECONNREFUSED) return 2;
    *why = "handover " + path + ": " + std::strerror(errno);
    return 0;
  }
  if (::send(c.get(), "LISTENERS\n", 10, MSG_NOSIGNAL) != 10) {
    *why = "handover: the running web host does not answer";
    return 0;
  }
  std::vector<char> data(kMaxMessage);
  // Room for one full batch of descriptors; more in one message would set MSG_CTRUNC below.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kFdsPerMessage));
  for (;;) {
    if (WaitReadable(c.get(), -1, kAskTimeoutMs) != 1) {
      *why = "handover: the running web host did not hand over its listeners in time";
      return 0;
    }
    iovec iov{data.data(), data.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
    const ssize_t n = ::recvmsg(c.get(), &m, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
      *why = "handover: the running web host ended the exchange";
      return 0;
    }
    // Descriptors are wrapped before any check, so every failing return below closes them.
    std::vector<UniqueFd> fds;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      // Example: three descriptors give cmsg_len = CMSG_LEN(12), which yields k = 3.
      const size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < k; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    std::string_view text(data.data(), static_cast<size_t>(n));
    if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      *why = "handover: a message was cut";
      return 0;
    }
    // The end marker carries no descriptors; "E\n" with descriptors is parsed as lines and fails
    // as malformed.
    if (text == "E\n" && fds.empty()) break;
    size_t i = 0;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      // Each line is paired with the next descriptor by position, so the counts must match in both
      // directions.
      if (nl == std::string_view::npos || text.substr(0, 2) != "L " || i >= fds.size()) {
        *why = "handover: a malformed message";
        return 0;
      }
      if (!IsListeningTcp(fds[i].get())) {
        *why = "handover: a descriptor that is not a listening TCP socket";
        return 0;
      }
      out->push_back({std::string(text.substr(2, nl - 2)), std::move(fds[i])});
      ++i;
      text.remove_prefix(nl + 1);
    }
    if (i != fds.size()) {
      *why = "handover: descriptors without keys";
      return 0;
    }
  }
  *conn = std::move(c);
  // The connection stays open in `conn`; the running side is still waiting on it for SendReady.
  return 1;
}

// Returns 1 only when all six bytes were sent on the connection that TakeListeners returned.
int SendReady(const UniqueFd& conn) {
  if (!conn) return 0;
  return ::send(conn.get(), "READY\n", 6, MSG_NOSIGNAL) == 6 ? 1 : ReportError(20208, kReportDebug, nullptr, "handover READY");
}

}  // namespace nb::web
