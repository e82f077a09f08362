// Shared set-up for the web host's end-to-end tests: a temporary machine root
// with sites in its metabase, the real daemon started in it, and a small raw
// HTTP client over real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/metabase.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"
#include "webhost/server.h"

namespace nb::test {

// One HTTP/1.1 response as read from the wire.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool ok = false;   // a complete response was read
};

class RawClient {
 public:
  // `source`: a loopback address to connect from (Linux routes all of
  // 127.0.0.0/8 to the loopback device), nullptr for the system's choice.
  explicit RawClient(uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads more bytes into the buffer; false on close, error or time-out.
  bool Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // One response (Content-Length or chunked framing, else until close).
  RawResponse Read(int timeout_ms = 5000, bool head_request = false) {
    RawResponse r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                 .count()));
    };
    size_t he = 0;
    while ((he = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(left())) return r;
    }
    r.head = buf_.substr(0, he + 2);
    buf_.erase(0, he + 4);
    if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
    std::istringstream hs(r.head);
    std::string line;
    std::getline(hs, line);
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string n = line.substr(0, c);
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers[n] = v;
    }
    if (head_request || r.status == 304 || r.status == 204 || r.status / 100 == 1) {
      r.ok = true;
      return r;
    }
    if (r.headers.count("content-length") != 0) {
      size_t len = std::strtoul(r.headers["content-length"].c_str(), nullptr, 10);
      while (buf_.size() < len) {
        if (!Fill(left())) return r;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      r.ok = true;
      return r;
    }
    if (r.headers["transfer-encoding"] == "chunked") {
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(left())) return r;
        }
        size_t n = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) {
          if (!Fill(left())) return r;
        }
        r.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
      r.ok = true;
      return r;
    }
    while (Fill(left())) {
    }
    r.body = buf_;
    buf_.clear();
    r.ok = closed_;
    return r;
  }
  // True when the server closes the connection within the time.
  bool WaitClosed(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (closed_) return true;
      Fill(50);
    }
    return closed_;
  }
  std::string& pending() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

inline std::string Get(const std::string& path, const std::string& host = "localhost",
                       const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Site 1 serves <root>/www on a port the system picks.
    ASSERT_EQ(MbEnsureDefaults(), 1);
    const std::string b[] = {"127.0.0.1:0:"};
    ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, b), 1);
    ASSERT_EQ(MbSetString(MbSiteRootPath(1), kMdVrPath, "/www"), 1);
    ASSERT_TRUE(WriteFile(root_.Host("www/index.html"), "<html>hello index</html>"));
  }
  void TearDown() override { Stop(); }

  std::string Module(const std::string& name) {
    return BuiltProgram("webhost/testmods/" + name + ".so");
  }

  // Starts the daemon and waits (bounded) until it has written its pid file.
  // Unless `drop` is set it keeps the test's identity.
  void Start(std::vector<std::string> args = {}, bool drop = false) {
    ::unlink(web::PidFilePath().c_str());
    if (!drop) args.insert(args.begin(), "--no-drop");
    std::string prog = BuiltProgram("webhost/nbwebhost");
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (nofile_limit_ > 0) {
        struct rlimit rl {nofile_limit_, nofile_limit_};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (::access(web::PidFilePath().c_str(), F_OK) == 0) break;
      int st = 0;
      ASSERT_EQ(::waitpid(pid_, &st, WNOHANG), 0) << "daemon exited: " << DebugLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::access(web::PidFilePath().c_str(), F_OK), 0) << "daemon not ready";
    ReadPorts();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "daemon did not stop";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Bound port of a site's n-th binding.
  uint16_t Port(uint32_t site = 1, size_t n = 0) {
    auto it = ports_.find(site);
    if (it == ports_.end() || it->second.size() <= n) return 0;
    return it->second[n];
  }
  std::string DebugLog() { return ReadFile(DebugChannelPath()); }
  // Site 1 also gets a secure binding on a port the system picks, with a
  // fresh self-signed certificate.
  void AddTlsBinding() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                      root_.Host("etc/site.key") + " -out " + root_.Host("etc/site.crt") + " 2>/dev/null";
    ASSERT_EQ(RunCommand("mkdir -p " + root_.Host("etc") + " && " + cmd), 0);
    const std::string sb[] = {"127.0.0.1:0:"};
    ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdSecureBindings, sb), 1);
    ASSERT_EQ(MbSetString(MbSitePath(1), kMdNbTlsCertFile, "/etc/site.crt"), 1);
    ASSERT_EQ(MbSetString(MbSitePath(1), kMdNbTlsKeyFile, "/etc/site.key"), 1);
  }

  TempRoot root_;
  pid_t pid_ = -1;
  rlim_t nofile_limit_ = 0;  // descriptor limit for the daemon, 0 = inherited
  std::map<uint32_t, std::vector<uint16_t>> ports_;

 private:
  void ReadPorts() {
    std::ifstream in(web::PortsFilePath());
    uint32_t site = 0;
    std::string binding;
    int secure = 0;
    uint16_t port = 0;
    while (in >> site >> binding >> secure >> port) ports_[site].push_back(port);
  }
};

}  // namespace nb::test
