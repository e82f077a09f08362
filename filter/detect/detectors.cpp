#include "filter/detect/detectors.h"

#include "filter/detect/cmdi.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/ldap.h"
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
// digits and ".@/" alone make one name, number or path. A '_' hands a
// single word over too: a catalogue or procedure named whole
// (information_schema, xp_cmdshell) is looked up, not tokenised. At
// sensitivity 3 every value: catalogue words and operators alone.
constexpr ByteSet kSqliTriggers = AllBut(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.@/");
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
// ':', an include's quote, a /e pattern's delimiter, a setting's '='. At
// sensitivity 3 a function's name alone is read: every input.
constexpr ByteSet kPhpTriggers = BytesOf("(<$:'\"/#~!|@=");
// An expression's '{', a class name's dots, a call or the punctuation code
// puts around a name, '/' and 0xAC; base64 (a serialised stream or a
// gadget name encoded) holds an uppercase letter.
constexpr ByteSet kJavaTriggers =
    With(BytesOf("{.(\"'@=)[];,}`/ABCDEFGHIJKLMNOPQRSTUVWXYZ"), BytesOf("\xAC"));
// __proto__, child_process and node-serialize's marker hold '_', the
// constructor chains '.', a bracket or a quote; eval( and new Function( a
// '('; the marker base64-encoded an uppercase letter (as Java's base64).
constexpr ByteSet kNodeTriggers = BytesOf("_.[]'\"(ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// A header or a request line injected after a line break; a NUL or another
// control byte; a whole request line's "HTTP/".
constexpr ByteSet kProtocolTriggers = With(BytesOf("\r\n/"), [] {
  ByteSet b;
  for (uint8_t c = 0; c < 0x20; ++c) b.Add(c);
  b.Add(0x7f);
  return b;
}());

// An LDAP breakout closes the application's filter with ')'; a filter of
// its own (level 3) opens with '('.
constexpr ByteSet kLdapTriggers = BytesOf(")");
constexpr ByteSet kLdapTriggers3 = BytesOf("()");

// Scanner signatures and session fixation read what the check hands them
// once a request (the User-Agent, header names, the path, the query with
// Host and Referer), never a value of the walk: their rows hold the switch
// and the name, and no value reaches their function.
DetectHit NoValueRead(std::string_view /*input*/, int /*level*/) { return DetectHit{}; }
constexpr ByteSet kNoValue{};

// In the order they run on each input: the cheap, common ones first.
constexpr DetectorRow kDetectors[] = {
    {kDetectSqli, "SQLInjection", AdaptLevel<DetectSqli>, kSqliTriggers, kEvery},
    {kDetectXss, "CrossSiteScripting", RunXss, kXssTriggers, kXssTriggers},
    {kDetectProtocol, "ProtocolAnomaly", RunProtocol, kProtocolTriggers, kProtocolTriggers},
    {kDetectRfi, "RemoteFileInclusion", AdaptLevel<DetectRfi>, kRfiTriggers, kRfiTriggers},
    {kDetectLdap, "LDAPInjection", AdaptLevel<DetectLdap>, kLdapTriggers, kLdapTriggers3},
    {kDetectTraversal, "PathTraversal", AdaptLevel<DetectTraversal>, kTraversalTriggers, kTraversalTriggers},
    {kDetectCommand, "CommandInjection", AdaptLevel<DetectCmdi>, kCmdiTriggers, kEvery},
    {kDetectPhp, "PHPInjection", RunCode<kCodePhp>, kPhpTriggers, kEvery},
    {kDetectJava, "JavaInjection", RunCode<kCodeJava>, kJavaTriggers, kEvery},
    {kDetectNode, "NodeInjection", RunCode<kCodeNode>, kNodeTriggers, kNodeTriggers},
    {kDetectScanner, "ScannerDetection", NoValueRead, kNoValue, kNoValue},
    {kDetectSession, "SessionFixation", NoValueRead, kNoValue, kNoValue},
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
static_assert(std::size(kDetectors) <= 16, "a row's bit in ScanInput's table");

// Per byte: the rows it triggers at levels 1-2 (bits 0-15) and 3 (bits
// 16-31), and its reading marks (bits 32-39).
struct ScanTable {
  uint64_t entry[256];
};

ScanTable MakeScanTable() {
  ScanTable t{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<uint8_t>(b);
    uint64_t e = uint64_t{ReadingMarks(c)} << 32;
    for (size_t i = 0; i < std::size(kDetectors); ++i) {
      if (kDetectors[i].triggers.Has(c)) e |= uint64_t{1} << i;
      if (kDetectors[i].triggers3.Has(c)) e |= uint64_t{1} << (16 + i);
    }
    t.entry[b] = e;
  }
  return t;
}

}  // namespace

std::span<const DetectorRow> Detectors() { return kDetectors; }

InputScan ScanInput(std::string_view input, int level) {
  static const ScanTable table = MakeScanTable();
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  const size_t n = input.size();
  uint64_t a = 0;
  uint64_t b = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    a |= table.entry[p[i]];
    b |= table.entry[p[i + 1]];
  }
  if (i < n) a |= table.entry[p[i]];
  a |= b;
  const auto rows = static_cast<uint32_t>(level >= 3 ? (a >> 16) & 0xFFFF : a & 0xFFFF);
  return InputScan{rows, ReadingsOfMarks(static_cast<uint8_t>(a >> 32))};
}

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
