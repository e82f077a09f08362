// KTF's rate limits, body, cookie and response checks end to end: the real
// management service publishes the policy set, the real web host loads
// KTF.so as its service-wide filter and wildcard extension, and a raw HTTP
// client judges what a user sees: rate limits, body and response keywords,
// hidden error statuses, proxies and hot-links.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/filter_e2e_fixture.h"
#include "support/webhost_run.h"

namespace nb::e2e {

using policy::kActionReplace;
namespace {

using test::HttpConnection;
using test::HttpReply;
using test::Request;

// Fixture for the four tests below: each test writes its policy values and site files first and
// calls Start only after that, so the published set and the files on disk are complete before the
// host answers any request.
class RateBodyResponseE2E : public FilterE2E {
 protected:
  // The filter site is installed after the base fixture's setup; a failed install is fatal here,
  // so gtest skips the test body before any policy value is written.
  void SetUp() override {
    FilterE2E::SetUp();
    ASSERT_TRUE(test::InstallFilterSite(root_));
  }
  // Starts the service, waits (bounded) until the set is published, then
  // starts the web host.
  void Start() {
    StartService();
    ASSERT_TRUE(host_.Start());
  }
};

// Builds a POST from Request: a Content-Length header equal to the body's byte count, then any
// extra headers, then the body itself. For example, body "a=1" gives "Content-Length: 3\r\n".
// Because size() counts embedded zero bytes, the body built from 22 bytes with NULs inside is
// announced at its full length.
std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return Request("POST", target, "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra) + body;
}

// One connection checks that a 404 is hidden and that the connection stays usable. Later requests
// check that a 3xx passes untouched and that a keyword is blanked only in searched file types.
TEST_F(RateBodyResponseE2E, HiddenErrorStatusesAndBlankedWords) {
  Set(GlobalKey("Response\\Content"), "Flag", 1);
  Set(GlobalKey("Response\\Content"), "Action", kActionReplace);  // keyword "fuck", suffix limit on
  ASSERT_TRUE(test::WriteFile(root_.Host("www/page.html"), "<p>what the fuck is this</p>"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/pic.jpg"), "fuck"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/dir/index.html"), kIndex));
  Start();

  // The 404 is replaced by the status section's page, and the section keeps
  // the connection for the next request.
  HttpConnection kept(host_.Port());
  // The connection is kept open so the second request on it can show that the replacement page did
  // not close it.
  ASSERT_TRUE(kept.Send(Request("GET", "/missing.html")));
  HttpReply r = kept.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(IsBlockPage(r)) << r.head << r.body;
  EXPECT_EQ(r.body.find("<h1>"), std::string::npos) << "nothing of the server's own answer is left";
  // No "404" anywhere in the head means the status line itself was rewritten to 200, not just the
  // body.
  EXPECT_EQ(r.head.find("404"), std::string::npos);
  EXPECT_EQ(WaitForLines("Abnormal HTTP status code: 404 , IP: 127.0.0.1 -> GET 127.0.0.1/missing.html\r\n", 1), 1u)
      << AllLogs();
  ASSERT_TRUE(kept.Send(Request("GET", "/index.html")));
  EXPECT_EQ(kept.Read().body, kIndex);

  // A redirect is below 400 and passes.
  r = Ask(Request("GET", "/dir"));
  // "/dir" names a directory without its trailing slash, so the host answers with a redirect
  // rather than the index.
  EXPECT_EQ(r.status, 301);
  EXPECT_FALSE(IsBlockPage(r));

