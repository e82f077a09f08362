// Proxy access and hot-linking, over policies loaded by the real loader from
// the default tree.
#include <string>
#include <vector>

#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using namespace nb::filter;

namespace {

// This fixture adds pending_ to the outcome of each run, recording whether the check queued a
// block page instead of writing one.
class HotlinkCheckTest : public CheckTest {
 protected:
  struct Outcome {
    int verdict;
    std::string line;  // the block-log line written, "" when none
  };
  // Runs `check` on a GET of `url` with the request variables `vars` added.
  Outcome Run(int (*check)(RequestContext*), FakeRequest& r, const std::string& url,
              const std::map<std::string, std::string>& vars = {}) {
    const size_t before = LogLines().size();
    RequestContext ctx = Ctx(r, "GET", url);
    for (const auto& [k, v] : vars) r.vars[k] = v;
    Outcome o{check(&ctx), ""};
    const std::vector<std::string> lines = LogLines();
    // A check writes at most one block line per call.
    EXPECT_LE(lines.size(), before + 1);
    if (lines.size() > before) o.line = lines.back();
    // A non-null pending_page means the page waits for the end of the request instead of being
    // written now.
    pending_ = ctx.pending_page != nullptr;
    return o;
  }
  // This is overwritten by every Run, so it always describes the latest check.
  bool pending_ = false;
};

TEST_F(HotlinkCheckTest, AnyForwardedForHeaderIsProxyAccess) {
  SetDw("ProxyBrowse", "Flag", 1);
  Load();
  const std::string line = "Proxy Access! IP: 10.0.0.7 -> GET www.example.com/index.html";
  struct Case {
    const char* forwarded;  // null: no header
    bool blocked;
  } cases[] = {{nullptr, false}, {"203.0.113.9", true}, {"unknown, 10.0.0.1", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded != nullptr ? c.forwarded : "(none)");
    FakeRequest r;
    std::map<std::string, std::string> vars;
    if (c.forwarded != nullptr) vars["HTTP_X_FORWARDED_FOR"] = c.forwarded;
    const Outcome o = Run(&CheckProxyAccess, r, "/index.html", vars);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? line : "");
    // The section closes the connection after its page (KeepConnection 0).
    EXPECT_EQ(r.written.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.blocked);
  }
}

TEST_F(HotlinkCheckTest, ProxyAccessSwitchedOffOrUnreadable) {
  Load();  // off by default
  FakeRequest off;
  // The check is off in the default tree, so even a forwarded address passes.
  EXPECT_EQ(Run(&CheckProxyAccess, off, "/", {{"HTTP_X_FORWARDED_FOR", "1.2.3.4"}}).verdict, kVerdictGoOn);

  SetDw("ProxyBrowse", "Flag", 1);
  Load();
  FakeRequest broken;
  broken.failing_var = "HTTP_X_FORWARDED_FOR";
  const Outcome o = Run(&CheckProxyAccess, broken, "/");
  EXPECT_EQ(o.verdict, kVerdictBlock);
  // A failed read of the header returns block without a log line.
  EXPECT_EQ(o.line, "") << "a read failure is not a proxy";
}

TEST_F(HotlinkCheckTest, ProtectedPathsNeedAFriendlyReferrer) {
  SetDw("HotlinkPolicy", "Flag", 1);
  SetMulti("HotlinkPolicy", "Hotlink_MB", {"/download/", "/media/"});
  SetMulti("HotlinkPolicy", "FriendSite_MB", {"http://www.friend.example", "https://partner.example/"});
  // The line has two blanks before "->" and ends with the requested path, which each case appends.
  const std::string blocked_line = "Hotlinking access! Hotlinking source: 10.0.0.7  -> GET www.example.com";
  struct Case {
    uint32_t allow_friends;
    const char* url;
    const char* referer;  // null: no Referer header
    bool blocked;
  } cases[] = {
      {1, "/download/a.zip", nullptr, true},
      {1, "/download/a.zip", "http://www.friend.example/page.html", false},
      {1, "/DOWNLOAD/a.zip", "HTTP://WWW.FRIEND.EXAMPLE/", false},
      {1, "/media/v.mp4", "https://partner.example/x", false},
      {1, "/download/a.zip", "http://evil.example/http://www.friend.example", true},
      {1, "/download/a.zip", "http://www.friend", true},
      {1, "/index.html", nullptr, false},
      {1, "/downloads.html", "http://evil.example/", false},
      {0, "/download/a.zip", "http://www.friend.example/page.html", true},
      {0, "/download/a.zip", "http://www.example.com/own.html", true},
      {0, "/download/a.zip", nullptr, true},
      {0, "/other/a.zip", nullptr, false},
  };
  // The value 2 matches no case, so the first case always loads. Later cases reload only when the
  // setting changes.
  uint32_t loaded_allow = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " from " + (c.referer != nullptr ? c.referer : "(none)") +
                 " friends " + std::to_string(c.allow_friends));
    if (c.allow_friends != loaded_allow) {
      SetDw("HotlinkPolicy", "AllowFriendSiteHotlink", c.allow_friends);
      Load();
      loaded_allow = c.allow_friends;
    }
    FakeRequest r;
    std::map<std::string, std::string> vars;
    if (c.referer != nullptr) vars["HTTP_REFERER"] = c.referer;
    const Outcome o = Run(&CheckHotlink, r, c.url, vars);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? blocked_line + c.url : "");
    // Kept connection by default: the page waits for the end of the request.
    EXPECT_EQ(pending_, c.blocked);
    // Nothing is written directly, because any block page is left pending.
    EXPECT_TRUE(r.written.empty());
  }
}

TEST_F(HotlinkCheckTest, UnreadableReferrerIsAnInternalError) {
  SetDw("HotlinkPolicy", "Flag", 1);
  SetDw("HotlinkPolicy", "AllowFriendSiteHotlink", 1);
  Load();
  FakeRequest r;
  r.failing_var = "HTTP_REFERER";
  const Outcome o = Run(&CheckHotlink, r, "/download/dl.asp?id=1");
  EXPECT_EQ(o.verdict, kVerdictBlock);
  EXPECT_EQ(o.line, "");
  FakeRequest outside;
  outside.failing_var = "HTTP_REFERER";
  // The referrer is not read for a path outside the protected list, so its read failure cannot
  // block there.
  EXPECT_EQ(Run(&CheckHotlink, outside, "/index.html").verdict, kVerdictGoOn) << "not read outside the list";
}

}  // namespace
}  // namespace nb::test
