// POST/PUT URL lists, cookie keywords and body keywords, over policies loaded
// by the real loader from the default tree.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine_root.h"
#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using namespace nb::filter;

namespace {

// The extension's view of a request: its control block with the pre-read
// body and what the extension wrote back.
struct FakeExtension {
  // Only the size, ConnID, the two callbacks, the body pointer and the byte counts are filled in;
  // everything else stays zero.
  EXTENSION_CONTROL_BLOCK ecb{};
  std::string written;
  int reads = 0;  // ReadClient calls: the checks must never read further
  // The server hands ConnID back as the HCONN, and here that is the FakeExtension itself, so the
  // static callbacks can reach its fields. The object must therefore stay where it was built while
  // a check runs.
  static BOOL Write(HCONN conn, LPVOID buf, LPDWORD n, DWORD) {
    static_cast<FakeExtension*>(conn)->written.append(static_cast<const char*>(buf), *n);
    return TRUE;
  }
  // Counts the call and reports zero bytes read, so any attempt to read past the pre-read part
  // shows up in reads.
  static BOOL Read(HCONN conn, LPVOID, LPDWORD size) {
    ++static_cast<FakeExtension*>(conn)->reads;
    *size = 0;
    return TRUE;
  }
  FakeExtension() {
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = this;
    ecb.WriteClient = &Write;
    ecb.ReadClient = &Read;
  }
};

class PostCheckTest : public CheckTest {
 protected:
  struct Outcome {
    int verdict;
    std::string line;  // the block-log line written, "" when none
  };

  // Runs one header-phase check on a fresh request and keeps the block-log line only if the log
  // grew during the call. A non-empty failing_var names a server variable whose read is made to
  // fail, as the cookie test does with HTTP_COOKIE.
  Outcome Header(int (*check)(RequestContext*), const std::string& method, const std::string& url,
                 const char* cookie = nullptr, const std::string& failing_var = "") {
    const size_t before = LogLines().size();
    FakeRequest r;
    r.failing_var = failing_var;
    RequestContext ctx = Ctx(r, method, url);
    if (cookie != nullptr) r.vars["HTTP_COOKIE"] = cookie;
    Outcome o{check(&ctx), ""};
    const std::vector<std::string> lines = LogLines();
    if (lines.size() > before) o.line = lines.back();
    return o;
  }

