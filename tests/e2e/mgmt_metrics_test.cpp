// The management service's metrics end to end: the real KTFSSvc with
// KTF_MDL.so, logins good and bad and requests through the real management
// client, each counter moving by exactly what was done; the exposition
// checked by promtool when it is installed.
#include <signal.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/metrics_http.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "netmodule/mgmt_client.h"
#include "netmodule/service_request.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb {
namespace {

using netmod::MgmtClient;
using netmod::ServiceRequest;

using Samples = std::map<std::string, double>;

// Each sample line maps to its value, keyed by everything before the last space:
// `nbktfs_logins_total{result="success"} 3` gives the key `nbktfs_logins_total{result="success"}`
// and the value 3. Comment lines starting with '#' and blank lines are skipped, and a repeated key
// keeps its last value.
Samples Parse(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Same service setup as the management fixture, plus a metrics listener on a second port chosen by
// the test.
class ServiceMetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    ASSERT_TRUE(test::InstallDefaultTree(root_));
    ASSERT_TRUE(test::InstallService(root_));
    test::InstallProgram(root_, "service/KTF_MDL.so", "KTF_MDL.so");
    // The listen address is written to the registry before the start, so the service is already
    // configured with it when it comes up.
    metrics_port_ = test::FreePort();
    ASSERT_EQ(RegWriteString(kProductKey, metrics::kValueServiceMetricsListen,
                             "127.0.0.1:" + std::to_string(metrics_port_)),
              1);
    ASSERT_EQ(StartServiceAndWait("NMB_KTFS", 15000), kServiceDone);
    port_ = test::WaitForMgmtPort();
    ASSERT_NE(port_, 0) << "the management server did not start";
  }
  void TearDown() override {
    // If the controlled stop does not finish within 5 s, the process is killed so that the next
    // test does not meet a running service.
    if (ControlServiceAndWait("NMB_KTFS", 5000, 0, 133) != kServiceDone) {
      if (pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
    }
  }
  // Returns an empty string on any failure (no connection, no reply, a status other than 200), so
  // callers can assert on emptiness.
  std::string Scrape() {
    test::HttpConnection c(metrics_port_);
    if (!c.connected()) return "";
    c.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const test::HttpReply r = c.Read(8000);
    return r.ok && r.status == 200 ? r.body : "";
  }
  // Returns 1 on success, otherwise the refusal reason; `reason` starts at -1, so a failure that
  // leaves it unset shows as -1.
  int Login(MgmtClient* c, const std::string& account, const std::string& password) {
    EXPECT_EQ(c->Connect("127.0.0.1", port_, 5000), 1) << c->error();
    int reason = -1;
    // Without the session record (2003): the login exchange alone.
    return c->Login(account, password, netmod::kLoginAdministrator, &reason, false) == 1 ? 1 : reason;
  }

  test::TempRoot root_;
  uint16_t port_ = 0;
  uint16_t metrics_port_ = 0;
};

TEST_F(ServiceMetricsE2E, LoginsRequestsAndReloadsAreCountedExactly) {
  // A baseline taken before any action; every counter below is judged as the difference from it,
  // so whatever the start-up itself counted does not matter.
  const std::string first = Scrape();
  ASSERT_FALSE(first.empty()) << "no metrics on port " << metrics_port_;
  const Samples before = Parse(first);
  EXPECT_EQ(before.at("nbktfs_up"), 1.0);
  // A floor of 1.6e9 seconds checks that the value is a wall-clock epoch time and not an uptime.
  EXPECT_GT(before.at("process_start_time_seconds"), 1.6e9);
  EXPECT_EQ(before.at("nbktfs_policy_loaded"), 1.0);
  EXPECT_GT(before.at("nbktfs_policy_generation"), 0.0);

  // Each login exchange asks the service for the login check (2002), the
  // stored password (2008) and the challenge's digest (2006); a wrong
  // answer is recorded with 2004. An unknown account ends at the check.
  {
    MgmtClient good;
    ASSERT_EQ(Login(&good, "admin", test::kFactoryAdminPassword), 1) << good.error();
    // One request in the 2xxx group after login; it adds to the 2xxx total checked below.
    ServiceRequest name(2001);
    name.SetKind(17, netmod::kSlotKindText);
    int result = 0;
    ASSERT_EQ(good.Request(&name, &result), 1) << good.error();
    EXPECT_EQ(result, 1);
    // Reload every policy (applied), then one that is not in the set
    // (failed).
    ServiceRequest all(7502);
    all.SetText(netmod::kWordScope, "Global");
    ASSERT_EQ(good.Request(&all, &result), 1) << good.error();
    EXPECT_EQ(result, 1);
    // The failed reload is issued after the applied one, so it is what the last-reload gauges
    // describe afterwards.
    ServiceRequest none(3201);
    none.SetText(netmod::kWordScope, "NoSuchPolicy");
    ASSERT_EQ(good.Request(&none, &result), 1) << good.error();
    EXPECT_EQ(result, 0);
  }
  {
    MgmtClient bad;
    EXPECT_EQ(Login(&bad, "admin", "not-the-password"), 0);
  }
  {
    MgmtClient nobody;
    // The reason given for an account that does not exist; it is counted below as no_account.
    EXPECT_EQ(Login(&nobody, "nobody", "whatever"), 4);
  }
  const std::string text = Scrape();
  const Samples after = Parse(text);
  // A series that is missing counts as 0 on either side, so a labelled counter that first appears
  // after these actions still shows its full count.
  auto delta = [&](const std::string& key) {
    const auto a = after.find(key);
    const auto b = before.find(key);
    return (a == after.end() ? 0.0 : a->second) - (b == before.end() ? 0.0 : b->second);
  };
  EXPECT_EQ(delta("nbktfs_logins_total{result=\"success\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_logins_total{result=\"wrong_password\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_logins_total{result=\"no_account\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_logins_total{result=\"locked\"}"), 0.0) << text;
  // 2xxx: 3 (good login) + 1 (2001) + 4 (bad login) + 1 (unknown account).
  EXPECT_EQ(delta("nbktfs_requests_total{group=\"2xxx\",result=\"done\"}"), 9.0) << text;
  EXPECT_EQ(delta("nbktfs_requests_total{group=\"7xxx\",result=\"done\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_requests_total{group=\"3xxx\",result=\"failed\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_policy_reloads_total{result=\"applied\"}"), 1.0) << text;
  EXPECT_EQ(delta("nbktfs_policy_reloads_total{result=\"failed\"}"), 1.0) << text;
  // 0 because the last reload was the failed 3201, not the applied 7502.
  EXPECT_EQ(after.at("nbktfs_last_reload_success"), 0.0) << text;
  EXPECT_GT(after.at("nbktfs_last_reload_timestamp_seconds"), 1.6e9) << text;
  // The reload published a new set.
  EXPECT_GT(after.at("nbktfs_policy_generation"), before.at("nbktfs_policy_generation")) << text;

  std::string where;
  // Only the exposition format depends on promtool; the counters above are checked whether it is
  // present or not.
  if (test::RunCommand("command -v promtool", &where) != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/test installs it): "
                    "the counters were checked, the exposition's format was not";
  }
  ASSERT_TRUE(test::WriteFile(root_.Host("service.prom"), text));
  std::string out;
  EXPECT_EQ(test::RunCommand("promtool check metrics < " + root_.Host("service.prom") + " 2>&1", &out), 0)
      << out << "\n" << text;
}

}  // namespace
}  // namespace nb