  // Action 3: the word is blanked in what the client receives; a .jpg is
  // never searched.
  r = Ask(Request("GET", "/page.html"));
  EXPECT_EQ(r.status, 200);
  // The keyword is overwritten by the same number of spaces, so the body keeps its length: "the
  // fuck is" becomes "the" plus six spaces plus "is", which is the one separating space on each
  // side plus four blanks.
  EXPECT_EQ(r.body, "<p>what the      is this</p>");
  EXPECT_EQ(WaitForLines("HTTP return content that contains at least one prohibited keywords: fuck , IP: 127.0.0.1 "
                         "-> GET 127.0.0.1/page.html\r\n",
                         1),
            1u)
      << AllLogs();
  r = Ask(Request("GET", "/pic.jpg"));
  // The .jpg holds nothing but the keyword and still comes back unchanged.
  EXPECT_EQ(r.body, "fuck");
}

TEST_F(RateBodyResponseE2E, TheHundredAndFirstRequestWithinThreeSecondsIsBlockedForBlockingTime) {
  Set(GlobalKey("ProactiveDefence\\IP"), "Flag", 1);
  Set(GlobalKey("ProactiveDefence\\IP"), "BlockingTime", 2);  // seconds
  Start();
  HttpConnection conn(host_.Port());
  // Timing starts before the loop: all 100 answers must arrive well inside the three-second
  // window, or the 101st request would fall into a new window and prove nothing.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(conn.Send(Request("GET", "/index.html")));
    HttpReply r = conn.Read();
    ASSERT_EQ(r.body, kIndex) << "request " << i + 1;
  }
  // Aborting here avoids a false failure on a slow machine instead of reporting a blocked-rate
  // result that was never reached.
  ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "too slow to test";
  ASSERT_TRUE(conn.Send(Request("GET", "/index.html")));
  HttpReply r = conn.Read();
  EXPECT_TRUE(IsBlockPage(r)) << r.body;
  // After sending its page the filter closes the connection, so nothing further is answered on it.
  EXPECT_TRUE(conn.ClosedWithoutAnswer(3000)) << "the section closes after its page";
  EXPECT_EQ(WaitForLines("Access too fast! IP: 127.0.0.1 -> GET 127.0.0.1/index.html\r\n", 1), 1u) << AllLogs();
  // A fresh connection is still refused, so the block applies to the address, not to the
  // connection.
  EXPECT_TRUE(IsBlockPage(Ask(Request("GET", "/index.html")))) << "still blocked";
  // 2200 ms is just over the two-second BlockingTime set above.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Ask(Request("GET", "/index.html")).body, kIndex) << "the block has run out";
}

TEST_F(RateBodyResponseE2E, NonExistingPagesAndTheUrlLimit) {
  Set(GlobalKey("ProactiveDefence\\IP"), "Flag", 1);
  Set(GlobalKey("ProactiveDefence\\IP\\AccessExistPage"), "Flag", 0);
  Set(GlobalKey("ProactiveDefence\\URL"), "Flag", 1);
  // Each entry is "limit|prefix". Requests under /limited/ also match "/" with 500, yet the test
  // expects them to be held to 10 per second.
  SetMulti(GlobalKey("ProactiveDefence\\URL"), "ProactiveDefence_URL_MB", {"500|/", "10|/limited/"});
  Set(GlobalKey("Response\\Status"), "Flag", 0);  // let the 404s through as they are
  ASSERT_TRUE(test::WriteFile(root_.Host("www/limited/a.html"), "limited"));
  Start();

  // Ten requests to the limited prefix within one second pass, the 11th not.
  HttpConnection conn(host_.Port());
  // All ten requests must land within one second for the eleventh to exceed the limit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(conn.Send(Request("GET", "/limited/a.html")));
    ASSERT_EQ(conn.Read().body, "limited") << "request " << i + 1;
  }
  ASSERT_TRUE(conn.Send(Request("GET", "/limited/a.html")));
  EXPECT_TRUE(IsBlockPage(conn.Read()));
  EXPECT_EQ(WaitForLines("URL access times(in one second) reached saturation! IP: 127.0.0.1 -> GET "
                         "127.0.0.1/limited/a.html\r\n",
                         1),
            1u)
      << AllLogs();
  // 1100 ms moves past the one-second window, so the counter for /limited/ starts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Ask(Request("GET", "/limited/a.html")).body, "limited") << "a new second";

  // Thirty 404s within ten seconds pass; the 31st is blocked and so is
  // every request after it.
  HttpConnection c404(host_.Port());
  // Each target is a distinct missing file, so every one is a real 404. Response\Status is off, so
  // none of them is replaced.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(c404.Send(Request("GET", "/nothing" + std::to_string(i) + ".html")));
    HttpReply r = c404.Read();
    ASSERT_EQ(r.status, 404) << "404 number " << i + 1;
  }
  ASSERT_TRUE(c404.Send(Request("GET", "/nothing30.html")));
  HttpReply r = c404.Read();
  EXPECT_TRUE(IsBlockPage(r)) << r.head << r.body;
  EXPECT_EQ(WaitForLines("Access none-existing pages times over limit! IP: 127.0.0.1 -> GET "
                         "127.0.0.1/nothing30.html\r\n",
                         1),
            1u)
      << AllLogs();
  // Once over the limit, even an existing page is refused, and the log line gives the same reason
  // with the new URL.
  r = Ask(Request("GET", "/index.html"));
  EXPECT_TRUE(IsBlockPage(r)) << "blocked in the header phase: " << r.body;
  EXPECT_EQ(WaitForLines("Access none-existing pages times over limit! IP: 127.0.0.1 -> GET 127.0.0.1/index.html\r\n", 1),
            1u)
      << AllLogs();
}

