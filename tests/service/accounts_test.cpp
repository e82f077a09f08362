// Accounts and login through the request dispatcher: the login check with
// its address list and the factory-password rule, the lock per source address
// and its expiry on an injected tick, the bookkeeping lines, password changes,
// and creating, deleting and re-activating accounts.
#include "service/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/machine_root.h"
#include "policy/policy_table.h"
#include "service_fixture.h"

namespace nb::test {

using policy::CreatePrivatePolicy;
using policy::kDefaultAdminPswDigest;
using policy::LoadPolicySet;

using netmod::kDirectionSet;
using netmod::kWordAccountKind;
using netmod::kWordAddress;
using netmod::kWordDigestText;
using netmod::kWordLoginKind;
using netmod::kWordSlot17;
using netmod::ServiceRequest;

using namespace nb::service;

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
  // Request 2008 as a set by `account` for `target`.
  int SetPassword(const char* account, const char* target, const std::string& digest) {
    ServiceRequest r = Req(2008, account, target, kDirectionSet);
    Give(r, kWordSlot17, digest);
    return Run(r);
  }
  // The factory password no longer guards admin: addresses other than
  // 127.0.0.1 may log in.
  void ChangeAdminPassword() {
    ASSERT_EQ(SetPassword("admin", "admin", "00112233445566778899aabbccddeeff"), 1);
  }
  // Wrong answers from `address` until its lock.
  void FailSixTimes(const char* address) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(LoginCheck("admin", address, 1), kLoginAllowed) << address << " attempt " << i;
      ASSERT_EQ(Record(2004, "admin", address), 1);
    }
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
  ChangeAdminPassword();  // the list alone decides, not the factory-password rule
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " [" + c.login_ip + "] " + c.address);
    ASSERT_EQ(RegWriteDword(kProductKey, "LimitLoginFlag", c.flag), 1);
    ASSERT_EQ(RegWriteString(kProductKey, "LoginIP", c.login_ip), 1);
    EXPECT_EQ(LoginCheck("admin", c.address, 1), c.result);
  }
}

// Wrong answers lock the address they came from, not the account: an
// administrator logs in from elsewhere while the failing address stays locked,
// even after that success.
TEST_F(AccountsTest, LockIsPerSourceAddress) {
  ChangeAdminPassword();
  FailSixTimes("127.0.0.7");
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginLocked);
  EXPECT_EQ(Dword(AccountKey("admin"), "AccountState"), kAccountLocked);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 6u)
      << "the account still counts them";
  EXPECT_EQ(Text(AccountKey("admin"), kLoginFailuresValue),
            "127.0.0.7|6|" + std::to_string(now_) + ",");

  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
  EXPECT_EQ(LoginCheck("admin", "10.0.0.3", 1), kLoginAllowed);
  ASSERT_EQ(Record(2003, "admin", "127.0.0.1"), 1);
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 0u);
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginLocked)
      << "a success elsewhere unlocks nothing";

  // Its own lock runs out as before, and only its entry goes.
  ASSERT_EQ(Record(2004, "admin", "10.0.0.3"), 1);
  const std::string other = "10.0.0.3|1|" + std::to_string(now_) + ",";
  now_ += 10 * 60000;
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginAllowed);
  EXPECT_EQ(Text(AccountKey("admin"), kLoginFailuresValue), other);
}

// At most kMaxLockAddresses addresses are tracked: a new one evicts the one
// that failed least recently. Texts that are no address count for the account
// only.
TEST_F(AccountsTest, TrackedAddressesAreBounded) {
  ChangeAdminPassword();
  FailSixTimes("127.0.0.7");
  for (size_t i = 0; i < kMaxLockAddresses - 1; ++i) {
    ASSERT_EQ(Record(2004, "admin", ("10.0.1." + std::to_string(i)).c_str()), 1);
  }
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginLocked) << "still tracked";
  ASSERT_EQ(Record(2004, "admin", "10.0.2.1"), 1);
  ASSERT_EQ(Record(2004, "admin", "not-an-address|9|9"), 1);
  const std::string list = Text(AccountKey("admin"), kLoginFailuresValue);
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), static_cast<long>(kMaxLockAddresses))
      << list;
  EXPECT_EQ(list.find("127.0.0.7"), std::string::npos) << list;
  EXPECT_EQ(list.find("not-an"), std::string::npos) << list;
  const std::string newest = ",10.0.2.1|1|" + std::to_string(now_) + ",";
  EXPECT_EQ(list.substr(list.size() - std::min(list.size(), newest.size())), newest) << list;
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginAllowed) << "evicted";
  EXPECT_EQ(Dword(AccountKey("admin"), "CurrentFailedTimes"), 6u + kMaxLockAddresses + 1);
}

