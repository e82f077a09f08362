// The detectors' input layer: decoders (percent forms, overlong and
// fullwidth UTF-8, character references, JSON escapes) and the walkers over a
// request's parts. Every decoder writes at most as many bytes as it reads, so
// it may run in place and a buffer as long as its input is always enough.
#include "filter/detect/input.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace nb::detect {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// A fullwidth form of printable ASCII (U+FF01-FF5E) as the ASCII character
// it stands for; 0 for any other code point. Servers that map Unicode to a
// code page ("best fit") hand the application the ASCII character.
char FullwidthAscii(uint32_t cp) {
  return cp >= 0xFF01 && cp <= 0xFF5E ? static_cast<char>(0x21 + (cp - 0xFF01)) : '\0';
}

// Writes `cp` as UTF-8 (its shortest form; fullwidth ASCII as ASCII) at
// `out`; returns the bytes written (1-4).
size_t PutCodePoint(uint32_t cp, char* out) {
  if (const char a = FullwidthAscii(cp); a != '\0') {
    out[0] = a;
    return 1;
  }
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Bytes that may start something DecodeValue changes, per flag.
enum : uint8_t { kMarkPercent = 1, kMarkPlus = 2, kMarkFold = 4 };
constexpr auto kMarks = [] {
  std::array<uint8_t, 256> t{};
  t['%'] = kMarkPercent;
  t['+'] = kMarkPlus;
  // Overlong leads (C0, C1, E0, F0) and the lead of fullwidth forms (EF).
  t[0xC0] = t[0xC1] = t[0xE0] = t[0xF0] = t[0xEF] = kMarkFold;
  return t;
}();

bool NeedsDecoding(std::string_view in, uint32_t flags) {
  uint8_t wanted = 0;
  if (flags & kDecodePercent) wanted |= kMarkPercent;
  if (flags & kDecodePlus) wanted |= kMarkPlus;
  if (flags & kDecodeFold) wanted |= kMarkFold;
  for (char c : in) {
    if (kMarks[static_cast<unsigned char>(c)] & wanted) return true;
  }
  return false;
}

// One percent-decoding pass from src[0..n) to dst (which may be src).
// Returns the length written; *changed tells whether anything was decoded.
size_t PercentPass(const char* src, size_t n, char* dst, bool plus, bool* changed) {
  size_t j = 0;
  for (size_t i = 0; i < n;) {
    const char c = src[i];
    if (c == '%') {
      if (i + 2 < n) {
        const int hi = HexValue(static_cast<unsigned char>(src[i + 1]));
        const int lo = HexValue(static_cast<unsigned char>(src[i + 2]));
        if (hi >= 0 && lo >= 0) {
          dst[j++] = static_cast<char>(hi * 16 + lo);
          i += 3;
          *changed = true;
          continue;
        }
      }
      if (i + 5 < n && (src[i + 1] == 'u' || src[i + 1] == 'U')) {
        uint32_t cp = 0;
        bool ok = true;
        for (size_t k = 2; k < 6 && ok; ++k) {
          const int h = HexValue(static_cast<unsigned char>(src[i + k]));
          ok = h >= 0;
          cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        if (ok) {
          j += PutCodePoint(cp, dst + j);
          i += 6;
          *changed = true;
          continue;
        }
      }
    } else if (c == '+' && plus) {
      dst[j++] = ' ';
      ++i;
      *changed = true;
      continue;
    }
    dst[j++] = c;
    ++i;
  }
  return j;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Folds overlong UTF-8 forms to their shortest form (ASCII where they stand
// for ASCII: C0 AE is '.') and fullwidth ASCII to ASCII, in place. Returns
// the new length.
size_t FoldPass(char* buf, size_t n) {
  // Every form folded starts with a byte from 0xC0: ASCII, most text, is
  // passed over eight bytes at a time and left where it is.
  size_t i = 0;
  for (uint64_t v; i + 8 <= n; i += 8) {
    std::memcpy(&v, buf + i, 8);
    if ((v & 0x8080808080808080ull) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(buf[i]) < 0xC0) ++i;
  size_t j = i;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(buf[i]);
    const auto at = [&](size_t k) { return i + k < n ? static_cast<unsigned char>(buf[i + k]) : 0; };
    uint32_t cp = 0;
    size_t used = 0;
    if ((b0 == 0xC0 || b0 == 0xC1) && Continuation(at(1))) {
      cp = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
      used = 2;
    } else if (b0 == 0xE0 && at(1) >= 0x80 && at(1) <= 0x9F && Continuation(at(2))) {
      cp = ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
      used = 3;
    } else if (b0 == 0xF0 && at(1) >= 0x80 && at(1) <= 0x8F && Continuation(at(2)) && Continuation(at(3))) {
      cp = ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
      used = 4;
    } else if (b0 == 0xEF && ((at(1) == 0xBC && at(2) >= 0x81 && at(2) <= 0xBF) ||
                              (at(1) == 0xBD && at(2) >= 0x80 && at(2) <= 0x9E))) {
      cp = 0xF000u | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
      used = 3;
    }
    if (used == 0) {
      buf[j++] = buf[i++];
      continue;
    }
    // The shortest form is never longer than the form read.
    char tmp[4];
    const size_t w = PutCodePoint(cp, tmp);
    std::memcpy(buf + j, tmp, w);
    j += w;
    i += used;
  }
  return j;
}

// Named character references worth decoding: those that spell markup, a
// URL scheme or script punctuation. Others stay as written.
struct NamedRef {
  std::string_view name;
  char ch;
};
constexpr NamedRef kNamedRefs[] = {
    {"lt", '<'},     {"gt", '>'},     {"quot", '"'},   {"apos", '\''},   {"amp", '&'},
    {"colon", ':'},  {"lpar", '('},   {"rpar", ')'},   {"sol", '/'},     {"bsol", '\\'},
    {"period", '.'}, {"tab", '\t'},   {"newline", '\n'}, {"plus", '+'},  {"semi", ';'},
    {"comma", ','},  {"equals", '='}, {"grave", '`'},  {"lsqb", '['},    {"rsqb", ']'},
    {"lbrace", '{'}, {"rbrace", '}'}, {"excl", '!'},   {"num", '#'},     {"dollar", '$'},
    {"percnt", '%'}, {"ast", '*'},    {"vert", '|'},   {"lowbar", '_'},  {"quest", '?'},
};

// The reference at in[i] ('&'): its length and the bytes it decodes to in
// `out` (*w), or 0 when it is none we decode.
size_t ReadReference(std::string_view in, size_t i, char* out, size_t* w) {
  size_t k = i + 1;
  if (k < in.size() && in[k] == '#') {
    ++k;
    const bool hex = k < in.size() && (in[k] == 'x' || in[k] == 'X');
    if (hex) ++k;
    const size_t digits_at = k;
    uint32_t cp = 0;
    while (k < in.size() && k - digits_at < 16) {
      const int v = hex ? HexValue(static_cast<unsigned char>(in[k]))
                        : (in[k] >= '0' && in[k] <= '9' ? in[k] - '0' : -1);
      if (v < 0) break;
      cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + static_cast<uint32_t>(v), 0x110000);
      ++k;
    }
    if (k == digits_at) return 0;
    if (k < in.size() && in[k] == ';') ++k;
    if (cp == 0 || cp > 0x10FFFF) cp = 0xFFFD;
    *w = PutCodePoint(cp, out);
    return k - i;
  }
  size_t e = k;
  while (e < in.size() && e - k <= 8 && ((in[e] >= 'a' && in[e] <= 'z') || (in[e] >= 'A' && in[e] <= 'Z'))) ++e;
  const std::string_view name = in.substr(k, e - k);
  for (const NamedRef& r : kNamedRefs) {
    if (EqualNoCase(r.name, name)) {
      out[0] = r.ch;
      *w = 1;
      if (e < in.size() && in[e] == ';') ++e;
      return e - i;
    }
  }
  return 0;
}

// ---- walks -------------------------------------------------------------------

// A name decoded into the name buffer (cut to it).
std::string_view DecodeName(std::string_view raw, uint32_t flags, WalkScratch* s) {
  std::string_view n = DecodeValue(raw, flags, std::span<char>(s->name, kInputNameSize - 1));
  return n.substr(0, kInputNameSize - 1);
}

bool Give(InputSink* sink, InputKind kind, std::string_view name, std::string_view value) {
  if (value.empty()) return true;
  return sink->Take(Input{kind, name, value});
}

// What is left of a text after kMaxWalkInputs inputs: one input, so a
// request of many tiny parts is still read whole at linear cost.
int GiveRest(InputSink* sink, std::string_view rest, uint32_t flags, WalkScratch* s) {
  const std::string_view v = DecodeValue(rest, flags, s->value);
  return Give(sink, InputKind::kBody, {}, v) ? kWalkDone : kWalkStopped;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON string starting at text[*i] == '"': unescaped into `out` (cut to its
// size; *len = bytes stored). False when it does not end or has a bad escape.
bool ReadJsonString(std::string_view text, size_t* i, std::span<char> out, size_t* len) {
  size_t k = *i + 1;
  size_t j = 0;
  char tmp[4];
  auto put = [&](const char* p, size_t n) {
    for (size_t m = 0; m < n && j < out.size(); ++m) out[j++] = p[m];
  };
  while (k < text.size()) {
    const char c = text[k];
    if (c == '"') {
      *i = k + 1;
      *len = j;
      return true;
    }
    if (c != '\\') {
      put(&c, 1);
      ++k;
      continue;
    }
    if (k + 1 >= text.size()) return false;
    const char e = text[k + 1];
    char ch = 0;
    switch (e) {
      case '"': ch = '"'; break;
      case '\\': ch = '\\'; break;
      case '/': ch = '/'; break;
      case 'b': ch = '\b'; break;
      case 'f': ch = '\f'; break;
      case 'n': ch = '\n'; break;
      case 'r': ch = '\r'; break;
      case 't': ch = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      put(&ch, 1);
      k += 2;
      continue;
    }
    auto hex4 = [&](size_t at, uint32_t* v) {
      if (at + 4 > text.size()) return false;
      *v = 0;
      for (size_t m = 0; m < 4; ++m) {
        const int h = HexValue(static_cast<unsigned char>(text[at + m]));
        if (h < 0) return false;
        *v = *v * 16 + static_cast<uint32_t>(h);
      }
      return true;
    };
    uint32_t cp = 0;
    if (!hex4(k + 2, &cp)) return false;
    k += 6;
    uint32_t low = 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < text.size() && text[k] == '\\' && text[k + 1] == 'u' &&
        hex4(k + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      k += 6;
    }
    put(tmp, PutCodePoint(cp, tmp));
  }
  return false;
}

bool JsonScalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// Content-Disposition parameter `key` (name, filename) of a header value:
// quoted or a token. False when absent.
bool DispositionParam(std::string_view v, std::string_view key, std::string_view* out) {
  size_t p = 0;
  while (p < v.size()) {
    size_t semi = v.find(';', p);
    // A quoted value may hold ';': find the parameter's own end below.
    std::string_view part = v.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p);
    size_t a = 0;
    while (a < part.size() && IsBlank(part[a])) ++a;
    if (StartsNoCase(part.substr(a), key) && a + key.size() < part.size() && part[a + key.size()] == '=') {
      const size_t vstart = p + a + key.size() + 1;
      if (vstart < v.size() && v[vstart] == '"') {
        size_t q = vstart + 1;
        while (q < v.size() && v[q] != '"') q += v[q] == '\\' && q + 1 < v.size() ? 2 : 1;
        *out = v.substr(vstart + 1, std::min(q, v.size()) - vstart - 1);
      } else {
        size_t q = vstart;
        while (q < v.size() && v[q] != ';' && !IsBlank(v[q])) ++q;
        *out = v.substr(vstart, q - vstart);
      }
      return true;
    }
    if (semi == std::string_view::npos) break;
    p = semi + 1;
  }
  return false;
}

// The line at `pos` (without its CR LF or LF) and where the next starts.
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    *next = text.size();
    return text.substr(pos);
  }
  *next = nl + 1;
  size_t end = nl;
  if (end > pos && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

// The next "--boundary" that starts a line at or after `from`: the position
// of its first '-', or npos.
size_t FindDelimiter(std::string_view body, size_t from, std::string_view boundary) {
  size_t p = from;
  while (p < body.size()) {
    const size_t b = body.find(boundary, p);
    if (b == std::string_view::npos || b < 2) {
      if (b == std::string_view::npos) return b;
      p = b + 1;
      continue;
    }
    const size_t d = b - 2;
    if (body[d] == '-' && body[d + 1] == '-' && (d == 0 || body[d - 1] == '\n') && d >= from) return d;
    p = b + 1;
  }
  return std::string_view::npos;
}

// The bytes that stop a plain pass: the triggers and whatever decoding
// with `flags` would change.
constexpr ByteSet kPercentBytes = BytesOf("%");
constexpr ByteSet kPlusBytes = BytesOf("+");
constexpr ByteSet kFoldBytes = BytesOf("\xC0\xC1\xE0\xEF\xF0");
ByteSet StopBytes(const ByteSet& triggers, uint32_t flags) {
  ByteSet stop = triggers;
  if (flags & kDecodePercent) stop.Merge(kPercentBytes);
  if (flags & kDecodePlus) stop.Merge(kPlusBytes);
  if (flags & kDecodeFold) stop.Merge(kFoldBytes);
  return stop;
}

}  // namespace

ByteSet BytesIn(std::string_view input) {
  ByteSet b;
  for (char c : input) b.Add(static_cast<uint8_t>(c));
  return b;
}

namespace {

// Byte classes of a plain pass.
enum : uint8_t { kPass = 0, kStop = 1, kAmp = 2, kEq = 3, kSemi = 4 };

}  // namespace

void MakePlainTable(const ByteSet& triggers, uint32_t flags, PlainTable* out) {
  const ByteSet stop = StopBytes(triggers, flags);
  for (int b = 0; b < 256; ++b) out->cls[b] = stop.Has(static_cast<uint8_t>(b)) ? kStop : kPass;
  out->cls[static_cast<uint8_t>('&')] = kAmp;
  out->cls[static_cast<uint8_t>('=')] = kEq;
  out->cls[static_cast<uint8_t>(';')] = kSemi;
  out->amp_stops = stop.Has('&');
  out->eq_stops = stop.Has('=');
  out->semi_stops = stop.Has(';');
}

bool PlainParameters(std::string_view text, const PlainTable& t) {
  bool named = false;  // the pair's '=' was seen
  for (char ch : text) {
    const uint8_t k = t.cls[static_cast<uint8_t>(ch)];
    if (k == kPass) continue;  // the common byte, without the switch
    switch (k) {
      case kAmp: named = false; break;
      case kEq:
        if (named && t.eq_stops) return false;
        named = true;
        break;
      case kSemi:
        if (t.semi_stops) return false;
        break;
      default: return false;
    }
  }
  return true;
}

bool PlainCookies(std::string_view header, const PlainTable& t) {
  bool named = false;
  bool leading = true;  // blanks after ';' are trimmed
  for (char ch : header) {
    const uint8_t k = t.cls[static_cast<uint8_t>(ch)];
    if (k == kPass && ch != ' ') {  // the common byte
      leading = false;
      continue;
    }
    if (k == kSemi) {
      named = false;
      leading = true;
      continue;
    }
    if (leading && IsBlank(ch)) continue;
    leading = false;
    switch (k) {
      case kPass: break;
      case kEq:
        if (named && t.eq_stops) return false;
        named = true;
        break;
      case kAmp:
        if (t.amp_stops) return false;
        break;
      default: return false;
    }
  }
  return true;
}

std::string_view DecodeValue(std::string_view in, uint32_t flags, std::span<char> out) {
  if (!NeedsDecoding(in, flags) || out.empty()) return in;
  const size_t n = std::min(in.size(), out.size());
  char* buf = out.data();
  size_t len = 0;
  bool changed = false;
  if (flags & kDecodePercent) {
    len = PercentPass(in.data(), n, buf, (flags & kDecodePlus) != 0, &changed);
  } else if (flags & kDecodePlus) {
    for (size_t i = 0; i < n; ++i) buf[i] = in[i] == '+' ? ' ' : in[i];
    len = n;
  } else {
    std::memcpy(buf, in.data(), n);
    len = n;
  }
  if (flags & kDecodeFold) len = FoldPass(buf, len);
  if ((flags & kDecodeRepeat) && (flags & kDecodePercent)) {
    for (uint32_t pass = 1; pass < kMaxDecodePasses && changed; ++pass) {
      if (std::memchr(buf, '%', len) == nullptr) break;
      changed = false;
      len = PercentPass(buf, len, buf, false, &changed);
      if (flags & kDecodeFold) len = FoldPass(buf, len);
    }
  }
  return std::string_view(buf, len);
}

bool HasCharacterReference(std::string_view in) {
  char tmp[4];
  for (size_t i = in.find('&'); i != std::string_view::npos; i = in.find('&', i + 1)) {
    size_t w = 0;
    if (ReadReference(in, i, tmp, &w) != 0) return true;
  }
  return false;
}

std::string_view DecodeCharacterReferences(std::string_view in, std::span<char> out) {
  if (in.find('&') == std::string_view::npos || out.empty()) return in;
  const size_t n = std::min(in.size(), out.size());
  const std::string_view src = in.substr(0, n);
  size_t j = 0;
  for (size_t i = 0; i < n;) {
    if (src[i] == '&') {
      char tmp[4];
      size_t w = 0;
      const size_t used = ReadReference(src, i, tmp, &w);
      if (used != 0) {
        // A reference is never shorter than what it decodes to.
        std::memcpy(out.data() + j, tmp, w);
        j += w;
        i += used;
        continue;
      }
    }
    out[j++] = src[i++];
  }
  return std::string_view(out.data(), j);
}

namespace {

// Bytes that announce a further reading (ReadingsOf's one pass).
enum : uint8_t { kMarkRef = 1, kMarkUtf7 = 2, kMarkEscape = 4, kMarkHighLt = 8, kMarkHighGt = 16 };
constexpr auto kReadingMarks = [] {
  std::array<uint8_t, 256> t{};
  t['&'] = kMarkRef;
  t['+'] = kMarkUtf7;
  t['\\'] = kMarkEscape;
  t[0xBC] = kMarkHighLt;  // '<' | 0x80
  t[0xBE] = kMarkHighGt;  // '>' | 0x80
  return t;
}();

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// UTF-7: "+" opens base64 of UTF-16 units, up to the first other byte (a
// '-' there is absorbed); "+-" is '+'. A unit that is ASCII is written as
// itself, any other as the one byte 0x80 (no detector reads beyond ASCII),
// so the text never grows. Returns the length; *ascii tells whether a
// base64 run spelled ASCII, which real UTF-7 never needs for markup.
size_t Utf7Pass(std::string_view in, char* out, bool* ascii) {
  size_t j = 0;
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '+') {
      out[j++] = in[i++];
      continue;
    }
    size_t k = i + 1;
    if (k < in.size() && in[k] == '-') {
      out[j++] = '+';
      i = k + 1;
      continue;
    }
    uint32_t bits = 0;
    uint32_t nbits = 0;
    size_t units = 0;
    const size_t start = j;
    for (; k < in.size(); ++k) {
      const int v = Base64Value(static_cast<unsigned char>(in[k]));
      if (v < 0) break;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        const uint32_t unit = (bits >> nbits) & 0xFFFF;
        bits &= (1u << nbits) - 1;
        ++units;
        if (unit < 0x80) {
          out[j++] = static_cast<char>(unit);
          *ascii = true;
        } else {
          out[j++] = static_cast<char>(0x80);
        }
      }
    }
    if (units == 0) {  // "+" and no whole unit: the text as it is
      j = start;
      out[j++] = '+';
      ++i;
      continue;
    }
    if (k < in.size() && in[k] == '-') ++k;
    i = k;
  }
  return j;
}

// \xNN, \uNNNN and \u{N...} as a script string (or an unescaping
// application) reads them; \xNN gives the byte NN. Returns the length;
// *changed tells whether any was read.
size_t EscapePass(std::string_view in, char* out, bool* changed) {
  size_t j = 0;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char e = in[i + 1];
      const auto hex = [&](size_t at, size_t n, uint32_t* v) {
        if (at + n > in.size()) return false;
        uint32_t x = 0;
        for (size_t k = 0; k < n; ++k) {
          const int h = HexValue(static_cast<unsigned char>(in[at + k]));
          if (h < 0) return false;
          x = x * 16 + static_cast<uint32_t>(h);
        }
        *v = x;
        return true;
      };
      uint32_t v = 0;
      if ((e == 'x' || e == 'X') && hex(i + 2, 2, &v)) {
        out[j++] = static_cast<char>(v);
        i += 4;
        *changed = true;
        continue;
      }
      if (e == 'u' && i + 2 < in.size() && in[i + 2] == '{') {
        size_t k = i + 3;
        uint32_t cp = 0;
        while (k < in.size() && k - (i + 3) < 6 && HexValue(static_cast<unsigned char>(in[k])) >= 0) {
          cp = cp * 16 + static_cast<uint32_t>(HexValue(static_cast<unsigned char>(in[k])));
          ++k;
        }
        if (k > i + 3 && k < in.size() && in[k] == '}' && cp <= 0x10FFFF) {
          j += PutCodePoint(cp, out + j);  // at most 4 bytes from at least 5
          i = k + 1;
          *changed = true;
          continue;
        }
      }
      if (e == 'u' && hex(i + 2, 4, &v)) {
        j += PutCodePoint(v, out + j);  // at most 3 bytes from 6
        i += 6;
        *changed = true;
        continue;
      }
    }
    out[j++] = in[i++];
  }
  return j;
}

