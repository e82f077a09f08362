/*
 * Tests how well-known trustee names map to local users and groups, which permission modes the
 * ready-made descriptors give directories created with MakeSecuredDir, and how SetAccessEntry
 * merges into or replaces a POSIX access ACL and its default ACL. The fixture clears the
 * worker-group environment variable before and after each test and resets the name set with
 * SetWorkerGroupName afterwards, so a group chosen in one test cannot reach the next. Checks that
 * depend on host groups such as www-data, backup or nogroup, on running as root, or on filesystem
 * ACL support are skipped or narrowed when the host lacks them.
 */
#include "common/security.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb {
namespace {

// gid of a local group, or -1 when it does not exist here.
long GidOf(const char* name) {
  // getgrnam may return a pointer into static storage that the next lookup overwrites, so the gid
  // is copied out at once.
  const struct group* g = ::getgrnam(name);
  return g == nullptr ? -1 : static_cast<long>(g->gr_gid);
}

class SecurityTest : public ::testing::Test {
 protected:
  // SetUp only clears the variable; TearDown also resets the setter's name, because the first test
  // sets both and either one would change what the worker group resolves to.
  void SetUp() override { ::unsetenv("NBWSS3_WORKER_GROUP"); }
  void TearDown() override {
    ::unsetenv("NBWSS3_WORKER_GROUP");
    SetWorkerGroupName(nullptr);
  }
  // Paths are built as root_.path() followed directly by a bare name, so path() is expected to end
  // in a separator.
  test::TempRoot root_;
};

TEST_F(SecurityTest, WellKnownNamesMapToLocalUsersAndGroups) {
  struct Case {
    const char* name;
    int kind;
    const char* group;  // for groups: the local group they stand for
  } cases[] = {
      {"Administrators", Trustee::kGroup, "root"},
      {"system", Trustee::kUser, nullptr},
      {"everyone", Trustee::kOther, nullptr},
      {"IIS_WPG", Trustee::kGroup, "www-data"},
      {"iis_iusrs", Trustee::kGroup, "www-data"},
      {"users", Trustee::kGroup, "users"},
      {"guests", Trustee::kGroup, "nogroup"},
      {"Backup Operators", Trustee::kGroup, "backup"},
      {"root", Trustee::kUser, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row whose local group is missing on this host is skipped, because there is no gid to
    // compare against.
    if (c.group != nullptr && GidOf(c.group) < 0) continue;  // not on this host
    Trustee t;
    ASSERT_EQ(ResolveTrustee(c.name, &t), 1);
    EXPECT_EQ(t.kind, c.kind);
    if (c.group != nullptr) {
      EXPECT_EQ(static_cast<long>(t.id), GidOf(c.group));
    }
    // Every user row in the table maps to uid 0, so user ids are checked against zero.
    if (c.kind == Trustee::kUser) {
      EXPECT_EQ(t.id, 0u);
    }
  }
  Trustee t;
  // An unknown name resolves to 0, which callers treat as a failed lookup.
  EXPECT_EQ(ResolveTrustee("nb-no-such-trustee", &t), 0);

  // The worker group follows the environment first, then the setter.
  if (GidOf("backup") >= 0 && GidOf("nogroup") >= 0) {
    // With the environment clear, the setter alone decides, so IIS_WPG now resolves to nogroup
    // instead of www-data.
    SetWorkerGroupName("nogroup");
    ASSERT_EQ(ResolveTrustee("IIS_WPG", &t), 1);
    EXPECT_EQ(static_cast<long>(t.id), GidOf("nogroup"));
    ::setenv("NBWSS3_WORKER_GROUP", "backup", 1);
    // Once the variable is set it wins over the setter's name; the upper-case IIS_IUSRS lookup
    // shows that both worker aliases follow the same setting regardless of case.
    ASSERT_EQ(ResolveTrustee("IIS_IUSRS", &t), 1);
    EXPECT_EQ(static_cast<long>(t.id), GidOf("backup"));
  }
  EXPECT_EQ(GroupExists("IIS_WPG"), 1);
  ::setenv("NBWSS3_WORKER_GROUP", "nb-no-such-group", 1);
  // GroupExists gives 1 for a present group and 2 for a missing one, and a worker alias counts as
  // missing when the group it currently stands for is missing.
  EXPECT_EQ(GroupExists("IIS_WPG"), 2);
  EXPECT_EQ(GroupExists("nb-no-such-group-either"), 2);
}

TEST_F(SecurityTest, ReadyMadeDescriptorsOnDirectories) {
  const bool root_user = ::geteuid() == 0;
  const long worker = GidOf("www-data");
  // The same stat buffer is reused for every directory checked below.
  struct stat st {};

  const std::string product = root_.path() + "product";
  ASSERT_EQ(MakeSecuredDir(product + "/", ProductDirSecurity()), 1);
  ASSERT_EQ(::stat(product.c_str(), &st), 0);
  // 0711 lets others pass through the product folder without listing it. The owning group is
  // checked only when running as root, since only then can it be set to gid 0.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  if (root_user) {
    EXPECT_EQ(st.st_gid, 0u);
  }

  const std::string logs = product + "/KTF_Log";
  ASSERT_EQ(MakeSecuredDir(logs, WorkerWritableSecurity(kAccessGenericRead | kAccessGenericWrite, true)), 1);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  if (worker >= 0) {
    // 02770 means setgid, so new entries keep the worker group, plus full access for the owner and
    // the group and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    if (root_user) {
      EXPECT_EQ(static_cast<long>(st.st_gid), worker);
    }
  }

