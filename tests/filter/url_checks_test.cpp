// The URL group (black list, privilege URL, lengths, path and query keywords,
// encoded-character classes, file type) and the bind-IP URL list, over
// policies loaded by the real loader from the default tree.
#include <chrono>
#include <string>
#include <vector>

#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using policy::kActionLogOnly;
using policy::kBindIpPerEntryMax;
using policy::kBlackListUrlMax;
using policy::kNotReadyDrop;
using policy::kNotReadyPass;

using namespace nb::filter;

namespace {

// Fixture for the URL checks: each Run builds a GET context with the fixture's Ctx, calls one
// check, and returns the verdict together with whatever log line that call alone wrote.
class UrlCheckTest : public CheckTest {
 protected:
  struct Outcome {
    int verdict;
    std::string line;  // the last block-log line, "" when none was written
  };
  // The log is counted before the check, so the line returned is only one written by this call,
  // never one left by an earlier Run in the same test; several new lines yield only the last.
  Outcome Run(int (*check)(RequestContext*), const std::string& raw_url, const std::string& ip = "10.0.0.7") {
    const size_t before = LogLines().size();
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", raw_url, ip);
    Outcome o{check(&ctx), ""};
    const std::vector<std::string> lines = LogLines();
    if (lines.size() > before) o.line = lines.back();
    // A block that wrote no line is not held to these expectations.
    if (o.verdict == kVerdictBlock && !o.line.empty()) {
      // Every URL section keeps the connection by default: the page waits for
      // the end of the request and the application is told not to run.
      EXPECT_NE(ctx.pending_page, nullptr);
      EXPECT_EQ(r.added_headers.size(), 1u);
    }
    return o;
  }
  static std::string Line(const std::string& reason, const std::string& url, const std::string& ip = "10.0.0.7") {
    return reason + " IP: " + ip + " -> GET www.example.com" + url;
  }
  static std::string KeywordLine(const std::string& reason, const std::string& keyword, const std::string& url) {
    return reason + " " + keyword + " , IP: 10.0.0.7 -> GET www.example.com" + url;
  }
};

// Each limit blocks at its own value: a 255-character path passes and 256 blocks; a 767-character
// query passes and 768 blocks.
TEST_F(UrlCheckTest, LengthLimitsAdmitOneLessThanTheLimit) {
  Load();  // defaults: 1024 whole, 256 path, 768 query
  // 1 slash plus 254 letters is 255 characters.
  const std::string path255 = "/" + std::string(254, 'p');
  struct Case {
    std::string url;
    const char* reason;
  } cases[] = {
      {path255, nullptr},
      {path255 + "p", "The length of URL Non-parametric part over limit!"},
      {"/?" + std::string(767, 'q'), nullptr},
      {"/?" + std::string(768, 'q'), "The length of URL parametric part over limit!"},
      {path255 + "?" + std::string(767, 'q'), nullptr},  // 1023 in all
      {path255 + "?" + std::string(768, 'q'), "URL total length over limit!"},  // the whole comes first
  };
  // In the last case the query alone (768) is also over its limit, yet the logged reason is the
  // whole length (1024), so the whole is checked before the query.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.url.size()) + " characters");
    const Outcome o = Run(&CheckUrlGroup, c.url);
    if (c.reason == nullptr) {
      EXPECT_EQ(o.verdict, kVerdictGoOn);
      EXPECT_EQ(o.line, "");
    } else {
      EXPECT_EQ(o.verdict, kVerdictBlock);
      EXPECT_EQ(o.line, Line(c.reason, c.url));
    }
  }
}

// Turning off the whole and query limits leaves the path limit working: a 5000-character query
// passes while a 301-character path still blocks.
TEST_F(UrlCheckTest, LengthSwitchesAreIndependent) {
  SetDw("URL\\URLLength", "RestrictURLLength", 0);
  SetDw("URL\\URLLength", "RestrictURLParaLength", 0);
  Load();
  EXPECT_EQ(Run(&CheckUrlGroup, "/?" + std::string(5000, 'q')).verdict, kVerdictGoOn);
  EXPECT_EQ(Run(&CheckUrlGroup, "/" + std::string(300, 'p')).verdict, kVerdictBlock);
}

