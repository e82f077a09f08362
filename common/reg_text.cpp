/*
 * Converts between a registry subtree and a line-based text form in both directions, and moves
 * that text through files. Parser turns the text into RegTreeKey entries with their named values;
 * it checks names, sizes and syntax and stops at the first error, reporting its line. AppendValue
 * and the helpers above it pick a readable textual form per value when the bytes fit one, and hex
 * otherwise. Export reads the tree with RegReadTree and writes the file through a temporary file
 * and rename. Import reads at most 64 MiB and parses everything before RegWriteTree is called, so
 * a parse error writes nothing.
 */
#include "common/reg_text.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/text_util.h"

namespace nb {
namespace {

// 4 MiB cap on one value's decoded data; also checked during decoding, so oversized input stops
// early.
constexpr size_t kMaxValueBytes = 4u << 20;
// 64 MiB cap on a file read by RegImportTextFile.
constexpr size_t kMaxTextFileBytes = 64u << 20;
// Limit per key path component; value names may be up to 16383 bytes.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;
// Lines longer than this are wrapped where the format allows it.
constexpr size_t kWrapWidth = 80;
// 24 bytes at three characters each ("xx,") make 72 columns per wrapped hex line.
constexpr size_t kHexBytesPerLine = 24;

constexpr char kHexDigits[] = "0123456789abcdef";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Returns 1 only when all input converted with none left over and the final flush succeeded.
int Convert(const char* to, const char* from, std::string_view in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  std::string buf(in.size() * 2 + 16, '\0');
  // iconv takes a non-const pointer but does not modify the input.
  char* inp = const_cast<char*>(in.data());
  size_t in_left = in.size();
  char* outp = buf.data();
  size_t out_left = buf.size();
  size_t r = iconv(cd, &inp, &in_left, &outp, &out_left);
  bool ok = r == 0 && in_left == 0;
  // The call with null input flushes any pending shift state into the output.
  if (ok) ok = iconv(cd, nullptr, nullptr, &outp, &out_left) == 0;
  iconv_close(cd);
  if (!ok) return 0;
  out->assign(buf.data(), static_cast<size_t>(outp - buf.data()));
  return 1;
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // The parser keeps a view, so the text must outlive it.
  explicit Parser(std::string_view text) : t_(text) {
    if (StartsWith(t_, "\xEF\xBB\xBF")) pos_ = 3;  // a UTF-8 byte-order mark
  }

  // Dispatches on the first non-blank character of each line; continuation lines are consumed
  // inside the value parsers. The error has the form "line N: message", and error may be null.
  int Run(std::vector<RegTreeKey>* keys, std::string* error) {
    keys->clear();
    while (pos_ < t_.size()) {
      SkipBlanks();
      if (AtEol()) {
        NextLine();
        continue;
      }
      const char ch = t_[pos_];
      bool ok;
      if (ch == ';') {
        while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
        ok = true;
      } else if (ch == '[') {
        ok = ParseKeyLine(keys);
      } else if (ch == '"') {
        // Each value belongs to the most recent key line.
        ok = keys->empty() ? Error("value before the first [key] line")
                           : ParseValueLine(&keys->back());
      } else if (ch == '@') {
        ok = Error("default values (@) are not supported");
      } else {
        ok = Error("unexpected text");
      }
      // Whatever was parsed must be followed only by blanks up to the end of the line.
      if (ok) ok = EndOfLine();
      if (!ok) {
        if (error != nullptr) *error = "line " + std::to_string(line_) + ": " + error_;
        return 0;
      }
    }
    return 1;
  }

 private:
  bool Error(std::string msg) {
    // The first error wins, so a later generic failure along the return path does not replace the
    // specific message.
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  void SkipBlanks() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  bool AtEol() const {
    // A lone '\r' inside a line is not an end of line, but '\r' as the last byte of the text is.
    return pos_ >= t_.size() || t_[pos_] == '\n' ||
           (t_[pos_] == '\r' && (pos_ + 1 >= t_.size() || t_[pos_ + 1] == '\n'));
  }
  void NextLine() {
    if (pos_ < t_.size() && t_[pos_] == '\r') ++pos_;
    if (pos_ < t_.size() && t_[pos_] == '\n') {
      ++pos_;
      // Only '\n' advances line_, so CRLF and LF text get the same line numbers.
      ++line_;
    }
  }
  // After a value or key: only blanks up to the end of the line.
  bool EndOfLine() {
    SkipBlanks();
    if (!AtEol()) return Error("unexpected text after the value");
    NextLine();
    return true;
  }
  // A backslash (and blanks) ending the line: moves to the first non-blank
  // of the next line and returns true. Otherwise leaves the position alone.
  bool Continuation() {
    size_t save = pos_;
    SkipBlanks();
    if (pos_ < t_.size() && t_[pos_] == '\\') {
      ++pos_;
      SkipBlanks();
      // A backslash on the last line, with no next line after it, is not a continuation.
      if (AtEol() && pos_ < t_.size()) {
        NextLine();
        SkipBlanks();
        return true;
      }
    }
    pos_ = save;
    return false;
  }

  bool ParseKeyLine(std::vector<RegTreeKey>* keys) {
    size_t eol = t_.find('\n', pos_);
    if (eol == t_.npos) eol = t_.size();
    std::string_view rest = t_.substr(pos_, eol - pos_);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    // The key path is everything between the first '[' and the last ']' on the line, so "[a]b]"
    // gives "a]b".
    if (rest.size() < 2 || rest.back() != ']') return Error("key line without closing ]");
    std::string_view path = rest.substr(1, rest.size() - 2);
    // One leading and one trailing backslash are dropped; "[\]" then has an empty path.
    if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    if (path.empty()) return Error("empty key path");
    size_t depth = 0, start = 0;
    while (true) {
      size_t end = path.find('\\', start);
      std::string_view part = path.substr(start, end == path.npos ? path.npos : end - start);
      if (part.empty()) return Error("empty key name in path");
      if (part.size() > kMaxKeyNameLen) return Error("key name longer than 255 characters");
      for (char ch : part) {
        if (static_cast<unsigned char>(ch) < 0x20) return Error("control character in key name");
      }
      if (++depth > 512) return Error("key path too deep");
      if (end == path.npos) break;
      start = end + 1;
    }
    keys->push_back(RegTreeKey{std::string(path), {}});
    // Only the trimmed part is consumed; trailing blanks and CR are left for EndOfLine.
    pos_ += rest.size();
    return true;
  }

  // One quoted piece, escapes decoded into `out`. `high_escape` is set when a
  // \xHH escape gave a byte above 0x7f.
  bool ParseQuoted(std::string* out, bool* high_escape) {
    if (pos_ >= t_.size() || t_[pos_] != '"') return Error("expected \"");
    ++pos_;
    while (true) {
      // A raw line break inside quotes is an error; newlines must be written as the escape \n.
      if (pos_ >= t_.size() || t_[pos_] == '\n' || t_[pos_] == '\r') {
        return Error("unterminated string");
      }
      char ch = t_[pos_++];
      if (ch == '"') return true;
      if (ch != '\\') {
        out->push_back(ch);
      } else {
        if (pos_ >= t_.size()) return Error("unterminated string");
        char e = t_[pos_++];
        switch (e) {
          case '\\':
          case '"':
            out->push_back(e);
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'x': {
            int hi = pos_ < t_.size() ? HexDigitValue(t_[pos_]) : -1;
            int lo = pos_ + 1 < t_.size() ? HexDigitValue(t_[pos_ + 1]) : -1;
            if (hi < 0 || lo < 0) return Error("invalid escape \\x (two hex digits needed)");
            pos_ += 2;
            // A first digit of 8 or more means a byte of 0x80 or above.
            if (hi >= 8 && high_escape != nullptr) *high_escape = true;
            out->push_back(static_cast<char>(hi * 16 + lo));
            break;
          }
          default:
            if (e == '\n' || e == '\r') return Error("unterminated string");
            return Error(std::string("invalid escape \\") + e);
        }
      }
      // Appends to out without clearing it, so ParsePieces joins the pieces in place.
      if (out->size() > kMaxValueBytes) return Error("value longer than 4 MiB");
    }
  }

  // Quoted pieces joined by continuations.
  bool ParsePieces(std::string* out, bool* high_escape) {
    if (!ParseQuoted(out, high_escape)) return false;
    while (true) {
      size_t save = pos_;
      int save_line = line_;
      if (!Continuation()) return true;
      if (pos_ >= t_.size() || t_[pos_] != '"') {
        // The position and line are restored, so the error names the line that ends with the
        // backslash.
        pos_ = save;
        line_ = save_line;
        return Error("continuation line must start with a quoted piece");
      }
      if (!ParseQuoted(out, high_escape)) return false;
    }
  }

  bool ParseHexBytes(std::string* out) {
    while (true) {
      SkipBlanks();
      // Accepts an empty list and a trailing comma at the end of a line.
      if (AtEol()) return true;  // empty, or after a trailing comma
      int hi = HexDigitValue(t_[pos_]);
      // AtEol was false, so pos_ is in range for the first digit.
      int lo = pos_ + 1 < t_.size() ? HexDigitValue(t_[pos_ + 1]) : -1;
      if (hi < 0 || lo < 0) return Error("expected a hex byte");
      pos_ += 2;
      out->push_back(static_cast<char>(hi * 16 + lo));
      if (out->size() > kMaxValueBytes) return Error("value longer than 4 MiB");
      SkipBlanks();
      // Without a comma the list ends; any text left over is caught by EndOfLine.
      if (pos_ >= t_.size() || t_[pos_] != ',') return true;
      ++pos_;
      // The continuation is optional; a comma at the end of a line without a backslash also ends
      // the value.
      Continuation();
    }
  }

  bool ParseValueLine(RegTreeKey* key) {
    std::string name;
    if (!ParsePieces(&name, nullptr)) return false;
    if (name.size() > kMaxValueNameLen) return Error("value name too long");
    // A \x00 escape could put NUL in a name.
    if (name.find('\0') != name.npos) return Error("NUL in value name");
    SkipBlanks();
    if (pos_ >= t_.size() || t_[pos_] != '=') return Error("expected = after the value name");
    ++pos_;
    SkipBlanks();
    std::string_view rest = t_.substr(pos_);
    uint32_t type = REG_NONE;
    std::string data;
    if (!rest.empty() && rest[0] == '"') {
      type = REG_SZ;
      if (!ParsePieces(&data, nullptr)) return false;
      // REG_SZ data is stored with exactly one terminating zero, the layout PlainSz expects when
      // writing.
      data.push_back('\0');
    } else if (StartsWith(rest, "dword:")) {
      pos_ += 6;
      uint32_t v = 0;
      // Exactly eight digits; e.g. "dword:0000002a" gives 42, stored as the four bytes of v in
      // host order.
      for (int i = 0; i < 8; ++i) {
        int d = pos_ < t_.size() ? HexDigitValue(t_[pos_]) : -1;
        if (d < 0) return Error("dword needs exactly 8 hex digits");
        v = v * 16 + static_cast<uint32_t>(d);
        ++pos_;
      }
      if (pos_ < t_.size() && HexDigitValue(t_[pos_]) >= 0)
        return Error("dword needs exactly 8 hex digits");
      type = REG_DWORD;
      data.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (StartsWith(rest, "expand_sz:")) {
      pos_ += 10;
      type = REG_EXPAND_SZ;
      SkipBlanks();
      if (!ParsePieces(&data, nullptr)) return false;
      data.push_back('\0');
    } else if (StartsWith(rest, "multi_sz:")) {
      pos_ += 9;
      type = REG_MULTI_SZ;
      SkipBlanks();
      // A bare "multi_sz:" gives a single zero byte, which SplitMulti reads back as an empty list;
      // items "a" and "b" give "a\0b\0\0".
      if (!AtEol()) {
        while (true) {
          std::string item;
          if (!ParsePieces(&item, nullptr)) return false;
          // A NUL would split the item into two when read back.
          if (item.find('\0') != item.npos) return Error("NUL inside a multi_sz item");
          data += item;
          data.push_back('\0');
          if (data.size() > kMaxValueBytes) return Error("value longer than 4 MiB");
          SkipBlanks();
          if (pos_ >= t_.size() || t_[pos_] != ',') break;
          ++pos_;
          Continuation();
          SkipBlanks();
        }
      }
      data.push_back('\0');
    } else if (StartsWith(rest, "hex:")) {
      pos_ += 4;
      type = REG_BINARY;
      if (!ParseHexBytes(&data)) return false;
    } else if (StartsWith(rest, "hex(")) {
      size_t close = rest.find("):");
      // close between 5 and 12 allows one to eight hex digits between "hex(" and "):".
      if (close == rest.npos || close < 5 || close > 12) return Error("bad hex(type): prefix");
      uint32_t n = 0;
      for (size_t i = 4; i < close; ++i) {
        int d = HexDigitValue(rest[i]);
        if (d < 0) return Error("bad hex(type): prefix");
        n = n * 16 + static_cast<uint32_t>(d);
      }
      if (n != REG_SZ && n != REG_EXPAND_SZ && n != REG_BINARY && n != REG_DWORD &&
          n != REG_MULTI_SZ) {
        return Error("unsupported value type in hex(type):");
      }
      pos_ += close + 2;
      type = n;
      if (!ParseHexBytes(&data)) return false;
      // hex(4) is REG_DWORD, which needs exactly four bytes.
      if (type == REG_DWORD && data.size() != 4) return Error("hex(4): needs exactly 4 bytes");
    } else if (StartsWith(rest, "text:")) {
      pos_ += 5;
      // text: stores the decoded bytes with no terminator added.
      type = REG_BINARY;
      SkipBlanks();
      if (!ParsePieces(&data, nullptr)) return false;
    } else if (StartsWith(rest, "text(gbk):")) {
      pos_ += 10;
      type = REG_BINARY;
      SkipBlanks();
      std::string utf8;
      bool high = false;
      if (!ParsePieces(&utf8, &high)) return false;
      // The quoted text is treated as UTF-8 and stored as GBK; a raw high byte from \x would not
      // be a UTF-8 character.
      if (high) return Error("text(gbk) allows \\x escapes only below \\x80");
      if (Utf8ToGbk(utf8, &data) == 0) return Error("text(gbk) text cannot be converted to GBK");
      if (data.size() > kMaxValueBytes) return Error("value longer than 4 MiB");
    } else {
      return Error("unknown value type");
    }
    RegNamedValue v;
    v.name = std::move(name);
    v.value.type = type;
    // size records the real length, while data is padded to at least four bytes; e.g. text:"a"
    // gives size 1 and data 'a',0,0,0.
    v.value.size = static_cast<uint32_t>(data.size());
    v.value.data.assign(data.begin(), data.end());
    if (v.value.data.size() < 4) v.value.data.resize(4, 0);
    key->values.push_back(std::move(v));
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
  int line_ = 1;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Formatter

// Escapes bytes for a quoted string. `keep_high` writes bytes above 0x7f as
// they are (UTF-8 text of text(gbk)); otherwise they become \xHH.
std::string Escape(std::string_view s, bool keep_high) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters, DEL and, unless keep_high is set, high bytes become lowercase
        // \xHH, e.g. byte 0x1b gives \x1b.
        if (b < 0x20 || b == 0x7f || (b >= 0x80 && !keep_high)) {
          out += "\\x";
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Appends a quoted string; a long one is split after each "\n" escape into
// pieces on their own continuation lines.
void AppendString(std::string* out, size_t line_start, std::string_view escaped) {
  // The width is counted from the start of the value's line, plus two for the quotes.
  if (out->size() - line_start + escaped.size() + 2 <= kWrapWidth) {
    *out += '"';
    *out += escaped;
    *out += '"';
    return;
  }
  size_t start = 0;
  while (true) {
    size_t cut = escaped.find("\\n", start);
    // "\\n" in the escaped text is a backslash followed by n, not a newline:
    // skip matches preceded by an odd run of backslashes.
    while (cut != escaped.npos) {
      size_t run = 0;
      while (cut > run && escaped[cut - run - 1] == '\\') ++run;
      if (run % 2 == 0) break;
      cut = escaped.find("\\n", cut + 1);
    }
    // Each piece ends right after a \n escape; a long string without one stays on a single line.
    size_t end = cut == escaped.npos ? escaped.size() : cut + 2;
    *out += '"';
    out->append(escaped.substr(start, end - start));
    *out += '"';
    if (end >= escaped.size()) return;
    *out += "\\\n  ";
    start = end;
  }
}

void AppendHex(std::string* out, size_t line_start, std::string_view bytes) {
  // Wrapping is decided once for the whole value, at three characters per byte.
  const bool wrap = out->size() - line_start + bytes.size() * 3 > kWrapWidth;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out->push_back(kHexDigits[b >> 4]);
    out->push_back(kHexDigits[b & 15]);
    if (i + 1 < bytes.size()) {
      out->push_back(',');
      // After every 24th byte, a comma and a continuation; ParseHexBytes accepts exactly this.
      if (wrap && (i + 1) % kHexBytesPerLine == 0) *out += "\\\n  ";
    }
  }
}

bool PrintableText(std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Empty input counts as printable.
    if (!((b >= 0x20 && b < 0x7f) || ch == '\r' || ch == '\n' || ch == '\t')) return false;
  }
  return true;
}

// Printable text as above with UTF-8 characters beyond ASCII (none of them a
// control character): written as it is, so a UTF-8 page reads in the file.
bool PrintableUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (!PrintableText(bytes.substr(i, 1))) return false;
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t cp = 0;
    // Starting at 0xC2 excludes the overlong C0 and C1 leads; F4 is the highest lead byte below
    // 0x110000.
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      cp = b & 0x07u;
    } else {
      return false;
    }
    // The remaining bytes must include all continuation bytes.
    if (bytes.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // cp below 0xA0 excludes C1 controls and overlong two-byte forms; the other tests exclude
    // overlong three- and four-byte forms, surrogates, and code points beyond 0x10FFFF.
    if (cp < 0xA0 || (more == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// Splits REG_MULTI_SZ bytes into items when they are exactly the encoding of
// a list (each item and the list ended by a zero).
bool SplitMulti(std::string_view bytes, std::vector<std::string_view>* items) {
  items->clear();
  // Examples: "a\0b\0\0" gives a and b; "\0" gives no items; "\0\0" gives one empty item; "a\0"
  // fails.
  if (bytes.empty() || bytes.back() != '\0') return false;
  bytes.remove_suffix(1);
  if (bytes.empty()) return true;
  if (bytes.back() != '\0') return false;
  bytes.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t z = bytes.find('\0', start);
    items->push_back(bytes.substr(start, z == bytes.npos ? bytes.npos : z - start));
    if (z == bytes.npos) return true;
    start = z + 1;
  }
}

// Text of a REG_SZ / REG_EXPAND_SZ that is exactly text plus one terminator.
bool PlainSz(std::string_view bytes, std::string_view* text) {
  if (bytes.empty() || bytes.back() != '\0') return false;
  bytes.remove_suffix(1);
  // An embedded zero or a missing terminator sends the value to the hex(type) form instead.
  if (bytes.find('\0') != bytes.npos) return false;
  *text = bytes;
  return true;
}

void AppendValue(std::string* out, const RegNamedValue& v) {
  // The start of this value's line, used to measure its width for wrapping.
  const size_t line_start = out->size();
  *out += '"';
  *out += Escape(v.name, false);
  *out += "\"=";
  // Only the first size bytes are written, so the padding added by Parser is not written out.
  std::string_view bytes(reinterpret_cast<const char*>(v.value.data.data()),
                         std::min<size_t>(v.value.size, v.value.data.size()));
  std::string_view text;
  std::vector<std::string_view> items;
  std::string utf8;
  switch (v.value.type) {
    case REG_DWORD:
      if (bytes.size() == 4) {
        uint32_t d;
        std::memcpy(&d, bytes.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        *out += buf;
        return;
      }
      // A DWORD that is not four bytes falls through to hex(4):, which keeps its type and bytes.
      break;
    case REG_SZ:
      if (PlainSz(bytes, &text)) {
        AppendString(out, line_start, Escape(text, false));
        return;
      }
      break;
    case REG_EXPAND_SZ:
      if (PlainSz(bytes, &text)) {
        *out += "expand_sz:";
        AppendString(out, line_start, Escape(text, false));
        return;
      }
      break;
    case REG_MULTI_SZ:
      if (SplitMulti(bytes, &items)) {
        *out += "multi_sz:";
        size_t total = out->size() - line_start;
        // Three extra characters per item: two quotes and a comma.
        for (auto item : items) total += item.size() + 3;
        const bool wrap = total > kWrapWidth;
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) *out += wrap ? ",\\\n  " : ",";
          *out += '"';
          *out += Escape(items[i], false);
          *out += '"';
        }
        return;
      }
      break;
    case REG_BINARY:
      // An empty REG_BINARY value is written as "hex:", which parses back to an empty REG_BINARY
      // value.
      if (bytes.empty()) {
        *out += "hex:";
        return;
      }
      // Bytes that pass PrintableText have no high bytes, so keep_high matters only for UTF-8
      // text.
      if (PrintableText(bytes) || PrintableUtf8(bytes)) {
        *out += "text:";
        AppendString(out, line_start, Escape(bytes, true));
        return;
      }
      // Used only when GbkToUtf8 confirms that the bytes convert back to themselves exactly.
      if (GbkToUtf8(bytes, &utf8) == 1) {
        *out += "text(gbk):";
        AppendString(out, line_start, Escape(utf8, true));
        return;
      }
      *out += "hex:";
      AppendHex(out, line_start, bytes);
      return;
    default:
      break;
  }
  char prefix[24];
  // Example: REG_MULTI_SZ data that is not a clean list is written as "hex(7):" followed by its
  // bytes.
  std::snprintf(prefix, sizeof prefix, "hex(%x):", v.value.type);
  *out += prefix;
  AppendHex(out, line_start, bytes);
}

int WriteWholeFile(const std::string& path, std::string_view text) {
  // The temporary file sits next to the target, so rename replaces the target in one step; the pid
  // keeps concurrent writers apart.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Each step runs even after an earlier failure, so the file is always closed.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return 1;
  // errno is saved so that unlink cannot overwrite the error the caller sees.
  const int saved = errno;
  ::unlink(tmp.c_str());
  errno = saved;
  return 0;
}

}  // namespace

int Utf8ToGbk(std::string_view utf8, std::string* gbk) {
  return Convert("GBK", "UTF-8", utf8, gbk);
}

int GbkToUtf8(std::string_view gbk, std::string* utf8) {
  bool has_high = false;
  // Pure ASCII is rejected, so such bytes stay in the text: form.
  for (char ch : gbk) has_high |= static_cast<unsigned char>(ch) >= 0x80;
  std::string text, back;
  if (!has_high || Convert("UTF-8", "GBK", gbk, &text) == 0) return 0;
  // The round trip confirms that importing the UTF-8 text reproduces the exact GBK bytes.
  if (Convert("GBK", "UTF-8", text, &back) == 0 || back != gbk) return 0;
  *utf8 = std::move(text);
  return 1;
}

int ParseRegText(std::string_view text, std::vector<RegTreeKey>* keys, std::string* error) {
  std::vector<RegTreeKey> parsed;
  Parser p(text);
  // keys is replaced only on success and may be null when the text is only checked.
  if (p.Run(&parsed, error) == 0) return 0;
  if (keys != nullptr) *keys = std::move(parsed);
  return 1;
}

std::string FormatRegText(std::string_view top_key, const std::vector<RegTreeKey>& tree) {
  // The first line is a comment naming the top key; Parser skips it on import.
  std::string out = "; HKEY_LOCAL_MACHINE\\";
  out += top_key;
  out += '\n';
  for (const RegTreeKey& k : tree) {
    out += "\n[";
    out += top_key;
    // An empty path is the top key itself. Example: top key "SOFTWARE\X" with path "A" gives
    // "[SOFTWARE\X\A]".
    if (!k.path.empty()) {
      if (!top_key.empty()) out += '\\';
      out += k.path;
    }
    out += "]\n";
    for (const RegNamedValue& v : k.values) {
      AppendValue(&out, v);
      out += '\n';
    }
  }
  return out;
}

int RegExportText(std::string_view key, std::string* text) {
  std::vector<RegTreeKey> tree;
  if (RegReadTree(key, &tree) == 0) return 0;
  // The key is normalised only after the read, for the line headers.
  if (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.empty()) {
    // The top key itself has no line of its own: its values (none are ever
    // written there) would have nowhere to go.
    if (!tree.empty() && tree.front().path.empty()) tree.erase(tree.begin());
  }
  *text = FormatRegText(key, tree);
  return 1;
}

int RegExportTextFile(std::string_view key, const std::string& path) {
  std::string text;
  if (RegExportText(key, &text) == 0) return 0;
  if (WriteWholeFile(path, text) == 0) {
    return ReportError(3500, kReportDebug, nullptr, path.c_str());
  }
  return 1;
}

int RegImportText(std::string_view text, std::string* error) {
  std::vector<RegTreeKey> keys;
  std::string err;
  if (ParseRegText(text, &keys, &err) == 0) {
    if (error != nullptr) *error = err;
    // A parse failure returns before RegWriteTree, so nothing is written.
    errno = EINVAL;
    return ReportError(3501, kReportDebug, nullptr, err.c_str());
  }
  if (RegWriteTree("", keys, false) == 0) {
    if (error != nullptr)
      *error = std::string("writing to the registry failed: ") + std::strerror(errno);
    return 0;
  }
  return 1;
}

int RegImportTextFile(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return ReportError(3502, kReportDebug, nullptr, path.c_str());
  }
  std::string text;
  char buf[65536];
  size_t n;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Reading stops as soon as the text exceeds 64 MiB.
    if (text.size() > kMaxTextFileBytes) {
      too_big = true;
      break;
    }
  }
  const bool read_error = std::ferror(f) != 0;
  // errno is saved before fclose, which could change it.
  const int saved = errno;
  std::fclose(f);
  if (read_error || too_big) {
    errno = too_big ? EFBIG : saved;
    if (error != nullptr)
      *error = path + ": " + (too_big ? "file too large" : std::strerror(saved));
    return ReportError(too_big ? 3503 : 3504, kReportDebug, nullptr, path.c_str());
  }
  std::string err;
  if (RegImportText(text, &err) == 0) {
    if (error != nullptr) *error = path + ": " + err;
    return 0;
  }
  return 1;
}

}  // namespace nb
