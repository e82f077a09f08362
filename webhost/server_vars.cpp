#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Up to eight bytes of `s` from `at` as one little-endian word (missing
// bytes are zero).
constexpr uint64_t Word(std::string_view s, size_t at) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8 && at + i < s.size(); ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return w;
}

// Word() of a name at run time.
static_assert(std::endian::native == std::endian::little);
uint64_t LoadWord(std::string_view s, size_t at) {
  uint64_t w = 0;
  if (s.size() - at >= 8) {
    std::memcpy(&w, s.data() + at, 8);
    return w;
  }
  for (size_t i = 0; at + i < s.size(); ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return w;
}

// The words a name of `n` bytes is compared by: from 0, from 8 when it is
// longer than 16, and its last eight bytes when it has eight or more.
struct NameWords {
  uint64_t first;
  uint64_t middle;
  uint64_t last;
};

constexpr NameWords WordsOf(std::string_view s) {
  return {Word(s, 0), s.size() > 16 ? Word(s, 8) : 0, s.size() >= 8 ? Word(s, s.size() - 8) : 0};
}

// Byte for byte equality of `name` with a name whose words are `w` and whose
// length is name.size().
bool SameWords(std::string_view name, const NameWords& w) {
  if (LoadWord(name, 0) != w.first) return false;
  if (name.size() > 16 && LoadWord(name, 8) != w.middle) return false;
  return name.size() < 8 || LoadWord(name, name.size() - 8) == w.last;
}

// `upper_word` is Word(upper, 0) of a prefix of at most eight bytes.
bool StartsAsUpper(std::string_view name, std::string_view upper, uint64_t upper_word) {
  if (name.size() < upper.size()) return false;
  // Modules spell the prefix in upper case: settle that without folding.
  const uint64_t mask = upper.size() >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * upper.size())) - 1;
  if ((LoadWord(name, 0) & mask) == upper_word) return true;
  return SameAsUpper(name.substr(0, upper.size()), upper);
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

constexpr auto kFixedWords = [] {
  std::array<NameWords, kFixedCount> words{};
  for (size_t i = 0; i < kFixedCount; ++i) words[i] = WordsOf(kFixed[i].name);
  return words;
}();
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

// The `which` of a fixed variable, 0 when `name` is none of them. Modules
// spell the names in upper case, so an exact comparison settles most
// look-ups before the case-blind one.
int FixedWhich(std::string_view name) {
  if (name.size() > kLongestFixed) return 0;
  const size_t from = kFixedFrom[name.size()];
  const size_t to = kFixedFrom[name.size() + 1];
  for (size_t i = from; i < to; ++i) {
    if (SameWords(name, kFixedWords[i])) return kFixed[i].which;
  }
  for (size_t i = from; i < to; ++i) {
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

void AppendRawHeaders(const std::vector<Header>& hs, std::string* out) {
  const size_t at = out->size();
  size_t need = 0;
  for (const Header& h : hs) need += h.name.size() + h.value.size() + 4;
  // Sized once and filled in place: a connection's kept block has the room
  // already, so this is a few copies per header and no allocation.
  out->resize(at + need);
  char* p = out->data() + at;
  for (const Header& h : hs) {
    std::memcpy(p, h.name.data(), h.name.size());
    p += h.name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, h.value.data(), h.value.size());
    p += h.value.size();
    *p++ = '\r';
    *p++ = '\n';
  }
}

int ServerVariableRef(const RequestInfo& r, std::string_view name, std::string_view* value,
                      std::string* scratch) {
  const int which = FixedWhich(name);
  if (which != 0) {
    switch (which) {
      case 1: *value = r.remote_ip; return 1;
      case 2: *scratch = std::to_string(r.remote_port); break;
      case 3: *value = r.raw_url; return 1;
      case 4: *value = r.url; return 1;
      case 5: *value = r.query; return 1;
      case 6: *value = r.method; return 1;
      case 7: *scratch = std::to_string(r.site_id); break;
      case 8:
        scratch->clear();
        AppendRawHeaders(r.headers, scratch);
        break;
      case 9: *value = r.secure ? "on" : "off"; return 1;
      case 10: *value = r.secure ? "1" : "0"; return 1;
      case 11: *value = r.version == 10 ? "HTTP/1.0" : "HTTP/1.1"; return 1;
      case 12: *scratch = std::to_string(r.local_port); break;
      case 13: *value = r.local_ip; return 1;
      case 14: {
        const Header* h = FindHeader(r.headers, "Host");
        std::string host = h != nullptr ? h->value : r.local_ip;
        if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
        *scratch = host;
        break;
      }
      case 15: *scratch = std::to_string(r.content_length); break;
      case 16: {
        const Header* h = FindHeader(r.headers, "Content-Type");
        *value = h != nullptr ? std::string_view(h->value) : std::string_view();
        return 1;
      }
      case 17: *value = r.physical_path; return 1;
      case 18:
        scratch->clear();
        for (const Header& h : r.headers) {
          std::string n = "HTTP_";
          for (char c : h.name) n.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? c - 32 : c);
          *scratch += n + ":" + h.value + "\n";
        }
        break;
      case 19: *value = "nbwebhost/1.4"; return 1;
      case 20: *scratch = "/LM/W3SVC/" + std::to_string(r.site_id); break;
      default: return 0;
    }
    *value = *scratch;
    return 1;
  }
  constexpr std::string_view kHttp = "HTTP_";
  constexpr std::string_view kHeader = "HEADER_";
  static_assert(kHeader.size() <= 8 && kHttp.size() <= 8);
  static constexpr uint64_t kHeaderWord = Word(kHeader, 0);
  static constexpr uint64_t kHttpWord = Word(kHttp, 0);
  if (name.size() > kHeader.size() && StartsAsUpper(name, kHeader, kHeaderWord)) {
    const Header* h = FindHeader(r.headers, name.substr(kHeader.size()));
    if (h == nullptr) return 0;
    *value = h->value;
    return 1;
  }
  if (name.size() > kHttp.size() && StartsAsUpper(name, kHttp, kHttpWord)) {
    std::string_view cgi = name.substr(kHttp.size());
    for (const Header& h : r.headers) {
      if (MatchesCgiName(cgi, h.name)) {
        *value = h.value;
        return 1;
      }
    }
  }
  return 0;
}

int ServerVariable(const RequestInfo& r, std::string_view name, std::string* v) {
  std::string scratch;
  std::string_view value;
  if (ServerVariableRef(r, name, &value, &scratch) != 1) return 0;
  v->assign(value.data(), value.size());
  return 1;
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
