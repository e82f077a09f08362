// The header policies: request methods, total header length, the four
// field-length tables, the body rule of the extension, and the treatment of
// response headers, over policies loaded by the real loader.
#include <string>
#include <vector>

#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using namespace nb::filter;

namespace {

// All checks here run on "/index.html", and the expected log text is built by the two static
// helpers.
class HeaderCheckTest : public CheckTest {
 protected:
  // This pairs the check's verdict with the block-log line it wrote, or "" when it wrote none.
  struct Outcome {
    int verdict;
    std::string line;
  };
  Outcome Run(int (*check)(RequestContext*), FakeRequest& r, const std::string& method = "GET") {
    // The count is taken before the check, so lines written by Load or by earlier runs are never
    // mistaken for this check's line.
    const size_t before = LogLines().size();
    RequestContext ctx = Ctx(r, method, "/index.html");
    Outcome o{check(&ctx), ""};
    const std::vector<std::string> lines = LogLines();
    // Only the last new line is kept. A test that cares how many lines were written counts
    // LogLines itself.
    if (lines.size() > before) o.line = lines.back();
    return o;
  }
  // This builds the expected block line, which joins the reason, the fixture's client address, the
  // method and the host with path.
  static std::string Line(const std::string& reason, const std::string& method = "GET") {
    return reason + " IP: 10.0.0.7 -> " + method + " www.example.com/index.html";
  }
  // The method in this line is always GET, and a blank comes before the comma after the field
  // name.
  static std::string TooLong(const std::string& field) {
    return "The length of a HTTP header over limit! Too long member names: " + field +
           " , IP: 10.0.0.7 -> GET www.example.com/index.html";
  }
};

// The default list accepts "post" in lower case, so the method is matched without regard to case.
// "GETX" and the empty method block, so a prefix of an allowed method is not enough.
TEST_F(HeaderCheckTest, DefaultMethods) {
  Load();  // "GET,POST,"
  struct Case {
    const char* method;
    bool blocked;
  } cases[] = {{"GET", false}, {"post", false}, {"HEAD", true}, {"OPTIONS", true}, {"GETX", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeRequest r;
    const Outcome o = Run(&CheckRequestMethod, r, c.method);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? Line("HTTP request method illegal!", c.method) : "");
  }
}

TEST_F(HeaderCheckTest, MethodMemberOrGroupSwitchedOff) {
  // Switching off only the member's Flag lets HEAD through.
  SetDw("HTTP\\RequestMethod", "Flag", 0);
  Load();
  FakeRequest r;
  EXPECT_EQ(Run(&CheckRequestMethod, r, "HEAD").verdict, kVerdictGoOn);
  // The member is switched back on, so the second half shows that the group's Flag alone also
  // disables the check.
  SetDw("HTTP\\RequestMethod", "Flag", 1);
  SetDw("HTTP", "Flag", 0);
  Load();
  EXPECT_EQ(Run(&CheckRequestMethod, r, "HEAD").verdict, kVerdictGoOn);
}

// With the limit at 100, a 99-byte ALL_RAW passes and a 100-byte one blocks, so a raw length one
// below the limit already reaches it.
TEST_F(HeaderCheckTest, TotalLengthCountsTheTerminator) {
  SetDw("HTTP\\HeaderLength", "Flag", 1);
  SetDw("HTTP\\HeaderLength", "HTTPHeaderMAXLength", 100);
  Load();
  struct Case {
    size_t length;
    bool blocked;
  } cases[] = {{0, false}, {99, false}, {100, true}, {16 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FakeRequest r;
    r.vars["ALL_RAW"] = std::string(c.length, 'h');
    const Outcome o = Run(&CheckHeaderLength, r);
    EXPECT_EQ(o.verdict, c.blocked ? kVerdictBlock : kVerdictGoOn);
    EXPECT_EQ(o.line, c.blocked ? Line("HTTP header total length over limit!") : "");
  }
}

// A limit of 0 blocks even an empty head. A failed read of ALL_RAW also returns block but writes
// no log line, which tells an internal error apart from a policy block.
TEST_F(HeaderCheckTest, TotalLengthZeroBlocksEverythingAndAnUnreadableHeadIsAnError) {
  SetDw("HTTP\\HeaderLength", "Flag", 1);
  Load();  // HTTPHeaderMAXLength 0
  FakeRequest r;
  r.vars["ALL_RAW"] = "";
  EXPECT_EQ(Run(&CheckHeaderLength, r).verdict, kVerdictBlock);
  FakeRequest broken;
  broken.failing_var = "ALL_RAW";
  const Outcome o = Run(&CheckHeaderLength, broken);
  EXPECT_EQ(o.verdict, kVerdictBlock);
  EXPECT_EQ(o.line, "") << "an internal error, not a block";
}

TEST_F(HeaderCheckTest, FieldLengthsAtTheirLimits) {
  for (const char* table : {"HTTP\\GeneralHeader", "HTTP\\RequestHeader", "HTTP\\EntityHeader",
                            "HTTP\\UserDefinedHeader"}) {
    SetDw(table, "Flag", 1);
  }
  // 0xFFFFFFFF leaves Accept unmeasured, which is why the 100000-byte Accept case passes.
  SetDw("HTTP\\RequestHeader", "Accept", 0xFFFFFFFFu);  // never measured
  Load();
  struct Case {
    const char* var;
    size_t length;
    const char* field;  // named in the line, null = passes
  } cases[] = {
      {"HTTP_HOST", 1023, nullptr},
      {"HTTP_HOST", 1024, "Host"},
      {"HTTP_CACHE_CONTROL", 127, nullptr},
      {"HTTP_CACHE_CONTROL", 128, "Cache-Control"},
      {"HTTP_CONTENT_LENGTH", 16, "Content-Length"},
      {"HTTP_IF_UNMODIFIED_SINCE", 128, "If-Unmodified-Since"},
      {"HTTP_ACCEPT", 100000, nullptr},
      {"HTTP_COOKIE", 1023, nullptr},
      {"HTTP_COOKIE", 1024, "COOKIE"},
      {"HTTP_X_OTHER", 60000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + std::to_string(c.length));
    FakeRequest r;
    // A short Host is set first so only the case's field can be over. The Host cases overwrite it
    // on the next line.
    r.vars["HTTP_HOST"] = "www.example.com";
    r.vars[c.var] = std::string(c.length, 'v');
    const Outcome o = Run(&CheckHeaderFields, r);
    EXPECT_EQ(o.verdict, c.field != nullptr ? kVerdictBlock : kVerdictGoOn);
    // The same boundary holds per field: Host passes at 1023 and blocks at 1024. Cookie is named
    // as "COOKIE" in upper case, and X-Other, which no table measures, passes at 60000.
    EXPECT_EQ(o.line, c.field != nullptr ? TooLong(c.field) : "");
  }
}

TEST_F(HeaderCheckTest, OnlyTheFirstTooLongFieldIsNamed) {
  SetDw("HTTP\\GeneralHeader", "Flag", 1);
  SetDw("HTTP\\RequestHeader", "Flag", 1);
  Load();
  FakeRequest r;
  r.vars["HTTP_USER_AGENT"] = std::string(5000, 'u');
  r.vars["HTTP_VIA"] = std::string(5000, 'v');
  r.vars["HTTP_CONNECTION"] = std::string(5000, 'c');
  const Outcome o = Run(&CheckHeaderFields, r);
  EXPECT_EQ(o.verdict, kVerdictBlock);
  // Connection is named although User-Agent was set first, so the check's own field order decides
  // which field is named. One line is written in the whole test.
  EXPECT_EQ(o.line, TooLong("Connection"));
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(HeaderCheckTest, ASwitchedOffTableIsSkipped) {
  SetDw("HTTP\\RequestHeader", "Flag", 1);
  Load();  // GeneralHeader stays off
  FakeRequest r;
  r.vars["HTTP_CONNECTION"] = std::string(5000, 'c');
  // Connection is measured only by the GeneralHeader table, so it passes while that table is off.
  EXPECT_EQ(Run(&CheckHeaderFields, r).verdict, kVerdictGoOn);
  r.vars["HTTP_REFERER"] = std::string(5000, 'r');
  // The same request still carries the long Connection value, yet only Referer, from
  // RequestHeader, is named.
  EXPECT_EQ(Run(&CheckHeaderFields, r).line, TooLong("Referer"));
}

TEST_F(HeaderCheckTest, UnreadableFieldIsAnInternalError) {
  SetDw("HTTP\\EntityHeader", "Flag", 1);
  Load();
  FakeRequest r;
  r.failing_var = "HTTP_CONTENT_TYPE";
  // A field that cannot be read returns block without a log line.
  const Outcome o = Run(&CheckHeaderFields, r);
  EXPECT_EQ(o.verdict, kVerdictBlock);
  EXPECT_EQ(o.line, "");
}

// ---- the body rule of the extension ---------------------------------------------

struct FakeExtension {
  // Value-initialisation zeroes every field the constructor does not set.
  EXTENSION_CONTROL_BLOCK ecb{};
  std::string written;
  static BOOL Write(HCONN conn, LPVOID buf, LPDWORD n, DWORD) {
    // The static function finds its instance through ConnID and appends exactly *n bytes.
    static_cast<FakeExtension*>(conn)->written.append(static_cast<const char*>(buf), *n);
    return TRUE;
  }
  FakeExtension() {
    ecb.cbSize = sizeof ecb;
    // ConnID points at this object, so a copied or moved FakeExtension would still write into the
    // original.
    ecb.ConnID = this;
    ecb.WriteClient = &Write;
  }
};

TEST_F(HeaderCheckTest, OnlyPostAndPutMayCarryABody) {
  Load();  // DenyMalformedHTTP is on by default
  struct Case {
    const char* method;
    DWORD available;
    bool blocked;
  } cases[] = {{"GET", 5, true}, {"GET", 0, false}, {"POST", 5, false}, {"put", 5, false}, {"DELETE", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.available));
    FakeRequest r;
    FakeExtension ext;
    ext.ecb.cbAvailable = c.available;
    ext.ecb.cbTotalBytes = c.available;
    const size_t before = LogLines().size();
    RequestContext ctx = Ctx(r, c.method, "/index.html");
    // With is_extension set, the check reads the body counts from extension_block. There is no
    // filter context here.
    ctx.is_extension = 1;
    ctx.extension_block = &ext.ecb;
    ctx.filter_context = nullptr;
    EXPECT_EQ(CheckMalformedRequest(&ctx), c.blocked ? kVerdictBlock : kVerdictGoOn);
    const std::vector<std::string> lines = LogLines();
    if (c.blocked) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), std::string("Malformed HTTP header! IP: 10.0.0.7 -> ") + c.method +
                                  " www.example.com/index.html");
      // On a block the extension writes a reply at once through WriteClient. When the request
      // passes, nothing is written.
      EXPECT_EQ(ext.written.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the extension answers at once";
    } else {
      EXPECT_EQ(lines.size(), before);
      EXPECT_TRUE(ext.written.empty());
    }
  }
  // A filter request has no body to judge.
  FakeRequest r;
  // Run builds a plain filter request with no extension block, which passes.
  EXPECT_EQ(Run(&CheckMalformedRequest, r, "GET").verdict, kVerdictGoOn);
}

