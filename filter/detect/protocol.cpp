// Protocol anomalies: a line-break reader for decoded values, an escape and
// UTF-8 reader for raw text, and a header reader for smuggling shapes. What
// they judge lives in the tables below.
#include "filter/detect/protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::Find;
using text::HasAt;
using text::Hit;
using text::HexValue;
using text::IsAlpha;
using text::IsBlank;
using text::IsDigit;
using text::IsHex;

// Headers a line break in a value injects into a response or a request,
// with what their value starts with so prose lines such as "Location:
// Berlin" in a text area (which browsers send with CR LF) pass.
enum class Shape : uint8_t { kAny, kUrl, kDigit, kMediaType };
struct Injected {
  std::string_view name;  // lowercase, with the colon
  Shape shape;
};
constexpr Injected kInjectedHeaders[] = {
    {"set-cookie:", Shape::kAny},        {"location:", Shape::kUrl},
    {"content-length:", Shape::kDigit},  {"content-type:", Shape::kMediaType},
    {"transfer-encoding:", Shape::kAny}, {"refresh:", Shape::kDigit},
    {"content-security-policy:", Shape::kAny}, {"access-control-allow-origin:", Shape::kAny},
    {"x-xss-protection:", Shape::kDigit}, {"content-disposition:", Shape::kAny},
    {"x-forwarded-for:", Shape::kAny},   {"x-forwarded-host:", Shape::kAny},
    {"host:", Shape::kAny},              {"connection:", Shape::kAny},
};

// Request methods a smuggled request line starts with.
constexpr std::string_view kMethods[] = {"get ", "post ", "put ", "delete ", "head ",
                                         "options ", "patch ", "connect ", "trace "};

// Transfer codings a request may name.
constexpr std::string_view kCodings[] = {"chunked", "gzip", "deflate", "compress", "x-gzip",
                                         "x-compress"};

constexpr std::string_view kWhyInjection =
    "a line break followed by a header or request line: response splitting or a smuggled request";
constexpr std::string_view kWhyNul = "a NUL byte: C and file system APIs cut the value there";
constexpr std::string_view kWhyBadEscape =
    "'%' without two hex digits: servers decode it differently";
constexpr std::string_view kWhyUEscape =
    "%uXXXX is no standard escape; some servers decode it, filters do not";
constexpr std::string_view kWhyOverlong =
    "overlong UTF-8 spells '/', '.' or '<' so that filters miss it";
constexpr std::string_view kWhyName = "a header name front ends and back ends may read differently";
constexpr std::string_view kWhyBreak =
    "a line break or NUL inside a header value splits the header";
constexpr std::string_view kWhyControl = "a control character inside a header value";
constexpr std::string_view kWhyTe =
    "a Transfer-Encoding that front and back ends may read differently: request smuggling";
constexpr std::string_view kWhyCl =
    "a Content-Length that is not one plain number: request smuggling";
constexpr std::string_view kWhyBareCr = "a CR without LF: some servers end a header line there, browsers never send one";
constexpr std::string_view kWhyRequestLine =
    "a whole request line in a value: a request smuggled through a back end that forwards it";
constexpr std::string_view kWhyControl2 = "a control character no form or link produces";
constexpr std::string_view kWhyBreakName =
    "a line break in a parameter or cookie name or a cookie value: only header injection puts one there";
constexpr std::string_view kWhyPathBreak =
    "a line break in the path: FastCGI splits PATH_INFO there, a header built from the path breaks";
constexpr std::string_view kWhyBackup =
    "a backup, dump or editor copy the server would send as text, source and data included";
constexpr std::string_view kWhyDouble =
    "an unreserved character escaped twice: only a filter that decodes once is meant to miss it";
constexpr std::string_view kWhyInvalidUtf8 = "a byte no UTF-8 text holds";
constexpr std::string_view kWhyType = "a Content-Type parsers read differently (no subtype, junk, open quote)";
constexpr std::string_view kWhyMultipart = "a multipart subtype no client sends";
constexpr std::string_view kWhyBoundary =
    "a boundary on a type that is not multipart, or naming a media type: parsers disagree on the body's type";
constexpr std::string_view kWhyTwice = "a parameter given twice: one parser takes the first, another the last";
constexpr std::string_view kWhyEvasion =
    "UTF-7 or EBCDIC: the body reads as nothing to a filter and as code to the application";
constexpr std::string_view kWhyCharset = "a charset outside the usual web set: the application cannot mean it";
constexpr std::string_view kWhyRange =
    "a Range no client sends: last byte before first, malformed or overlapping ranges (denial of service)";
constexpr std::string_view kWhyConnection = "a Connection token twice, or keep-alive with close";
constexpr std::string_view kWhyCache = "a Cache-Control no client sends (empty member, bad value, response directive)";
constexpr std::string_view kWhyDisposition =
    "a multipart name or file name with a quote, ';' or '=' that makes two parsers read different names";
constexpr std::string_view kWhyMethod = "a method that is no registered HTTP or WebDAV method, or one that echoes the request";
constexpr std::string_view kWhyMethodPolicy = "a method beyond GET, HEAD, POST and OPTIONS";
constexpr std::string_view kWhyProxy = "a request for another host or a tunnel: the site asked to act as a proxy";
constexpr std::string_view kWhyBodyGet = "a body on GET or HEAD: front and back ends disagree where the next request starts";
constexpr std::string_view kWhyUnframed = "an HTTP/1.0 body without a length: it runs to the connection's end";
constexpr std::string_view kWhyNoType = "a body without Content-Type";
constexpr std::string_view kWhyWebdav = "a WebDAV or upload header on a method that has no use for it";
constexpr std::string_view kWhyEncoding = "a Content-Encoding on a request without a body, or a body no detector can read";

