// Protocol anomalies: a line-break reader for decoded values, an escape and
// UTF-8 reader for raw text, and a header reader for smuggling shapes. What
// they judge lives in the tables below.
#include "filter/detect/protocol.h"

#include <cstddef>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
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

ProtocolResult DetectProtocol(std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = At(in, i);
    if (c == 0) return Hit("nul", kWhyNul, i, i + 1);
    if (c != '\r' && c != '\n') continue;
    size_t j = i + 1;
    if (c == '\r' && At(in, j) == '\n') ++j;
    const size_t line = j;
    for (const Injected& h : kInjectedHeaders) {
      if (HasAt(in, line, h.name) && ShapeMatches(in, line + h.name.size(), h.shape)) {
        return Hit("header-injection", kWhyInjection, i, line + h.name.size());
      }
    }
    if (HasAt(in, line, "http/1.") || HasAt(in, line, "http/2")) {
      return Hit("header-injection", kWhyInjection, i, line + 7);
    }
    for (std::string_view m : kMethods) {
      if (!HasAt(in, line, m)) continue;
      // A request line: method, target, HTTP version, all on this line.
      size_t k = line + m.size();
      while (k < in.size() && in[k] != '\r' && in[k] != '\n' && !HasAt(in, k, " http/1.")) ++k;
      if (HasAt(in, k, " http/1.")) return Hit("header-injection", kWhyInjection, i, k + 8);
      i = k - 1;  // the rest of this line holds no break
      break;
    }
  }
  return {};
}

ProtocolResult DetectProtocolRaw(std::string_view in, int level) {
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
    i += len;
  }
  return {};
}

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
  return {};
}

}  // namespace nb::detect
