#include "service/accounts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/text_util.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"

namespace nb::service {

using policy::AccountKeyPath;
using policy::kDefaultAdminPswDigest;

namespace {


// Lines of the account bookkeeping; each ends with CR LF.
constexpr char kLineWrongKind[] =
    "Account: %s selected wrong user type when attemp to login: %s\r\n";
constexpr char kLineLoginSuccess[] = "Client Login success! IP: %s ,Login Name: %s \r\n";
constexpr char kLineLoginFailed[] = "Client Login failed! IP: %s ,Login Name: %s \r\n";
constexpr char kLineLogout[] = "Account: %s ,IP: %s Logout!\r\n";
constexpr char kLineDefaultPassword[] =
    "Account: %s still has the factory password: login from %s refused (only from %s)\r\n";

// The list with every entry equal to `name` dropped (the entries stay
// comma-terminated; text after the last comma is kept as it was).
std::string CommaListWithout(std::string_view list, std::string_view name, int* remaining) {
  std::string out;
  *remaining = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.append(list.substr(start));
      break;
    }
    const std::string_view entry = list.substr(start, comma - start);
    if (!EqualsNoCase(entry, name)) {
      out.append(entry);
      out.push_back(',');
      if (!entry.empty()) ++*remaining;
    }
    start = comma + 1;
  }
  return out;
}

std::string AccountKey(std::string_view name) {
  std::string key;
  if (AccountKeyPath(name, &key) == 0) key.clear();
  return key;
}

// The policy whose management log receives an account's login lines: the
// first Rights entry, or Global when there is none (an administrator has no
// Rights value by design; that is no error).
std::string LogPolicyOf(std::string_view name) {
  const std::string key = AccountKey(name);
  std::string rights;
  if (key.empty() || RegReadOptionalString(key, "Rights", &rights) != 1) return "Global";
  const size_t comma = rights.find(',');
  if (comma == std::string::npos || comma == 0) return "Global";
  return rights.substr(0, comma);
}

void BookkeepingLine(const RequestEnv& ctx, std::string_view name, const char* line) {
  ManagementLogLine(ctx, LogPolicyOf(name), line, true);
}

// The dotted form of an IPv4 address text, or "" when it is none (such an
// address is never tracked: it cannot be where a login came from).
std::string NormalAddress(std::string_view address) {
  char text[INET_ADDRSTRLEN] = {};
  if (address.empty() || address.size() >= sizeof text) return {};
  std::memcpy(text, address.data(), address.size());
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return {};
  char out[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a, out, sizeof out) == nullptr) return {};
  return out;
}

bool ParseNumber(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// One entry of LoginFailedIPs.
struct FailedAddress {
  std::string address;  // dotted IPv4
  uint32_t failures = 0;
  uint32_t tick = 0;  // of the last failure
};

// The entries of a LoginFailedIPs text, least recent failure first. Entries
// that do not parse are dropped, and so is everything beyond the last
// kMaxLockAddresses entries.
std::vector<FailedAddress> ParseFailedAddresses(std::string_view text) {
  std::vector<FailedAddress> out;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1) {
    const std::string_view entry = text.substr(start, comma - start);
    const size_t bar1 = entry.find('|');
    const size_t bar2 = bar1 == std::string_view::npos ? bar1 : entry.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) continue;
    FailedAddress f;
    f.address = NormalAddress(entry.substr(0, bar1));
    if (f.address.empty() || !ParseNumber(entry.substr(bar1 + 1, bar2 - bar1 - 1), &f.failures) ||
        !ParseNumber(entry.substr(bar2 + 1), &f.tick)) {
      continue;
    }
    out.push_back(std::move(f));
  }
  if (out.size() > kMaxLockAddresses) out.erase(out.begin(), out.end() - kMaxLockAddresses);
  return out;
}

std::string FormatFailedAddresses(const std::vector<FailedAddress>& entries) {
  std::string out;
  for (const FailedAddress& f : entries) {
    out += f.address + "|" + std::to_string(f.failures) + "|" + std::to_string(f.tick) + ",";
  }
  return out;
}

