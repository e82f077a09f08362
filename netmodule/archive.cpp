/*
 * Reads and writes the little-endian archive format used for management message bodies.
 * ArchiveWriter appends integers, doubles, length-prefixed strings and raw bytes to its byte
 * vector. ArchiveReader consumes the same items from a body span, and every read goes through
 * Take, so one failed read makes all later reads fail. A string is either narrow bytes or, after
 * the 0xFFFE marker, UTF-16LE units that are converted to UTF-8. In wide mode the writer converts
 * UTF-8 to UTF-16 before writing.
 */
#include "netmodule/archive.h"

#include <cstring>

#include "common/diag.h"

namespace nb::netmod {

namespace {

void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  // Low byte first: v = 0x1234 with bytes = 2 appends 34 12.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Walks from the highest byte down, so p[0] ends up in the lowest eight bits.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Counted UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string WideBytesToUtf8(const uint8_t* p, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = static_cast<uint32_t>(GetLe(p + 2 * i, 2));
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = static_cast<uint32_t>(GetLe(p + 2 * (i + 1), 2));
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(&out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace

// Decodes UTF-8 to UTF-16. A truncated, overlong, surrogate or out-of-range sequence, or an
// invalid lead byte, becomes U+FFFD and consumes only its first byte.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
    }
    if (n > 1) {
      bool good = i + n <= s.size();
      // Keeps the lead byte's payload bits: mask 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
      uint32_t v = b & (0x7F >> n);
      for (size_t k = 1; good && k < n; ++k) {
        auto c = static_cast<uint8_t>(s[i + k]);
        if ((c & 0xC0) != 0x80) good = false;
        v = (v << 6) | (c & 0x3F);
      }
      // Minimums by length reject overlong forms: C0 80 decodes to 0, which is below 0x80, so it
      // is rejected.
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (good && v >= kMin[n] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
        cp = v;
      } else {
        n = 1;
      }
    }
    // Code points above the BMP are split into a surrogate pair, the inverse of the combination in
    // WideBytesToUtf8.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

void ArchiveWriter::Int(int32_t v) { PutLe(bytes_, static_cast<uint32_t>(v), 4); }
void ArchiveWriter::UInt(uint32_t v) { PutLe(bytes_, v, 4); }

void ArchiveWriter::Double(double v) {
  uint64_t bits = 0;
  static_assert(sizeof(bits) == sizeof(v));
  std::memcpy(&bits, &v, sizeof(bits));
  PutLe(bytes_, bits, 8);
}

void ArchiveWriter::Length(uint32_t len) {
  // A length below 0xFF takes one byte. Otherwise 0xFF and a word follow, up to 0xFFFD; 300 is
  // written as FF 2C 01. Larger lengths use 0xFF FFFF and a dword, because the word 0xFFFE marks a
  // wide string.
  if (len < 0xFF) {
    bytes_.push_back(static_cast<uint8_t>(len));
  } else if (len < 0xFFFE) {
    bytes_.push_back(0xFF);
    PutLe(bytes_, len, 2);
  } else {
    bytes_.push_back(0xFF);
    PutLe(bytes_, 0xFFFF, 2);
    PutLe(bytes_, len, 4);
  }
}

void ArchiveWriter::String(std::string_view s) {
  if (wide_) {
    WideFromUtf8(s);
    return;
  }
  Length(static_cast<uint32_t>(s.size()));
  Raw(s.data(), s.size());
}

void ArchiveWriter::WideString(std::u16string_view s) {
  // The wide marker comes first, then the count of UTF-16 units, two bytes each.
  bytes_.push_back(0xFF);
  PutLe(bytes_, 0xFFFE, 2);
  Length(static_cast<uint32_t>(s.size()));
  for (char16_t c : s) PutLe(bytes_, c, 2);
}

void ArchiveWriter::WideFromUtf8(std::string_view s) { WideString(Utf8ToUtf16(s)); }

void ArchiveWriter::Raw(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (len > 0) bytes_.insert(bytes_.end(), p, p + len);
}

bool ArchiveReader::Take(size_t n, const uint8_t** p) {
  // Once ok_ is false, every later read fails. On success, pos_ moves past the n bytes handed out.
  if (!ok_ || n > remaining()) return Fail();
  *p = body_.data() + pos_;
  pos_ += n;
  return true;
}

bool ArchiveReader::Int(int32_t* v) {
  uint32_t u = 0;
  if (!UInt(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool ArchiveReader::UInt(uint32_t* v) {
  const uint8_t* p = nullptr;
  if (!Take(4, &p)) return false;
  *v = static_cast<uint32_t>(GetLe(p, 4));
  return true;
}

bool ArchiveReader::Double(double* v) {
  const uint8_t* p = nullptr;
  if (!Take(8, &p)) return false;
  uint64_t bits = GetLe(p, 8);
  std::memcpy(v, &bits, sizeof(*v));
  return true;
}

bool ArchiveReader::String(std::string* s) {
  const uint8_t* p = nullptr;
  bool wide = false;
  uint64_t len = 0;
  // The prefix: a byte, or 0xFF and a word, or 0xFF 0xFFFF and a dword; the
  // word 0xFFFE marks wide characters and is followed by a prefix of its own.
  for (int round = 0;; ++round) {
    if (!Take(1, &p)) return false;
    if (p[0] != 0xFF) {
      len = p[0];
      break;
    }
    if (!Take(2, &p)) return false;
    uint32_t w = static_cast<uint32_t>(GetLe(p, 2));
    if (w == 0xFFFE) {
      if (round > 0) return Fail();  // a second wide marker is not a string
      wide = true;
      continue;
    }
    if (w != 0xFFFF) {
      len = w;
      break;
    }
    if (!Take(4, &p)) return false;
    len = GetLe(p, 4);
    break;
  }
  // The cap is checked before the wide doubling, so an oversized declared length fails before any
  // bytes are taken or copied.
  if (len > kArchiveMaxStringChars) return Fail();
  size_t bytes = static_cast<size_t>(len) * (wide ? 2 : 1);
  if (!Take(bytes, &p)) return false;
  if (wide) {
    *s = WideBytesToUtf8(p, static_cast<size_t>(len));
  } else {
    s->assign(reinterpret_cast<const char*>(p), bytes);
  }
  return true;
}

bool ArchiveReader::Raw(size_t len, const uint8_t** data) { return Take(len, data); }

}  // namespace nb::netmod
