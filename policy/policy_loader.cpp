#include "policy/policy_loader.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/text_util.h"
#include "policy/ip_list.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"

namespace nb {
namespace {

constexpr char kMgmtLogHeading[] =
    "-------------------------------------------\r\n"
    "\tNimbrel Web Application Firewall System V1.4\r\n"
    "\t\tManagement Log File\r\n"
    "-------------------------------------------\r\n";

// The image is read by other processes while we write it: the words that
// tell them what is valid are stored with release order, after the content.
template <typename T>
void Publish(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// What a load learned about its own failures, for the caller's reason.
struct LoadNotes {
  std::string detail;  // the first failure text of the sub-record being loaded
  std::string reason;  // why the record failed or is incomplete ("" = neither)
  int partial = 0;     // 1 when a sub-record failed alone (the record still loaded)
};

// Everything one policy load needs.
struct Ctx {
  const LoaderEnv* env;
  std::string name;    // policy name as given
  std::string root;    // SOFTWARE\Nimbrel\NBWSS3\<key>
  const char* err;     // the policy's error log (host path)
  uint32_t now;        // tick at which the record is built
  LoadNotes* notes;    // never null inside a load
};

std::string KeyOf(const Ctx& c, std::string_view sub) {
  if (sub.empty()) return c.root;
  std::string k = c.root;
  k += '\\';
  k += sub;
  return k;
}

int Fail(const Ctx& c, uint32_t code, const std::string& text) {
  if (c.notes != nullptr && c.notes->detail.empty()) c.notes->detail = text;
  return ReportError(code, kReportFileRecord, c.err, text.c_str());
}

std::string ValuePath(const Ctx& c, std::string_view sub, std::string_view name) {
  std::string s = KeyOf(c, sub);
  s += '\\';
  s += name;
  return s;
}

// A DWORD of the policy: must exist with type REG_DWORD and lie in the range
// the policy table gives for it.
int ReadDw(const Ctx& c, std::string_view sub, std::string_view name, uint32_t* out,
           uint32_t code) {
  uint32_t v = 0;
  if (!RegReadDword(KeyOf(c, sub), name, &v)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a REG_DWORD");
  }
  const PolicyValueSpec* spec = FindPolicyValue(kScopePolicy, sub, name);
  if (spec != nullptr && !ValueInRange(*spec, v)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is out of range: " + std::to_string(v));
  }
  *out = v;
  return 1;
}

int ReadI32(const Ctx& c, std::string_view sub, std::string_view name, int32_t* out,
            uint32_t code) {
  uint32_t v = 0;
  if (!ReadDw(c, sub, name, &v, code)) return 0;
  *out = static_cast<int32_t>(v);
  return 1;
}

int ReadSz(const Ctx& c, std::string_view sub, std::string_view name, std::string* out,
           uint32_t code) {
  if (!RegReadString(KeyOf(c, sub), name, out)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a string");
  }
  return 1;
}

// A multi-string value; `raw` keeps the bytes the returned views point into.
int ReadMulti(const Ctx& c, std::string_view sub, std::string_view name, RegValue* raw,
              std::vector<std::string_view>* entries, uint32_t code) {
  if (!RegReadValue(KeyOf(c, sub), name, raw) || raw->type != REG_MULTI_SZ) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a REG_MULTI_SZ");
  }
  const size_t n = std::min<size_t>(raw->size, raw->data.size());
  *entries = SplitMultiString(std::span<const uint8_t>(raw->data.data(), n));
  return 1;
}

// The block-action values; codes `code` .. `code`+4. With Flag 0 nothing else
// of the key is read.
int ReadHeader(const Ctx& c, std::string_view sub, BlockActionHeader* h, uint32_t code) {
  uint32_t flag = 0;
  if (!ReadDw(c, sub, "Flag", &flag, code)) return 0;
  h->flag = static_cast<int32_t>(flag);
  if (flag == 0) return 1;
  if (!ReadI32(c, sub, "EnableLog", &h->enable_log, code + 1)) return 0;
  if (!ReadI32(c, sub, "Action", &h->action, code + 2)) return 0;
  if (!ReadI32(c, sub, "KeepConnection", &h->keep_connection, code + 3)) return 0;
  RegValue page;
  if (!RegReadValue(KeyOf(c, sub), "Sendinfo", &page)) {
    return Fail(c, code + 4, ValuePath(c, sub, "Sendinfo") + " is missing");
  }
  // Any type is accepted; the page is 8-bit text and ends at its first zero.
  const size_t n = std::min<size_t>(page.size, page.data.size());
  std::string_view body(reinterpret_cast<const char*>(page.data.data()), n);
  body = body.substr(0, body.find('\0'));
  StoreBlockPage(body, h);
  return 1;
}

int ReadFlagLog(const Ctx& c, std::string_view sub, FlagLog* fl, uint32_t code) {
  uint32_t flag = 0;
  if (!ReadDw(c, sub, "Flag", &flag, code)) return 0;
  fl->flag = static_cast<int32_t>(flag);
  if (flag == 0) return 1;
  return ReadI32(c, sub, "EnableLog", &fl->enable_log, code + 1);
}

int32_t SecondsToMs(uint32_t s) {
  return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(s) * 1000, INT32_MAX));
}

// How a list of the policy reports what it leaves out: into the policy's
// error log and the caller's problem list, under the value's full name.
struct ListOf {
  std::string name;
  ListReport report;
  ListOf(const Ctx& c, std::string_view sub, std::string_view value, uint32_t code)
      : name(ValuePath(c, sub, value)),
        report{c.err, code, name, c.env->problems} {}
  ListOf(const ListOf&) = delete;
  ListOf& operator=(const ListOf&) = delete;
};

void KeywordsFrom(const Ctx& c, std::string_view sub, std::string_view value,
                  const std::vector<std::string_view>& entries, KeywordList* out, uint32_t code) {
  const ListOf list(c, sub, value, code);
  ParseKeywordList(entries, c.now, out, list.report);
}

IpListSink SinkOf(IpAccessList& l) {
  IpListSink s;
  s.addrs = std::span<uint32_t>(l.addrs, kIpAccessAddrMax);
  s.patterns = std::span<char[kIpPatternSize]>(l.patterns, kIpAccessPatMax);
  return s;
}

IpListSink SinkOf(IpPatternList& l, uint32_t addr_max, uint32_t pat_max) {
  IpListSink s;
  s.addrs = std::span<uint32_t>(l.addrs, std::min(addr_max, kIpPatternListAddrMax));
  s.patterns = std::span<char[kIpPatternSize]>(l.patterns, std::min(pat_max, kIpPatternListPatMax));
  return s;
}

// Sub-record results: ok, failed (ends the policy load), or failed alone (the
// sub-record stays unloaded and the load goes on; used when only an external
// list file is at fault, not the policy's own values).
constexpr int kSubFailed = 0;
constexpr int kSubOk = 1;
constexpr int kSubFailedAlone = 2;

// ---- sub-record loaders (in record order) -------------------------------------

