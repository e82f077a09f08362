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
      {"Dear Anna,\r\nLocation: Berlin\r\nSubject: the report", nullptr},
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
      {"Transfer-Encoding", " chunked", nullptr},
      {"Transfer-Encoding", "gzip, chunked", nullptr},
      {"Content-Length", " 2048", nullptr},
      {"Content-Length", "0", nullptr},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)\tFirefox", nullptr},
      {"Accept", "text/html,application/xhtml+xml;q=0.9", nullptr},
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
  const Leveled raw[] = {{"a%00b", 1}, {"%c0%af", 1}, {"%u0027", 2}, {"50%", 2}, {"a%20b", 4}};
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
}

}  // namespace
}  // namespace nb::detect
