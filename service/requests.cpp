/*
 * Serves management-service requests. DispatchServiceRequest copies the process-wide context under
 * a mutex and passes it to ServeServiceRequest, which runs ServeCounted and then records metrics.
 * ServeCounted allocates a scratch buffer, rejects an over-long scope, checks the account's
 * rights, finds the covering entry in the four group tables and, for a set, resolves the policy to
 * log against before calling the entry's handler. Any exception is turned into a failure result.
 * SetServiceRequestEnv must run before the network module calls back.
 */
#include "service/requests.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/diag.h"
#include "common/registry.h"
#include "policy/policy_tree.h"
#include "service/accounts.h"
#include "service/requests_internal.h"
#include "service/service_metrics.h"

namespace nb::service {

using policy::AccountKeyPath;
using policy::kResolveFailed;
using policy::PolicyRecord;
using policy::ResolvePolicy;

using netmod::kDirectionSet;
using netmod::kMaxScopeChars;
using netmod::kWordAccount;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::ServiceRequest;

namespace {

constexpr char kLinePermission[] =
    "Permissions check fails, the current logged-on user name:%s ,related sites:%s ,command to "
    "execute:%d\r\n";

// Code ranges of the rights check.
constexpr uint32_t kFirstSystemQuery = 2000;
constexpr uint32_t kLastSystemQuery = 2999;
constexpr uint32_t kFirstPolicyCode = 3000;
constexpr uint32_t kLastPolicyCode = 3999;
constexpr uint32_t kFirstAdminCode = 7000;
// The policy reloads: one policy, every policy.
constexpr uint32_t kCodeReloadPolicy = 3201;
constexpr uint32_t kCodeReloadAll = 7502;

bool IsPolicyCode(uint32_t code) {
  return code >= kFirstPolicyCode && code <= kLastPolicyCode;
}

// The group tables in code order. A code is served by the first entry that
// covers it; the groups do not overlap, so the order only decides speed.
using TableFn = std::span<const RequestEntry> (*)();
constexpr TableFn kGroups[] = {LoginRequestTable, EnableLogRequestTable, PolicyRequestTable,
                               SystemRequestTable};

// Linear scan with inclusive bounds. For example, 7502 matches the system table's {7502, 7502}
// row. Returns null when no group covers the code.
const RequestEntry* FindEntry(uint32_t code) {
  for (TableFn group : kGroups) {
    for (const RequestEntry& e : group()) {
      if (code >= e.first && code <= e.last) return &e;
    }
  }
  return nullptr;
}

void PermissionLine(const RequestEnv& ctx, const ServiceRequest& req, char* scratch) {
  std::snprintf(scratch, kRequestScratchBytes, kLinePermission,
                std::string(req.TextOrEmpty(kWordAccount)).substr(0, kLogTextChars).c_str(),
                std::string(req.TextOrEmpty(kWordScope)).substr(0, kLogTextChars).c_str(),
                static_cast<int>(req.Code()));
  ProductLogLine(ctx, scratch);
}

// 1 = allowed, 0 = refused (line written), -1 = the check itself failed.
int CheckRights(const ServiceRequest& req, const RequestEnv& ctx, char* scratch) {
  const uint32_t code = req.Code();
  // System queries (2000-2999) are allowed for anyone, without looking up the account.
  if (code >= kFirstSystemQuery && code <= kLastSystemQuery) return 1;
  const char* account = req.TextOrEmpty(kWordAccount);
  const int admin = IsAdministratorAccount(account, ctx);
  // The caller treats -1 like a refusal but writes no permission line.
  if (admin < 0) return -1;
  if (admin == 1) return 1;
  // A non-administrator is refused every code from 7000 up.
  if (code >= kFirstAdminCode) {
    PermissionLine(ctx, req, scratch);
    return 0;
  }
  if (IsPolicyCode(code)) {
    std::string key;
    std::string rights;
    // A missing account key or Rights value counts as a refusal and also writes product failure
    // 31002.
    if (AccountKeyPath(account, &key) == 0 || RegReadString(key, "Rights", &rights) == 0) {
      ProductFailure(ctx, 31002, std::string(account).substr(0, kLogTextChars));
      PermissionLine(ctx, req, scratch);
      return 0;
    }
    // A policy code is allowed only when CommaListHas reports the request's scope in the account's
    // Rights list.
    if (CommaListHas(rights, req.TextOrEmpty(kWordScope)) == 1) return 1;
    PermissionLine(ctx, req, scratch);
    return 0;
  }
  // Codes outside the known ranges (below 2000, or 4000-6999) are let through for
  // non-administrators.
  DebugOutput("Unknown request code from a user account\r\n");
  return 1;
}

// Guards g_context. Callers copy the context out, so handlers run without holding the lock.
std::mutex g_context_mu;
RequestEnv g_context;

}  // namespace

namespace {

int ServeCounted(ServiceRequest* request, const RequestEnv& ctx) noexcept;

}  // namespace

// Every request is counted by its code group and result for the metrics,
// and the policy reloads by their outcome.
int ServeServiceRequest(ServiceRequest* request, const RequestEnv& ctx) noexcept {
  // A null request returns before any metrics are noted.
  if (request == nullptr) return kRequestFailed;
  const uint32_t code = request->Code();
  const int r = ServeCounted(request, ctx);
  NoteServiceRequest(code, r);
  // Only the two reload codes are counted here. Result 1 means applied, 2 means kept last good,
  // anything else means failed.
  if (code == kCodeReloadPolicy || code == kCodeReloadAll) {
    NoteReload(r == kRequestDone ? kReloadApplied : r == kRequestKeptLastGood ? kReloadKeptLastGood : kReloadFailed);
  }
  return r;
}

namespace {

int ServeCounted(ServiceRequest* request, const RequestEnv& ctx) noexcept {
  try {
    // The nothrow allocation reports a failed allocation as failure 31003 rather than throwing.
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[kRequestScratchBytes]);
    if (!scratch) return ProductFailure(ctx, 31003, "scratch buffer");
    scratch[0] = '\0';
    ServiceRequest& req = *request;
    const char* scope = req.Text(kWordScope);
    // strnlen stops one past the limit, so a scope without a terminator within reach is never
    // scanned further.
    if (scope != nullptr && ::strnlen(scope, kMaxScopeChars + 1) > kMaxScopeChars) {
      return ProductFailure(ctx, 31004, "scope longer than 520 characters");
    }
    const int rights = CheckRights(req, ctx, scratch.get());
    // Both a refusal (0) and a failed check (-1) end as kRequestFailed.
    if (rights != 1) return kRequestFailed;
    const uint32_t code = req.Code();
    const RequestEntry* entry = FindEntry(code);
    if (entry == nullptr) {
      std::snprintf(scratch.get(), kRequestScratchBytes, "unknown request code %u", code);
      return ProductFailure(ctx, 31005, scratch.get());
    }
    const bool set = req.Word(kWordDirection) == kDirectionSet;
    RequestCall call{req, ctx, *entry, set, std::string(), scratch.get()};
    if (set) {
      // A set logs to its scope's policy for codes 3000-3999 and to "Global" otherwise. That
      // policy must resolve before the handler runs, or the request fails with 31006.
      call.log_policy = IsPolicyCode(code) ? std::string(req.TextOrEmpty(kWordScope)) : "Global";
      const PolicyRecord* rec = nullptr;
      if (ctx.set == nullptr || ResolvePolicy(*ctx.set, call.log_policy, &rec) == kResolveFailed) {
        return ProductFailure(ctx, 31006, call.log_policy.substr(0, kLogTextChars));
      }
    }
    // The scratch buffer belongs to this frame and is freed once the handler returns.
    return entry->handler(call);
  } catch (...) {
    // Out of memory inside a standard container: the request fails, the
    // service goes on.
    return ProductFailure(ctx, 31007, "exception while serving a request");
  }
}

}  // namespace

void SetServiceRequestEnv(const RequestEnv& ctx) {
  std::lock_guard<std::mutex> lock(g_context_mu);
  g_context = ctx;
}

int DispatchServiceRequest(ServiceRequest* request) {
  RequestEnv ctx;
  {
    std::lock_guard<std::mutex> lock(g_context_mu);
    // The lock covers only the copy; the request is served from the local copy.
    ctx = g_context;
  }
  return ServeServiceRequest(request, ctx);
}

}  // namespace nb::service
