// The default block pages: the system's reason lines and menu paths byte for
// byte, a complete response that fits the policy set's 2047 characters, and
// one declared encoding, UTF-8, for every page.
#include "policy/default_pages.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <string>

namespace nb::policy {
namespace {

// Converts with the C library's iconv; false when any byte does not convert.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out) {
  iconv_t cd = ::iconv_open(to, from);
  // iconv_open signals an unknown encoding name by returning (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes per input byte plus slack leaves room for any one-call conversion. UTF-8 to
  // UTF-8 keeps the length.
  std::string buf(in.size() * 4 + 16, '\0');
  // POSIX iconv takes a non-const char** for its input even though it only reads through it.
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = buf.data();
  size_t dst_left = buf.size();
  // iconv advances src and dst and counts down src_left and dst_left as it converts.
  size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  // -1 means an invalid or incomplete sequence. Input left over also counts as failure.
  if (r == static_cast<size_t>(-1) || src_left != 0) return false;
  // The bytes written are the buffer size minus the room still unused.
  out->assign(buf.data(), buf.size() - dst_left);
  return true;
}

TEST(DefaultPages, SpecsCoverEveryPageInOrder) {
  auto specs = DefaultPageSpecs();
  // Specs cover ids 1 through kPageCount - 1, one each in id order. kPageNone and kPageCount
  // itself have no page.
  ASSERT_EQ(specs.size(), static_cast<size_t>(kPageCount - 1));
  for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].id, i + 1);
  EXPECT_TRUE(DefaultPage(kPageNone).empty());
  EXPECT_TRUE(DefaultPage(kPageCount).empty());
}

struct ReasonCase {
  PageId id;
  const char* reason;
  const char* location;  // null = the page has no location line
};

TEST(DefaultPages, ReasonLinesAndLocations) {
  const ReasonCase cases[] = {
      {kPageCookies, "Your COOKIE contains illegal character(s);",
       "\"COOKIE\"-> \"COOKIE Content Filter\""},
      {kPageHotlink, "This site does not allow hotlinking;", "\"Anti-Hotlink\""},
      {kPageHttp, "Your HTTP request's header can not pass detection;",
       "\"HTTP-Header\"-> \"HTTP Request Method and Header Policy\""},
      {kPageIpAccessControl, "your IP is blacklisted or not be whitelisted;",
       "\"IP\"-> \"IP Access Control\""},
      {kPagePostContent, "Your POST request content contains illegal character(s);",
       "\"POST\"-> \"POST Request Content Filter\""},
      {kPagePostUrl, "This URL is not allowed POST request;",
       "\"POST\"-> \"URL that allowed POST request\""},
      {kPageProactiveIp,
       "IP behavior exceptions: your IP has been included in the provisional black list;",
       "\"Active Defence\"-> \"IP Access Behavior Monitors\""},
      {kPageProactiveUrl, "The page hits per second bigger than the policy maximum allows;",
       "\"Active defence\"-> \"URL Visit Limitation\""},
      {kPageProxyBrowse, "KTF policy prevents users from accessing the site through a proxy;",
       "\"Control\"->\"Deny Proxy Browse\""},
      {kPageResponseContent, "Discovery of illegal content in the page you request;",
       "\"Return Datas\"-> \"HTTP Response Content\""},
      {kPageResponseStatus,
       "The page you have requested may reveal sensitive information, such as 500,404,403 error "
       "occurred;",
       nullptr},
      {kPageAllowedFileType, "The file type you are requesting is not permitted;",
       "\"URL\"-> \"URL Request File Type\""},
      {kPageBindIpUrl, "Your IP is not allowed to access this directory;",
       "\"URL\"-> \"URL+IP Limit\""},
      {kPageBlackListUrl, "The path does not allow access to;", "\"URL\"-> \"URL blacklist\""},
      {kPageNonParaUrl, "Your non-parameter part of the URL contains illegal characters;",
       "\"URL\"-> \"Non-para URL\""},
      {kPageParaUrl, "Your parameter part of the URL contains illegal characters;",
       "\"URL\"-> \"Para URL\""},
      {kPageUrlLength,
       "The URL length you requested(Parameter Part or Non-parameter Part) is bigger than the "
       "policy maximum allows;",
       "\"URL\"-> \"URL length\""},
      {kPageIisNotReady, "Web firewall is not ready, please wait;", nullptr},
      {kPageIisBlockAll, "Web firewall is set to block all requests;", nullptr},
      {kPageIisInternalError,
       "KTF internal error,possible configuration,product file,or the product service damaged;",
       nullptr},
  };
  for (const ReasonCase& c : cases) {
    std::string page(DefaultPage(c.id));
    SCOPED_TRACE(page);
    // The reason must be item 1 and end right before a tag, so extra text after it fails the
    // match.
    EXPECT_NE(page.find(std::string("1. ") + c.reason + "<"), std::string::npos);
    for (const char* line : {"<title>Nimbrel Web Application Firewall Intercepts Tips</title>",
                             "Nimbrel Web Application Firewall Blocking Tips",
                             "Tips For Admin: You can customize this page.",
                             "The page occurs because:", "Technical support: "}) {
      EXPECT_NE(page.find(line), std::string::npos) << line;
    }
    if (c.location != nullptr) {
      EXPECT_NE(page.find(std::string("Policy Location: ") + c.location + "<"), std::string::npos);
    } else {
      EXPECT_EQ(page.find("Policy Location:"), std::string::npos);
    }
    // Only ids from kPageUrlLength through kPageBindIpUrl carry the two solution lines. Every
    // other page must have neither.
    bool url_policy = c.id >= kPageUrlLength && c.id <= kPageBindIpUrl;
    EXPECT_EQ(page.find("Solution 1:") != std::string::npos, url_policy);
    EXPECT_EQ(page.find("Solution 2:") != std::string::npos, url_policy);
  }
}