int LoadProxyBrowse(const Ctx& c, PolicyRecord& r) {
  auto& s = r.proxy_browse;
  if (!ReadHeader(c, "ProxyBrowse", &s.hdr, 11200)) return kSubFailed;
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadIpAccessControl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "IP\\IPAccessControl";
  constexpr std::string_view kd = "IP\\IPAccessControl\\DynamicWhiteIP";
  auto& s = r.ip_access;
  if (!ReadHeader(c, k, &s.hdr, 11220)) return kSubFailed;
  if (s.hdr.flag == 0) {
    Publish(s.loaded, 1);
    return kSubOk;
  }
  uint32_t mode = 0;
  if (!ReadDw(c, k, "Policy", &mode, 11225)) return kSubFailed;
  s.mode = static_cast<int32_t>(mode);
  std::memset(&s.list, 0, sizeof s.list);
  IpListSink sink = SinkOf(s.list);
  std::string text;
  if (mode == 0 || mode == 2) {
    if (!ReadSz(c, k, "IP", &text, 11226)) return kSubFailed;
    ParseIpList(text, IpTextForm::kRegistry, &sink, ListOf(c, k, "IP", 11227).report);
  } else {
    std::string file;
    if (mode == 4) {
      std::string allowed, redirect;
      uint32_t reload = 0, clean = 0;
      if (!ReadSz(c, kd, "AllowedURL", &allowed, 11233)) return kSubFailed;
      if (!ReadSz(c, kd, "Redirect", &redirect, 11234)) return kSubFailed;
      if (!ReadSz(c, kd, "IPFile", &file, 11235)) return kSubFailed;
      if (!ReadDw(c, kd, "KTFReloadIPFileFrequence", &reload, 11236)) return kSubFailed;
      if (!ReadDw(c, kd, "KTFCleanIPFileFrequence", &clean, 11237)) return kSubFailed;
      if (!ReadI32(c, kd, "KeepConnection", &s.dynamic_keep_connection, 11238)) return kSubFailed;
      CopyCut(allowed, s.allowed_url, kUrlWidth);
      CopyCut(redirect, s.redirect, kUrlWidth);
      s.redirect_length = static_cast<int32_t>(std::strlen(s.redirect));
      s.reload_interval_ms =
          static_cast<uint32_t>(SecondsToMs(std::max(reload, kMinReloadIntervalS)));
      s.clean_interval_ms =
          clean == kCleanNever
              ? kCleanNever
              : static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(clean) * 60000,
                                                          kCleanNever - 1));
      // The clean interval counts from the load; a last clean of 0 would
      // empty the list file on the first pass after a long uptime.
      s.last_clean_time = c.now;
    } else if (!ReadSz(c, k, "IPFile", &file, 11228)) {
      return kSubFailed;
    }
    CopyCut(file, s.ip_file, kUrlWidth);
    const std::string host = HostPath(s.ip_file);
    uint64_t size = 0;
    const uint32_t stamp = IpFileStamp(host, &size);
    if (!ReadIpFile(host, &text, c.err, 11229)) {  // 11229-11231
      std::memset(&s.list, 0, sizeof s.list);
      return kSubFailedAlone;
    }
    const ListOf list(c, mode == 4 ? kd : k, "IPFile", 11232);
    const std::string named = list.name + " (" + s.ip_file + ")";
    ListReport report = list.report;
    report.list = named;
    ParseIpList(text, IpTextForm::kFile, &sink, report);
    if (mode == 4) s.file_stamp = stamp;
  }
  s.list.addr_count = sink.addr_count;
  s.list.pattern_count = sink.pattern_count;
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadPriviledgeIp(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "IP\\PriviledgeIP";
  auto& s = r.priviledge_ip;
  if (!ReadI32(c, k, "Flag", &s.flag, 11260)) return kSubFailed;
  if (s.flag != 0) {
    std::string text;
    if (!ReadSz(c, k, "IP", &text, 11261)) return kSubFailed;
    IpListSink sink = SinkOf(s.list, kPriviledgeIpAddrMax, kPriviledgeIpPatMax);
    ParseIpList(text, IpTextForm::kRegistry, &sink, ListOf(c, k, "IP", 11262).report);
    s.list.addr_count = sink.addr_count;
    s.list.pattern_count = sink.pattern_count;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadDynamicPriviledgeIp(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "IP\\DynamicPriviledgeIP";
  auto& s = r.dynamic_priviledge_ip;
  if (!ReadHeader(c, k, &s.hdr, 11280)) return kSubFailed;
  if (s.hdr.flag != 0) {
    uint32_t max_ip = 0, limit = 0;
    std::string tunnel, cancel;
    s.load_time = c.now;
    if (!ReadDw(c, k, "MaxAllowedIP", &max_ip, 11285)) return kSubFailed;
    s.max_allowed_ip = static_cast<int32_t>(std::min<uint32_t>(max_ip, kMaxDynamicPrivilegeIps));
    if (!ReadDw(c, k, "TimeLimit", &limit, 11286)) return kSubFailed;
    s.time_limit_ms = SecondsToMs(std::max<uint32_t>(limit, 1));
    if (!ReadI32(c, k, "CompareMode", &s.compare_mode, 11287)) return kSubFailed;
    if (!ReadSz(c, k, "TunnelURL", &tunnel, 11288)) return kSubFailed;
    CopyCut(tunnel, s.tunnel_url, kUrlWidth);
    if (!ReadHeader(c, "IP\\DynamicPriviledgeIP\\Add", &s.add_hdr, 11290)) return kSubFailed;
    if (!ReadHeader(c, "IP\\DynamicPriviledgeIP\\DEL", &s.del_hdr, 11295)) return kSubFailed;
    if (!ReadI32(c, k, "CancelPriviIPCompareMode", &s.cancel_compare_mode, 11300)) {
      return kSubFailed;
    }
    if (!ReadSz(c, k, "CancelPriviIPURL", &cancel, 11301)) return kSubFailed;
    CopyCut(cancel, s.cancel_url, kUrlWidth);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadUrlLength(const Ctx& c, UrlLengthPolicy& s) {
  constexpr std::string_view k = "URL\\URLLength";
  if (!ReadHeader(c, k, &s.hdr, 11320)) return kSubFailed;
  if (s.hdr.flag != 0) {
    if (!ReadI32(c, k, "RestrictURLLength", &s.restrict_url_length, 11325) ||
        !ReadI32(c, k, "MaxURLLength", &s.max_url_length, 11326) ||
        !ReadI32(c, k, "RestrictURLNonParaLength", &s.restrict_non_para_length, 11327) ||
        !ReadI32(c, k, "MaxURLNonParaLength", &s.max_non_para_length, 11328) ||
        !ReadI32(c, k, "RestrictURLParaLength", &s.restrict_para_length, 11329) ||
        !ReadI32(c, k, "MaxURLParaLength", &s.max_para_length, 11330)) {
      return kSubFailed;
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadAllowedFileType(const Ctx& c, AllowedFileTypePolicy& s) {
  constexpr std::string_view k = "URL\\AllowedFileType";
  if (!ReadHeader(c, k, &s.hdr, 11340)) return kSubFailed;
  if (s.hdr.flag != 0) {
    std::string text;
    if (!ReadSz(c, k, "AllowedFileType", &text, 11345)) return kSubFailed;
    const auto items = SplitTerminatedList(text, '|');
    s.count = CopyToSlots(items, &s.suffixes[0][0], kSuffixSize, kSuffixMax);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadNonParaUrl(const Ctx& c, NonParaUrlPolicy& s) {
  constexpr std::string_view k = "URL\\NonParaURL";
  if (!ReadHeader(c, k, &s.hdr, 11360)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "NonParaURLInspect_KW", &raw, &e, 11365)) return kSubFailed;
    KeywordsFrom(c, k, "NonParaURLInspect_KW", e, &s.keywords, 11366);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadParaUrl(const Ctx& c, ParaUrlPolicy& s) {
  if (!ReadHeader(c, "URL\\ParaURL", &s.hdr, 11380)) return kSubFailed;
  if (s.hdr.flag != 0) {
    if (s.hdr.flag != 3 && s.hdr.flag != 4) {
      return Fail(c, 11385, "URL\\ParaURL\\Flag must be 0, 3 or 4: " + std::to_string(s.hdr.flag));
    }
    const std::string_view k = s.hdr.flag == 3 ? "URL\\ParaURL\\WhiteKW" : "URL\\ParaURL\\BlackKW";
    uint32_t mask = 0;
    if (!ReadDw(c, k, "PLC_MASK", &mask, 11386)) return kSubFailed;
    s.plc_mask = mask;
    if (!ReadI32(c, k, "Permit_KW_Flag", &s.permit_kw_flag, 11387)) return kSubFailed;
    if (s.permit_kw_flag == 1) {
      RegValue raw;
      std::vector<std::string_view> e;
      if (!ReadMulti(c, k, "Permit_KW", &raw, &e, 11388)) return kSubFailed;
      KeywordsFrom(c, k, "Permit_KW", e, &s.permit, 11391);
    }
    if (!ReadI32(c, k, "Intercept_KW_Flag", &s.intercept_kw_flag, 11389)) return kSubFailed;
    if (s.intercept_kw_flag == 1) {
      RegValue raw;
      std::vector<std::string_view> e;
      if (!ReadMulti(c, k, "Intercept_KW", &raw, &e, 11390)) return kSubFailed;
      KeywordsFrom(c, k, "Intercept_KW", e, &s.intercept, 11392);
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadBlackListUrl(const Ctx& c, BlackListUrlPolicy& s) {
  constexpr std::string_view k = "URL\\BlackListURL";
  if (!ReadHeader(c, k, &s.hdr, 11400)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "BlackListURL_MB", &raw, &e, 11405)) return kSubFailed;
    ParseUrlList(e, kUrlWidth, kBlackListUrlMax, &s.urls);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

// URL\PriviledgeURL and POST\PrivilegeURL: a switch and, when on, a URL list.
int LoadSwitchUrl(const Ctx& c, std::string_view k, std::string_view sw, std::string_view list,
                  SwitchUrlPolicy& s, uint32_t code) {
  if (!ReadI32(c, k, sw, &s.enabled, code)) return kSubFailed;
  if (s.enabled == 1) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, list, &raw, &e, code + 1)) return kSubFailed;
    ParseUrlList(e, kUrlWidth, kPriviledgeUrlMax, &s.urls);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadUrlGroup(const Ctx& c, PolicyRecord& r) {
  auto& g = r.url;
  // Children in record order; the first failure ends the group.
  if (LoadUrlLength(c, g.url_length) != kSubOk) return Fail(c, 11310, "URL\\URLLength");
  if (LoadAllowedFileType(c, g.allowed_file_type) != kSubOk) {
    return Fail(c, 11311, "URL\\AllowedFileType");
  }
  if (LoadNonParaUrl(c, g.non_para_url) != kSubOk) return Fail(c, 11312, "URL\\NonParaURL");
  if (LoadParaUrl(c, g.para_url) != kSubOk) return Fail(c, 11313, "URL\\ParaURL");
  if (LoadBlackListUrl(c, g.black_list_url) != kSubOk) return Fail(c, 11314, "URL\\BlackListURL");
  if (LoadSwitchUrl(c, "URL\\PriviledgeURL", "PriviledgeURL", "PriviledgeURL_MB",
                    g.priviledge_url, 11420) != kSubOk) {
    return Fail(c, 11315, "URL\\PriviledgeURL");
  }
  Publish(g.loaded, 1);
  return kSubOk;
}

int LoadBindIpUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\BindIPURL";
  auto& s = r.bind_ip_url;
  if (!ReadHeader(c, k, &s.hdr, 11440)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "BindIPURL_MB", &raw, &e, 11445)) return kSubFailed;
    s.count = 0;
    const ListOf list(c, k, "BindIPURL_MB", 11446);
    size_t parsed = 0;
    for (; parsed < e.size() && s.count < kBindIpUrlMax; ++parsed) {
      if (ParseBindIpUrlEntry(e[parsed], &s.entries[s.count], list.report)) ++s.count;
    }
    if (parsed < e.size()) {
      const std::string text = list.name + ": list full (" + std::to_string(kBindIpUrlMax) +
                               " entries), " + std::to_string(e.size() - parsed) +
                               " not loaded, from: " + std::string(e[parsed].substr(0, 200));
      Fail(c, 11447, text);
      if (c.env->problems != nullptr) c.env->problems->Add(text);
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadHeaderLimits(const Ctx& c, std::string_view k, FlagLog& fl, int32_t* limits,
                     std::span<const char* const> names, uint32_t code) {
  if (!ReadFlagLog(c, k, &fl, code)) return 0;
  if (fl.flag == 0) return 1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ReadI32(c, k, names[i], &limits[i], code + 2)) return 0;
  }
  return 1;
}

int LoadHttpGroup(const Ctx& c, PolicyRecord& r) {
  auto& g = r.http;
  if (!ReadHeader(c, "HTTP", &g.hdr, 11460)) return kSubFailed;
  if (g.hdr.flag == 0) {
    Publish(g.loaded, 1);
    return kSubOk;
  }
  {
    auto& s = g.header_length;
    constexpr std::string_view k = "HTTP\\HeaderLength";
    if (!ReadFlagLog(c, k, &s.fl, 11470)) return Fail(c, 11469, "HTTP\\HeaderLength");
    if (s.fl.flag != 0 && !ReadI32(c, k, "HTTPHeaderMAXLength", &s.max_length, 11472)) {
      return Fail(c, 11469, "HTTP\\HeaderLength");
    }
    Publish(s.loaded, 1);
  }
  {
    auto& s = g.request_method;
    constexpr std::string_view k = "HTTP\\RequestMethod";
    if (!ReadFlagLog(c, k, &s.fl, 11480)) return Fail(c, 11479, "HTTP\\RequestMethod");
    if (s.fl.flag != 0) {
      std::string text;
      if (!ReadSz(c, k, "RequestMethod", &text, 11482)) return Fail(c, 11479, "HTTP\\RequestMethod");
      const auto items = SplitTerminatedList(text, ',');
      s.count = CopyToSlots(items, &s.methods[0][0], kRequestMethodSize, kRequestMethodMax);
    }
    Publish(s.loaded, 1);
  }
  if (!LoadHeaderLimits(c, "HTTP\\GeneralHeader", g.general_header.fl, g.general_header.limits,
                        kGeneralHeaderNames, 11490)) {
    return Fail(c, 11489, "HTTP\\GeneralHeader");
  }
  Publish(g.general_header.loaded, 1);
  if (!LoadHeaderLimits(c, "HTTP\\RequestHeader", g.request_header.fl, g.request_header.limits,
                        kRequestHeaderNames, 11500)) {
    return Fail(c, 11499, "HTTP\\RequestHeader");
  }
  Publish(g.request_header.loaded, 1);
  if (!LoadHeaderLimits(c, "HTTP\\EntityHeader", g.entity_header.fl, g.entity_header.limits,
                        kEntityHeaderNames, 11510)) {
    return Fail(c, 11509, "HTTP\\EntityHeader");
  }
  Publish(g.entity_header.loaded, 1);
  {
    auto& s = g.user_defined_header;
    constexpr std::string_view k = "HTTP\\UserDefinedHeader";
    if (!ReadFlagLog(c, k, &s.fl, 11520)) return Fail(c, 11519, "HTTP\\UserDefinedHeader");
    if (s.fl.flag != 0) {
      std::string text;
      if (!ReadSz(c, k, "UserDefinedHeader_MB", &text, 11522)) {
        return Fail(c, 11519, "HTTP\\UserDefinedHeader");
      }
      s.count = 0;
      for (std::string_view name : SplitTerminatedList(text, ',')) {
        if (s.count >= kUserHeaderMax) break;
        uint32_t limit = 0;
        if (!RegReadDword(KeyOf(c, k), name, &limit)) {
          // A listed header without its limit is skipped, not fatal.
          Fail(c, 11523, ValuePath(c, k, name) + " is missing or not a REG_DWORD");
          continue;
        }
        UserHeaderLimit& slot = s.headers[s.count++];
        slot.limit = static_cast<int32_t>(limit);
        CopyCut(name, slot.name, kUserHeaderNameSize);
      }
    }
    Publish(s.loaded, 1);
  }
  {
    auto& s = g.response_header;
    constexpr std::string_view k = "HTTP\\ResponseHeader";
    if (!ReadI32(c, k, "Flag", &s.flag, 11540)) return Fail(c, 11539, "HTTP\\ResponseHeader");
    if (s.flag != 0) {
      for (uint32_t i = 0; i < kResponseHeaderCount; ++i) {
        std::string text;
        if (!ReadSz(c, k, kResponseHeaderNames[i], &text, 11541)) {
          return Fail(c, 11539, "HTTP\\ResponseHeader");
        }
        if (text == "NMB_RESPONSEHEADER_DEL") {
          std::memset(s.values[i], 0, kResponseHeaderSize);
          std::memcpy(s.values[i], &kResponseHeaderDelete, sizeof kResponseHeaderDelete);
        } else {
          CopyCut(text, s.values[i], kResponseHeaderSize);
        }
      }
    }
    Publish(s.loaded, 1);
  }
  if (!ReadFlagLog(c, "HTTP\\DenyMalformedHTTP", &g.deny_malformed.fl, 11560)) {
    return Fail(c, 11559, "HTTP\\DenyMalformedHTTP");
  }
  Publish(g.deny_malformed.loaded, 1);
  Publish(g.loaded, 1);
  return kSubOk;
}

int LoadBodyContent(const Ctx& c, std::string_view k, int32_t kind, BodyContentPolicy& s,
                    uint32_t code) {
  s.kind = kind;
  if (!ReadHeader(c, k, &s.hdr, code)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    std::string debug_file;
    if (!ReadMulti(c, k, "Content_KW", &raw, &e, code + 5)) return kSubFailed;
    KeywordsFrom(c, k, "Content_KW", e, &s.keywords, code + 7);
    if (!ReadSz(c, k, "ContentDebugFile", &debug_file, code + 6)) return kSubFailed;
    CopyCut(debug_file, s.debug_file, kUrlWidth);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadMethodUrl(const Ctx& c, std::string_view k, int32_t kind, MethodUrlPolicy& s,
                  uint32_t code) {
  s.kind = kind;
  if (!ReadHeader(c, k, &s.hdr, code)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "URL_MB", &raw, &e, code + 5)) return kSubFailed;
    ParseUrlList(e, kUrlWidth, kMethodUrlMax, &s.urls);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadPostContent(const Ctx& c, PolicyRecord& r) {
  return LoadBodyContent(c, "POST\\Content", kKindPost, r.post_content, 11570);
}
int LoadPostUrl(const Ctx& c, PolicyRecord& r) {
  return LoadMethodUrl(c, "POST\\URL", kKindPost, r.post_url, 11590);
}
int LoadPostPrivilegeUrl(const Ctx& c, PolicyRecord& r) {
  return LoadSwitchUrl(c, "POST\\PrivilegeURL", "PrivilegeURL", "PrivilegeURL_MB",
                       r.post_privilege_url, 11600);
}
int LoadPutContent(const Ctx& c, PolicyRecord& r) {
  return LoadBodyContent(c, "PUT\\Content", kKindPut, r.put_content, 11610);
}
int LoadPutUrl(const Ctx& c, PolicyRecord& r) {
  return LoadMethodUrl(c, "PUT\\URL", kKindPut, r.put_url, 11630);
}

int LoadCookies(const Ctx& c, PolicyRecord& r) {
  auto& s = r.cookies;
  if (!ReadHeader(c, "COOKIES", &s.hdr, 11640)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, "COOKIES", "COOKIES_KW", &raw, &e, 11645)) return kSubFailed;
    KeywordsFrom(c, "COOKIES", "COOKIES_KW", e, &s.keywords, 11646);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadHotlink(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "HotlinkPolicy";
  auto& s = r.hotlink;
  if (!ReadHeader(c, k, &s.hdr, 11650)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "Hotlink_MB", &raw, &e, 11655)) return kSubFailed;
    ParseUrlList(e, kUrlWidth, kHotlinkUrlMax, &s.hotlink_urls);
    if (!ReadI32(c, k, "AllowFriendSiteHotlink", &s.allow_friend_sites, 11656)) return kSubFailed;
    if (s.allow_friend_sites == 1) {
      if (!ReadMulti(c, k, "FriendSite_MB", &raw, &e, 11657)) return kSubFailed;
      ParseUrlList(e, kFriendSiteWidth, kFriendSiteMax, &s.friend_sites);
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadAccessCounter(const Ctx& c, std::string_view k, bool with_method, AccessCounter& s,
                      uint32_t code) {
  if (!ReadI32(c, k, "Flag", &s.flag, code)) return 0;
  if (s.flag != 0) {
    uint32_t range = 0;
    if (!ReadDw(c, k, "TimeRange", &range, code + 1)) return 0;
    s.time_range_ms = SecondsToMs(range);
    if (!ReadI32(c, k, "MaxAllowedAccessTimes", &s.max_allowed_access_times, code + 2)) return 0;
    if (with_method && !ReadI32(c, k, "CheckMethod", &s.check_method, code + 3)) return 0;
  }
  Publish(s.loaded, 1);
  return 1;
}

int LoadProactiveIp(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "ProactiveDefence\\IP";
  auto& s = r.proactive_ip;
  if (!ReadHeader(c, k, &s.hdr, 11670)) return kSubFailed;
  if (s.hdr.flag != 0) {
    uint32_t blocking = 0;
    if (!ReadDw(c, k, "BlockingTime", &blocking, 11675)) return kSubFailed;
    s.blocking_time_ms = SecondsToMs(blocking);
    if (!LoadAccessCounter(c, "ProactiveDefence\\IP\\AccessExistPage", false, s.exist_page,
                           11676) ||
        !LoadAccessCounter(c, "ProactiveDefence\\IP\\AccessNonExistPage", true,
                           s.non_exist_page, 11680)) {
      return kSubFailed;
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadProactiveUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "ProactiveDefence\\URL";
  auto& s = r.proactive_url;
  if (!ReadHeader(c, k, &s.hdr, 11700)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "ProactiveDefence_URL_MB", &raw, &e, 11705)) return kSubFailed;
    ParseCountUrlList(e, kCountUrlMax, false, c.now, &s.urls, c.err, 11706);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadResponseStatus(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Response\\Status";
  auto& s = r.response_status;
  if (!ReadHeader(c, k, &s.hdr, 11710)) return kSubFailed;
  if (s.hdr.flag != 0) {
    uint32_t allowed = 0;
    if (!ReadDw(c, k, "AllowedExceptionStatus", &allowed, 11715)) return kSubFailed;
    if (allowed == 1) {
      std::string text;
      if (!ReadSz(c, k, "ExceptionStatus", &text, 11716)) return kSubFailed;
      s.count = 0;
      for (std::string_view item : SplitTerminatedList(text, ',')) {
        if (s.count >= kStatusCodeMax) break;
        const std::string z(item);
        const int v = DecimalValue(z.c_str());
        if (z.empty() || v < 0) {
          Fail(c, 11717, ValuePath(c, k, "ExceptionStatus") + ": bad status code " + z);
          continue;
        }
        s.codes[s.count++] = v;
      }
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadResponseContent(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Response\\Content";
  auto& s = r.response_content;
  if (!ReadHeader(c, k, &s.hdr, 11730)) return kSubFailed;
  if (s.hdr.flag != 0) {
    if (!ReadI32(c, k, "LimitFileSuffixes", &s.limit_file_suffixes, 11735)) return kSubFailed;
    if (s.limit_file_suffixes == 1) {
      std::string text;
      if (!ReadSz(c, k, "FileSuffixes", &text, 11736)) return kSubFailed;
      const auto items = SplitTerminatedList(text, '|');
      s.suffix_count = CopyToSlots(items, &s.suffixes[0][0], kSuffixSize, kSuffixMax);
    }
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "ResponseContent_KW", &raw, &e, 11737)) return kSubFailed;
    KeywordsFrom(c, k, "ResponseContent_KW", e, &s.keywords, 11738);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadBandwidth(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Bandwidth";
  auto& s = r.bandwidth.rec;
  if (!ReadFlagLog(c, k, &s.fl, 11750)) return kSubFailed;
  if (s.fl.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "LimitBandwidth_MB", &raw, &e, 11752)) return kSubFailed;
    ParseCountUrlList(e, kBandwidthUrlMax, true, c.now, &s.limits, c.err, 11753);
    if (!ReadI32(c, k, "BD_AllowExceptionIP", &s.allow_exception_ip, 11754)) return kSubFailed;
    if (s.allow_exception_ip == 1) {
      std::string text;
      if (!ReadSz(c, k, "BD_ExceptionIP_MB", &text, 11755)) return kSubFailed;
      IpListSink sink = SinkOf(s.exception_ips, kIpPatternListAddrMax, kIpPatternListPatMax);
      ParseIpList(text, IpTextForm::kRegistry, &sink,
                  ListOf(c, k, "BD_ExceptionIP_MB", 11756).report);
      s.exception_ips.addr_count = sink.addr_count;
      s.exception_ips.pattern_count = sink.pattern_count;
    }
    if (!ReadI32(c, k, "BD_AllowExceptionURL", &s.allow_exception_url, 11757)) return kSubFailed;
    if (s.allow_exception_url == 1) {
      if (!ReadMulti(c, k, "BD_ExceptionURL_MB", &raw, &e, 11758)) return kSubFailed;
      ParseUrlList(e, kUrlWidth, kBandwidthExceptionUrlMax, &s.exception_urls);
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadReverseProxy(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "ReverseProxy";
  auto& s = r.reverse_proxy;
  if (!ReadFlagLog(c, k, &s.fl, 11780)) return kSubFailed;
  if (s.fl.flag == 0) {
    Publish(s.loaded, 1);
    return kSubOk;
  }
  std::string ip;
  if (!ReadSz(c, k, "IP", &ip, 11782)) return kSubFailed;
  // Held as UTF-16 with its terminator in 64 bytes: shorter than 62 bytes.
  if (ip.size() * 2 >= 62) return Fail(c, 11783, ValuePath(c, k, "IP") + " is too long: " + ip);
  for (size_t i = 0; i < ip.size(); ++i) s.ip[i] = static_cast<unsigned char>(ip[i]);
  if (!ReadI32(c, k, "Port", &s.port, 11784)) return kSubFailed;
  if (!ReadI32(c, k, "FlagNewTimeOut", &s.flag_new_timeout, 11785)) return kSubFailed;
  if (s.flag_new_timeout == 1) {
    if (!ReadI32(c, k, "ResolveTimeout", &s.resolve_timeout, 11770) ||
        !ReadI32(c, k, "ConnectTimeout", &s.connect_timeout, 11771) ||
        !ReadI32(c, k, "SendTimeout", &s.send_timeout, 11772) ||
        !ReadI32(c, k, "ReceiveTimeout", &s.receive_timeout, 11773)) {
      return kSubFailed;
    }
  }
  if (!ReadI32(c, k, "UseAddtionalHeader", &s.use_additional_header, 11787)) return kSubFailed;
  if (s.use_additional_header == 1) {
    RegValue raw;
    if (!RegReadValue(KeyOf(c, k), "AddtionalHeaders", &raw)) {
      return Fail(c, 11788, ValuePath(c, k, "AddtionalHeaders") + " is missing");
    }
    const size_t n = std::min<size_t>(raw.size, raw.data.size());
    if (n >= 254) {
      return Fail(c, 11789, ValuePath(c, k, "AddtionalHeaders") + " is 254 bytes or longer");
    }
    std::memcpy(s.additional_headers, raw.data.data(), n);
    uint32_t flags = 0;
    if (!ReadDw(c, k, "AddtionalHeadersFlag", &flags, 11790)) return kSubFailed;
    s.additional_headers_flag = flags;
  }
  if (!ReadI32(c, k, "UseOriginalIPHeader", &s.use_original_ip_header, 11791)) return kSubFailed;
  if (s.use_original_ip_header == 1) {
    std::string header;
    if (!ReadSz(c, k, "AddOriginalIP", &header, 11792)) return kSubFailed;
    CopyCut(header, s.add_original_ip, sizeof s.add_original_ip);
    uint32_t flags = 0;
    if (!ReadDw(c, k, "AddIPHeadersFlag", &flags, 11793)) return kSubFailed;
    s.add_ip_headers_flag = flags;
  }
  if (!ReadI32(c, k, "AdjustParaURLCodePage", &s.adjust_para_url_code_page, 11794)) {
    return kSubFailed;
  }
  if (s.adjust_para_url_code_page == 1 &&
      !ReadI32(c, k, "ParaURLNewCodePage", &s.para_url_new_code_page, 11795)) {
    return kSubFailed;
  }
  if (!ReadI32(c, k, "SetMAX_RESPONSE_HEADER_SIZE", &s.set_max_response_header_size, 11796)) {
    return kSubFailed;
  }
  if (s.set_max_response_header_size == 1 &&
      !ReadI32(c, k, "MAX_RESPONSE_HEADER_SIZE", &s.max_response_header_size, 11797)) {
    return kSubFailed;
  }
  // The escape flags are optional: read when present, else 0.
  const std::string key = KeyOf(c, k);
  uint32_t v = 0;
  if (RegReadDword(key, "FLAG_ESCAPE_DISABLE", &v)) s.flag_escape_disable = static_cast<int32_t>(v);
  if (RegReadDword(key, "FLAG_ESCAPE_DISABLE_QUERY", &v)) {
    s.flag_escape_disable_query = static_cast<int32_t>(v);
  }
  if (RegReadDword(key, "FLAG_ESCAPE_PERCENT", &v)) s.flag_escape_percent = static_cast<int32_t>(v);
  if (RegReadDword(key, "FLAG_NULL_CODEPAGE", &v)) s.flag_null_codepage = static_cast<int32_t>(v);
  Publish(s.loaded, 1);
  return kSubOk;
}

// The sub-records in the order they are loaded; the order is the record's
// own, so a failure leaves exactly the records before it filled. Each entry's
// code names the sub-record in the error log.
struct SubLoader {
  const char* name;
  uint32_t code;
  int (*load)(const Ctx&, PolicyRecord&);
};
constexpr SubLoader kSubLoaders[] = {
    {"ProxyBrowse", 11150, LoadProxyBrowse},
    {"IP\\IPAccessControl", 11151, LoadIpAccessControl},
    {"IP\\PriviledgeIP", 11152, LoadPriviledgeIp},
    {"IP\\DynamicPriviledgeIP", 11153, LoadDynamicPriviledgeIp},
    {"URL", 11154, LoadUrlGroup},
    {"URL\\BindIPURL", 11155, LoadBindIpUrl},
    {"HTTP", 11156, LoadHttpGroup},
    {"POST\\Content", 11157, LoadPostContent},
    {"POST\\URL", 11158, LoadPostUrl},
    {"POST\\PrivilegeURL", 11159, LoadPostPrivilegeUrl},
    {"PUT\\Content", 11160, LoadPutContent},
    {"PUT\\URL", 11161, LoadPutUrl},
    {"COOKIES", 11162, LoadCookies},
    {"HotlinkPolicy", 11163, LoadHotlink},
    {"ProactiveDefence\\IP", 11164, LoadProactiveIp},
    {"ProactiveDefence\\URL", 11165, LoadProactiveUrl},
    {"Response\\Status", 11166, LoadResponseStatus},
    {"Response\\Content", 11167, LoadResponseContent},
    {"Bandwidth", 11168, LoadBandwidth},
    {"ReverseProxy", 11169, LoadReverseProxy},
};

void ProductLine(const LoaderEnv& env, const char* fmt, std::string_view name) {
  char line[256];
  std::snprintf(line, sizeof line, fmt, std::string(name.substr(0, 100)).c_str());
  if (env.product_log.empty()) {
    ReportError(0, kReportDebugHeading, nullptr, line);
  } else {
    ReportError(0, kReportFileLine, env.product_log.c_str(), line);
  }
}

void ProductError(const LoaderEnv& env, uint32_t code, const std::string& text) {
  if (env.product_log.empty()) {
    ReportError(code, kReportDebug, nullptr, text.c_str());
  } else {
    ReportError(code, kReportFileRecord, env.product_log.c_str(), text.c_str());
  }
}

uint32_t Now(const LoaderEnv& env) { return env.tick ? env.tick() : TickMs(); }

int LoadPolicyBody(const Ctx& base, PolicyRecord* rec) {
  Ctx c = base;
  const LoaderEnv& env = *c.env;
  const std::string& name = c.name;
  if (name.size() > kMaxPolicyNameLength) {
    c.notes->reason = "policy name of 64 characters or more: " + name;
    ProductError(env, 11100, c.notes->reason);
    return 0;
  }
  // Log paths first: every later failure goes to the policy's own error log.
  std::string err, mgmt, block, block2;
  if (!BuildLogFilePath("Error_%s.log", name.c_str(), &err) ||
      !BuildLogFilePath("Mgmt_%s.log", name.c_str(), &mgmt) ||
      !BuildLogFilePath("KTF_Log/", name.c_str(), &block) ||
      !BuildLogFilePath("KTF_Log/", name.c_str(), &block2) || err.size() >= kLogPathSize ||
      mgmt.size() >= kLogPathSize || block.size() >= kLogPathSize) {
    c.notes->reason = "cannot build the log paths of policy " + name;
    ProductError(env, 11101, c.notes->reason);
    return 0;
  }
  CopyCut(err, rec->error_log, kLogPathSize);
  CopyCut(mgmt, rec->mgmt_log, kLogPathSize);
  CopyCut(block, rec->block_log_dir, kLogPathSize);
  CopyCut(block2, rec->block_log_dir2, kLogPathSize);
  c.err = rec->error_log;
  AppendToFile(rec->mgmt_log, kMgmtLogHeading);
  ReportError(0, kReportFileLine, rec->mgmt_log, "Began to record the policy management log...\r\n");

  std::string key;
  if (!PolicyKeyName(name, &key) || key.size() >= kPolicyKeyNameSize ||
      !PolicyKeyPath(name, "", &c.root)) {
    return Fail(c, 11102, "cannot map the policy name " + name + " to its key");
  }
  if (RegKeyExists(c.root) != 1) return Fail(c, 11103, "policy key missing: " + c.root);
  CopyCut(key, rec->key_name, kPolicyKeyNameSize);

  if (!ReadI32(c, "", "Policy", &rec->policy, 11104)) return 0;
  if (rec->policy < 0 || rec->policy > 2) return Fail(c, 11105, c.root + "\\Policy out of range");
  if (!ReadI32(c, "", "HTTPS", &rec->https, 11106)) return 0;
  if (rec->https < 0 || rec->https > 1) return Fail(c, 11107, c.root + "\\HTTPS out of range");

  for (const SubLoader& sub : kSubLoaders) {
    c.notes->detail.clear();
    const int r = sub.load(c, *rec);
    if (r == kSubOk) continue;
    std::string why = c.notes->detail.empty() ? std::string("a file it names cannot be read")
                                              : c.notes->detail;
    const std::string text = std::string("sub-policy ") + sub.name + " of " + name + " failed to load";
    Fail(c, sub.code, text);
    if (c.notes->reason.empty()) c.notes->reason = why + " (sub-policy " + sub.name + ")";
    if (r == kSubFailed) return 0;
    c.notes->partial = 1;
    // The caller hears of it with the list problems too.
    if (c.env->problems != nullptr) c.env->problems->Add(text);
  }
  c.notes->detail.clear();

  uint32_t ktf = 0, errl = 0, mgmtl = 0;
  if (!ReadDw(c, "", "MaxSingleKTFLogFileSize", &ktf, 11110) ||
      !ReadDw(c, "", "MaxSingleErrLogFileSize", &errl, 11111) ||
      !ReadDw(c, "", "MaxSingleMgmtLogFileSize", &mgmtl, 11112)) {
    return 0;
  }
  auto bytes = [](uint32_t kb) {
    return static_cast<uint32_t>(std::min<uint64_t>(LogSizeLimitBytes(kb), 0xFFFFFFFFu));
  };
  rec->block_log_limit = bytes(ktf);
  rec->error_log_limit = bytes(errl);
  rec->mgmt_log_limit = bytes(mgmtl);
  return 1;
}

}  // namespace

uint32_t TickMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

// ---- publishing ----------------------------------------------------------------

namespace {

// One writer at a time in this process: reloads, the refresh threads and the
// log rotation all change the live set.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

// Readers in other processes may spin on an odd generation: a writer holds
// it odd for a copy, never for a registry read.
void StoreGeneration(PolicySet* set, uint32_t g, std::memory_order order) {
  std::atomic_ref<uint32_t>(set->generation).store(g, order);
}

bool IsGlobalName(std::string_view name) {
  return name.size() == 6 && ::strncasecmp(name.data(), "Global", 6) == 0;
}

// Loads one record and tells whether it is complete. 1 when the record
// loaded (also when incomplete), 0 when it failed; `notes` says why.
int LoadRecord(std::string_view name, PolicyRecord* rec, const LoaderEnv& env, LoadNotes* notes) {
  Publish(rec->loaded, 0);
  std::memset(rec, 0, sizeof *rec);
  Ctx c{&env, std::string(name), std::string(), nullptr, Now(env), notes};
  const int ok = LoadPolicyBody(c, rec);
  if (!ok && notes->reason.empty()) notes->reason = notes->detail;
  if (!ok && notes->reason.empty()) notes->reason = "failed to load";
  if (ok) {
    Publish(rec->loaded, 1);
    ProductLine(env, "Product Initialization -> Policy \"%s\" load successfully.\r\n", name);
  } else {
    ProductLine(env, "Product Initialization -> Policy \"%s\" failed to load.\r\n", name);
  }
  return ok;
}

void SetReason(const LoaderEnv& env, const std::string& text) {
  if (env.reason != nullptr) *env.reason = text;
}

std::string RecordReason(std::string_view name, const LoadNotes& notes) {
  return "policy \"" + std::string(name.substr(0, 100)) + "\": " + notes.reason;
}

// Builds the whole set into `out` (zeroed here). Returns 1 when it is
// complete: the root values are valid, Global loaded whole, and so did the
// private policy when private policies are listed. Else 0 and `*why`.
int BuildSet(PolicySet* out, const LoaderEnv& env, std::string* why) {
  std::memset(out, 0, sizeof *out);
  const std::string root(kProductKey);
  uint32_t block_private = 0;
  if (!RegReadDword(root, "BlockPrivatePolicy", &block_private)) {
    *why = root + "\\BlockPrivatePolicy is missing or not a REG_DWORD";
    ProductError(env, 11051, *why);
    return 0;
  }
  if (block_private > 1) {
    *why = root + "\\BlockPrivatePolicy is neither 0 nor 1: " + std::to_string(block_private);
    ProductError(env, 11052, *why);
    return 0;
  }
  out->block_private_policy = static_cast<int32_t>(block_private);

  int complete = 1;
  LoadNotes global;
  if (!LoadRecord("Global", &out->global, env, &global) || global.partial) {
    *why = RecordReason("Global", global);
    complete = 0;
  }

  if (block_private == 0) {
    RegValue list;
    if (!RegReadValue(root, kPrivatePolicyListValue, &list) || list.type != REG_MULTI_SZ) {
      *why = root + "\\PrivatePolicy_MB cannot be read";
      ProductError(env, 11053, *why);
      std::memset(out, 0, sizeof *out);
      return 0;
    }
    const size_t n = std::min<size_t>(list.size, list.data.size());
    std::string failed_why;   // the first listed policy that failed
    std::string partial_why;  // the chosen one, loaded but incomplete
    for (std::string_view name : SplitMultiString({list.data.data(), n})) {
      if (out->private_count != 0) break;
      std::string key;
      if (!PolicyKeyName(name, &key) || ::strcasecmp(key.c_str(), "Global") == 0 ||
          ::strcasecmp(key.c_str(), "Template") == 0) {
        // Global is already in the set and Template is never loaded.
        ProductError(env, 11054, "not a private-policy name: " + std::string(name));
        continue;
      }
      LoadNotes notes;
      if (LoadRecord(name, &out->private_policy, env, &notes)) {
        CopyCut(out->private_policy.key_name, out->private_key_name, kPolicyKeyNameSize);
        Publish(out->private_count, 1u);
        if (notes.partial) partial_why = RecordReason(name, notes);
      } else {
        if (failed_why.empty()) failed_why = RecordReason(name, notes);
        std::memset(&out->private_policy, 0, sizeof out->private_policy);
      }
    }
    // A listed policy that failed counts only when no later one took its
    // place: the first that loads is the set's private policy.
    if (!partial_why.empty() || (out->private_count == 0 && !failed_why.empty())) {
      if (complete) *why = partial_why.empty() ? failed_why : partial_why;
      complete = 0;
    }
  }
  Publish(out->loaded, 1);
  return complete;
}

}  // namespace

SetWriter::SetWriter(PolicySet* set, bool new_generation)
    : set_(set), lock_(WriterMutex()), bump_(new_generation) {
  if (!bump_) return;
  const uint32_t g = SetGeneration(*set_);
  // A writer that died mid-copy left the word odd; the next odd value follows.
  odd_ = (g & 1u) != 0 ? g + 2 : g + 1;
  StoreGeneration(set_, odd_, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

SetWriter::~SetWriter() {
  if (bump_) StoreGeneration(set_, odd_ + 1, std::memory_order_release);
}

void PublishSet(PolicySet* live, const PolicySet& fresh, const LoaderEnv& env) {
  constexpr size_t kHalf = offsetof(PolicySet, private_count);
  constexpr size_t kBody = offsetof(PolicySet, generation);
  SetWriter writer(live);
  auto* dst = reinterpret_cast<unsigned char*>(live);
  const auto* src = reinterpret_cast<const unsigned char*>(&fresh);
  std::memcpy(dst, src, kHalf);
  if (env.pause) env.pause(0);
  std::memcpy(dst + kHalf, src + kHalf, kBody - kHalf);
}

void PublishRecord(PolicySet* live, PolicyRecord* target, const PolicyRecord& fresh,
                   const LoaderEnv& env) {
  SetWriter writer(live);
  constexpr size_t kHalf = sizeof(PolicyRecord) / 2;
  auto* dst = reinterpret_cast<unsigned char*>(target);
  const auto* src = reinterpret_cast<const unsigned char*>(&fresh);
  std::memcpy(dst, src, kHalf);
  if (env.pause) env.pause(0);
  std::memcpy(dst + kHalf, src + kHalf, sizeof(PolicyRecord) - kHalf);
}

int CopyConsistentSet(const PolicySet& live, PolicySet* out, uint32_t* generation) {
  const uint32_t before = SetGeneration(live);
  if ((before & 1u) != 0) return 0;
  std::memcpy(static_cast<void*>(out), &live, sizeof *out);
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint32_t after = std::atomic_ref<const uint32_t>(live.generation).load(
      std::memory_order_relaxed);
  if (after != before) return 0;
  out->generation = before;
  *generation = before;
  return 1;
}

int SetIsUsable(const PolicySet& set) {
  return (SetGeneration(set) & 1u) == 0 &&
         std::atomic_ref<const int32_t>(set.loaded).load(std::memory_order_acquire) == 1 &&
         std::atomic_ref<const int32_t>(set.global.loaded).load(std::memory_order_acquire) == 1;
}

int LoadPolicy(std::string_view name, PolicyRecord* rec, int /*mode*/, const LoaderEnv& env) {
  LoadNotes notes;
  const int ok = LoadRecord(name, rec, env, &notes);
  if (!notes.reason.empty()) SetReason(env, RecordReason(name, notes));
  return ok;
}

int LoadPolicySet(PolicySet* set, const LoaderEnv& env) {
  SetReason(env, "");
  auto fresh = std::make_unique<PolicySet>();
  std::string why;
  if (BuildSet(fresh.get(), env, &why) == 1) {
    PublishSet(set, *fresh, env);
    return 1;
  }
  if (SetIsUsable(*set)) {
    SetReason(env, why);
    ProductError(env, 11055, "the policy set was not replaced, the last good one stays: " + why);
    return 0;
  }
  // Nothing good is published: what did load is better than an empty or a
  // half-written set.
  PublishSet(set, *fresh, env);
  SetReason(env, why);
  ProductError(env, 11056, "the policy set loaded incompletely: " + why);
  return 0;
}

int PolicyKeyOf(std::string_view name, std::string* key) {
  if (!name.empty() && std::all_of(name.begin(), name.end(),
                                   [](char ch) { return ch >= '0' && ch <= '9'; })) {
    if (name.size() >= kPolicyKeyNameSize) return 0;
    *key = std::string(name);
    return 1;
  }
  if (!PolicyKeyName(name, key)) return 0;
  return key->size() < kPolicyKeyNameSize ? 1 : 0;
}

namespace {

// Bounded wait for a writer's copy: a copy takes well under a millisecond; a
// generation that stays odd is a writer that died (its restart republishes).
constexpr int kStableTries = 2000;

// Resolution on a stable generation. `paths` (may be null) receives the
// record's management and error log paths read in the same generation.
int ResolveStable(const PolicySet& set, std::string_view name, const PolicyRecord** rec,
                  std::string* mgmt, std::string* error) {
  std::string key;
  const bool global = IsGlobalName(name);
  if (!global && !PolicyKeyOf(name, &key)) {
    return ReportError(11062, kReportDebug, nullptr, std::string(name).c_str());
  }
  for (int attempt = 0; attempt < kStableTries; ++attempt) {
    const uint32_t before = SetGeneration(set);
    if ((before & 1u) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    int result = kResolveFailed;
    const PolicyRecord* found = nullptr;
    uint32_t code = 0;
    if (std::atomic_ref<const int32_t>(set.loaded).load(std::memory_order_acquire) != 1) {
      code = 11060;
    } else {
      const uint32_t count = std::atomic_ref<const uint32_t>(set.private_count).load(
          std::memory_order_acquire);
      if (count >= 2) {
        code = 11061;
      } else if (global) {
        found = &set.global;
        result = kResolveFound;
      } else {
        char stored[kPolicyKeyNameSize];
        CopyCut(std::string_view(set.private_key_name,
                                 ::strnlen(set.private_key_name, kPolicyKeyNameSize)),
                stored, sizeof stored);
        const bool mine = count == 1 && ::strcasecmp(stored, key.c_str()) == 0;
        found = mine ? &set.private_policy : &set.global;
        result = mine ? kResolveFound : kResolveGlobalFallback;
      }
    }
    std::string m, e;
    if (found != nullptr && mgmt != nullptr) {
      m.assign(found->mgmt_log, ::strnlen(found->mgmt_log, kLogPathSize));
      e.assign(found->error_log, ::strnlen(found->error_log, kLogPathSize));
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (std::atomic_ref<const uint32_t>(set.generation).load(std::memory_order_relaxed) != before) {
      continue;
    }
    if (code == 11060) return ReportError(11060, kReportDebug, nullptr, "policy set not loaded");
    if (code == 11061) {
      return ReportError(11061, kReportDebug, nullptr, "policy set private count 2 or more");
    }
    *rec = found;
    if (mgmt != nullptr) *mgmt = std::move(m);
    if (error != nullptr) *error = std::move(e);
    return result;
  }
  return ReportError(11064, kReportDebug, nullptr, "policy set still being written");
}

}  // namespace

int ResolvePolicy(const PolicySet& set, std::string_view name, const PolicyRecord** rec) {
  return ResolveStable(set, name, rec, nullptr, nullptr);
}

int ReloadPolicyInPlace(PolicySet* set, std::string_view name, const LoaderEnv& env) {
  SetReason(env, "");
  const PolicyRecord* target = nullptr;
  const int r = ResolvePolicy(*set, name, &target);
  if (r == kResolveFailed) {
    SetReason(env, "the policy set is not loaded");
    return 0;
  }
  if (r == kResolveGlobalFallback) {
    SetReason(env, "private policy not in the set: " + std::string(name.substr(0, 100)));
    return ReportError(11063, kReportDebug, nullptr,
                       ("private policy not in the set: " + std::string(name)).c_str());
  }
  // A bare site number resolves but is no policy name the loader can map;
  // "_<site>" maps to the same key and the same log directory.
  std::string load_name = target == &set->global ? std::string("Global") : std::string(name);
  std::string key;
  if (!PolicyKeyName(load_name, &key)) load_name = "_" + load_name;
  auto fresh = std::make_unique<PolicyRecord>();
  LoadNotes notes;
  const int ok = LoadRecord(load_name, fresh.get(), env, &notes);
  if (!ok || notes.partial) {
    const std::string why = RecordReason(load_name, notes);
    SetReason(env, why);
    return ReportError(11065, kReportDebug, nullptr,
                       ("the policy was not replaced, the last good one stays: " + why).c_str());
  }
  PublishRecord(set, const_cast<PolicyRecord*>(target), *fresh, env);
  return 1;
}

int PolicyLogPaths(const PolicySet& set, std::string_view name, std::string* mgmt_log,
                   std::string* error_log) {
  const PolicyRecord* rec = nullptr;
  return ResolveStable(set, name, &rec, mgmt_log, error_log);
}

// ---- dynamic white list -------------------------------------------------------

uint32_t IpFileStamp(const std::string& host_path, uint64_t* size) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *size = 0;
    return 0;
  }
  *size = static_cast<uint64_t>(st.st_size);
  // As a Windows file time: 100 ns units since 1601-01-01.
  const uint64_t ft = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  return static_cast<uint32_t>(ft) + static_cast<uint32_t>(*size);
}

int RefreshDynamicWhiteList(PolicyRecord* rec, uint32_t now, const std::atomic<int>* stop,
                            PolicySet* owner) {
  IpAccessControlPolicy& s = rec->ip_access;
  auto idle = [&s] {
    return std::atomic_ref<int32_t>(s.loaded).load(std::memory_order_acquire) != 1 || s.mode != 4;
  };
  auto moved = [&s, now] {
    return std::atomic_ref<uint32_t>(s.check_time).load(std::memory_order_acquire) != now;
  };
  if (idle()) return kRefreshIdle;
  // The check time is the refresh's own mark (readers do not act on it): it
  // is stamped under the writer lock without a new generation.
  std::optional<SetWriter> writer;
  if (owner != nullptr) writer.emplace(owner, false);
  if (idle()) return kRefreshIdle;
  Publish(s.check_time, now);
  // Copied: a reload may rewrite the record while the file is read.
  const std::string err_path(rec->error_log, ::strnlen(rec->error_log, kLogPathSize));
  const char* err = err_path.empty() ? nullptr : err_path.c_str();
  const std::string path = HostPath(std::string(s.ip_file, ::strnlen(s.ip_file, kUrlWidth)));
  IpAccessList& list = s.list;
  const bool clean =
      s.clean_interval_ms != kCleanNever && now - s.last_clean_time >= s.clean_interval_ms;
  writer.reset();

  if (clean) {
    if (owner != nullptr) writer.emplace(owner);
    if (idle() || moved()) return kRefreshAbandoned;
    s.last_clean_time = now;
    s.file_stamp = 0;
    if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
      ReportError(11800, err != nullptr ? kReportFileRecord : kReportDebug, err, path.c_str());
    }
    Publish(list.addr_count, kListBeingReplaced);
    Publish(list.pattern_count, kListBeingReplaced);
    std::memset(list.addrs, 0, sizeof list.addrs);
    std::memset(list.patterns, 0, sizeof list.patterns);
    Publish(list.pattern_count, 0u);
    Publish(list.addr_count, 0u);
    return kRefreshCleaned;
  }

  // The file is read outside the bracket: readers must not wait for it.
  uint64_t size = 0;
  const uint32_t stamp = IpFileStamp(path, &size);
  if (size == 0 || stamp == s.file_stamp) return kRefreshUnchanged;

  auto fresh = std::make_unique<IpAccessList>();
  std::memset(fresh.get(), 0, sizeof *fresh);
  std::string text;
  if (!ReadIpFile(path, &text, err, 11801)) return kRefreshUnchanged;  // 11801-11803
  IpListSink sink = SinkOf(*fresh);
  ParseIpList(text, IpTextForm::kFile, &sink, ListReport{err, 11804, path, nullptr});

  if (stop != nullptr && stop->load() != 0) return kRefreshAbandoned;
  if (owner != nullptr) writer.emplace(owner);
  // A reload of the record while we parsed wins: it has its own list.
  if (idle() || moved()) return kRefreshAbandoned;
  // The whole arrays are copied so that every published count is backed by
  // published entries (and stale tails are wiped).
  Publish(list.addr_count, kListBeingReplaced);
  Publish(list.pattern_count, kListBeingReplaced);
  std::memcpy(list.addrs, fresh->addrs, sizeof list.addrs);
  std::memcpy(list.patterns, fresh->patterns, sizeof list.patterns);
  Publish(list.pattern_count, sink.pattern_count);
  Publish(list.addr_count, sink.addr_count);
  s.file_stamp = stamp;
  return kRefreshPublished;
}

void RunDynamicWhiteListThread(PolicyRecord* rec, const std::atomic<int>* stop,
                               const RefreshClock& clock, PolicySet* owner) {
  auto stopping = [stop] { return stop != nullptr && stop->load() != 0; };
  auto sleep = [&](uint32_t ms) {
    if (clock.sleep) {
      clock.sleep(ms);
      return;
    }
    // Sleep in slices so a stop request is seen within 100 ms.
    for (uint32_t slept = 0; slept < ms && !stopping(); slept += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(100, ms - slept)));
    }
  };
  while (!stopping()) {
    sleep(kRefreshWakeMs);
    if (stopping()) break;
    const uint32_t now = clock.tick ? clock.tick() : TickMs();
    const int r = RefreshDynamicWhiteList(rec, now, stop, owner);
    if (r == kRefreshIdle || r == kRefreshAbandoned) continue;
    sleep(rec->ip_access.reload_interval_ms);
  }
}

}  // namespace nb
