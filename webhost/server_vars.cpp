#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "webhost/http_util.h"
#include "webhost/request.h"

namespace nb::web {

namespace {

std::string_view TrimColon(std::string_view n) {
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return n;
}

// "HTTP_USER_AGENT" matches "User-Agent": upper case, '-' as '_' on both
// sides, so the header's own spelling ("HTTP_User-Agent") works too.
bool MatchesCgiName(std::string_view cgi, std::string_view header) {
  if (cgi.size() != header.size()) return false;
  for (size_t i = 0; i < cgi.size(); ++i) {
    char h = header[i];
    if (h == '-') h = '_';
    if (h >= 'a' && h <= 'z') h = static_cast<char>(h - 32);
    char c = cgi[i];
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != h) return false;
  }
  return true;
}

char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// EqualsNoCase for a name spelt in upper case (letters, digits, '_'): the
// same answer, inline, as these comparisons run several times per request.
bool SameAsUpper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (FoldUpper(name[i]) != upper[i]) return false;
  }
  return true;
}

bool StartsAsUpper(std::string_view name, std::string_view upper) {
  return name.size() >= upper.size() && SameAsUpper(name.substr(0, upper.size()), upper);
}

struct Fixed {
  std::string_view name;
  int which;
};

// The variables the host computes, shortest name first so that a look-up
// compares only the names of its own length.
constexpr Fixed kFixed[] = {
    {"URL", 4},
    {"HTTPS", 9},
    {"ALL_RAW", 8},
    {"HTTP_URL", 3},           {"ALL_HTTP", 18},
    {"PATH_INFO", 4},
    {"LOCAL_ADDR", 13},
    {"REMOTE_ADDR", 1},        {"REMOTE_HOST", 1},       {"REMOTE_PORT", 2},  {"SCRIPT_NAME", 4},
    {"HTTP_METHOD", 6},        {"INSTANCE_ID", 7},       {"SERVER_PORT", 12}, {"SERVER_NAME", 14},
    {"QUERY_STRING", 5},       {"HTTP_VERSION", 11},     {"CONTENT_TYPE", 16},
    {"REQUEST_METHOD", 6},     {"CONTENT_LENGTH", 15},
    {"SERVER_PROTOCOL", 11},   {"PATH_TRANSLATED", 17},  {"SERVER_SOFTWARE", 19},
    {"SERVER_PORT_SECURE", 10}, {"INSTANCE_META_PATH", 20},
};
constexpr size_t kFixedCount = sizeof kFixed / sizeof kFixed[0];
constexpr size_t kLongestFixed = 18;

// kFixedFrom[n]: the first entry whose name has n or more bytes.
constexpr auto kFixedFrom = [] {
  std::array<size_t, kLongestFixed + 2> from{};
  size_t i = 0;
  for (size_t n = 0; n < from.size(); ++n) {
    while (i < kFixedCount && kFixed[i].name.size() < n) ++i;
    from[n] = i;
  }
  return from;
}();