TEST_F(RateBodyResponseE2E, BodiesCookiesProxiesAndHotlinks) {
  Set(GlobalKey("POST\\URL"), "Flag", 1);
  SetMulti(GlobalKey("POST\\URL"), "URL_MB", {"/form/"});
  Set(GlobalKey("POST\\Content"), "Flag", 1);
  SetMulti(GlobalKey("POST\\Content"), "Content_KW", {"union"});
  Set(GlobalKey("COOKIES"), "Flag", 1);
  SetMulti(GlobalKey("COOKIES"), "COOKIES_KW", {"xp_cmdshell"});
  Set(GlobalKey("ProxyBrowse"), "Flag", 1);
  Set(GlobalKey("HotlinkPolicy"), "Flag", 1);
  SetMulti(GlobalKey("HotlinkPolicy"), "Hotlink_MB", {"/download/"});
  Set(GlobalKey("HotlinkPolicy"), "AllowFriendSiteHotlink", 1);
  SetMulti(GlobalKey("HotlinkPolicy"), "FriendSite_MB", {"http://friend.example"});
  Set(GlobalKey("Response\\Status"), "Flag", 0);  // the static files answer POST with 405
  ASSERT_TRUE(test::WriteFile(root_.Host("www/form/a.html"), "form"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/download/a.zip"), "zip"));
  Start();

  struct Case {
    const char* name;
    std::string request;
    const char* log;  // null: passes
  } cases[] = {
      {"listed POST", Post("/form/a.html", "a=1&b=2"), nullptr},
      {"unlisted POST", Post("/guest.html", "a=1"),
       "The URL is not allowed to POST/PUT requests! IP: 127.0.0.1 -> POST 127.0.0.1/guest.html"},
      {"keyword after a zero byte", Post("/form/a.html", std::string("a=1\0\0b=1 UNION select", 22)),
       "POST/PUT request contains illegal keyword: union , IP: 127.0.0.1 -> POST 127.0.0.1/form/a.html"},
      {"keyword beyond the pre-read part", Post("/form/a.html", std::string(60 * 1024, 'x') + "union"), nullptr},
      {"cookie", Request("GET", "/index.html", "Cookie: id=1; q=exec master..xp_cmdshell\r\n"),
       "COOKIE contains a banned keyword: xp_cmdshell , IP: 127.0.0.1 -> GET 127.0.0.1/index.html"},
      {"proxy", Request("GET", "/index.html?p=1", "X-Forwarded-For: 203.0.113.5\r\n"),
       "Proxy Access! IP: 127.0.0.1 -> GET 127.0.0.1/index.html?p=1"},
      {"hotlink without referrer", Request("GET", "/download/a.zip"),
       "Hotlinking access! Hotlinking source: 127.0.0.1  -> GET 127.0.0.1/download/a.zip"},
      {"hotlink from a stranger", Request("GET", "/download/a.zip?s=1", "Referer: http://evil.example/\r\n"),
       "Hotlinking access! Hotlinking source: 127.0.0.1  -> GET 127.0.0.1/download/a.zip?s=1"},
      {"hotlink from a friend", Request("GET", "/download/a.zip", "Referer: http://friend.example/page\r\n"),
       nullptr},
  };
  // Each case runs on its own request via Ask. SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Ask(c.request);
    // Status 0 means no reply could be read, so the block-page check below would be meaningless.
    ASSERT_NE(r.status, 0) << "no answer";
    // A block page is expected exactly when the case names a log line; a null log means the
    // request must pass.
    EXPECT_EQ(IsBlockPage(r), c.log != nullptr) << r.head << r.body;
    if (c.log != nullptr) {
      // "\r\n" is appended so the match covers the whole line, not just a prefix of a longer one.
      EXPECT_EQ(WaitForLines(std::string(c.log) + "\r\n", 1), 1u) << AllLogs();
    }
  }
  // The friend referrer without a path beyond "/" gets the file's real content, not merely a
  // non-block answer.
  EXPECT_EQ(Ask(Request("GET", "/download/a.zip", "Referer: http://friend.example/\r\n")).body, "zip");
}

}  // namespace
}  // namespace nb::e2e
