#include "filter/detect/ldap.h"

#include <algorithm>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::IsAlpha;
using text::IsDigit;

constexpr std::string_view kWhyBreakout =
    "closes the application's filter component and opens one of its own, which widens or "
    "replaces the search";
constexpr std::string_view kWhyOperator = "a composed LDAP filter of its own in a value";

// An attribute description with its matching-rule parts is a short text;
// the look-ahead from a '(' is bounded by this.
constexpr size_t kComponentLook = 128;

bool AttrChar(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == ';' || c == '_'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The end of an attribute comparison starting at s[i] (just after a '('):
// an attribute name or OID with options ("cn", "mail;lang-de",
// "2.5.4.3"), extensible-match parts (":dn", ":1.2.840.113556.1.4.803"),
// then "=", "~=", ">=", "<=" or ":=". 0 when there is none. No blanks: a
// directory reads none there, and prose ("(x >= 3)") writes them.
size_t ComparisonEnd(std::string_view s, size_t i) {
  const size_t limit = std::min(s.size(), i + kComponentLook);
  const size_t start = i;
  while (i < limit && AttrChar(At(s, i))) ++i;
  const bool named = i > start;
  bool extensible = false;
  while (i < limit) {
    const unsigned char c = At(s, i);
    if (c == '=') return named ? i + 1 : 0;
    if ((c == '~' || c == '>' || c == '<') && At(s, i + 1) == '=') return named ? i + 2 : 0;
    if (c != ':') return 0;
    if (At(s, i + 1) == '=') return named || extensible ? i + 2 : 0;
    const size_t part = ++i;
    while (i < limit && AttrChar(At(s, i))) ++i;
    if (i == part) return 0;
    extensible = true;
  }
  return 0;
}

// The end of a composed filter's operator at s[i]: '&', '|' or '!' followed
// by '(' or ')' (the empty "(&)" is always true, "(|)" always false) or by
// the end of the value, where the application's own text follows. 0 when
// there is none.
size_t OperatorEnd(std::string_view s, size_t i) {
  const unsigned char c = At(s, i);
  if (c != '&' && c != '|' && c != '!') return 0;
  const size_t next = SkipBlanks(s, i + 1);
  if (next == s.size() || s[next] == '(' || s[next] == ')') return i + 1;
  return 0;
}

}  // namespace

LdapResult DetectLdap(std::string_view s, int level) {
  size_t depth = 0;  // '(' the value opened and has not closed
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(') {
      ++depth;
      // A filter of its own: "(&(", "(|(", "(!(", "(&)" anywhere. An
      // application that takes whole filters (a directory browser) sends
      // these, so only the strictest level reads them.
      if (level >= 3) {
        const size_t op = SkipBlanks(s, i + 1);
        const unsigned char o = At(s, op);
        if (o == '&' || o == '|' || o == '!') {
          const size_t next = SkipBlanks(s, op + 1);
          if (At(s, next) == '(' || (At(s, next) == ')' && o != '!')) {
            return text::Hit("filter-operator", kWhyOperator, i, next + 1);
          }
        }
      }
      continue;
    }
    if (c != ')') continue;
    if (depth > 0) {
      --depth;  // prose and formulas close what they opened: "(see above) (and below)", "f(x)(y)"
      continue;
    }
    // A ')' the value never opened closes the application's assertion.
    // What follows must open a filter component: '(' (after an operator
    // for "*)!(sn=*" or "x)&(uid=*"), then a comparison or an operator.
    // ":) (see photos)" and "1) (optional)" open no component and pass.
    size_t at = SkipBlanks(s, i + 1);
    if (At(s, at) == '&' || At(s, at) == '|' || At(s, at) == '!') at = SkipBlanks(s, at + 1);
    if (At(s, at) != '(') continue;
    const size_t inner = SkipBlanks(s, at + 1);
    size_t end = ComparisonEnd(s, inner);
    if (end == 0) end = OperatorEnd(s, inner);
    if (end != 0) return text::Hit("filter-breakout", kWhyBreakout, i, end);
  }
  return LdapResult{};
}

}  // namespace nb::detect
