// Cross-site scripting detector: a table of attacks (with the rule and the
// context each is caught in) and a table of benign look-alikes that must
// pass, plus the URL decoding and bounds.
#include "filter/detect/xss.h"

#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace nb::detect {
namespace {

struct Attack {
  const char* input;
  XssRule rule;
  HtmlContext context;
  const char* fragment;  // expected matched fragment, or nullptr for any
};

constexpr auto kTag = XssRule::kDangerousTag;
constexpr auto kEvent = XssRule::kEventHandler;
constexpr auto kJsUrl = XssRule::kScriptUrl;
constexpr auto kText = HtmlContext::kText;

const Attack kAttacks[] = {
    {"<script>alert(1)</script>", kTag, kText, "<script"},
    {"<ScRiPt src=//evil.example/x.js>", kTag, kText, nullptr},
    {"</script><script>alert(1)</script>", kTag, kText, "</script"},
    {"<scr<script>ipt>alert(1)</scr</script>ipt>", kTag, kText, "<script"},
    {"<iframe src=\"data:text/html;base64,PHNjcmlwdD4=\">", kTag, kText, nullptr},
    {"<x:script xmlns:x=\"http://www.w3.org/1999/xhtml\">alert(1)</x:script>", kTag, kText, nullptr},
    {"<object data=x.swf>", kTag, kText, nullptr},
    {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", kTag, kText, nullptr},
    {"<base href=//evil.example/>", kTag, kText, nullptr},
    // Event handlers, with the separators browsers accept.
    {"<img src=x onerror=alert(1)>", kEvent, kText, "onerror=alert(1)"},
    {"<svg/onload=alert(1)>", kEvent, kText, "onload=alert(1)"},
    {"<body onload=alert(1)>", kEvent, kText, nullptr},
    {"<details open ontoggle=alert(1)>", kEvent, kText, nullptr},
    {"<img src=\"x\" onerror=\"alert`1`\"", kEvent, kText, nullptr},
    {"<div\nonclick\n=\nalert(1)>", kEvent, kText, nullptr},
    {"<a onmouseover=go>x</a>", kEvent, kText, nullptr},
    // Script URLs with entity and blank tricks.
    {"<a href=\"javascript:alert(1)\">x</a>", kJsUrl, kText, "href=\"javascript:alert(1)"},
    {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", kJsUrl, kText, nullptr},
    {"<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=\"&#x6A&#x61vascript:alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=\"&#0000106avascript:alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=\"javascript&colon;alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=\" \t\x01javascript:alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=\"java\nscr\tipt:alert(1)\">", kJsUrl, kText, nullptr},
    {"<a href=JaVaScRiPt:alert(1)>", kJsUrl, kText, nullptr},
    {"<a href='vbscript:msgbox(1)'>", kJsUrl, kText, nullptr},
    {"<math><a xlink:href=\"javascript:alert(1)\">x</a></math>", kJsUrl, kText, nullptr},
    {"<form><button formaction=javascript:alert(1)>x</button></form>", kJsUrl, kText, nullptr},
    {"<a href=\"data:text/html,<script>alert(1)</script>\">x</a>", XssRule::kDataUrl, kText, nullptr},
    {"<embed src=\"data:image/svg+xml;base64,PHN2Zz4=\">", kTag, kText, nullptr},
    {"<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", XssRule::kDataUrl, kText, nullptr},
    {"<div style=\"width:expression(alert(1))\">", XssRule::kStyleScript, kText, nullptr},
    {"<div style=\"background:url(JavaScript:alert(1))\">", XssRule::kStyleScript, kText, nullptr},
    // Breaking out of an attribute value.
    {"\"><script>alert(1)</script>", kTag, kText, nullptr},
    {"\"><img src=x onerror=alert(1)>", kEvent, kText, nullptr},
    {"\" onmouseover=\"alert(1)", kEvent, HtmlContext::kDoubleQuotedAttr, "onmouseover=\"alert(1)"},
    {"' onfocus='alert(1)' autofocus='", kEvent, HtmlContext::kSingleQuotedAttr, nullptr},
    {"x\" autofocus onfocus=alert(1) y=\"", kEvent, HtmlContext::kDoubleQuotedAttr, nullptr},
    // The whole value as a URL.
    {"javascript:alert(document.cookie)", kJsUrl, HtmlContext::kUrl, nullptr},
    {" JaVaScRiPt:alert(1)", kJsUrl, HtmlContext::kUrl, nullptr},
    {"java&#x0A;script:alert(1)", kJsUrl, HtmlContext::kUrl, nullptr},
    {"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", XssRule::kDataUrl, HtmlContext::kUrl, nullptr},
    // Breaking out of a script string.
    {"';alert(1)//", XssRule::kScriptBreakout, HtmlContext::kScriptSingle, "';alert("},
    {"\\';alert(document.domain)//", XssRule::kScriptBreakout, HtmlContext::kScriptSingle, nullptr},
    {"\"-alert(1)-\"", XssRule::kScriptBreakout, HtmlContext::kScriptDouble, nullptr},
    {"'+window.alert`1`+'", XssRule::kScriptBreakout, HtmlContext::kScriptSingle, nullptr},
    {"');top['al'+'ert'](1)//", XssRule::kScriptBreakout, HtmlContext::kScriptSingle, nullptr},
    // Tags joined by an application that drops blanks; old engines' tags.
    {"$<f o r m", XssRule::kSpacedTag, kText, "<f o r m"},
    {"<s c r i p t>", XssRule::kSpacedTag, kText, nullptr},
    {"<v:vmlframe src=\"foo.com/sup.fml\"/>", kTag, kText, nullptr},
    {"<?import implementation =", kTag, kText, nullptr},
    // An unquoted attribute value ended by a blank.
    {"x onmouseover=alert(1)", kEvent, HtmlContext::kUnquotedAttr, "onmouseover=alert(1)"},
    {"x autofocus onfocus=alert`1`", kEvent, HtmlContext::kUnquotedAttr, nullptr},
    // Script reaching the page, with comments and brackets in between.
    {"document.cookie", XssRule::kScriptAccess, HtmlContext::kScript, "document.cookie"},
    {"document /*foo*/ . cookie", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    {"(document)[\"cookie\"]", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    {"window.location=941180", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    {"self[/*x*/\"alert\"](1)", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    {"Hello ${alert(1)}", XssRule::kScriptAccess, HtmlContext::kScript, "${alert("},
    {"(document/*foo*/)[\"cookie\"]", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    {"x {{constructor.constructor('alert(1)')()}} y", XssRule::kScriptAccess, HtmlContext::kScript,
     "{{constructor.constructor('alert(1)')()"},
    {"{{$eval('x')}}", XssRule::kScriptAccess, HtmlContext::kScript, nullptr},
    // A handler or formaction left for the page's own text to fill.
    {"\"onzoom=", kEvent, HtmlContext::kDoubleQuotedAttr, "onzoom="},
    {"'formaction=", kEvent, HtmlContext::kSingleQuotedAttr, nullptr},
    {"  onload= ", kEvent, HtmlContext::kUnquotedAttr, nullptr},
    // Blanks after '<', a namespace prefix.
    {"< x: script", kTag, kText, "< x: script"},
    {"< script>alert(1)", kTag, kText, nullptr},
    // XML that fetches a URL.
    {"<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"http://evil.example/x\"/></a>",
     XssRule::kXmlFetch, kText, "<xi:include"},
    {"<r xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
     "xsi:schemaLocation=\"http://a.b/ http://evil.example/r.xsd\">r</r>",
     XssRule::kXmlFetch, kText, nullptr},
    {"(![]+[])[+[]]", XssRule::kObfuscatedScript, HtmlContext::kScript, "![]"},
    {" !![]", XssRule::kObfuscatedScript, HtmlContext::kScript, nullptr},
};

// Decided to pass: formatting tags with harmless attributes (people write
// them in comments and profiles), comparisons and hearts, quotes in prose,
// images as data: URLs.
const char* const kBenign[] = {
    "<3",
    "I <3 you",
    "a < b and c > d",
    "a<b and c>d",
    "x <= 5 && y >= 3",
    "Price: $5 < $10",
    "I love <b>bold</b> text",
    "<i>italic</i> and <a href=\"https://example.com\">link</a>",
    "<img src=\"https://example.com/a.png\" alt=\"cat\">",
    "<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
    "<p class=\"note\">Hello</p>",
    "`<div class=\"x\">`",
    "O'Brien",
    "it's one=1 or two",
    "The \"onload\" event fires once",
    "Rock 'n' roll; play(loud)",
    "He said 'hi' - then left",
    "john@example.com",
    "https://example.com/page?x=1&y=2#top",
    "http://example.com/javascript/intro.html",
    "C:\\Users\\me\\file.txt",
    "Fish & chips &amp; peas",
    "data science",
    "javascript is fun",
    "1' or '1'='1",
    // Look-alikes of the later rules: spaced letters that spell nothing
    // dangerous, a form tag written normally, words after a blank that are
    // not handlers or have no code, prose about the page's objects,
    // template placeholders and arrays.
    "<b o l d> text",
    "<form action=\"/search\">",
    "a <f o o",
    "one=(1) two=2",
    "online = yes",
    "The document cookie policy",
    "Read the document. Cookies are optional",
    "a window [open] in the hall",
    "Hello ${name}, total ${order.total}",
    "const a = [];\nif (a.length) {}",
    "x = [1, 2] + [3]",
    // Look-alikes of the empty handler, the blanked tag, template
    // expressions and XML: a value that ends on "word=", "online=" inside
    // prose, comparisons with blanks, placeholders, an XML schema location
    // that names no URL and a namespace prefix on an ordinary element.
    "sort by size=",
    "I'm online= yes",
    "it's \"on=",
    "x < script length",
    "if a < b: script runs",
    "Hello {{user.name}}, you have {{count}} messages",
    "{{ price | currency }}",
    "<r xsi:schemaLocation=\"urn:example r.xsd\">r</r>",
    "<x:include>chapter 1</x:includes>",
    "",
};

TEST(DetectXss, CatchesEachAttack) {
  int caught = 0;
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.input);
    const std::string input(a.input);
    const XssResult r = DetectXss(input);
    EXPECT_TRUE(r.detected);
    if (!r.detected) continue;
    ++caught;
    EXPECT_EQ(r.rule, a.rule) << r.name;
    EXPECT_EQ(r.context, a.context);
    if (a.fragment != nullptr) {
      EXPECT_EQ(input.substr(r.offset, r.length), a.fragment);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, input.size());
    EXPECT_FALSE(r.name.empty());
    EXPECT_FALSE(r.why.empty());
  }
  std::printf("xss attacks caught: %d of %zu\n", caught, std::size(kAttacks));
}

TEST(DetectXss, PassesBenignLookAlikes) {
  int flagged = 0;
  for (const char* text : kBenign) {
    const XssResult r = DetectXss(text);
    EXPECT_FALSE(r.detected) << text << ": " << r.name;
    flagged += r.detected ? 1 : 0;
  }
  std::printf("xss benign flagged: %d of %zu\n", flagged, std::size(kBenign));
}

// Entities that are cut off, out of range or unknown decode to nothing
// that spells a scheme, and never read past the value.
TEST(DetectXss, EntityEdges) {
  EXPECT_FALSE(DetectXss("<a href=\"&#\">").detected);
  EXPECT_FALSE(DetectXss("<a href=\"&#x\">").detected);
  EXPECT_FALSE(DetectXss("<a href=\"&#99999999999999999999106;avascript:\">").detected);
  EXPECT_FALSE(DetectXss("<a href=\"&#x1006A;avascript:\">").detected);
  EXPECT_FALSE(DetectXss("<a href=\"&nosuch;javascript:\">").detected);
  EXPECT_FALSE(DetectXss("<a href=\"&").detected);
}

TEST(DetectXss, LongInputsStayBounded) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "<b x=\"1\">a</b> ";
  EXPECT_FALSE(DetectXss(many).detected);
  const XssResult far = DetectXss(many + "<svg onload=alert(1)>");
  ASSERT_TRUE(far.detected);
  EXPECT_EQ(far.offset, many.size() + 5);
  EXPECT_FALSE(DetectXss(std::string(100000, '<')).detected);
  EXPECT_FALSE(DetectXss("<a " + std::string(100000, '"')).detected);
  EXPECT_TRUE(DetectXss("<img src=x onerror=\"" + std::string(100000, '(')).detected);
}

}  // namespace
}  // namespace nb::detect
