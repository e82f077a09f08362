// Remote file inclusion detection: a URL reader (scheme, host, path, query,
// what follows) at every place a URL may start, judged by what the URL
// names; data: URLs are read up to a short decoded prefix of their payload.
#include "filter/detect/rfi.h"

#include <cstddef>
#include <iterator>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::HasAt;
using text::Hit;
using text::IsAlpha;
using text::IsBlank;
using text::IsDigit;
using text::IsHex;
using text::Lower;

// Schemes an include or a file open fetches from another machine.
constexpr std::string_view kRemoteSchemes[] = {"http://", "https://", "ftp://", "ftps://"};

// Extensions of files that are only ever included, never linked: source
// served as text for the including server to run. Flagged when the whole
// value is such a URL.
constexpr std::string_view kIncludeExtensions[] = {"txt", "inc", "sh", "pl", "py", "cgi",
                                                   "phtml", "phar", "rb", "jpg.php"};

// Server-side pages: a whole value naming one with a query is an include
// of code with its parameters (shell.php?cmd=), not a website.
constexpr std::string_view kPageExtensions[] = {"php", "php3", "php4", "php5", "php7",
                                                "jsp", "asp", "aspx", "cfm"};

// data: types an include reads as PHP source.
constexpr std::string_view kCodeDataTypes[] = {"text/plain",
                                               "text/x-php",
                                               "application/x-php",
                                               "application/x-httpd-php",
                                               "application/octet-stream",
                                               "text/php",
                                               ""};

constexpr std::string_view kWhyIpHost =
    "a URL to an IP address in a parameter: include payloads are served from bare addresses";
constexpr std::string_view kWhySuffixCut =
    "a URL ending in ?, # or NUL that cuts off the extension the application appends";
constexpr std::string_view kWhyCodeUrl = "the whole value is the URL of a script or source file";
constexpr std::string_view kWhyDataCode = "a data: URL whose payload is PHP code";
constexpr std::string_view kWhyExpect = "the expect:// wrapper runs a command";
constexpr std::string_view kWhyUnc = "a Windows network path: the server fetches the file over SMB";

bool UrlEnd(unsigned char c) { return IsBlank(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

// A host that is an address, in any notation resolvers accept:
// 10.0.0.1, 0x7f.1, 2130706433, 0177.0.0.1, [::1].
bool IsIpHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;
  bool any_digit = false;
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = Lower(static_cast<unsigned char>(host[i]));
    if (IsDigit(c)) {
      any_digit = true;
    } else if (c == '.') {
      continue;
    } else if (c == 'x' && i > 0 && host[i - 1] == '0') {
      continue;
    } else if (IsHex(c) && i >= 2 && Lower(static_cast<unsigned char>(host[i - 1])) != '.' &&
               HasAt(host, 0, "0x")) {
      continue;
    } else {
      return false;
    }
  }
  return any_digit;
}

bool ExtensionIn(std::string_view segment, const std::string_view* list, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const std::string_view ext = list[k];
    if (segment.size() > ext.size() + 1 && segment[segment.size() - ext.size() - 1] == '.' &&
        HasAt(segment, segment.size() - ext.size(), ext)) {
      return true;
    }
  }
  return false;
}

// Where the scan stands: the end of the current run of URL characters (the
// same for every URL that starts inside it, so it is found once) and the
// end of the last URL's path (URLs starting inside a path are part of it).
struct Scan {
  size_t run_begin = 0;
  size_t run_end = 0;
  size_t path_end = 0;
};

