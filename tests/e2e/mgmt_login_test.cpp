// Logging in to the real service over TCP: the default administrator, the
// factory password held to the machine itself until `ktfs-cli passwd`
// changes it, and wrong answers that lock only the address they came from.
// Clients connect from several loopback addresses (all of 127.0.0.0/8).
#include <ctime>

#include "common/registry.h"
#include "e2e/mgmt_e2e.h"

namespace nb {

using netmod::kLoginAdministrator;
using netmod::kSlotKindText;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

// Refusal reasons of the login check as the client receives them.
constexpr int kRefusedLocked = 2;
constexpr int kRefusedAddress = 3;  // the client shows "Client IP denyed login"

constexpr char kNewPassword[] = "orchid-5531";

TEST_F(MgmtE2E, DefaultAdminLogsIn) {
  MgmtClient c;
  ASSERT_EQ(Login(&c, "admin", test::kFactoryAdminPassword), 1) << c.error();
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
  EXPECT_EQ(Login(&again, "admin", test::kFactoryAdminPassword), 1) << "a new connection may try again";
}

TEST_F(MgmtE2E, FactoryPasswordOnlyFromTheMachineUntilChanged) {
  MgmtClient far;
  EXPECT_EQ(Login(&far, "admin", test::kFactoryAdminPassword, kLoginAdministrator, "127.0.0.2"),
            kRefusedAddress);
  MgmtClient near;
  EXPECT_EQ(Login(&near, "admin", test::kFactoryAdminPassword), 1) << near.error();

  std::string out;
  ASSERT_EQ(Cli(std::string("passwd ") + kNewPassword, &out), 0) << out;
  EXPECT_NE(out.find("password of admin changed"), std::string::npos) << out;
  MgmtClient changed;
  EXPECT_EQ(Login(&changed, "admin", kNewPassword, kLoginAdministrator, "127.0.0.2"), 1)
      << changed.error();
  MgmtClient old;
  EXPECT_EQ(Login(&old, "admin", test::kFactoryAdminPassword, kLoginAdministrator, "127.0.0.2"), 0)
      << "the factory password no longer logs in";

  // From standard input, so that it shows in no process list; back to the
  // factory password, which is held to 127.0.0.1 again.
  const std::string file = root_.Host("new-password");
  ASSERT_TRUE(test::WriteFile(file, std::string(test::kFactoryAdminPassword) + "\n"));
  ASSERT_EQ(Cli("passwd - < " + file, &out, kNewPassword), 0) << out;
  MgmtClient reset;
  EXPECT_EQ(Login(&reset, "admin", test::kFactoryAdminPassword, kLoginAdministrator, "127.0.0.2"),
            kRefusedAddress);
  EXPECT_NE(Cli("passwd ''", &out), 0) << "an empty password is refused";
}

// Nobody who does not know the password can lock an administrator out from
// elsewhere: the address that gave the wrong answers is locked, 127.0.0.1
// logs in, and the locked address stays locked after that success.
TEST_F(MgmtE2E, WrongAnswersLockOnlyTheirAddress) {
  MgmtClient owner;
  ASSERT_EQ(Login(&owner, "admin", test::kFactoryAdminPassword), 1) << owner.error();
  int result = 0;
  ASSERT_EQ(owner.ChangePassword("admin", kNewPassword, &result), 1) << owner.error();
  owner.Close();

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    MgmtClient c;
    EXPECT_EQ(Login(&c, "admin", "wrong", kLoginAdministrator, "127.0.0.7"), 0);
  }
  MgmtClient locked;
  const int64_t before = std::time(nullptr);
  EXPECT_EQ(Login(&locked, "admin", kNewPassword, kLoginAdministrator, "127.0.0.7"),
            kRefusedLocked);
  // The refusal says when the lock (DisableTime, 10 minutes) ends.
  EXPECT_GE(locked.locked_until(), before + 590);
  EXPECT_LE(locked.locked_until(), std::time(nullptr) + 601);
  MgmtClient here;
  EXPECT_EQ(Login(&here, "admin", kNewPassword), 1) << here.error();
  MgmtClient other;
  EXPECT_EQ(Login(&other, "admin", kNewPassword, kLoginAdministrator, "127.0.0.8"), 1)
      << other.error();
  MgmtClient still;
  EXPECT_EQ(Login(&still, "admin", kNewPassword, kLoginAdministrator, "127.0.0.7"), kRefusedLocked);
}

}  // namespace
}  // namespace nb
