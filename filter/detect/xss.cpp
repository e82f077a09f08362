// Cross-site scripting detection: an HTML tag and attribute reader, a URL
// scheme reader that decodes entities and drops the blanks browsers drop,
// and a script-string breakout reader. What they judge lives in the tables
// below.
#include "filter/detect/xss.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace nb::detect {
namespace {

struct RuleInfo {
  XssRule rule;
  std::string_view name;
  std::string_view why;
};

constexpr std::array kXssRules = {
    RuleInfo{XssRule::kDangerousTag, "dangerous-tag",
             "a tag that runs script or loads active content by itself (kDangerousTags)"},
    RuleInfo{XssRule::kEventHandler, "event-handler",
             "an on* attribute: its value is script the browser runs on that event"},
    RuleInfo{XssRule::kScriptUrl, "script-url",
             "a javascript:/vbscript: URL runs script when followed or loaded"},
    RuleInfo{XssRule::kDataUrl, "data-url",
             "a data: URL whose type is a document or script, loaded as a page of its own"},
    RuleInfo{XssRule::kStyleScript, "style-script",
             "a style attribute with expression(), behavior or a script URL (old engines run it)"},
    RuleInfo{XssRule::kScriptBreakout, "script-breakout",
             "a script string closed, an operator, then a function call: ';alert(1)//"},
    RuleInfo{XssRule::kScriptAccess, "script-access",
             "script that reads or writes the page: document.cookie, window['alert'], ${alert(1)}"},
    RuleInfo{XssRule::kObfuscatedScript, "obfuscated-script",
             "script spelled with brackets and operators only (![]+[]), which no text needs"},
    RuleInfo{XssRule::kSpacedTag, "spaced-tag",
             "a dangerous tag written letter by letter (<s c r i p t), joined by an application that drops blanks"},
    RuleInfo{XssRule::kXmlFetch, "xml-fetch",
             "XML markup that makes its parser fetch a URL: an XInclude element, a schema location"},
};

// Tags flagged whatever their attributes. Formatting tags (<b>, <i>, <p>,
// <a>, <img>) are not: people write them in comments and profiles, and
// they only become dangerous through the attributes checked below.
constexpr std::string_view kDangerousTags[] = {
    "script",    // runs its content or its src
    "iframe",    // loads any document, srcdoc holds a whole page
    "frame",     // same, in a frameset
    "frameset",  // replaces the page's body with frames
    "object",    // plugins and documents of any type
    "embed",     // plugins
    "applet",    // Java applets
    "base",      // redirects every relative URL of the page
    "meta",      // http-equiv refresh to a script URL, or a new charset
    "link",      // stylesheets and imports from elsewhere
    "style",     // CSS that reads the page (selectors) or runs expression()
    "vmlframe",  // VML (<v:vmlframe src=...>): loads a document in old engines
    "form",      // only when spelled out letter by letter (kSpacedOnly): a form
                 // posts wherever its action says, a phishing overlay
};
// Tags above that are flagged only when spelled letter by letter: written
// normally they are ordinary markup.
constexpr std::string_view kSpacedOnly[] = {"form"};

// URL schemes that run script. Compared after entity decoding, lowercased,
// leading blanks and controls dropped and tabs and line breaks removed, as
// browsers do.
constexpr std::string_view kScriptSchemes[] = {"javascript:", "vbscript:", "livescript:"};

// data: URL types that are documents or scripts; data:image/png and the
// like are plain images and pass.
constexpr std::string_view kActiveDataTypes[] = {
    "data:text/html", "data:image/svg", "data:application/xhtml", "data:text/xml",
    "data:application/xml", "data:text/javascript", "data:application/javascript",
    "data:application/x-shockwave"};

// Named entities that can spell out a scheme; the rest decode to nothing
// we look for and stay as written.
struct Entity {
  std::string_view name;
  char ch;
};
constexpr Entity kEntities[] = {
    {"colon", ':'}, {"tab", '\t'},  {"newline", '\n'}, {"lpar", '('}, {"rpar", ')'},
    {"sol", '/'},   {"period", '.'}, {"lt", '<'},      {"gt", '>'},   {"amp", '&'},
    {"quot", '"'},  {"apos", '\''},  {"plus", '+'},    {"semi", ';'}, {"comma", ','}};

constexpr size_t kDecoded = 32;  // longest prefix any table above needs

RuleInfo Info(XssRule rule) {
  for (const RuleInfo& r : kXssRules) {
    if (r.rule == rule) return r;
  }
  return {XssRule::kNone, {}, {}};
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes one character reference at value[*i] (which is '&'); returns the
// character, or -1 (and leaves *i) when it is not one we decode.
int DecodeEntity(std::string_view value, size_t* i) {
  size_t j = *i + 1;
  if (j < value.size() && value[j] == '#') {
    ++j;
    const bool hex = j < value.size() && (value[j] == 'x' || value[j] == 'X');
    if (hex) ++j;
    uint32_t code = 0;
    size_t digits = 0;
    for (; j < value.size(); ++j, ++digits) {
      const unsigned char c = Lower(static_cast<unsigned char>(value[j]));
      uint32_t d;
      if (IsDigit(c)) {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        break;
      }
      // Leading zeros are allowed without limit (&#0000106;); the value is
      // capped so it cannot wrap into ASCII.
      code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + d;
    }
    if (digits == 0) return -1;
    if (j < value.size() && value[j] == ';') ++j;
    *i = j;
    return code < 0x80 ? static_cast<int>(code) : 0x80;
  }
  char name[8];
  size_t n = 0;
  while (j < value.size() && IsAlpha(static_cast<unsigned char>(value[j])) && n < sizeof name) {
    name[n++] = static_cast<char>(Lower(static_cast<unsigned char>(value[j++])));
  }
  for (const Entity& e : kEntities) {
    if (e.name == std::string_view(name, n)) {
      if (j < value.size() && value[j] == ';') ++j;
      *i = j;
      return static_cast<unsigned char>(e.ch);
    }
  }
  return -1;
}

// The start of a URL as a browser reads it: entities decoded, leading
// blanks and controls dropped, tabs, line breaks and NULs removed,
// lowercased. At most kDecoded characters; returns the count.
size_t DecodeUrlStart(std::string_view value, char (&out)[kDecoded]) {
  size_t n = 0;
  size_t i = 0;
  while (i < value.size() && n < kDecoded) {
    int c = static_cast<unsigned char>(value[i]);
    if (c == '&') {
      c = DecodeEntity(value, &i);
      if (c < 0) {
        c = '&';
        ++i;
      }
    } else {
      ++i;
    }
    if (c == '\t' || c == '\n' || c == '\r' || c == 0) continue;
    if (n == 0 && c <= 0x20) continue;
    out[n++] = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  }
  return n;
}

XssRule JudgeUrl(std::string_view value) {
  char buf[kDecoded];
  const std::string_view url(buf, DecodeUrlStart(value, buf));
  for (std::string_view s : kScriptSchemes) {
    if (StartsWith(url, s)) return XssRule::kScriptUrl;
  }
  for (std::string_view t : kActiveDataTypes) {
    if (StartsWith(url, t)) return XssRule::kDataUrl;
  }
  return XssRule::kNone;
}

// Case-blind search of a short ASCII needle.
bool Contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && Lower(static_cast<unsigned char>(hay[i + k])) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

struct Hit {
  XssRule rule = XssRule::kNone;
  size_t begin = 0;
  size_t end = 0;
};

// Attributes from *pos to the end of the tag ('>' consumed) or the input.
// loose: we are not inside a real tag but guessing that a quote broke out
// of an attribute value; an on* attribute then also needs a value that
// looks like code, so prose such as "it's one=1" passes.
bool ReadAttributes(std::string_view in, size_t* pos, bool loose, Hit* hit) {
  size_t i = *pos;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (IsBlank(c) || c == '/') {
      ++i;
      continue;
    }
    if (c == '>') {
      ++i;
      break;
    }
    const size_t name_begin = i;
    char name[32];
    size_t name_len = 0;
    // The first character may be anything but a blank, '/' or '>' (even
    // '='), as in the browser's tokeniser.
    ++i;
    while (i < in.size()) {
      const unsigned char d = static_cast<unsigned char>(in[i]);
      if (IsBlank(d) || d == '/' || d == '>' || d == '=') break;
      ++i;
    }
    for (size_t k = name_begin; k < i && name_len < sizeof name; ++k) {
      name[name_len++] = static_cast<char>(Lower(static_cast<unsigned char>(in[k])));
    }
    const std::string_view attr(name, name_len);
    size_t j = i;
    while (j < in.size() && IsBlank(static_cast<unsigned char>(in[j]))) ++j;
    if (j >= in.size() || in[j] != '=') continue;  // no value
    ++j;
    while (j < in.size() && IsBlank(static_cast<unsigned char>(in[j]))) ++j;
    // An attribute that runs script with its value left to the page: the
    // input ends right after "on...=" or "formaction=", so the page's own
    // text that follows it becomes the handler ("onzoom=, x onload= ).
    // Prose does not end on "word=".
    const bool handler_name = name_len > 3 && attr[0] == 'o' && attr[1] == 'n' &&
                              IsAlpha(static_cast<unsigned char>(attr[2])) &&
                              IsAlpha(static_cast<unsigned char>(attr[3]));
    if (j >= in.size() && (handler_name || attr == "formaction")) {
      *hit = {XssRule::kEventHandler, name_begin, in.size()};
      return true;
    }
    size_t value_begin = j;
    size_t value_end;
    if (j < in.size() && (in[j] == '"' || in[j] == '\'')) {
      const size_t close = in.find(in[j], j + 1);
      value_begin = j + 1;
      value_end = close == std::string_view::npos ? in.size() : close;
      i = close == std::string_view::npos ? in.size() : close + 1;
    } else {
      while (j < in.size() && !IsBlank(static_cast<unsigned char>(in[j])) && in[j] != '>') ++j;
      value_end = j;
      i = j;
    }
    const std::string_view value = in.substr(value_begin, value_end - value_begin);
    XssRule rule = XssRule::kNone;
    if (name_len > 2 && attr[0] == 'o' && attr[1] == 'n' && IsAlpha(static_cast<unsigned char>(attr[2]))) {
      const bool looks_like_code = value.find_first_of("(`=&") != std::string_view::npos;
      if (!loose || looks_like_code) rule = XssRule::kEventHandler;
    }
    if (rule == XssRule::kNone) rule = JudgeUrl(value);
    // A schema location that names a URL makes a validating parser fetch
    // it (the document chooses where its server connects to).
    if (rule == XssRule::kNone && !loose && EndsWith(attr, "schemalocation") &&
        value.find("://") != std::string_view::npos) {
      rule = XssRule::kXmlFetch;
    }
    if (rule == XssRule::kNone && attr == "style" &&
        (Contains(value, "expression(") || Contains(value, "javascript:") ||
         Contains(value, "behavior:") || Contains(value, "-moz-binding"))) {
      rule = XssRule::kStyleScript;
    }
    if (rule != XssRule::kNone) {
      *hit = {rule, name_begin, value_end};
      return true;
    }
  }
  *pos = i;
  return false;
}

bool IsTagNameChar(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == ':'; }

// A tag name written one letter at a time, each followed by one blank
// (<f o r m, <s c r i p t): nothing a browser parses as that tag, but an
// application that drops blanks (a compacting sanitiser, a name field
// that strips spaces) joins it. Flagged when the joined name is a
// dangerous tag (kDangerousTags, form included). `at` is the first letter.
bool SpacedTag(std::string_view in, size_t at, Hit* hit) {
  char joined[12];
  size_t n = 0;
  size_t i = at;
  while (i < in.size() && IsAlpha(static_cast<unsigned char>(in[i])) && n < sizeof joined) {
    joined[n++] = static_cast<char>(Lower(static_cast<unsigned char>(in[i])));
    const bool more = i + 2 < in.size() && IsBlank(static_cast<unsigned char>(in[i + 1])) &&
                      IsAlpha(static_cast<unsigned char>(in[i + 2])) &&
                      (i + 3 >= in.size() || !IsAlpha(static_cast<unsigned char>(in[i + 3])));
    ++i;
    if (!more) break;
    ++i;
  }
  if (n < 3) return false;
  const std::string_view tag(joined, n);
  for (std::string_view d : kDangerousTags) {
    if (tag == d) {
      *hit = {XssRule::kSpacedTag, at - 1, i};
      return true;
    }
  }
  return false;
}

// "< script", "< x: script": a script tag with blanks after the '<' (and
// around a namespace prefix), which an application that drops blanks or a
// lenient parser joins. Only the tags that run script by themselves, and
// only where the name ends the tag or the value; "a < b", "x < script
// length" and "x < style points" stay text. `at` is the first blank.
constexpr std::string_view kBlankedTags[] = {"script", "iframe"};

bool BlankedScriptTag(std::string_view in, size_t at, size_t lt, Hit* hit) {
  size_t k = at;
  while (k < in.size() && IsBlank(static_cast<unsigned char>(in[k]))) ++k;
  size_t word = k;
  while (k < in.size() && IsAlpha(static_cast<unsigned char>(in[k]))) ++k;
  if (k < in.size() && in[k] == ':' && k > word) {  // a prefix: < x: script
    ++k;
    while (k < in.size() && IsBlank(static_cast<unsigned char>(in[k]))) ++k;
    word = k;
    while (k < in.size() && IsAlpha(static_cast<unsigned char>(in[k]))) ++k;
  }
  // The name must end the tag ('>', '/') or the value: "x < script length" is prose.
  if (k < in.size() && in[k] != '>' && in[k] != '/') return false;
  for (std::string_view t : kBlankedTags) {
    if (k - word == t.size() && Contains(in.substr(word, k - word), t)) {
      *hit = {XssRule::kDangerousTag, lt, k};
      return true;
    }
  }
  return false;
}

// Tags in text: '<' then a letter (or '/' and a letter) opens one, so
// "<3", "a < b" and "x<5" stay text.
bool ScanText(std::string_view in, Hit* hit) {
  size_t i = 0;
  while (i < in.size()) {
    const size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) return false;
    size_t j = lt + 1;
    if (j < in.size() && in[j] == '/') ++j;
    // <?import implementation=...>: an old engine's behaviour import.
    if (j < in.size() && in[j] == '?' && in.size() - j > 7 && Contains(in.substr(j + 1, 6), "import") &&
        IsBlank(static_cast<unsigned char>(in[j + 7]))) {
      *hit = {XssRule::kDangerousTag, lt, j + 7};
      return true;
    }
    if (j < in.size() && IsBlank(static_cast<unsigned char>(in[j])) && BlankedScriptTag(in, j, lt, hit)) {
      return true;
    }
    if (j >= in.size() || !IsAlpha(static_cast<unsigned char>(in[j]))) {
      i = lt + 1;
      continue;
    }
    const size_t name_begin = j;
    while (j < in.size() && IsTagNameChar(static_cast<unsigned char>(in[j]))) ++j;
    if (j - name_begin == 1 && SpacedTag(in, name_begin, hit)) return true;
    std::string_view name = in.substr(name_begin, j - name_begin);
    // In XHTML a namespace prefix names the same element: <x:script>.
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
      // XInclude (<xi:include href=...>): the parser fetches and pastes
      // in whatever the URL serves.
      const std::string_view rest = in.substr(j, std::min<size_t>(in.size() - j, 256));
      if (name.size() == 7 && Contains(name, "include") && Contains(rest.substr(0, rest.find('>')), "href")) {
        *hit = {XssRule::kXmlFetch, lt, j};
        return true;
      }
    }
    char lower[12];
    size_t n = 0;
    if (name.size() <= sizeof lower) {
      for (char ch : name) lower[n++] = static_cast<char>(Lower(static_cast<unsigned char>(ch)));
    }
    const std::string_view tag(lower, n);
    for (std::string_view d : kDangerousTags) {
      bool spaced_only = false;
      for (std::string_view o : kSpacedOnly) spaced_only = spaced_only || o == d;
      if (tag == d && !spaced_only) {
        *hit = {XssRule::kDangerousTag, lt, j};
        return true;
      }
    }
    // A name that runs into other characters ("<scr<script>") is no tag;
    // the scan goes on from there and finds the inner one.
    if (j < in.size() && !IsBlank(static_cast<unsigned char>(in[j])) && in[j] != '/' && in[j] != '>') {
      i = j;
      continue;
    }
    if (ReadAttributes(in, &j, false, hit)) return true;
    i = j;
  }
  return false;
}

