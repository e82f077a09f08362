// Keyword matching shared by the URL, cookie, body and response-content
// checks: plain keywords (case-insensitive substrings, reported in list
// order) and "RegExp|" expressions, plus the encoded-character classes of the
// query filter.
//
// Expressions follow the scripting RegExp dialect the policies were written
// for: case-insensitive, `$` only at the very end, `[]` / `[^]` allowed, an
// unset back-reference matching empty, \uHHHH and \xHH escapes. Test is a
// first-match search; Execute walks every match, an empty match advancing by
// one byte. Matching works on the 8-bit bytes as they are.
//
// Compiled expressions and the plain-keyword index live in the state record's
// RegexCache of the list (slot 0 holds the engine's own object) and are
// rebuilt when the list's load stamp changes. Readers share the caches; a
// rebuild or a release waits until no reader is inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/filter_types.h"
#include "policy/policy_set.h"

namespace nb::filter {

// Results of FindKeyword and EraseKeywords.
inline constexpr int kKeywordFailed = -1;  // bad list or engine failure (reported)
inline constexpr int kKeywordNone = 0;
inline constexpr int kKeywordFound = 1;    // FindKeyword: a hit; EraseKeywords: text changed

// The keyword that matched, as the list holds it (plain keyword or expression
// text without its "RegExp|" prefix), zero-terminated.
struct KeywordHit {
  char text[policy::kKeywordExprSize + 1];
};

// Plain keywords first, in list order (the earliest keyword in the list that
// occurs anywhere in `text` wins, not the earliest occurrence), then the
// expressions in list order (first that matches). An empty keyword never
// matches. Returns kKeywordFound (and fills `hit`), kKeywordNone, or
// kKeywordFailed when a count exceeds its capacity or the engine fails.
int FindKeyword(const policy::KeywordList& list, RegexCache* cache, std::string_view text,
                KeywordHit* hit);

// Overwrites, in `text[0, length)`, every occurrence of every plain keyword
// (case-insensitive) and then every match of every expression with `sep`.
// Returns kKeywordFound when a byte changed, kKeywordNone, or kKeywordFailed.
int EraseKeywords(const policy::KeywordList& list, RegexCache* cache, char* text, size_t length,
                  char sep);

// Frees what `cache` holds and zeroes it. The caller owns the cache's state
// record (no request uses it meanwhile).
void ReleaseRegexCache(RegexCache* cache);

// ---- encoded-character classes of the query filter ----------------------------

// Character classes of PLC_MASK in white-keyword mode.
inline constexpr uint32_t kPlcUpper = 0x01;
inline constexpr uint32_t kPlcLower = 0x02;
inline constexpr uint32_t kPlcDigit = 0x04;
inline constexpr uint32_t kPlcEquals = 0x08;
inline constexpr uint32_t kPlcAmpersand = 0x10;
inline constexpr uint32_t kPlcUnderscore = 0x20;
inline constexpr uint32_t kPlcHighBytes = 0x40;  // raw or percent-encoded bytes 0x80 and above
inline constexpr uint32_t kPlcDot = 0x80;
// Black-keyword mode: percent-encoded letters and digits are violations.
inline constexpr uint32_t kPlcEncodedAlnum = 0x10000001;

inline constexpr int32_t kParaWhiteMode = 3;
inline constexpr int32_t kParaBlackMode = 4;

// Offset of the first byte of `text` that breaks the character rule of
// `para_flag` (kParaWhiteMode or kParaBlackMode) with `plc_mask`, or
// std::string_view::npos. The byte `sep` (the eraser's separator) is always
// allowed. Any other flag gives npos.
size_t FindCharClassViolation(std::string_view text, int32_t para_flag, uint32_t plc_mask, char sep);

// Test hook: the plain-keyword scan goes 16 bytes at a time where the CPU
// allows it (the default), or byte by byte. Returns whether the wide scan is
// now on. Not for use while other threads match.
bool SetVectorKeywordScanForTest(bool on);

}  // namespace nb::filter
