// Requests 3201-3258: the settings of the policy named in word 3. Every set
// writes the registry only and is logged with its label; the filter sees a
// change after a reload (3201 here, or 7502).
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_sites.h"
#include "common/registry.h"
#include "policy/policy_set.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"
#include "service/requests_internal.h"

namespace nb {

namespace {

constexpr uint32_t kResponseHeaderEmpty = 0;
constexpr uint32_t kResponseHeaderDelKind = 1;
constexpr uint32_t kResponseHeaderText = 2;
// Stored with its terminator: 23 bytes.
constexpr char kResponseHeaderDel[] = "NMB_RESPONSEHEADER_DEL";
constexpr uint32_t kMaxPageChars = 2047;

// Field builders, so each code reads as one line per value.
constexpr ValueField D(int word, std::string_view key, std::string_view name,
                       ValueCheck check = kCheckNone) {
  return {word, kBasePolicy, key, name, kValDword, check, 0};
}
constexpr ValueField T(int word, std::string_view key, std::string_view name) {
  return {word, kBasePolicy, key, name, kValText, kCheckNone, 0};
}
constexpr ValueField Page(int word, std::string_view key) {
  return {word, kBasePolicy, key, "Sendinfo", kValPage, kCheckNone, kMaxPageChars};
}
// The block-action shape: Flag, Action and the page.
#define NB_BA(key) D(13, key, "Flag"), D(14, key, "Action"), Page(17, key)

// A file given for an IP list must exist and be an ".ipl" file.
int IplFileUsable(RequestCall& call, int slot) {
  const std::string file = SlotText(call.req, slot);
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

#define NB_FIELDS(code, ...) constexpr ValueField kF##code[] = {__VA_ARGS__};
#define NB_REQ(code, pre) constexpr ValueRequest kR##code{kF##code, pre};

NB_FIELDS(3203, D(13, "", "Policy", kCheck012))
NB_FIELDS(3204, D(13, "", "HTTPS", kCheck012))
NB_FIELDS(3206, NB_BA("ProxyBrowse"))
NB_FIELDS(3207, NB_BA("IP\\IPAccessControl"), D(15, "IP\\IPAccessControl", "Policy"),
          T(18, "IP\\IPAccessControl", "IP"), T(19, "IP\\IPAccessControl", "IPFile"))
NB_FIELDS(3208, D(13, "IP\\PriviledgeIP", "Flag", kCheck012), T(17, "IP\\PriviledgeIP", "IP"))
NB_FIELDS(3209, T(17, "IP\\IPAccessControl\\DynamicWhiteIP", "AllowedURL"),
          T(18, "IP\\IPAccessControl\\DynamicWhiteIP", "Redirect"),
          T(19, "IP\\IPAccessControl\\DynamicWhiteIP", "IPFile"),
          D(13, "IP\\IPAccessControl\\DynamicWhiteIP", "KTFCleanIPFileFrequence"),
          D(14, "IP\\IPAccessControl\\DynamicWhiteIP", "KTFReloadIPFileFrequence"))
NB_FIELDS(3210, NB_BA("ProactiveDefence\\IP"), D(15, "ProactiveDefence\\IP", "BlockingTime"))
NB_FIELDS(3211, D(13, "ProactiveDefence\\IP\\AccessExistPage", "Flag", kCheck01),
          D(14, "ProactiveDefence\\IP\\AccessExistPage", "TimeRange"),
          D(15, "ProactiveDefence\\IP\\AccessExistPage", "MaxAllowedAccessTimes"))
NB_FIELDS(3212, D(13, "ProactiveDefence\\IP\\AccessNonExistPage", "Flag", kCheck01),
          D(14, "ProactiveDefence\\IP\\AccessNonExistPage", "TimeRange"),
          D(15, "ProactiveDefence\\IP\\AccessNonExistPage", "MaxAllowedAccessTimes"),
          D(16, "ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod", kCheck12))
NB_FIELDS(3213, NB_BA("ProactiveDefence\\URL"),
          T(18, "ProactiveDefence\\URL", "ProactiveDefence_URL_MB"))
NB_FIELDS(3214, NB_BA("HotlinkPolicy"), T(18, "HotlinkPolicy", "Hotlink_MB"),
          T(19, "HotlinkPolicy", "FriendSite_MB"),
          D(15, "HotlinkPolicy", "AllowFriendSiteHotlink", kCheck01))
NB_FIELDS(3215, NB_BA("HTTP"))
NB_FIELDS(3216, D(13, "HTTP\\HeaderLength", "Flag", kCheck012),
          D(14, "HTTP\\HeaderLength", "HTTPHeaderMAXLength"))
NB_FIELDS(3217, D(13, "HTTP\\RequestMethod", "Flag", kCheck012),
          T(17, "HTTP\\RequestMethod", "RequestMethod"))
NB_FIELDS(3218, D(13, "HTTP\\GeneralHeader", "Flag", kCheck012), D(14, "HTTP\\GeneralHeader", ""))
NB_FIELDS(3219, D(13, "HTTP\\RequestHeader", "Flag", kCheck012), D(14, "HTTP\\RequestHeader", ""))
NB_FIELDS(3220, D(13, "HTTP\\EntityHeader", "Flag", kCheck012), D(14, "HTTP\\EntityHeader", ""))
NB_FIELDS(3221, D(13, "HTTP\\UserDefinedHeader", "Flag", kCheck012),
          T(17, "HTTP\\UserDefinedHeader", "UserDefinedHeader_MB"))
NB_FIELDS(3222, D(13, "HTTP\\UserDefinedHeader", ""))
NB_FIELDS(3224, NB_BA("URL\\URLLength"))
NB_FIELDS(3225, D(13, "URL\\URLLength", "RestrictURLLength", kCheck012),
          D(14, "URL\\URLLength", "MaxURLLength"))
NB_FIELDS(3226, D(13, "URL\\URLLength", "RestrictURLNonParaLength", kCheck012),
          D(14, "URL\\URLLength", "MaxURLNonParaLength"))
NB_FIELDS(3227, D(13, "URL\\URLLength", "RestrictURLParaLength", kCheck012),
          D(14, "URL\\URLLength", "MaxURLParaLength"))
NB_FIELDS(3228, NB_BA("URL\\NonParaURL"), T(18, "URL\\NonParaURL", "NonParaURLInspect_KW"))
NB_FIELDS(3229, NB_BA("URL\\ParaURL"), D(15, "URL\\ParaURL\\WhiteKW", "PLC_MASK"),
          D(16, "URL\\ParaURL\\BlackKW", "PLC_MASK"))
NB_FIELDS(3230, NB_BA("URL\\BlackListURL"), T(18, "URL\\BlackListURL", "BlackListURL_MB"))
NB_FIELDS(3231, D(13, "URL\\PriviledgeURL", "PriviledgeURL", kCheck012),
          T(17, "URL\\PriviledgeURL", "PriviledgeURL_MB"))
NB_FIELDS(3232, NB_BA("URL\\BindIPURL"), T(18, "URL\\BindIPURL", "BindIPURL_MB"))
NB_FIELDS(3233, NB_BA("URL\\AllowedFileType"), T(18, "URL\\AllowedFileType", "AllowedFileType"))
NB_FIELDS(3234, NB_BA("POST\\CONTENT"), T(18, "POST\\CONTENT", "Content_KW"))
NB_FIELDS(3235, NB_BA("POST\\URL"), T(18, "POST\\URL", "URL_MB"))
NB_FIELDS(3236, NB_BA("COOKIES"), T(18, "COOKIES", "COOKIES_KW"))
NB_FIELDS(3237, NB_BA("Response\\Status"))
NB_FIELDS(3238, D(13, "Response\\Status", "AllowedExceptionStatus", kCheck012),
          T(17, "Response\\Status", "ExceptionStatus"))
NB_FIELDS(3239, NB_BA("Response\\Content"), T(18, "Response\\Content", "ResponseContent_KW"))
NB_FIELDS(3240, D(13, "Response\\Content", "LimitFileSuffixes", kCheck012),
          T(17, "Response\\Content", "FileSuffixes"))
NB_FIELDS(3241, D(13, "Bandwidth", "Flag", kCheck012), T(17, "Bandwidth", "LimitBandwidth_MB"))
NB_FIELDS(3242, D(13, "Bandwidth", "BD_AllowExceptionIP", kCheck012),
          T(17, "Bandwidth", "BD_ExceptionIP_MB"))
NB_FIELDS(3243, D(13, "Bandwidth", "BD_AllowExceptionURL", kCheck012),
          T(17, "Bandwidth", "BD_ExceptionURL_MB"))
NB_FIELDS(3244, D(14, "", "MaxSingleKTFLogFileSize"))
NB_FIELDS(3245, D(14, "", "MaxSingleMgmtLogFileSize"))
NB_FIELDS(3246, D(14, "", "MaxSingleErrLogFileSize"))
NB_FIELDS(3247, ValueField{13, kBaseRoot, "", "MaxSinglePrdtLogFileSize", kValDword, kCheckNone, 0})
NB_FIELDS(3248, D(13, "URL\\ParaURL\\BlackKW", "Permit_KW_Flag", kCheck012),
          D(14, "URL\\ParaURL\\BlackKW", "Intercept_KW_Flag", kCheck012),
          T(17, "URL\\ParaURL\\BlackKW", "Permit_KW"),
          T(18, "URL\\ParaURL\\BlackKW", "Intercept_KW"))
NB_FIELDS(3248003, D(13, "URL\\ParaURL\\WhiteKW", "Permit_KW_Flag", kCheck012),
          D(14, "URL\\ParaURL\\WhiteKW", "Intercept_KW_Flag", kCheck012),
          T(17, "URL\\ParaURL\\WhiteKW", "Permit_KW"),
          T(18, "URL\\ParaURL\\WhiteKW", "Intercept_KW"))
NB_FIELDS(3249, NB_BA("PUT\\CONTENT"), T(18, "PUT\\CONTENT", "Content_KW"))
NB_FIELDS(3250, NB_BA("PUT\\URL"), T(18, "PUT\\URL", "URL_MB"))
NB_FIELDS(3251, D(13, "ReverseProxy", "Flag", kCheck012), T(17, "ReverseProxy", "IP"),
          D(14, "ReverseProxy", "Port"))
NB_FIELDS(3252, D(13, "ReverseProxy", "AdjustParaURLCodePage", kCheck012),
          D(14, "ReverseProxy", "ParaURLNewCodePage"))
NB_FIELDS(3253, D(13, "ReverseProxy", "FlagNewTimeOut", kCheck012), D(14, "ReverseProxy", "ConnectTimeout"),
          D(15, "ReverseProxy", "SendTimeout"), D(16, "ReverseProxy", "ReceiveTimeout"))
NB_FIELDS(3254, D(13, "IP\\DynamicPriviledgeIP", "Flag", kCheck012),
          D(14, "IP\\DynamicPriviledgeIP", "MaxAllowedIP"),
          D(15, "IP\\DynamicPriviledgeIP", "TimeLimit"))
NB_FIELDS(3255, T(17, "IP\\DynamicPriviledgeIP", "TunnelURL"),
          D(13, "IP\\DynamicPriviledgeIP", "CompareMode"),
          T(18, "IP\\DynamicPriviledgeIP", "CancelPriviIPURL"),
          D(14, "IP\\DynamicPriviledgeIP", "CancelPriviIPCompareMode"))
// The answers to the tunnel and cancel URLs are stored like every page,
// without a terminator, so a page read and saved again keeps its bytes.
NB_FIELDS(3256, Page(17, "IP\\DynamicPriviledgeIP\\Add"))
NB_FIELDS(3257, Page(17, "IP\\DynamicPriviledgeIP\\Del"))
NB_FIELDS(3258, D(13, "POST\\PrivilegeURL", "PrivilegeURL", kCheck012),
          T(17, "POST\\PrivilegeURL", "PrivilegeURL_MB"))

NB_REQ(3203, nullptr)
NB_REQ(3204, nullptr)
NB_REQ(3206, nullptr)
NB_REQ(3207, IpAccessPrecheck)
NB_REQ(3208, nullptr)
NB_REQ(3209, DynamicWhitePrecheck)
NB_REQ(3210, nullptr)
NB_REQ(3211, nullptr)
NB_REQ(3212, nullptr)
NB_REQ(3213, nullptr)
NB_REQ(3214, nullptr)
NB_REQ(3215, nullptr)
NB_REQ(3216, nullptr)
NB_REQ(3217, nullptr)
NB_REQ(3218, nullptr)
NB_REQ(3219, nullptr)
NB_REQ(3220, nullptr)
NB_REQ(3221, nullptr)
NB_REQ(3222, nullptr)
NB_REQ(3224, nullptr)
NB_REQ(3225, nullptr)
NB_REQ(3226, nullptr)
NB_REQ(3227, nullptr)
NB_REQ(3228, nullptr)
NB_REQ(3229, nullptr)
NB_REQ(3230, nullptr)
NB_REQ(3231, nullptr)
NB_REQ(3232, nullptr)
NB_REQ(3233, nullptr)
NB_REQ(3234, nullptr)
NB_REQ(3235, nullptr)
NB_REQ(3236, nullptr)
NB_REQ(3237, nullptr)
NB_REQ(3238, nullptr)
NB_REQ(3239, nullptr)
NB_REQ(3240, nullptr)
NB_REQ(3241, nullptr)
NB_REQ(3242, nullptr)
NB_REQ(3243, nullptr)
NB_REQ(3244, nullptr)
NB_REQ(3245, nullptr)
NB_REQ(3246, nullptr)
NB_REQ(3247, nullptr)
NB_REQ(3248, nullptr)
NB_REQ(3248003, nullptr)
NB_REQ(3249, nullptr)
NB_REQ(3250, nullptr)
NB_REQ(3251, nullptr)
NB_REQ(3252, nullptr)
NB_REQ(3253, nullptr)
NB_REQ(3254, nullptr)
NB_REQ(3255, nullptr)
NB_REQ(3256, nullptr)
NB_REQ(3257, nullptr)
NB_REQ(3258, nullptr)
#undef NB_FIELDS
#undef NB_REQ
#undef NB_BA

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

constexpr ValueField kProtectField[] = {D(13, "", "IISCfgProtect")};
constexpr ValueRequest kProtect{kProtectField};

int ConfigProtection(RequestCall& call) {
  if (!call.set) return RunValueRequest(call, kProtect);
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
  if (RunValueRequest(call, kProtect) == 0) return 0;
  if (ApplyConfigProtection(call, asked != 0) == 0) {
    RegWriteDword(key, "IISCfgProtect", before);
    return 0;
  }
  // Read it back: a set reports success only when the value is stored.
  call.set = false;
  if (RunValueRequest(call, kProtect) == 0) return 0;
  if (call.req.Word(13) != asked) return RequestFailure(call, 31308, "IISCfgProtect not stored");
  return kRequestDone;
}

int ResponseHeader(RequestCall& call) {
  std::string key;
  if (PolicyKeyPath(call.req.TextOrEmpty(kWordScope), "HTTP\\ResponseHeader", &key) == 0) {
    return RequestFailure(call, 31309, "HTTP\\ResponseHeader");
  }
  // Only the headers the filter rewrites: any other name could overwrite
  // another value of the key (its Flag) with a text.
  const char* item = call.req.Text(kWordItem);
  bool known = false;
  for (const char* header : kResponseHeaderNames) {
    if (item != nullptr && ::strcasecmp(item, header) == 0) known = true;
  }
  if (!known) return RequestFailure(call, 31310, "response header name");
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
      text = SlotText(call.req, kWordSlot17);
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
    if (PutSlotText(call, kWordSlot17, value) == 0) return 0;
  }
  return kRequestDone;
}

// 3248: word 15 = 3 addresses the white-keyword supplement.
int KeywordSupplement(RequestCall& call) {
  return RunValueRequest(call, call.req.Word(15) == 3 ? kR3248003 : kR3248);
}

#define NB_ROW(code, label) \
  { code, code, label, ValueRequestHandler, &kR##code }

// Ordered by code; each code is one row.
constexpr RequestEntry kTable[] = {
    {3201, 3201, "", ReloadPolicy, nullptr},
    NB_ROW(3203, "KTF blocking mode"),
    NB_ROW(3204, "HTTPS policy"),
    {3205, 3205, "IIS configuration protection", ConfigProtection, nullptr},
    NB_ROW(3206, "Proxy access policy"),
    NB_ROW(3207, "IP access control policy"),
    NB_ROW(3208, "Privilege IP"),
    NB_ROW(3209, "Dynamic white list IP"),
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
};
#undef NB_ROW

}  // namespace

std::span<const RequestEntry> PolicyRequestTable() {
  return kTable;
}

}  // namespace nb