// A script string broken out of: the quote, then an operator or statement
// end, then a name (with dots or brackets) called with ( or `.
bool ScanScriptBreakout(std::string_view in, char quote, Hit* hit) {
  const size_t q = in.find(quote);
  if (q == std::string_view::npos) return false;
  size_t i = q + 1;
  size_t operators = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (IsBlank(c)) {
      ++i;
    } else if (std::strchr(";+-*/,|&)}]?:^%!~<>=", c) != nullptr && c != 0) {
      ++operators;
      ++i;
    } else {
      break;
    }
  }
  if (operators == 0) return false;
  const size_t name_begin = i;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (IsAlpha(c) || IsDigit(c) || c == '_' || c == '$' || c == '.') {
      ++i;
    } else if (c == '[' && i > name_begin) {
      // A computed member, top['al'+'ert']: whatever is inside.
      const size_t close = in.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else {
      break;
    }
  }
  if (i == name_begin || IsDigit(static_cast<unsigned char>(in[name_begin]))) return false;
  while (i < in.size() && IsBlank(static_cast<unsigned char>(in[i]))) ++i;
  if (i >= in.size() || (in[i] != '(' && in[i] != '`')) return false;
  *hit = {XssRule::kScriptBreakout, q, i + 1};
  return true;
}

// Blanks and /* */ comments a script skips between tokens, from `i`.
size_t SkipScriptBlank(std::string_view in, size_t i) {
  for (;;) {
    while (i < in.size() && IsBlank(static_cast<unsigned char>(in[i]))) ++i;
    if (i + 1 < in.size() && in[i] == '/' && in[i + 1] == '*') {
      const size_t close = in.find("*/", i + 2);
      if (close == std::string_view::npos) return in.size();
      i = close + 2;
      continue;
    }
    return i;
  }
}

