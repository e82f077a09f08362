// The detectors' input layer: decoding tables (percent forms, '+', %u,
// overlong and fullwidth UTF-8, character references, repeated encoding) and
// the walks over query strings, cookies, JSON, multipart bodies and headers,
// each checked by the inputs it hands on.
#include "filter/detect/input.h"

#include "filter/detect/detectors.h"
#include "policy/policy_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nb::detect {
namespace {

struct DecodeCase {
  const char* in;
  uint32_t flags;
  const char* out;
};

constexpr uint32_t kQuery = kDecodePercent | kDecodePlus | kDecodeFold;
constexpr uint32_t kStable = kQuery | kDecodeRepeat;

const DecodeCase kDecodeCases[] = {
    {"plain", kStable, "plain"},
    {"a+b", kQuery, "a b"},
    {"a+b", kDecodePercent, "a+b"},              // a path: '+' is itself
    {"%27%20or%201%3D1", kQuery, "' or 1=1"},
    {"%2527", kQuery, "%27"},                     // what the application sees: one pass
    {"%2527", kStable, "'"},                      // until stable
    {"%25252527", kStable, "'"},                  // three layers and the application's own
    {"%2525252527", kStable, "%27"},              // past the bound: left as the last pass made it
    {"%2B", kStable, "+"},                        // an encoded '+' stays a '+'
    {"%u003cscript%u003e", kQuery, "<script>"},
    {"%uFF1Cscript%uFF1E", kQuery, "<script>"},   // fullwidth < and > through %u
    {"\xEF\xBC\x9C" "svg", kQuery, "<svg"},       // fullwidth <, raw UTF-8
    {"%C0%AE%C0%AE/", kQuery, "../"},             // overlong '.'
    {"%E0%80%AE", kQuery, "."},                   // three-byte overlong
    {"%F0%80%80%AE", kQuery, "."},                // four-byte overlong
    {"caf%C3%A9", kQuery, "caf\xC3\xA9"},         // real UTF-8 is kept
    {"100%", kStable, "100%"},                    // a lone '%' is itself
    {"%zz%4", kStable, "%zz%4"},
    {"%u12", kStable, "%u12"},
    {"%00", kQuery, ""},  // a NUL byte (compared below)
};

TEST(DetectInput, DecodesAsTheApplicationSeesIt) {
  for (const DecodeCase& c : kDecodeCases) {
    char buf[64];
    const std::string in(c.in);
    const std::string_view got = DecodeValue(in, c.flags, buf);
    const std::string want = std::string(c.in) == "%00" ? std::string(1, '\0') : std::string(c.out);
    EXPECT_EQ(got, want) << c.in;
  }
}

TEST(DetectInput, CleanTextIsNotCopied) {
  char buf[8];
  const std::string_view in = "id=42 and a quite long plain text";
  EXPECT_EQ(DecodeValue(in, kStable, buf).data(), in.data());
}

TEST(DetectInput, ShortBufferDecodesTheFirstPart) {
  char buf[4];
  EXPECT_EQ(DecodeValue("%41%42%43%44%45", kQuery, buf), "A%");  // the first 4 bytes: %41 and a cut %
  char one[1];
  EXPECT_EQ(DecodeValue("%41", kQuery, std::span<char>(one, 0)), "%41");  // no buffer: as it is
}

TEST(DetectInput, CharacterReferences) {
  struct Case {
    const char* in;
    const char* out;
    bool has;
  } cases[] = {
      {"&lt;script&gt;", "<script>", true},
      {"&#60;svg onload=alert(1)&#62;", "<svg onload=alert(1)>", true},
      {"&#x3C;img&#x3e;", "<img>", true},
      {"java&#0000115;cript&colon;", "javascript:", true},
      {"&#115", "s", true},  // without ';'
      {"Tom &amp; Jerry", "Tom & Jerry", true},
      {"fish & chips", "fish & chips", false},
      {"&copy; 2024", "&copy; 2024", false},  // not one that spells markup
      {"&#;", "&#;", false},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_EQ(DecodeCharacterReferences(c.in, buf), c.out) << c.in;
    EXPECT_EQ(HasCharacterReference(c.in), c.has) << c.in;
  }
}

// The further readings: each applies only when the value holds its form,
// never makes the text longer, and reads what a page or an application
// would; look-alikes stay unread.
TEST(DetectInput, FurtherReadings) {
  struct Case {
    const char* in;
    uint32_t reading;
    const char* out;  // nullptr: the reading does not apply
  } cases[] = {
      {"+ADw-script+AD4-alert(1)+ADw-/script+AD4-", kReadUtf7, "<script>alert(1)</script>"},
      {"+ADw-svg onload+AD0-x+AD4", kReadUtf7, "<svg onload=x>"},
      {"C++ and a+b", kReadUtf7, nullptr},          // no whole unit
      {"1+1=2, +-", kReadUtf7, nullptr},            // "+1=" spells no unit; "+-" is '+'
      {"+2D3cAA-", kReadUtf7, nullptr},             // non-ASCII units only: real UTF-7 text
      {"\\x3cscript\\x3e", kReadEscapes, "<script>"},
      {"\\u003cimg src=x onerror=alert(1)\\u003e", kReadEscapes, "<img src=x onerror=alert(1)>"},
      {"\\u{3c}svg\\u{3e}", kReadEscapes, "<svg>"},
      {"\\xbcscript\\xbe", kReadEscapes, "<script>"},  // bytes a US-ASCII page reads as < and >
      {"C:\\xampp\\htdocs", kReadEscapes, nullptr},   // \xa + 'm': no escape
      {"\xBCscript\xBE" "alert(1)", kReadTopBit, "<script>alert(1)"},
      {"caf\xC3\xA9 \xC2\xBD", kReadTopBit, nullptr},  // UTF-8 with no byte for '>'
      {"&lt;b&gt;", kReadReferences, "<b>"},
      {"Fish & chips", kReadReferences, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in(c.in);
    std::vector<char> buf(in.size());
    std::string_view read;
    const bool applies = ReadAs(c.reading, in, buf, &read);
    EXPECT_EQ(applies, c.out != nullptr);
    if (c.out != nullptr) {
      EXPECT_EQ(read, c.out);
      EXPECT_NE(ReadingsOf(in) & c.reading, 0u);
    }
  }
  EXPECT_EQ(ReadingsOf("plain words, 42"), 0u);
  std::string_view read;
  char one[1];
  EXPECT_FALSE(ReadAs(kReadUtf7, "", one, &read));
  EXPECT_FALSE(ReadAs(kReadUtf7 | kReadEscapes, "+ADw-", one, &read));  // one reading at a time
}

// Collects what a walk hands on, as "kind name=value" lines.
struct Collect final : InputSink {
  std::vector<std::string> got;
  size_t stop_after = SIZE_MAX;
  bool Take(const Input& in) override {
    got.push_back(std::string(InputKindText(in.kind)) + " " + std::string(in.name) + "=" + std::string(in.value));
    return got.size() < stop_after;
  }
};

struct Walker {
  std::vector<char> value = std::vector<char>(4096);
  WalkScratch s{};
  Collect sink;
  Walker() { s.value = value; }
};

using Lines = std::vector<std::string>;

TEST(DetectInput, WalksParameters) {
  Walker w;
  EXPECT_EQ(WalkParameters("id=1%27+or+1%3D1&q=caf%C3%A9&flag&&%3Cb%3E=x&empty=", kQuery, &w.s, &w.sink),
            kWalkDone);
  EXPECT_EQ(w.sink.got, (Lines{"parameter name id=id", "parameter id=1' or 1=1", "parameter name q=q",
                               "parameter q=caf\xC3\xA9", "parameter name flag=flag", "parameter name <b>=<b>",
                               "parameter <b>=x", "parameter name empty=empty"}));
}

TEST(DetectInput, StopsWhenTheSinkSaysSo) {
  Walker w;
  w.sink.stop_after = 2;
  EXPECT_EQ(WalkParameters("a=1&b=2&c=3", kQuery, &w.s, &w.sink), kWalkStopped);
  EXPECT_EQ(w.sink.got.size(), 2u);
}

TEST(DetectInput, ManyParametersLeaveTheRestAsOneInput) {
  std::string q;
  for (uint32_t i = 0; i < kMaxWalkInputs + 3; ++i) q += "a=1&";
  q += "x=%27";
  Walker w;
  w.value.resize(q.size());
  w.s.value = w.value;
  EXPECT_EQ(WalkParameters(q, kQuery, &w.s, &w.sink), kWalkDone);
  EXPECT_EQ(w.sink.got.size(), 2 * kMaxWalkInputs + 1);
  EXPECT_EQ(w.sink.got.back(), "body =a=1&a=1&a=1&x='");
}

// The pass over a query or a cookie header that lets words and numbers
// through without a walk: whatever a walk would hand on with a trigger byte
// or a byte that decodes must stop it.
TEST(DetectInput, PlainPartsNeedNoWalk) {
  const ByteSet triggers = BytesOf(" '<=()");
  struct Case {
    const char* text;
    bool params;
    bool cookies;
  } cases[] = {
      {"id=12345&lang=en&ref=home", true, false},  // cookies: '&' is content there
      {"session=abc123; theme=dark", false, true},  // params: ' ' is content there
      {"a=1&b=x=y", false, false},                 // a second '=' is in the value
      {"q=a%27b", false, false},                   // decodes
      {"q=a+b", false, true},                      // a blank in a query, a '+' in a cookie
      {"q=caf\xC3\xA9", true, true},             // real UTF-8
      {"q=\xEF\xBC\x9C", false, false},         // fullwidth <
      {"", true, true},
      {"x=1;  y=2", false, true},
      {"x=a b", false, false},
  };
  PlainTable query;
  PlainTable cookie;
  MakePlainTable(triggers, kQuery, &query);
  MakePlainTable(triggers, kQuery & ~kDecodePlus, &cookie);
  for (const Case& c : cases) {
    EXPECT_EQ(PlainParameters(c.text, query), c.params) << c.text;
    EXPECT_EQ(PlainCookies(c.text, cookie), c.cookies) << c.text;
  }
}

TEST(DetectInput, WalksCookies) {
  Walker w;
  EXPECT_EQ(WalkCookies(" sid=abc%27+x; theme=dark;;lone ", kQuery, &w.s, &w.sink), kWalkDone);
  // Cookies are percent-decoded, but '+' stays; names are inputs too.
  EXPECT_EQ(w.sink.got, (Lines{"cookie name sid=sid", "cookie sid=abc'+x", "cookie name theme=theme",
                               "cookie theme=dark", "cookie =lone"}));
  Walker named;
  EXPECT_EQ(WalkCookies("%3Cscript%3E=1", kQuery, &named.s, &named.sink), kWalkDone);
  EXPECT_EQ(named.sink.got, (Lines{"cookie name <script>=<script>", "cookie <script>=1"}));
}

TEST(DetectInput, WalksJsonByKeyPath) {
  Walker w;
  const char* json =
      R"({"user":{"name":"O'Brien","tags":["a","b\u0027c"],"age":42,"ok":true,"n":null},)"
      R"("items":[{"id":"1 or 1=1"},{"note":"\ud83d\ude00 \"q\""}],"e":{},"f":[]})";
  EXPECT_EQ(WalkJson(json, kDecodeFold, &w.s, &w.sink), kWalkDone);
  EXPECT_EQ(w.sink.got,
            (Lines{"JSON key user=user", "JSON key user.name=name", "JSON field user.name=O'Brien",
                   "JSON key user.tags=tags", "JSON field user.tags[]=a", "JSON field user.tags[]=b'c",
                   "JSON key user.age=age", "JSON key user.ok=ok", "JSON key user.n=n", "JSON key items=items",
                   "JSON key items[].id=id", "JSON field items[].id=1 or 1=1", "JSON key items[].note=note",
                   "JSON field items[].note=\xF0\x9F\x98\x80 \"q\"", "JSON key e=e", "JSON key f=f"}));
}

