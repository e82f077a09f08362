// Requests 3201-3258: the settings of the policy named in word 3. Every set
// writes the registry only and is logged with its label; the filter sees a
// change after a reload (3201 here, or 7502). Which values a code carries,
// in which words, is the policy table's (RequestBind); this file adds the
// labels, the checks before a set and the codes of their own shape.
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_sites.h"
#include "common/registry.h"
#include "policy/attack_list.h"
#include "policy/policy_set.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"
#include "service/requests_internal.h"

namespace nb::service {

using policy::FindPolicyValue;
using policy::kFormItem;
using policy::kIpAccessBlackListFile;
using policy::kIpAccessWhiteListFile;
using policy::kParaUrlWhiteRequest;
using policy::kResolveFailed;
using policy::kResolveFound;
using policy::kScopePolicy;
using policy::LoaderEnv;
using policy::LoadProblems;
using policy::PolicyKeyOf;
using policy::PolicyKeyPath;
using policy::PolicyRecord;
using policy::PolicyValueSpec;
using policy::ReloadPolicyInPlace;
using policy::ResolvePolicy;
using policy::ValueInRange;

using netmod::kWordAccount;
using netmod::kWordItem;
using netmod::kWordScope;
using netmod::kWordSlot17;
using netmod::kWordSlot19;

namespace {

constexpr uint32_t kResponseHeaderEmpty = 0;
constexpr uint32_t kResponseHeaderDelKind = 1;
constexpr uint32_t kResponseHeaderText = 2;
// Stored with its terminator: 23 bytes.
constexpr char kResponseHeaderDel[] = "NMB_RESPONSEHEADER_DEL";
// A file given for an IP list must exist and be an ".ipl" file.
int IplFileUsable(RequestCall& call, int slot) {
  const std::string file = RequestSlotText(call.req, slot);
  if (file.size() < 4 || ::strcasecmp(file.c_str() + file.size() - 4, ".ipl") != 0) {
    return RequestFailure(call, 31301, file.substr(0, 260));
  }
  struct stat st {};
  if (::stat(HostPath(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return RequestFailure(call, 31302, file.substr(0, 260));
  }
  return 1;
}

// 3207: the black and white lists from a file read the list file.
int IpAccessPrecheck(RequestCall& call) {
  const uint32_t mode = call.req.Word(15);
  if (mode == kIpAccessBlackListFile || mode == kIpAccessWhiteListFile) return IplFileUsable(call, kWordSlot19);
  return 1;
}

int DynamicWhitePrecheck(RequestCall& call) {
  return IplFileUsable(call, kWordSlot19);
}

// 3302: word 4 names a detector's switch; any other name would write a
// value no module reads.
int AttackSwitchPrecheck(RequestCall& call) {
  const std::string name(call.req.TextOrEmpty(kWordItem));
  if (policy::AttackDetectorSlot(name) < 0) {
    return RefuseSet(call, 31480, "AttackDetection\\" + name.substr(0, 64) + ": no such detector switch");
  }
  return 1;
}

// 3303: an exclusion list is refused whole when one of its entries could not
// be loaded as written (the loader would leave it out and the input would
// stay judged).
int AttackExclusionsPrecheck(RequestCall& call) {
  uint32_t count = 0;
  for (std::string_view e : RequestSlotEntries(call.req, kWordSlot17)) {
    policy::AttackExclusion x;
    std::string why = policy::ParseAttackExclusion(e, &x);
    if (why.empty() && ++count > policy::kAttackExclusionMax) {
      why = "more than " + std::to_string(policy::kAttackExclusionMax) + " exclusions";
    }
    if (!why.empty()) {
      return RefuseSet(call, 31481,
                       "AttackDetection\\Exclusions: " + why + ", refused: " + std::string(e.substr(0, 200)));
    }
  }
  return 1;
}

constexpr BoundOptions kAttackSwitchChecks{AttackSwitchPrecheck};
constexpr BoundOptions kAttackExclusionsChecks{AttackExclusionsPrecheck};
constexpr BoundOptions kIpAccessChecks{IpAccessPrecheck};
constexpr BoundOptions kDynamicWhiteChecks{DynamicWhitePrecheck};

// ---- special shapes -----------------------------------------------------------

constexpr char kLineReload[] = "Account: %s require KTF reload policy: %s\r\n";

int ReloadPolicy(RequestCall& call) {
  if (call.ctx.set == nullptr) return RequestFailure(call, 31303, "policy set");
  const std::string name = call.req.TextOrEmpty(kWordScope);
  std::string reason;
  LoadProblems problems;
  LoaderEnv env = ContextLoaderEnv(call.ctx);
  env.reason = &reason;
  env.problems = &problems;
  const int reloaded = ReloadPolicyInPlace(call.ctx.set, name, env);
  // After the reload, so the line lands in the log the new record names.
  std::snprintf(call.scratch, kRequestScratchBytes, kLineReload,
                std::string(call.req.TextOrEmpty(kWordAccount)).substr(0, 600).c_str(),
                name.substr(0, 600).c_str());
  ManagementLogLine(call.ctx, name, call.scratch, true);
  if (reloaded != 1) {
    // A policy that is not in the set has nothing to keep in force.
    const PolicyRecord* rec = nullptr;
    if (ResolvePolicy(*call.ctx.set, name, &rec) != kResolveFound) {
      return RequestFailure(call, 31318, name.substr(0, 600));
    }
    return ReloadNotPublished(call, 31304, name, reason);
  }
  if (PutLoadProblems(call, problems) == 0) return 0;
  return kRequestDone;
}

// The metabase keys a policy's protection covers: a private policy its own
// site; Global the whole web service except the sites that have a private
// policy of their own (listed in PrivatePolicy_MB), which follow theirs.
int ApplyConfigProtection(RequestCall& call, bool protect) {
  const std::string name = call.req.TextOrEmpty(kWordScope);
  std::string key;
  if (PolicyKeyOf(name, &key) == 0) return RequestFailure(call, 31305, name.substr(0, 600));
  int r = 0;
  if (::strcasecmp(key.c_str(), "Global") == 0) {
    std::string skip;
    RegValue list;
    if (RegReadValue(kProductKey, "PrivatePolicy_MB", &list) == 1 && list.type == REG_MULTI_SZ) {
      const char* p = reinterpret_cast<const char*>(list.data.data());
      size_t pos = 0;
      while (pos < list.size) {
        const size_t len = ::strnlen(p + pos, list.size - pos);
        if (len == 0) break;
        std::string site;
        if (PolicyKeyOf(std::string_view(p + pos, len), &site) == 1) skip += site + ",";
        pos += len + 1;
      }
    }
    r = SetSubtreeProtection(kMbW3svc, protect, skip);
  } else {
    r = SetSubtreeProtection(std::string(kMbW3svc) + "/" + key, protect, "");
  }
  // A site that does not exist has nothing to protect.
  if (r == 0) return RequestFailure(call, 31306, name.substr(0, 600));
  return 1;
}

int ConfigProtection(RequestCall& call) {
  if (!call.set) return RunBoundRequest(call, 3205);
  // The web host must be present, and a private policy must be in the set.
  struct stat st {};
  if (::stat(MetabaseDbPath().c_str(), &st) != 0) return kRequestNoIis;
  const PolicyRecord* rec = nullptr;
  const std::string name = call.req.TextOrEmpty(kWordScope);
  const int resolved =
      call.ctx.set != nullptr ? ResolvePolicy(*call.ctx.set, name, &rec) : kResolveFailed;
  if (resolved != kResolveFound) return RequestFailure(call, 31307, name.substr(0, 600));
  const uint32_t asked = call.req.Word(13);
  std::string key;
  uint32_t before = 0;
  if (PolicyKeyPath(name, "", &key) == 0 || RegReadDword(key, "IISCfgProtect", &before) == 0) {
    return RequestFailure(call, 31316, name.substr(0, 600));
  }
  // Store what was asked, then apply it; when the web host's keys cannot be
  // changed the stored value goes back to what it was.
  if (RunBoundRequest(call, 3205) == 0) return 0;
  if (ApplyConfigProtection(call, asked != 0) == 0) {
    RegWriteDword(key, "IISCfgProtect", before);
    return 0;
  }
  // Read it back: a set reports success only when the value is stored.
  call.set = false;
  if (RunBoundRequest(call, 3205) == 0) return 0;
  if (call.req.Word(13) != asked) return RequestFailure(call, 31308, "IISCfgProtect not stored");
  return kRequestDone;
}

int ResponseHeader(RequestCall& call) {
  std::string key;
  if (PolicyKeyPath(call.req.TextOrEmpty(kWordScope), "HTTP\\ResponseHeader", &key) == 0) {
    return RequestFailure(call, 31309, "HTTP\\ResponseHeader");
  }
  // Only the headers the filter rewrites (the table's per-item values of
  // this request): any other name could overwrite another value of the key
  // (its Flag) with a text.
  const char* item = call.req.Text(kWordItem);
  const PolicyValueSpec* header =
      item != nullptr ? FindPolicyValue(kScopePolicy, "HTTP\\ResponseHeader", item) : nullptr;
  if (header == nullptr || header->request.code != 3223 || header->request.form != kFormItem) {
    return RequestFailure(call, 31310, "response header name");
  }
  if (call.set) {
    const PolicyValueSpec* flag = FindPolicyValue(kScopePolicy, "HTTP\\ResponseHeader", "Flag");
    if (flag != nullptr && !ValueInRange(*flag, call.req.Word(13))) {
      return RefuseSet(call, 31317,
                       key + "\\Flag = " + std::to_string(call.req.Word(13)) + " is out of range");
    }
    const uint32_t kind = call.req.Word(14);
    std::string text;
    uint32_t type = REG_SZ;
    if (kind == kResponseHeaderEmpty) {
      text.clear();
    } else if (kind == kResponseHeaderDelKind) {
      text = kResponseHeaderDel;
    } else if (kind == kResponseHeaderText) {
      text = RequestSlotText(call.req, kWordSlot17);
    } else {
      return RequestFailure(call, 31311, "response header kind");
    }
    if (RegKeyExists(key) != 1) return RequestFailure(call, 31312, key);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    const int ok = RegRunTransaction([&] {
      return RegWriteDword(key, "Flag", call.req.Word(13)) & RegWriteValue(key, item, type, bytes);
    });
    if (ok != 1) return RequestFailure(call, 31313, key);
    WriteModifyLine(call, nullptr);
    return kRequestDone;
  }
  uint32_t flag = 0;
  if (RegReadDword(key, "Flag", &flag) == 0 || flag > 1) return RequestFailure(call, 31314, key);
  std::string value;
  if (RegReadString(key, item, &value) == 0) return RequestFailure(call, 31315, item);
  call.req.SetWord(13, flag);
  if (value.empty()) {
    call.req.SetWord(14, kResponseHeaderEmpty);
  } else if (value == kResponseHeaderDel) {
    call.req.SetWord(14, kResponseHeaderDelKind);
  } else {
    call.req.SetWord(14, kResponseHeaderText);
    if (PutRequestSlotText(call, kWordSlot17, value) == 0) return 0;
  }
  return kRequestDone;
}

// 3248: word 15 = 3 addresses the white-keyword supplement.
int KeywordSupplement(RequestCall& call) {
  return RunBoundRequest(call, call.req.Word(15) == 3 ? kParaUrlWhiteRequest : 3248);
}

// A code served by the values the policy table binds to it.
#define NB_ROW(code, label) \
  { code, code, label, BoundRequestHandler, nullptr }

// Ordered by code; each code is one row.
constexpr RequestEntry kTable[] = {
    {3201, 3201, "", ReloadPolicy, nullptr},
    NB_ROW(3203, "KTF blocking mode"),
    NB_ROW(3204, "HTTPS policy"),
    {3205, 3205, "IIS configuration protection", ConfigProtection, nullptr},
    NB_ROW(3206, "Proxy access policy"),
    {3207, 3207, "IP access control policy", BoundRequestHandler, &kIpAccessChecks},
    NB_ROW(3208, "Privilege IP"),
    {3209, 3209, "Dynamic white list IP", BoundRequestHandler, &kDynamicWhiteChecks},
    NB_ROW(3210, "Proactive defence policy"),
    NB_ROW(3211, "Proactive defence - access existing pages policy"),
    NB_ROW(3212, "Proactive defence - access none-existing pages policy"),
    NB_ROW(3213, "Proactive defence - URL access policy"),
    NB_ROW(3214, "Anti-hotlinking policy"),
    NB_ROW(3215, "HTTP policy"),
    NB_ROW(3216, "HTTP header length policy"),
    NB_ROW(3217, "HTTP request method policy"),
    NB_ROW(3218, "HTTP General Header policy"),
    NB_ROW(3219, "HTTP Request Header policy"),
    NB_ROW(3220, "HTTP Entity Header policy"),
    NB_ROW(3221, "HTTP User-defined Header policy"),
    NB_ROW(3222, "HTTP User-defined Header member"),
    {3223, 3223, "HTTP Response Header policy", ResponseHeader, nullptr},
    NB_ROW(3224, "URL length policy"),
    NB_ROW(3225, "URL maximum length"),
    NB_ROW(3226, "URL Non-parametric part maximum length"),
    NB_ROW(3227, "URL parametric part maximum length"),
    NB_ROW(3228, "URL Non-parametric part filter policy"),
    NB_ROW(3229, "URL parametric part filter policy"),
    NB_ROW(3230, "URL Blacklist policy"),
    NB_ROW(3231, "Privilege URL"),
    NB_ROW(3232, "Bind IP URL policy"),
    NB_ROW(3233, "Allow requested file type"),
    NB_ROW(3234, "POST Content filtering policy"),
    NB_ROW(3235, "Allow POST request URL policy"),
    NB_ROW(3236, "COOKIE Content filtering policy"),
    NB_ROW(3237, "HTTP response status code filtering policy"),
    NB_ROW(3238, "HTTP exception response status code policy"),
    NB_ROW(3239, "HTTP response content filtering policy"),
    NB_ROW(3240, "HTTP response content filtering policy - only filter specific file types"),
    NB_ROW(3241, "Bandwidth Restriction Policy"),
    NB_ROW(3242, "Bandwidth Restriction Policy - exception IP"),
    NB_ROW(3243, "Bandwidth Restriction Policy - exception URL"),
    NB_ROW(3244, "The maximum size of each KTF intercept log file"),
    NB_ROW(3245, "The maximum size of each management log file"),
    NB_ROW(3246, "The maximum size of each error log file"),
    NB_ROW(3247, "The maximum size of each product log file"),
    {3248, 3248, "URL parametric part filter policy-Custom supplement", KeywordSupplement, nullptr},
    NB_ROW(3249, "PUT Content filtering policy"),
    NB_ROW(3250, "Allow PUT request URL policy"),
    NB_ROW(3251, "Reverse Proxy Policy"),
    NB_ROW(3252, "Reverse Proxy Policy-part2"),
    NB_ROW(3253, "Reverse Proxy Policy-part3"),
    NB_ROW(3254, "Dynamic Priviledge IP Policy"),
    NB_ROW(3255, "Dynamic Priviledge IP Policy-part2"),
    NB_ROW(3256, "Dynamic Priviledge IP Policy-part3"),
    NB_ROW(3257, "Dynamic Priviledge IP Policy-part4"),
    NB_ROW(3258, "POST policy Privilege URL"),
    NB_ROW(3300, "Attack detection policy"),
    NB_ROW(3301, "Attack detection sensitivity"),
    {3302, 3302, "Attack detection - detector switch", BoundRequestHandler, &kAttackSwitchChecks},
    {3303, 3303, "Attack detection - exclusions", BoundRequestHandler, &kAttackExclusionsChecks},
};
#undef NB_ROW

}  // namespace

std::span<const RequestEntry> PolicyRequestTable() {
  return kTable;
}

}  // namespace nb::service
