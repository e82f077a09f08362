// Reloads seen from the traffic: the real management service with its
// network module publishes the policy set, the real web host with KTF judges
// requests, ktfs-cli and nbreg are what an operator types. A reload must
// never answer a request with the not-ready page; a reload that does not
// load, or a service killed in the middle of one, leaves the last good
// policy in force.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/filter_e2e_fixture.h"
#include "policy/section.h"

namespace nb {

using policy::OpenPolicySectionReadOnly;
using policy::PolicySection;
using policy::SetGeneration;
namespace {

using e2e::FilterE2E;
using e2e::kGlobal;
using e2e::kIisData;
using e2e::kIndex;
using e2e::kSvc;
using test::HttpConnection;
using test::HttpReply;
using test::Request;

constexpr char kNotReady[] = "Web firewall is not ready";
constexpr char kBlockAll[] = "Web firewall is set to block all requests;";

class ReloadE2E : public FilterE2E {
 protected:
  void SetUp() override {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    FilterE2E::SetUp();
    test::InstallProgram(root_, "service/KTF_MDL.so", "KTF_MDL.so");
    ASSERT_TRUE(test::InstallFilterSite(root_));
  }
  void TearDown() override {
    ::unsetenv("NBWSS3_PUBLISH_HOLD_MS");
    FilterE2E::TearDown();
  }
  // Runs ktfs-cli against the service's module once it listens.
  int Cli(const std::string& args, std::string* out) {
    const uint16_t port = test::WaitForMgmtPort();
    if (port == 0) ADD_FAILURE() << "the management server did not start";
    return test::RunKtfsCli("-s 127.0.0.1:" + std::to_string(port) + " " + args, out);
  }
  int Nbreg(const std::string& args, std::string* out) {
    return test::RunCommand(test::BuiltProgram("tools/nbreg") + " " + args + " 2>&1", out);
  }
  uint32_t Generation() {
    PolicySection s;
    return OpenPolicySectionReadOnly(&s) == 1 ? SetGeneration(*s.set()) : 0;
  }
  // What a clean request gets: "index", "block all", "not ready" or "other".
  std::string Judge() {
    HttpReply r = Ask(Request("GET", "/index.html?a=1"));
    if (r.body.find(kNotReady) != std::string::npos) return "not ready";
    if (r.body.find(kBlockAll) != std::string::npos) return "block all";
    if (r.status == 200 && r.body.find(kIndex) != std::string::npos) return "index";
    return "other: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
  }
};

TEST_F(ReloadE2E, ReloadsUnderLoadNeverAnswerNotReady) {
  StartService();
  ASSERT_TRUE(host_.Start());
  ASSERT_EQ(Judge(), "index");
  std::atomic<int> stop{0};
  std::atomic<int> answered{0}, not_ready{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (stop.load() == 0) {
        HttpConnection c(host_.Port());
        for (int i = 0; i < 50 && stop.load() == 0; ++i) {
          if (!c.Send(Request("GET", "/index.html?a=1"))) break;
          HttpReply r = c.Read(5000);
          if (!r.ok) break;
          ++answered;
          if (r.body.find(kNotReady) != std::string::npos) {
            ++not_ready;
          } else if (r.status != 200 || r.body.find(kIndex) == std::string::npos) {
            ++other;
          }
          if (r.closed) break;
        }
      }
    });
  }
  const uint32_t before = Generation();
  std::string out;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Cli(i % 2 == 0 ? "reload" : "reload Global", &out), 0) << out;
    EXPECT_NE(out.find("result=1"), std::string::npos) << out;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = 1;
  for (auto& c : clients) c.join();
  EXPECT_GE(Generation(), before + 10) << "each reload published a new set";
  EXPECT_GT(answered.load(), 20);
  EXPECT_EQ(not_ready.load(), 0) << "of " << answered.load();
  EXPECT_EQ(other.load(), 0) << "of " << answered.load();
}