TEST(DetectInput, JsonThatDoesNotParse) {
  const char* bad[] = {"", "{", "{\"a\"}", "{\"a\":}", "[1,]x", "{\"a\":\"b\\q\"}", "{\"a\":\"unterminated",
                       "{'a':1}", "[1 2]", "{\"a\":1}}"};
  for (const char* b : bad) {
    Walker w;
    EXPECT_EQ(WalkJson(b, 0, &w.s, &w.sink), kWalkMalformed) << b;
  }
  std::string deep(kMaxJsonDepth + 1, '[');
  Walker w;
  EXPECT_EQ(WalkJson(deep, 0, &w.s, &w.sink), kWalkMalformed);
  Walker scalar;
  EXPECT_EQ(WalkJson(" \"top\" ", 0, &scalar.s, &scalar.sink), kWalkDone);
  EXPECT_EQ(scalar.sink.got, (Lines{"JSON field =top"}));
}

TEST(DetectInput, WalksMultipart) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Hello; world\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a;b.php\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "<?php system($_GET['c']); ?>\r\n"
      "--XyZ\n"
      "Content-Disposition: form-data; name=comment\n\n"
      "line one\nline two\n"
      "--XyZ--\r\n";
  Walker w;
  EXPECT_EQ(WalkMultipart(body, "XyZ", kDecodeFold, false, &w.s, &w.sink), kWalkDone);
  EXPECT_EQ(w.sink.got,
            (Lines{"header Content-Disposition= form-data; name=\"title\"", "parameter name title=title",
                   "parameter title=Hello; world",
                   "header Content-Disposition= form-data; name=\"upload\"; filename=\"a;b.php\"",
                   "header Content-Type= application/octet-stream", "parameter name upload=upload",
                   "file name of upload=a;b.php", "header Content-Disposition= form-data; name=comment",
                   "parameter name comment=comment", "parameter comment=line one\nline two"}));
  Walker with_files;
  EXPECT_EQ(WalkMultipart(body, "XyZ", 0, true, &with_files.s, &with_files.sink), kWalkDone);
  EXPECT_EQ(with_files.sink.got[7], "file content of upload=<?php system($_GET['c']); ?>");
  // A body cut off inside a part (the host hands over only its first bytes).
  Walker cut;
  EXPECT_EQ(WalkMultipart(body.substr(0, 70), "XyZ", 0, false, &cut.s, &cut.sink), kWalkDone);
  EXPECT_EQ(cut.sink.got, (Lines{"header Content-Disposition= form-data; name=\"title\"",
                                 "parameter name title=title", "parameter title=Hello"}));
  Walker none;
  EXPECT_EQ(WalkMultipart("no boundary here", "XyZ", 0, false, &none.s, &none.sink), kWalkMalformed);
  EXPECT_EQ(WalkMultipart(body, "", 0, false, &none.s, &none.sink), kWalkMalformed);
}