// Judges the URL whose scheme starts at in[p] (scheme length `scheme`).
bool JudgeUrl(std::string_view in, size_t p, size_t scheme, size_t value_start, int level, Scan* scan,
              DetectResult* out) {
  size_t i = p + scheme;
  const size_t authority = i;
  while (i < in.size() && !UrlEnd(At(in, i)) && in[i] != '/' && in[i] != '?' && in[i] != '#' &&
         in[i] != '\\') {
    ++i;
  }
  std::string_view host = in.substr(authority, i - authority);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[') {
    if (const size_t colon = host.find(':'); colon != std::string_view::npos)
      host = host.substr(0, colon);
  }
  const size_t path_begin = i;
  while (i < in.size() && !UrlEnd(At(in, i)) && in[i] != '?' && in[i] != '#' && in[i] != 0 &&
         !HasAt(in, i, "%00")) {
    ++i;
  }
  const std::string_view path = in.substr(path_begin, i - path_begin);
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  const bool names_file = last.find('.') != std::string_view::npos;
  scan->path_end = i;
  if (p < scan->run_begin || p >= scan->run_end) {
    scan->run_begin = p;
    scan->run_end = i;
    while (scan->run_end < in.size() && !UrlEnd(At(in, scan->run_end))) ++scan->run_end;
  }
  const size_t url_end = scan->run_end < i ? i : scan->run_end;
  size_t rest = url_end;
  while (rest < in.size() && IsBlank(At(in, rest))) ++rest;
  const bool whole_value = p == value_start && rest >= in.size();

  if (IsIpHost(host)) {
    *out = Hit("ip-host", kWhyIpHost, p, url_end);
    return true;
  }
  // NUL, %00, or a query or fragment that is empty at the end of the
  // value: whatever the application appends becomes harmless.
  if (i < in.size() && (in[i] == 0 || HasAt(in, i, "%00"))) {
    *out = Hit("suffix-cut", kWhySuffixCut, p, i + (in[i] == 0 ? 1 : 3));
    return true;
  }
  if (i < in.size() && (in[i] == '?' || in[i] == '#') && (names_file || p == value_start)) {
    size_t j = i;
    while (j < url_end && (in[j] == '?' || in[j] == '#' || in[j] == '&' || in[j] == '=')) ++j;
    if (j >= url_end && rest >= in.size()) {
      *out = Hit("suffix-cut", kWhySuffixCut, p, url_end);
      return true;
    }
  }
  // Level 1 leaves a URL of a script alone (a link field may hold one);
  // level 3 reads one anywhere in the value, not only as the whole value.
  if ((level >= 3 || (level == 2 && whole_value)) && names_file) {
    const bool query = i < url_end && in[i] == '?';
    if (ExtensionIn(last, kIncludeExtensions, std::size(kIncludeExtensions)) ||
        (query && ExtensionIn(last, kPageExtensions, std::size(kPageExtensions)))) {
      *out = Hit("code-url", kWhyCodeUrl, p, url_end);
      return true;
    }
  }
  return false;
}

// Base64 of the first bytes of s into out; stops at the first character
// that is not base64. Returns the bytes written.
size_t DecodeBase64Prefix(std::string_view s, unsigned char* out, size_t cap) {
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < s.size() && n < cap; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (IsDigit(c)) {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      break;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<unsigned char>((acc >> bits) & 0xff);
    }
  }
  return n;
}

bool HasPhpOpen(const unsigned char* s, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i) {
    if (s[i] == '<' && s[i + 1] == '?') return true;
  }
  return false;
}

