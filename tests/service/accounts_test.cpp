// Accounts and login through the request dispatcher: the login check with
// its address list, the lock and its expiry on an injected tick, the
// bookkeeping lines, and creating, deleting and re-activating accounts.
#include "service/accounts.h"

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace nb::test {
namespace {

class AccountsTest : public ServiceFixture {
 protected:
  int LoginCheck(const char* name, const char* address, uint32_t kind) {
    ServiceRequest r = Req(2002, nullptr, name);
    r.SetText(kWordAddress, address);
    r.SetWord(kWordLoginKind, kind);
    return Run(r);
  }
  int Record(uint32_t code, const char* name, const char* address) {
    ServiceRequest r = Req(code, name, name);
    r.SetText(kWordAddress, address);
    return Run(r);
  }
};

TEST(Md5Test, KnownDigests) {
  std::string hex;
  ASSERT_EQ(Md5Hex("", &hex), 1);
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  // The default administrator's stored digest is the digest of its password.
  ASSERT_EQ(Md5Hex("tulip-70412", &hex), 1);
  EXPECT_EQ(hex, kDefaultAdminPswDigest);
}

TEST(CommaListTest, EntriesEndWithAComma) {
  EXPECT_EQ(CommaListHas("admin,bob,", "BOB"), 1);
  EXPECT_EQ(CommaListHas("admin,bob", "bob"), 0);  // after the last comma: not an entry
  EXPECT_EQ(CommaListHas("admin,", ""), 0);
  EXPECT_EQ(CommaListHas(",,", ""), 0);
  EXPECT_EQ(CommaListHas("administrator,", "admin"), 0);
}

// The whole exchange the network module drives: check, stored digest,
// expected answer, success record.
TEST_F(AccountsTest, LoginSuccessRecordsTheSession) {
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);

  ServiceRequest psw = Req(2008, nullptr, "admin");
  Want(psw, kWordSlot17);
  ASSERT_EQ(Run(psw), 1);
  ASSERT_NE(psw.BlockText(kWordSlot17), nullptr);
  const std::string stored = psw.BlockText(kWordSlot17);
  EXPECT_EQ(stored, kDefaultAdminPswDigest);

  const std::string challenge = "46366.512345";
  ServiceRequest digest = Req(2006, nullptr, "Global");
  digest.SetText(kWordDigestText, (challenge + stored).c_str());
  Want(digest, kWordSlot17);
  ASSERT_EQ(Run(digest), 1);
  std::string expected;
  ASSERT_EQ(Md5Hex(challenge + stored, &expected), 1);
  EXPECT_STREQ(digest.BlockText(kWordSlot17), expected.c_str());

  ASSERT_EQ(Record(2003, "admin", "127.0.0.1"), 1);
  EXPECT_EQ(Dword(AccountKey("admin"), "AccountState"), kAccountLoggedIn);
  EXPECT_EQ(Text(AccountKey("admin"), "LastLoginIP"), "127.0.0.1");
  const std::string when = Text(AccountKey("admin"), "LastLoginTime");
  EXPECT_EQ(when.size(), 25u) << when;  // "yyyy-mm-dd hh:mm:ss.mmm\r\n"
  EXPECT_EQ(when.substr(23), "\r\n");
  const std::string line = "Client Login success! IP: 127.0.0.1 ,Login Name: admin \r\n";
  EXPECT_NE(GlobalMgmtLog().find(line), std::string::npos);
  EXPECT_NE(ProductLog().find(line), std::string::npos);

  ASSERT_EQ(Record(2005, "admin", "127.0.0.1"), 1);
  EXPECT_EQ(Dword(AccountKey("admin"), "AccountState"), kAccountLoggedOut);
  EXPECT_NE(GlobalMgmtLog().find("Account: admin ,IP: 127.0.0.1 Logout!\r\n"), std::string::npos);
}

TEST_F(AccountsTest, WrongPasswordCountsAFailure) {
  ASSERT_EQ(Record(2004, "admin", "10.1.2.3"), 1);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 1u);
  EXPECT_EQ(Dword(AccountKey("admin"), "LastLoginFailedTime"), now_);
  EXPECT_NE(GlobalMgmtLog().find("Client Login failed! IP: 10.1.2.3 ,Login Name: admin \r\n"),
            std::string::npos);
}

