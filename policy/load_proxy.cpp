// Sections ProxyBrowse, Bandwidth and ReverseProxy: the proxy-facing
// sub-records. Their plain values come from the policy table's bindings;
// the lists and the back end's address and extra header are read here.
#include <cstring>

#include "policy/load_internal.h"

namespace nb::policy::load {

int LoadProxyBrowse(const Ctx& c, PolicyRecord& r) {
  if (!LoadKeyValues(c, "ProxyBrowse", r)) return kSubFailed;
  Publish(r.proxy_browse.loaded, 1);
  return kSubOk;
}

int LoadBandwidth(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "Bandwidth";
  auto& s = r.bandwidth.rec;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.fl.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "LimitBandwidth_MB", &raw, &e, 11752)) return kSubFailed;
    ParseCountUrlList(e, kBandwidthUrlMax, true, c.now, &s.limits, c.err, 11753);
    if (s.allow_exception_ip == 1) {
      std::string text;
      if (!ReadSz(c, k, "BD_ExceptionIP_MB", &text, 11755)) return kSubFailed;
      IpListSink sink = SinkOf(s.exception_ips, kIpPatternListAddrMax, kIpPatternListPatMax);
      ParseIpList(text, IpTextForm::kRegistry, &sink,
                  ListOf(c, k, "BD_ExceptionIP_MB", 11756).report);
      s.exception_ips.addr_count = sink.addr_count;
      s.exception_ips.pattern_count = sink.pattern_count;
    }
    if (s.allow_exception_url == 1 &&
        !LoadUrls(c, k, "BD_ExceptionURL_MB", kUrlWidth, kBandwidthExceptionUrlMax,
                  &s.exception_urls, 11758)) {
      return kSubFailed;
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadReverseProxy(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "ReverseProxy";
  auto& s = r.reverse_proxy;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.fl.flag == 0) {
    Publish(s.loaded, 1);
    return kSubOk;
  }
  std::string ip;
  if (!ReadSz(c, k, "IP", &ip, 11782)) return kSubFailed;
  // Held as UTF-16 with its terminator in 64 bytes: shorter than 62 bytes.
  if (ip.size() * 2 >= 62) return Fail(c, 11783, ValuePath(c, k, "IP") + " is too long: " + ip);
  for (size_t i = 0; i < ip.size(); ++i) s.ip[i] = static_cast<unsigned char>(ip[i]);
  if (s.use_additional_header == 1) {
    // Raw bytes of any type (a UTF-16LE line without terminator).
    RegValue raw;
    if (!RegReadValue(KeyOf(c, k), "AddtionalHeaders", &raw)) {
      return Fail(c, 11788, ValuePath(c, k, "AddtionalHeaders") + " is missing");
    }
    const size_t n = std::min<size_t>(raw.size, raw.data.size());
    if (n >= 254) {
      return Fail(c, 11789, ValuePath(c, k, "AddtionalHeaders") + " is 254 bytes or longer");
    }
    std::memcpy(s.additional_headers, raw.data.data(), n);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
