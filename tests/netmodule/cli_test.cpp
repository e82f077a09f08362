// ktfs-cli as admins run it: a separate process against the module loaded in
// this test (see module_fixture.h), checked on its output and exit status.
#include <filesystem>
#include <string>

#include "module_fixture.h"

namespace nb {
namespace {

class CliTest : public ModuleTest {
 protected:
  // Runs ktfs-cli with `args`; returns its exit status and stdout.
  int Cli(const std::string& args, std::string* out, const std::string& password = "tulip-70412") {
    std::string cmd = test::BuiltProgram("netmodule/ktfs-cli") + " -s 127.0.0.1:" + std::to_string(port_) +
                      " -p '" + password + "' " + args + " 2>&1";
    out->clear();
    return test::RunCommand(cmd, out);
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
  EXPECT_NE(out.find("login refused (reason 0)"), std::string::npos) << out;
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

}  // namespace
}  // namespace nb