// AllowedFailTimes 6: six failures are still answered, the seventh attempt
// within DisableTime (10 minutes) is locked, and the lock runs out.
TEST_F(AccountsTest, SeventhAttemptLockedUntilDisableTimeIsOver) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
    ASSERT_EQ(Record(2004, "admin", "127.0.0.1"), 1);
  }
  const uint32_t failed_at = now_;
  now_ = failed_at + 10 * 60000 - 1;
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginLocked);
  EXPECT_EQ(Dword(AccountKey("admin"), "AccountState"), kAccountLocked);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 6u);

  now_ = failed_at + 10 * 60000;
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 0u);
  EXPECT_EQ(Dword(AccountKey("admin"), "LastLoginFailedTime"), 0u);
}

// After a restart the tick is below the stored failure time: no lock.
TEST_F(AccountsTest, FailureTimeFromBeforeARestartDoesNotLock) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Record(2004, "admin", "127.0.0.1"), 1);
  now_ = 1000;
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 0u);
}

TEST_F(AccountsTest, LoginAddressList) {
  struct Case {
    uint32_t flag;
    const char* login_ip;
    const char* address;
    int result;
  };
  const Case cases[] = {
      {0, "", "127.0.0.1", kLoginIpRefused},  // allow list, empty: nobody
      {0, "10.0.0.1,127.0.0.1,", "127.0.0.1", kLoginAllowed},
      {0, "10.0.0.1,", "10.0.0.2", kLoginIpRefused},
      {0, "10.0.0.1", "10.0.0.1", kLoginIpRefused},  // no comma: not an entry
      {1, "", "127.0.0.1", kLoginAllowed},           // deny list, empty: everybody
      {1, "10.0.0.1,", "10.0.0.1", kLoginIpRefused},
      {1, "10.0.0.1,", "10.0.0.2", kLoginAllowed},
      {2, "", "127.0.0.1", kLoginInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " [" + c.login_ip + "] " + c.address);
    ASSERT_EQ(RegWriteDword(kProductKey, "LimitLoginFlag", c.flag), 1);
    ASSERT_EQ(RegWriteString(kProductKey, "LoginIP", c.login_ip), 1);
    EXPECT_EQ(LoginCheck("admin", c.address, 1), c.result);
  }
}

TEST_F(AccountsTest, AccountAndKindResults) {
  AddUser("bob", "Global,");
  EXPECT_EQ(LoginCheck("nobody", "127.0.0.1", 1), kLoginNoAccount);
  EXPECT_EQ(LoginCheck("bob", "127.0.0.1", 0), kLoginAllowed);
  EXPECT_EQ(LoginCheck("BOB", "127.0.0.1", 0), kLoginAllowed);
  EXPECT_EQ(LoginCheck("bob", "127.0.0.1", 1), kLoginWrongKind);

  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 0), kLoginWrongKind);
  EXPECT_NE(ProductLog().find("Account: admin selected wrong user type when attemp to login: User"),
            std::string::npos);

  ASSERT_EQ(RegWriteDword(AccountKey("bob"), "AccountState", kAccountDisabled), 1);
  EXPECT_EQ(LoginCheck("bob", "127.0.0.1", 0), kLoginDisabled);
}

// A user's login lines go to the management log of its first Rights entry.
TEST_F(AccountsTest, UserLinesGoToItsFirstPolicy) {
  ASSERT_EQ(CreatePrivatePolicy("shop_2", ""), 1);
  ASSERT_EQ(LoadPolicySet(set_.get(), ContextLoaderEnv(ctx_)), 1);
  ASSERT_EQ(set_->private_count, 1u);
  AddUser("bob", "shop_2,Global,");
  ASSERT_EQ(Record(2003, "bob", "10.0.0.9"), 1);
  const std::string line = "Client Login success! IP: 10.0.0.9 ,Login Name: bob \r\n";
  EXPECT_NE(ReadFile(set_->private_policy.mgmt_log).find(line), std::string::npos);
  EXPECT_EQ(GlobalMgmtLog().find(line), std::string::npos);
}

