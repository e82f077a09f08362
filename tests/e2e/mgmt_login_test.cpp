// Logging in to the real service over TCP with the default administrator.
#include "common/registry.h"
#include "e2e/mgmt_e2e.h"

namespace nb {
namespace {

TEST_F(MgmtE2E, DefaultAdminLogsIn) {
  MgmtClient c;
  ASSERT_EQ(Login(&c, "admin", kDefaultAdminPassword), 1) << c.error();
  ServiceRequest name(2001);
  name.SetKind(17, kSlotKindText);
  int result = 0;
  ASSERT_EQ(c.Request(&name, &result), 1) << c.error();
  EXPECT_EQ(result, 1);
  EXPECT_NE(name.BlockText(17), nullptr);
}

TEST_F(MgmtE2E, WrongPasswordClosesTheConnection) {
  MgmtClient c;
  EXPECT_EQ(Login(&c, "admin", "not-the-password"), 0);
  std::vector<uint8_t> body;
  EXPECT_EQ(c.Receive(&body), 0);
  MgmtClient again;
  EXPECT_EQ(Login(&again, "admin", kDefaultAdminPassword), 1) << "a new connection may try again";
}

}  // namespace
}  // namespace nb