constexpr bool FixedTableInOrder() {
  for (size_t i = 0; i < kFixedCount; ++i) {
    if (kFixed[i].name.size() > kLongestFixed) return false;
    if (i > 0 && kFixed[i - 1].name.size() > kFixed[i].name.size()) return false;
    for (char c : kFixed[i].name) {
      if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(FixedTableInOrder(), "fixed variables: upper-case names, shortest first, at most kLongestFixed");

// The `which` of a fixed variable, 0 when `name` is none of them.
int FixedWhich(std::string_view name) {
  if (name.size() > kLongestFixed) return 0;
  for (size_t i = kFixedFrom[name.size()]; i < kFixedFrom[name.size() + 1]; ++i) {
    if (SameAsUpper(name, kFixed[i].name)) return kFixed[i].which;
  }
  return 0;
}

}  // namespace

const Header* FindHeader(const std::vector<Header>& hs, std::string_view name) {
  name = TrimColon(name);
  for (const Header& h : hs) {
    if (EqualsNoCase(h.name, name)) return &h;
  }
  return nullptr;
}

void SetHeader(std::vector<Header>* hs, std::string_view name, std::string_view value) {
  name = TrimColon(name);
  bool set = false;
  for (size_t i = 0; i < hs->size();) {
    if (EqualsNoCase((*hs)[i].name, name)) {
      if (!set && !value.empty()) {
        (*hs)[i].value = std::string(value);
        set = true;
        ++i;
      } else {
        hs->erase(hs->begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else {
      ++i;
    }
  }
  if (!set && !value.empty()) hs->push_back({std::string(name), std::string(value)});
}

void AddHeader(std::vector<Header>* hs, std::string_view name, std::string_view value) {
  hs->push_back({std::string(TrimColon(name)), std::string(value)});
}

size_t ParseHeaderBlock(std::string_view block, std::vector<Header>* hs, size_t limit) {
  size_t added = 0;
  while (!block.empty() && added < limit) {
    size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    hs->push_back({std::string(line.substr(0, colon)), std::string(v)});
    ++added;
  }
  return added;
}

int ServerVariable(const RequestInfo& r, std::string_view name, std::string* v) {
  const int which = FixedWhich(name);
  if (which != 0) {
    switch (which) {
      case 1: *v = r.remote_ip; return 1;
      case 2: *v = std::to_string(r.remote_port); return 1;
      case 3: *v = r.raw_url; return 1;
      case 4: *v = r.url; return 1;
      case 5: *v = r.query; return 1;
      case 6: *v = r.method; return 1;
      case 7: *v = std::to_string(r.site_id); return 1;
      case 8:
        v->clear();
        for (const Header& h : r.headers) *v += h.name + ": " + h.value + "\r\n";
        return 1;
      case 9: *v = r.secure ? "on" : "off"; return 1;
      case 10: *v = r.secure ? "1" : "0"; return 1;
      case 11: *v = r.version == 10 ? "HTTP/1.0" : "HTTP/1.1"; return 1;
      case 12: *v = std::to_string(r.local_port); return 1;
      case 13: *v = r.local_ip; return 1;
      case 14: {
        const Header* h = FindHeader(r.headers, "Host");
        std::string host = h != nullptr ? h->value : r.local_ip;
        if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
        *v = host;
        return 1;
      }
      case 15: *v = std::to_string(r.content_length); return 1;
      case 16: {
        const Header* h = FindHeader(r.headers, "Content-Type");
        *v = h != nullptr ? h->value : std::string();
        return 1;
      }
      case 17: *v = r.physical_path; return 1;
      case 18:
        v->clear();
        for (const Header& h : r.headers) {
          std::string n = "HTTP_";
          for (char c : h.name) n.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? c - 32 : c);
          *v += n + ":" + h.value + "\n";
        }
        return 1;
      case 19: *v = "nbwebhost/1.4"; return 1;
      case 20: *v = "/LM/W3SVC/" + std::to_string(r.site_id); return 1;
      default: return 0;
    }
  }
  constexpr std::string_view kHttp = "HTTP_";
  constexpr std::string_view kHeader = "HEADER_";
  if (name.size() > kHeader.size() && StartsAsUpper(name, kHeader)) {
    const Header* h = FindHeader(r.headers, name.substr(kHeader.size()));
    if (h == nullptr) return 0;
    *v = h->value;
    return 1;
  }
  if (name.size() > kHttp.size() && StartsAsUpper(name, kHttp)) {
    std::string_view cgi = name.substr(kHttp.size());
    for (const Header& h : r.headers) {
      if (MatchesCgiName(cgi, h.name)) {
        *v = h.value;
        return 1;
      }
    }
  }
  return 0;
}

int CopyOutString(std::string_view value, void* buffer, uint32_t* size) {
  if (size == nullptr) {
    errno = EINVAL;
    return 0;
  }
  uint64_t need = static_cast<uint64_t>(value.size()) + 1;
  if (need > 0xffffffffu) {
    errno = EINVAL;
    return 0;
  }
  if (buffer == nullptr || *size < need) {
    *size = static_cast<uint32_t>(need);
    errno = ENOBUFS;
    return 0;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = static_cast<uint32_t>(need);
  return 1;
}

}  // namespace nb::web