// Whether `text` holds bytes that spell both '<' and '>' once their top bit
// is dropped.
bool HighTagBytes(std::string_view text) {
  uint8_t seen = 0;
  for (char c : text) seen |= kReadingMarks[static_cast<unsigned char>(c)];
  return (seen & (kMarkHighLt | kMarkHighGt)) == (kMarkHighLt | kMarkHighGt);
}

size_t TopBitPass(std::string_view in, char* out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<char>(in[i] & 0x7F);
  return in.size();
}

}  // namespace

uint8_t ReadingMarks(unsigned char c) { return kReadingMarks[c]; }

uint32_t ReadingsOf(std::string_view in) {
  uint8_t seen = 0;
  for (char c : in) seen |= kReadingMarks[static_cast<unsigned char>(c)];
  return ReadingsOfMarks(seen);
}

uint32_t ReadingsOfMarks(uint8_t seen) {
  uint32_t r = 0;
  if (seen & kMarkRef) r |= kReadReferences;
  if (seen & kMarkUtf7) r |= kReadUtf7;
  if (seen & kMarkEscape) r |= kReadEscapes;
  if ((seen & (kMarkHighLt | kMarkHighGt)) == (kMarkHighLt | kMarkHighGt)) r |= kReadTopBit;
  return r;
}