// data:[//]type[;params],payload at in[p] ("data:" matched).
bool JudgeData(std::string_view in, size_t p, DetectResult* out) {
  size_t i = p + 5;
  const bool wrapper = HasAt(in, i, "//");
  if (wrapper) i += 2;
  const size_t type_begin = i;
  while (i < in.size() && (IsAlpha(At(in, i)) || IsDigit(At(in, i)) || At(in, i) == '/' ||
                           At(in, i) == '+' || At(in, i) == '.' || At(in, i) == '-'))
    ++i;
  const std::string_view type = in.substr(type_begin, i - type_begin);
  bool base64 = false;
  // A few parameters (charset, base64); more is no data: URL we read.
  for (int params = 0; params < 4 && i < in.size() && in[i] == ';'; ++params) {
    ++i;
    if (HasAt(in, i, "base64")) base64 = true;
    while (i < in.size() && in[i] != ';' && in[i] != ',' && !UrlEnd(At(in, i))) ++i;
  }
  if (At(in, i) != ',') return false;
  ++i;
  bool code_type = false;
  for (std::string_view t : kCodeDataTypes) {
    if (type.size() == t.size() && HasAt(type, 0, t)) code_type = true;
  }
  if (!code_type && !wrapper) return false;
  // Only a short prefix is read: the PHP open tag comes first.
  unsigned char buf[48];
  size_t n;
  if (base64) {
    n = DecodeBase64Prefix(in.substr(i), buf, sizeof buf);
  } else {
    n = 0;
    for (size_t k = i; k < in.size() && n < sizeof buf; ++k) buf[n++] = At(in, k);
  }
  // Leading blanks of the payload are no code.
  size_t lead = 0;
  while (lead < n && IsBlank(buf[lead])) ++lead;
  if (!HasPhpOpen(buf + lead, n - lead > 8 ? 8 : n - lead) && !wrapper) return false;
  *out = Hit("data-code", kWhyDataCode, p, i);
  return true;
}

constexpr std::string_view kWhyIncludeUrl =
    "a URL in a parameter whose name says the application includes or reads the file it names";
constexpr std::string_view kWhyOffsite =
    "a URL to another host than the one the request was sent to: the application may fetch it";

// Words of parameter names that say the value names a file the
// application includes or opens, and where in a word of the name each may
// stand. "file" only as a whole word or a prefix (filename, filepath):
// "profile" ends with it; "dir" only whole or at the end (basedir):
// "direction" starts with it; "conf" not at the start ("confirmation").
struct NameWord {
  std::string_view word;
  bool prefix;  // also the start of a longer word
  bool suffix;  // also the end of a longer word
};
constexpr NameWord kIncludeWords[] = {
    {"path", true, true},     {"dir", false, true},     {"root", false, true},
    {"include", true, true},  {"inc", false, false},    {"require", false, false},
    {"file", true, false},    {"page", false, false},   {"template", true, true},
    {"tpl", false, false},    {"module", true, false},  {"conf", false, true},
    {"config", true, true},   {"folder", true, true},   {"lang", false, false},
    {"layout", false, false}, {"theme", false, false},  {"skin", false, false},
};

// The name split into words at every character that is no letter or digit
// and where a lowercase letter meets an uppercase one (mosConfig).
bool NameSaysInclude(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !IsAlpha(At(name, i)) && !IsDigit(At(name, i))) ++i;
    const size_t b = i;
    while (i < name.size() && (IsAlpha(At(name, i)) || IsDigit(At(name, i)))) {
      ++i;
      const unsigned char prev = At(name, i - 1);
      const unsigned char next = At(name, i);
      if (prev >= 'a' && prev <= 'z' && next >= 'A' && next <= 'Z') break;
    }
    const std::string_view w = name.substr(b, i - b);
    for (const NameWord& k : kIncludeWords) {
      if (w.size() < k.word.size()) continue;
      if (w.size() == k.word.size() && HasAt(w, 0, k.word)) return true;
      if (k.prefix && HasAt(w, 0, k.word)) return true;
      if (k.suffix && HasAt(w, w.size() - k.word.size(), k.word)) return true;
    }
  }
  return false;
}

// Schemes an include or a file open follows: the remote ones, the local
// file, and the wrappers that carry or unpack content.
constexpr std::string_view kIncludeSchemes[] = {"http://", "https://", "ftp://",   "ftps://", "file:",
                                                "data:",   "php://",   "phar://",  "zip://",  "glob://",
                                                "expect://", "ssh2.", "rar://", "ogg://", "compress."};