// Reads LoginFailedIPs. 1 = read (`*entries` filled), 2 = the value does not
// exist (a key from before per-address counting), 0 = unreadable (reported;
// `*entries` empty: a damaged record locks nobody out and the next write
// replaces it).
int ReadFailedAddresses(const std::string& key, const RequestEnv& ctx,
                        std::vector<FailedAddress>* entries) {
  entries->clear();
  std::string text;
  const int read = RegReadOptionalString(key, kLoginFailuresValue, &text);
  if (read == 1) {
    *entries = ParseFailedAddresses(text);
    return 1;
  }
  if (read == 2) return 2;
  ProductFailure(ctx, 32031, key + "\\" + kLoginFailuresValue);
  return 0;
}

std::vector<FailedAddress> WithoutAddress(std::vector<FailedAddress> entries,
                                          std::string_view address) {
  std::erase_if(entries, [&](const FailedAddress& f) { return f.address == address; });
  return entries;
}

// 1 while a lock that began at `failed_at` (a tick) and lasts `minutes` is on.
// A stored time above the current tick is from before a restart: the lock is
// over.
bool LockRunning(uint32_t now, uint32_t failed_at, uint32_t minutes) {
  return now >= failed_at &&
         static_cast<uint64_t>(now - failed_at) < static_cast<uint64_t>(minutes) * 60000u;
}

// The lock check of one address. kLoginAllowed (not locked, or a lock that
// ran out and was cleared), kLoginLocked or kLoginInternalError.
int CheckLock(const std::string& key, std::string_view address, const RequestEnv& ctx,
              uint32_t* lock_left_s) {
  uint32_t failed = 0;
  uint32_t allowed = 0;
  if (RegReadDword(key, "CurrentFailedTimes", &failed) == 0 ||
      RegReadDword(key, "AllowedFailTimes", &allowed) == 0) {
    ProductFailure(ctx, 32008, key + "\\CurrentFailedTimes/AllowedFailTimes");
    return kLoginInternalError;
  }
  std::vector<FailedAddress> entries;
  const int listed = ReadFailedAddresses(key, ctx, &entries);
  const std::string from = NormalAddress(address);
  // The counters to judge: the address's own, or for a key from before
  // per-address counting the account's (its lock was stored for everyone).
  uint32_t count = 0;
  uint32_t failed_at = 0;
  if (listed == 2) {
    count = failed;
    if (count >= allowed && RegReadDword(key, "LastLoginFailedTime", &failed_at) == 0) {
      ProductFailure(ctx, 32009, key + "\\LastLoginFailedTime");
      return kLoginInternalError;
    }
  } else {
    for (const FailedAddress& f : entries) {
      if (f.address == from) {
        count = f.failures;
        failed_at = f.tick;
      }
    }
  }
  if (count < allowed) return kLoginAllowed;
  uint32_t disable_min = 0;
  if (RegReadDword(key, "DisableTime", &disable_min) == 0) {
    ProductFailure(ctx, 32032, key + "\\DisableTime");
    return kLoginInternalError;
  }
  const uint32_t now = ContextTick(ctx);
  if (LockRunning(now, failed_at, disable_min)) {
    if (lock_left_s != nullptr) {
      const uint64_t left_ms = static_cast<uint64_t>(disable_min) * 60000u - (now - failed_at);
      *lock_left_s = static_cast<uint32_t>((left_ms + 999) / 1000);
    }
    if (RegWriteDword(key, "AccountState", kAccountLocked) == 0) {
      ProductFailure(ctx, 32010, key + "\\AccountState");
      return kLoginInternalError;
    }
    return kLoginLocked;
  }
  const std::string rest = FormatFailedAddresses(WithoutAddress(entries, from));
  const int ok = RegRunTransaction([&] {
    return RegWriteDword(key, "CurrentFailedTimes", 0) &
           RegWriteDword(key, "LastLoginFailedTime", 0) &
           RegWriteString(key, kLoginFailuresValue, rest);
  });
  if (ok != 1) {
    ProductFailure(ctx, 32011, key);
    return kLoginInternalError;
  }
  return kLoginAllowed;
}

}  // namespace

