/*
 * Wraps 8-bit PCRE2 with a single option set for keyword expressions. CheckKeywordExpr compiles,
 * frees the code at once and turns a failure into a message with its offset. TestKeywordExpr
 * compiles with the same options (optionally without caseless), matches under the shared match and
 * depth limits, and frees the match data, context and code before returning.
 */
#include "policy/keyword_expr.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

namespace nb::policy {

uint32_t KeywordExprOptions() {
  return PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF |
         PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C;
}

int CheckKeywordExpr(std::string_view pattern, std::string* why) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   KeywordExprOptions(), &err, &off, nullptr);
  if (code != nullptr) {
    pcre2_code_free(code);
    return 1;
  }
  PCRE2_UCHAR msg[120];
  // If the engine has no message for the code, the text falls back to "compile error".
  if (pcre2_get_error_message(err, msg, sizeof msg) < 0) msg[0] = '\0';
  char text[200];
  std::snprintf(text, sizeof text, "%s at offset %zu",
                msg[0] != '\0' ? reinterpret_cast<const char*>(msg) : "compile error",
                static_cast<size_t>(off));
  *why = text;
  return 0;
}

int TestKeywordExpr(std::string_view pattern, std::string_view text, bool ignore_case) {
  uint32_t options = KeywordExprOptions();
  if (!ignore_case) options &= ~static_cast<uint32_t>(PCRE2_CASELESS);
  int err = 0;
  PCRE2_SIZE off = 0;
  // An empty view may carry a null data pointer, so a pointer to "" is passed instead.
  const char* expr = pattern.empty() ? "" : pattern.data();
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr), pattern.size(), options,
                                   &err, &off, nullptr);
  if (code == nullptr) return 0;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  int result = 0;
  if (data != nullptr && context != nullptr) {
    pcre2_set_match_limit(context, kKeywordExprMatchLimit);
    pcre2_set_depth_limit(context, kKeywordExprDepthLimit);
    const char* subject = text.empty() ? "" : text.data();
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, data, context);
    // rc >= 0 is a match and gives 1; PCRE2_ERROR_NOMATCH gives 2; any other negative code, such
    // as a hit match or depth limit, gives 0.
    result = rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 2 : 0;
  }
  // The PCRE2 free functions do nothing on null, so this runs even when creating the data or
  // context failed.
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return result;
}

}  // namespace nb::policy