// ---- response headers -----------------------------------------------------------

TEST_F(HeaderCheckTest, DefaultResponseTreatmentRemovesServerAndPoweredBy) {
  Load();
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/index.html");
  ctx.notification_type = SF_NOTIFY_SEND_RESPONSE;
  EXPECT_EQ(CheckResponseHeaders(&ctx), kVerdictGoOn);
  // set_headers records SetHeader calls in order, and an empty value removes the header.
  ASSERT_EQ(r.set_headers.size(), 2u);
  EXPECT_EQ(r.set_headers[0], std::make_pair(std::string("Server:"), std::string("")));
  EXPECT_EQ(r.set_headers[1], std::make_pair(std::string("X-Powered-By:"), std::string("")));
}

TEST_F(HeaderCheckTest, ResponseReplacementAndSwitch) {
  // A plain value replaces the header. The value NMB_RESPONSEHEADER_DEL removes it. An empty value
  // leaves the header untouched, so only two SetHeader calls are made.
  SetSz("HTTP\\ResponseHeader", "Server:", "Nimbrel");
  SetSz("HTTP\\ResponseHeader", "ETag:", "NMB_RESPONSEHEADER_DEL");
  SetSz("HTTP\\ResponseHeader", "X-Powered-By:", "");
  Load();
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/");
  ctx.notification_type = SF_NOTIFY_SEND_RESPONSE;
  EXPECT_EQ(CheckResponseHeaders(&ctx), kVerdictGoOn);
  EXPECT_EQ(r.SetValue("Server:"), "Nimbrel");
  EXPECT_EQ(r.SetValue("ETag:"), "");
  EXPECT_EQ(r.SetValue("X-Powered-By:"), "<unset>") << "empty: left alone";
  EXPECT_EQ(r.set_headers.size(), 2u);

  FakeRequest failing;
  failing.fail_set_header = true;
  RequestContext cf = Ctx(failing, "GET", "/");
  cf.notification_type = SF_NOTIFY_SEND_RESPONSE;
  // A failing SetHeader does not change the verdict.
  EXPECT_EQ(CheckResponseHeaders(&cf), kVerdictGoOn) << "a failing SetHeader is only reported";

  // With the section's Flag off, no response header is touched at all.
  SetDw("HTTP\\ResponseHeader", "Flag", 0);
  Load();
  FakeRequest off;
  RequestContext co = Ctx(off, "GET", "/");
  co.notification_type = SF_NOTIFY_SEND_RESPONSE;
  EXPECT_EQ(CheckResponseHeaders(&co), kVerdictGoOn);
  EXPECT_TRUE(off.set_headers.empty());
}

}  // namespace
}  // namespace nb::test