bool ShapeMatches(std::string_view in, size_t i, Shape shape) {
  while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
  const unsigned char c = At(in, i);
  switch (shape) {
    case Shape::kAny:
      return i < in.size();
    case Shape::kUrl:
      return c == '/' || HasAt(in, i, "http:") || HasAt(in, i, "https:") ||
             HasAt(in, i, "javascript:");
    case Shape::kDigit:
      return IsDigit(c);
    case Shape::kMediaType: {
      size_t j = i;
      while (j < in.size() && (IsAlpha(At(in, j)) || At(in, j) == '-')) ++j;
      return j > i && At(in, j) == '/';
    }
  }
  return false;
}

bool IsTokenChar(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// The byte a raw %XX (one layer) or raw byte at in[i] stands for; *len is
// how many characters it takes. -1 for a '%' without two hex digits.
int RawByte(std::string_view in, size_t i, size_t* len) {
  if (in[i] == '%') {
    const int hi = HexValue(At(in, i + 1));
    const int lo = i + 2 < in.size() ? HexValue(At(in, i + 2)) : -1;
    if (hi < 0 || lo < 0) {
      *len = 1;
      return -1;
    }
    *len = 3;
    return hi * 16 + lo;
  }
  *len = 1;
  return At(in, i);
}

}  // namespace

namespace {

bool IsBreak(unsigned char c) { return c == '\r' || c == '\n'; }

// At `at`: a method of kMethods and a target that starts like one (/, *,
// a scheme): the start of a request line. Returns the target's end, or 0.
size_t RequestLineAt(std::string_view in, size_t at) {
  for (std::string_view m : kMethods) {
    if (!HasAt(in, at, m)) continue;
    const size_t t = at + m.size();
    const unsigned char c = At(in, t);
    if (c != '/' && c != '*' && !HasAt(in, t, "http://") && !HasAt(in, t, "https://")) return 0;
    size_t k = t;
    while (k < in.size() && !IsBlank(At(in, k))) ++k;
    return k;
  }
  return 0;
}

// " HTTP/d.d" at `at`; its end, or 0.
size_t VersionAt(std::string_view in, size_t at) {
  if (!HasAt(in, at, " http/") || !IsDigit(At(in, at + 6)) || At(in, at + 7) != '.' || !IsDigit(At(in, at + 8))) {
    return 0;
  }
  return at + 9;
}

// Only blanks from `at` to the line's end or the input's.
bool LineEndsAt(std::string_view in, size_t at) {
  while (at < in.size() && (in[at] == ' ' || in[at] == '\t')) ++at;
  return at >= in.size() || IsBreak(At(in, at));
}

// A header name with a hyphen (X-Forwarded-For, Remote-Addr), blanks or CRs
// before its colon, and a one-word value: a header, not a line of prose
// ("Follow-up: call Bob" has more than one word). Only where no text area
// line looks so: the name starts with "X-", a CR stands before the colon,
// or the value starts with the line break (`first`); "E-mail: ann@x.org" on
// a message's second line passes. The end of the header, or 0.
size_t GenericHeaderAt(std::string_view in, size_t at, bool first) {
  size_t k = at;
  bool hyphen = false;
  while (k < in.size() && k - at <= 40 && (IsAlpha(At(in, k)) || IsDigit(At(in, k)) || in[k] == '-' || in[k] == '_')) {
    hyphen = hyphen || in[k] == '-';
    ++k;
  }
  if (!hyphen || k - at < 3 || k - at > 40 || in[at] == '-' || in[k - 1] == '-') return 0;
  bool cr = false;
  for (; k < in.size() && (in[k] == ' ' || in[k] == '\t' || in[k] == '\r'); ++k) cr = cr || in[k] == '\r';
  if (At(in, k) != ':' || !(first || cr || HasAt(in, at, "x-"))) return 0;
  ++k;
  while (k < in.size() && (in[k] == ' ' || in[k] == '\t')) ++k;
  const size_t word = k;
  while (k < in.size() && !IsBlank(At(in, k))) ++k;
  return k > word && LineEndsAt(in, k) ? k : 0;
}

// The text after a value's first line break: a blank line, then the start
// of a document.
bool DocumentAfterBlankLine(std::string_view in, size_t line) {
  size_t k = line;
  if (At(in, k) == '\r') ++k;
  if (At(in, k) != '\n') return false;
  ++k;
  while (k < in.size() && IsBlank(At(in, k))) ++k;
  // What starts a document, not markup inside a message ("<b>thanks</b>").
  for (std::string_view start : {"<html", "<!doctype", "<head", "<body", "<meta", "<script", "<title", "<?xml"}) {
    if (HasAt(in, k, start)) return true;
  }
  return false;
}

}  // namespace

