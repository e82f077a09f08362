// Cross-site scripting detection by reading the input the way a browser
// would, once for each place a page may echo it: as HTML text (tags and
// their attributes), after breaking out of a quoted attribute value, as a
// whole URL (a link or website field), and after breaking out of a quoted
// string inside a script. Each reading looks for what makes a browser run
// code (kXssRules in xss.cpp), not for keywords.
//
// Pure and allocation-free: fixed buffers, one linear pass a context, no
// recursion.
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::detect {

// Where the input is assumed to be echoed.
enum class HtmlContext : uint8_t {
  kText = 0,              // between tags
  kDoubleQuotedAttr = 1,  // inside attr="..."
  kSingleQuotedAttr = 2,  // inside attr='...'
  kUrl = 3,               // the whole value of an href or src
  kScriptSingle = 4,      // inside '...' in a script
  kScriptDouble = 5,      // inside "..." in a script
  kUnquotedAttr = 6,      // inside attr=... without quotes: a blank starts a new attribute
  kScript = 7,            // inside a script or a template literal, no quote to close
};

enum class XssRule : uint8_t {
  kNone = 0,
  kDangerousTag,     // <script>, <iframe>, ... (open or close)
  kEventHandler,     // on*= attribute
  kScriptUrl,        // javascript:/vbscript: URL, entities and blanks decoded
  kDataUrl,          // data: URL of a type that runs script
  kStyleScript,      // style attribute with expression() or a script URL
  kScriptBreakout,   // quote closed, operator, then a call: ';alert(1)//
  kScriptAccess,     // document.cookie, window['alert'], ${alert(1)}: script reaching the page
  kObfuscatedScript, // ![]+[] and the like: script written without letters
  kSpacedTag,        // <s c r i p t: a tag whose letters an application joins
  kXmlFetch,         // <xi:include href=...>, xsi:schemaLocation="... http://...": XML that fetches a URL
};

struct XssResult {
  bool detected = false;
  HtmlContext context = HtmlContext::kText;
  XssRule rule = XssRule::kNone;
  std::string_view name{};  // the rule's short name (static)
  std::string_view why{};   // why it is a rule (static)
  // The matched fragment: the tag name, the whole attribute, the URL value
  // or the breakout up to the call.
  uint32_t offset = 0;
  uint32_t length = 0;
};

XssResult DetectXss(std::string_view input);

}  // namespace nb::detect