bool ReadAs(uint32_t reading, std::string_view in, std::span<char> out, std::string_view* read) {
  if (out.empty() || in.empty()) return false;
  const std::string_view src = in.substr(0, std::min(in.size(), out.size()));
  char* buf = out.data();
  switch (reading) {
    case kReadReferences: {
      if (!HasCharacterReference(src)) return false;
      *read = DecodeCharacterReferences(src, out);
      return true;
    }
    case kReadUtf7: {
      bool ascii = false;
      const size_t n = Utf7Pass(src, buf, &ascii);
      if (!ascii) return false;
      *read = std::string_view(buf, n);
      return true;
    }
    case kReadEscapes: {
      bool changed = false;
      size_t n = EscapePass(src, buf, &changed);
      if (!changed) return false;
      // Bytes written as \xBC ... \xBE reach a US-ASCII page as '<' ... '>'.
      if (HighTagBytes(std::string_view(buf, n))) n = TopBitPass(std::string_view(buf, n), buf);
      *read = std::string_view(buf, n);
      return true;
    }
    case kReadTopBit: {
      if (!HighTagBytes(src)) return false;
      *read = std::string_view(buf, TopBitPass(src, buf));
      return true;
    }
    default: return false;
  }
}

std::string_view InputKindText(InputKind kind) {
  switch (kind) {
    case InputKind::kPath: return "path";
    case InputKind::kParameter: return "parameter";
    case InputKind::kParamName: return "parameter name";
    case InputKind::kJsonField: return "JSON field";
    case InputKind::kJsonKey: return "JSON key";
    case InputKind::kFileName: return "file name of";
    case InputKind::kFileContent: return "file content of";
    case InputKind::kCookie: return "cookie";
    case InputKind::kCookieName: return "cookie name";
    case InputKind::kHeader: return "header";
    case InputKind::kBody: return "body";
  }
  return "input";
}

