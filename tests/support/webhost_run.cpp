/*
 * Runs the web host for end-to-end tests and talks HTTP to it over raw sockets. InstallFilterSite
 * copies the filter module into the root and configures site 1 with the nbsite tool.
 * WebHostProcess then forks the nbwebhost daemon, waits for its pid file and reads site 1's ports
 * from its ports file. HttpConnection keeps the bytes it receives in buf_ across calls, and Read
 * takes one response at a time from that buffer, so pipelined replies come out in turn.
 */
#include "support/webhost_run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/machine_root.h"

namespace nb::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string PidFile() { return ServiceRunDir() + "/webhost/nbwebhost.pid"; }
std::string PortsFile() { return ServiceRunDir() + "/webhost/nbwebhost.ports"; }

bool Site(const std::string& args) {
  // The tool's output is discarded; only a non-zero exit status is recorded, as a test failure.
  int rc = RunCommand(BuiltProgram("webhost/nbsite") + " " + args + " >/dev/null 2>&1");
  if (rc != 0) ADD_FAILURE() << "nbsite " << args << " failed: " << rc;
  return rc == 0;
}

}  // namespace

bool InstallFilterSite(const TempRoot& root, const std::string& cert, const std::string& key,
                       const std::vector<std::string>& extra_bindings) {
  std::error_code ec;
  std::filesystem::create_directories(root.Host("opt/NBWSS3/KTFS"), ec);
  std::filesystem::copy_file(BuiltProgram("filter/KTF.so"), root.Host("opt/NBWSS3/KTFS/KTF.so"),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    ADD_FAILURE() << "cannot install KTF.so: " << ec.message();
    return false;
  }
  if (!WriteFile(root.Host("www/index.html"), "<html>demo index</html>")) return false;
  // Each binding asks for port 0. Start reads back the ports that site 1 actually got from the
  // ports file.
  std::string site = "change 1 --root /www --binding 127.0.0.1:0:";
  for (const std::string& b : extra_bindings) site += " --binding '" + b + "'";
  // A secure binding is added only when a certificate path is given.
  if (!cert.empty()) site += " --secure-binding 127.0.0.1:0: --cert " + cert + " --key " + key;
  // "list" creates the default installation first.
  return Site("list") && Site(site) && Site("filter add global Nimbrel_KTFS /opt/NBWSS3/KTFS/KTF.so") &&
         Site("wildcard set global /opt/NBWSS3/KTFS/KTF.so");
}

bool MakeTestCertificate(const TempRoot& root) {
  std::filesystem::create_directories(root.Host("etc"));
  // Creates a self-signed certificate for CN=localhost, valid for two days, with an unencrypted
  // key (-nodes), both under etc/ in the root.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                    root.Host("etc/ktf-test.key") + " -out " + root.Host("etc/ktf-test.crt") + " >/dev/null 2>&1";
  return RunCommand(cmd) == 0;
}

bool WebHostProcess::Start(bool drop) {
  ::unlink(PidFile().c_str());
  ports_.clear();
  std::string prog = BuiltProgram("webhost/nbwebhost");
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The daemon goes with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // When drop is true, the second slot is null and ends argv early; otherwise --no-drop is
    // passed.
    char* argv[] = {const_cast<char*>(prog.c_str()), drop ? nullptr : const_cast<char*>("--no-drop"), nullptr};
    ::execv(prog.c_str(), argv);
    ::_exit(127);
  }
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end) {
    if (::access(PidFile().c_str(), F_OK) == 0) break;
    // A child that exits before writing its pid file is reaped here, and Start fails at once
    // instead of waiting the full 15 s.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::access(PidFile().c_str(), F_OK) != 0) return false;
  std::ifstream in(PortsFile());
  uint32_t site = 0;
  std::string binding;
  int secure = 0;
  uint16_t port = 0;
  // Each line holds site, binding, secure flag and port. Only site 1's ports are kept, grouped by
  // the secure flag in file order, and Port indexes that order by n.
  while (in >> site >> binding >> secure >> port) {
    if (site == 1) ports_[secure != 0].push_back(port);
  }
  return true;
}

bool WebHostProcess::Stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  auto end = Clock::now() + std::chrono::seconds(10);
  int st = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Returns true only for a normal exit with status 0 after SIGTERM. After 10 s the child is
      // killed, reaped, and false is returned.
      return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return false;
}