// A logged-in user records only its own sessions.
TEST_F(AccountsTest, SessionRecordsOfAnotherAccountAreRefused) {
  AddUser("bob", "Global,");
  for (uint32_t code : {2003u, 2004u, 2005u}) {
    SCOPED_TRACE(code);
    ServiceRequest r = Req(code, "bob", "admin");
    r.SetText(kWordAddress, "10.0.0.1");
    EXPECT_EQ(Run(r), 0);
  }
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 0u);
  ServiceRequest own = Req(2005, "bob", "bob");
  own.SetText(kWordAddress, "10.0.0.1");
  EXPECT_EQ(Run(own), 1);
  EXPECT_EQ(Dword(AccountKey("bob"), "AccountState"), kAccountLoggedOut);
}

TEST_F(AccountsTest, CreateAccount) {
  AddUser("bob", "Global,");
  EXPECT_EQ(Text(kAccountsKey, kUserListValue), "bob,");
  EXPECT_EQ(Dword(AccountKey("bob"), "AccountState"), kAccountActive);
  EXPECT_EQ(Text(AccountKey("bob"), "Rights"), "Global,");
  EXPECT_EQ(Text(AccountKey("bob"), "PSW"), "0123456789abcdef0123456789abcdef");
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin create an account: bob\r\n"),
            std::string::npos);

  // Again: the key exists.
  ServiceRequest again = Req(7113, "admin", "bob");
  Give(again, kWordSlot17, "x");
  EXPECT_EQ(Run(again), 2);
  EXPECT_EQ(Text(AccountKey("bob"), "PSW"), "0123456789abcdef0123456789abcdef");

  // As the other kind: refused.
  ServiceRequest other = Req(7113, "admin", "bob");
  other.SetWord(kWordAccountKind, 1);
  EXPECT_EQ(Run(other), 0);
  EXPECT_EQ(Text(kAccountsKey, kAdminListValue), "admin,");

  // Names that would break the lists.
  for (const char* bad : {"a,b", "", "x\\y"}) {
    SCOPED_TRACE(bad);
    ServiceRequest r = Req(7113, "admin", bad);
    EXPECT_EQ(Run(r), 0);
  }
  EXPECT_EQ(Text(kAccountsKey, kUserListValue), "bob,");
}

TEST_F(AccountsTest, DeleteAccount) {
  // The only administrator stays.
  ServiceRequest last = Req(7114, "admin", "admin");
  last.SetWord(kWordAccountKind, 1);
  EXPECT_EQ(Run(last), 2);
  EXPECT_EQ(Text(kAccountsKey, kAdminListValue), "admin,");
  EXPECT_EQ(RegKeyExists(AccountKey("admin")), 1);

  // Nor can it go as a user account.
  ServiceRequest wrong_kind = Req(7114, "admin", "admin");
  EXPECT_EQ(Run(wrong_kind), 0);
  EXPECT_EQ(RegKeyExists(AccountKey("admin")), 1);

  AddUser("bob", "Global,");
  AddUser("carol", "Global,");
  ServiceRequest del = Req(7114, "admin", "BOB");
  EXPECT_EQ(Run(del), 1);
  EXPECT_EQ(Text(kAccountsKey, kUserListValue), "carol,");
  EXPECT_EQ(RegKeyExists(AccountKey("bob")), 2);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin delete an account: BOB\r\n"),
            std::string::npos);
}

TEST_F(AccountsTest, ReactivateAccount) {
  ServiceRequest missing = Req(7115, "admin", "nobody");
  EXPECT_EQ(Run(missing), 2);

  for (int i = 0; i < 7; ++i) ASSERT_EQ(Record(2004, "admin", "127.0.0.1"), 1);
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginLocked);
  ServiceRequest r = Req(7115, "admin", "admin");
  EXPECT_EQ(Run(r), 1);
  EXPECT_EQ(Dword(AccountKey("admin"), "AccountState"), kAccountActive);
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin active an account: admin\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nb::test