// The host of the URL whose authority starts at in[a]: up to '/', '?',
// '#', '\' or a blank, user info and port taken off.
std::string_view UrlHost(std::string_view in, size_t a) {
  size_t e = a;
  while (e < in.size() && !UrlEnd(At(in, e)) && in[e] != '/' && in[e] != '?' && in[e] != '#' && in[e] != '\\') ++e;
  std::string_view host = in.substr(a, e - a);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[') {
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  }
  return host;
}

// Host names compared as DNS does: case and a trailing dot ignored; the
// request's Host may carry a port.
bool SameHost(std::string_view url_host, std::string_view host) {
  if (!host.empty() && host.front() != '[') {
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  }
  while (!url_host.empty() && url_host.back() == '.') url_host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (url_host.size() != host.size()) return false;
  for (size_t k = 0; k < host.size(); ++k) {
    if (Lower(At(url_host, k)) != Lower(At(host, k))) return false;
  }
  return true;
}

}  // namespace

RfiResult DetectRfiParameter(std::string_view name, std::string_view value, std::string_view host, int level) {
  size_t v = 0;
  while (v < value.size() && IsBlank(At(value, v))) ++v;
  if (NameSaysInclude(name)) {
    for (std::string_view s : kIncludeSchemes) {
      if (!HasAt(value, v, s)) continue;
      // A bare "file:" or "data:" with nothing after is a word and a colon.
      if (value.size() - v <= s.size()) break;
      size_t e = v;
      while (e < value.size() && !UrlEnd(At(value, e))) ++e;
      return Hit("include-url", kWhyIncludeUrl, v, e);
    }
  }
  if (level < 3 || host.empty()) return {};
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = Lower(At(value, i));
    if (c != 'h' && c != 'f') continue;
    if (i > 0 && (IsAlpha(At(value, i - 1)) || IsDigit(At(value, i - 1)))) continue;
    for (std::string_view s : kRemoteSchemes) {
      if (!HasAt(value, i, s)) continue;
      const std::string_view h = UrlHost(value, i + s.size());
      if (!h.empty() && !SameHost(h, host)) {
        size_t e = i;
        while (e < value.size() && !UrlEnd(At(value, e))) ++e;
        return Hit("offsite-url", kWhyOffsite, i, e);
      }
      break;
    }
  }
  return {};
}

RfiResult DetectRfi(std::string_view in, int level) {
  size_t value_start = 0;
  while (value_start < in.size() && IsBlank(At(in, value_start))) ++value_start;
  DetectResult r;
  Scan scan;
  if (HasAt(in, value_start, "\\\\") &&
      (IsAlpha(At(in, value_start + 2)) || IsDigit(At(in, value_start + 2)))) {
    size_t j = value_start + 2;
    while (j < in.size() &&
           (IsAlpha(At(in, j)) || IsDigit(At(in, j)) || At(in, j) == '.' || At(in, j) == '-'))
      ++j;
    if (At(in, j) == '\\' &&
        (IsAlpha(At(in, j + 1)) || IsDigit(At(in, j + 1)) || At(in, j + 1) == '$')) {
      return Hit("unc-path", kWhyUnc, value_start, j + 1);
    }
  }
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = Lower(At(in, i));
    if (c != 'h' && c != 'f' && c != 'd' && c != 'e') continue;
    if (i > 0 && (IsAlpha(At(in, i - 1)) || IsDigit(At(in, i - 1)))) continue;
    for (std::string_view s : kRemoteSchemes) {
      if (i < scan.path_end || !HasAt(in, i, s)) continue;
      if (JudgeUrl(in, i, s.size(), value_start, level, &scan, &r)) return r;
      break;
    }
    if (HasAt(in, i, "data:") && JudgeData(in, i, &r)) return r;
    if (HasAt(in, i, "expect://")) return Hit("expect", kWhyExpect, i, i + 9);
  }
  return {};
}

}  // namespace nb::detect