ProtocolResult DetectProtocol(std::string_view in, int level, bool text) {
  bool first_break = true;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = At(in, i);
    if (c == 0) return Hit("nul", kWhyNul, i, i + 1);
    if (((c < 0x20 && c != '\t' && !IsBreak(c)) || c == 0x7f) && text && level >= 2) {
      return Hit("control", kWhyControl2, i, i + 1);
    }
    if (!IsBreak(c)) continue;
    size_t j = i + 1;
    if (c == '\r' && At(in, j) == '\n') ++j;
    const size_t line = j;
    // A first line of one word (a language, a name) then a blank line and a
    // document: the value ended a header block and wrote a response body.
    if (first_break) {
      first_break = false;
      bool one_word = i > 0;
      for (size_t k = 0; k < i && one_word; ++k) one_word = !IsBlank(At(in, k));
      if (one_word && DocumentAfterBlankLine(in, line)) return Hit("header-injection", kWhyInjection, i, line + 2);
    }
    for (const Injected& h : kInjectedHeaders) {
      if (HasAt(in, line, h.name) && ShapeMatches(in, line + h.name.size(), h.shape)) {
        return Hit("header-injection", kWhyInjection, i, line + h.name.size());
      }
    }
    if (HasAt(in, line, "http/1.") || HasAt(in, line, "http/2")) {
      return Hit("header-injection", kWhyInjection, i, line + 7);
    }
    if (const size_t end = GenericHeaderAt(in, line, i == 0); end != 0) {
      return Hit("header-injection", kWhyInjection, i, end);
    }
    // A request line: method, a target, then the version or (level 3: a
    // line of a support request may read "GET /api/items") the line's end.
    if (const size_t target_end = RequestLineAt(in, line); target_end != 0) {
      if (const size_t v = VersionAt(in, target_end); v != 0) return Hit("header-injection", kWhyInjection, i, v);
      if (level >= 3 && LineEndsAt(in, target_end)) return Hit("header-injection", kWhyInjection, i, target_end);
    }
    // A CR with no LF on either side: browsers send CR LF (binary inputs
    // hold any byte).
    if (c == '\r' && line == i + 1 && (i == 0 || in[i - 1] != '\n') && level >= 2 && text) {
      return Hit("bare-cr", kWhyBareCr, i, i + 1);
    }
  }
  // The whole value a request line (blanks around it allowed).
  if (level >= 2) {
    size_t at = 0;
    while (at < in.size() && IsBlank(At(in, at))) ++at;
    if (const size_t target_end = RequestLineAt(in, at); target_end != 0) {
      const size_t v = VersionAt(in, target_end);
      size_t k = v;
      while (k < in.size() && IsBlank(At(in, k))) ++k;
      if (v != 0 && k == in.size()) return Hit("request-line", kWhyRequestLine, at, v);
    }
  }
  return {};
}

ProtocolResult DetectBreakInName(std::string_view in, bool cookie_value) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (IsBreak(At(in, i))) return Hit(cookie_value ? "break-in-cookie" : "break-in-name", kWhyBreakName, i, i + 1);
  }
  return {};
}

namespace {

// Extensions of copies left behind: editors' (.swp, .orig), administrators'
// (.bak, .old, .save) and dumps (.sql, .db, .rdb, .mdb).
constexpr std::string_view kBackupExtensions[] = {
    ".bak", ".old", ".orig", ".swp", ".swo", ".sql", ".db", ".rdb", ".mdb", ".tmp", ".save", ".sav",
    ".backup", ".bkp", ".bck", ".dump", ".sqlite", ".sqlite3", ".dist", ".copy"};

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && HasAt(s, s.size() - suffix.size(), suffix);
}

}  // namespace

ProtocolResult DetectProtocolPath(std::string_view path, int level) {
  if (level < 2) return {};
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsBreak(At(path, i))) return Hit("path-break", kWhyPathBreak, i, i + 1);
  }
  for (size_t at = 0; at < path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, slash - at);
    // "~user" is a home directory; "name~" an editor's copy.
    bool backup = seg.size() > 1 && seg.back() == '~' && seg.front() != '~';
    for (std::string_view ext : kBackupExtensions) {
      // The extension after a name of its own: "/.sql" alone is a name.
      backup = backup || (seg.size() > ext.size() && EndsWithNoCase(seg, ext));
    }
    if (backup) return Hit("backup-file", kWhyBackup, at, slash);
    at = slash + 1;
  }
  return {};
}