bool WordAt(std::string_view in, size_t i, std::string_view word) {
  if (in.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (Lower(static_cast<unsigned char>(in[i + k])) != word[k]) return false;
  }
  return i + word.size() >= in.size() || !(IsAlpha(static_cast<unsigned char>(in[i + word.size()])) ||
                                           IsDigit(static_cast<unsigned char>(in[i + word.size()])));
}

// The page's objects a script injection reaches for: the cookie jar, the
// document's writer and location, and the global object indexed by a
// string (window['alert'], self["document"]), the usual way around a
// filter on names. Blanks, comments and a parenthesis around the object
// are skipped (document /**/ . cookie, (document)["cookie"]). One pass.
constexpr std::string_view kGlobals[] = {"window", "self", "top", "parent", "globalthis", "frames"};
constexpr std::string_view kDocumentMembers[] = {"cookie", "domain", "write", "writeln", "location"};

bool ScanScriptAccess(std::string_view in, Hit* hit) {
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!IsAlpha(c) || (i > 0 && (IsAlpha(static_cast<unsigned char>(in[i - 1])) || in[i - 1] == '_' ||
                                  in[i - 1] == '.' || IsDigit(static_cast<unsigned char>(in[i - 1]))))) {
      continue;
    }
    const auto after = [&](size_t len) {
      size_t k = SkipScriptBlank(in, i + len);
      if (k < in.size() && in[k] == ')') ++k;
      return SkipScriptBlank(in, k);
    };
    if (WordAt(in, i, "document")) {
      size_t k = after(8);
      if (k >= in.size() || (in[k] != '.' && in[k] != '[')) continue;
      const bool bracket = in[k] == '[';
      k = SkipScriptBlank(in, k + 1);
      if (bracket && k < in.size() && (in[k] == '"' || in[k] == '\'' || in[k] == '`')) ++k;
      for (std::string_view m : kDocumentMembers) {
        if (WordAt(in, k, m)) {
          *hit = {XssRule::kScriptAccess, i, k + m.size()};
          return true;
        }
      }
      continue;
    }
    if (WordAt(in, i, "window") && in.size() - i > 7 && in[i + 6] == '.' && WordAt(in, i + 7, "location")) {
      *hit = {XssRule::kScriptAccess, i, i + 15};
      return true;
    }
    for (std::string_view g : kGlobals) {
      if (!WordAt(in, i, g)) continue;
      size_t k = after(g.size());
      if (k >= in.size() || in[k] != '[') break;
      k = SkipScriptBlank(in, k + 1);
      if (k < in.size() && (in[k] == '"' || in[k] == '\'' || in[k] == '`')) {
        *hit = {XssRule::kScriptAccess, i, k + 1};
        return true;
      }
      break;
    }
  }
  return false;
}

