// Management accounts: the login check, the bookkeeping of logins and
// logouts, and creating, deleting and re-activating accounts. The accounts
// live under SOFTWARE\Nimbrel\NBWSS3\Accounts: the two name lists
// Admin_Account_MB and Account_MB (each name followed by a comma, compared
// without regard to ASCII case) and one key per account.
//
// Every routine reads and writes the registry of the current machine root.
// Registry failures are reported (error record in the product log) and give
// the routine's failure result; refusals (a locked account, a wrong kind) are
// outcomes, not errors, and report nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/requests_context.h"

namespace nb::service {

inline constexpr char kAccountsKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts";
inline constexpr char kAdminListValue[] = "Admin_Account_MB";
inline constexpr char kUserListValue[] = "Account_MB";

// Failed logins are counted per account and source address in the value
// LoginFailedIPs of the account key: one entry "a.b.c.d|failures|tick," per
// address, the address that failed least recently first. An address that
// reaches AllowedFailTimes is locked for DisableTime; other addresses of the
// same account are not. At most this many addresses are tracked per account;
// a new one evicts the entry that failed least recently.
inline constexpr char kLoginFailuresValue[] = "LoginFailedIPs";
inline constexpr size_t kMaxLockAddresses = 16;

// While an account's PSW is still the factory digest, logins are accepted
// from this address only.
inline constexpr char kDefaultPasswordAddress[] = "127.0.0.1";

// Account names longer than this are refused when an account is created
// (the client allows 32 characters; the rest is headroom).
inline constexpr size_t kMaxAccountNameChars = 64;

// Results of the login check; the client shows one text per value.
enum LoginCheckResult : int {
  kLoginInternalError = 0,
  kLoginAllowed = 1,
  kLoginLocked = 2,     // too many failed logins from this address, DisableTime not yet over
  kLoginIpRefused = 3,  // LoginIP / LimitLoginFlag refuse the address, or the
                        // account has the factory password and the address is
                        // not 127.0.0.1 ("Client IP denyed login" at the client)
  kLoginNoAccount = 4,
  kLoginWrongKind = 5,  // not in the list of the kind chosen at login
  kLoginDisabled = 6,   // AccountState 1
};

// Values of AccountState.
enum AccountStateValue : uint32_t {
  kAccountDisabled = 1,
  kAccountActive = 2,
  kAccountLoggedIn = 3,
  kAccountLoggedOut = 4,
  kAccountLocked = 5,
};

// Account kinds of the requests (word 8 at login: 1 = administrator).
inline constexpr int kAccountKindAdmin = 1;

// Results of create, delete and re-activate besides 1 (done) and 0 (failed).
inline constexpr int kAccountExisted = 2;    // create: the account's key was already there
inline constexpr int kAccountLastAdmin = 2;  // delete: refused for the last administrator
inline constexpr int kAccountMissing = 2;    // re-activate: no such account

// MD5 of `text`'s bytes as 32 lowercase hexadecimal digits. Returns 1 and
// fills `*hex`, or 0 (reported) when the digest cannot be computed.
int Md5Hex(std::string_view text, std::string* hex);

// 1 when `name` is one of the comma-terminated entries of `list` (ASCII case
// ignored; text after the last comma is not an entry), else 0. An empty name
// is never listed.
int CommaListHas(std::string_view list, std::string_view name);

// 1 when `name` is listed in Admin_Account_MB, 0 when not, -1 when the list
// cannot be read (reported).
int IsAdministratorAccount(std::string_view name, const RequestEnv& ctx);

// The login check of `name` from the dotted address `address` with the kind
// chosen at login (kAccountKindAdmin or anything else for a user account).
// Returns a LoginCheckResult. Writes AccountState 5 when it finds the address
// locked and drops the address's entry (and resets the account's counters)
// when its lock has expired (ctx.tick is the clock). An account key written
// before LoginFailedIPs existed is locked for every address while its
// CurrentFailedTimes says so, as it was stored. A wrong kind and the factory
// password from another address write a product-log line. For kLoginLocked,
// `lock_left_s` (optional) receives the seconds the lock has left, rounded up.
int CheckLogin(std::string_view name, std::string_view address, int kind,
               const RequestEnv& ctx, uint32_t* lock_left_s = nullptr);

// Bookkeeping after the password exchange and at logout: the log line goes to
// the management log of the account's first Rights name (Global when none)
// and to the product log. A failure counts for the account
// (CurrentFailedTimes, LastLoginFailedTime) and for the address; a success
// resets the account's counters and the address's entry only, so an address
// locked by wrong answers stays locked. 1, or 0 when a registry write failed
// (reported).
int RecordLoginSuccess(std::string_view name, std::string_view address, const RequestEnv& ctx);
int RecordLoginFailure(std::string_view name, std::string_view address, const RequestEnv& ctx);
int RecordLogout(std::string_view name, std::string_view address, const RequestEnv& ctx);

// What creating an account needs.
struct NewAccount {
  std::string_view name;
  bool admin = false;
  std::string_view psw_digest;  // stored as PSW
  std::string_view rights;      // user accounts only
  uint32_t allowed_fail_times = 6;
  uint32_t disable_time_min = 10;
};

// Creates an account. 1 = created; kAccountExisted = its key already existed
// (the name is still added to its list when missing); 0 = refused or failed: a
// name that is empty, too long, or holds a comma or backslash, or that is
// listed under the other kind. List and key are written in one transaction.
int CreateAccount(const NewAccount& account, const RequestEnv& ctx);

// Deletes an account of the given kind: removes the name from its list and
// deletes its key (a missing key counts as deleted). kAccountLastAdmin =
// refused because it is the last administrator (nothing changes); 0 = failed,
// or the name is listed under the other kind (nothing changes); 1 = deleted.
int DeleteAccount(std::string_view name, bool admin, const RequestEnv& ctx);

// Re-activates an account: counters to 0, every address's entry dropped,
// AccountState 2. kAccountMissing = no such account; 1 or 0.
int ReactivateAccount(std::string_view name, const RequestEnv& ctx);

}  // namespace nb::service