  // No worker group on this system: the group gets nothing, creation works.
  ::setenv("NBWSS3_WORKER_GROUP", "nb-no-such-group", 1);
  const std::string lonely = product + "/lonely";
  ASSERT_EQ(MakeSecuredDir(lonely, WorkerWritableSecurity(kAccessGenericWrite, true)), 1);
  ASSERT_EQ(::stat(lonely.c_str(), &st), 0);
  // With the named worker group missing, the group bits stay clear and only the owner keeps rwx.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A worker-shared file readable by the group.
  ::unsetenv("NBWSS3_WORKER_GROUP");
  const FileSecurity shared = WorkerSharedSecurity(kAccessGenericRead, false);
  if (worker >= 0) {
    // For a file there is no setgid or execute bit: the owner gets rw and the group gets only the
    // requested read.
    EXPECT_EQ(shared.mode, 0640u);
  }

  // Parents are not created.
  EXPECT_EQ(MakeSecuredDir(root_.path() + "a/b/c", ProductDirSecurity()), 0);
}

// Returns the ACL as one comma-separated line with numeric ids, so entries can be matched by gid.
// "?" marks a failed read, and a directory with no default ACL yields an empty string.
std::string AclText(const std::string& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "?";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = text != nullptr ? text : "?";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

TEST_F(SecurityTest, AccessEntriesMergeOrReplaceThePosixAcl) {
  const std::string dir = root_.path() + "acl";
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  {
    // Setting a named-group entry is used as a probe; if it is rejected the test is skipped, since
    // every later check needs extended entries. The named entry it leaves behind is the existing
    // one the merge step must keep.
    acl_t probe = ::acl_from_text("u::rwx,g::r-x,o::---,g:65534:r-x,m::r-x");
    const bool supported = probe != nullptr && ::acl_set_file(dir.c_str(), ACL_TYPE_ACCESS, probe) == 0;
    if (probe != nullptr) ::acl_free(probe);
    if (!supported) GTEST_SKIP() << "no POSIX ACLs on " << dir;
  }
  if (GidOf("backup") < 0 || GidOf("nogroup") < 0) GTEST_SKIP() << "groups missing";
  const std::string backup = std::to_string(GidOf("backup"));
  const std::string nogroup = std::to_string(GidOf("nogroup"));

  // Merge: the existing named entry stays, the new one joins, and an
  // inheritable entry reaches the default list.
  ASSERT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "Backup Operators", kAccessGenericWrite, kAccessGrant,
                           3, true),
            1);
  // Write access on a directory comes out as -wx, so search is granted together with write. The
  // nonzero inheritance argument also copies the entry into the default ACL.
  std::string text = AclText(dir, ACL_TYPE_ACCESS);
  EXPECT_NE(text.find("group:" + nogroup + ":r-x"), std::string::npos) << text;
  EXPECT_NE(text.find("group:" + backup + ":-wx"), std::string::npos) << text;
  EXPECT_NE(AclText(dir, ACL_TYPE_DEFAULT).find("group:" + backup + ":-wx"), std::string::npos);

  // Grant adds bits, deny removes them, revoke drops the entry.
  ASSERT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "Backup Operators", kAccessGenericRead, kAccessGrant, 0, true), 1);
  // Grant ORs read into the existing -wx, giving rwx.
  EXPECT_NE(AclText(dir, ACL_TYPE_ACCESS).find("group:" + backup + ":rwx"), std::string::npos);
  ASSERT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "Backup Operators", kAccessGenericWrite, kAccessDeny, 0, true), 1);
  // Deny clears only the write bit, and read and search stay.
  EXPECT_NE(AclText(dir, ACL_TYPE_ACCESS).find("group:" + backup + ":r-x"), std::string::npos);
  ASSERT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "Backup Operators", 0, kAccessRevoke, 0, true), 1);
  // Revoke removes the named entry entirely, so no text for that gid remains.
  EXPECT_EQ(AclText(dir, ACL_TYPE_ACCESS).find("group:" + backup + ":"), std::string::npos);

  // Without merge the list becomes this one entry: every other entry, the
  // inherited default list included, is gone.
  ASSERT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "Backup Operators", kAccessGenericAll, kAccessSet, 0,
                           false),
            1);
  text = AclText(dir, ACL_TYPE_ACCESS);
  // Replacing the ACL zeroes the owner, owning group and other entries, widens the mask to the new
  // entry's rwx, and removes the default ACL.
  EXPECT_EQ(text, "user::---,group::---,group:" + backup + ":rwx,mask::rwx,other::---");
  EXPECT_EQ(AclText(dir, ACL_TYPE_DEFAULT), "");

  // Re-securing with a ready-made descriptor drops extended entries.
  ASSERT_EQ(MakeSecuredDir(dir, ProductDirSecurity()), 1);
  // The descriptor's mode 0711 replaces the whole ACL, leaving only the three base entries.
  EXPECT_EQ(AclText(dir, ACL_TYPE_ACCESS), "user::rwx,group::--x,other::--x");

  // Objects without access lists here, and audit entries, are accepted.
  EXPECT_EQ(SetAccessEntry("NMB_KTFS", kObjectService, "users", kAccessGenericRead, kAccessGrant, 0, true), 1);
  // A service object and an audit-only request are both answered with 1; only an unknown trustee
  // gives 0.
  EXPECT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "users", 0, kAuditFailure, 0, true), 1);
  EXPECT_EQ(SetAccessEntry(dir.c_str(), kObjectFile, "nb-no-such-trustee", kAccessGenericRead, kAccessGrant,
                           0, true),
            0);
}

}  // namespace
}  // namespace nb