int WalkParameters(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink) {
  uint32_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (count == kMaxWalkInputs) return GiveRest(sink, text.substr(pos), flags, s);
    const size_t amp = text.find('&', pos);
    const size_t end = amp == std::string_view::npos ? text.size() : amp;
    const std::string_view pair = text.substr(pos, end - pos);
    if (!pair.empty()) {
      ++count;
      const size_t eq = pair.find('=');
      const std::string_view name = DecodeName(pair.substr(0, eq), flags, s);
      if (!Give(sink, InputKind::kParamName, name, name)) return kWalkStopped;
      if (eq != std::string_view::npos) {
        const std::string_view value = DecodeValue(pair.substr(eq + 1), flags, s->value);
        if (!Give(sink, InputKind::kParameter, name, value)) return kWalkStopped;
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return kWalkDone;
}

int WalkCookies(std::string_view header, uint32_t flags, WalkScratch* s, InputSink* sink) {
  uint32_t count = 0;
  size_t pos = 0;
  while (pos < header.size()) {
    if (count == kMaxWalkInputs) return GiveRest(sink, header.substr(pos), flags, s);
    const size_t semi = header.find(';', pos);
    const size_t end = semi == std::string_view::npos ? header.size() : semi;
    std::string_view pair = header.substr(pos, end - pos);
    while (!pair.empty() && IsBlank(pair.front())) pair.remove_prefix(1);
    while (!pair.empty() && IsBlank(pair.back())) pair.remove_suffix(1);
    if (!pair.empty()) {
      ++count;
      const size_t eq = pair.find('=');
      const uint32_t cookie_flags = flags & ~static_cast<uint32_t>(kDecodePlus);
      const std::string_view name =
          eq == std::string_view::npos ? std::string_view{} : DecodeName(pair.substr(0, eq), cookie_flags, s);
      if (!Give(sink, InputKind::kCookieName, name, name)) return kWalkStopped;
      const std::string_view raw = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
      const std::string_view value = DecodeValue(raw, cookie_flags, s->value);
      if (!Give(sink, InputKind::kCookie, name, value)) return kWalkStopped;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return kWalkDone;
}

int WalkJson(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink) {
  struct Level {
    bool array;
    uint16_t path_len;  // the path before this container's own part
  };
  Level stack[kMaxJsonDepth];
  uint32_t depth = 0;
  size_t path_len = 0;
  uint32_t count = 0;
  size_t i = 0;
  const bool fold = (flags & kDecodeFold) != 0;
  auto skip = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  auto append = [&](std::string_view part) {
    const size_t room = kInputNameSize - 1 - path_len;
    const size_t n = std::min(room, part.size());
    std::memcpy(s->path + path_len, part.data(), n);
    path_len += n;
  };
  auto path = [&] { return std::string_view(s->path, path_len); };

  enum { kValue, kKey, kAfter } state = kValue;
  skip();
  if (i >= text.size()) return kWalkMalformed;
  for (;;) {
    if (state == kValue) {
      skip();
      if (i >= text.size()) return kWalkMalformed;
      const char c = text[i];
      if (c == '{' || c == '[') {
        if (depth == kMaxJsonDepth) return kWalkMalformed;
        stack[depth++] = Level{c == '[', static_cast<uint16_t>(path_len)};
        ++i;
        skip();
        if (i < text.size() && text[i] == (c == '[' ? ']' : '}')) {
          path_len = stack[--depth].path_len;
          ++i;
          state = kAfter;
          continue;
        }
        if (c == '[') {
          append("[]");
          state = kValue;
        } else {
          state = kKey;
        }
        continue;
      }
      if (c == '"') {
        size_t len = 0;
        if (!ReadJsonString(text, &i, s->value, &len)) return kWalkMalformed;
        if (fold) len = FoldPass(s->value.data(), len);
        if (++count > kMaxWalkInputs) return GiveRest(sink, text.substr(i), flags, s);
        if (!Give(sink, InputKind::kJsonField, path(), std::string_view(s->value.data(), len))) return kWalkStopped;
        state = kAfter;
        continue;
      }
      const size_t start = i;
      while (i < text.size() && JsonScalarChar(text[i])) ++i;
      if (i == start) return kWalkMalformed;
      state = kAfter;
      continue;
    }
    if (state == kKey) {
      skip();
      if (i >= text.size() || text[i] != '"') return kWalkMalformed;
      size_t len = 0;
      if (!ReadJsonString(text, &i, std::span<char>(s->name, kInputNameSize - 1), &len)) return kWalkMalformed;
      if (fold) len = FoldPass(s->name, len);
      const std::string_view key(s->name, len);
      path_len = stack[depth - 1].path_len;
      if (path_len != 0) append(".");
      append(key);
      if (++count > kMaxWalkInputs) return GiveRest(sink, text.substr(i), flags, s);
      if (!Give(sink, InputKind::kJsonKey, path(), key)) return kWalkStopped;
      skip();
      if (i >= text.size() || text[i] != ':') return kWalkMalformed;
      ++i;
      state = kValue;
      continue;
    }
    // After a value.
    skip();
    if (depth == 0) return i == text.size() ? kWalkDone : kWalkMalformed;
    if (i >= text.size()) return kWalkMalformed;
    const Level& top = stack[depth - 1];
    if (text[i] == ',') {
      ++i;
      if (top.array) {
        path_len = top.path_len;
        append("[]");
        state = kValue;
      } else {
        state = kKey;
      }
      continue;
    }
    if (text[i] == (top.array ? ']' : '}')) {
      path_len = top.path_len;
      --depth;
      ++i;
      continue;
    }
    return kWalkMalformed;
  }
}

int WalkMultipart(std::string_view body, std::string_view boundary, uint32_t flags, bool file_content,
                  WalkScratch* s, InputSink* sink) {
  if (boundary.empty() || boundary.size() > 200) return kWalkMalformed;
  size_t d = FindDelimiter(body, 0, boundary);
  if (d == std::string_view::npos) return kWalkMalformed;
  const uint32_t fold = flags & kDecodeFold;
  uint32_t count = 0;
  for (;;) {
    size_t pos = d + 2 + boundary.size();
    if (body.substr(pos, 2) == "--") return kWalkDone;  // the closing delimiter
    LineAt(body, pos, &pos);                            // transport padding
    std::string_view name;
    std::string_view filename;
    bool is_file = false;
    for (;;) {
      if (pos >= body.size()) return kWalkDone;  // cut off inside the part's head
      size_t next = 0;
      const std::string_view line = LineAt(body, pos, &next);
      pos = next;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view header = line.substr(0, colon);
      const std::string_view v = line.substr(colon + 1);
      // The part's own head as sent, for the readers of its grammar (a name
      // two parsers read differently, a charset).
      const bool disposition = EqualNoCase(header, "Content-Disposition");
      if ((disposition || EqualNoCase(header, "Content-Type")) && !Give(sink, InputKind::kHeader, header, v)) {
        return kWalkStopped;
      }
      if (!disposition) continue;
      DispositionParam(v, "name", &name);
      is_file = DispositionParam(v, "filename", &filename);
    }
    d = FindDelimiter(body, pos, boundary);
    size_t end = d == std::string_view::npos ? body.size() : d;
    // The line end before the delimiter belongs to it.
    if (end > pos && body[end - 1] == '\n') --end;
    if (end > pos && body[end - 1] == '\r') --end;
    const std::string_view data = body.substr(pos, end - pos);
    if (++count > kMaxWalkInputs) return GiveRest(sink, body.substr(pos), flags, s);
    const std::string_view field = DecodeName(name, fold, s);
    if (!Give(sink, InputKind::kParamName, field, field)) return kWalkStopped;
    if (is_file) {
      const std::string_view fname = DecodeValue(filename, fold, s->value);
      if (!Give(sink, InputKind::kFileName, field, fname)) return kWalkStopped;
      if (file_content && !Give(sink, InputKind::kFileContent, field, DecodeValue(data, fold, s->value))) {
        return kWalkStopped;
      }
    } else if (!Give(sink, InputKind::kParameter, field, DecodeValue(data, fold, s->value))) {
      return kWalkStopped;
    }
    if (d == std::string_view::npos) return kWalkDone;
  }
}

int WalkXml(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink) {
  const uint32_t fold = flags & kDecodeFold;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size() || text[i] != '<') return kWalkMalformed;
  uint32_t count = 0;
  size_t elem_len = 0;  // the last element opened, in s->name
  // References decoded as an XML parser does, then folded.
  const auto give = [&](InputKind kind, std::string_view name, std::string_view raw) {
    std::string_view v = DecodeCharacterReferences(raw, s->value);
    if (fold != 0) {
      v = v.data() == s->value.data() ? std::string_view(s->value.data(), FoldPass(s->value.data(), v.size()))
                                      : DecodeValue(v, fold, s->value);
    }
    return Give(sink, kind, name, v);
  };
  const auto name_end = [&](size_t k) {
    while (k < text.size() && !IsBlank(text[k]) && text[k] != '>' && text[k] != '/' && text[k] != '=') ++k;
    return k;
  };
  while (i < text.size()) {
    if (++count > kMaxWalkInputs) return GiveRest(sink, text.substr(i), fold, s);
    if (text[i] != '<') {
      const size_t lt = std::min(text.find('<', i), text.size());
      std::string_view t = text.substr(i, lt - i);
      while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
      if (!t.empty() && !give(InputKind::kParameter, std::string_view(s->name, elem_len), t)) return kWalkStopped;
      i = lt;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) return kWalkMalformed;
      // CDATA is text as written: no references.
      const std::string_view v = DecodeValue(text.substr(i + 9, end - i - 9), fold, s->value);
      if (!Give(sink, InputKind::kParameter, std::string_view(s->name, elem_len), v)) return kWalkStopped;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<!--")) {
      const size_t end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return kWalkMalformed;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      const size_t end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return kWalkMalformed;
      i = end + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      // A declaration; a DOCTYPE's internal subset [...] is handed on whole.
      const size_t open = text.find_first_of("[>", i + 2);
      if (open == std::string_view::npos) return kWalkMalformed;
      if (text[open] == '[') {
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) return kWalkMalformed;
        const std::string_view subset = DecodeValue(text.substr(open + 1, close - open - 1), fold, s->value);
        if (!Give(sink, InputKind::kBody, {}, subset)) return kWalkStopped;
        const size_t gt = text.find('>', close + 1);
        if (gt == std::string_view::npos) return kWalkMalformed;
        i = gt + 1;
      } else {
        i = open + 1;
      }
      continue;
    }
    // A start or end tag.
    size_t k = i + 1;
    const bool end_tag = k < text.size() && text[k] == '/';
    if (end_tag) ++k;
    const size_t ne = name_end(k);
    if (ne == k) return kWalkMalformed;
    if (!end_tag) {
      elem_len = std::min<size_t>(ne - k, kInputNameSize / 2);
      std::memcpy(s->name, text.data() + k, elem_len);
    }
    k = ne;
    for (;;) {
      while (k < text.size() && (IsBlank(text[k]) || text[k] == '/')) ++k;
      if (k >= text.size()) return kWalkMalformed;
      if (text[k] == '>') {
        ++k;
        break;
      }
      const size_t an = k;
      k = name_end(k);
      if (k == an) ++k;  // a stray '=': skip it
      const std::string_view attr = text.substr(an, k - an);
      while (k < text.size() && IsBlank(text[k])) ++k;
      if (k >= text.size() || text[k] != '=') continue;
      ++k;
      while (k < text.size() && IsBlank(text[k])) ++k;
      if (k >= text.size()) return kWalkMalformed;
      size_t vb = k;
      size_t ve = 0;
      if (text[k] == '"' || text[k] == '\'') {
        const size_t close = text.find(text[k], k + 1);
        if (close == std::string_view::npos) return kWalkMalformed;
        vb = k + 1;
        ve = close;
        k = close + 1;
      } else {
        k = name_end(k);
        ve = k;
      }
      // The attribute's name: element@attribute in the path buffer.
      size_t pl = std::min<size_t>(elem_len, kInputNameSize / 2);
      std::memcpy(s->path, s->name, pl);
      s->path[pl++] = '@';
      const size_t an_len = std::min(attr.size(), kInputNameSize - 1 - pl);
      std::memcpy(s->path + pl, attr.data(), an_len);
      pl += an_len;
      if (++count > kMaxWalkInputs) return GiveRest(sink, text.substr(k), fold, s);
      if (!give(InputKind::kParameter, std::string_view(s->path, pl), text.substr(vb, ve - vb))) return kWalkStopped;
    }
    i = k;
  }
  return kWalkDone;
}

BodyType BodyTypeOf(std::string_view content_type, std::string_view* boundary) {
  std::string_view ct = content_type;
  while (!ct.empty() && IsBlank(ct.front())) ct.remove_prefix(1);
  if (ct.empty()) return BodyType::kNone;
  const size_t semi = ct.find(';');
  std::string_view media = ct.substr(0, semi);
  while (!media.empty() && IsBlank(media.back())) media.remove_suffix(1);
  if (EqualNoCase(media, "application/x-www-form-urlencoded")) return BodyType::kForm;
  if (EqualNoCase(media, "multipart/form-data")) {
    std::string_view b;
    if (semi != std::string_view::npos && DispositionParam(ct.substr(semi + 1), "boundary", &b)) *boundary = b;
    return BodyType::kMultipart;
  }
  if (EqualNoCase(media, "application/json") || EqualNoCase(media, "text/json") ||
      (media.size() > 5 && EqualNoCase(media.substr(media.size() - 5), "+json"))) {
    return BodyType::kJson;
  }
  if (EqualNoCase(media, "application/xml") || EqualNoCase(media, "text/xml") ||
      (media.size() > 4 && EqualNoCase(media.substr(media.size() - 4), "+xml"))) {
    return BodyType::kXml;
  }
  return BodyType::kOther;
}

int WalkHeaders(std::string_view raw, HeaderPick pick, uint32_t flags, WalkScratch* s, InputSink* sink,
                std::string_view* cookie) {
  size_t pos = 0;
  uint32_t count = 0;
  if (cookie != nullptr) *cookie = {};
  while (pos < raw.size()) {
    size_t next = 0;
    const std::string_view line = LineAt(raw, pos, &next);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (cookie != nullptr && cookie->empty() && colon == 6 && EqualNoCase(name, "Cookie")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
      *cookie = v;
    }
    if (pick != nullptr && !pick(name)) continue;
    if (++count > kMaxWalkInputs) return kWalkDone;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    const bool url = EqualNoCase(name, "Referer") || EqualNoCase(name, "Origin");
    const uint32_t how = url ? flags & ~static_cast<uint32_t>(kDecodePlus) : flags & kDecodeFold;
    const std::string_view v = DecodeValue(value, how, s->value);
    if (!Give(sink, InputKind::kHeader, name.substr(0, kInputNameSize - 1), v)) return kWalkStopped;
  }
  return kWalkDone;
}

std::string_view FindRawHeader(std::string_view raw, std::string_view name) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t next = 0;
    const std::string_view line = LineAt(raw, pos, &next);
    pos = next;
    if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
      return value;
    }
  }
  return {};
}

