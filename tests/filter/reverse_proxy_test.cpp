// The reverse proxy's request shaping: the add-header flags that decide how
// the original-IP and additional headers meet the client's own headers, and
// the escaping of the request target. The exchange itself runs end to end in
// tests/e2e/filter_proxy_bandwidth_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "filter/reverse_proxy.h"

namespace nb::filter {
namespace {

constexpr uint32_t kAddIfNew = 0x10000000u;
constexpr uint32_t kAdd = 0x20000000u;
constexpr uint32_t kCoalesceComma = 0x40000000u;
constexpr uint32_t kCoalesceSemicolon = 0x01000000u;
constexpr uint32_t kReplace = 0x80000000u;

TEST(ReverseProxyHeaders, FlagsDecideHowAHeaderJoinsTheClientsHeaders) {
  const std::string client = "Host: a\r\nX-Forwarded-For: 6.6.6.6\r\n";
  struct Case {
    const char* name;
    std::string block;
    uint32_t flags;
    std::string want;
  } cases[] = {
      // The default flags (add + replace): a client's forged value is replaced.
      {"add+replace, present", client, kAdd | kReplace, "Host: a\r\nX-Forwarded-For: 1.2.3.4:5\r\n"},
      {"add+replace, absent", "Host: a\r\n", kAdd | kReplace, "Host: a\r\nX-Forwarded-For: 1.2.3.4:5\r\n"},
      {"replace only, absent", "Host: a\r\n", kReplace, "Host: a\r\n"},
      {"add if new, present", client, kAddIfNew, client},
      {"add if new, absent", "Host: a\r\n", kAddIfNew, "Host: a\r\nX-Forwarded-For: 1.2.3.4:5\r\n"},
      {"coalesce comma", client, kCoalesceComma, "Host: a\r\nX-Forwarded-For: 6.6.6.6, 1.2.3.4:5\r\n"},
      {"coalesce semicolon", client, kCoalesceSemicolon, "Host: a\r\nX-Forwarded-For: 6.6.6.6; 1.2.3.4:5\r\n"},
      {"plain add", client, kAdd, client + "X-Forwarded-For: 1.2.3.4:5\r\n"},
      {"name case ignored", "x-forwarded-for: 9\r\n", kAdd | kReplace, "X-Forwarded-For: 1.2.3.4:5\r\n"},
  };
  for (Case& c : cases) {
    std::string block = c.block;
    ASSERT_EQ(ApplyProxyHeader(&block, "X-Forwarded-For: 1.2.3.4:5", c.flags), 1) << c.name;
    EXPECT_EQ(block, c.want) << c.name;
  }
  std::string block = client;
  EXPECT_EQ(ApplyProxyHeader(&block, "no colon here", kAdd), 0);
  EXPECT_EQ(ApplyProxyHeader(&block, ": empty name", kAdd), 0);
  EXPECT_EQ(block, client);
}

TEST(ReverseProxyTarget, EscapeFlags) {
  struct Case {
    const char* target;
    bool disable, disable_query, percent;
    const char* want;
  } cases[] = {
      {"/a b/c?q=x y", false, false, false, "/a%20b/c?q=x%20y"},
      {"/a b/c?q=x y", true, false, false, "/a b/c?q=x y"},
      {"/a b/c?q=x y", false, true, false, "/a%20b/c?q=x y"},
      {"/%41\x7f\xe4?p=%", false, false, false, "/%41%7F%E4?p=%"},
      {"/%41?p=%", false, false, true, "/%2541?p=%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeProxyTarget(c.target, c.disable, c.disable_query, c.percent), c.want) << c.target;
  }
}

TEST(ReverseProxyTarget, QueryInTheBackEndsCodePage) {
  struct Case {
    const char* target;
    uint32_t code_page;
    bool null_code_page;
    int result;
    const char* want;
  } cases[] = {
      {"/a?q=\xe4\xb8\xad\xe6\x96\x87", 936, false, 1, "/a?q=\xd6\xd0\xce\xc4"},  // GBK
      {"/a?q=\xe4\xb8\xad\xe6\x96\x87", 950, false, 1, "/a?q=\xa4\xa4\xa4\xe5"},  // Big5
      {"/a?q=caf\xc3\xa9", 1252, false, 1, "/a?q=caf\xe9"},
      {"/\xe4\xb8\xad?q=1", 936, false, 1, "/\xe4\xb8\xad?q=1"},  // the path is not the query
      {"/a?q=\xe4\xb8\xad", 65001, false, 1, "/a?q=\xe4\xb8\xad"},
      {"/a?q=\xe4\xb8\xad", 936, true, 1, "/a?q=\xe4\xb8\xad"},    // FLAG_NULL_CODEPAGE
      {"/a?q=\xd6\xd0", 936, false, 1, "/a?q=\xd6\xd0"},            // not UTF-8: as sent
      {"/a?q=\xf0\x9f\x98\x80", 936, false, 1, "/a?q=\xf0\x9f\x98\x80"},  // no such character in GBK: as sent
      {"/a?q=\xe4\xb8\xad", 4242, false, 0, "/a?q=\xe4\xb8\xad"},  // unknown code page
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    EXPECT_EQ(ConvertProxyQuery(&target, c.code_page, c.null_code_page), c.result) << c.target;
    EXPECT_EQ(target, c.want) << c.target << " " << c.code_page;
  }
}

}  // namespace
}  // namespace nb::filter
