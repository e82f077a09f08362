// LDAP injection detection: a value pasted into a search filter such as
// "(&(uid=VALUE)(objectClass=person))" that closes the application's
// assertion and opens one of its own: "*)(uid=*))(|(uid=*", "x)(&)",
// "bob)(cn>=a". Parentheses in prose, formulas and phone numbers are
// balanced or are not followed by a filter component, and pass.
//
// Pure and allocation-free: one pass over the input, each look-ahead
// bounded.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using LdapResult = DetectResult;

// Rules (LdapResult::rule):
//   "filter-breakout"  a ')' the value never opened (it closes one of the
//                      application's), then '(' (an operator '&', '|' or '!'
//                      may stand between) and a filter component: an
//                      attribute comparison ("uid=", "cn>=", "sn~=",
//                      "member:1.2.840.113556.1.4.1941:=", "objectClass=*")
//                      or an operator followed by '(' or ')' ("(&)", "(|(")
//   "filter-operator"  (sensitivity 3) a value that holds a composed filter
//                      of its own: "(&(", "(|(" or "(!(" anywhere, or "(&)"
//                      and "(|)", the filters that are always true or false
// The fragment runs from the unopened ')' to the end of the component's
// comparison operator.
LdapResult DetectLdap(std::string_view input, int level = 2);

}  // namespace nb::detect