// Entries match from the start of the path, ignoring case: "/x/database/" passes though it
// contains one, and "/db" passes while "/DB/a" blocks, so the entry's trailing slash must be
// present.
TEST_F(UrlCheckTest, BlackListIsACaseInsensitivePrefix) {
  SetDw("URL\\BlackListURL", "Flag", 1);
  Load();
  struct Case {
    const char* url;
    bool blocked;
  } cases[] = {
      {"/DataBase/x.mdb", true}, {"/database/", true}, {"/DB/a", true},
      {"/databases", false},     {"/db", false},       {"/x/database/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? Line("Blacklist URL !", c.url) : "");
  }
}

// The privilege URL skips length, keywords and file type, but the black list is still checked for
// URLs under it; "/other.axd" is not covered and its file type blocks.
TEST_F(UrlCheckTest, PrivilegeUrlExemptsFromTheRestOfTheGroupButNotTheBlackList) {
  SetDw("URL\\AllowedFileType", "Flag", 1);
  SetDw("URL\\BlackListURL", "Flag", 1);
  SetMulti("URL\\BlackListURL", "BlackListURL_MB", {"/webresource.axd/secret"});
  Load();
  // Each of these would block alone: a query over 768 characters, "'", "union", ";" and an encoded
  // letter.
  const std::string exempt = "/webresource.AXD?d=" + std::string(2000, 'x') + "'union;select%41";
  EXPECT_EQ(Run(&CheckUrlGroup, exempt).verdict, kVerdictGoOn) << "length, keywords and file type skipped";
  EXPECT_EQ(Run(&CheckUrlGroup, "/WebResource.axd/secret").verdict, kVerdictBlock);
  EXPECT_EQ(Run(&CheckUrlGroup, "/other.axd?d=1").verdict, kVerdictBlock) << "not exempt: file type";

  // With the switch off, the same path's "'" is caught by the query keywords.
  SetDw("URL\\PriviledgeURL", "PriviledgeURL", 0);
  Load();
  EXPECT_EQ(Run(&CheckUrlGroup, "/WebResource.axd?d='").verdict, kVerdictBlock) << "switched off";
}

// The logged keyword is the list entry, not the text found: "/x.ASP/y" logs ".asp/", so path
// keywords ignore case.
TEST_F(UrlCheckTest, PathKeywords) {
  Load();  // ";", ".asp/", ".asa/", ".cer/", ".cdx/", "*~", "*/", "?/", "/.", ":", "$", "~"
  struct Case {
    const char* url;
    const char* keyword;
  } cases[] = {
      {"/a;b.htm", ";"},     {"/x.ASP/y", ".asp/"}, {"/a/.git/config", "/."},
      {"/a~b", "~"},         {"/index.html", nullptr}, {"/a:b", ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    if (c.keyword == nullptr) {
      EXPECT_EQ(o.verdict, kVerdictGoOn);
      continue;
    }
    EXPECT_EQ(o.verdict, kVerdictBlock);
    EXPECT_EQ(o.line, KeywordLine("Non-parametric part of the URL contains a banned keyword:", c.keyword, c.url));
  }
}

// The entry "select[^-_=a-zA-Z]" is a pattern and is logged as written; "select*from" matches
// because "*" follows, while "selected" does not because a letter follows.
TEST_F(UrlCheckTest, QueryInterceptKeywords) {
  Load();  // black-keyword mode with the base list
  struct Case {
    const char* url;
    const char* keyword;
  } cases[] = {
      {"/a.asp?id=1' or 1=1", "'"},
      {"/a.asp?id=1 UNION SELECT 1", "union"},
      {"/a.asp?id=1&x=select*from", "select[^-_=a-zA-Z]"},
      {"/a.asp?id=12&name=abc", nullptr},
      {"/a.asp?selected=1&fromage=2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    if (c.keyword == nullptr) {
      EXPECT_EQ(o.verdict, kVerdictGoOn);
      continue;
    }
    EXPECT_EQ(o.verdict, kVerdictBlock);
    EXPECT_EQ(o.line, KeywordLine("Parametric part of the URL contains a banned keyword:", c.keyword, c.url));
  }
}

// With the intercept list off only the encoded-character classes remain: an escape of a letter or
// digit blocks, "%2F" passes, a malformed "%G1" blocks, and the shown text runs from the escape to
// the end of the query.
TEST_F(UrlCheckTest, EncodedLettersAndDigitsInBlackKeywordMode) {
  SetDw("URL\\ParaURL\\BlackKW", "Intercept_KW_Flag", 0);
  Load();
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"/s?q=%41", "%41"}, {"/s?q=%u0041&r=1", "%u0041&r=1"}, {"/s?q=%2F", nullptr}, {"/s?q=%G1", "%G1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    if (c.shown == nullptr) {
      EXPECT_EQ(o.verdict, kVerdictGoOn);
      continue;
    }
    EXPECT_EQ(o.verdict, kVerdictBlock);
    EXPECT_EQ(o.line, KeywordLine("Parametric part of the URL contains a banned keyword:", c.shown, c.url));
  }
}

