// KTF_MDL loaded in-process from the build tree and started with a callback of
// the test's own that knows these accounts ("admin", administrator, and "user",
// a user account that manages Global, whose log folder is /srv/logs/;
// "locked", whose login is locked for 600 s); request 9000 echoes what it
// was given. Three more user accounts pass the login check and then fail a
// later step: "nopsw" has no stored password, "emptypsw" an empty one, and
// the challenge digest of "nodigest" fails.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "netmodule/mgmt_client.h"
#include "netmodule/netmodule_api.h"
#include "netmodule/service_request.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb {

constexpr char kUserPassword[] = "user-pass";
inline std::atomic<int> g_failed_logins{0};
// The stored digest of "nodigest"; a digest asked for with it fails.
constexpr char kNoDigestPsw[] = "0123456789abcdef0123456789abcdef";

// The service side as far as these tests need it: "admin" (administrator)
// and "user" (user account); code 9000 echoes what it was given.
inline int TestCallback(netmod::ServiceRequest* r) {
  std::string account = r->TextOrEmpty(netmod::kWordScope);
  switch (r->Code()) {
    case netmod::kCodeBindAddress:
      return 0;  // not answered: the module falls back to its own defaults
    case netmod::kCodeLoginCheck:
      if (account == "locked") {  // locked for another 600 s
        r->SetWord(netmod::kWordResult0, 600);
        return 2;
      }
      if (account == "admin") return r->Word(netmod::kWordLoginKind) == 1 ? 1 : 5;
      if (account == "user" || account == "nopsw" || account == "emptypsw" || account == "nodigest") {
        return r->Word(netmod::kWordLoginKind) == 1 ? 5 : 1;
      }
      return 4;
    case netmod::kCodePassword:
      if (account == "nopsw") return 0;
      if (account == "emptypsw") {
        r->SetBlockText(17, "");
        return 1;
      }
      if (account == "nodigest") {
        r->SetBlockText(17, kNoDigestPsw);
        return 1;
      }
      r->SetBlockText(
          17,
          netmod::Md5Hex(account == "admin" ? test::kFactoryAdminPassword : kUserPassword).c_str());
      return 1;
    case netmod::kCodeDigest:
      if (std::string_view(r->TextOrEmpty(netmod::kWordDigestText)).ends_with(kNoDigestPsw))
        return 0;
      r->SetBlockText(17, netmod::Md5Hex(r->TextOrEmpty(netmod::kWordDigestText)).c_str());
      return 1;
    case netmod::kCodeRights:
      if (account != "user") return 0;
      r->SetBlockText(17, "Global,");
      return 1;
    case netmod::kCodePolicyLogDir:
      if (account != "Global") return 0;
      r->SetBlockText(17, "/srv/logs/");
      return 1;
    case netmod::kCodeLoginFailed:
      ++g_failed_logins;
      return 1;
    case netmod::kCodeLoginSucceeded:
      return 1;
    case 9000: {
      std::string echo = std::string("account=") + r->TextOrEmpty(netmod::kWordAccount);
      if (r->Kind(17) == netmod::kSlotKindText) r->SetBlockText(17, echo.c_str());
      if (r->Kind(18) == netmod::kSlotKindList) r->SetBlockBytes(18, "x\0y", 3, 2);
      r->SetWord(14, r->Word(13) + 1);
      if (const char* in = r->BlockText(19)) r->SetWord(15, static_cast<uint32_t>(std::strlen(in)));
      return 1;
    }
    default:
      return 0;
  }
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::InstallDefaultTree(root_));
    product_log_ = root_.Host("opt/NBWSS3/PS/Product_Log/Product_2026-01-01_00-00-00.000.log");
    ASSERT_TRUE(test::WriteFile(product_log_, ""));
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    ::setenv("NBWSS3_MGMT_TIMEOUT_MS", "1000", 1);
    module_ = ::dlopen(NB_BINARY_DIR "/service/KTF_MDL.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
    start_ =
        reinterpret_cast<netmod::NetModuleStartFn>(::dlsym(module_, netmod::kNetModuleStartExport));
    stop_ =
        reinterpret_cast<netmod::NetModuleStopFn>(::dlsym(module_, netmod::kNetModuleStopExport));
    ASSERT_NE(start_, nullptr);
    ASSERT_NE(stop_, nullptr);
    ASSERT_EQ(start_(&args_), 1);
    port_ = test::WaitForMgmtPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (stop_ != nullptr) {
      EXPECT_EQ(stop_(), 1);
    }
    if (module_ != nullptr) ::dlclose(module_);
  }

  void Connect(netmod::MgmtClient* c) {
    ASSERT_EQ(c->Connect("127.0.0.1", port_), 1) << c->error();
  }
  void LoginAs(netmod::MgmtClient* c, const char* account, const char* password, int32_t kind) {
    Connect(c);
    int reason = -2;
    ASSERT_EQ(c->Login(account, password, kind, &reason), 1) << c->error() << " reason " << reason;
  }
  void LoginAdmin(netmod::MgmtClient* c) {
    LoginAs(c, "admin", test::kFactoryAdminPassword, netmod::kLoginAdministrator);
  }

  // True when the server has closed `c` (a receive sees the end, not a time-out).
  static bool ClosedByServer(netmod::MgmtClient* c) {
    c->set_receive_timeout_ms(3000);
    std::vector<uint8_t> body;
    return c->Receive(&body) == 0 && c->error().find("closed") != std::string::npos;
  }
  // A fresh client can still log in and be answered.
  void ExpectStillServing() {
    netmod::MgmtClient other;
    LoginAdmin(&other);
    std::string addr;
    EXPECT_EQ(other.PeerAddress(&addr), 1);
    EXPECT_EQ(addr, "127.0.0.1");
  }
  // Raw bytes straight onto a new connection, from the loopback address
  // `source` (any 127/8 address works as a second client machine).
  int RawConnection(const char* source = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source, &local.sin_addr), 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    return fd;
  }
  // Stops the module and starts it again with another per-read time-out
  // (the fixture's 1 s would hide what an attacker gets from the default).
  void RestartWithTimeout(const char* timeout_ms) {
    ASSERT_EQ(stop_(), 1);
    ::setenv("NBWSS3_MGMT_TIMEOUT_MS", timeout_ms, 1);
    ASSERT_EQ(start_(&args_), 1);
    port_ = test::WaitForMgmtPort();
    ASSERT_NE(port_, 0);
  }
  // Waits (bounded) until the server closes `fd`.
  static bool WaitClosed(int fd, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
    }
    return false;
  }

  test::TempRoot root_;
  std::string product_log_;
  netmod::NetModuleStartArgs args_{TestCallback, nullptr};
  void* module_ = nullptr;
  netmod::NetModuleStartFn start_ = nullptr;
  netmod::NetModuleStopFn stop_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace nb
