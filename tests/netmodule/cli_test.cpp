// ktfs-cli as admins run it: a separate process against the module loaded in
// this test (see module_fixture.h), checked on its output and exit status.
#include <time.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "module_fixture.h"

namespace nb::netmod {
namespace {

class CliTest : public ModuleTest {
 protected:
  // Runs ktfs-cli with `args`; returns its exit status and stdout.
  int Cli(const std::string& args, std::string* out, const std::string& password = test::kFactoryAdminPassword) {
    return test::RunKtfsCli("-s 127.0.0.1:" + std::to_string(port_) + " " + args, out, password);
  }
};

TEST_F(CliTest, RequestWithWordsAndSlots) {
  std::string out;
  ASSERT_EQ(Cli("request 9000 13=41 3=Global 17:text? 18:list? 19:text=hello", &out), 0) << out;
  EXPECT_NE(out.find("result=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("w14=42\n"), std::string::npos) << out;
  EXPECT_NE(out.find("w15=5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s17=account=admin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s18[]=x\ns18[]=y\n"), std::string::npos) << out;

  EXPECT_EQ(Cli("request 1234", &out), 1) << "a refused request fails the run";
  EXPECT_NE(out.find("result=0"), std::string::npos);
  EXPECT_EQ(Cli("request 9000 40=1", &out), 1) << out;
  EXPECT_NE(out.find("bad argument: 40=1"), std::string::npos) << out;
}

TEST_F(CliTest, SeveralServersAndRefusedLogin) {
  std::string out;
  std::string second = " -s 127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(Cli(second + " peer", &out), 0) << out;
  std::string tag = "[127.0.0.1:" + std::to_string(port_) + "] 127.0.0.1\n";
  EXPECT_NE(out.find(tag), std::string::npos) << out;
  EXPECT_NE(out.find(tag, out.find(tag) + 1), std::string::npos) << "once per server: " << out;

  EXPECT_NE(Cli("login", &out, "wrong"), 0);
  EXPECT_NE(out.find("login refused: Username or Password is wrong.\n"), std::string::npos) << out;
  for (const char* bad : {"", "frobnicate", "get 3203", "getlog product log only-a-name"}) {
    EXPECT_EQ(Cli(bad, &out), 2) << "usage: " << bad;
  }
}

TEST_F(CliTest, FilesAndShell) {
  ASSERT_TRUE(test::WriteFile(root_.Host("srv/logs/Mgmt_a.log"), "line one\r\n"));
  std::string out;
  ASSERT_EQ(Cli("ls /srv/logs", &out), 0) << out;
  EXPECT_NE(out.find("Mgmt_a.log\n"), std::string::npos) << out;
  std::string local = root_.Host("local");
  std::filesystem::create_directories(local);
  ASSERT_EQ(Cli("download /srv/logs/Mgmt_a.log " + local, &out), 0) << out;
  EXPECT_EQ(test::ReadFile(local + "/Mgmt_a.log"), "line one\r\n");

  // The test callback does not approve commands (7604), so the shell is refused.
  EXPECT_NE(Cli("shell echo hi", &out), 0);
  EXPECT_NE(out.find("Server refused to execute the command"), std::string::npos) << out;
}

// Refusals are told in the clients' words, and a locked login says until when.
TEST_F(CliTest, LoginRefusalsInWordsAndTheEndOfALock) {
  std::string out;
  const struct {
    const char* args;
    const char* text;
  } cases[] = {
      {"-u nobody login", "login refused: The account does not exist.\n"},
      {"-k user login", "login refused: The account is not of the kind chosen at login.\n"},
      {"-u locked login", "login refused: The account is locked after too many failed logins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Cli(c.args, &out), 1);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("reason"), std::string::npos) << "no bare numbers: " << out;
  }
  const time_t now = std::time(nullptr);
  const size_t at = out.find("Locked until ");
  ASSERT_NE(at, std::string::npos) << out;
  struct tm local {};
  ASSERT_NE(::strptime(out.c_str() + at + 13, "%Y-%m-%d %H:%M:%S.", &local), nullptr) << out;
  local.tm_isdst = -1;
  const time_t until = std::mktime(&local);
  EXPECT_GE(until, now + 595) << out;
  EXPECT_LE(until, now + 605) << out;
}

// A download or getlog of something the server does not send fails the run
// and names it; what did arrive is kept.
TEST_F(CliTest, MissingDownloadsFailTheRun) {
  ASSERT_TRUE(test::WriteFile(root_.Host("srv/logs/Mgmt_a.log"), "line one\r\n"));
  const std::string local = root_.Host("local");
  std::filesystem::create_directories(local);
  std::string out;
  EXPECT_EQ(Cli("download /srv/logs/Mgmt_a.log /srv/logs/Mgmt_nope.log " + local, &out), 1);
  EXPECT_NE(out.find("download: /srv/logs/Mgmt_nope.log: not found"), std::string::npos) << out;
  EXPECT_EQ(test::ReadFile(local + "/Mgmt_a.log"), "line one\r\n");
  EXPECT_EQ(Cli("getlog Global mgmt Mgmt_nope.log " + local, &out), 1);
  EXPECT_NE(out.find("getlog: /srv/logs/Mgmt_nope.log: not found"), std::string::npos) << out;
  EXPECT_EQ(Cli("getlog NoSuchPolicy mgmt Mgmt_a.log " + local, &out), 1);
  EXPECT_NE(out.find("no log folder for NoSuchPolicy"), std::string::npos) << out;

  std::filesystem::remove(local + "/Mgmt_a.log");
  ASSERT_EQ(Cli("getlog Global mgmt Mgmt_a.log " + local, &out), 0) << out;
  EXPECT_EQ(test::ReadFile(local + "/Mgmt_a.log"), "line one\r\n");
  ASSERT_EQ(Cli("download /srv/logs " + local, &out), 0) << out;
  EXPECT_EQ(test::ReadFile(local + "/logs/Mgmt_a.log"), "line one\r\n");
}

// With no port given, ktfs-cli manages this machine's service on the port
// the service publishes under the machine root.
TEST_F(CliTest, PortOfThisMachinesServiceFromTheMachineRoot) {
  ASSERT_NE(port_, kDefaultMgmtPort) << "the module listens on a port of the system's choice";
  std::string out;
  ASSERT_EQ(test::RunKtfsCli("peer", &out), 0) << out;
  EXPECT_EQ(out, "127.0.0.1\n");
  ASSERT_EQ(test::RunKtfsCli("-s 127.0.0.1 peer", &out), 0) << out;
  EXPECT_EQ(out, "127.0.0.1\n");
}

}  // namespace
}  // namespace nb::netmod
