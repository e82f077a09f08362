// Shared machinery of KTF's end-to-end tests: a machine root with the default
// tree and the real management service, the real web host with KTF as its
// filter and wildcard extension, bounded waits for a newly published policy
// set and for block-log lines, and a raw client that can speak from any
// loopback address (127.0.0.0/8), so that address checks see distinct clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "common/service_control.h"
#include "policy/section.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb::e2e {

inline constexpr const char* kSvc = "NMB_KTFS";
inline constexpr const char* kIisData = "SOFTWARE\\Nimbrel\\NBWSS3\\IISDATA";
inline constexpr const char* kGlobal = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";
inline constexpr char kIndex[] = "<html>demo index</html>";
// A text of KTF's block page.
inline constexpr char kBlockPage[] = "Blocking Tips";

inline bool IsBlockPage(const test::HttpReply& r) { return r.body.find(kBlockPage) != std::string::npos; }

// The Global policy's key of a sub-policy ("URL\\ParaURL").
inline std::string GlobalKey(const std::string& sub) { return std::string(kGlobal) + "\\" + sub; }

// One keep-alive IPv4 connection to 127.0.0.1 from the loopback address
// `source`.
class SourcedConnection : public test::HttpConnection {
 public:
  SourcedConnection(uint16_t port, const std::string& source) : HttpConnection(port, false, source) {}
};

class FilterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::InstallDefaultTree(root_));
    ASSERT_TRUE(test::InstallService(root_));
  }
  void TearDown() override {
    EXPECT_TRUE(host_.Stop()) << "the web host did not stop cleanly";
    if (ServiceProcessId(kSvc) > 0) ControlServiceAndWait(kSvc, 5000, 0, 133);
    if (pid_t pid = ServiceProcessId(kSvc); pid > 0) ::kill(pid, SIGKILL);
  }
  void Set(const std::string& key, const char* name, uint32_t v) {
    ASSERT_EQ(RegWriteDword(key, name, v), 1) << key << "\\" << name;
  }
  void SetSz(const std::string& key, const char* name, const std::string& v) {
    ASSERT_EQ(RegWriteString(key, name, v), 1) << key << "\\" << name;
  }
  void SetMulti(const std::string& key, const char* name, const std::vector<std::string>& v) {
    std::string bytes;
    for (const std::string& s : v) bytes += s + '\0';
    bytes += '\0';
    ASSERT_EQ(RegWriteValue(key, name, REG_MULTI_SZ, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              1)
        << key << "\\" << name;
  }
  // Starts the service and waits (bounded) until it has published a new set:
  // the service reports running before its load has finished, and the old
  // set stays readable meanwhile. Each load names the record's error log
  // after its own moment, which tells a new set from the old one.
  void StartService() {
    const std::string before = ErrorLogName();
    ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
    for (int i = 0; i < 1500; ++i) {
      policy::PolicySection section;
      if (policy::OpenPolicySectionReadOnly(&section) == 1 && section.set()->loaded == 1 &&
          section.set()->global.loaded == 1 && ErrorLogName() != before) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the policy set was not published";
  }
  std::string ErrorLogName() {
    policy::PolicySection section;
    if (policy::OpenPolicySectionReadOnly(&section) != 1) return "";
    const char* p = section.set()->global.error_log;
    return std::string(p, strnlen(p, sizeof section.set()->global.error_log));
  }
  void RestartService() {
    ASSERT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
    StartService();
  }
  std::string LogDir() { return root_.Host("opt/NBWSS3/KTFS/Global/KTF_Log/"); }
  std::string AllLogs() {
    std::string all;
    for (const auto& f : test::BlockLogs(LogDir())) all += test::ReadFile(f);
    return all;
  }
  // Waits until the block logs hold `needle` `count` times (the writers are
  // asynchronous); returns the count seen.
  size_t WaitForLines(const std::string& needle, size_t count) {
    size_t seen = 0;
    for (int i = 0; i < 300; ++i) {
      std::string all = AllLogs();
      seen = 0;
      for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++seen;
      if (seen >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
  test::HttpReply Ask(const std::string& request, uint16_t port = 0) {
    test::HttpConnection c(port != 0 ? port : host_.Port());
    EXPECT_TRUE(c.connected());
    c.Send(request);
    return c.Read();
  }

  test::TempRoot root_;
  test::WebHostProcess host_;
};

}  // namespace nb::e2e