// ![] and +[] (blanks allowed inside): how script is written with six
// characters only. Nothing else turns an empty array into a boolean or a
// number. A template literal's ${name( or ${name` runs a call wherever the
// value lands in one.
bool ScanScriptShapes(std::string_view in, Hit* hit) {
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    const char c = in[i];
    if (c == '!' || c == '+') {
      size_t k = i + 1;
      while (k < in.size() && IsBlank(static_cast<unsigned char>(in[k]))) ++k;
      if (k < in.size() && in[k] == '[') {
        ++k;
        while (k < in.size() && IsBlank(static_cast<unsigned char>(in[k]))) ++k;
        if (k < in.size() && in[k] == ']') {
          *hit = {XssRule::kObfuscatedScript, i, k + 1};
          return true;
        }
      }
    } else if (c == '{' && in[i + 1] == '{') {
      // A client-side template expression ({{ }} of AngularJS and its
      // kind) that reaches Function through a constructor, or evaluates a
      // string: the template engine runs it in the page. Placeholders
      // ({{user.name}}) pass. The body is read up to 256 bytes.
      const size_t body = i + 2;
      const size_t limit = in.size() - body > 256 ? body + 256 : in.size();
      const size_t close = in.substr(body, limit - body).find("}}");
      const std::string_view expr = in.substr(body, close == std::string_view::npos ? limit - body : close);
      if (Contains(expr, "constructor") || Contains(expr, "$eval(")) {
        *hit = {XssRule::kScriptAccess, i, body + expr.size()};
        return true;
      }
      i = body + expr.size() - 1;
    } else if (c == '$' && in[i + 1] == '{') {
      size_t k = SkipScriptBlank(in, i + 2);
      const size_t name = k;
      while (k < in.size() && (IsAlpha(static_cast<unsigned char>(in[k])) ||
                               IsDigit(static_cast<unsigned char>(in[k])) || in[k] == '_' || in[k] == '$' ||
                               in[k] == '.')) {
        ++k;
      }
      if (k == name || IsDigit(static_cast<unsigned char>(in[name]))) continue;
      k = SkipScriptBlank(in, k);
      if (k < in.size() && (in[k] == '(' || in[k] == '`')) {
        *hit = {XssRule::kScriptAccess, i, k + 1};
        return true;
      }
    }
  }
  return false;
}