namespace {

// ASCII capitals of a word made small, eight bytes at once.
constexpr uint64_t LowerBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = w & (0x7F * kOnes);
  const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // high bit: byte >= 'A'
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: byte > 'Z'
  const uint64_t capital = from_a & ~past_z & ~w & (0x80 * kOnes);
  return w | (capital >> 2);
}

// A name of 3 to 16 bytes as the two words it is compared by: its first and
// its last eight bytes (four and four below eight, byte by byte below four),
// case folded. Two names of one length are equal, case aside, when their
// words are.
struct NameWords {
  uint64_t first;
  uint64_t last;
};

constexpr uint64_t Bytes(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t k = 0; k < n; ++k) w |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return w;
}

consteval NameWords Known(std::string_view s) {
  const size_t n = s.size();
  if (n >= 8) return {LowerBytes(Bytes(s.data(), 8)), LowerBytes(Bytes(s.data() + n - 8, 8))};
  if (n >= 4) return {LowerBytes(Bytes(s.data(), 4) | (Bytes(s.data() + n - 4, 4) << 32)), 0};
  return {LowerBytes(Bytes(s.data(), n)), 0};
}

NameWords WordsOf(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  if (n >= 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return {LowerBytes(a), LowerBytes(b)};
  }
  if (n >= 4) {
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {LowerBytes(a | (uint64_t{b} << 32)), 0};
  }
  return {LowerBytes(Bytes(p, n)), 0};
}

