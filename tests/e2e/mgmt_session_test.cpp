// A management session against the real service over TCP: the lock-out after
// repeated wrong passwords and its expiry, a policy value set and seen by the
// filter's view after a reload, the product logs listed, sized and
// downloaded, a user account's file reads held to its policies' log folders,
// and a shell command's output, driven through ktfs-cli where an admin would
// use it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/machine_root.h"
#include "common/registry.h"
#include "e2e/mgmt_e2e.h"
#include "netmodule/transport.h"
#include "policy/section.h"

namespace nb {

using policy::OpenPolicySectionReadOnly;
using policy::PolicySection;

using netmod::ArchiveWriter;
using netmod::FolderListing;
using netmod::kLoginUser;
using netmod::kSlotKindText;
using netmod::kWordScope;
using netmod::Md5Hex;
using netmod::MgmtClient;
using netmod::ServiceRequest;
namespace {

// Registry key that holds the admin account's lock-out settings and counters, read and rewritten
// below.
constexpr char kAdminKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts\\admin";

TEST_F(MgmtE2E, SeventhAttemptIsLockedUntilTheLockExpires) {
  uint32_t allowed = 0;
  ASSERT_EQ(RegReadDword(kAdminKey, "AllowedFailTimes", &allowed), 1);
  // The default tree allows 6 failures. The loop makes exactly that many wrong attempts, so the
  // next attempt is the first one refused.
  ASSERT_EQ(allowed, 6u);
  for (uint32_t i = 0; i < allowed; ++i) {
    SCOPED_TRACE(i);
    MgmtClient c;
    // A wrong password is answered 0 (the exchange ran and failed). It is not yet the locked
    // refusal.
    EXPECT_EQ(Login(&c, "admin", "wrong"), 0) << "attempt " << i + 1 << " still gets the exchange";
  }
  uint32_t failed = 0;
  EXPECT_EQ(RegReadDword(kAdminKey, "CurrentFailedTimes", &failed), 1);
  EXPECT_EQ(failed, allowed) << "each wrong answer is counted by the server";
  MgmtClient locked;
  // 2 is the locked refusal, even with the right password.
  EXPECT_EQ(Login(&locked, "admin", test::kFactoryAdminPassword), 2) << "the seventh attempt is locked";
  uint32_t state = 0;
  EXPECT_EQ(RegReadDword(kAdminKey, "AccountState", &state), 1);
  EXPECT_EQ(state, 5u);

  // A lock of zero minutes has expired at the next check.
  ASSERT_EQ(RegWriteDword(kAdminKey, "DisableTime", 0), 1);
  MgmtClient again;
  // With DisableTime at 0, the lock has already run out when this login is checked; the success
  // also resets the failure counter to 0.
  EXPECT_EQ(Login(&again, "admin", test::kFactoryAdminPassword), 1) << again.error();
  EXPECT_EQ(RegReadDword(kAdminKey, "CurrentFailedTimes", &failed), 1);
  EXPECT_EQ(failed, 0u);
}

TEST_F(MgmtE2E, ValueSetIsPublishedAfterReload) {
  std::string out;
  ASSERT_EQ(Cli("get 3203 Global", &out), 0) << out;
  EXPECT_NE(out.find("result=1\n"), std::string::npos) << out;
  // Slot 3 carries the scope and slot 13 the new policy value. The write goes to the registry
  // only, and the next check shows it is not yet published.
  ASSERT_EQ(Cli("request 3203 2=1 3=Global 13=2", &out), 0) << out;
  PolicySection section;
  ASSERT_EQ(OpenPolicySectionReadOnly(&section), 1);
  // The read-only mapping shows the live published set, so the same `section` sees each later
  // reload without being reopened.
  EXPECT_NE(section.set()->global.policy, 2) << "not before a reload";
  ASSERT_EQ(Cli("reload", &out), 0) << out;
  EXPECT_EQ(section.set()->global.policy, 2);
  ASSERT_EQ(Cli("request 3203 2=1 3=Global 13=1", &out), 0) << out;
  // A reload of the one policy also publishes a new set.
  ASSERT_EQ(Cli("reload Global", &out), 0) << out;
  EXPECT_EQ(section.set()->global.policy, 1);
}

TEST_F(MgmtE2E, ProductLogListedSizedAndDownloaded) {
  std::string out;
  ASSERT_EQ(Cli("logs product", &out), 0) << out;
  // One line per file: name, tab, size.
  size_t at = out.find("Product_");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(at, out.find('\n', at) - at);
  std::string name = line.substr(0, line.find('\t'));
  long size = std::atol(line.substr(line.find('\t') + 1).c_str());
  EXPECT_GT(size, 0) << line;
  std::string local = root_.Host("downloaded");
  std::filesystem::create_directories(local);
  ASSERT_EQ(Cli("getlog product log " + name + " " + local, &out), 0) << out;
  std::string got = test::ReadFile(local + "/" + name);
  std::string here = test::ReadFile(root_.Host("opt/NBWSS3/PS/Product_Log/" + name));
  // The service can keep writing its log between the listing and the download, so the download may
  // be longer than the listed size, and it is compared against the start of the file as it is now.
  ASSERT_GE(got.size(), static_cast<size_t>(size));
  EXPECT_EQ(got, here.substr(0, got.size())) << "the downloaded bytes are the file's";
}

TEST_F(MgmtE2E, BadRequestsAreRefusedAndTheConnectionGoesOn) {
  MgmtClient c;
  ASSERT_EQ(Login(&c, "admin", test::kFactoryAdminPassword), 1) << c.error();
  struct Case {
    const char* name;
    uint32_t code;
    std::string scope;
  };
  // 521 characters is one past the 520-character limit for a scope. 9999 is a code with no
  // handler. Both must answer result 0 on a connection that stays open.
  const Case cases[] = {
      {"scope over 520 characters", 3203, std::string(521, 'g')},
      {"a code nobody defines", 9999, "Global"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServiceRequest r(k.code);
    r.SetText(kWordScope, k.scope.c_str());
    // Starts at -7, so a result the server never filled in cannot pass as 0.
    int result = -7;
    ASSERT_EQ(c.Request(&r, &result), 1) << c.error();
    EXPECT_EQ(result, 0);
  }
  // Out-of-range handler indices are logged and skipped.
  for (int32_t h : {11, -1}) {
    ArchiveWriter w;
    w.Int(h);
    ASSERT_EQ(c.Send(w), 1);
  }
  ServiceRequest ok(3203);
  ok.SetText(kWordScope, "Global");
  int result = 0;
  ASSERT_EQ(c.Request(&ok, &result), 1) << c.error();
  EXPECT_EQ(result, 1);
}

// A user account reads (handlers 1, 7, 8) only inside the log folders of
// the policies it manages: the registry database holds every account's
// password digest, which is all a login needs.
TEST_F(MgmtE2E, UserAccountReadsOnlyItsLogFolders) {
  MgmtClient admin;
  ASSERT_EQ(Login(&admin, "admin", test::kFactoryAdminPassword), 1) << admin.error();
  // Creates account "bob": slot 17 holds the MD5 hex digest of its password and slot 18 its
  // comma-terminated list of policies.
  ServiceRequest create(7113);
  create.SetText(kWordScope, "bob");
  create.SetKind(17, kSlotKindText);
  create.SetBlockText(17, Md5Hex("bob-pass").c_str());
  create.SetKind(18, kSlotKindText);
  create.SetBlockText(18, "Global,");
  create.SetWord(13, 6);
  create.SetWord(14, 10);
  int result = 0;
  ASSERT_EQ(admin.Request(&create, &result), 1) << admin.error();
  ASSERT_EQ(result, 1);

  MgmtClient bob;
  ASSERT_EQ(Login(&bob, "bob", "bob-pass", kLoginUser), 1) << bob.error();
  // Asks where Global's log folder is; the answer comes back in slot 17 as a client-side path.
  ServiceRequest where(2010);
  where.SetText(kWordScope, "Global");
  where.SetKind(17, kSlotKindText);
  ASSERT_EQ(bob.Request(&where, &result), 1) << bob.error();
  ASSERT_EQ(result, 1);
  std::string logs = where.BlockText(17);  // client form, ends in '/'
  ASSERT_EQ(logs.back(), '/') << logs;
  // root_.Host maps the client-side absolute path into the temporary machine root.
  ASSERT_TRUE(test::WriteFile(root_.Host(logs + "Mgmt_bob.log"), "bob's line\r\n"));
  ASSERT_TRUE(test::WriteFile(root_.Host("etc/passwd"), "root:x:0:0::/root:/bin/sh\n"));
  namespace fs = std::filesystem;
  // Two links inside the permitted folder: one to the registry database and one to the folder that
  // holds it. Reads through them must still be refused.
  fs::create_symlink(RegistryDbPath(), root_.Host(logs + "registry-link.db"));
  fs::create_symlink(fs::path(RegistryDbPath()).parent_path(), root_.Host(logs + "state-link"));
  std::string up;  // from the log folder back to the root
  // One "../" for each slash after the leading one. For a folder such as "/a/b/c/", "a/b/c/" has 3
  // slashes, which gives "../../../" and leads from the folder back to the root.
  for (char ch : logs.substr(1)) {
    if (ch == '/') up += "../";
  }

  const std::string local = root_.Host("local");
  fs::create_directories(local);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case refused[] = {
      {"the registry database", "/var/lib/nbwss3/registry.db"},
      {"its folder", "/var/lib/nbwss3"},
      {"the same in Windows form", "C:\\var\\lib\\nbwss3\\registry.db"},
      {"/etc/passwd", "/etc/passwd"},
      {"a .. escape", logs + up + "var/lib/nbwss3/registry.db"},
      {"a .. escape to a folder", logs + ".."},
      {"a link inside pointing out", logs + "registry-link.db"},
      {"a linked folder inside", logs + "state-link"},
      {"a file through a linked folder", logs + "state-link/registry.db"},
      {"the root", "/"},
  };
  // `local` must stay empty across every case, so a case that wrote anything makes all later cases
  // fail as well.
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.path);
    double bytes = 0;
    EXPECT_EQ(bob.Size(c.path, &bytes), 0) << "handler 8";
    FolderListing listing;
    EXPECT_EQ(bob.List(c.path, &listing), 0) << "handler 7";
    int64_t got = -1;
    // The download exchange itself succeeds (returns 1); the refusal shows as zero bytes received
    // and nothing written.
    ASSERT_EQ(bob.Download({c.path}, local, &got), 1) << bob.error();
    EXPECT_EQ(got, 0) << "handler 1";
    EXPECT_TRUE(fs::is_empty(local)) << "handler 1";
  }
  FolderListing mounts;
  // The empty path asks for the mount points, which are outside every log folder.
  EXPECT_EQ(bob.List("", &mounts), 0) << "nor the mount points";

