// Response status and response content, over policies loaded by the real
// loader from the default tree.
#include <string>
#include <vector>

#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using policy::kActionReplace;

using namespace nb::filter;

namespace {

class ResponseCheckTest : public CheckTest {
 protected:
  struct Outcome {
    int verdict;
    std::string line;  // the block-log line written, "" when none
    bool pending;      // a page waits for the end of the request
  };

  // Runs the status check in the send-response phase. pending reports whether a replacement page
  // was queued for the end of the request.
  Outcome Status(DWORD status, const std::string& url = "/page.html") {
    const size_t before = LogLines().size();
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", url);
    ctx.notification_type = SF_NOTIFY_SEND_RESPONSE;
    r.headers.HttpStatus = status;
    Outcome o{CheckResponseStatus(&ctx), "", ctx.pending_page != nullptr};
    EXPECT_TRUE(r.written.empty()) << "a response under way is never answered at once (kept connection)";
    const std::vector<std::string> lines = LogLines();
    if (lines.size() > before) o.line = lines.back();
    return o;
  }

  // One raw-data chunk of the response to `url`; `sent` receives what the
  // client would get of it.
  Outcome Chunk(const std::string& url, const std::string& data, std::string* sent) {
    const size_t before = LogLines().size();
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", url);
    std::string buffer = data;
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = buffer.data();
    raw.cbInData = static_cast<DWORD>(buffer.size());
    raw.cbInBuffer = static_cast<DWORD>(buffer.size());
    ctx.notification_type = SF_NOTIFY_SEND_RAW_DATA;
    ctx.notification = &raw;
    Outcome o{CheckResponseContent(&ctx), "", ctx.pending_page != nullptr};
    EXPECT_EQ(buffer, data) << "the server's own buffer is never written to";
    *sent = std::string(static_cast<const char*>(raw.pvInData), raw.cbInData);
    const std::vector<std::string> lines = LogLines();
    if (lines.size() > before) o.line = lines.back();
    return o;
  }
};

TEST_F(ResponseCheckTest, ErrorStatusesOutsideTheExceptionListAreHidden) {
  Load();  // on by default, exceptions "401,"
  // Every status from 400 up is hidden unless it is listed: 399 passes, 400 is blocked and 401 is
  // the listed exception. A hidden status queues a page instead of being answered at once.
  struct Case {
    DWORD status;
    bool blocked;
  } cases[] = {{200, false}, {302, false}, {399, false}, {400, true}, {401, false},
               {403, true},  {404, true},  {500, true},  {503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Outcome o = Status(c.status, "/missing.asp?id=1");
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.pending, c.blocked);
    EXPECT_EQ(o.line, c.blocked ? "Abnormal HTTP status code: " + std::to_string(c.status) +
                                      " , IP: 10.0.0.7 -> GET www.example.com/missing.asp?id=1"
                                : "");
  }
}

TEST_F(ResponseCheckTest, ExceptionListSwitchedOffOrExtended) {
  // Without the exception list 401 is hidden too, while 302 still passes.
  SetDw("Response\\Status", "AllowedExceptionStatus", 0);
  Load();
  EXPECT_EQ(Status(401).verdict, kVerdictBlock);
  EXPECT_EQ(Status(302).verdict, kVerdictGoOn);

  SetDw("Response\\Status", "AllowedExceptionStatus", 1);
  // Extending the list to "401,404," lets 404 through as well, and 500 stays hidden.
  SetSz("Response\\Status", "ExceptionStatus", "401,404,");
  Load();
  EXPECT_EQ(Status(404).verdict, kVerdictGoOn);
  EXPECT_EQ(Status(401).verdict, kVerdictGoOn);
  EXPECT_EQ(Status(500).verdict, kVerdictBlock);

  // With the section switched off no status is hidden.
  SetDw("Response\\Status", "Flag", 0);
  Load();
  EXPECT_EQ(Status(500).verdict, kVerdictGoOn);
}

TEST_F(ResponseCheckTest, OnlyListedSuffixesAndPlainPathsAreSearched) {
  SetDw("Response\\Content", "Flag", 1);
  Load();  // keyword "fuck", suffixes htm|html|asp|aspx|php|js|css|
  const std::string data = "<p>what the FUCK is this</p>";
  // ".jpg" in any case and ".txt" are not listed, so they pass untouched, while ".HTML" and ".asp"
  // are listed. Paths with no suffix, including "/news/" and "/x.y/index" whose only dot is in a
  // directory, are searched too.
  struct Case {
    const char* url;
    bool searched;
  } cases[] = {{"/a.jpg", false}, {"/img/logo.JPG", false}, {"/a.txt", false},  {"/news/", true},
               {"/news", true},    {"/a.HTML", true},        {"/x.y/index", true}, {"/s.asp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string sent;
    const Outcome o = Chunk(c.url, data, &sent);
    EXPECT_EQ(o.verdict, c.searched ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.pending, c.searched);
    // The blocked chunk is swallowed; the page follows at the end.
    EXPECT_EQ(sent, c.searched ? "" : data);
    EXPECT_EQ(o.line, c.searched ? "HTTP return content that contains at least one prohibited keywords: fuck , IP: "
                                   "10.0.0.7 -> GET www.example.com" +
                                       std::string(c.url)
                                 : "");
  }
  std::string sent;
  // A clean chunk of a searched suffix goes through unchanged.
  EXPECT_EQ(Chunk("/clean.html", "nothing to see", &sent).verdict, kVerdictGoOn);
  EXPECT_EQ(sent, "nothing to see");

  // LimitFileSuffixes at 0 lifts the suffix list.
  SetDw("Response\\Content", "LimitFileSuffixes", 0);
  Load();
  EXPECT_EQ(Chunk("/a.jpg", data, &sent).verdict, kVerdictBlock) << "no suffix limit: everything is searched";
}

TEST_F(ResponseCheckTest, ReplaceActionBlanksTheWordsAndTheResponseGoesOn) {
  SetDw("Response\\Content", "Flag", 1);
  // With the replace action each match is overwritten in place by as many spaces as it has bytes,
  // whatever its case. The response is not blocked and no page is queued.
  SetDw("Response\\Content", "Action", kActionReplace);
  SetMulti("Response\\Content", "ResponseContent_KW", {"fuck", "RegExp|da+mn"});
  Load();
  std::string sent;
  const std::string page = std::string("fuck you, FUCK") + '\0' + " it, daaamn!";
  Outcome o = Chunk("/index.html", page, &sent);
  EXPECT_EQ(o.verdict, kVerdictGoOn);
  EXPECT_FALSE(o.pending);
  // "fuck" and "FUCK" become four spaces each, the zero byte is kept and passed over, and "daaamn"
  // matches da+mn and becomes six spaces. The line names only "fuck", even though the expression
  // matched too.
  EXPECT_EQ(sent, std::string("     you,     ") + '\0' + " it,       !");
  EXPECT_EQ(o.line,
            "HTTP return content that contains at least one prohibited keywords: fuck , IP: 10.0.0.7 -> GET "
            "www.example.com/index.html");

  const std::string binary("a\0fuck\0b", 8);
  o = Chunk("/data", binary, &sent);
  EXPECT_EQ(sent, std::string("a\0    \0b", 8)) << "the chunk's own length counts, not its first zero";

  const size_t lines = LogLines().size();
  // A chunk with nothing to replace passes unchanged.
  o = Chunk("/index.html", "clean text", &sent);
  EXPECT_EQ(o.verdict, kVerdictGoOn);
  EXPECT_EQ(sent, "clean text");
  EXPECT_EQ(LogLines().size(), lines) << "nothing replaced, nothing logged";
}

// Each chunk is searched on its own, so "fu" ending one chunk and "ck" starting the next both
// pass.
TEST_F(ResponseCheckTest, AWordSplitAcrossChunksIsNotFound) {
  SetDw("Response\\Content", "Flag", 1);
  Load();
  std::string sent;
  EXPECT_EQ(Chunk("/index.html", "...fu", &sent).verdict, kVerdictGoOn);
  EXPECT_EQ(Chunk("/index.html", "ck...", &sent).verdict, kVerdictGoOn);
}

}  // namespace
}  // namespace nb::test
