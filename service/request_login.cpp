// Requests 2001-2013: login and system queries. Every logged-in account may
// run them (the network module also runs 2002, 2006-2008 during login).
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/diag.h"
#include "common/metabase_sites.h"
#include "common/product_path.h"
#include "service/accounts.h"
#include "service/requests_internal.h"

namespace nb::service {

using policy::kResolveFailed;
using policy::kResolveFound;
using policy::PolicyRecord;
using policy::ResolvePolicy;

using netmod::kTableEntryBytes;
using netmod::kTableHeaderBytes;
using netmod::kWordAccount;
using netmod::kWordAddress;
using netmod::kWordDigestText;
using netmod::kWordLoginKind;
using netmod::kWordResult0;
using netmod::kWordScope;
using netmod::kWordSlot17;

namespace {

constexpr size_t kComputerNameChars = 15;

// The site table as it travels in slot 17 (kind -3): the site list's header,
// then one entry per site: its record and the policy kind the service adds.
struct SiteTableEntry {
  SiteRecord site;      // the policy text replaces the Nimbrel_KTFS status at byte 96
  int32_t policy_kind;  // 1 Global, 2 Private, 0 Unknown
};
static_assert(sizeof(SiteTableEntry) == kTableEntryBytes);
static_assert(offsetof(SiteTableEntry, policy_kind) == 1424);

int ComputerName(RequestCall& call) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return RequestFailure(call, 31201, "gethostname");
  return PutRequestSlotText(call, kWordSlot17,
                     std::string_view(host, ::strnlen(host, kComputerNameChars)));
}

// A locked login says in word 13 how many seconds its lock has left (the
// network module passes them on to the client).
int LoginCheck(RequestCall& call) {
  uint32_t lock_left_s = 0;
  const int r = CheckLogin(call.req.TextOrEmpty(kWordScope), call.req.TextOrEmpty(kWordAddress),
                           static_cast<int>(call.req.Word(kWordLoginKind)), call.ctx, &lock_left_s);
  if (r == kLoginLocked) call.req.SetWord(kWordResult0, lock_left_s);
  return r;
}

// Session records name the account in word 3. On a logged-in connection
// (word 1 set by the network module) a user account may record only its own
// sessions; otherwise any user could lock an administrator out with failed
// logins. The module's own record of a wrong answer carries no account.
int SessionRecordAllowed(RequestCall& call) {
  const char* account = call.req.TextOrEmpty(kWordAccount);
  if (*account == '\0' || ::strcasecmp(account, call.req.TextOrEmpty(kWordScope)) == 0) return 1;
  if (IsAdministratorAccount(account, call.ctx) == 1) return 1;
  return RequestFailure(call, 31210, "session record for another account refused");
}

int LoginSucceeded(RequestCall& call) {
  if (SessionRecordAllowed(call) == 0) return 0;
  return RecordLoginSuccess(call.req.TextOrEmpty(kWordScope), call.req.TextOrEmpty(kWordAddress),
                            call.ctx);
}

int LoginFailed(RequestCall& call) {
  if (SessionRecordAllowed(call) == 0) return 0;
  return RecordLoginFailure(call.req.TextOrEmpty(kWordScope), call.req.TextOrEmpty(kWordAddress),
                            call.ctx);
}

int Logout(RequestCall& call) {
  if (SessionRecordAllowed(call) == 0) return 0;
  return RecordLogout(call.req.TextOrEmpty(kWordScope), call.req.TextOrEmpty(kWordAddress),
                      call.ctx);
}

int Digest(RequestCall& call) {
  std::string hex;
  if (Md5Hex(call.req.TextOrEmpty(kWordDigestText), &hex) == 0) {
    return RequestFailure(call, 31202, "MD5");
  }
  return PutRequestSlotText(call, kWordSlot17, hex);
}

// The digest and the rights of an account are open to the account itself
// and to administrators only: the digest is all a client needs to answer the
// login challenge, and rights decide which policies a user may change. The
// module's own login calls carry no account (word 1 empty) and only read.
int OwnOrAdmin(RequestCall& call, bool own_allowed) {
  const char* account = call.req.TextOrEmpty(kWordAccount);
  if (*account == '\0') return call.set ? 0 : 1;
  const int admin = IsAdministratorAccount(account, call.ctx);
  if (admin == 1) return 1;
  if (admin == 0 && own_allowed && ::strcasecmp(account, call.req.TextOrEmpty(kWordScope)) == 0) {
    return 1;
  }
  return 0;
}

// A stored digest is what the login answer is computed from: anything but
// 32 lowercase hexadecimal digits would leave the account without a password
// that works.
bool IsPasswordDigest(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int Password(RequestCall& call) {
  if (OwnOrAdmin(call, true) == 0) {
    return RequestFailure(call, 31203, "PSW of another account refused");
  }
  if (call.set && !IsPasswordDigest(RequestSlotText(call.req, kWordSlot17))) {
    return RequestFailure(call, 31211, "PSW set that is not an MD5 digest refused");
  }
  return RunBoundRequest(call, 2008);
}

int Rights(RequestCall& call) {
  if (call.set && OwnOrAdmin(call, false) == 0) {
    return RequestFailure(call, 31204, "Rights set by a user account refused");
  }
  return RunBoundRequest(call, 2013);
}

constexpr BoundOptions kBind{nullptr, "Product System"};

int BindAddress(RequestCall& call) {
  if (call.set) {
    // Only administrators move the management server.
    const int admin = IsAdministratorAccount(call.req.TextOrEmpty(kWordAccount), call.ctx);
    if (admin != 1) return RequestFailure(call, 31205, "BindIP/Port set by a user account refused");
  }
  return RunBoundRequest(call, 2007, &kBind);
}

int PathOfKind(RequestCall& call, int kind) {
  std::string path;
  if (GetProductPath(call.req.TextOrEmpty(kWordScope), kind, &path) == 0 || path.empty()) {
    return RequestFailure(call, 31206, std::string(call.req.TextOrEmpty(kWordScope)).substr(0, 64));
  }
  return PutRequestSlotText(call, kWordSlot17, PathForClient(path));
}

int BlockLogDir(RequestCall& call) {
  return PathOfKind(call, kPathBlockLogDir);
}
int PolicyLogDir(RequestCall& call) {
  return PathOfKind(call, kPathPolicyLogDir);
}

int SiteTable(RequestCall& call) {
  std::unique_ptr<SiteList> list(new (std::nothrow) SiteList);
  if (!list) return RequestFailure(call, 31207, "site list");
  const int r = ListSites(list.get());
  if (r == -1) return kRequestNoIis;
  if (r != 1) return RequestFailure(call, 31208, "ListSites");
  const size_t bytes = kTableHeaderBytes + kTableEntryBytes * list->count;
  auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
  if (block == nullptr) return RequestFailure(call, 31209, "site table");
  std::memcpy(block, list.get(), kTableHeaderBytes);
  for (uint32_t i = 0; i < list->count; ++i) {
    SiteTableEntry entry{};
    entry.site = list->sites[i];
    const char* kind_text = "Unknown";
    entry.policy_kind = 0;
    const PolicyRecord* rec = nullptr;
    const int resolved = call.ctx.set != nullptr ? ResolvePolicy(*call.ctx.set, entry.site.id, &rec)
                                                 : kResolveFailed;
    if (resolved == kResolveFound && rec == &call.ctx.set->private_policy) {
      kind_text = "Private";
      entry.policy_kind = 2;
    } else if (resolved != kResolveFailed) {
      kind_text = "Global";
      entry.policy_kind = 1;
    }
    std::memset(entry.site.ktfs_status, 0, sizeof entry.site.ktfs_status);
    std::strncpy(entry.site.ktfs_status, kind_text, sizeof entry.site.ktfs_status - 1);
    std::memcpy(block + kTableHeaderBytes + kTableEntryBytes * i, &entry, sizeof entry);
  }
  call.req.SetBlock(kWordSlot17, block);
  return kRequestDone;
}

// Ordered by code; each code is one row.
constexpr RequestEntry kTable[] = {
    {2001, 2001, "", ComputerName, nullptr},
    {2002, 2002, "", LoginCheck, nullptr},
    {2003, 2003, "", LoginSucceeded, nullptr},
    {2004, 2004, "", LoginFailed, nullptr},
    {2005, 2005, "", Logout, nullptr},
    {2006, 2006, "", Digest, nullptr},
    {2007, 2007, "Server binding IP and listening port", BindAddress, nullptr},
    {2008, 2008, "Account password", Password, nullptr},
    {2009, 2009, "", BlockLogDir, nullptr},
    {2010, 2011, "", PolicyLogDir, nullptr},
    {2012, 2012, "", SiteTable, nullptr},
    {2013, 2013, "", Rights, nullptr},
};

}  // namespace

std::span<const RequestEntry> LoginRequestTable() {
  return kTable;
}

}  // namespace nb::service
