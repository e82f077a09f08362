// Sections IP\IPAccessControl (with its dynamic white list), IP\PriviledgeIP
// and IP\DynamicPriviledgeIP. Plain values come from the policy table's
// bindings; the address lists and list files are read here.
#include <algorithm>
#include <cstring>

#include "common/machine_root.h"
#include "policy/load_internal.h"

namespace nb::policy::load {

int LoadIpAccessControl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "IP\\IPAccessControl";
  constexpr std::string_view kd = "IP\\IPAccessControl\\DynamicWhiteIP";
  auto& s = r.ip_access;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;  // the block action and `Policy`
  if (s.hdr.flag == 0) {
    Publish(s.loaded, 1);
    return kSubOk;
  }
  const uint32_t mode = static_cast<uint32_t>(s.mode);
  std::memset(&s.list, 0, sizeof s.list);
  IpListSink sink = SinkOf(s.list);
  std::string text;
  if (mode == kIpAccessBlackList || mode == kIpAccessWhiteList) {
    if (!ReadSz(c, k, "IP", &text, 11226)) return kSubFailed;
    ParseIpList(text, IpTextForm::kRegistry, &sink, ListOf(c, k, "IP", 11227).report);
  } else {
    std::string file;
    if (mode == kIpAccessDynamicWhite) {
      // The dynamic white list's own values; its file and clean interval here.
      uint32_t clean = 0;
      if (!LoadKeyValues(c, kd, r)) return kSubFailed;
      if (!ReadSz(c, kd, "IPFile", &file, 11235)) return kSubFailed;
      if (!ReadDw(c, kd, "KTFCleanIPFileFrequence", &clean, 11237)) return kSubFailed;
      s.redirect_length = static_cast<int32_t>(::strnlen(s.redirect, kUrlWidth));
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
    const ListOf list(c, mode == kIpAccessDynamicWhite ? kd : k, "IPFile", 11232);
    const std::string named = list.name + " (" + s.ip_file + ")";
    ListReport report = list.report;
    report.list = named;
    ParseIpList(text, IpTextForm::kFile, &sink, report);
    if (mode == kIpAccessDynamicWhite) s.file_stamp = stamp;
  }
  s.list.addr_count = sink.addr_count;
  s.list.pattern_count = sink.pattern_count;
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadPriviledgeIp(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "IP\\PriviledgeIP";
  auto& s = r.priviledge_ip;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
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
  auto& s = r.dynamic_priviledge_ip;
  // The key's values, then the answers to the tunnel and cancel URLs.
  if (!LoadKeyValues(c, "IP\\DynamicPriviledgeIP", r) ||
      !LoadKeyValues(c, "IP\\DynamicPriviledgeIP\\Add", r) ||
      !LoadKeyValues(c, "IP\\DynamicPriviledgeIP\\DEL", r)) {
    return kSubFailed;
  }
  // A new stamp empties the filter's list.
  if (s.hdr.flag != 0) s.load_time = c.now;
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