TEST(DefaultPages, PrivilegeAnswersAreExact) {
  // The privilege answers are bare fragments compared byte for byte, with no page around them.
  EXPECT_EQ(DefaultPage(kPageDynamicPrivilegeAdd),
            "<center>Your IP has been successfully add into dynamic privileged IP list.</center>");
  EXPECT_EQ(
      DefaultPage(kPageDynamicPrivilegeDel),
      "<center>Your IP has been successfully remove from dynamic privileged IP list.</center>");
}

// The head plus the page must fit the 2047 characters the policy set keeps,
// or the filter would send a cut page with a wrong Content-Length.
TEST(DefaultPages, CompleteResponsesFit) {
  for (const PageSpec& spec : DefaultPageSpecs()) {
    SCOPED_TRACE(std::string(spec.key));
    std::string_view page = DefaultPage(spec.id);
    ASSERT_FALSE(page.empty());
    char head[128];
    // kBlockResponseHead is a printf format that takes the page length as an int. Its printed
    // length plus the page is the full response.
    int n = std::snprintf(head, sizeof head, std::string(kBlockResponseHead).c_str(),
                          static_cast<int>(page.size()));
    ASSERT_GT(n, 0);
    size_t total = static_cast<size_t>(n) + page.size();
    // BlockResponseLength must give the same head-plus-page total.
    EXPECT_EQ(BlockResponseLength(page.size()), total);
    // The total must stay strictly below kMaxBlockResponse.
    EXPECT_LT(total, kMaxBlockResponse);
    // A NUL inside a page would end it early wherever it is handled as a C string.
    EXPECT_EQ(page.find('\0'), std::string_view::npos);
  }
}

// One encoding end to end: every page is UTF-8 (the code page the management
// protocol carries page text in, so a page a client reads and saves again
// keeps its bytes), and every whole page declares it.
TEST(DefaultPages, EveryPageIsUtf8AndSaysSo) {
  int chinese = 0;
  for (const PageSpec& spec : DefaultPageSpecs()) {
    SCOPED_TRACE(std::string(spec.key));
    const std::string_view page = DefaultPage(spec.id);
    std::string same;
    // UTF-8 to UTF-8 conversion fails on any invalid sequence, so success plus identical output
    // means the page is valid UTF-8.
    ASSERT_TRUE(Convert("UTF-8", "UTF-8", page, &same));
    EXPECT_EQ(same, page);
    bool has_high = false;
    for (unsigned char c : page) has_high = has_high || c >= 0x80;
    // Pages with any byte of 0x80 or above are counted; 825 expects three.
    chinese += has_high ? 1 : 0;
    EXPECT_EQ(page.find("gb2312"), std::string_view::npos);
    // A page that starts as a whole document must carry the UTF-8 meta declaration.
    if (page.starts_with("<html>")) {
      EXPECT_NE(page.find("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"),
                std::string_view::npos);
    } else {
      EXPECT_FALSE(has_high) << "a fragment without a head must stay ASCII";
    }
  }
  EXPECT_EQ(chinese, 3);  // IP\DynamicPriviledgeIP, PUT\Content, PUT\URL
  // The exact non-ASCII lines are checked, so a re-encoding that still passed the validity check
  // would fail here.
  EXPECT_NE(DefaultPage(kPageDynamicPrivilegeFull).find("动态特权IP列表已满，请稍后再试。"),
            std::string_view::npos);
  EXPECT_NE(DefaultPage(kPagePutContent).find("您的PUT请求内容包含非法字符，请求已被拦截。<br>\n"
                                              "Your PUT request content contains illegal character(s);"),
            std::string_view::npos);
  EXPECT_NE(DefaultPage(kPagePutUrl).find("此URL不允许PUT请求，请求已被拦截。<br>\n"
                                          "This URL is not allowed PUT request;"),
            std::string_view::npos);
}

}  // namespace
}  // namespace nb::policy
