// Setup and Uninstall end to end, through their unattended mode, each in a
// temporary machine root: the built programs install and remove the product,
// and the web host serves a site through the configuration Setup wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_install.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "policy/policy_table.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb {

using policy::kDefaultAdminPswDigest;
namespace {

// Product tree that Setup writes; Uninstall keeps it unless given --purge.
constexpr char kProduct[] = "SOFTWARE\\Nimbrel\\NBWSS3";
// Registration key Setup writes and every completed Uninstall removes.
constexpr char kRegistration[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NB-KTFS";
constexpr char kAdmin[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts\\admin";
constexpr char kKtf[] = "/opt/NBWSS3/KTFS/KTF.so";

// lstat, so a dangling symlink still counts as existing.
bool Exists(const std::string& host) {
  struct stat s {};
  return ::lstat(host.c_str(), &s) == 0;
}

std::string Str(const std::string& key, const char* name) {
  std::string v;
  return RegReadString(key, name, &v) == 1 ? v : "<missing>";
}

class SetupE2E : public ::testing::Test {
 protected:
  // Stops the web host first, then the service: it is asked to stop with a 5000 ms wait, and a
  // process that is still there is killed, so a test that fails midway leaves no running service
  // behind.
  void TearDown() override {
    host_.Stop();
    if (ServiceProcessId("NMB_KTFS") > 0) ControlServiceAndWait("NMB_KTFS", 5000, 0, 133);
    if (pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
  }
  // Runs Setup or Uninstall with arguments; the exit status, output in `out_`.
  int Run(const std::string& program, const std::string& args) {
    out_.clear();
    // 2>&1 puts the programs' error messages into out_ as well, where the tests look for them.
    const int rc = test::RunCommand(test::BuiltProgram("setup/" + program) + " " + args + " 2>&1", &out_);
    return rc;
  }
  // Every run is unattended, so all prompts appear in out_ with their answers taken from the
  // arguments.
  int Setup(const std::string& args) { return Run("Setup", "--unattended " + args); }
  void InstallNew() {
    ASSERT_EQ(Setup("--mode new --replace-all"), 0) << out_;
    ASSERT_NE(out_.find("Install finished"), std::string::npos) << out_;
  }
  // The install directory goes once Uninstall has exited: wait (bounded).
  bool InstallDirGone() {
    // At most 500 polls of 20 ms, about 10 s.
    for (int i = 0; i < 500; ++i) {
      if (!Exists(root_.Host("opt/NBWSS3"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::TempRoot root_;
  test::WebHostProcess host_;
  std::string out_;
};

TEST_F(SetupE2E, NewInstallationOnAnEmptyRootProtectsTheSite) {
  ASSERT_EQ(Setup("--mode new --replace-all --start-service"), 0) << out_;
  for (const char* text : {"licence page", "Estimating Installation Size...", "Installing...",
                           "[100%] secure the install directory", "Install finished,start product service or not?",
                           "Product service starts successfully", "the product's web host has been installed"}) {
    EXPECT_NE(out_.find(text), std::string::npos) << text << "\n" << out_;
  }
  // Files.
  for (const char* f : {"KTFSSvc", "KTF_MDL.so", "Uninstall", "EULA.txt", "NBKTF.hiv", "NBKTFTmplt.hiv",
                        "KTFS/KTF.so", "PS/Product_Log", "usr/lib/nbwss3/system/nbwebhost",
                        "usr/lib/nbwss3/system/nbiisreset", "var/www/html/index.html"}) {
    // usr/ and var/ paths are relative to the machine root; every other file lives under the
    // install directory.
    const std::string rel = std::string(f).rfind("usr/", 0) == 0 || std::string(f).rfind("var/", 0) == 0
                                ? std::string(f)
                                : "opt/NBWSS3/" + std::string(f);
    EXPECT_TRUE(Exists(root_.Host(rel))) << rel;
  }
  struct stat hive {};
  ASSERT_EQ(::stat(root_.Host("opt/NBWSS3/NBKTF.hiv").c_str(), &hive), 0);
  // The hive must be readable by its owner only.
  EXPECT_EQ(hive.st_mode & 0777, 0600u) << "the hive holds password digests";
  // Registry tree, password, registration.
  EXPECT_EQ(Str(kProduct, "NBKTF_InstallPath"), "/opt/NBWSS3/");
  EXPECT_EQ(RegKeyExists(std::string(kProduct) + "\\Global"), 1);
  EXPECT_EQ(Str(kAdmin, "PSW"), kDefaultAdminPswDigest);
  EXPECT_EQ(Str(kRegistration, "DisplayName"), "Nimbrel Web Application Firewall System V1.4");
  EXPECT_EQ(Str(kRegistration, "UninstallString"), "/opt/NBWSS3/Uninstall");
  EXPECT_EQ(Str(kRegistration, "DisplayVersion"), "1.4");
  // Only the length is checked, 8 characters, not the date itself.
  EXPECT_EQ(Str(kRegistration, "InstallDate").size(), 8u);
  uint32_t size_kb = 0;
  struct stat tmpl {};
  ASSERT_EQ(::stat(root_.Host("opt/NBWSS3/NBKTFTmplt.hiv").c_str(), &tmpl), 0);
  ASSERT_EQ(RegReadDword(kRegistration, "EstimatedSize", &size_kb), 1);
  // The estimate is the template hive's size in whole KB, truncated: a 10 000-byte hive gives 9.
  EXPECT_EQ(size_kb, static_cast<uint32_t>(tmpl.st_size / 1024));
  // Service.
  ServiceConfig config;
  ASSERT_EQ(ServiceQueryConfig("NMB_KTFS", &config), 1);
  EXPECT_EQ(config.image_path, "/opt/NBWSS3/KTFSSvc");
  EXPECT_EQ(config.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(config.display_name, "Web Application Firewall System");
  ServiceStatus status{};
  ASSERT_EQ(ServiceQueryStatus("NMB_KTFS", &status), 1);
  // --start-service leaves the service running when Setup exits.
  EXPECT_EQ(status.current_state, SERVICE_RUNNING);
  // Web host configuration.
  std::string order;
  ASSERT_EQ(MbGetString("/LM/W3SVC/Filters", kMdFilterLoadOrder, &order), 1);
  EXPECT_EQ(order, "Nimbrel_KTFS,");
  std::vector<std::string> maps;
  ASSERT_EQ(MbGetMultiSz(kMbW3svc, kMdScriptMaps, &maps), 1);
  EXPECT_EQ(maps, std::vector<std::string>{std::string("*,") + kKtf + ",1,All"});
  ASSERT_EQ(MbGetMultiSz(kMbW3svc, kMdWebSvcExtRestrictionList, &maps), 1);
  EXPECT_EQ(maps.size(), 1u);

  // The demo's site behind the installed configuration: a clean request
  // passes, a quote in the query is blocked.
  ASSERT_TRUE(test::WriteFile(root_.Host("www/index.html"), "<html>demo index</html>"));
  ASSERT_EQ(test::RunCommand(root_.Host("usr/lib/nbwss3/system/nbsite") +
                             " change 1 --root /www --binding 127.0.0.1:0: >/dev/null"),
            0);
  ASSERT_TRUE(host_.Start());
  test::HttpReply blocked;
  // Up to 300 tries of 50 ms, about 15 s, while the reply still says "not ready".
  for (int i = 0; i < 300; ++i) {  // until the service has published its policies
    test::HttpConnection c(host_.Port());
    c.Send(test::Request("GET", "/index.html?id=1'"));
    blocked = c.Read();
    if (blocked.body.find("not ready") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(blocked.body.find("parameter part of the URL contains illegal"), std::string::npos) << blocked.body;
  test::HttpConnection clean(host_.Port());
  clean.Send(test::Request("GET", "/index.html"));
  // The clean request reaches the file written above, unchanged.
  EXPECT_EQ(clean.Read().body, "<html>demo index</html>");
}

TEST_F(SetupE2E, UpgradeKeepsTheConfigurationAndReplacesOnlyTheTemplate) {
  InstallNew();
  const std::string global = std::string(kProduct) + "\\Global";
  const std::string tmpl = std::string(kProduct) + "\\Template";
  ASSERT_EQ(RegWriteDword(global, "MaxSingleKTFLogFileSize", 7), 1);
  ASSERT_EQ(RegWriteDword(tmpl, "MaxSingleKTFLogFileSize", 7), 1);
  ASSERT_EQ(RegCreateKey(std::string(kProduct) + "\\Accounts\\alice"), 1);
  ASSERT_EQ(RegWriteString(kAdmin, "PSW", "0123456789abcdef0123456789abcdef"), 1);
  // A changed file is kept without --replace-all.
  ASSERT_TRUE(test::WriteFile(root_.Host("opt/NBWSS3/EULA.txt"), "mine"));

  // An upgrade without --replace-all asks about the changed file and keeps it.
  ASSERT_EQ(Setup("--mode upgrade"), 0) << out_;
  EXPECT_NE(out_.find("Upgrade/Repair"), std::string::npos) << out_;
  EXPECT_NE(out_.find("already exist,delete it or not?"), std::string::npos) << out_;
  uint32_t flag = 0;
  ASSERT_EQ(RegReadDword(global, "MaxSingleKTFLogFileSize", &flag), 1);
  EXPECT_EQ(flag, 7u);
  ASSERT_EQ(RegReadDword(tmpl, "MaxSingleKTFLogFileSize", &flag), 1);
  // Global keeps the user's value, while Template is reloaded from the hive.
  EXPECT_NE(flag, 7u) << "the Template tree comes from the hive";
  EXPECT_EQ(RegKeyExists(std::string(kProduct) + "\\Accounts\\alice"), 1);
  EXPECT_EQ(Str(kAdmin, "PSW"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(test::ReadFile(root_.Host("opt/NBWSS3/EULA.txt")), "mine");
  // Registered once however often Setup runs.
  std::string order;
  ASSERT_EQ(MbGetString("/LM/W3SVC/Filters", kMdFilterLoadOrder, &order), 1);
  // The second registration blanks the first entry and appends one, as in the metabase routine
  // tests.
  EXPECT_EQ(order, ",Nimbrel_KTFS,");
  std::vector<std::string> maps;
  ASSERT_EQ(MbGetMultiSz(kMbW3svc, kMdWebSvcExtRestrictionList, &maps), 1);
  EXPECT_EQ(maps.size(), 1u);
}

TEST_F(SetupE2E, NewInstallationOverAnExistingOneReplacesTheTree) {
  InstallNew();
  const std::string global = std::string(kProduct) + "\\Global";
  ASSERT_EQ(RegWriteDword(global, "MaxSingleKTFLogFileSize", 7), 1);
  ASSERT_EQ(RegCreateKey(std::string(kProduct) + "\\Accounts\\alice"), 1);
  ASSERT_EQ(RegWriteString(kAdmin, "PSW", "0123456789abcdef0123456789abcdef"), 1);
  ASSERT_TRUE(test::WriteFile(root_.Host("opt/NBWSS3/EULA.txt"), "mine"));

  // --replace-all over an existing tree resets Global, drops added accounts, restores the default
  // password digest and replaces the changed file.
  ASSERT_EQ(Setup("--mode new --replace-all"), 0) << out_;
  uint32_t flag = 0;
  ASSERT_EQ(RegReadDword(global, "MaxSingleKTFLogFileSize", &flag), 1);
  EXPECT_NE(flag, 7u);
  EXPECT_EQ(RegKeyExists(std::string(kProduct) + "\\Accounts\\alice"), 2);
  EXPECT_EQ(Str(kAdmin, "PSW"), kDefaultAdminPswDigest);
  EXPECT_NE(test::ReadFile(root_.Host("opt/NBWSS3/EULA.txt")), "mine");
  EXPECT_NE(out_.find("Service NMB_KTFS already exist,replace it or not?"), std::string::npos) << out_;
}

TEST_F(SetupE2E, OneSetupAtATime) {
  // The lock another Setup holds while it runs.
  ASSERT_EQ(MakeDirs(root_.Host("run/nbwss3")), 1);
  // Same lock file a running Setup uses; holding an exclusive non-blocking flock here makes this
  // test look like that other session.
  const int fd = ::open(root_.Host("run/nbwss3/NimbrelSetupMutex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Setup exits 1 before creating the install directory.
  EXPECT_EQ(Setup("--mode new"), 1);
  EXPECT_NE(out_.find("There is a session running the same program."), std::string::npos) << out_;
  EXPECT_FALSE(Exists(root_.Host("opt/NBWSS3")));
  ::close(fd);
  // Closing fd releases the lock, and the next install succeeds.
  InstallNew();
}

TEST_F(SetupE2E, InstallPathOf64BytesIsAcceptedAnd65Refused) {
  // "/" plus 63 characters is 64 bytes, the longest path accepted; p65 is one byte over.
  const std::string p64 = "/" + std::string(63, 'p');
  const std::string p65 = "/" + std::string(64, 'p');
  EXPECT_EQ(Setup("--mode new --path " + p65), 1);
  EXPECT_NE(out_.find("The length of install path is over 64 bytes"), std::string::npos) << out_;
  // The refusal comes before anything is written: no directory and no product key.
  EXPECT_FALSE(Exists(root_.Host(p65)));
  EXPECT_EQ(RegKeyExists(kProduct), 2);
  EXPECT_EQ(Setup("--mode new --path " + p64), 0) << out_;
  EXPECT_NE(out_.find("Install path is not exist,create it ?"), std::string::npos) << out_;
  EXPECT_TRUE(Exists(root_.Host(p64 + "/NBWSS3/KTFS/KTF.so")));
  // The product directory is appended to the chosen path, and the filter's image path follows it.
  EXPECT_EQ(Str(kProduct, "NBKTF_InstallPath"), p64 + "/NBWSS3/");
  std::string order;
  ASSERT_EQ(MbGetString("/LM/W3SVC/Filters/Nimbrel_KTFS", kMdFilterImagePath, &order), 1);
  EXPECT_EQ(order, p64 + "/NBWSS3/KTFS/KTF.so");
}

TEST_F(SetupE2E, AProtectedPolicyStopsSetupAndUninstall) {
  InstallNew();
  ASSERT_EQ(RegWriteDword(std::string(kProduct) + "\\Global", "IISCfgProtect", 1), 1);
  // Setup exits 1 and stops before "Installing...".
  EXPECT_EQ(Setup("--mode new --replace-all"), 1);
  EXPECT_NE(out_.find("Site:Global has Enable \"IIS Config Protection\" Policy"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Installing..."), std::string::npos) << out_;
  EXPECT_EQ(Run("Uninstall", "--unattended --purge"), 1);
  EXPECT_NE(out_.find("Site:Global has Enable"), std::string::npos) << out_;
  // The refusal comes before the step that asks for the web host to be stopped.
  EXPECT_EQ(out_.find("IIS must be stop running"), std::string::npos) << "stopped before the removal";
  // Service, registration, files and load order are all as the install left them.
  EXPECT_EQ(ServiceExists("NMB_KTFS"), 1);
  EXPECT_EQ(RegKeyExists(kRegistration), 1);
  EXPECT_TRUE(Exists(root_.Host("opt/NBWSS3/KTFSSvc")));
  std::string order;
  ASSERT_EQ(MbGetString("/LM/W3SVC/Filters", kMdFilterLoadOrder, &order), 1);
  EXPECT_EQ(order, "Nimbrel_KTFS,");
}

TEST_F(SetupE2E, UninstallKeepsTheTreeAndRemovesTheFolderOnlyAfterItHasExited) {
  ASSERT_EQ(Setup("--mode new --replace-all --start-service"), 0) << out_;
  // Uninstall holds its exit until the test closes the gate.
  int gate[2];
  // The read end's descriptor number goes to Uninstall through the environment.
  ASSERT_EQ(::pipe(gate), 0);
  const std::string cmd = "NBWSS3_TEST_EXIT_GATE=" + std::to_string(gate[0]) + " " +
                          test::BuiltProgram("setup/Uninstall") + " --unattended > " + root_.Host("uninstall.out") + " 2>&1";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes the write end, so only the parent holds it, and closing it later is what
  // opens the gate.
  if (pid == 0) {
    ::close(gate[1]);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  // Waits up to 30000 ms for that line in the redirected output file.
  const std::string out = test::WaitForText(root_.Host("uninstall.out"), "is removed once Uninstall has exited", 30000);
  ASSERT_NE(out.find("卸载完毕!"), std::string::npos) << out;
  EXPECT_NE(out.find("是否完全卸载产品?"), std::string::npos) << out;
  // Uninstall still runs: its folder is still there.
  EXPECT_TRUE(Exists(root_.Host("opt/NBWSS3/Uninstall")));
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Uninstall must exit normally with status 0 once the gate is closed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_TRUE(InstallDirGone());
  // The configuration stays for a later upgrade; everything else is gone.
  EXPECT_EQ(RegKeyExists(kProduct), 1);
  EXPECT_EQ(RegKeyExists(kRegistration), 2);
  EXPECT_EQ(ServiceExists("NMB_KTFS"), 2);
  EXPECT_EQ(ServiceProcessId("NMB_KTFS"), 0);
  std::string order;
  ASSERT_EQ(MbGetString("/LM/W3SVC/Filters", kMdFilterLoadOrder, &order), 1);
  // Removal leaves the blanked comma in the load order; the script-map list stays present but
  // empty.
  EXPECT_EQ(order, ",") << "what is left of the load order stays";
  std::vector<std::string> maps;
  ASSERT_EQ(MbGetMultiSz(kMbW3svc, kMdScriptMaps, &maps), 1);
  EXPECT_TRUE(maps.empty());
  // The web host itself stays, as a web server does.
  EXPECT_TRUE(Exists(root_.Host("usr/lib/nbwss3/system/nbwebhost")));

  // A later Setup finds the kept configuration: upgrade/repair.
  ASSERT_EQ(Setup(""), 0) << out_;
  EXPECT_NE(out_.find("Upgrade/Repair"), std::string::npos) << out_;
}

TEST_F(SetupE2E, UninstallWithPurgeRemovesTheTree) {
  InstallNew();
  ASSERT_EQ(Run("Uninstall", "--unattended --purge"), 0) << out_;
  EXPECT_TRUE(InstallDirGone());
  EXPECT_EQ(RegKeyExists(kProduct), 2);
  EXPECT_EQ(RegKeyExists(kRegistration), 2);
  // Nothing left to remove.
  EXPECT_EQ(Run("Uninstall", "--unattended"), 1);
  EXPECT_NE(out_.find("此计算机上未安装本产品,无需卸载!"), std::string::npos) << out_;
}

TEST_F(SetupE2E, ASecondUninstallCompletesARemovalThatFailedPartWay) {
  InstallNew();
  // What a removal that failed after deleting the service leaves: the filter
  // and the service gone, the rest still there.
  ASSERT_EQ(RemoveFilter(nullptr, kKtfsFilterName), 1);
  ASSERT_EQ(SetWildcardExtension(nullptr, false, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 1);
  ASSERT_EQ(StopAndDeleteService("NMB_KTFS", 5000, 133), kServiceDone);
  ASSERT_EQ(::unlink(root_.Host("opt/NBWSS3/KTFS/KTF.so").c_str()), 0);
  ASSERT_EQ(Run("Uninstall", "--unattended --purge"), 0) << out_;
  EXPECT_TRUE(InstallDirGone());
  EXPECT_EQ(RegKeyExists(kProduct), 2);
  EXPECT_EQ(RegKeyExists(kRegistration), 2);
}

TEST_F(SetupE2E, SystemdUnitsWhereSystemdIsTheInit) {
  // The run/systemd/system directory under the root makes Setup write systemd units.
  ASSERT_EQ(MakeDirs(root_.Host("run/systemd/system")), 1);
  InstallNew();
  const std::string svc = test::ReadFile(root_.Host("etc/systemd/system/NMB_KTFS.service"));
  const std::string web = test::ReadFile(root_.Host("etc/systemd/system/nbwebhost.service"));
  EXPECT_NE(svc.find("Restart=on-failure"), std::string::npos) << svc;
  EXPECT_NE(web.find("Restart=on-failure"), std::string::npos) << web;
  // The web host unit starts through nbiisreset /start and is linked into multi-user.target.wants.
  EXPECT_NE(web.find("usr/lib/nbwss3/system/nbiisreset /start"), std::string::npos) << web;
  EXPECT_TRUE(Exists(root_.Host("etc/systemd/system/multi-user.target.wants/nbwebhost.service")));
  // Even without --purge, Uninstall removes both units and the service's link.
  ASSERT_EQ(Run("Uninstall", "--unattended"), 0) << out_;
  EXPECT_FALSE(Exists(root_.Host("etc/systemd/system/NMB_KTFS.service")));
  EXPECT_FALSE(Exists(root_.Host("etc/systemd/system/nbwebhost.service")));
  EXPECT_FALSE(Exists(root_.Host("etc/systemd/system/multi-user.target.wants/NMB_KTFS.service")));
}

}  // namespace
}  // namespace nb