ProtocolResult DetectProtocolRaw(std::string_view in, int level) {
  int need = 0;      // continuation bytes the last lead byte still needs
  size_t lead = 0;
  for (size_t i = 0; i < in.size();) {
    size_t len = 1;
    const int b = RawByte(in, i, &len);
    if (b < 0 && level < 2) {
      // Level 1 leaves escapes a hand-typed URL may hold ("50%") alone.
      ++i;
      continue;
    }
    if (b < 0) {
      if ((At(in, i + 1) == 'u' || At(in, i + 1) == 'U') && IsHex(At(in, i + 2)) &&
          IsHex(At(in, i + 3)) && IsHex(At(in, i + 4)) && IsHex(At(in, i + 5))) {
        return Hit("u-escape", kWhyUEscape, i, i + 6);
      }
      return Hit("bad-escape", kWhyBadEscape, i, i + (i + 3 <= in.size() ? 3 : in.size() - i));
    }
    if (b == 0) return Hit("nul", kWhyNul, i, i + len);
    // %25 then two hex digits, each as it is or escaped itself (%2541,
    // %25%34%31), that spell a character nothing needs to escape.
    if (b == '%' && len == 3 && level >= 2) {
      size_t k = i + 3;
      int digits[2] = {-1, -1};
      for (int& d : digits) {
        size_t dl = 1;
        const int ch = k < in.size() ? RawByte(in, k, &dl) : -1;
        d = ch < 0 ? -1 : HexValue(static_cast<unsigned char>(ch));
        if (d < 0) break;
        k += dl;
      }
      if (digits[0] >= 0 && digits[1] >= 0) {
        const auto meant = static_cast<unsigned char>(digits[0] * 16 + digits[1]);
        if (IsAlpha(meant) || IsDigit(meant) || meant == '-' || meant == '.' || meant == '_' || meant == '~') {
          return Hit("double-escape", kWhyDouble, i, k);
        }
      }
    }
    // Overlong forms: C0 and C1 lead bytes, E0 with a second byte below
    // A0, F0 with one below 90, each followed by a continuation byte.
    if (b == 0xc0 || b == 0xc1 || b == 0xe0 || b == 0xf0) {
      size_t len2 = 1;
      const int n = i + len < in.size() ? RawByte(in, i + len, &len2) : -1;
      const bool cont = n >= 0x80 && n <= 0xbf;
      const bool overlong =
          cont && (b <= 0xc1 || (b == 0xe0 && n < 0xa0) || (b == 0xf0 && n < 0x90));
      if (overlong) return Hit("overlong-utf8", kWhyOverlong, i, i + len + len2);
    }
    // UTF-8 well-formedness, at level 3 only: a legacy 8-bit form or path
    // (ISO-8859-1) sends bytes that are not.
    if (level >= 3) {
      const bool cont = b >= 0x80 && b <= 0xbf;
      if (need > 0 && !cont) return Hit("invalid-utf8", kWhyInvalidUtf8, i, i + len);
      if (need > 0) {
        --need;
      } else if (b >= 0x80) {
        if (cont || b < 0xc2 || b > 0xf4) return Hit("invalid-utf8", kWhyInvalidUtf8, i, i + len);
        need = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
        lead = i;
      }
    }
    i += len;
  }
  if (need > 0) return Hit("invalid-utf8", kWhyInvalidUtf8, lead, in.size());
  return {};
}

namespace {

// The readers of single headers' grammar (below).
ProtocolResult ReadRange(std::string_view value, int level);
ProtocolResult ReadAccept(std::string_view v);
ProtocolResult ReadConnection(std::string_view v);
ProtocolResult ReadCacheControl(std::string_view value, int level);
ProtocolResult ReadAcceptCharset(std::string_view v);
ProtocolResult ReadDisposition(std::string_view v, int level);
ProtocolResult ReadCharsetHeader(std::string_view v);

}  // namespace

ProtocolResult DetectProtocolHeader(std::string_view name, std::string_view value, int level) {
  bool underscore = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = At(name, i);
    if (!IsTokenChar(c)) return Hit("header-name", kWhyName, 0, name.size());
    underscore = underscore || c == '_';
  }
  if (name.empty()) return Hit("header-name", kWhyName, 0, 0);
  if (underscore && (HasAt(name, 0, "transfer_encoding") || HasAt(name, 0, "content_length")) &&
      (name.size() == 17 || name.size() == 14)) {
    return Hit("header-name", kWhyName, 0, name.size());
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = At(value, i);
    if (c == '\r' || c == '\n' || c == 0) return Hit("header-break", kWhyBreak, i, i + 1);
    if (((c < 0x20 && c != '\t') || c == 0x7f) && level >= 2) return Hit("header-control", kWhyControl, i, i + 1);
  }
  const auto lower_is = [&name](std::string_view want) {
    return name.size() == want.size() && HasAt(name, 0, want);
  };
  if (lower_is("transfer-encoding")) {
    // One leading blank as clients write it, then coding[, coding]*,
    // lowercase, single blanks after commas, chunked exactly once and last.
    size_t i = (!value.empty() && value[0] == ' ') ? 1 : 0;
    bool chunked_last = false;
    size_t chunked = 0;
    for (;;) {
      const size_t begin = i;
      while (i < value.size() && value[i] != ',') ++i;
      const std::string_view coding = value.substr(begin, i - begin);
      bool known = false;
      for (std::string_view k : kCodings) known = known || coding == k;
      if (!known) return Hit("transfer-encoding", kWhyTe, begin, i);
      chunked_last = coding == "chunked";
      chunked += chunked_last ? 1 : 0;
      if (i >= value.size()) break;
      ++i;  // ','
      if (At(value, i) == ' ') ++i;
    }
    if (!chunked_last || chunked != 1) return Hit("transfer-encoding", kWhyTe, 0, value.size());
  }
  if (lower_is("content-length")) {
    size_t i = (!value.empty() && value[0] == ' ') ? 1 : 0;
    const size_t digits = i;
    while (i < value.size() && IsDigit(At(value, i))) ++i;
    if (i == digits || i != value.size() || i - digits > 19) {
      return Hit("content-length", kWhyCl, 0, value.size());
    }
  }
  if (level < 2) return {};
  // The grammar of the headers the HTTP stack reads, by name (a length and
  // a first letter decide most).
  switch (name.size()) {
    case 5:
      if (lower_is("range")) return ReadRange(value, level);
      break;
    case 6:
      if (lower_is("accept")) return ReadAccept(value);
      break;
    case 10:
      if (lower_is("connection")) return ReadConnection(value);
      break;
    case 12:
      if (lower_is("content-type")) return DetectContentType(value, level, false);
      break;
    case 13:
      if (lower_is("cache-control")) return ReadCacheControl(value, level);
      if (lower_is("request-range")) return ReadRange(value, level);
      break;
    case 14:
      if (lower_is("accept-charset")) return ReadAcceptCharset(value);
      break;
    case 19:
      if (lower_is("content-disposition")) return ReadDisposition(value, level);
      break;
    case 24:
      // Honoured by few servers, for few clients: level 3.
      if (level >= 3 && lower_is("x-up-devcap-post-charset")) return ReadCharsetHeader(value);
      break;
    default:
      break;
  }
  return {};
}