// Flag 3 turns on the white-keyword mode; a query passes only if what remains after permit
// expressions erase their matches fits the allowed classes, and the shown text starts at the first
// character outside them.
TEST_F(UrlCheckTest, WhiteKeywordModeWithItsDefaults) {
  SetDw("URL\\ParaURL", "Flag", 3);
  Load();
  struct Case {
    const char* url;
    bool blocked;
    const char* shown;
  } cases[] = {
      {"/p?a=1&b=x-y", false, nullptr},
      {"/p?a=1;b=2", true, ";"},  // the intercept list sees it first
      {"/p?a=1&Referer=http://www.example.com/x?y", false, nullptr},  // erased by the permit expression
      {"/p?a=1 b", true, " b"},   // outside the allowed classes
      {"/p?name=%E4%B8%AD", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    if (c.blocked) {
      EXPECT_EQ(o.line, KeywordLine("Parametric part of the URL contains a banned keyword:", c.shown, c.url));
    }
  }
}

// Only the extension of the last path segment counts: the query and a dot in an earlier segment
// are ignored, an empty last segment passes, and an empty extension ("/a.") or the last of two
// ("bak") blocks.
TEST_F(UrlCheckTest, FileTypeByTheLastSegment) {
  SetDw("URL\\AllowedFileType", "Flag", 1);
  SetDw("URL\\NonParaURL", "Flag", 0);  // "/." would catch the dot file first
  Load();
  struct Case {
    const char* url;
    bool blocked;
  } cases[] = {
      {"/news/", false},      {"/a.ASPX", false},     {"/a.htm?x=1.exe", false}, {"/a.exe", true},
      {"/a.b/c", false},      {"/.htaccess", true},   {"/a.", true},             {"/a.html.bak", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome o = Run(&CheckUrlGroup, c.url);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? Line("URL illegal request file type!", c.url) : "");
  }
}

// A log-only member writes its line and lets the group continue, so the file-type member still
// runs and blocks, leaving two lines in that order.
TEST_F(UrlCheckTest, LogOnlyMemberLetsTheGroupGoOn) {
  SetDw("URL\\NonParaURL", "Action", kActionLogOnly);
  SetDw("URL\\AllowedFileType", "Flag", 1);
  Load();
  const Outcome o = Run(&CheckUrlGroup, "/a;b.exe");
  EXPECT_EQ(o.verdict, kVerdictBlock) << "the file type still blocks";
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind at position 0 tests that the line starts with this prefix.
  EXPECT_EQ(lines[0].rfind("Non-parametric part", 0), 0u);
  EXPECT_EQ(lines[1], Line("URL illegal request file type!", "/a;b.exe"));
}

TEST_F(UrlCheckTest, BindIpUrl) {
  SetDw("URL\\BindIPURL", "Flag", 1);
  SetMulti("URL\\BindIPURL", "BindIPURL_MB",
           {"192.168.6.*,|/manage/", "10.0.0.1-10.0.0.9,127.0.0.1,|/range/", "64.64.*,|/database/"});
  Load();
  struct Case {
    const char* ip;
    const char* url;
    bool blocked;
  } cases[] = {
      {"192.168.6.5", "/manage/index.asp", false}, {"10.0.0.1", "/MANAGE/index.asp", true},
      {"10.0.0.1", "/other/", false},              {"10.0.0.5", "/range/x", false},
      {"10.0.0.9", "/range/x", false},             {"10.0.0.10", "/range/x", true},
      {"127.0.0.1", "/range/x", false},            {"64.64.1.1", "/database/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.url);
    const Outcome o = Run(&CheckBindIpUrl, c.url, c.ip);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? Line("The URL is restrict by IP address!", c.url, c.ip) : "");
  }
}

// Counts above their maxima and an unknown query mode flag make the checks block.
TEST_F(UrlCheckTest, DamagedListsGetInternalError) {
  SetDw("URL\\BindIPURL", "Flag", 1);
  SetDw("URL\\BlackListURL", "Flag", 1);
  Load();
  rec_->bind_ip_url.entries[0].pattern_count = kBindIpPerEntryMax + 1;
  EXPECT_EQ(Run(&CheckBindIpUrl, "/admin/x").verdict, kVerdictBlock);
  rec_->url.black_list_url.urls.count = kBlackListUrlMax + 1;
  EXPECT_EQ(Run(&CheckUrlGroup, "/x").verdict, kVerdictBlock);
  // The black list is emptied first so the next block comes from the flag alone.
  rec_->url.black_list_url.urls.count = 0;
  rec_->url.para_url.hdr.flag = 5;
  EXPECT_EQ(Run(&CheckUrlGroup, "/x?a=1").verdict, kVerdictBlock);
  EXPECT_EQ(Run(&CheckUrlGroup, "/x").verdict, kVerdictGoOn) << "an empty query is not looked at";
}

// With the length limits off, 8192 repetitions of a harmless item are scanned both to a pass and
// to a block on one escape at the very end, all within two seconds.
TEST_F(UrlCheckTest, HostileInputIsJudgedNotCrashedOn) {
  SetDw("URL\\URLLength", "Flag", 0);
  SetDw("URL\\AllowedFileType", "Flag", 1);
  Load();
  std::string big = "/s?";
  for (int i = 0; i < 64 * 1024 / 8; ++i) big += "ab=cd&e";  // 64 KB of harmless items
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(&CheckUrlGroup, big).verdict, kVerdictGoOn);
  EXPECT_EQ(Run(&CheckUrlGroup, big + "%27").verdict, kVerdictBlock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Every byte from 1 to 255 except "?", so all of it is path and none is query.
  std::string binary = "/a";
  for (int c = 1; c < 256; ++c) {
    if (c != '?') binary.push_back(static_cast<char>(c));
  }
  const Outcome o = Run(&CheckUrlGroup, binary);
  EXPECT_EQ(o.verdict, kVerdictBlock);  // ";" among the bytes
  EXPECT_NE(o.line.find("banned keyword:"), std::string::npos);
}

// When the URL group is not loaded, the not-ready mode alone decides: drop blocks even "/", and
// pass lets "/a;b" through although ";" is a path keyword.
TEST_F(UrlCheckTest, GroupNotLoadedFollowsNotReadyMode) {
  Load();
  rec_->url.loaded = 0;
  Module().not_ready_mode = kNotReadyDrop;
  EXPECT_EQ(Run(&CheckUrlGroup, "/").verdict, kVerdictBlock);
  Module().not_ready_mode = kNotReadyPass;
  EXPECT_EQ(Run(&CheckUrlGroup, "/a;b").verdict, kVerdictGoOn);
}

}  // namespace
}  // namespace nb::test
