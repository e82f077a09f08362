// Setup's checks that need no installation: the file systems that keep
// owners and modes, the install directory of a parent, the comma-free
// message formatting.
#include <gtest/gtest.h>

#include "setup/install_common.h"

namespace nb::setup {
namespace {

TEST(InstallChecks, FileSystemsWithoutOwnersAreRefused) {
  struct Case {
    long type;
    bool keeps;
  };
  const Case cases[] = {
      {0xEF53, true},                          // ext2/3/4
      {0x58465342, true},                      // xfs
      {0x01021994, true},                      // tmpfs
      {0x9123683E, true},                      // btrfs
      {0x4d44, false},                         // vfat / msdos
      {0x2011BAB0, false},                     // exfat
      {static_cast<long>(0xFF534D42), false},  // cifs
      {static_cast<long>(0xFE534D42), false},  // smb2
      {0x65735546, false},                     // fuse (ntfs-3g, exfat-fuse)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSystemKeepsOwners(c.type), c.keeps) << std::hex << c.type;
  }
  EXPECT_EQ(VolumeKeepsOwners("/"), 1);
  EXPECT_EQ(VolumeKeepsOwners("/no/such/dir"), 0);
}

TEST(InstallChecks, InstallDirAndMessages) {
  EXPECT_EQ(InstallDirOf("/opt"), "/opt/NBWSS3/");
  EXPECT_EQ(InstallDirOf("/opt/"), "/opt/NBWSS3/");
  EXPECT_EQ(InstallDirOf("/"), "/NBWSS3/");
  EXPECT_EQ(Format1("File: %s already exist", "/x"), "File: /x already exist");
  EXPECT_EQ(PlainText("a\r\n\r\nb\r"), "a\n\nb\r");
}

}  // namespace
}  // namespace nb::setup