namespace {

using text::EqualsFold;

// Blanks trimmed from both ends; `*at` is where the trimmed text starts.
std::string_view Trim(std::string_view v, size_t* at) {
  const std::string_view t = text::TrimBlanks(v);
  *at = static_cast<size_t>(t.data() - v.data());
  return t;
}

bool SameNoCase(std::string_view a, std::string_view lower) { return text::IsWordNoCase(a, lower); }

// A charset name without the quotes a client may put around it.
std::string_view Unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The number after `prefix` at the start of `name` ("ibm037" -> 37), -1 if
// `name` is not the prefix and digits only.
long NumberAfter(std::string_view name, std::string_view prefix) {
  if (!HasAt(name, 0, prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 6) return -1;
  long n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!IsDigit(At(name, i))) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// EBCDIC code pages, as IBM and Microsoft number them.
constexpr long kEbcdicPages[] = {37,   273,  277,  278,  280,  284,  285,  290,  297,  420,  423,  424,
                                 500,  833,  836,  838,  870,  871,  875,  880,  905,  924,  1025, 1026,
                                 1047, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149};

// The usual web set: whole names (the numbered families are below).
constexpr std::string_view kCharsets[] = {
    "utf-8",       "utf8",        "us-ascii",  "ascii",       "latin1",         "latin-1",   "shift_jis",
    "shift-jis",   "sjis",        "windows-31j", "cp932",     "euc-jp",         "euc-kr",    "euc-tw",
    "euc-cn",      "gb2312",      "gbk",       "gb18030",     "big5",           "big5-hkscs", "koi8-r",
    "koi8-u",      "iso-2022-jp", "iso-2022-kr", "tis-620",   "windows-874",    "ks_c_5601-1987",
    "macintosh",   "x-mac-roman",
    "binary"};  // what file(1) names a body that is no text: upload tools copy it

}  // namespace

bool EvasiveCharset(std::string_view name) {
  name = Unquoted(name);
  if (HasAt(name, 0, "utf-7") || HasAt(name, 0, "utf7") || HasAt(name, 0, "x-utf-7") ||
      HasAt(name, 0, "unicode-1-1-utf-7") || HasAt(name, 0, "csunicode11utf7") ||
      Find(name, "ebcdic") != std::string_view::npos) {
    return true;
  }
  for (std::string_view prefix : {"ibm", "ibm-", "cp", "cp-", "csibm", "x-ibm", "ccsid", "ccsid-"}) {
    const long n = NumberAfter(name, prefix);
    for (long page : kEbcdicPages) {
      if (n == page) return true;
    }
  }
  return false;
}

bool KnownCharset(std::string_view name) {
  name = Unquoted(name);
  for (std::string_view c : kCharsets) {
    if (SameNoCase(name, c)) return true;
  }
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-", "iso8859_"}) {
    const long n = NumberAfter(name, prefix);
    if (n >= 1 && n <= 16) return true;
  }
  const long w = std::max(NumberAfter(name, "windows-"), NumberAfter(name, "cp"));
  return w >= 1250 && w <= 1258;
}

namespace {

// A charset named in a header: UTF-7 and EBCDIC always, anything outside
// the usual set where `unknown_too`.
ProtocolResult JudgeCharset(std::string_view charset, size_t at, bool unknown_too) {
  if (EvasiveCharset(charset)) return Hit("charset-evasion", kWhyEvasion, at, at + charset.size());
  if (unknown_too && !KnownCharset(charset)) return Hit("charset", kWhyCharset, at, at + charset.size());
  return {};
}

// The media ranges of Accept: a charset parameter of one.
ProtocolResult ReadAccept(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const size_t semi = v.find(';', i);
    if (semi == std::string_view::npos) break;
    size_t k = semi + 1;
    while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
    i = k;
    if (!HasAt(v, k, "charset=")) continue;
    k += 8;
    size_t e = k;
    while (e < v.size() && v[e] != ',' && v[e] != ';' && v[e] != ' ') ++e;
    if (const ProtocolResult r = JudgeCharset(v.substr(k, e - k), k, true); r.detected) return r;
  }
  return {};
}

// Accept-Charset: only the evasive ones (browsers' old profiles name
// ISO-8859-1, utf-8, *).
ProtocolResult ReadAcceptCharset(std::string_view v) {
  for (size_t i = 0; i <= v.size();) {
    const size_t e = std::min(v.find(',', i), v.size());
    const size_t semi = std::min(v.find(';', i), e);
    size_t at = 0;
    const std::string_view name = Trim(v.substr(i, semi - i), &at);
    if (EvasiveCharset(name)) return Hit("charset-evasion", kWhyEvasion, i + at, i + at + name.size());
    i = e + 1;
  }
  return {};
}

ProtocolResult ReadCharsetHeader(std::string_view v) {
  size_t at = 0;
  const std::string_view name = Trim(v, &at);
  return JudgeCharset(name, at, true);
}