int Md5Hex(std::string_view text, std::string* hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    return ReportError(32001, kReportDebug, nullptr, "MD5");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  hex->clear();
  hex->reserve(32);
  for (unsigned int i = 0; i < len; ++i) {
    hex->push_back(kHex[digest[i] >> 4]);
    hex->push_back(kHex[digest[i] & 15]);
  }
  return 1;
}

int CommaListHas(std::string_view list, std::string_view name) {
  if (name.empty()) return 0;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) return 0;
    if (EqualsNoCase(list.substr(start, comma - start), name)) return 1;
    start = comma + 1;
  }
}

int IsAdministratorAccount(std::string_view name, const RequestEnv& ctx) {
  std::string admins;
  if (RegReadString(kAccountsKey, kAdminListValue, &admins) == 0) {
    ProductFailure(ctx, 32002, kAdminListValue);
    return -1;
  }
  return CommaListHas(admins, name);
}

int CheckLogin(std::string_view name, std::string_view address, int kind,
               const RequestEnv& ctx, uint32_t* lock_left_s) {
  uint32_t limit_flag = 0;
  std::string login_ip;
  if (RegReadDword(kProductKey, "LimitLoginFlag", &limit_flag) == 0) {
    ProductFailure(ctx, 32003, "LimitLoginFlag");
    return kLoginInternalError;
  }
  if (RegReadString(kProductKey, "LoginIP", &login_ip) == 0) {
    ProductFailure(ctx, 32004, "LoginIP");
    return kLoginInternalError;
  }
  const int listed = CommaListHas(login_ip, address);
  if (limit_flag == 0) {
    if (listed == 0) return kLoginIpRefused;  // allow list
  } else if (limit_flag == 1) {
    if (listed == 1) return kLoginIpRefused;  // deny list
  } else {
    ProductFailure(ctx, 32005, "LimitLoginFlag not 0 or 1");
    return kLoginInternalError;
  }

  const std::string key = AccountKey(name);
  if (key.empty()) return kLoginNoAccount;
  const int exists = RegKeyExists(key);
  if (exists == 2) return kLoginNoAccount;
  if (exists != 1) {
    ProductFailure(ctx, 32006, key);
    return kLoginInternalError;
  }

  uint32_t state = 0;
  if (RegReadDword(key, "AccountState", &state) == 0) {
    ProductFailure(ctx, 32007, key + "\\AccountState");
    return kLoginInternalError;
  }
  if (state == kAccountDisabled) return kLoginDisabled;

  // The factory password is known to everybody who has read the manual:
  // until it is changed, only a login on the machine itself is accepted.
  std::string psw;
  if (RegReadString(key, "PSW", &psw) == 1 && EqualsNoCase(psw, kDefaultAdminPswDigest) &&
      NormalAddress(address) != kDefaultPasswordAddress) {
    char line[1400];
    std::snprintf(line, sizeof line, kLineDefaultPassword,
                  std::string(name.substr(0, kLogTextChars)).c_str(),
                  std::string(address.substr(0, kLogTextChars)).c_str(), kDefaultPasswordAddress);
    ProductLogLine(ctx, line);
    return kLoginIpRefused;
  }

  const int lock = CheckLock(key, address, ctx, lock_left_s);
  if (lock != kLoginAllowed) return lock;

  const bool admin_kind = kind == kAccountKindAdmin;
  std::string list;
  if (RegReadString(kAccountsKey, admin_kind ? kAdminListValue : kUserListValue, &list) == 0) {
    ProductFailure(ctx, 32012, admin_kind ? kAdminListValue : kUserListValue);
    return kLoginInternalError;
  }
  if (CommaListHas(list, name) == 1) return kLoginAllowed;
  char line[1024];
  std::snprintf(line, sizeof line, kLineWrongKind,
                std::string(name.substr(0, kLogTextChars)).c_str(), admin_kind ? "Admin" : "User");
  ProductLogLine(ctx, line);
  return kLoginWrongKind;
}

