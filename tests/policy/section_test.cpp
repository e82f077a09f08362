// The shared policy section: created or reopened by the service, mapped
// whole read-write; mapped read-only by readers in other processes.
#include "policy/section.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/security.h"
#include "support/temp_root.h"

namespace nb::policy {
namespace {

class SectionTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SectionTest, CreatesDirectoryAndFileWithSizeAndModes) {
  PolicySection s;
  ASSERT_EQ(OpenOrCreatePolicySection(&s), 1);
  EXPECT_EQ(SectionDir(), root_.Host("dev/shm/Nimbrel_Internal_PNS"));
  const std::string path = SectionPath(kPolicySectionName);
  EXPECT_EQ(std::filesystem::file_size(path), kPolicySectionSize);
  EXPECT_EQ(ModeOf(SectionDir()), 0750u);
  EXPECT_EQ(ModeOf(path), 0640u);
  Trustee worker;
  if (::geteuid() == 0 && ResolveTrustee(kTrusteeIisIusrs, &worker) &&
      worker.kind == Trustee::kGroup) {
    // Root gives both to the worker group so worker processes can read.
    for (const std::string& p : {SectionDir(), path}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << p;
      EXPECT_EQ(st.st_gid, worker.id) << p;
    }
  }
  EXPECT_EQ(s.map.size(), kPolicySectionSize);
  EXPECT_NE(s.addendum(), nullptr);
  EXPECT_TRUE(s.writable);
  EXPECT_EQ(s.set()->loaded, 0);
  // The filter's state section is not the service's to create.
  EXPECT_FALSE(std::filesystem::exists(SectionPath(kStateSectionName)));
}

TEST_F(SectionTest, ReopenKeepsContentAndFixesAWrongSize) {
  {
    PolicySection s;
    ASSERT_EQ(OpenOrCreatePolicySection(&s), 1);
    s.set()->block_private_policy = 7;
    std::memcpy(s.set()->private_key_name, "3", 2);
  }
  {
    PolicySection s;
    ASSERT_EQ(OpenOrCreatePolicySection(&s), 1);
    EXPECT_EQ(s.set()->block_private_policy, 7) << "a restart reopens the existing section";
    EXPECT_STREQ(s.set()->private_key_name, "3");
  }
  std::filesystem::resize_file(SectionPath(kPolicySectionName), 100);
  PolicySection s;
  ASSERT_EQ(OpenOrCreatePolicySection(&s), 1);
  EXPECT_EQ(std::filesystem::file_size(SectionPath(kPolicySectionName)), kPolicySectionSize);
  EXPECT_EQ(s.set()->generation, 0u);  // readable to its last word
  EXPECT_EQ(s.addendum()->size, 0u);
}

TEST_F(SectionTest, ReadOnlyOpenNeedsAWholeSection) {
  PolicySection r;
  EXPECT_EQ(OpenPolicySectionReadOnly(&r), 0) << "missing";
  ASSERT_TRUE(test::WriteFile(SectionPath(kPolicySectionName), std::string(1000, '\0')));
  EXPECT_EQ(OpenPolicySectionReadOnly(&r), 0) << "shorter than the set";
  EXPECT_FALSE(r);
  // A section an older service wrote holds the set alone: it maps, without
  // an addendum.
  std::filesystem::resize_file(SectionPath(kPolicySectionName), kPolicySetSize);
  ASSERT_EQ(OpenPolicySectionReadOnly(&r), 1);
  EXPECT_EQ(r.map.size(), kPolicySetSize);
  EXPECT_EQ(r.addendum(), nullptr);
  std::filesystem::resize_file(SectionPath(kPolicySectionName), kPolicySectionSize);
  PolicySection whole;
  ASSERT_EQ(OpenPolicySectionReadOnly(&whole), 1);
  EXPECT_NE(whole.addendum(), nullptr);
  EXPECT_EQ(AddendumPresent(*whole.addendum()), 0);  // zeros: nobody wrote it
}

TEST_F(SectionTest, AnotherProcessSeesWritesAndCannotWrite) {
  PolicySection w;
  ASSERT_EQ(OpenOrCreatePolicySection(&w), 1);
  PolicySet* set = w.set();
  set->global.policy = 2;
  std::memcpy(set->global.key_name, "Global", 7);
  set->loaded = 1;

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    PolicySection r;
    if (OpenPolicySectionReadOnly(&r) != 1) ::_exit(10);
    if (r.set()->loaded != 1 || r.set()->global.policy != 2) ::_exit(11);
    if (std::strcmp(r.set()->global.key_name, "Global") != 0) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    PolicySection r;
    if (OpenPolicySectionReadOnly(&r) != 1) ::_exit(10);
    // Our own handler, so the fault reads the same with or without a
    // sanitizer's handler in the process.
    struct sigaction sa {};
    sa.sa_handler = [](int) { ::_exit(42); };
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
    volatile int32_t* loaded = &r.set()->loaded;
    *loaded = 0;  // must fault: the mapping is read-only
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the write through the read-only mapping faulted";
  EXPECT_EQ(set->loaded, 1);
}

}  // namespace
}  // namespace nb::policy
