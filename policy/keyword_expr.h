// The dialect of "RegExp|" keyword expressions: PCRE2 with one set of compile
// options. The filter compiles expressions with it to match them; the loader
// and the management service compile them with it to refuse what the filter
// could not use. Sharing the options keeps the three in agreement about what
// an expression is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// The PCRE2 compile options of a keyword expression: case-insensitive, `$`
// only at the very end, `[]` / `[^]` allowed, an unset back-reference
// matching empty, \uHHHH and \xHH escapes, no \C.
uint32_t KeywordExprOptions();

// Compiles `pattern` with KeywordExprOptions() and frees it again. Returns 1,
// or 0 with the engine's message and the offset of the fault in `why`.
int CheckKeywordExpr(std::string_view pattern, std::string* why);

}  // namespace nb