TEST(DetectInput, WalksXmlByValue) {
  Walker w;
  const char* xml =
      "<?xml version=\"1.0\"?>\n<!-- a comment <script> -->\n"
      "<order id='7' note=\"a &amp; b\"><java.lang.Runtime x=\"1\">&lt;svg&gt;</java.lang.Runtime>"
      "<c><![CDATA[1' or '1'='1]]></c><e/></order>";
  EXPECT_EQ(WalkXml(xml, kDecodeFold, &w.s, &w.sink), kWalkDone);
  // Element and attribute names are the document's own words: never handed on.
  EXPECT_EQ(w.sink.got, (Lines{"parameter order@id=7", "parameter order@note=a & b", "parameter java.lang.Runtime@x=1",
                               "parameter java.lang.Runtime=<svg>", "parameter c=1' or '1'='1"}));
  Walker dtd;
  EXPECT_EQ(WalkXml("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", 0, &dtd.s, &dtd.sink),
            kWalkDone);
  EXPECT_EQ(dtd.sink.got, (Lines{"body =<!ENTITY x SYSTEM \"file:///etc/passwd\">", "parameter r=&x;"}));
  const char* bad[] = {"", "not xml", "<a", "<a b=\"1>", "<a><![CDATA[x", "<!-- open"};
  for (const char* b : bad) {
    Walker m;
    EXPECT_EQ(WalkXml(b, 0, &m.s, &m.sink), kWalkMalformed) << b;
  }
  Walker stop;
  stop.sink.stop_after = 1;
  EXPECT_EQ(WalkXml(xml, 0, &stop.s, &stop.sink), kWalkStopped);
}

