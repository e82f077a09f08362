// ktfs-dumpset: prints the published policy set as the request filter sees
// it. Maps the shared policy section read-only (it never writes), so it can
// run beside the service at any time.
//
//   ktfs-dumpset [-n N]     N = list entries shown per list (default 3)
//
// Exit status: 0 printed, 1 the section could not be mapped, 2 usage.
// Counts are checked against their capacities before any entry is read: a
// count of 0xFFFFFFFF (a list being republished) or a corrupt one is shown as
// such and its entries are skipped.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tool_args.h"
#include "policy/policy_set.h"
#include "policy/section.h"

namespace {

using namespace nb;
using namespace nb::policy;  // the tool prints the whole policy image

// Entries printed per list, set by -n. With 0, every list shows only its count.
int g_show = 3;

constexpr char kUsage[] =
    "usage: ktfs-dumpset [-n N]     N = list entries shown per list (default 3)\n"
    "       ktfs-dumpset --help | --version\n";
constexpr ToolUsage kTool{"ktfs-dumpset", kUsage};

// Fixed-width fields need not end in a zero byte. strnlen stops at cap, so a full field such as
// "abcd" in 4 bytes is read as exactly those 4 bytes.
std::string Text(const char* s, size_t cap) { return std::string(s, ::strnlen(s, cap)); }

// A count that may be indexed, or -1 after saying why not.
long Count(const char* what, uint32_t count, uint32_t cap) {
  // The republish marker is tested before the capacity check, so a list in mid-republish is
  // reported as being replaced rather than as corrupt.
  if (count == kListBeingReplaced) {
    std::printf(" %s=(being replaced)", what);
    return -1;
  }
  if (count > cap) {
    std::printf(" %s=%u(over capacity %u!)", what, count, cap);
    return -1;
  }
  std::printf(" %s=%u", what, count);
  // A count that gets here is at most cap, so callers may index up to the smaller of it and
  // g_show.
  return count;
}

std::string Ip(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

void Header(const BlockActionHeader& h) {
  std::printf(" flag=%d log=%d action=%d keep=%d page=%d", h.flag, h.enable_log, h.action,
              h.keep_connection, h.page_length);
}

// Plain keywords and regular expressions are counted against their own maximums, and each entry is
// read at its own width.
void Keywords(const KeywordList& k) {
  const long p = Count("keywords", k.plain_count, kKeywordPlainMax);
  for (long i = 0; i < p && i < g_show; ++i) std::printf(" \"%s\"", Text(k.plain[i], kKeywordPlainSize).c_str());
  const long e = Count("regexps", k.expr_count, kKeywordExprMax);
  for (long i = 0; i < e && i < g_show; ++i) std::printf(" \"%s\"", Text(k.expr[i], kKeywordExprSize).c_str());
}

void Urls(const char* what, const UrlList& l, uint32_t width, uint32_t cap) {
  // The bound is the smaller of the list maximum and the number of width-sized entries that fit in
  // the shared area. For example, an area of 1000 bytes with width 100 allows 10 entries even if
  // cap is larger.
  const long n = Count(what, l.count, std::min(cap, kUrlListAreaSize / width));
  for (long i = 0; i < n && i < g_show; ++i) {
    std::printf(" \"%s\"", Text(UrlListEntry(l, width, static_cast<uint32_t>(i)), width).c_str());
  }
}

// Works for any list type with addr_count, addrs, pattern_count and patterns members. Each caller
// passes that list's own capacities.
template <typename List>
void Ips(const List& l, uint32_t addr_cap, uint32_t pat_cap) {
  const long n = Count("addrs", l.addr_count, addr_cap);
  for (long i = 0; i < n && i < g_show; ++i) std::printf(" %s", Ip(l.addrs[i]).c_str());
  const long p = Count("patterns", l.pattern_count, pat_cap);
  // Patterns are printed with a trailing "*".
  for (long i = 0; i < p && i < g_show; ++i) std::printf(" %s*", Text(l.patterns[i], kIpPatternSize).c_str());
}

void CountUrls(const CountUrlList& l, uint32_t cap) {
  const long n = Count("entries", l.count, cap);
  for (long i = 0; i < n && i < g_show; ++i) {
    std::printf(" %d|%s", l.entries[i].number, Text(l.entries[i].url, kUrlWidth).c_str());
  }
}

// Each policy line starts with the name padded to 22 columns. The caller appends the header and
// lists, then ends the line.
void Line(const char* name, int32_t loaded) { std::printf("  %-22s loaded=%d", name, loaded); }

// Prints one record in a fixed order, one line per policy. Every count goes through Count, so no
// entry past its capacity is read.
void DumpRecord(const char* label, const PolicyRecord& r) {
  std::printf("[%s] loaded: %d\n", label, r.loaded);
  std::printf("  key=%s Policy=%d HTTPS=%d\n", Text(r.key_name, kPolicyKeyNameSize).c_str(), r.policy,
              r.https);
  std::printf("  error log: %s\n  mgmt log:  %s\n  block log: %s\n",
              Text(r.error_log, kLogPathSize).c_str(), Text(r.mgmt_log, kLogPathSize).c_str(),
              Text(r.block_log_dir, kLogPathSize).c_str());
  std::printf("  log limits: block=%u error=%u mgmt=%u bytes\n", r.block_log_limit, r.error_log_limit,
              r.mgmt_log_limit);

  Line("ProxyBrowse", r.proxy_browse.loaded);
  Header(r.proxy_browse.hdr);
  std::printf("\n");

  const IpAccessControlPolicy& acl = r.ip_access;
  Line("IPAccessControl", acl.loaded);
  Header(acl.hdr);
  std::printf(" mode=%d", acl.mode);
  Ips(acl.list, kIpAccessAddrMax, kIpAccessPatMax);
  // The file name is printed only for the three modes that name a file. Dynamic white mode also
  // prints its timing fields and two URLs.
  if (acl.mode == kIpAccessBlackListFile || acl.mode == kIpAccessWhiteListFile ||
      acl.mode == kIpAccessDynamicWhite) {
    std::printf(" file=%s", Text(acl.ip_file, kUrlWidth).c_str());
  }
  if (acl.mode == kIpAccessDynamicWhite) {
    std::printf(" reload=%ums clean=%ums check=%u lastclean=%u stamp=%u allowed=%s redirect=%s",
                acl.reload_interval_ms, acl.clean_interval_ms, acl.check_time, acl.last_clean_time,
                acl.file_stamp, Text(acl.allowed_url, kUrlWidth).c_str(),
                Text(acl.redirect, kUrlWidth).c_str());
  }
  std::printf("\n");

  Line("PriviledgeIP", r.priviledge_ip.loaded);
  std::printf(" flag=%d", r.priviledge_ip.flag);
  Ips(r.priviledge_ip.list, kPriviledgeIpAddrMax, kPriviledgeIpPatMax);
  std::printf("\n");

  const DynamicPriviledgeIpPolicy& dyn = r.dynamic_priviledge_ip;
  Line("DynamicPriviledgeIP", dyn.loaded);
  Header(dyn.hdr);
  std::printf(" max=%d limit=%dms tunnel=%s cancel=%s\n", dyn.max_allowed_ip, dyn.time_limit_ms,
              Text(dyn.tunnel_url, kUrlWidth).c_str(), Text(dyn.cancel_url, kUrlWidth).c_str());

  const UrlGroup& u = r.url;
  Line("URL", u.loaded);
  std::printf("\n");
  Line(" URLLength", u.url_length.loaded);
  Header(u.url_length.hdr);
  std::printf(" max=%d/%d/%d\n", u.url_length.max_url_length, u.url_length.max_non_para_length,
              u.url_length.max_para_length);
  Line(" AllowedFileType", u.allowed_file_type.loaded);
  Header(u.allowed_file_type.hdr);
  {
    const long n = Count("suffixes", u.allowed_file_type.count, kSuffixMax);
    for (long i = 0; i < n && i < g_show; ++i) {
      std::printf(" %s", Text(u.allowed_file_type.suffixes[i], kSuffixSize).c_str());
    }
  }
  std::printf("\n");
  Line(" NonParaURL", u.non_para_url.loaded);
  Header(u.non_para_url.hdr);
  Keywords(u.non_para_url.keywords);
  std::printf("\n");
  Line(" ParaURL", u.para_url.loaded);
  Header(u.para_url.hdr);
  std::printf(" mask=0x%08x permit:", u.para_url.plc_mask);
  Keywords(u.para_url.permit);
  std::printf(" intercept:");
  Keywords(u.para_url.intercept);
  std::printf("\n");
  Line(" BlackListURL", u.black_list_url.loaded);
  Header(u.black_list_url.hdr);
  Urls("urls", u.black_list_url.urls, kUrlWidth, kBlackListUrlMax);
  std::printf("\n");
  Line(" PriviledgeURL", u.priviledge_url.loaded);
  std::printf(" on=%d", u.priviledge_url.enabled);
  Urls("urls", u.priviledge_url.urls, kUrlWidth, kPriviledgeUrlMax);
  std::printf("\n");

  Line("BindIPURL", r.bind_ip_url.loaded);
  Header(r.bind_ip_url.hdr);
  {
    const long n = Count("entries", r.bind_ip_url.count, kBindIpUrlMax);
    for (long i = 0; i < n && i < g_show; ++i) {
      const BindIpUrlEntry& e = r.bind_ip_url.entries[i];
      std::printf(" %s(a=%u p=%u r=%u)", Text(e.url, kUrlWidth).c_str(), e.addr_count,
                  e.pattern_count, e.range_count);
    }
  }
  std::printf("\n");

  const HttpGroup& h = r.http;
  Line("HTTP", h.loaded);
  Header(h.hdr);
  std::printf(" headerlen=%d/%d methods=%d/", h.header_length.fl.flag, h.header_length.max_length,
              h.request_method.fl.flag);
  {
    const long n = Count("n", h.request_method.count, kRequestMethodMax);
    for (long i = 0; i < n && i < g_show; ++i) {
      std::printf(" %s", Text(h.request_method.methods[i], kRequestMethodSize).c_str());
    }
  }
  std::printf(" general=%d request=%d entity=%d userdef=%d response=%d malformed=%d\n",
              h.general_header.fl.flag, h.request_header.fl.flag, h.entity_header.fl.flag,
              h.user_defined_header.fl.flag, h.response_header.flag, h.deny_malformed.fl.flag);

  // The struct holds references to the record's members, so both body policies are printed from
  // the record in place through one loop. The method URL pair below uses the same pattern.
  struct {
    const char* name;
    const BodyContentPolicy& p;
  } bodies[] = {{"POST\\Content", r.post_content}, {"PUT\\Content", r.put_content}};
  for (const auto& b : bodies) {
    Line(b.name, b.p.loaded);
    Header(b.p.hdr);
    Keywords(b.p.keywords);
    std::printf("\n");
  }
  struct {
    const char* name;
    const MethodUrlPolicy& p;
  } methods[] = {{"POST\\URL", r.post_url}, {"PUT\\URL", r.put_url}};
  for (const auto& m : methods) {
    Line(m.name, m.p.loaded);
    Header(m.p.hdr);
    Urls("urls", m.p.urls, kUrlWidth, kMethodUrlMax);
    std::printf("\n");
  }
  Line("POST\\PrivilegeURL", r.post_privilege_url.loaded);
  std::printf(" on=%d", r.post_privilege_url.enabled);
  Urls("urls", r.post_privilege_url.urls, kUrlWidth, kMethodUrlMax);
  std::printf("\n");
  Line("COOKIES", r.cookies.loaded);
  Header(r.cookies.hdr);
  Keywords(r.cookies.keywords);
  std::printf("\n");
  Line("HotlinkPolicy", r.hotlink.loaded);
  Header(r.hotlink.hdr);
  Urls("urls", r.hotlink.hotlink_urls, kUrlWidth, kHotlinkUrlMax);
  std::printf(" friends_on=%d", r.hotlink.allow_friend_sites);
  Urls("friends", r.hotlink.friend_sites, kFriendSiteWidth, kFriendSiteMax);
  std::printf("\n");
  Line("ProactiveDefence\\IP", r.proactive_ip.loaded);
  Header(r.proactive_ip.hdr);
  std::printf(" blocking=%dms exist=%d/%dms/%d nonexist=%d/%dms/%d\n", r.proactive_ip.blocking_time_ms,
              r.proactive_ip.exist_page.flag, r.proactive_ip.exist_page.time_range_ms,
              r.proactive_ip.exist_page.max_allowed_access_times, r.proactive_ip.non_exist_page.flag,
              r.proactive_ip.non_exist_page.time_range_ms,
              r.proactive_ip.non_exist_page.max_allowed_access_times);
  Line("ProactiveDefence\\URL", r.proactive_url.loaded);
  Header(r.proactive_url.hdr);
  CountUrls(r.proactive_url.urls, kCountUrlMax);
  std::printf("\n");
  Line("Response\\Status", r.response_status.loaded);
  Header(r.response_status.hdr);
  {
    const long n = Count("codes", r.response_status.count, kStatusCodeMax);
    for (long i = 0; i < n && i < g_show; ++i) std::printf(" %d", r.response_status.codes[i]);
  }
  std::printf("\n");
  Line("Response\\Content", r.response_content.loaded);
  Header(r.response_content.hdr);
  std::printf(" limit_suffixes=%d", r.response_content.limit_file_suffixes);
  // Only this count is printed; no suffix entries follow it.
  Count("suffixes", r.response_content.suffix_count, kSuffixMax);
  Keywords(r.response_content.keywords);
  std::printf("\n");
  const BandwidthPolicy& bw = r.bandwidth.rec;
  Line("Bandwidth", bw.loaded);
  std::printf(" flag=%d log=%d", bw.fl.flag, bw.fl.enable_log);
  CountUrls(bw.limits, kBandwidthUrlMax);
  std::printf(" except_ip=%d except_url=%d\n", bw.allow_exception_ip, bw.allow_exception_url);
  const ReverseProxyPolicy& rp = r.reverse_proxy;
  Line("ReverseProxy", rp.loaded);
  std::string ip;
  // The backend address is read up to 32 bytes or the first zero. Bytes of 128 and above print as
  // '?'.
  for (size_t i = 0; i < 32 && rp.ip[i] != 0; ++i) ip += rp.ip[i] < 128 ? static_cast<char>(rp.ip[i]) : '?';
  std::printf(" flag=%d log=%d backend=%s:%d\n", rp.fl.flag, rp.fl.enable_log, ip.c_str(), rp.port);
}

// The record's attack detection (the set's addendum); null = the section has
// no addendum.
void DumpAttack(const AttackDetectionPolicy* a) {
  // A null pointer still gets a line, so the output always has an AttackDetection row after each
  // record.
  if (a == nullptr) {
    std::printf("  %-24s (no addendum in the section)\n", "AttackDetection");
    return;
  }
  Line("AttackDetection", a->loaded);
  Header(a->hdr);
  std::printf(" sensitivity=%d detectors=", a->sensitivity);
  // Prints one "name:value" pair per detector, separated by commas.
  for (uint32_t i = 0; i < kAttackDetectorCount; ++i) {
    std::printf("%s%s:%d", i == 0 ? "" : ",", kAttackDetectorNames[i], a->detectors[i]);
  }
  const long n = Count("exclusions", a->exclusion_count, kAttackExclusionMax);
  for (long i = 0; i < n && i < g_show; ++i) {
    const AttackExclusion& e = a->exclusions[i];
    std::printf(" [%08x|%s|%s]", e.detectors, Text(e.input, kAttackInputSize).c_str(),
                Text(e.url_prefix, kAttackUrlPrefixSize).c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // HelpOrVersion gives a non-negative status when the argument asks for help or the version, and
  // that status ends the program.
  for (int i = 1; i < argc; ++i) {
    if (const int rc = HelpOrVersion(kTool, argv[i]); rc >= 0) return rc;
    if (std::strcmp(argv[i], "-n") == 0) {
      if (i + 1 >= argc) return UsageError(kTool, "-n needs a number");
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      // The whole argument must be a decimal from 0 to 1000000. "5x" stops strtol at 'x', and ""
      // leaves end at the start, so both are usage errors.
      if (end == argv[i] || *end != '\0' || n < 0 || n > 1000000) {
        return UsageError(kTool, "bad entry count", argv[i]);
      }
      g_show = static_cast<int>(n);
    } else {
      return UsageError(kTool, "unknown argument", argv[i]);
    }
  }
  PolicySection section;
  // The section is mapped read-only, and a failure to map it exits with status 1.
  if (OpenPolicySectionReadOnly(&section) != 1) {
    std::fprintf(stderr, "cannot map %s read-only\n", SectionPath(kPolicySectionName).c_str());
    return 1;
  }
  const PolicySet& set = *section.set();
  const PolicyAddendum* more = section.addendum();
  // An addendum that AddendumPresent reports as empty is treated like none, so DumpAttack prints
  // its placeholder.
  if (more != nullptr && AddendumPresent(*more) == 0) more = nullptr;
  std::printf("section: %s (%zu bytes)\n", SectionPath(kPolicySectionName).c_str(), section.map.size());
  std::printf("set loaded: %d\n", set.loaded);
  std::printf("BlockPrivatePolicy: %d\n", set.block_private_policy);
  DumpRecord("Global", set.global);
  DumpAttack(more != nullptr ? &more->global : nullptr);
  // Two or more private policies are reported as corrupt and only their count is printed. With
  // exactly one, its key labels the record, and its attack settings come from the addendum's
  // private entry.
  if (set.private_count >= 2) {
    std::printf("private policies: %u (corrupt: the private part is ignored)\n", set.private_count);
  } else if (set.private_count == 1) {
    const std::string key = Text(set.private_key_name, kPolicyKeyNameSize);
    std::printf("private policies: 1 (key %s)\n", key.c_str());
    DumpRecord(key.c_str(), set.private_policy);
    DumpAttack(more != nullptr ? &more->private_policy : nullptr);
  } else {
    std::printf("private policies: 0\n");
  }
  return 0;
}