// Range: bytes=first-last, ... (suffix ranges -N allowed).
ProtocolResult ReadRange(std::string_view value, int level) {
  size_t base = 0;
  const std::string_view v = Trim(value, &base);
  const auto hit = [&](size_t b, size_t e) { return Hit("range", kWhyRange, base + b, base + e); };
  if (!HasAt(v, 0, "bytes") || At(v, 5) != '=') return level >= 3 ? hit(0, v.size()) : ProtocolResult{};
  constexpr size_t kKept = 16;  // ranges compared for overlap
  uint64_t firsts[kKept] = {};
  uint64_t lasts[kKept] = {};
  size_t count = 0;
  for (size_t i = 6; i <= v.size();) {
    const size_t e = std::min(v.find(',', i), v.size());
    size_t at = 0;
    const std::string_view spec = Trim(v.substr(i, e - i), &at);
    const size_t b = i + at;
    i = e + 1;
    if (spec.empty()) continue;  // an empty list member
    const auto number = [&spec](size_t* k, uint64_t* out) {
      const size_t start = *k;
      uint64_t n = 0;
      while (*k < spec.size() && IsDigit(At(spec, *k)) && *k - start < 18) n = n * 10 + static_cast<uint64_t>(spec[(*k)++] - '0');
      *out = n;
      return *k > start;
    };
    size_t k = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    const bool has_first = number(&k, &first);
    if (At(spec, k) != '-') return hit(b, b + spec.size());
    ++k;
    const bool has_last = number(&k, &last);
    if (k != spec.size() || (!has_first && !has_last)) return hit(b, b + spec.size());
    if (has_first && has_last && last < first) return hit(b, b + spec.size());
    if (!has_last) last = UINT64_MAX;
    ++count;
    if (count > 5 && level >= 3) return hit(b, b + spec.size());
    if (!has_first) continue;  // a suffix range: the last N bytes
    const size_t kept = std::min(count - 1, kKept);
    for (size_t p = 0; p < kept; ++p) {
      if (first <= lasts[p] && last >= firsts[p]) return hit(b, b + spec.size());
    }
    if (kept < kKept) {
      firsts[kept] = first;
      lasts[kept] = last;
    }
  }
  return {};
}

ProtocolResult ReadConnection(std::string_view v) {
  constexpr size_t kKept = 8;
  std::string_view seen[kKept];
  size_t n = 0;
  bool keep_alive = false;
  bool close = false;
  for (size_t i = 0; i <= v.size();) {
    const size_t e = std::min(v.find(',', i), v.size());
    size_t at = 0;
    const std::string_view token = Trim(v.substr(i, e - i), &at);
    const size_t b = i + at;
    i = e + 1;
    if (token.empty()) continue;
    keep_alive = keep_alive || SameNoCase(token, "keep-alive");
    close = close || SameNoCase(token, "close");
    for (size_t k = 0; k < n; ++k) {
      if (EqualsFold(seen[k], token)) return Hit("connection", kWhyConnection, b, b + token.size());
    }
    if (keep_alive && close) return Hit("connection", kWhyConnection, b, b + token.size());
    if (n < kKept) seen[n++] = token;
  }
  return {};
}

// Request directives of Cache-Control, those with a number, and those only
// responses carry.
constexpr std::string_view kRequestDirectives[] = {"max-age",  "max-stale",    "min-fresh",      "no-cache",
                                                   "no-store", "no-transform", "only-if-cached", "stale-if-error"};
constexpr std::string_view kNumberDirectives[] = {"max-age", "max-stale", "min-fresh", "stale-if-error"};
constexpr std::string_view kResponseDirectives[] = {"private",  "public",          "must-revalidate",
                                                    "proxy-revalidate", "s-maxage", "must-understand",
                                                    "immutable", "stale-while-revalidate"};

ProtocolResult ReadCacheControl(std::string_view value, int level) {
  size_t base = 0;
  const std::string_view v = Trim(value, &base);
  const auto hit = [&](size_t b, size_t e) { return Hit("cache-control", kWhyCache, base + b, base + e); };
  if (v.empty()) return {};
  for (size_t i = 0; i <= v.size();) {
    const size_t e = std::min(v.find(',', i), v.size());
    size_t at = 0;
    const std::string_view member = Trim(v.substr(i, e - i), &at);
    const size_t b = i + at;
    i = e + 1;
    if (member.empty()) return hit(b, b);
    const size_t eq = std::min(member.find('='), member.size());
    const std::string_view name = member.substr(0, eq);
    const bool has_value = eq < member.size();
    const std::string_view val = has_value ? member.substr(eq + 1) : std::string_view{};
    bool known = false;
    for (std::string_view d : kRequestDirectives) known = known || SameNoCase(name, d);
    bool number = false;
    for (std::string_view d : kNumberDirectives) number = number || SameNoCase(name, d);
    bool response = false;
    for (std::string_view d : kResponseDirectives) response = response || SameNoCase(name, d);
    if (response && level >= 3) return hit(b, b + member.size());
    if (response) continue;
    if (!known && has_value) return hit(b, b + member.size());
    if (number && has_value) {
      bool digits = !val.empty();
      for (char c : val) digits = digits && IsDigit(static_cast<unsigned char>(c));
      if (!digits) return hit(b, b + member.size());
    }
  }
  return {};
}

// A part's Content-Disposition: form-data; name="..."; filename="...".
ProtocolResult ReadDisposition(std::string_view v, int level) {
  size_t quotes = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
      continue;
    }
    quotes += v[i] == '"' ? 1 : 0;
  }
  if (quotes % 2 != 0) return Hit("disposition", kWhyDisposition, 0, v.size());
  for (size_t i = 0; i < v.size();) {
    const size_t semi = v.find(';', i);
    if (semi == std::string_view::npos) break;
    size_t k = semi + 1;
    while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
    i = k;
    const bool file = HasAt(v, k, "filename=\"");
    if (!file && !HasAt(v, k, "name=\"")) continue;
    k += file ? 10 : 6;
    const size_t start = k;
    while (k < v.size() && v[k] != '"') k += v[k] == '\\' ? 2 : 1;
    k = std::min(k, v.size());
    for (size_t c = start; c < k; ++c) {
      if ((v[c] == ';' || v[c] == '=') && (!file || level >= 3)) return Hit("disposition", kWhyDisposition, start, k);
    }
    i = k + 1;
  }
  return {};
}