TEST(DetectInput, BodyTypes) {
  struct Case {
    const char* ct;
    BodyType type;
    const char* boundary;
  } cases[] = {
      {"application/x-www-form-urlencoded", BodyType::kForm, ""},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", BodyType::kForm, ""},
      {"application/json", BodyType::kJson, ""},
      {"application/vnd.api+json; charset=utf-8", BodyType::kJson, ""},
      {"multipart/form-data; boundary=----abc", BodyType::kMultipart, "----abc"},
      {"multipart/form-data; charset=x; boundary=\"q;z\"", BodyType::kMultipart, "q;z"},
      {"text/xml", BodyType::kXml, ""},
      {"application/soap+xml; charset=UTF-8", BodyType::kXml, ""},
      {"text/plain", BodyType::kOther, ""},
      {"", BodyType::kNone, ""},
  };
  for (const Case& c : cases) {
    std::string_view b;
    EXPECT_EQ(BodyTypeOf(c.ct, &b), c.type) << c.ct;
    EXPECT_EQ(b, c.boundary) << c.ct;
  }
}

TEST(DetectInput, WalksTheHeadersAttacksUse) {
  const char* raw =
      "Host: example.com\r\nUser-Agent: Mozilla/5.0\r\nreferer: http://a/?q=%27\r\n"
      "X-Forwarded-For: 10.0.0.1\r\nCookie: a=b\r\nbroken line\r\n";
  Walker w;
  EXPECT_EQ(WalkHeaders(raw, IsAttackHeader, kStable, &w.s, &w.sink), kWalkDone);
  // Header values are not percent-decoded (applications read them as
  // sent), but for the query of a URL-valued header.
  EXPECT_EQ(w.sink.got, (Lines{"header User-Agent=Mozilla/5.0", "header referer=http://a/?q='",
                               "header X-Forwarded-For=10.0.0.1"}));
  Walker all;
  EXPECT_EQ(WalkHeaders(raw, nullptr, 0, &all.s, &all.sink), kWalkDone);
  EXPECT_EQ(all.sink.got.size(), 5u);
  EXPECT_EQ(FindRawHeader(raw, "cookie"), "a=b");
  EXPECT_EQ(FindRawHeader(raw, "Content-Type"), "");
}

