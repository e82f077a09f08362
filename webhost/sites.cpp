/*
 * Reads the site configuration from the metabase into SiteConfig records, parses binding text, and
 * picks the site that should answer a request. LoadSites walks the site ids, skips stopped sites,
 * and gathers for each one its plain and secure bindings, root folder, wildcard script module,
 * filters, TLS files, access-log switch and default documents. Anything wrong is appended to
 * `problems` under its site. A site without a root folder is left out, while a bad binding or
 * filter only loses that entry. RouteRequest then works on the records LoadSites produced.
 */
#include "webhost/sites.h"

#include <charconv>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "webhost/http_util.h"

namespace nb::web {

namespace {

// The check counts the whole list, so the global filters copied into a site's list count toward
// that site's cap.
constexpr size_t kMaxFilters = 64;
// Used only when the root key has no default-document list of its own.
constexpr const char* kDefaultDocs[] = {"Default.htm", "Default.asp", "index.htm", "index.html"};

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Running to i == size lets a trailing empty item be seen and dropped: "a, ,b," gives {"a","b"},
  // and "" gives nothing. Only spaces are trimmed.
  while (i <= s.size()) {
    size_t c = s.find(',', i);
    if (c == std::string_view::npos) c = s.size();
    std::string_view item = s.substr(i, c - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    i = c + 1;
  }
  return out;
}

// Filters listed in the load order of the Filters key below `base`.
void ReadFilters(const std::string& base, uint32_t site, std::vector<FilterEntry>* out,
                 std::vector<ConfigProblem>* problems) {
  const std::string filters_key = base + "/Filters";
  std::string order;
  // A missing load order means no filters and is not a problem.
  if (MbGetString(filters_key, kMdFilterLoadOrder, &order) != 1) return;
  for (const std::string& name : SplitComma(order)) {
    if (out->size() >= kMaxFilters) {
      ReportError(20001, kReportDebug, nullptr, "too many filters; the rest are ignored");
      return;
    }
    std::string key = filters_key + "/" + name;
    // An absent state counts as loaded; only state 4 skips the filter.
    uint32_t state = 1;
    if (MbGetDword(key, kMdFilterState, &state) == 1 && state == 4) continue;  // unloaded
    std::string image;
    if (MbGetString(key, kMdFilterImagePath, &image) != 1 || image.empty()) {
      ReportError(20002, kReportDebug, nullptr, ("filter without image path: " + key).c_str());
      // Site 0 stands for the global Filters key; the filter is skipped either way.
      if (problems != nullptr) problems->push_back({site, "filter " + name + " has no module path"});
      continue;
    }
    out->push_back({name, HostPath(image), site == 0});
  }
}

// The module of the first "*" entry of a script map list, "" when none.
std::string WildcardOf(const std::vector<std::string>& maps) {
  for (const std::string& m : maps) {
    // An entry looks like "*,<module>,...": "*,/m/x.so,GET" yields HostPath("/m/x.so"). With no
    // second comma the rest is the module.
    if (m.size() > 2 && m[0] == '*' && m[1] == ',') {
      std::string rest = m.substr(2);
      size_t c = rest.find(',');
      return HostPath(rest.substr(0, c));
    }
  }
  return {};
}

}  // namespace

int ParseBinding(std::string_view text, bool secure, Binding* out, std::string* why) {
  auto bad = [why](const char* what) {
    if (why != nullptr) *why = what;
    return 0;
  };
  Binding b;
  b.secure = secure;
  std::string_view rest = text;
  // A bracketed address must be followed by ':' before the port; otherwise the first ':' ends the
  // address.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address without its closing ]");
    b.ip = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return bad("not of the form IP:PORT:HOST");
    rest.remove_prefix(1);
  } else {
    size_t c = rest.find(':');
    if (c == std::string_view::npos) return bad("not of the form IP:PORT:HOST");
    b.ip = std::string(rest.substr(0, c));
    rest = rest.substr(c + 1);
  }
  size_t c = rest.find(':');
  std::string_view port = rest.substr(0, c);
  // Without a second colon the host is empty; with one, everything after it is the host.
  b.host = c == std::string_view::npos ? std::string() : std::string(rest.substr(c + 1));
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Port 0 gets through; BindListeners gives such a binding a fresh port of its own. "*:80:"
  // parses to ip "", port 80, host "".
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return bad("the port is not a number from 1 to 65535");
  }
  b.port = static_cast<uint16_t>(p);
  // An empty ip is the wildcard that RouteRequest matches against any local address.
  if (b.ip == "*") b.ip.clear();
  *out = std::move(b);
  return 1;
}