TEST_F(ReloadE2E, FailedReloadKeepsTheLastGoodPolicyAndTheCliSaysWhy) {
  Set(kGlobal, "Policy", 2);
  StartService();
  ASSERT_TRUE(host_.Start());
  ASSERT_EQ(Judge(), "block all");

  // An operator's slip on the server: a Flag out of range; a DWORD written
  // again without /t is refused rather than turned into a string.
  std::string out;
  EXPECT_EQ(Nbreg("add 'HKLM\\" + std::string(kGlobal) + "\\ProxyBrowse' /v Flag /d 4", &out), 1)
      << out;
  ASSERT_EQ(Nbreg("add 'HKLM\\" + std::string(kGlobal) + "\\ProxyBrowse' /v Flag /t REG_DWORD /d 7",
                  &out),
            0)
      << out;
  Set(kGlobal, "Policy", 0);
  const uint32_t before = Generation();
  for (const char* cmd : {"reload", "reload Global"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Cli(cmd, &out), 1) << out;
    EXPECT_NE(out.find("result=2"), std::string::npos) << out;
    EXPECT_NE(out.find("reload not applied: "), std::string::npos) << out;
    EXPECT_NE(out.find("ProxyBrowse\\Flag is out of range: 7"), std::string::npos) << out;
    EXPECT_NE(out.find("the last good policy stays in force"), std::string::npos) << out;
    EXPECT_EQ(Generation(), before) << "nothing was published";
    EXPECT_EQ(Judge(), "block all") << "the old policy is in force";
  }

  // Management writes still work; the value is put right and the new policy
  // goes in.
  EXPECT_EQ(Cli("request 3206 3=Global 2=1 13=9 17:text=x", &out), 1) << out;
  EXPECT_NE(out.find("result=0"), std::string::npos) << out;
  EXPECT_EQ(Cli("request 3206 3=Global 2=1 13=0 17:text=x", &out), 0) << out;
  EXPECT_EQ(Cli("reload", &out), 0) << out;
  EXPECT_EQ(Judge(), "index");

  // A list entry the load leaves out does not stop the reload, and the
  // operator is told which one.
  out.clear();
  ASSERT_EQ(Nbreg("add 'HKLM\\" + std::string(kGlobal) + "\\IP\\PriviledgeIP' /v IP /d '10.0.0.1,999.1.1.1,' /f",
                  &out),
            0)
      << out;
  ASSERT_EQ(Nbreg("add 'HKLM\\" + std::string(kGlobal) + "\\IP\\PriviledgeIP' /v Flag /t REG_DWORD /d 1 /f",
                  &out),
            0)
      << out;
  out.clear();
  EXPECT_EQ(Cli("reload", &out), 0) << out;
  EXPECT_NE(out.find("result=1"), std::string::npos) << out;
  EXPECT_NE(out.find("left out: " + std::string(kGlobal)), std::string::npos) << out;
  EXPECT_NE(out.find("IP\\PriviledgeIP\\IP: bad IP address, not loaded: 999.1.1.1"), std::string::npos) << out;
}

TEST_F(ReloadE2E, ServiceKilledMidReloadLeavesTheLastGoodPolicyUntilItsRestart) {
  // The service holds every publish half-way for 3 s: time to kill it there.
  ::setenv("NBWSS3_PUBLISH_HOLD_MS", "3000", 1);
  Set(kGlobal, "Policy", 2);
  StartService();
  ASSERT_TRUE(host_.Start());
  ASSERT_EQ(Judge(), "block all");

  Set(kGlobal, "Policy", 0);
  std::string reload_out;
  std::thread reload([&] { Cli("reload", &reload_out); });
  bool odd = false;
  for (int i = 0; i < 500 && !odd; ++i) {
    odd = Generation() % 2 == 1;
    if (!odd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(odd) << "the reload never started its copy";
  // Dead mid-copy; the stop marker keeps the host's watchdog from starting
  // it again, so the traffic meets the half-written section.
  Set(kIisData, "NMB_IISDATA_1", 1);
  const pid_t pid = ServiceProcessId(kSvc);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  reload.join();
  for (int i = 0; i < 200 && ServiceProcessId(kSvc) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Generation() % 2, 1u) << "the section was left half-written";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Judge(), "block all") << "request " << i;

  // The restart republishes the registry's policy.
  ::unsetenv("NBWSS3_PUBLISH_HOLD_MS");
  StartService();
  EXPECT_EQ(Generation() % 2, 0u);
  std::string judged;
  for (int i = 0; i < 100 && (judged = Judge()) != "index"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(judged, "index");
}

}  // namespace
}  // namespace nb
