// LDAP injection detector: values that close the application's search
// filter and open a component of their own, against parentheses in prose,
// formulas, phone numbers and whole filters an application may take.
#include <gtest/gtest.h>

#include <string>

#include "filter/detect/ldap.h"
#include "tests/filter/detect_tables.h"

namespace nb::detect {
namespace {

using test::Attack;

const Attack kAttacks[] = {
    {"*)(uid=*))(|(uid=*", "filter-breakout", ")(uid="},
    {"admin)(&)", "filter-breakout", ")(&"},
    {"admin)(|(password=*)", "filter-breakout", ")(|"},
    {"x)(|(objectClass=*", "filter-breakout", ")(|"},
    {"printer)(uid=*)", "filter-breakout", ")(uid="},
    {"*)(objectClass=*", "filter-breakout", ")(objectClass="},
    {"jdoe)!(sn=*", "filter-breakout", ")!(sn="},
    {"*)&(mail=a*", "filter-breakout", ")&(mail="},
    {"bob)(cn>=a", "filter-breakout", ")(cn>="},
    {"bob)(cn<=z)", "filter-breakout", ")(cn<="},
    {"smith)(sn~=smyth", "filter-breakout", ")(sn~="},
    {"x)(member:1.2.840.113556.1.4.1941:=cn=admins", "filter-breakout", nullptr},
    {"x)(:dn:2.5.13.5:=admin", "filter-breakout", nullptr},
    {"x)(2.5.4.3=admin", "filter-breakout", ")(2.5.4.3="},
    {"x)(mail;lang-de=*", "filter-breakout", nullptr},
    {"a))(|(cn=*", "filter-breakout", ")(|"},
    {"x) (uid=*", "filter-breakout", ") (uid="},
    {"x)( & (uid=*", "filter-breakout", ")( &"},
    {"ok)(&", "filter-breakout", ")(&"},
    {"(cn=a)) (|(uid=*", "filter-breakout", nullptr},
};

const char* const kBenign[] = {
    "(see above) (and below)",
    "f(x)(y)",
    "f(x)=(a+b)(c-d)",
    "(555) (123) 4567",
    "Call (555) 123-4567",
    "Great product :) (see the photos)",
    "Thanks :) :)",
    "1) apples 2) pears 3) plums",
    "a) first (optional) b) second",
    "if (x >= 3) (y = 2)",
    "x) (y >= 3)",
    "O'Brien (née Smith)",
    "smiley :-) (joke)",
    "(objectSID=S-1-5-21-73586283)",
    "(&(objectCategory=computer)(userAccountControl:1.2.840.113556.1.4.803:=8192))",
    "(memberOf=cn=staff,ou=groups,dc=example,dc=org)",
    "uid=jdoe,ou=people,dc=example,dc=org",
    "a*b*c",
    ")",
    "x)(",
    "x)()",
    "x)(=y",
    "x)(!y)",
    "",
};

TEST(DetectLdap, CatchesEachAttack) {
  test::ExpectEachCaught("ldap", kAttacks, [](std::string_view in) { return DetectLdap(in); });
}

TEST(DetectLdap, PassesBenignLookAlikes) {
  test::ExpectNoneFlagged("ldap", kBenign, [](std::string_view in) { return DetectLdap(in); });
}

// A whole composed filter is what a directory browser sends on purpose:
// only the strictest level reads it; a breakout reads alike at every level.
TEST(DetectLdap, Levels) {
  struct Case {
    const char* input;
    bool at1, at2, at3;
  } cases[] = {
      {"(&(objectCategory=group)(cn=a*))", false, false, true},
      {"(|(uid=a)(uid=b))", false, false, true},
      {"(!(disabled=TRUE))", false, false, true},
      {"(&)", false, false, true},
      {"(see above) (and below)", false, false, false},
      {"admin)(|(uid=*", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DetectLdap(c.input, 1).detected, c.at1);
    EXPECT_EQ(DetectLdap(c.input, 2).detected, c.at2);
    EXPECT_EQ(DetectLdap(c.input, 3).detected, c.at3);
  }
  EXPECT_EQ(DetectLdap("(&(a=b))", 3).rule, "filter-operator");
}

// Runs of parentheses and long attribute names stay linear and bounded.
TEST(DetectLdap, LongRunsStayClean) {
  std::string closes(100000, ')');
  EXPECT_FALSE(DetectLdap(closes).detected);
  std::string pairs;
  for (int i = 0; i < 20000; ++i) pairs += ")(";
  EXPECT_FALSE(DetectLdap(pairs).detected);
  std::string name = ")(" + std::string(5000, 'a') + "=x";
  EXPECT_FALSE(DetectLdap(name).detected) << "an attribute name is short";
}

}  // namespace
}  // namespace nb::detect
