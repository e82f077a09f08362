#include "policy/keyword_expr.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

namespace nb {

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
  if (pcre2_get_error_message(err, msg, sizeof msg) < 0) msg[0] = '\0';
  char text[200];
  std::snprintf(text, sizeof text, "%s at offset %zu",
                msg[0] != '\0' ? reinterpret_cast<const char*>(msg) : "compile error",
                static_cast<size_t>(off));
  *why = text;
  return 0;
}

}  // namespace nb
