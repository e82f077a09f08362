/*
 * Holds the built-in block and notice pages, one PageSpec per PageId, and renders them into HTML
 * text on first use. Fixed-style specs carry their finished page. BuildPage assembles the other
 * styles from a shared head, the reason, a style-specific paragraph and an optional policy
 * location. BuiltPages renders the whole table once into a static array, and DefaultPage indexes
 * it by id minus one, which the compile-time order check keeps valid. BlockResponseLength sizes a
 * response made of kBlockResponseHead, the page length's digits and the page.
 */
#include "policy/default_pages.h"

#include <array>
#include <cstdio>
#include <string>

namespace nb::policy {
namespace {

// Every page is UTF-8 and says so: the management protocol carries page
// text as this platform's 8-bit code page (UTF-8), so a page read by a client
// and saved again keeps its bytes. The English pages are ASCII.
#define NB_UTF8_HEAD                                                                  \
  "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">" \
  "<title>Nimbrel Web Application Firewall Intercepts Tips</title></head>\n"

// Fixed pages are returned exactly as written, so this one includes the head itself; the add and
// remove notices below carry only a bare center element.
constexpr std::string_view kDynamicPrivilegeFull =
    NB_UTF8_HEAD "<body><center>动态特权IP列表已满，请稍后再试。</center></body></html>\n";

// The non-ASCII bytes in these literals must stay UTF-8 to match the charset the head declares.
constexpr std::string_view kPutContent =
    NB_UTF8_HEAD
    "<body><center>您的PUT请求内容包含非法字符，请求已被拦截。<br>\n"
    "Your PUT request content contains illegal character(s);</center></body></html>\n";

constexpr std::string_view kPutUrl =
    NB_UTF8_HEAD
    "<body><center>此URL不允许PUT请求，请求已被拦截。<br>\n"
    "This URL is not allowed PUT request;</center></body></html>\n";

// In PageId order; DefaultPageSpecs() relies on it (checked below).
constexpr std::array<PageSpec, kPageCount - 1> kPages = {{
    {kPageProxyBrowse,
     kPageStyleBlock,
     "ProxyBrowse",
     "KTF policy prevents users from accessing the site through a proxy;",
     "\"Control\"->\"Deny Proxy Browse\"",
     {}},
    {kPageIpAccessControl,
     kPageStyleBlock,
     "IP\\IPAccessControl",
     "your IP is blacklisted or not be whitelisted;",
     "\"IP\"-> \"IP Access Control\"",
     {}},
    {kPageDynamicPrivilegeFull,
     kPageStyleFixed,
     "IP\\DynamicPriviledgeIP",
     {},
     {},
     kDynamicPrivilegeFull},
    {kPageDynamicPrivilegeAdd,
     kPageStyleFixed,
     "IP\\DynamicPriviledgeIP\\Add",
     {},
     {},
     "<center>Your IP has been successfully add into dynamic privileged IP list.</center>"},
    {kPageDynamicPrivilegeDel,
     kPageStyleFixed,
     "IP\\DynamicPriviledgeIP\\DEL",
     {},
     {},
     "<center>Your IP has been successfully remove from dynamic privileged IP list.</center>"},
    {kPageProactiveIp,
     kPageStyleBlock,
     "ProactiveDefence\\IP",
     "IP behavior exceptions: your IP has been included in the provisional black list;",
     "\"Active Defence\"-> \"IP Access Behavior Monitors\"",
     {}},
    {kPageProactiveUrl,
     kPageStyleBlock,
     "ProactiveDefence\\URL",
     "The page hits per second bigger than the policy maximum allows;",
     "\"Active defence\"-> \"URL Visit Limitation\"",
     {}},
    {kPageHotlink,
     kPageStyleBlock,
     "HotlinkPolicy",
     "This site does not allow hotlinking;",
     "\"Anti-Hotlink\"",
     {}},
    {kPageHttp,
     kPageStyleBlock,
     "HTTP",
     "Your HTTP request's header can not pass detection;",
     "\"HTTP-Header\"-> \"HTTP Request Method and Header Policy\"",
     {}},
    {kPageUrlLength,
     kPageStyleUrlBlock,
     "URL\\URLLength",
     "The URL length you requested(Parameter Part or Non-parameter Part) is bigger than the "
     "policy maximum allows;",
     "\"URL\"-> \"URL length\"",
     {}},
    {kPageAllowedFileType,
     kPageStyleUrlBlock,
     "URL\\AllowedFileType",
     "The file type you are requesting is not permitted;",
     "\"URL\"-> \"URL Request File Type\"",
     {}},
    {kPageNonParaUrl,
     kPageStyleUrlBlock,
     "URL\\NonParaURL",
     "Your non-parameter part of the URL contains illegal characters;",
     "\"URL\"-> \"Non-para URL\"",
     {}},
    {kPageParaUrl,
     kPageStyleUrlBlock,
     "URL\\ParaURL",
     "Your parameter part of the URL contains illegal characters;",
     "\"URL\"-> \"Para URL\"",
     {}},
    {kPageBlackListUrl,
     kPageStyleUrlBlock,
     "URL\\BlackListURL",
     "The path does not allow access to;",
     "\"URL\"-> \"URL blacklist\"",
     {}},
    {kPageBindIpUrl,
     kPageStyleUrlBlock,
     "URL\\BindIPURL",
     "Your IP is not allowed to access this directory;",
     "\"URL\"-> \"URL+IP Limit\"",
     {}},
    {kPagePostContent,
     kPageStyleBlock,
     "POST\\Content",
     "Your POST request content contains illegal character(s);",
     "\"POST\"-> \"POST Request Content Filter\"",
     {}},
    {kPagePutContent, kPageStyleFixed, "PUT\\Content", {}, {}, kPutContent},
    {kPagePostUrl,
     kPageStyleBlock,
     "POST\\URL",
     "This URL is not allowed POST request;",
     "\"POST\"-> \"URL that allowed POST request\"",
     {}},
    {kPagePutUrl, kPageStyleFixed, "PUT\\URL", {}, {}, kPutUrl},
    {kPageCookies,
     kPageStyleBlock,
     "COOKIES",
     "Your COOKIE contains illegal character(s);",
     "\"COOKIE\"-> \"COOKIE Content Filter\"",
     {}},
    {kPageResponseStatus,
     kPageStyleBlock,
     "Response\\Status",
     "The page you have requested may reveal sensitive information, such as 500,404,403 error "
     "occurred;",
     {},
     {}},
    {kPageResponseContent,
     kPageStyleBlock,
     "Response\\Content",
     "Discovery of illegal content in the page you request;",
     "\"Return Datas\"-> \"HTTP Response Content\"",
     {}},
    {kPageIisNotReady,
     kPageStyleIisData,
     "NMB_IISDATA_4",
     "Web firewall is not ready, please wait;",
     {},
     {}},
    {kPageIisBlockAll,
     kPageStyleIisData,
     "NMB_IISDATA_6",
     "Web firewall is set to block all requests;",
     {},
     {}},
    {kPageIisInternalError,
     kPageStyleIisData,
     "NMB_IISDATA_7",
     "KTF internal error,possible configuration,product file,or the product service damaged;",
     {},
     {}},
    {kPageAttackDetection,
     kPageStyleBlock,
     "AttackDetection",
     "Your request carries an attack on the web application (SQL injection, cross-site scripting or the like);",
     "\"Control\"-> \"Attack Detection\"",
     {}},
}};

// Entry i must carry id i + 1. With kPageCount - 1 entries this means ids 1 up to kPageCount - 1
// each appear once, which lets DefaultPage index by id - 1. A new page needs its PageId placed at
// the matching position here.
consteval bool PagesInIdOrder() {
  for (size_t i = 0; i < kPages.size(); ++i) {
    if (kPages[i].id != i + 1) return false;
  }
  return true;
}
static_assert(PagesInIdOrder(), "kPages must list every PageId once, in order");

std::string BuildPage(const PageSpec& spec) {
  // The fixed text is returned verbatim with no head added, so a fixed page that needs the charset
  // declaration must contain it.
  if (spec.style == kPageStyleFixed) return std::string(spec.fixed_text);
  std::string page;
  // Reserving up front avoids repeated regrowth while the pieces are appended.
  page.reserve(1024);
  page += NB_UTF8_HEAD;
  page += "<body>\n<h2>Nimbrel Web Application Firewall Blocking Tips</h2>\n";
  page += "<p>Tips For Admin: You can customize this page.</p>\n";
  page += "<h3>The page occurs because:</h3>\n";
  page += "<p>1. ";
  page += spec.reason;
  page += "</p>\n";
  // IIS-data pages describe requests that were never inspected, so they get this sentence instead
  // of the blocking-log one.
  if (spec.style == kPageStyleIisData) {
    page += "<p>The request was not inspected; please try again later.</p>\n";
  } else {
    page +=
        "<p>This interception has been recorded in the blocking log of the web application "
        "firewall on this server.</p>\n";
  }
  // Only the URL-block style adds the two solution paragraphs; the plain block and IIS-data styles
  // add neither.
  if (spec.style == kPageStyleUrlBlock) {
    page +=
        "<p>Solution 1: Check the address you requested, correct it and request it again.</p>\n";
    page +=
        "<p>Solution 2: If the address is correct, ask the site administrator to review the "
        "URL policy.</p>\n";
  }
  // The Response\Status page and the three IIS-data pages have no location, so this paragraph is
  // left out for them.
  if (!spec.location.empty()) {
    page += "<p>Policy Location: ";
    page += spec.location;
    page += "</p>\n";
  }
  // Every non-fixed page ends with the support link and the closing tags.
  page +=
      "<p>Technical support: <a href=\"mailto:support@nimbrel.example\">"
      "Nimbrel Web Application Firewall support</a></p>\n";
  page += "</body></html>\n";
  return page;
}

#undef NB_UTF8_HEAD

const std::array<std::string, kPageCount - 1>& BuiltPages() {
  // Rendered once on first call with thread-safe static initialization. The strings live until the
  // program ends, so the views DefaultPage hands out stay valid.
  static const std::array<std::string, kPageCount - 1> pages = [] {
    std::array<std::string, kPageCount - 1> out;
    for (size_t i = 0; i < kPages.size(); ++i) out[i] = BuildPage(kPages[i]);
    return out;
  }();
  return pages;
}

}  // namespace

std::span<const PageSpec> DefaultPageSpecs() {
  // The span covers the constexpr table in id order, so entry i describes id i + 1.
  return kPages;
}

std::string_view DefaultPage(PageId id) {
  // kPageNone and any id at or above kPageCount yield an empty view rather than an out-of-range
  // index.
  if (id == kPageNone || id >= kPageCount) return {};
  // Example: kPageProxyBrowse is the first entry, so id 1 maps to index 0.
  return BuiltPages()[id - 1];
}

size_t BlockResponseLength(size_t page_len) {
  char digits[24];
  // snprintf returns the digit count, e.g. 4 for 1500; a negative error result is counted as 0.
  int n = std::snprintf(digits, sizeof digits, "%zu", page_len);
  // The total is the head's size less 2, plus the digits, plus the page. For example, a 1500-byte
  // page gives the head size + 1502.
  return kBlockResponseHead.size() - 2 + static_cast<size_t>(n > 0 ? n : 0) + page_len;
}

}  // namespace nb::policy