  // Its own policy's log folder, in full.
  FolderListing listing;
  ASSERT_EQ(bob.List(logs, &listing), 1) << bob.error();
  EXPECT_NE(std::find(listing.files.begin(), listing.files.end(), "Mgmt_bob.log"),
            listing.files.end());
  double bytes = 0;
  ASSERT_EQ(bob.Size(logs + "Mgmt_bob.log", &bytes), 1) << bob.error();
  // "bob's line\r\n" is 12 bytes: 10 characters plus CR and LF.
  EXPECT_EQ(bytes, 12.0);
  int64_t got = 0;
  ASSERT_EQ(bob.Download({logs + "Mgmt_bob.log"}, local, &got), 1) << bob.error();
  EXPECT_EQ(test::ReadFile(local + "/Mgmt_bob.log"), "bob's line\r\n");
  ASSERT_EQ(bob.Download({logs}, local, &got), 1) << bob.error();
  // The trailing '/' is dropped first, so filename() gives the folder's own name rather than an
  // empty one; the downloaded folder is recreated under `local` with that name.
  const std::string folder =
      local + "/" + fs::path(logs.substr(0, logs.size() - 1)).filename().string();
  EXPECT_EQ(test::ReadFile(folder + "/Mgmt_bob.log"), "bob's line\r\n");
  EXPECT_FALSE(fs::exists(folder + "/registry-link.db")) << "links are not followed";

  // The administrator's reads are not confined.
  EXPECT_EQ(admin.Size("/var/lib/nbwss3/registry.db", &bytes), 1) << admin.error();
}

TEST_F(MgmtE2E, ShellCommandOutputComesBack) {
  std::string out;
  // The arithmetic expansion is done by the server's shell, so finding "shell-42" shows the
  // command ran in a shell and was not just echoed back.
  ASSERT_EQ(Cli("shell 'echo shell-$((40+2))'", &out), 0) << out;
  EXPECT_NE(out.find("shell-42"), std::string::npos) << out;
}

}  // namespace
}  // namespace nb