int RecordLoginSuccess(std::string_view name, std::string_view address, const RequestEnv& ctx) {
  char line[1400];
  std::snprintf(line, sizeof line, kLineLoginSuccess,
                std::string(address.substr(0, kLogTextChars)).c_str(),
                std::string(name.substr(0, kLogTextChars)).c_str());
  BookkeepingLine(ctx, name, line);
  const std::string key = AccountKey(name);
  if (key.empty() || RegKeyExists(key) != 1) return ProductFailure(ctx, 32013, name);
  const std::string when = LocalStamp(kStampLineEnd);
  const std::string from = NormalAddress(address);
  const int ok = RegRunTransaction([&] {
    // Only this address has shown it knows the password: the entries of
    // other addresses stay, with their locks.
    std::vector<FailedAddress> entries;
    ReadFailedAddresses(key, ctx, &entries);
    return RegWriteDword(key, "CurrentFailedTimes", 0) &
           RegWriteDword(key, "LastLoginFailedTime", 0) &
           RegWriteString(key, kLoginFailuresValue,
                          FormatFailedAddresses(WithoutAddress(std::move(entries), from))) &
           RegWriteString(key, "LastLoginTime", when) &
           RegWriteString(key, "LastLoginIP", address) &
           RegWriteDword(key, "AccountState", kAccountLoggedIn);
  });
  if (ok != 1) return ProductFailure(ctx, 32014, key);
  return 1;
}

int RecordLoginFailure(std::string_view name, std::string_view address, const RequestEnv& ctx) {
  char line[1400];
  std::snprintf(line, sizeof line, kLineLoginFailed,
                std::string(address.substr(0, kLogTextChars)).c_str(),
                std::string(name.substr(0, kLogTextChars)).c_str());
  BookkeepingLine(ctx, name, line);
  const std::string key = AccountKey(name);
  if (key.empty() || RegKeyExists(key) != 1) return ProductFailure(ctx, 32015, name);
  const std::string from = NormalAddress(address);
  const uint32_t now = ContextTick(ctx);
  bool counter_read = true;
  // Read and written in one transaction: failures from several connections
  // at once must all count.
  const int ok = RegRunTransaction([&] {
    uint32_t failed = 0;
    if (RegReadDword(key, "CurrentFailedTimes", &failed) == 0) {
      counter_read = false;
      return 0;
    }
    // Saturate: a counter that wrapped to 0 would unlock the account.
    if (failed != UINT32_MAX) ++failed;
    std::vector<FailedAddress> entries;
    ReadFailedAddresses(key, ctx, &entries);
    if (!from.empty()) {
      FailedAddress mine{from, 0, now};
      for (const FailedAddress& f : entries) {
        if (f.address == from) mine.failures = f.failures;
      }
      if (mine.failures != UINT32_MAX) ++mine.failures;
      // The address goes to the end (most recent); the least recent ones
      // make room.
      entries = WithoutAddress(std::move(entries), from);
      while (entries.size() >= kMaxLockAddresses) entries.erase(entries.begin());
      entries.push_back(std::move(mine));
    }
    return RegWriteDword(key, "CurrentFailedTimes", failed) &
           RegWriteDword(key, "LastLoginFailedTime", now) &
           RegWriteString(key, kLoginFailuresValue, FormatFailedAddresses(entries));
  });
  if (!counter_read) return ProductFailure(ctx, 32016, key + "\\CurrentFailedTimes");
  if (ok != 1) return ProductFailure(ctx, 32017, key);
  return 1;
}

int RecordLogout(std::string_view name, std::string_view address, const RequestEnv& ctx) {
  char line[1400];
  std::snprintf(line, sizeof line, kLineLogout, std::string(name.substr(0, kLogTextChars)).c_str(),
                std::string(address.substr(0, kLogTextChars)).c_str());
  BookkeepingLine(ctx, name, line);
  const std::string key = AccountKey(name);
  if (key.empty() || RegKeyExists(key) != 1) return ProductFailure(ctx, 32018, name);
  if (RegWriteDword(key, "AccountState", kAccountLoggedOut) == 0) {
    return ProductFailure(ctx, 32019, key + "\\AccountState");
  }
  return 1;
}

