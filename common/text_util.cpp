/*
 * Implements the folded and exact comparisons, digit parsing and multi-string list edits declared
 * in the header. Prefix and whole-string folded comparisons go through FoldedEqual, while list
 * look-ups and removals use EqualsNoCase, which folds letters only. The list routines step entry
 * by entry with EntryLength, bounded by cap, and stop at the first empty entry or at cap. The
 * in-place routines compact with a read and a write position and zero the bytes they free.
 */
#include "common/text_util.h"

#include <cstring>

namespace nb {

namespace {

bool FoldedEqual(unsigned char a, unsigned char b) {
  // Bytes match outright or after clearing bit 5 of both, so 'a' (0x61) and 'A' (0x41) match.
  return a == b || (a & ~0x20u) == (b & ~0x20u);
}

// Length of the entry at `at`, bounded by `cap`.
size_t EntryLength(const char* list, size_t cap, size_t at) {
  size_t n = 0;
  while (at + n < cap && list[at + n] != '\0') ++n;
  return n;
}

}  // namespace

int FoldedPrefix(const char* pattern, const char* text) noexcept {
  if (pattern == nullptr || text == nullptr || *pattern == '\0') return 0;
  for (size_t i = 0; pattern[i] != '\0'; ++i) {
    // The text's end is a mismatch even where folding would pair the
    // terminator with a space: nothing is read past the text.
    if (text[i] == '\0') return 0;
    if (!FoldedEqual(static_cast<unsigned char>(pattern[i]), static_cast<unsigned char>(text[i]))) {
      return 0;
    }
  }
  return 1;
}

int ExactPrefix(const char* pattern, const char* text) noexcept {
  if (pattern == nullptr || text == nullptr || *pattern == '\0') return 0;
  for (size_t i = 0; pattern[i] != '\0'; ++i) {
    // When the text ends first, its zero byte differs from the pattern's non-zero byte there, so
    // the loop returns 0 without reading past the text.
    if (pattern[i] != text[i]) return 0;
  }
  return 1;
}

int FoldedCompare(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return 1;
  const size_t n = std::strlen(a);
  if (std::strlen(b) != n) return 1;
  for (size_t i = 0; i < n; ++i) {
    if (!FoldedEqual(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]))) return 1;
  }
  return 0;
}

int DecimalValue(const char* s) noexcept {
  if (s == nullptr) return -1;
  int value = 0;
  for (size_t i = 0; s[i] != '\0'; ++i) {
    // Nine digits at most keep the value below 1,000,000,000, within int; "0123" gives 123 and ""
    // gives 0.
    if (i >= 9 || s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

int AllDigits(const char* s) noexcept {
  if (s == nullptr) return 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return 0;
  }
  return 1;
}

size_t MultiStringLength(const char* list, size_t cap) noexcept {
  if (list == nullptr) return 0;
  // Stops at the first pair of zero bytes: for "ab\0\0" the result is 2.
  for (size_t i = 0; i + 1 < cap; ++i) {
    if (list[i] == '\0' && list[i + 1] == '\0') return i;
  }
  // A list of one byte that is zero, or an unterminated list, ends at cap.
  return (cap == 1 && list[0] == '\0') ? 0 : cap;
}

int MultiStringFind(const char* list, size_t cap, const char* s, int* position) noexcept {
  if (list == nullptr || s == nullptr) return 0;
  int index = 0;
  size_t at = 0;
  while (at < cap && list[at] != '\0') {
    const size_t len = EntryLength(list, cap, at);
    ++index;
    if (EqualsNoCase(std::string_view(list + at, len), s)) {
      if (position != nullptr) *position = index;
      return 1;
    }
    // Skips the entry and its terminator; an entry cut off at cap pushes `at` past cap and ends
    // the loop.
    at += len + 1;
  }
  return 0;
}

std::string MultiStringAppend(const char* list, size_t cap, const char* s) {
  std::string out;
  if (list != nullptr) {
    size_t at = 0;
    while (at < cap && list[at] != '\0') {
      const size_t len = EntryLength(list, cap, at);
      out.append(list + at, len);
      out.push_back('\0');
      at += len + 1;
    }
  }
  // With list "a\0\0" and s "b" the result is "a\0b\0\0", of size 5.
  if (s != nullptr && *s != '\0') {
    out.append(s);
    out.push_back('\0');
  }
  out.push_back('\0');
  if (out.size() == 1) out.push_back('\0');  // an empty list is still two zero bytes
  return out;
}

int MultiStringRemove(char* list, size_t cap, const char* s) noexcept {
  if (list == nullptr || s == nullptr) return 0;
  int removed = 0;
  size_t read = 0, write = 0;
  while (read < cap && list[read] != '\0') {
    const size_t len = EntryLength(list, cap, read);
    // An entry that runs up to cap has no terminator inside the buffer, so only its own bytes are
    // moved.
    const size_t step = (read + len < cap) ? len + 1 : len;
    if (EqualsNoCase(std::string_view(list + read, len), s)) {
      ++removed;
    } else {
      if (write != read) std::memmove(list + write, list + read, step);
      write += step;
    }
    read += step;
  }
  // Removing "AB" from "ab\0cd\0ab\0\0" moves "cd\0" to the front and zeroes the six bytes after
  // it.
  if (write < read) std::memset(list + write, 0, read - write);
  return removed;
}

int AllZero(const void* buf, size_t len) noexcept {
  if (buf == nullptr) return len == 0 ? 1 : 0;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  for (size_t i = 0; i < len; ++i) {
    if (p[i] != 0) return 0;
  }
  return 1;
}

size_t RemoveZeroBytes(char* buf, size_t len) noexcept {
  if (buf == nullptr) return 0;
  size_t kept = 0;
  for (size_t i = 0; i < len; ++i) {
    if (buf[i] != '\0') buf[kept++] = buf[i];
  }
  if (kept < len) std::memset(buf + kept, 0, len - kept);
  return kept;
}

void ReplaceZeroBytes(char* buf, size_t len) noexcept {
  if (buf == nullptr) return;
  for (size_t i = 0; i < len; ++i) {
    if (buf[i] == '\0') buf[i] = 1;
  }
}

}  // namespace nb
