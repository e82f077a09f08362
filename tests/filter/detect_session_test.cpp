// Session fixation: session identifiers planted through the URL of a link
// followed from another site, against the same names in same-site links,
// ordinary parameters and referers that name the site in other words.
#include <gtest/gtest.h>

#include <string>

#include "filter/detect/session.h"

namespace nb::detect {
namespace {

constexpr const char* kOff = "https://evil.example.net/page";  // another site
// The Host the request was sent to; kOff names a different site.
constexpr const char* kHost = "www.example.com";

// Each row gives a label, the request as path, query, Host and Referer, the rule expected and,
// where it pins the reading, the exact matched text; a null fragment leaves only the bounds
// checked.
struct Case {
  const char* what;
  SessionRequest request;
  const char* rule;      // at level 2; null: passes
  const char* fragment;  // in the query, or the path when in_path
};

TEST(DetectSession, PlantedIdentifiers) {
  // 110 characters, longer than the 91-byte cap checked below, so the reported hit must be cut
  // short.
  const std::string long_id = "PHPSESSID=" + std::string(100, 'a');
  // The encoded row expects the fragment in its raw form with %50 kept, so offsets index the
  // undecoded query. The last two host rows are cross-site even though host and referer look alike
  // at the start.
  const Case cases[] = {
      {"PHP", {"/login.php", "PHPSESSID=attacker123", kHost, kOff}, "cross-site-session-id", "PHPSESSID=attacker123"},
      {"lowercase, second parameter", {"/", "next=/home&phpsessid=abc", kHost, kOff}, "cross-site-session-id",
       "phpsessid=abc"},
      {"Java", {"/app/login", "jsessionid=74B0CB414BD77D17B5680A6386EF1666", kHost, kOff}, "cross-site-session-id",
       "jsessionid=74B0CB414BD77D17B5680A6386EF1666"},
      {"Java path parameter", {"/app/login.jsp;jsessionid=74B0CB41", "", kHost, kOff}, "cross-site-session-id",
       "jsessionid=74B0CB41"},
      {"path parameter among others", {"/a;v=1;JSESSIONID=x9/b", "", kHost, kOff}, "cross-site-session-id",
       "JSESSIONID=x9"},
      {"classic ASP", {"/", "ASPSESSIONIDQSCTRDTA=KJHGFDSA", kHost, kOff}, "cross-site-session-id", nullptr},
      {"ASP.NET", {"/", "ASP.NET_SessionId=abc", kHost, kOff}, "cross-site-session-id", nullptr},
      {"encoded name", {"/", "%50HPSESSID=abc", kHost, kOff}, "cross-site-session-id", "%50HPSESSID=abc"},
      {"Express", {"/", "connect.sid=s%3Aabc", kHost, kOff}, "cross-site-session-id", nullptr},
      {"a subdomain of the attacker's site named like ours", {"/", "PHPSESSID=a", "localhost",
       "https://localhost.attacker.example/"}, "cross-site-session-id", nullptr},
      {"an address", {"/", "PHPSESSID=a", "192.0.2.10", "http://192.0.2.99/x"}, "cross-site-session-id", nullptr},
      {"long value cut in the fragment", {"/", long_id, kHost, kOff},
       "cross-site-session-id", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SessionResult r = DetectSessionFixation(c.request);
    ASSERT_TRUE(r.hit.detected);
    EXPECT_EQ(r.hit.rule, c.rule);
    // in_path tells which text the offset counts in: the ;jsessionid rows report in the path, the
    // others in the query.
    const std::string_view text = r.in_path ? c.request.path : c.request.query;
    ASSERT_LE(r.hit.offset + r.hit.length, text.size());
    // No hit may be longer than 91 bytes, whatever the length of the value.
    EXPECT_LE(r.hit.length, 10u + 64u + 17u);
    if (c.fragment != nullptr) {
      EXPECT_EQ(text.substr(r.hit.offset, r.hit.length), c.fragment);
    }
    // The reported name must begin the hit, so the match starts at the parameter's name and not at
    // its value.
    EXPECT_EQ(text.substr(r.hit.offset).substr(0, r.name.size()), r.name);
  }
}

TEST(DetectSession, LookAlikesPass) {
  const SessionRequest benign[] = {
      {"/login.php", "PHPSESSID=abc", kHost, "https://www.example.com/account"},  // same site
      {"/login.php", "PHPSESSID=abc", kHost, "https://shop.example.com/cart"},    // same site, other host
      {"/", "PHPSESSID=abc", "www.example.co.uk:8443", "https://login.example.co.uk/"},
      {"/", "PHPSESSID=abc", kHost, ""},                                          // no Referer (level 3)
      {"/", "PHPSESSID=abc", kHost, "http"},                                      // not a URL
      {"/", "PHPSESSID=abc", "", kOff},                                           // no Host to compare
      {"/", "PHPSESSID=", kHost, kOff},                                           // no identifier
      {"/", "sid=42&session=3", kHost, kOff},                                     // ordinary names (level 3)
      {"/", "q=PHPSESSID%3Dabc", kHost, kOff},                                    // the name as a value
      {"/", "xphpsessid=1&phpsessidx=2", kHost, kOff},
      {"/a;b/c", "", kHost, kOff},
  };
  // The trace names the query and referer, since most rows share a path.
  for (const SessionRequest& r : benign) {
    SCOPED_TRACE(std::string(r.query) + " " + std::string(r.referer));
    EXPECT_FALSE(DetectSessionFixation(r).hit.detected);
  }
}

// Level 3 reads identifiers in any request and the names applications
// also use for parameters of their own.
TEST(DetectSession, Levels) {
  // Expected detected flag at levels 1, 2 and 3.
  struct Level {
    SessionRequest request;
    bool at1, at2, at3;
  } cases[] = {
      {{"/", "PHPSESSID=abc", kHost, kOff}, true, true, true},
      {{"/", "PHPSESSID=abc", kHost, ""}, false, false, true},
      {{"/", "sid=abc", kHost, kOff}, false, false, true},
      {{"/", "sessionid=abc", kHost, "https://www.example.com/"}, false, false, true},
      {{"/", "page=2", kHost, kOff}, false, false, false},
  };
  for (const Level& c : cases) {
    SCOPED_TRACE(c.request.query);
    EXPECT_EQ(DetectSessionFixation(c.request, 1).hit.detected, c.at1);
    EXPECT_EQ(DetectSessionFixation(c.request, 2).hit.detected, c.at2);
    EXPECT_EQ(DetectSessionFixation(c.request, 3).hit.detected, c.at3);
  }
  // Without a referer, the level-3 hit carries its own rule name rather than
  // cross-site-session-id.
  EXPECT_EQ(DetectSessionFixation({"/", "PHPSESSID=a", kHost, ""}, 3).hit.rule, "session-id-in-url");
}

// Calls CrossSiteReferer(host, referer) directly. Port, user info, letter case and a trailing dot
// do not matter, and subdomains of one name are one site, with co.uk taken as a suffix. Different
// addresses, a non-web scheme and our name used as a prefix of another domain are cross-site. A
// relative referer or an empty host is not.
TEST(DetectSession, CrossSite) {
  struct Site {
    const char* host;
    const char* referer;
    bool cross;
  } cases[] = {
      {"www.example.com", "https://www.example.com/a", false},
      {"www.example.com:8080", "http://user@WWW.EXAMPLE.COM:8080/a?b", false},
      {"example.com", "https://www.example.com/", false},
      {"www.example.com.", "https://example.com/", false},
      {"a.example.co.uk", "https://b.example.co.uk/", false},
      {"a.example.co.uk", "https://other.co.uk/", true},
      {"www.example.com", "https://example.org/", true},
      {"www.example.com", "https://example.com.evil.example/", true},
      {"localhost", "https://localhost.attacker.example/", true},
      {"[::1]:8080", "http://[::1]/", false},
      {"[::1]", "http://[::2]/", true},
      {"10.0.0.1", "http://10.0.0.2/", true},
      {"www.example.com", "android-app://com.example.app/", true},
      {"www.example.com", "/relative/only", false},
      {"", "https://evil.example/", false},
  };
  for (const Site& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " <- " + c.referer);
    EXPECT_EQ(CrossSiteReferer(c.host, c.referer), c.cross);
  }
}

}  // namespace
}  // namespace nb::detect