constexpr bool operator==(const NameWords& a, const NameWords& b) { return a.first == b.first && a.last == b.last; }

}  // namespace

bool IsAttackHeader(std::string_view name) {
  // By length first: every request's headers are asked, most are none of
  // these; then a word or two, case folded, against the known spellings.
  if (name.size() < 3 || name.size() > 16) return false;
  const NameWords w = WordsOf(name);
  switch (name.size()) {
    case 3: return w == Known("Via");
    case 4: return w == Known("From");
    case 6: return w == Known("Origin");
    case 7: return w == Known("Referer");
    case 9: return w == Known("Forwarded") || w == Known("X-Real-IP") || w == Known("Client-IP");
    case 10: return w == Known("User-Agent");
    case 11: return w == Known("X-Client-IP");
    case 14: return w == Known("True-Client-IP");
    case 15: return w == Known("X-Forwarded-For");
    case 16: return w == Known("X-Forwarded-Host") || w == Known("X-Originating-IP");
    default: return false;
  }
}

// `name` equals `lower` (a header name in lowercase: letters, digits and
// '-'), ASCII case ignored, eight bytes at a time: bit 5 set on every byte
// folds the letters. Of the bytes outside a name's alphabet only CR folds
// onto one of it ('-'), and no header an application reads is named with one.
bool SameName(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, name.data() + i, 8);
    std::memcpy(&b, lower.data() + i, 8);
    if ((a | 0x2020202020202020ull) != b) return false;
  }
  for (; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

bool IsProtocolHeader(std::string_view name) {
  // By first letter, then length: every header of every request is asked,
  // and one exact comparison decides.
  const size_t n = name.size();
  if (n < 2) return false;
  switch (Lower(name[0])) {
    case 'a':
      return (n == 6 && SameName(name, "accept")) || (n == 14 && SameName(name, "accept-charset")) ||
             (n == 15 && (SameName(name, "accept-language") || SameName(name, "accept-encoding"))) ||
             (n == 13 && SameName(name, "authorization"));
    case 'c':
      switch (n) {
        case 6: return SameName(name, "cookie");
        case 10: return SameName(name, "connection");
        case 12: return SameName(name, "content-type");
        case 13: return SameName(name, "cache-control");
        case 14: return SameName(name, "content-length");
        case 16: return SameName(name, "content-encoding");
        default: return false;
      }
    case 'd': return n == 3 && SameName(name, "dnt");
    case 'e': return n == 6 && SameName(name, "expect");
    case 'h': return n == 4 && SameName(name, "host");
    case 'i':
      return (n == 8 && (SameName(name, "if-match") || SameName(name, "if-range"))) ||
             (n == 13 && SameName(name, "if-none-match")) || (n == 17 && SameName(name, "if-modified-since")) ||
             (n == 19 && SameName(name, "if-unmodified-since"));
    case 'k': return n == 10 && SameName(name, "keep-alive");
    case 'm': return n == 12 && SameName(name, "max-forwards");
    case 'p':
      return (n == 6 && SameName(name, "pragma")) || (n == 8 && SameName(name, "priority")) ||
             (n == 16 && SameName(name, "proxy-connection")) || (n == 19 && SameName(name, "proxy-authorization"));
    case 'r': return n == 5 && SameName(name, "range");
    case 's': return n > 4 && SameName(name.substr(0, 4), "sec-");  // Sec-Fetch-*, Sec-CH-UA*, Sec-WebSocket-*
    case 't':
      return (n == 2 && SameName(name, "te")) || (n == 7 && SameName(name, "trailer")) ||
             (n == 17 && SameName(name, "transfer-encoding"));
    case 'u':
      return (n == 7 && SameName(name, "upgrade")) || (n == 25 && SameName(name, "upgrade-insecure-requests"));
    default: return false;
  }
}

}  // namespace nb::detect
