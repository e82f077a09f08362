// 8-bit string primitives whose comparison rules are part of the product's
// behaviour: the request filter matches URLs, headers and keywords with them
// and the service edits the multi-string lists of the policy tree with them.
//
// Folded comparison: two bytes are equal when they are the same byte or equal
// after clearing bit 5 (0x20) of both. For letters that is ASCII case
// folding; it also pairs '@' with '`', '[' with '{', ']' with '}', '^' with
// '~', and the ranges 0x10-0x1F / 0x30-0x3F. Deliberately not a locale rule.
//
// A multi-string list is a run of zero-terminated strings ended by an empty
// string (two zero bytes in a row). Every list routine takes the list's buffer
// size `cap` and never reads past it: a list without its double terminator
// inside `cap` ends at `cap`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nb {

// Value of one hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when both have the same length and are equal byte for byte after
// ASCII case folding (only 'A'-'Z' pair with 'a'-'z'; every other byte,
// zero bytes too, must be the same). Names of keys, headers, groups and
// policies compare this way. Inline: header look-ups call it for every
// header they pass, and most calls end at the length.
inline bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// 1 when every byte of `pattern` matches `text` from its start (folded
// comparison); 0 otherwise, also for an empty or null pattern and when the
// text ends first.
int FoldedPrefix(const char* pattern, const char* text) noexcept;

// The same with byte equality only.
int ExactPrefix(const char* pattern, const char* text) noexcept;

// 0 when both strings have the same length and match byte by byte (folded
// comparison), 1 otherwise (also when either is null).
int FoldedCompare(const char* a, const char* b) noexcept;

// The value of a string of at most 9 decimal digits; 0 for the empty string;
// -1 for 10 or more characters, any non-digit, or null.
int DecimalValue(const char* s) noexcept;

// 1 when every byte is a decimal digit (also for the empty string), else 0
// (also for null).
int AllDigits(const char* s) noexcept;

// Bytes before the terminating pair of zero bytes (or before `cap` when the
// pair is missing).
size_t MultiStringLength(const char* list, size_t cap) noexcept;

// Looks `s` up among the entries (ASCII case-insensitive). Returns 1 and the
// 1-based index of the first equal entry in `*position` (when not null), or 0
// when absent.
int MultiStringFind(const char* list, size_t cap, const char* s, int* position) noexcept;

// A new list: the entries of `list`, then `s`, then the terminator. The
// result's size() includes both terminating zero bytes. An empty (or null)
// `s` adds nothing: as an entry it would end the list early.
std::string MultiStringAppend(const char* list, size_t cap, const char* s);

// Removes in place every entry equal to `s` (ASCII case-insensitive), closes
// the gaps and zero-fills what is freed. Returns the number of entries removed.
int MultiStringRemove(char* list, size_t cap, const char* s) noexcept;

// 1 when every one of the `len` bytes is zero (also for len 0), else 0.
int AllZero(const void* buf, size_t len) noexcept;

// Moves the non-zero bytes of buf[0, len) together in order and zero-fills
// the rest, so the result ends with a zero whenever there was a zero byte.
// Returns the number of non-zero bytes kept.
size_t RemoveZeroBytes(char* buf, size_t len) noexcept;

// Turns every zero byte of buf[0, len) into the byte 1 so that binary data can
// pass through string routines.
void ReplaceZeroBytes(char* buf, size_t len) noexcept;

}  // namespace nb