// Level 2 reads every header but those of the HTTP stack's own grammar.
TEST(DetectInput, ProtocolHeaders) {
  for (std::string_view n : {"Accept", "accept-language", "Cookie", "Host", "Content-Length", "Range", "Connection",
                             "If-None-Match", "Sec-Fetch-Mode", "sec-ch-ua", "Upgrade-Insecure-Requests", "TE"}) {
    EXPECT_TRUE(IsProtocolHeader(n)) << n;
  }
  for (std::string_view n : {"User-Agent", "Referer", "X-Forwarded-For", "X-Filename", "X_Filename", "test",
                             "X-Api-Version", "Sec", "Accept-Foo", "Te-st", ""}) {
    EXPECT_FALSE(IsProtocolHeader(n)) << n;
  }
}

// The filter switches a detector by its row's slot and logs it by its name:
// both are the policy image's switch.
TEST(DetectInput, DetectorRowsAreTheImagesSwitches) {
  ASSERT_FALSE(Detectors().empty());
  for (const DetectorRow& r : Detectors()) {
    ASSERT_LT(r.id, policy::kAttackDetectorCount);
    EXPECT_EQ(r.name, policy::kAttackDetectorNames[r.id]);
    for (int level = 1; level <= 2; ++level) EXPECT_FALSE(r.run("plain words", level).detected) << r.name;
  }
}

