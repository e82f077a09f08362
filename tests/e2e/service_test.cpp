// The management service as a real daemon in a temporary machine root,
// started and stopped through the service layer.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "common/service_control.h"
#include "policy/policy_tree.h"
#include "policy/section.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb {

using policy::CreatePrivatePolicy;
using policy::OpenPolicySectionReadOnly;
using policy::PolicySection;
namespace {

constexpr const char* kSvc = "NMB_KTFS";
// Registry key that holds NMB_IISDATA_1, the marker that Marker reads.
constexpr const char* kIisData = "SOFTWARE\\Nimbrel\\NBWSS3\\IISDATA";

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::InstallDefaultTree(root_));
    ASSERT_TRUE(test::InstallService(root_));
  }
  void TearDown() override {
    // Only kills the process. Each test that needs a clean stop does it itself, because the order
    // of its log lines is part of what is checked.
    if (pid_t pid = ServiceProcessId(kSvc); pid > 0) ::kill(pid, SIGKILL);
  }

  // Product logs, oldest first (their names carry a sortable time stamp).
  std::vector<std::string> ProductLogs() {
    std::vector<std::string> logs;
    std::error_code ec;
    // The error_code overload makes a missing log folder yield an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(root_.Host("opt/NBWSS3/PS/Product_Log"), ec)) {
      std::string name = e.path().filename().string();
      // rfind(..., 0) == 0 is a prefix test. Product_Attention.log has the same prefix but is left
      // out.
      if (name.rfind("Product_", 0) == 0 && name != "Product_Attention.log") logs.push_back(e.path().string());
    }
    // Full paths in one folder sort by name, and the time stamp in each name makes that order
    // chronological.
    std::sort(logs.begin(), logs.end());
    return logs;
  }
  std::string NewestLog() {
    auto logs = ProductLogs();
    return logs.empty() ? std::string() : test::ReadFile(logs.back());
  }
  uint32_t Marker() {
    // Preset to 99, so a failed read returns a value that is neither marker state checked below.
    uint32_t v = 99;
    EXPECT_EQ(RegReadDword(kIisData, "NMB_IISDATA_1", &v), 1);
    return v;
  }

  test::TempRoot root_;
};

// Positions of `lines` in `text`, asserting each appears after the previous.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Each line is searched from the end of the previous match. For lines {"A","B"} in text "BA",
  // "A" is found and "B" then fails. The function stops at the first missing line, so later lines
  // are not also reported.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << text;
    if (found == std::string::npos) return;
    at = found + l.size();
  }
}

TEST_F(ServiceE2E, PublishesTheSetAndStopsOnlyOnItsOwnControl) {
  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);

  // Another process (this one) maps the published set read-only.
  PolicySection section;
  ASSERT_EQ(OpenPolicySectionReadOnly(&section), 1);
  EXPECT_EQ(section.set()->loaded, 1);
  EXPECT_EQ(section.set()->global.loaded, 1);
  EXPECT_EQ(section.set()->private_count, 0u);

  ServiceStatus st{};
  // The ordinary stop control is refused and the service keeps running; only the control sent by
  // ControlServiceAndWait below stops it.
  EXPECT_EQ(ServiceSendControl(kSvc, SERVICE_CONTROL_STOP, &st), kErrorCannotAcceptControl)
      << "the ordinary stop is refused";
  EXPECT_EQ(st.current_state, SERVICE_RUNNING);
  EXPECT_EQ(Marker(), 0u) << "the marker is 0 while the service runs";

  EXPECT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
  // A clean stop leaves the marker at 1. The next start reads this marker: at 0 it reports an
  // abnormal end, as the later tests check.
  EXPECT_EQ(Marker(), 1u);
  const std::string log = NewestLog();
  // rfind(..., 0) == 0 requires the banner to be at the very start of the newest log.
  EXPECT_EQ(log.rfind("-------------------------------------------\r\n"
                      "\tNimbrel Web Application Firewall System V1.4\r\n"
                      "\t\tProduct Log File\r\n"
                      "-------------------------------------------\r\n",
                      0),
            0u);
  // The default tree ships with marker 0, so the very first start reports an
  // abnormal end; see the next test for the clean case.
  ExpectInOrder(log, {"\tProduct Process Initialization...\r\n",
                      "\tAttention: The product detected an abnormal termination of the process!\r\n",
                      "Policy \"Global\" load successfully.\r\n",
                      "\tProduct initialization is complete, working is begin ...\r\n",
                      "\tUsers to stop services...\r\n", "\tProduct process to exit.\r\n"});
}

TEST_F(ServiceE2E, AbnormalTerminationIsReportedOnlyAfterAKill) {
  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
  ASSERT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
  // Waiting so the next start's log gets a different stamp, so NewestLog reads the new file and
  // not this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a fresh log name stamp

  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
  EXPECT_EQ(NewestLog().find("Attention:"), std::string::npos) << "clean stop before this start";
  pid_t pid = ServiceProcessId(kSvc);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The kill gives the service no chance to write 1, so the marker is still 0 for the next start
  // to find.
  EXPECT_EQ(Marker(), 0u);
  while (ServiceProcessId(kSvc) == pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
  EXPECT_NE(NewestLog().find("\tAttention: The product detected an abnormal termination of the process!\r\n"),
            std::string::npos);
  EXPECT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
}

TEST_F(ServiceE2E, ListedPrivatePolicyIsPublished) {
  // The private policy is registered before the start, so the first publish already includes it.
  ASSERT_EQ(CreatePrivatePolicy("shop_2", ""), 1);
  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
  PolicySection section;
  ASSERT_EQ(OpenPolicySectionReadOnly(&section), 1);
  EXPECT_EQ(section.set()->private_count, 1u);
  EXPECT_STREQ(section.set()->private_key_name, "2");
  EXPECT_EQ(section.set()->private_policy.loaded, 1);
  EXPECT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
  EXPECT_NE(NewestLog().find("Policy \"shop_2\" load successfully."), std::string::npos);
}

TEST_F(ServiceE2E, ProductLogOverItsLimitRollsOver) {
  // A limit of 1 is far below the 1100-plus bytes appended next, so the rotation thread must roll
  // the file over.
  ASSERT_EQ(RegWriteDword("SOFTWARE\\Nimbrel\\NBWSS3", "MaxSinglePrdtLogFileSize", 1), 1);
  ASSERT_EQ(StartServiceAndWait(kSvc, 15000), kServiceDone);
  auto logs = ProductLogs();
  ASSERT_EQ(logs.size(), 1u);
  {
    std::ofstream out(logs[0], std::ios::app | std::ios::binary);
    out << std::string(1100, 'x') << "\r\n";
  }
  // The rotation thread looks every 3 s (wait two rounds: the machine may be
  // busy); the next line after it renamed the
  // log starts the new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  ASSERT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);
  logs = ProductLogs();
  // The original log, renamed, and the new file begun by the first line written after the rename;
  // the stop's lines must land only in the newer one.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(test::ReadFile(logs[0]).find("Users to stop services"), std::string::npos);
  EXPECT_NE(test::ReadFile(logs[1]).find("\tUsers to stop services...\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nb