constexpr std::string_view kMultipartSubtypes[] = {"form-data",  "mixed",  "related",  "alternative",
                                                   "signed",     "encrypted", "byteranges", "digest",
                                                   "parallel",   "x-mixed-replace", "report"};
constexpr std::string_view kTopTypes[] = {"application", "text",    "multipart", "image", "audio",
                                          "video",       "message", "model",     "font"};

// `v` starts with a registered top-level type, '/' and a letter.
bool IsMediaType(std::string_view v) {
  v = Unquoted(v);
  for (std::string_view t : kTopTypes) {
    if (HasAt(v, 0, t) && At(v, t.size()) == '/' && IsAlpha(At(v, t.size() + 1))) return true;
  }
  return false;
}

}  // namespace

ProtocolResult DetectContentType(std::string_view value, int level, bool has_body) {
  size_t base = 0;
  const std::string_view v = Trim(value, &base);
  const auto hit = [&](std::string_view rule, std::string_view why, size_t b, size_t e) {
    return Hit(rule, why, base + b, base + e);
  };
  size_t i = 0;
  while (i < v.size() && IsTokenChar(At(v, i))) ++i;
  const std::string_view type = v.substr(0, i);
  if (type.empty() || At(v, i) != '/') return hit("content-type", kWhyType, 0, v.size());
  const size_t sub = ++i;
  while (i < v.size() && IsTokenChar(At(v, i))) ++i;
  if (i == sub) return hit("content-type", kWhyType, 0, v.size());
  const bool multipart = SameNoCase(type, "multipart");
  if (multipart) {
    bool known = false;
    for (std::string_view m : kMultipartSubtypes) known = known || SameNoCase(v.substr(sub, i - sub), m);
    if (!known) return hit("multipart-type", kWhyMultipart, 0, i);
  }
  constexpr size_t kKept = 8;  // parameter names compared for repeats
  std::string_view names[kKept];
  size_t count = 0;
  for (;;) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    if (v[i] != ';') return hit("content-type", kWhyType, i, v.size());
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size() || v[i] == ';') continue;  // an empty parameter
    const size_t n0 = i;
    while (i < v.size() && IsTokenChar(At(v, i))) ++i;
    const std::string_view pname = v.substr(n0, i - n0);
    if (pname.empty() || At(v, i) != '=') return hit("content-type", kWhyType, n0, v.size());
    ++i;
    // Blanks after '=': parsers disagree on whether they belong to the value.
    if (level >= 3 && (At(v, i) == ' ' || At(v, i) == '\t')) return hit("content-type", kWhyType, n0, i);
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const size_t v0 = i;
    std::string_view pval;
    if (At(v, i) == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
      if (i >= v.size()) return hit("content-type", kWhyType, v0, v.size());
      pval = v.substr(v0 + 1, i - v0 - 1);
      ++i;
    } else {
      while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t' && v[i] != '"') ++i;
      pval = v.substr(v0, i - v0);
    }
    if (pval.empty()) return hit("content-type", kWhyType, n0, i);
    for (size_t k = 0; k < count; ++k) {
      if (EqualsFold(names[k], pname)) return hit("parameter-twice", kWhyTwice, n0, i);
    }
    if (count < kKept) names[count++] = pname;
    if (SameNoCase(pname, "charset")) {
      const ProtocolResult r = JudgeCharset(Unquoted(pval), 0, has_body);
      if (r.detected) return hit(r.rule, r.why, v0, i);
    }
    if (SameNoCase(pname, "boundary") && (!multipart || IsMediaType(pval))) {
      return hit("boundary", kWhyBoundary, n0, i);
    }
  }
  return {};
}

void NoteRequestHeader(std::string_view name, std::string_view value, RequestFacts* f) {
  // Every line of every request is asked: a length and a first letter turn
  // most away before any comparison.
  const auto is = [&name](std::string_view want) {
    return name.size() == want.size() && text::Lower(At(name, 0)) == static_cast<unsigned char>(want[0]) &&
           HasAt(name, 0, want);
  };
  size_t at = 0;
  switch (name.size()) {
    case 2:
      if (is("if")) {
        f->webdav_header = name;
        f->webdav_value = value;
      }
      break;
    case 4:
      if (is("host")) f->host = Trim(value, &at);
      break;
    case 10:
      if (is("lock-token")) {
        f->webdav_header = name;
        f->webdav_value = value;
      }
      break;
    case 12:
      if (is("content-type")) {
        f->has_content_type = true;
        f->content_type = value;
      }
      break;
    case 13:
      if (is("content-range")) {
        f->webdav_header = name;
        f->webdav_value = value;
      }
      break;
    case 14:
      if (is("content-length")) {
        f->has_content_length = true;
        f->content_length = Trim(value, &at);
      }
      break;
    case 16:
      if (is("content-encoding")) {
        f->has_content_encoding = true;
        f->content_encoding = value;
      }
      break;
    case 17:
      if (is("transfer-encoding")) f->chunked = true;
      break;
    default:
      break;
  }
}

