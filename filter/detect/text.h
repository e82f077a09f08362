// Byte helpers the detectors share: ASCII classes, case-blind comparison
// and search of short needles. Internal to filter/detect/; every function
// is bounded by its arguments and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect::text {

inline bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
inline bool IsAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsWord(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '_';
}
inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
inline unsigned char At(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}
inline int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// s[at..] starts with the lowercase ASCII needle, case ignored.
inline bool HasAt(std::string_view s, size_t at, std::string_view needle) {
  if (at > s.size() || s.size() - at < needle.size()) return false;
  for (size_t k = 0; k < needle.size(); ++k) {
    if (Lower(static_cast<unsigned char>(s[at + k])) != static_cast<unsigned char>(needle[k])) {
      return false;
    }
  }
  return true;
}

// `s` is the lowercase ASCII word `lower`, case ignored.
inline bool IsWordNoCase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && HasAt(s, 0, lower);
}

// `a` and `b` are equal, ASCII case ignored on both sides.
inline bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// `s` without the blanks and tabs at both ends.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// First position at or after `from` where the lowercase needle starts, case
// ignored; npos if none. Needles are short constants, so this is linear in
// the input times a small constant.
inline size_t Find(std::string_view s, std::string_view needle, size_t from = 0) {
  if (needle.empty() || needle.size() > s.size()) return std::string_view::npos;
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (Lower(static_cast<unsigned char>(s[i])) == first && HasAt(s, i, needle)) return i;
  }
  return std::string_view::npos;
}

inline DetectResult Hit(std::string_view rule, std::string_view why, size_t begin, size_t end) {
  DetectResult r;
  r.detected = true;
  r.rule = rule;
  r.why = why;
  r.offset = static_cast<uint32_t>(begin);
  r.length = static_cast<uint32_t>(end - begin);
  return r;
}

}  // namespace nb::detect::text
