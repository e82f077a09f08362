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

namespace nb {

inline constexpr char kAccountsKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts";
inline constexpr char kAdminListValue[] = "Admin_Account_MB";
inline constexpr char kUserListValue[] = "Account_MB";

// Account names longer than this are refused when an account is created
// (the client allows 32 characters; the rest is headroom).
inline constexpr size_t kMaxAccountNameChars = 64;

// Results of the login check; the client shows one text per value.
enum LoginCheckResult : int {
  kLoginInternalError = 0,
  kLoginAllowed = 1,
  kLoginLocked = 2,     // too many failed logins, DisableTime not yet over
  kLoginIpRefused = 3,  // LoginIP / LimitLoginFlag refuse the address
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
inline constexpr int kAccountSpecialCase = 2;

// MD5 of `text`'s bytes as 32 lowercase hexadecimal digits. Returns 1 and
// fills `*hex`, or 0 (reported) when the digest cannot be computed.
int Md5Hex(std::string_view text, std::string* hex);

// 1 when `name` is one of the comma-terminated entries of `list` (ASCII case
// ignored; text after the last comma is not an entry), else 0. An empty name
// is never listed.
int CommaListHas(std::string_view list, std::string_view name);

// 1 when `name` is listed in Admin_Account_MB, 0 when not, -1 when the list
// cannot be read (reported).
int IsAdministratorAccount(std::string_view name, const RequestContext& ctx);

// The login check of `name` from the dotted address `address` with the kind
// chosen at login (kAccountKindAdmin or anything else for a user account).
// Returns a LoginCheckResult. Writes AccountState 5 when it finds the account
// locked and resets the counters when a lock has expired (ctx.tick is the
// clock). A wrong kind writes a product-log line.
int CheckLogin(std::string_view name, std::string_view address, int kind,
               const RequestContext& ctx);

// Bookkeeping after the password exchange and at logout: the log line goes to
// the management log of the account's first Rights name (Global when none)
// and to the product log. 1, or 0 when a registry write failed (reported).
int RecordLoginSuccess(std::string_view name, std::string_view address, const RequestContext& ctx);
int RecordLoginFailure(std::string_view name, std::string_view address, const RequestContext& ctx);
int RecordLogout(std::string_view name, std::string_view address, const RequestContext& ctx);

// What creating an account needs.
struct NewAccount {
  std::string_view name;
  bool admin = false;
  std::string_view psw_digest;  // stored as PSW
  std::string_view rights;      // user accounts only
  uint32_t allowed_fail_times = 6;
  uint32_t disable_time_min = 10;
};

// Creates an account. 1 = created; 2 = its key already existed (the name is
// still added to its list when missing); 0 = refused or failed: a name that is
// empty, too long, or holds a comma or backslash, or that is listed under the
// other kind. List and key are written in one transaction.
int CreateAccount(const NewAccount& account, const RequestContext& ctx);

// Deletes an account of the given kind: removes the name from its list and
// deletes its key (a missing key counts as deleted). 2 = refused because it
// is the last administrator (nothing changes); 0 = failed, or the name is
// listed under the other kind (nothing changes); 1 = deleted.
int DeleteAccount(std::string_view name, bool admin, const RequestContext& ctx);

// Re-activates an account: counters to 0, AccountState 2. 2 = no such
// account; 1 or 0.
int ReactivateAccount(std::string_view name, const RequestContext& ctx);

}  // namespace nb
