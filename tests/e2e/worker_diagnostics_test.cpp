// The web host started as root hands its work to the worker user, as the demo
// installation does. The worker's own faults must leave records in a file the
// worker can write, even when root's debug channel already exists (root's
// file, which the worker cannot append to); a fault in the policy is recorded
// where the service loads it.
#include <pwd.h>
#include <sys/stat.h>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_install.h"
#include "filter_e2e_fixture.h"

namespace nb::e2e {
namespace {

using test::Request;

TEST_F(FilterE2E, TheWorkersFaultsAreRecordedInItsOwnDebugChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) GTEST_SKIP() << "no www-data user";
  const uid_t worker = pw->pw_uid;
  // A real machine's folders: the worker can pass through the root and
  // /dev/shm is open to every user (the policy section's own folder is not).
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(MakeDirs(root_.Host("dev/shm")), 1);
  ASSERT_EQ(::chmod(root_.Host("dev/shm").c_str(), 01777), 0);
  ASSERT_TRUE(test::InstallFilterSite(root_));
  // The three faults: a site whose root is not there and whose filter
  // library is not there either (written past nbsite, which refuses both;
  // the host leaves that site out and serves site 1), and a keyword
  // expression that does not compile.
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(2)), 1);
  ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, std::vector<std::string>{"127.0.0.1:0:"}), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/no-such-site-root"), 1);
  ASSERT_EQ(InstallFilter("2", "Missing_Filter", "/opt/NBWSS3/KTFS/Missing_Filter.so", 0), 1);
  SetMulti(GlobalKey("URL\\ParaURL\\BlackKW"), "Intercept_KW", {"'", "RegExp|(unclosed"});
  Set(GlobalKey("URL\\ParaURL\\BlackKW"), "Intercept_KW_Flag", 1);
  ReportError(1, kReportDebugHeading, nullptr, "root wrote its channel first\r\n");
  StartService();
  ASSERT_TRUE(host_.Start(/*drop=*/true));

  test::HttpReply r = Ask(Request("GET", "/index.html?q=1"));
  EXPECT_EQ(r.status, 200) << r.head;

  // The expression never reaches the worker: the service's load leaves it
  // out and says so in the policy's error log.
  EXPECT_NE(test::WaitForText(ErrorLogName(), "RegExp|(unclosed", 5000).find("expression does not compile"),
            std::string::npos)
      << test::ReadFile(ErrorLogName());
  const std::string own = DebugChannelPathFor(worker);
  for (const char* needle : {"Missing_Filter.so", "no-such-site-root"}) {
    SCOPED_TRACE(needle);
    EXPECT_NE(test::WaitForText(own, needle, 5000).find(needle), std::string::npos)
        << "worker's channel:\n" << test::ReadFile(own) << "\nroot's channel:\n"
        << test::ReadFile(DebugChannelPathFor(0));
  }
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, worker) << "the worker's records are in a file it owns";
  // Nothing root trusts was handed to the worker.
  for (const std::string& dir : {ServiceRunDir(), ServiceStateDir(), ProductLogDir()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(st.st_uid == 0 && (st.st_mode & 022) == 0) << dir;
  }
}

}  // namespace
}  // namespace nb::e2e
