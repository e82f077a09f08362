// Protocol anomaly detector: decoded values, raw request text and headers,
// each with a table of anomalies and of ordinary requests that must pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "filter/detect/protocol.h"

namespace nb::detect {
namespace {

struct Case {
  std::string input;
  const char* rule;  // nullptr: must pass
};

TEST(DetectProtocol, DecodedValues) {
  const Case cases[] = {
      {"en\r\nSet-Cookie: session=evil", "header-injection"},
      {"/home\r\nLocation: http://evil.example/", "header-injection"},
      {"x\nContent-Length: 0\r\n\r\nGET /admin HTTP/1.1", "header-injection"},
      {"a\r\nTransfer-Encoding: chunked", "header-injection"},
      {"x\r\n\r\nHTTP/1.1 200 OK", "header-injection"},
      {"x\r\nGET /admin HTTP/1.1", "header-injection"},
      {std::string("file.php\0.png", 13), "nul"},
      // Headers outside the list: a hyphenated name and a one-word value,
      // CRs before the colon; request lines without a version.
      {"x\r\nRemote-Addr\r\r\r: 10.0.0.1", "header-injection"},
      {"\r\nX-Forwarded-For: 127.0.0.1", "header-injection"},
      {"aaa\r\nGet /admin\r", "bare-cr"},
      {"\r\nRemote-Addr: 10.0.0.1", "header-injection"},
      {"aaa\nPOST http://intranet/ HTTP/3.0", "header-injection"},
      {"fr\r\n\r\n<html><body>paid</body></html>", "header-injection"},
      {"en\r\n\r\n<!DOCTYPE html>", "header-injection"},
      {"abc\rdef", "bare-cr"},
      {"GET http://internal.example/ HTTP/1.1", "request-line"},
      {"  POST /transfer HTTP/1.0\r\n", "request-line"},
      {"test\x03", "control"},
      {"a\x7f", "control"},
      {"Dear Anna,\r\nLocation: Berlin\r\nSubject: the report", nullptr},
      {"Notes\r\nFollow-up: call Bob on Monday", nullptr},
      {"Hello,\r\nE-mail: ann@example.org\r\nPhone-Number: 555-0100", nullptr},
      {"Steps:\r\nGET /api/v1/items\r\nreturns 500", nullptr},
      {"aaa\r\nGet foo bar", nullptr},
      {"Hi,\r\n\r\n<b>thanks</b> for the help", nullptr},
      {"Send GET / HTTP/1.1 and read the reply", nullptr},
      {"line one\n\rline two", nullptr},
      {"tab\tseparated\tvalues", nullptr},
      {"see https://example.org/a/b?c=d", nullptr},
      {"Line one\nline two: get it?", nullptr},
      {"get / set in prose\r\nget the point", nullptr},
      {"O'Brien", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ProtocolResult r = DetectProtocol(c.input);
    EXPECT_EQ(r.detected, c.rule != nullptr) << r.rule;
    if (c.rule != nullptr) {
      EXPECT_EQ(r.rule, c.rule);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, c.input.size());
  }
}

TEST(DetectProtocol, RawText) {
  const Case cases[] = {
      {"/?x=50%", "bad-escape"},
      {"/?x=%zz", "bad-escape"},
      {"/?x=%4", "bad-escape"},
      {"/?x=%u002e%u002e", "u-escape"},
      {"/?file=a.php%00.png", "nul"},
      {std::string("a\0b", 3), "nul"},
      {"/..%c0%af..%c0%afetc", "overlong-utf8"},
      {"/?id=%2541dmin", "double-escape"},
      {"/?p=%25%37%33ecret", "double-escape"},
      {"/%252e%252e/x", "double-escape"},
      {"/?discount=100%25", nullptr},
      {"/?q=50%25%20off", nullptr},
      {"/?q=%252F", nullptr},
      {"/%e0%80%afetc", "overlong-utf8"},
      {"/\xc0\xae\xc0\xae/", "overlong-utf8"},
      {"/?q=caf%C3%A9&x=%E2%82%AC", nullptr},
      {"/search?q=a+b%20c&page=2", nullptr},
      {"/caf\xc3\xa9", nullptr},
      {"/?q=%F0%9F%98%80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ProtocolResult r = DetectProtocolRaw(c.input);
    EXPECT_EQ(r.detected, c.rule != nullptr) << r.rule;
    if (c.rule != nullptr) {
      EXPECT_EQ(r.rule, c.rule);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, c.input.size());
  }
}

TEST(DetectProtocol, Headers) {
  struct Header {
    std::string name;
    std::string value;
    const char* rule;
  };
  const Header cases[] = {
      {"Transfer-Encoding", " chunked, identity", "transfer-encoding"},
      {"Transfer-Encoding", "chunked, chunked", "transfer-encoding"},
      {"Transfer-Encoding", "\tchunked", "transfer-encoding"},
      {"Transfer-Encoding", "  chunked", "transfer-encoding"},
      {"Transfer-Encoding", "Chunked", "transfer-encoding"},
      {"Transfer-Encoding", "xchunked", "transfer-encoding"},
      {"Transfer-Encoding", "chunked, gzip", "transfer-encoding"},
      {"Transfer-Encoding", "chunked ", "transfer-encoding"},
      {"transfer-encoding", "\"chunked\"", "transfer-encoding"},
      {"Transfer_Encoding", "chunked", "header-name"},
      {"Transfer-Encoding ", "chunked", "header-name"},
      {"Content-Length", "10, 10", "content-length"},
      {"Content-Length", "+10", "content-length"},
      {"Content-Length", "1 0", "content-length"},
      {"Content-Length", "", "content-length"},
      {"Content-Length", "99999999999999999999", "content-length"},
      {"X-Api", "a\r\nTransfer-Encoding: chunked", "header-break"},
      {"Referer", std::string("a\0b", 3), "header-break"},
      {"User-Agent", "curl\x01", "header-control"},
      {"Content-Type", " text/plain; charset=\"UTF-8\"; garbage", "content-type"},
      {"Content-Type", " application", "content-type"},
      {"Content-Type", " multipart/; boundary=0000", "content-type"},
      {"Content-Type", " %{(#x='multipart/form-data').(#y=@ognl", "content-type"},
      {"Content-Type", " text/plain; charset=\"utf-8", "content-type"},
      {"Content-Type", " multipart/foo; boundary=0000", "multipart-type"},
      {"Content-Type", " application/x-www-form-urlencoded;boundary=\"application/json\"", "boundary"},
      {"Content-Type", " application/foo; boundary=0000", "boundary"},
      {"Content-Type", " multipart/form-data; boundary=text/html", "boundary"},
      {"Content-Type", " application/x-www-form-urlencoded; charset=utf-8; CHARSET=utf-7", "parameter-twice"},
      {"Content-Type", " text/html; charset=utf-7", "charset-evasion"},
      {"Content-Type", " application/json; charset=IBM037", "charset-evasion"},
      {"Accept", " text/html;q=0.9;charset=CP1026,*/*;q=0.8", "charset-evasion"},
      {"Accept", " text/html;charset=\"utf-16\",*/*", "charset"},
      {"Accept-Charset", " utf-7, *", "charset-evasion"},
      {"Range", " bytes=5-0", "range"},
      {"Range", " bytes=-10,-,21-30", "range"},
      {"Range", " bytes=1-,11-20", "range"},
      {"Range", " bytes=0-99, 50-150", "range"},
      {"Request-Range", " bytes=10-5", "range"},
      {"Connection", " keep-alive, keep-alive", "connection"},
      {"Connection", " keep-alive,close", "connection"},
      {"Connection", " Close, close", "connection"},
      {"Cache-Control", " max-age=1,,,max-stale=2", "cache-control"},
      {"Cache-Control", " foo=bar", "cache-control"},
      {"Cache-Control", " max-age=soon", "cache-control"},
      {"Content-Disposition", " form-data; name=\"fi;le\"", "disposition"},
      {"Content-Disposition", " form-data; name=\"a=b\"; filename=\"x.txt\"", "disposition"},
      {"Content-Disposition", " form-data; name=\"doc\"; filename=\"x.txt", "disposition"},
      {"Transfer-Encoding", " chunked", nullptr},
      {"Transfer-Encoding", "gzip, chunked", nullptr},
      {"Content-Length", " 2048", nullptr},
      {"Content-Length", "0", nullptr},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)\tFirefox", nullptr},
      {"Accept", "text/html,application/xhtml+xml;q=0.9", nullptr},
      {"Content-Type", " application/x-www-form-urlencoded; charset=UTF-8", nullptr},
      {"Content-Type", " application/x-www-form-urlencoded; charset='utf-8'", nullptr},
      {"Content-Type", " multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", nullptr},
      {"Content-Type", " multipart/mixed; boundary= gc0p4Jq0M2Yt,08/jU534c0p?==:test", nullptr},
      {"Content-Type",
       " multipart/related; type=\"application/xop+xml\"; boundary=\"uuid:0ca0\"; start=\"<root@x>\"", nullptr},
      {"Content-Type", " application/soap+xml; action=\"urn:x:y\"; charset=UTF-8", nullptr},
      {"Content-Type", " application/json;", nullptr},
      {"Content-Type", " text/plain; charset=garbage", nullptr},  // no body known here: see the request
      {"Accept", " text/html;q=0.9;charset=\"windows-1252\";,*/*;q=0.8", nullptr},
      {"Accept-Charset", " ISO-8859-1,utf-8;q=0.7,*;q=0.7", nullptr},
      {"Range", " bytes=0-1023", nullptr},
      {"Range", " bytes=1-10,   11-20, 21-30,   31-40, 41-50", nullptr},
      {"Range", " bytes=-500", nullptr},
      {"Range", " 0-1", nullptr},  // no unit: level 3
      {"Connection", " keep-alive", nullptr},
      {"Connection", " Upgrade, HTTP2-Settings", nullptr},
      {"Cache-Control", " max-age=0", nullptr},
      {"Cache-Control", " no-cache, no-store, must-revalidate", nullptr},  // copied from responses: level 3
      {"Cache-Control", " max-age=123, max-stale, no-cache", nullptr},
      {"Content-Disposition", " form-data; name=\"avatar\"; filename=\"me (1).png\"", nullptr},
      {"Content-Disposition", " form-data; name=\"q\"; filename=\"a;b=c.txt\"", nullptr},  // level 3
      {"Content-Disposition", " form-data; name=\"say \\\"hi\\\"\"", nullptr},
  };
  for (const Header& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    const ProtocolResult r = DetectProtocolHeader(c.name, c.value);
    EXPECT_EQ(r.detected, c.rule != nullptr) << r.rule;
    if (c.rule == nullptr) continue;
    EXPECT_EQ(r.rule, c.rule);
    const size_t within = r.rule == "header-name" ? c.name.size() : c.value.size();
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, within);
  }
}

TEST(DetectProtocol, Paths) {
  const Case cases[] = {
      {"/foo\nbar", "path-break"},
      {"/index.php/PHP_VALUE\nauto_prepend_file=x", "path-break"},
      {"/foo.bak", "backup-file"},
      {"/site/config.php.OLD", "backup-file"},
      {"/dump.rdb", "backup-file"},
      {"/data/users.sql", "backup-file"},
      {"/.index.php.swp", "backup-file"},
      {"/index.php~", "backup-file"},
      {"/index.php~/foo/bar/", "backup-file"},
      {"/~user/", nullptr},
      {"/blog/how-to-restore-a-bak-file", nullptr},
      {"/docs/old/readme.html", nullptr},
      {"/sqlite/intro.html", nullptr},
      {"/.sql", nullptr},
      {"/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ProtocolResult r = DetectProtocolPath(c.input);
    EXPECT_EQ(r.detected, c.rule != nullptr) << r.rule;
    if (c.rule != nullptr) {
      EXPECT_EQ(r.rule, c.rule);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, c.input.size());
  }
}

TEST(DetectProtocol, BreaksInNamesAndCookies) {
  EXPECT_EQ(DetectBreakInName("\r\nRemote-addr: x", false).rule, "break-in-name");
  EXPECT_EQ(DetectBreakInName("munch\r\n\r\n<html>", true).rule, "break-in-cookie");
  EXPECT_FALSE(DetectBreakInName("user[name]", false).detected);
  EXPECT_FALSE(DetectBreakInName("a b%c", true).detected);
}

TEST(DetectProtocol, ContentTypeWithABody) {
  // A charset matters where a body is read as the type says.
  EXPECT_EQ(DetectContentType(" application/x-www-form-urlencoded; charset=garbage", 2, true).rule, "charset");
  EXPECT_EQ(DetectContentType("text/plain; charset=\"utf-16\"", 2, true).rule, "charset");
  EXPECT_FALSE(DetectContentType(" text/plain; charset=garbage", 2, false).detected);
  for (const char* ok : {"utf-8", "ISO-8859-15", "windows-1252", "Shift_JIS", "euc-kr", "GB18030", "big5", "koi8-r",
                         "us-ascii", "\"UTF-8\"", "binary"}) {
    EXPECT_FALSE(DetectContentType(std::string("text/plain; charset=") + ok, 2, true).detected) << ok;
  }
  for (const char* bad : {"utf-7", "IBM500", "cp037", "x-EBCDIC-US", "ibm-1047"}) {
    EXPECT_EQ(DetectContentType(std::string("text/plain; charset=") + bad, 2, false).rule, "charset-evasion") << bad;
  }
}

// What one request says as a whole: method, target, framing, and headers that
// only mean something together.
TEST(DetectProtocol, RequestShape) {
  struct Shape {
    const char* method;
    const char* target;
    const char* version;
    const char* headers;  // "Name: value" lines, \n-separated
    const char* rule;
  };
  const Shape cases[] = {
      {"TEST", "/", "HTTP/1.1", "", "method"},
      {"|GET", "/", "HTTP/1.0", "", "method"},
      {"get", "/", "HTTP/1.1", "", "method"},
      {"TRACE", "/", "HTTP/1.1", "", "method"},
      {"SUBSCRIBE", "/", "HTTP/1.1", "", "method"},
      {"CONNECT", "www.example.com:443", "HTTP/1.1", "", "proxy-request"},
      {"GET", "www.example.com:80", "HTTP/1.1", "", "proxy-request"},
      {"GET", "http://other.example/", "HTTP/1.1", "Host: site.example", "proxy-request"},
      {"GET", "http://site.example@other.example/", "HTTP/1.1", "Host: site.example", "proxy-request"},
      {"GET", "/", "HTTP/1.1", "Content-Type: application/x-www-form-urlencoded\nContent-Length: 7", "body-on-get"},
      {"HEAD", "/", "HTTP/1.1", "Transfer-Encoding: chunked", "body-on-get"},
      {"POST", "/", "HTTP/1.0", "Content-Type: application/x-www-form-urlencoded", "body-unframed"},
      {"POST", "/", "HTTP/1.1", "Content-Type: text/plain; charset=ibm038\nContent-Length: 4", "charset"},
      {"GET", "/", "HTTP/1.1", "Lock-Token: <opaquelocktoken:x>", "webdav-header"},
      {"GET", "/", "HTTP/1.1", "If: (<locktoken:a>)", "webdav-header"},
      {"GET", "/", "HTTP/1.1", "Content-Range: bytes 0-1/2", "webdav-header"},
      {"GET", "/", "HTTP/1.1", "Content-Encoding: deflate", "content-encoding"},
      // Ordinary requests.
      {"GET", "/index.html?a=1", "HTTP/1.1", "Host: site.example", nullptr},
      {"GET", "/", "HTTP/1.1", "Content-Type: application/x-www-form-urlencoded\nContent-Length: 0", nullptr},
      {"OPTIONS", "*", "HTTP/1.1", "", nullptr},
      {"POST", "/api", "HTTP/1.1", "Content-Type: application/json\nContent-Length: 2", nullptr},
      {"POST", "/api", "HTTP/1.1", "", nullptr},  // an empty POST (curl -X POST, fetch)
      {"PUT", "/files/a.txt", "HTTP/1.1", "Content-Length: 5", nullptr},  // curl -T: no type (level 3)
      {"PATCH", "/api/1", "HTTP/1.1", "Content-Type: application/merge-patch+json\nContent-Length: 9", nullptr},
      {"DELETE", "/api/1", "HTTP/1.1", "", nullptr},
      {"PROPFIND", "/dav/", "HTTP/1.1", "Depth: 1\nContent-Type: text/xml\nContent-Length: 3", nullptr},
      {"LOCK", "/dav/a", "HTTP/1.1", "If: (<opaquelocktoken:x>)", nullptr},
      {"PUT", "/upload", "HTTP/1.1", "Content-Range: bytes 0-99/200\nContent-Length: 100", nullptr},
      {"POST", "/", "HTTP/1.1", "Content-Encoding: gzip\nContent-Type: application/json\nContent-Length: 30", nullptr},
      {"GET", "http://site.example/a", "HTTP/1.1", "Host: site.example", nullptr},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    RequestFacts facts;
    facts.method = c.method;
    facts.target = c.target;
    facts.version = c.version;
    std::string_view block = c.headers;
    while (!block.empty()) {
      const size_t nl = std::min(block.find('\n'), block.size());
      const std::string_view line = block.substr(0, nl);
      block.remove_prefix(std::min(nl + 1, block.size()));
      const size_t colon = line.find(':');
      NoteRequestHeader(line.substr(0, colon), line.substr(colon + 1), &facts);
    }
    const RequestShapeResult r = DetectProtocolRequest(facts, 2);
    EXPECT_EQ(r.result.detected, c.rule != nullptr) << r.result.rule;
    if (c.rule == nullptr) continue;
    EXPECT_EQ(r.result.rule, c.rule);
    EXPECT_LE(static_cast<size_t>(r.result.offset) + r.result.length, r.text.size());
  }
  for (const char* kept : {"If", "lock-token", "Content-Type", "CONTENT-RANGE", "Content-Length", "Content-Encoding",
                           "transfer-encoding"}) {
    EXPECT_TRUE(MayNoteRequestHeader(kept)) << kept;
  }
  for (const char* other : {"Host", "User-Agent", "Accept", "Cookie", "Connection", "Content-Disposition", "X"}) {
    EXPECT_FALSE(MayNoteRequestHeader(other)) << other;
  }
  RequestFacts post;
  post.method = "POST";
  EXPECT_TRUE(NeedsVersion(post));
  post.has_content_length = true;
  EXPECT_FALSE(NeedsVersion(post));
}

// Header sets real clients send, whole: none may be flagged at the
// measured level, line by line or as a request.
TEST(DetectProtocol, RealClientHeadersPass) {
  const char* const clients[] = {
      // Chrome, a navigation
      "Host: shop.example\nConnection: keep-alive\nCache-Control: max-age=0\n"
      "sec-ch-ua: \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\", \"Not?A_Brand\";v=\"99\"\n"
      "Upgrade-Insecure-Requests: 1\n"
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
      "application/signed-exchange;v=b3;q=0.7\n"
      "Sec-Fetch-Site: none\nSec-Fetch-Mode: navigate\nAccept-Encoding: gzip, deflate, br\n"
      "Accept-Language: en-GB,en;q=0.9,de;q=0.8",
      // Firefox, a form post
      "Host: shop.example\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\n"
      "Accept-Language: en-US,en;q=0.5\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 42\n"
      "Origin: https://shop.example\nConnection: keep-alive\nReferer: https://shop.example/cart\n"
      "Upgrade-Insecure-Requests: 1\nSec-Fetch-Dest: document\nPragma: no-cache\nCache-Control: no-cache",
      // curl
      "Host: api.example\nUser-Agent: curl/8.5.0\nAccept: */*\nContent-Type: application/json\nContent-Length: 17",
      // axios in a browser
      "Host: api.example\nAccept: application/json, text/plain, */*\nContent-Type: application/json\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x\nX-Requested-With: XMLHttpRequest\nContent-Length: 30",
      // python-requests
      "Host: api.example\nUser-Agent: python-requests/2.31.0\nAccept-Encoding: gzip, deflate\nAccept: */*\n"
      "Connection: keep-alive\nContent-Length: 27\nContent-Type: application/x-www-form-urlencoded",
      // a PDF reader's byte ranges
      "Host: docs.example\nRange: bytes=0-65535, 131072-196607, 262144-327679\nIf-Range: \"abc\"",
  };
  for (const char* block : clients) {
    RequestFacts facts;
    facts.method = std::string_view(block).find("Content-Length") != std::string_view::npos ? "POST" : "GET";
    facts.target = "/x?y=1";
    facts.version = "HTTP/1.1";
    std::string_view rest = block;
    while (!rest.empty()) {
      const size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      const size_t colon = line.find(':');
      const std::string name(line.substr(0, colon));
      const std::string value(line.substr(colon + 1));
      NoteRequestHeader(line.substr(0, colon), line.substr(colon + 1), &facts);
      const ProtocolResult r = DetectProtocolHeader(name, value, 2);
      EXPECT_FALSE(r.detected) << name << ":" << value << ": " << r.rule;
    }
    const RequestShapeResult shape = DetectProtocolRequest(facts, 2);
    EXPECT_FALSE(shape.result.detected) << block << ": " << shape.result.rule;
  }
}

TEST(DetectProtocol, LongInputsStayBounded) {
  EXPECT_FALSE(DetectProtocol(std::string(100000, '\n')).detected);
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "\r\nget " + std::string(10, 'a');
  EXPECT_FALSE(DetectProtocol(lines).detected);
  EXPECT_TRUE(DetectProtocolRaw(std::string(100000, 'a') + "%").detected);
  std::string te;
  for (int i = 0; i < 10000; ++i) te += "gzip, ";
  EXPECT_TRUE(DetectProtocolHeader("Transfer-Encoding", te + "chunked").detected == false);
}

// What each sensitivity adds: the lowest level that flags the input (4:
// none does); every level above it flags it too.
struct Leveled {
  std::string_view input;
  int first;
};

TEST(DetectProtocol, SensitivityLevels) {
  const Leveled raw[] = {{"a%00b", 1}, {"%c0%af", 1}, {"%u0027", 2}, {"50%", 2}, {"%2541", 2},
                         {"caf%E9", 3}, {"%80abc", 3}, {"x%FF", 3}, {"caf%C3%A9", 4}, {"a%20b", 4}};
  for (const Leveled& c : raw) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_EQ(DetectProtocolRaw(c.input, level).detected, level >= c.first) << c.input << " at level " << level;
    }
  }
  const Leveled header[] = {{" a\rb", 1}, {" a\x01b", 2}, {" plain", 4}};
  for (const Leveled& c : header) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_EQ(DetectProtocolHeader("X-Test", c.input, level).detected, level >= c.first)
          << c.input << " at level " << level;
    }
  }
  struct Named {
    const char* name;
    std::string_view value;
    int first;
  };
  const Named named[] = {{"Connection", "close, close", 2},
                         {"Range", "bytes=5-1", 2},
                         {"Range", "0-1", 3},
                         {"Range", "bytes=1-2,3-4,5-6,7-8,9-10,11-12", 3},
                         {"Cache-Control", "private", 3},
                         {"X-Up-Devcap-Post-Charset", " ibm500", 3},
                         {"Content-Type", "text/plain; charset= utf-8", 3},
                         {"Content-Disposition", "form-data; name=\"f\"; filename=\"a=b\"", 3},
                         {"Content-Type", "text/plain", 4}};
  for (const Named& c : named) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_EQ(DetectProtocolHeader(c.name, c.value, level).detected, level >= c.first)
          << c.name << ": " << c.value << " at level " << level;
    }
  }
  const Leveled value[] = {{"a\x01", 2},
                           {"GET / HTTP/1.1", 2},
                           {"a\r\nSet-Cookie: x=1", 1},
                           {"a\rb", 2},
                           {"Steps:\r\nGET /api/v1/items\r\nreturns 500", 3}};
  for (const Leveled& c : value) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_EQ(DetectProtocol(c.input, level).detected, level >= c.first) << c.input << " at level " << level;
    }
  }
  EXPECT_FALSE(DetectProtocol("binary\x01\x02\r\x03", 3, false).detected);
  RequestFacts put;
  put.method = "PUT";
  put.target = "/a";
  EXPECT_FALSE(DetectProtocolRequest(put, 2).result.detected);
  EXPECT_EQ(DetectProtocolRequest(put, 3).result.rule, "method-policy");
  RequestFacts odd;
  odd.method = "TEST";
  EXPECT_FALSE(DetectProtocolRequest(odd, 1).result.detected);
}

}  // namespace
}  // namespace nb::detect
