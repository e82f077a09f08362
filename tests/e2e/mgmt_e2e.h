// The real management service (KTFSSvc with KTF_MDL.so beside it) installed in
// a temporary machine root and listening on 127.0.0.1 on a port it picks.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/service_control.h"
#include "netmodule/mgmt_client.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb {

class MgmtE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    ASSERT_TRUE(test::InstallDefaultTree(root_));
    ASSERT_TRUE(test::InstallService(root_));
    test::InstallProgram(root_, "service/KTF_MDL.so", "KTF_MDL.so");
    ASSERT_EQ(StartServiceAndWait("NMB_KTFS", 15000), kServiceDone)
        << "debug channel:\n" << test::ReadFile(DebugChannelPath());
    port_ = test::WaitForMgmtPort();
    ASSERT_NE(port_, 0) << "the management server did not start";
  }
  void TearDown() override {
    if (ControlServiceAndWait("NMB_KTFS", 5000, 0, 133) != kServiceDone) {
      if (pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
    }
  }

  // Logs in from `source` (any 127.0.0.0/8 address); returns the login
  // result (1, or the refusal reason).
  int Login(netmod::MgmtClient* c, const std::string& account, const std::string& password,
            int32_t kind = netmod::kLoginAdministrator, const std::string& source = "127.0.0.1") {
    EXPECT_EQ(c->Connect("127.0.0.1", port_, 5000, source), 1) << c->error();
    int reason = -1;
    return c->Login(account, password, kind, &reason) == 1 ? 1 : reason;
  }

  // Runs ktfs-cli against the service; exit status, output in *out.
  int Cli(const std::string& args, std::string* out, const std::string& password = test::kFactoryAdminPassword) {
    return test::RunKtfsCli("-s 127.0.0.1:" + std::to_string(port_) + " " + args, out, password);
  }

  test::TempRoot root_;
  uint16_t port_ = 0;
};

}  // namespace nb