// With WNOHANG, waitpid returns 0 while the child is still running.
bool WebHostProcess::Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

uint16_t WebHostProcess::Port(bool secure, size_t n) const {
  auto it = ports_.find(secure);
  // Returns 0 when no port of that kind exists or n is past the end, for example Port(true, 0)
  // when there is no secure binding.
  return it == ports_.end() || it->second.size() <= n ? 0 : it->second[n];
}

HttpConnection::HttpConnection(uint16_t port, bool ipv6, const std::string& source) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // An empty source connects from the default address. Otherwise the socket is bound to that
    // source first, and a bad address or a failed bind leaves rc at -1, so the socket is closed.
    if (source.empty() || (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                           ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)) {
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes sending to a closed peer fail instead of raising SIGPIPE. Partial sends
    // repeat until every byte is out.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::Fill(int timeout_ms, size_t max) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout returns false without marking the connection closed; only recv returning 0 or less
  // sets closed_.
  if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, std::min(max, sizeof tmp), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

HttpReply HttpConnection::Read(int timeout_ms, bool head_request) {
  HttpReply r;
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The milliseconds left before the deadline, never negative, so the Fill calls share one overall
  // timeout.
  auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  // Every way out records whether the server has closed by then.
  auto fill = [&] {
    if (Fill(left())) return true;
    r.closed = closed_;
    return false;
  };
  size_t he = 0;
  while ((he = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  // head keeps the last header line's CRLF, so every line in it ends in one. The blank line is
  // removed from buf_ together with the head.
  r.head = buf_.substr(0, he + 2);
  buf_.erase(0, he + 4);
  r.status_line = r.head.substr(0, r.head.find("\r\n"));
  // The status code is the three characters after "HTTP/1.1 ": for "HTTP/1.1 404 Not Found" this
  // reads "404".
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  for (size_t at = r.status_line.size() + 2; at < r.head.size();) {
    const size_t eol = r.head.find("\r\n", at);
    const std::string line = r.head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are lower-cased, so the lookups below match whatever case the server sent. A
    // repeated header keeps its last value.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t value = line.find_first_not_of(' ', colon + 1);
    r.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  // These replies have no body, so the response ends with its head.
  if (head_request || r.status == 304 || r.status == 204 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (r.headers["transfer-encoding"] == "chunked") {
    r.chunked = true;
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return r;
      }
      // The chunk size is hexadecimal: "1a\r\n" announces 26 bytes, and the loop waits for those
      // bytes plus the CRLF after them.
      const size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) {
        if (!fill()) return r;
      }
      r.body.append(buf_, eol + 2, n);
      buf_.erase(0, eol + 2 + n + 2);
      if (n == 0) break;
    }
    r.last_chunk = true;
    r.ok = true;
    return r;
  }
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    const size_t len = std::strtoul(cl->second.c_str(), nullptr, 10);
    // Any bytes past Content-Length stay in buf_ for the next Read.
    while (buf_.size() < len) {
      if (!fill()) return r;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    r.ok = true;
    return r;
  }
  // With no length given, the body runs until the server closes, so ok is set only if it closed
  // before the deadline.
  while (Fill(left())) {
  }
  r.body = buf_;
  buf_.clear();
  r.closed = closed_;
  r.ok = closed_;
  return r;
}

bool HttpConnection::WaitClosed(int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && Clock::now() < end) Fill(50);
  return closed_;
}

bool HttpConnection::ClosedWithoutAnswer(int timeout_ms, std::string* got) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && Clock::now() < end) Fill(50);
  if (got != nullptr) *got = buf_;
  // Returns true only when the server closed without sending anything; any bytes that did arrive
  // are returned through got.
  return closed_ && buf_.empty();
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
  // then closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string Request(const std::string& method, const std::string& target, const std::string& extra) {
  // Builds only the request head: extra must supply its own CRLF-ended lines, such as "Connection:
  // close\r\n", and the final CRLF closes the head.
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::vector<std::string> BlockLogs(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Names are appended to dir as they are, so dir needs a trailing '/'.
      if (n.rfind("KTF_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") out.push_back(dir + n);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, so the list is sorted by name.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nb::test
