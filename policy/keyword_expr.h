// The dialect of "RegExp|" keyword expressions: PCRE2 with one set of compile
// options. The filter compiles expressions with it to match them; the loader
// and the management service compile them with it to refuse what the filter
// could not use. Sharing the options keeps the three in agreement about what
// an expression is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nb::policy {

// The PCRE2 compile options of a keyword expression: case-insensitive, `$`
// only at the very end, `[]` / `[^]` allowed, an unset back-reference
// matching empty, \uHHHH and \xHH escapes, no \C.
uint32_t KeywordExprOptions();

// Compiles `pattern` with KeywordExprOptions() and frees it again. Returns 1,
// or 0 with the engine's message and the offset of the fault in `why`.
int CheckKeywordExpr(std::string_view pattern, std::string* why);

// The expression tester of the management client: compiles `pattern` as a
// keyword expression (case-insensitive only when `ignore_case`) and searches
// `text` with the filter's match bounds. 1 = match, 2 = no match, 0 = the
// pattern does not compile or the engine gave up.
int TestKeywordExpr(std::string_view pattern, std::string_view text, bool ignore_case);

// The match bounds of keyword expressions, shared with the filter.
inline constexpr uint32_t kKeywordExprMatchLimit = 1000000;
inline constexpr uint32_t kKeywordExprDepthLimit = 10000;

}  // namespace nb::policy