int LoadSites(std::vector<SiteConfig>* sites, std::vector<ConfigProblem>* problems) {
  sites->clear();
  if (MbEnsureDefaults() != 1) return ReportError(20003, kReportDebug, nullptr, "metabase defaults");
  std::vector<uint32_t> ids;
  if (MbListSiteIds(&ids) != 1) return ReportError(20004, kReportDebug, nullptr, "site list");
  std::vector<FilterEntry> global_filters;
  ReadFilters(std::string(kMbW3svc), 0, &global_filters, problems);
  std::vector<std::string> global_maps;
  MbGetMultiSz(kMbW3svc, kMdScriptMaps, &global_maps);
  for (uint32_t id : ids) {
    SiteConfig s;
    s.id = id;
    const std::string key = MbSitePath(id);
    const std::string root = MbSiteRootPath(id);
    MbGetString(key, kMdServerComment, &s.description);
    // Stopped sites are skipped without a problem; an unreadable state keeps the site.
    if (MbGetDword(key, kMdServerState, &s.state) == 1 && s.state == kMbStateStopped) continue;
    for (int secure = 0; secure < 2; ++secure) {
      std::vector<std::string> list;
      MbGetMultiSz(key, secure ? kMdSecureBindings : kMdServerBindings, &list);
      for (const std::string& t : list) {
        Binding b;
        std::string why;
        if (ParseBinding(t, secure != 0, &b, &why) != 1) {
          ReportError(20005, kReportDebug, nullptr, ("bad binding: " + t).c_str());
          if (problems != nullptr) problems->push_back({id, "binding \"" + t + "\": " + why});
          continue;
        }
        s.bindings.push_back(std::move(b));
      }
    }
    std::string vr;
    if (MbGetString(root, kMdVrPath, &vr) != 1 || vr.empty()) {
      ReportError(20006, kReportDebug, nullptr, ("site without root path: " + root).c_str());
      if (problems != nullptr) problems->push_back({id, "no root folder configured"});
      continue;
    }
    // Trailing slashes are trimmed but "/" alone stays.
    s.root = HostPath(vr);
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    std::vector<std::string> maps;
    // A site's own script maps replace the global ones entirely, not entry by entry.
    if (MbGetMultiSz(root, kMdScriptMaps, &maps) == 1) {
      s.wildcard_extension = WildcardOf(maps);
    } else {
      s.wildcard_extension = WildcardOf(global_maps);
    }
    // The global filters come first, so they precede the site's own in the list.
    s.filters = global_filters;
    ReadFilters(key, id, &s.filters, problems);
    std::string v;
    if (MbGetString(key, kMdNbTlsCertFile, &v) == 1 && !v.empty()) s.tls_cert = HostPath(v);
    if (MbGetString(key, kMdNbTlsKeyFile, &v) == 1 && !v.empty()) s.tls_key = HostPath(v);
    uint32_t log = 1;
    // Only a value actually present changes the default.
    if (MbGetDword(key, kMdNbAccessLog, &log) == 1) s.access_log = log != 0;
    std::string docs;
    if (MbGetString(root, kMdNbDefaultDocs, &docs) == 1) {
      s.default_docs = SplitComma(docs);
    } else {
      s.default_docs.assign(std::begin(kDefaultDocs), std::end(kDefaultDocs));
    }
    sites->push_back(std::move(s));
  }
  return 1;
}

int RouteRequest(const std::vector<SiteConfig>& sites, std::string_view local_ip, uint16_t port,
                 bool secure, std::string_view host) {
  // Drops the port from Host: "example.org:8080" becomes "example.org", and "[::1]:80" becomes
  // "[::1]", brackets kept.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    size_t c = host.rfind(':');
    if (c != std::string_view::npos) host = host.substr(0, c);
  }
  int best = -1;
  int best_rank = 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    for (const Binding& b : sites[i].bindings) {
      if (b.secure != secure || b.port != port) continue;
      if (!b.ip.empty() && b.ip != local_ip) continue;
      // The rank is 4 for host and address, 3 for host only, 2 for address only, and 1 for
      // neither. Because the comparison is strict, the first site listed wins a tie.
      int rank = 0;
      if (!b.host.empty()) {
        if (!EqualsNoCase(b.host, host)) continue;
        rank = b.ip.empty() ? 3 : 4;
      } else {
        rank = b.ip.empty() ? 1 : 2;
      }
      if (rank > best_rank) {
        best_rank = rank;
        best = static_cast<int>(i);
      }
    }
  }
  // Returns -1 when no binding matches; otherwise an index into `sites`.
  return best;
}

}  // namespace nb::web