namespace {

bool MethodIs(std::string_view m, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (m == n) return true;
  }
  return false;
}

// The registered methods (HTTP, WebDAV and its versioning, calendar and
// binding extensions), as sent: methods are case-sensitive. TRACE is
// registered but judged apart.
constexpr std::string_view kRegisteredMethods[] = {
    "GET",        "HEAD",       "POST",        "PUT",        "DELETE",        "CONNECT",         "OPTIONS",
    "PATCH",      "QUERY",      "PROPFIND",    "PROPPATCH",  "MKCOL",         "COPY",            "MOVE",
    "LOCK",       "UNLOCK",     "SEARCH",      "REPORT",     "ACL",           "BIND",            "UNBIND",
    "REBIND",     "CHECKIN",    "CHECKOUT",    "UNCHECKOUT", "LABEL",         "MERGE",           "MKACTIVITY",
    "MKCALENDAR", "MKWORKSPACE", "ORDERPATCH", "UPDATE",     "LINK",          "UNLINK",          "MKREDIRECTREF",
    "VERSION-CONTROL", "BASELINE-CONTROL", "UPDATEREDIRECTREF"};

}  // namespace

bool NeedsVersion(const RequestFacts& f) {
  return !f.has_content_length && !f.chunked && MethodIs(f.method, {"POST", "PUT", "PATCH"});
}

RequestShapeResult DetectProtocolRequest(const RequestFacts& f, int level) {
  RequestShapeResult out;
  const auto on = [&out](ShapePart part, std::string_view header, std::string_view text, ProtocolResult r) {
    out.part = part;
    out.header = header;
    out.text = text;
    out.result = r;
    return out;
  };
  if (level < 2) return out;
  const std::string_view m = f.method;
  // The method: the common ones first.
  if (!MethodIs(m, {"GET", "POST", "HEAD", "OPTIONS"})) {
    if (m == "CONNECT") return on(ShapePart::kMethod, {}, m, Hit("proxy-request", kWhyProxy, 0, m.size()));
    bool registered = false;
    for (std::string_view r : kRegisteredMethods) registered = registered || m == r;
    if (!registered) return on(ShapePart::kMethod, {}, m, Hit("method", kWhyMethod, 0, m.size()));
    if (level >= 3 && !f.site_allows_method) {
      return on(ShapePart::kMethod, {}, m, Hit("method-policy", kWhyMethodPolicy, 0, m.size()));
    }
  }
  // The target: origin form, or * for OPTIONS.
  const std::string_view t = f.target;
  if (!t.empty() && t[0] != '/' && !(t == "*" && m == "OPTIONS")) {
    size_t k = 0;
    while (k < t.size() && (IsAlpha(At(t, k)) || IsDigit(At(t, k)) || t[k] == '+' || t[k] == '-' || t[k] == '.')) ++k;
    if (k == 0 || !HasAt(t, k, "://")) {
      return on(ShapePart::kTarget, {}, t, Hit("proxy-request", kWhyProxy, 0, t.size()));
    }
    const size_t a = k + 3;
    size_t e = a;
    while (e < t.size() && t[e] != '/' && t[e] != '?' && t[e] != '#') ++e;
    const std::string_view authority = t.substr(a, e - a);
    const bool same = authority.find('@') == std::string_view::npos && EqualsFold(authority, f.host);
    if (!same || level >= 3) return on(ShapePart::kTarget, {}, t, Hit("proxy-request", kWhyProxy, 0, e));
  }
  // The body's framing.
  bool length = false;
  for (char c : f.content_length) length = length || (c >= '1' && c <= '9');
  const bool body = length || f.chunked;
  if (body && MethodIs(m, {"GET", "HEAD"})) {
    const std::string_view name = f.chunked ? "Transfer-Encoding" : "Content-Length";
    return on(ShapePart::kHeader, name, f.content_length,
              Hit("body-on-get", kWhyBodyGet, 0, f.content_length.size()));
  }
  if (f.version == "HTTP/1.0" && NeedsVersion(f)) {
    return on(ShapePart::kMethod, {}, m, Hit("body-unframed", kWhyUnframed, 0, m.size()));
  }
  if (body && !f.has_content_type && level >= 3) {
    return on(ShapePart::kHeader, "Content-Length", f.content_length,
              Hit("body-without-type", kWhyNoType, 0, f.content_length.size()));
  }
  if (body && f.has_content_type) {
    const ProtocolResult r = DetectContentType(f.content_type, level, true);
    if (r.detected) return on(ShapePart::kHeader, "Content-Type", f.content_type, r);
  }
  if (!f.webdav_header.empty()) {
    const bool range = f.webdav_header.size() == 13;  // Content-Range
    const bool fits = range ? MethodIs(m, {"PUT", "POST", "PATCH"})
                            : !MethodIs(m, {"GET", "HEAD", "POST", "OPTIONS", "PATCH"});
    if (!fits) {
      return on(ShapePart::kHeader, f.webdav_header, f.webdav_value,
                Hit("webdav-header", kWhyWebdav, 0, f.webdav_value.size()));
    }
  }
  if (f.has_content_encoding) {
    size_t at = 0;
    const bool identity = SameNoCase(Trim(f.content_encoding, &at), "identity");
    if (!body || (level >= 3 && !identity)) {
      return on(ShapePart::kHeader, "Content-Encoding", f.content_encoding,
                Hit("content-encoding", kWhyEncoding, 0, f.content_encoding.size()));
    }
  }
  return out;
}

}  // namespace nb::detect