int CreateAccount(const NewAccount& account, const RequestEnv& ctx) {
  const std::string_view name = account.name;
  if (name.empty() || name.size() > kMaxAccountNameChars ||
      name.find(',') != std::string_view::npos) {
    return ProductFailure(ctx, 32020, name.substr(0, kMaxAccountNameChars));
  }
  const std::string key = AccountKey(name);
  if (key.empty()) return ProductFailure(ctx, 32021, name);
  std::string own;
  std::string other;
  const char* own_value = account.admin ? kAdminListValue : kUserListValue;
  const char* other_value = account.admin ? kUserListValue : kAdminListValue;
  if (RegReadString(kAccountsKey, own_value, &own) == 0 ||
      RegReadString(kAccountsKey, other_value, &other) == 0) {
    return ProductFailure(ctx, 32022, kAccountsKey);
  }
  if (CommaListHas(other, name) == 1) return ProductFailure(ctx, 32023, name);
  int result = 0;
  const int ok = RegRunTransaction([&] {
    if (CommaListHas(own, name) == 0) {
      // A list that does not end in a comma gets one first, so the new name
      // does not merge with the text after the last comma.
      std::string list = own;
      if (!list.empty() && list.back() != ',') list.push_back(',');
      list.append(name);
      list.push_back(',');
      if (RegWriteString(kAccountsKey, own_value, list) == 0) return 0;
    }
    const int exists = RegKeyExists(key);
    if (exists == 1) {
      result = kAccountExisted;
      return 1;
    }
    if (exists != 2 || RegCreateKey(key) == 0) return 0;
    int w = RegWriteDword(key, "AllowedFailTimes", account.allowed_fail_times) &
            RegWriteDword(key, "DisableTime", account.disable_time_min) &
            RegWriteDword(key, "CurrentFailedTimes", 0) &
            RegWriteDword(key, "LastLoginFailedTime", 0) &
            RegWriteDword(key, "AccountState", kAccountActive) &
            RegWriteString(key, "LastLoginIP", "") & RegWriteString(key, "LastLoginTime", "");
    if (!account.admin) w &= RegWriteString(key, "Rights", account.rights);
    w &= RegWriteString(key, "PSW", account.psw_digest);
    result = 1;
    return w;
  });
  if (ok != 1) return ProductFailure(ctx, 32024, key);
  return result;
}

int DeleteAccount(std::string_view name, bool admin, const RequestEnv& ctx) {
  const std::string key = AccountKey(name);
  if (key.empty()) return ProductFailure(ctx, 32025, name.substr(0, kMaxAccountNameChars));
  std::string own;
  std::string other;
  const char* own_value = admin ? kAdminListValue : kUserListValue;
  const char* other_value = admin ? kUserListValue : kAdminListValue;
  if (RegReadString(kAccountsKey, own_value, &own) == 0 ||
      RegReadString(kAccountsKey, other_value, &other) == 0) {
    return ProductFailure(ctx, 32026, kAccountsKey);
  }
  // Deleting under the wrong kind would remove the key of an account that
  // stays listed (for an administrator: past the last-administrator guard).
  if (CommaListHas(other, name) == 1) return ProductFailure(ctx, 32027, name);
  int remaining = 0;
  const bool listed = CommaListHas(own, name) == 1;
  const std::string without = listed ? CommaListWithout(own, name, &remaining) : own;
  if (listed && admin && remaining == 0) return kAccountLastAdmin;
  const int ok = RegRunTransaction([&] {
    if (listed && RegWriteString(kAccountsKey, own_value, without) == 0) return 0;
    return RegDeleteTree(key) != 0 ? 1 : 0;
  });
  if (ok != 1) return ProductFailure(ctx, 32028, key);
  return 1;
}

int ReactivateAccount(std::string_view name, const RequestEnv& ctx) {
  const std::string key = AccountKey(name);
  if (key.empty()) return kAccountMissing;
  const int exists = RegKeyExists(key);
  if (exists == 2) return kAccountMissing;
  if (exists != 1) return ProductFailure(ctx, 32029, key);
  const int ok = RegRunTransaction([&] {
    return RegWriteDword(key, "CurrentFailedTimes", 0) &
           RegWriteDword(key, "LastLoginFailedTime", 0) &
           RegWriteString(key, kLoginFailuresValue, "") &
           RegWriteDword(key, "AccountState", kAccountActive);
  });
  if (ok != 1) return ProductFailure(ctx, 32030, key);
  return 1;
}

}  // namespace nb::service
