/*
 * Checks that ToLinuxPath turns Windows-style paths into Linux ones: the install folder goes to
 * /opt/NBWSS3/, the drive prefix is dropped and backslashes become slashes. It also checks that
 * HostPath and MakeDirs place paths under the test's machine root.
 */
#include "common/machine_root.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb {
namespace {

// Matching is case-insensitive, but only the exact folder name maps to /opt: NBWSS3x keeps its own
// path, and a bare C: becomes /.
TEST(ToLinuxPath, MapsSystemPathsToTheirLinuxForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Program Files\\NBWSS3\\", "/opt/NBWSS3/"},
      {"c:\\program files\\nbwss3\\KTFS\\KTF.dll", "/opt/NBWSS3/KTFS/KTF.dll"},
      {"C:\\Program Files\\NBWSS3x\\", "/Program Files/NBWSS3x/"},
      {"c:\\ip.ipl", "/ip.ipl"},
      {"C:\\Web\\Dynamic_White_IP\\asp\\IP.ipl", "/Web/Dynamic_White_IP/asp/IP.ipl"},
      {"C:", "/"},
      {"/already/linux", "/already/linux"},
      {"relative\\name", "relative/name"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLinuxPath(c.in), c.out);
  }
}

TEST(HostPath, ResolvesUnderTheMachineRoot) {
  test::TempRoot root;
  EXPECT_EQ(HostPath("/opt/NBWSS3/x"), root.path() + "opt/NBWSS3/x");
  EXPECT_EQ(HostPath("c:\\ip.ipl"), root.path() + "ip.ipl");
  // Resolving an already-resolved path does not nest the root twice.
  EXPECT_EQ(HostPath(HostPath("/a/b")), root.path() + "a/b");
  // MakeDirs gives 1 both when it creates the nested folders and when they already exist.
  EXPECT_EQ(MakeDirs(root.path() + "x/y/z"), 1);
  EXPECT_EQ(MakeDirs(root.path() + "x/y/z"), 1);
}

}  // namespace
}  // namespace nb
