#include "filter/detect/detectors.h"

#include "filter/detect/cmdi.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/protocol.h"
#include "filter/detect/rfi.h"
#include "filter/detect/sqli.h"
#include "filter/detect/traversal.h"
#include "filter/detect/xss.h"

namespace nb::detect {
namespace {

// The XSS result names its rule by an enum; the table shows its short name.
DetectHit RunXss(std::string_view input, int /*level*/) {
  const XssResult r = DetectXss(input);
  return DetectHit{r.detected, r.name, r.offset, r.length};
}

// SQL needs a blank, a quote, an operator, a parenthesis, a comment or a
// statement separator between its tokens for any rule to match; letters,
// digits and "_.@/" alone make one name, number or path.
constexpr ByteSet kSqliTriggers = AllBut(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.@/");
// Script needs a tag, a quote to break out of, a scheme's colon or a
// character reference that spells one of them; or, where the value lands
// unquoted, an attribute's "=", a property or call (document.cookie,
// window[...], alert(...)), a template's "{" or letterless script ("![]").
// Every rule of the detector needs one of these, so the filter never skips
// an input the detector would flag.
constexpr ByteSet kXssTriggers = BytesOf("<>\"'`:&=.[!{(");

// Code injection is one reading switched apart by language.
template <unsigned Language>
DetectHit RunCode(std::string_view input, int level) {
  const CodeInjectionResult r = DetectCodeInjection(input, level, Language);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

DetectHit RunProtocol(std::string_view input, int level) {
  const ProtocolResult r = DetectProtocol(input, level);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

// Every byte with the top bit set: overlong and fullwidth spellings of a
// dot or a separator that decoding left.
constexpr ByteSet HighBytes() {
  ByteSet b;
  b.w[2] = b.w[3] = ~uint64_t{0};
  return b;
}
constexpr ByteSet With(ByteSet a, const ByteSet& b) {
  a.Merge(b);
  return a;
}
constexpr ByteSet kEvery = AllBut("");

// A command needs a separator, a substitution, a quote or escape inside a
// word, a redirection, a brace, a path or a blank before its arguments; a
// single word without any is at most a command named alone (level 3).
constexpr ByteSet kCmdiTriggers = BytesOf(";\n\r|&`$<>{/\\'\"^% \t\v\f(");
// A climb or a path needs a dot or a separator (or an encoded or wide
// one); the names without either hold '_' (id_rsa); a wrapper a ':'.
constexpr ByteSet kTraversalTriggers = With(BytesOf("./\\%:_"), HighBytes());
// A URL's scheme ends in ':'; a network path starts with '\\'.
constexpr ByteSet kRfiTriggers = BytesOf(":\\");
// A call's '(', an open tag's '<', a variable's '$', a serialised object's
// ':', an include's quote, a /e pattern's delimiter.
constexpr ByteSet kPhpTriggers = BytesOf("(<$:'\"/#~!|@");
// An expression's '{', a class name's dots, a call or the punctuation code
// puts around a name, '/' and 0xAC; base64 (a serialised stream or a
// gadget name encoded) holds an uppercase letter.
constexpr ByteSet kJavaTriggers =
    With(BytesOf("{.(\"'@=)[];,}`/ABCDEFGHIJKLMNOPQRSTUVWXYZ"), BytesOf("\xAC"));
// __proto__, child_process and node-serialize's marker hold '_', the
// constructor chains '.', a bracket or a quote.
constexpr ByteSet kNodeTriggers = BytesOf("_.[]'\"");
// A header or a request line injected after a line break; a NUL or another
// control byte; a whole request line's "HTTP/".
constexpr ByteSet kProtocolTriggers = With(BytesOf("\r\n/"), [] {
  ByteSet b;
  for (uint8_t c = 0; c < 0x20; ++c) b.Add(c);
  b.Add(0x7f);
  return b;
}());

// In the order they run on each input: the cheap, common ones first.
constexpr DetectorRow kDetectors[] = {
    {kDetectSqli, "SQLInjection", Adapt<DetectSqli>, kSqliTriggers, kSqliTriggers},
    {kDetectXss, "CrossSiteScripting", RunXss, kXssTriggers, kXssTriggers},
    {kDetectProtocol, "ProtocolAnomaly", RunProtocol, kProtocolTriggers, kProtocolTriggers},
    {kDetectRfi, "RemoteFileInclusion", AdaptLevel<DetectRfi>, kRfiTriggers, kRfiTriggers},
    {kDetectTraversal, "PathTraversal", AdaptLevel<DetectTraversal>, kTraversalTriggers, kTraversalTriggers},
    {kDetectCommand, "CommandInjection", AdaptLevel<DetectCmdi>, kCmdiTriggers, kEvery},
    {kDetectPhp, "PHPInjection", RunCode<kCodePhp>, kPhpTriggers, kPhpTriggers},
    {kDetectJava, "JavaInjection", RunCode<kCodeJava>, kJavaTriggers, kEvery},
    {kDetectNode, "NodeInjection", RunCode<kCodeNode>, kNodeTriggers, kNodeTriggers},
};

consteval bool SlotsDistinct() {
  for (size_t i = 0; i < std::size(kDetectors); ++i) {
    if (kDetectors[i].id >= kDetectorSlots || kDetectors[i].run == nullptr) return false;
    for (size_t j = i + 1; j < std::size(kDetectors); ++j) {
      if (kDetectors[i].id == kDetectors[j].id || kDetectors[i].name == kDetectors[j].name) return false;
    }
  }
  return true;
}
static_assert(SlotsDistinct(), "each detector has a slot and a name of its own");

}  // namespace

std::span<const DetectorRow> Detectors() { return kDetectors; }

ByteSet ActiveTriggers(const int32_t* switches, int level) {
  ByteSet all;
  for (const DetectorRow& r : kDetectors) {
    if (switches[r.id] == 1) all.Merge(r.Triggers(level));
  }
  return all;
}

DetectHit DetectRawAnomaly(std::string_view raw, int level) {
  const ProtocolResult r = DetectProtocolRaw(raw, level);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

DetectHit DetectHeaderAnomaly(std::string_view name, std::string_view value, int level) {
  const ProtocolResult r = DetectProtocolHeader(name, value, level);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

}  // namespace nb::detect
