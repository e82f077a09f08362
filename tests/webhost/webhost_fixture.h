// Shared set-up for the web host's end-to-end tests: a temporary machine root
// with sites in its metabase and the real daemon started in it; the tests
// talk to it with the raw client of support/webhost_run.h.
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