  // Runs the extension's body checks (POST, then PUT, as the extension does)
  // on `body`, of which the server has read the first `available` bytes.
  Outcome Body(const std::string& method, const std::string& url, const std::string& body,
               size_t available = std::string::npos, FakeExtension* ext_out = nullptr) {
    const size_t before = LogLines().size();
    FakeRequest r;
    FakeExtension local;
    FakeExtension& ext = ext_out != nullptr ? *ext_out : local;
    // The body is copied so that the comparison at the end can tell whether the check wrote into
    // the buffer it was given.
    std::string data = body;
    ext.ecb.lpbData = reinterpret_cast<LPBYTE>(data.data());
    // npos means the whole body was pre-read. A smaller value leaves the rest unread, and the
    // checks must not fetch it, which is why reads has to stay 0.
    ext.ecb.cbAvailable = static_cast<DWORD>(std::min(available, body.size()));
    ext.ecb.cbTotalBytes = static_cast<DWORD>(body.size());
    RequestContext ctx = Ctx(r, method, url);
    // In extension mode the request comes through the control block, with no filter context and no
    // notification.
    ctx.is_extension = 1;
    ctx.extension_block = &ext.ecb;
    ctx.filter_context = nullptr;
    ctx.notification = nullptr;
    ctx.notification_type = 0;
    int v = CheckPostBody(&ctx);
    // The PUT check runs only when the POST check let the request go on.
    if (v == kVerdictGoOn) v = CheckPutBody(&ctx);
    Outcome o{v, ""};
    EXPECT_EQ(data, body) << "the server's body buffer is never changed";
    EXPECT_EQ(ext.reads, 0);
    const std::vector<std::string> lines = LogLines();
    if (lines.size() > before) o.line = lines.back();
    // A block that wrote a log line must also have sent a 200 page through WriteClient. A block
    // without a log line is not checked for one.
    if (v == kVerdictBlock && !o.line.empty()) {
      EXPECT_EQ(ext.written.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the extension answers at once";
    }
    return o;
  }

  void EnableBodies(const std::vector<std::string>& keywords) {
    // POST and PUT get the same switch and the same keyword list, so every body case below judges
    // both methods alike.
    for (const char* sub : {"POST\\Content", "PUT\\Content"}) {
      SetDw(sub, "Flag", 1);
      SetMulti(sub, "Content_KW", keywords);
    }
  }

  // Builds the expected block-log line for a body keyword. url carries the query when there is
  // one, as the last case of the keyword test shows.
  static std::string KeywordLine(const std::string& kw, const std::string& method, const std::string& url) {
    return "POST/PUT request contains illegal keyword: " + kw + " , IP: 10.0.0.7 -> " + method + " www.example.com" +
           url;
  }
};

TEST_F(PostCheckTest, OnlyListedPathsTakePostOrPut) {
  SetDw("POST\\URL", "Flag", 1);
  SetMulti("POST\\URL", "URL_MB", {"/admin/login.asp", "/api/"});
  SetDw("PUT\\URL", "Flag", 1);  // default list "/put_content/"
  Load();
  // "post" on "/ADMIN/Login.asp" passes, so method and path are compared without case.
  // "/admin/login.asp?x=1" and "/api/v1/items" pass because a listed entry only has to begin the
  // URL, while "/admin/" is shorter than the listed path and is blocked. GET and HEAD are judged
  // by neither list, and a path on the POST list does not allow PUT.
  struct Case {
    const char* method;
    const char* url;
    bool blocked;
  } cases[] = {
      {"POST", "/admin/login.asp?x=1", false}, {"post", "/ADMIN/Login.asp", false}, {"POST", "/api/v1/items", false},
      {"POST", "/guestbook.asp", true},        {"POST", "/admin/", true},           {"GET", "/guestbook.asp", false},
      {"PUT", "/put_content/a.txt", false},    {"PUT", "/guestbook.asp", true},      {"PUT", "/api/v1/items", true},
      {"HEAD", "/anything", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    Outcome post = Header(&CheckPostUrl, c.method, c.url);
    Outcome put = Header(&CheckPutUrl, c.method, c.url);
    // The two checks are combined in the order the filter meets them: the POST verdict unless it
    // let the request go on, and whichever line was written.
    const int verdict = post.verdict == kVerdictGoOn ? put.verdict : post.verdict;
    const std::string line = post.line.empty() ? put.line : post.line;
    EXPECT_EQ(verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(line, c.blocked ? std::string("The URL is not allowed to POST/PUT requests! IP: 10.0.0.7 -> ") +
                                    c.method + " www.example.com" + c.url
                              : "");
  }
}

TEST_F(PostCheckTest, CookieKeywords) {
  SetDw("COOKIES", "Flag", 1);
  // "RegExp|" marks a regular expression, and the logged keyword is the text after the marker.
  // Plain words match without case, as "XP_CMDSHELL" shows.
  SetMulti("COOKIES", "COOKIES_KW", {"xp_cmdshell", "RegExp|union\\s+select"});
  Load();
  const std::string tail = " , IP: 10.0.0.7 -> GET www.example.com/index.asp";
  struct Case {
    const char* cookie;  // null: no Cookie header
    const char* keyword; // null: passes
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"ASPSESSIONID=ABC; lang=en", nullptr},
      {"id=1;exec master..XP_CMDSHELL 'dir'", "xp_cmdshell"},
      {"q=1 UNION   SELECT pwd", "union\\s+select"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie != nullptr ? c.cookie : "(none)");
    const Outcome o = Header(&CheckCookie, "GET", "/index.asp", c.cookie);
    EXPECT_EQ(o.verdict, c.keyword != nullptr ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.keyword != nullptr ? std::string("COOKIE contains a banned keyword: ") + c.keyword + tail : "");
  }
  // With HTTP_COOKIE unreadable the check blocks but writes no block-log line.
  const Outcome broken = Header(&CheckCookie, "GET", "/", nullptr, "HTTP_COOKIE");
  EXPECT_EQ(broken.verdict, kVerdictBlock) << "an unreadable cookie is an internal error";
  EXPECT_EQ(broken.line, "");
}

TEST_F(PostCheckTest, BodyKeywordsAnywhereInThePreReadPart) {
  // Two plain words and one expression are set, used for both POST and PUT bodies.
  EnableBodies({"union", "<%execute", "RegExp|exec\\(.*\\)"});
  Load();
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    size_t available;
    const char* keyword;  // null: passes
  } cases[] = {
      {"plain hit", "POST", "a=1&b=1 UNION select", std::string::npos, "union"},
      {"after a zero byte", "POST", "file=" + zero + zero + "x uNiOn y", std::string::npos, "union"},
      {"expression across a zero byte", "POST", "exec(" + zero + ")", std::string::npos, "exec\\(.*\\)"},
      {"clean", "POST", "name=alice&msg=hello", std::string::npos, nullptr},
      {"beyond the pre-read part", "POST", "a=" + std::string(100, 'x') + "union", 102, nullptr},
      {"cut inside the word", "POST", "a=uni" + std::string("on"), 5, nullptr},
      {"PUT body", "PUT", "<%Execute request(\"x\")%>", std::string::npos, "<%execute"},
      {"GET carries no judged body", "GET", "union", std::string::npos, nullptr},
      {"empty body", "POST", "", std::string::npos, nullptr},
  };
  // Zero bytes do not end the search, and the expression matches across one. With available at
  // 102, the pre-read part ("a=" plus 100 x's) ends just before "union", and with 5 only "a=uni"
  // is seen, so both pass. A GET body is not judged at all. Matching ignores case, as "uNiOn" and
  // "<%Execute" show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Body(c.method, "/form.asp", c.body, c.available);
    EXPECT_EQ(o.verdict, c.keyword != nullptr ? kVerdictBlock : kVerdictGoOn);
    // An extension line shows the path and, when there is one, the query.
    EXPECT_EQ(o.line, c.keyword != nullptr ? KeywordLine(c.keyword, c.method, "/form.asp") : "");
  }
  const Outcome q = Body("POST", "/form.asp?id=3", "x=union");
  EXPECT_EQ(q.line, KeywordLine("union", "POST", "/form.asp?id=3"));
}

TEST_F(PostCheckTest, PrivilegeUrlsExemptOnlyPostBodies) {
  EnableBodies({"union"});
  // PrivilegeURL is both the switch and the name of the value. Listed paths skip the POST body
  // check only.
  SetDw("POST\\PrivilegeURL", "PrivilegeURL", 1);
  SetMulti("POST\\PrivilegeURL", "PrivilegeURL_MB", {"/search.asp"});
  Load();
  // Neither the query nor letter case stops a listed path from matching. "/other.asp" is not
  // listed, so it is judged.
  EXPECT_EQ(Body("POST", "/search.asp?q=1", "q=union").verdict, kVerdictGoOn);
  EXPECT_EQ(Body("POST", "/SEARCH.ASP", "q=union").verdict, kVerdictGoOn);
  EXPECT_EQ(Body("POST", "/other.asp", "q=union").verdict, kVerdictBlock);
  EXPECT_EQ(Body("PUT", "/search.asp", "q=union").verdict, kVerdictBlock) << "the exemption is for POST only";

  // Switching the exemption off and reloading makes the same path judged again.
  SetDw("POST\\PrivilegeURL", "PrivilegeURL", 0);
  Load();
  EXPECT_EQ(Body("POST", "/search.asp", "q=union").verdict, kVerdictBlock);
}

TEST_F(PostCheckTest, DebugFileIsFedOnlyWhileItExists) {
  EnableBodies({"union"});
  Load();  // ContentDebugFile "/__nmb_post_debug_.txt" and "/__nmb_put_debug_.txt"
  // Both debug files resolve under the machine root, and the assertion ties the POST path to it.
  const std::string post_file = HostPath("/__nmb_post_debug_.txt");
  const std::string put_file = HostPath("/__nmb_put_debug_.txt");
  ASSERT_EQ(post_file.rfind(MachineRoot(), 0), 0u) << "resolved under the machine root";

  EXPECT_EQ(Body("POST", "/a.asp", "first=1").verdict, kVerdictGoOn);
  // The first body left no trace, because the file did not exist.
  EXPECT_FALSE(std::filesystem::exists(post_file)) << "never created by the filter";

  { std::ofstream(post_file, std::ios::binary).flush(); }
  // The empty file above is made in its own scope so its stream closes before this body is
  // checked. The explicit length keeps the zero byte in the body.
  EXPECT_EQ(Body("POST", "/a.asp", std::string("second=2\0z", 10)).verdict, kVerdictGoOn);
  // A blocked body still goes into the file, after the clean one.
  EXPECT_EQ(Body("POST", "/a.asp", "third=union").verdict, kVerdictBlock);
  // A PUT body does not touch the POST file, and with its own file absent it leaves nothing.
  EXPECT_EQ(Body("PUT", "/a.asp", "put=1").verdict, kVerdictGoOn);
  EXPECT_EQ(ReadFile(post_file), std::string("second=2\x01z") + "third=union")
      << "each inspected POST body, zero bytes as 0x01";
  EXPECT_FALSE(std::filesystem::exists(put_file)) << "each method has its own file";

  // Once the file is removed, later bodies do not create it again.
  std::filesystem::remove(post_file);
  EXPECT_EQ(Body("POST", "/a.asp", "fourth=4").verdict, kVerdictGoOn);
  EXPECT_FALSE(std::filesystem::exists(post_file));
}

TEST_F(PostCheckTest, SwitchedOffSectionsJudgeNothing) {
  Load();  // all off by default
  // With every section off, an unlisted POST path, a quote in a cookie and a body keyword all
  // pass.
  EXPECT_EQ(Header(&CheckPostUrl, "POST", "/guestbook.asp").verdict, kVerdictGoOn);
  EXPECT_EQ(Header(&CheckCookie, "GET", "/", "a='").verdict, kVerdictGoOn);
  EXPECT_EQ(Body("POST", "/a.asp", "<%execute").verdict, kVerdictGoOn);
}

}  // namespace
}  // namespace nb::test