// A row's trigger bytes are a promise at every level: without one of them
// the detector flags nothing, so the filter need not call it. Every text of
// up to three words from an alphabet of SQL, script, shell, file, class and
// serialised-stream words, numbers and the bytes outside a row's triggers
// must pass that row.
TEST(DetectInput, DetectorsFlagNothingWithoutTheirTriggers) {
  const char* words[] = {"1",      "0x41",     "union",         "select",  "or",        "and",
                         "sleep",  "script",   "javascript",    "alert",   "onload",    "a",
                         "_",      ".",        "@",             "/",       "@@version", "1e5",
                         "x.y",    "user",     "whoami",        "cat",     "id_rsa",    "etc",
                         "passwd", "rO0AB",    "aced0005",      "eval",    "__proto__", "constructor",
                         "java",   "Runtime",  "InvokerTransformer", "http", "php",     "O"};
  const char* joins[] = {"", " ", "/", "+", "(", "'", "\"", "<", ":", "&", "-", "#", ";", "=", "\t", "\n"};
  size_t checked = 0;
  for (const DetectorRow& r : Detectors()) {
    for (int level = 1; level <= 3; ++level) {
      for (const char* a : words) {
        for (const char* b : words) {
          for (const char* j : joins) {
            for (const char* c : {"", "x", "passwd", "exec"}) {
              const std::string text = std::string(a) + j + b + j + c;
              if (BytesIn(text).Meets(r.Triggers(level))) continue;
              ++checked;
              EXPECT_FALSE(r.run(text, level).detected) << r.name << " level " << level << ": " << text;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

// The filter's one pass over an input must pick the same rows as each row's
// trigger bytes and the same readings as ReadingsOf: a row it drops lets an
// attack through. Every byte value, at each place of the pass (alone, second,
// third), and texts that ask for the readings.
TEST(DetectInput, ScanInputPicksWhatTriggersAndReadingsPick) {
  std::vector<std::string> texts = {"", "plain words 42", "a&lt;b", "+ADw-script+AD4-", "\\x3cscript",
                                    "\xBCscript\xBE", "1' or '1'='1", "<svg/onload=alert(1)>", "${jndi:ldap://x}"};
  for (int b = 0; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    texts.push_back(c);
    texts.push_back("a" + c);
    texts.push_back("ab" + c);
  }
  const std::span<const DetectorRow> rows = Detectors();
  for (int level = 1; level <= 3; ++level) {
    for (const std::string& t : texts) {
      const InputScan scan = ScanInput(t, level);
      EXPECT_EQ(scan.readings, ReadingsOf(t)) << t;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(((scan.rows >> i) & 1) != 0, BytesIn(t).Meets(rows[i].Triggers(level)))
            << rows[i].name << " level " << level << ": " << t;
      }
      EXPECT_EQ(scan.rows >> rows.size(), 0u) << t;
    }
  }
}

}  // namespace
}  // namespace nb::detect