// A key written before per-address counting keeps its stored lock, for every
// address, until it runs out; a damaged list locks nobody.
TEST_F(AccountsTest, LockStoredWithoutAddressesStillHolds) {
  ChangeAdminPassword();
  const std::string key = AccountKey("admin");
  ASSERT_EQ(RegWriteDword(key, "CurrentFailedTimes", 6), 1);
  ASSERT_EQ(RegWriteDword(key, "LastLoginFailedTime", now_), 1);
  ASSERT_EQ(RegDeleteValue(key, kLoginFailuresValue), 2) << "the factory tree has no such value";
  EXPECT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginLocked);
  EXPECT_EQ(LoginCheck("admin", "10.0.0.3", 1), kLoginLocked);
  now_ += 10 * 60000;
  EXPECT_EQ(LoginCheck("admin", "10.0.0.3", 1), kLoginAllowed);
  EXPECT_EQ(Dword(key, "CurrentFailedTimes"), 0u);
  EXPECT_EQ(Text(key, kLoginFailuresValue), "");

  ASSERT_EQ(RegWriteString(key, kLoginFailuresValue, "127.0.0.7|x|1,127.0.0.7|6,|,,"), 1);
  ASSERT_EQ(RegWriteDword(key, "CurrentFailedTimes", 6), 1);
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginAllowed);
  ASSERT_EQ(RegWriteDword(key, kLoginFailuresValue, 7), 1);
  EXPECT_EQ(LoginCheck("admin", "127.0.0.7", 1), kLoginAllowed);
  ASSERT_EQ(Record(2004, "admin", "127.0.0.7"), 1);
  EXPECT_EQ(Text(key, kLoginFailuresValue), "127.0.0.7|1|" + std::to_string(now_) + ",");
}

// While PSW is the factory digest only 127.0.0.1 may log in; any other
// address is refused as an address ("Client IP denyed login" at the client).
TEST_F(AccountsTest, FactoryPasswordOnlyFromTheMachineItself) {
  struct Case {
    const char* address;
    int result;
  };
  const Case factory[] = {
      {"127.0.0.1", kLoginAllowed}, {"127.0.0.2", kLoginIpRefused},  {"10.0.0.1", kLoginIpRefused},
      {"", kLoginIpRefused},        {"127.0.0.1 ", kLoginIpRefused},
  };
  for (const Case& c : factory) {
    SCOPED_TRACE(std::string("[") + c.address + "]");
    EXPECT_EQ(LoginCheck("admin", c.address, 1), c.result);
  }
  EXPECT_NE(ProductLog().find("Account: admin still has the factory password: login from 127.0.0.2 "
                              "refused (only from 127.0.0.1)\r\n"),
            std::string::npos);

  // A user account created with the factory digest is held to the same rule.
  AddUser("bob", "Global,");
  ASSERT_EQ(SetPassword("admin", "bob", std::string(kDefaultAdminPswDigest)), 1);
  EXPECT_EQ(LoginCheck("bob", "127.0.0.2", 0), kLoginIpRefused);

  ChangeAdminPassword();
  EXPECT_EQ(LoginCheck("admin", "127.0.0.2", 1), kLoginAllowed);
  EXPECT_EQ(LoginCheck("admin", "10.0.0.1", 1), kLoginAllowed);
}

// Request 2008 as a set: an account changes its own password, an
// administrator any; the value must be a digest the login can use.
TEST_F(AccountsTest, PasswordChange) {
  AddUser("bob", "Global,");
  const std::string digest = "ffeeddccbbaa99887766554433221100";
  struct Case {
    const char* account;
    const char* target;
    std::string value;
    int result;
  };
  const Case cases[] = {
      {"bob", "bob", digest, 1},
      {"bob", "admin", digest, 0},  // another account's
      {"admin", "bob", "0123456789abcdef0123456789abcdef", 1},
      {"bob", "bob", "", 0},
      {"bob", "bob", "secret", 0},
      {"bob", "bob", "FFEEDDCCBBAA99887766554433221100", 0},  // the answer is computed in lowercase
      {"bob", "bob", digest + "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " -> " + c.target + " [" + c.value + "]");
    EXPECT_EQ(SetPassword(c.account, c.target, c.value), c.result);
  }
  EXPECT_EQ(Text(AccountKey("bob"), "PSW"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Text(AccountKey("admin"), "PSW"), std::string(kDefaultAdminPswDigest));
  EXPECT_NE(GlobalMgmtLog().find("Account: bob modify config: bob -> Account password.\r\n"),
            std::string::npos);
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

// An administrator has no Rights value by design: its whole session (login,
// the rights query of the client, failure and logout records) reports
// nothing, to the debug channel or to any log.
TEST_F(AccountsTest, AdministratorWithoutRightsReportsNothing) {
  ASSERT_EQ(LoginCheck("admin", "127.0.0.1", 1), kLoginAllowed);
  ASSERT_EQ(Record(2003, "admin", "127.0.0.1"), 1);
  ASSERT_EQ(Record(2004, "admin", "127.0.0.1"), 1);
  ASSERT_EQ(Record(2005, "admin", "127.0.0.1"), 1);
  const std::string debug = ReadFile(DebugChannelPath());
  EXPECT_EQ(debug.find("Rights"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("Error occoured"), std::string::npos) << debug;
  EXPECT_EQ(ProductLog().find("Error occoured"), std::string::npos) << ProductLog();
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