XssResult Found(HtmlContext context, const Hit& hit) {
  const RuleInfo info = Info(hit.rule);
  XssResult r;
  r.detected = true;
  r.context = context;
  r.rule = hit.rule;
  r.name = info.name;
  r.why = info.why;
  r.offset = static_cast<uint32_t>(hit.begin);
  r.length = static_cast<uint32_t>(hit.end - hit.begin);
  return r;
}

}  // namespace

XssResult DetectXss(std::string_view input) {
  Hit hit;
  if (ScanText(input, &hit)) return Found(HtmlContext::kText, hit);
  for (const auto& [quote, context] :
       {std::pair{'"', HtmlContext::kDoubleQuotedAttr}, std::pair{'\'', HtmlContext::kSingleQuotedAttr}}) {
    size_t q = input.find(quote);
    if (q == std::string_view::npos) continue;
    ++q;
    if (ReadAttributes(input, &q, true, &hit)) return Found(context, hit);
  }
  // An unquoted attribute value ends at a blank: what follows is read as
  // attributes of the same tag (x onmouseover=alert(1)). Loose, as above.
  for (size_t b = 0; b < input.size(); ++b) {
    if (!IsBlank(static_cast<unsigned char>(input[b]))) continue;
    size_t q = b;
    if (ReadAttributes(input, &q, true, &hit)) return Found(HtmlContext::kUnquotedAttr, hit);
    break;
  }
  const XssRule url = JudgeUrl(input);
  if (url != XssRule::kNone) return Found(HtmlContext::kUrl, {url, 0, input.size()});
  if (ScanScriptBreakout(input, '\'', &hit)) return Found(HtmlContext::kScriptSingle, hit);
  if (ScanScriptBreakout(input, '"', &hit)) return Found(HtmlContext::kScriptDouble, hit);
  if (ScanScriptAccess(input, &hit) || ScanScriptShapes(input, &hit)) return Found(HtmlContext::kScript, hit);
  return {};
}

}  // namespace nb::detect
