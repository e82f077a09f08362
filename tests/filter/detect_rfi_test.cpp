// Remote file inclusion detector: URLs that name code to include and the
// wrappers that carry or run it, against website and image URLs that must
// pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "filter/detect/rfi.h"
#include "tests/filter/detect_tables.h"

namespace nb::detect {
namespace {

using test::Attack;

const Attack kAttacks[] = {
    {"http://192.168.0.1/shell.txt", "ip-host", "http://192.168.0.1/shell.txt"},
    {"http://2130706433/x", "ip-host", nullptr},
    {"https://0x7f000001/x", "ip-host", nullptr},
    {"ftp://[::1]/x.php", "ip-host", nullptr},
    {"http://user@10.0.0.5:8080/a", "ip-host", nullptr},
    {"see http://66.240.183.75/crash.php", "ip-host", nullptr},
    {"http://evil.example/shell.txt?", "suffix-cut", nullptr},
    {"http://evil.example/shell.txt??", "suffix-cut", nullptr},
    {"http://evil.example/shell.php#", "suffix-cut", nullptr},
    {"http://evil.example/shell.txt%00", "suffix-cut", nullptr},
    {std::string("http://evil.example/shell.txt\0.php", 34), "suffix-cut", nullptr},
    {"https://evil.example?", "suffix-cut", nullptr},
    {"http://evil.example/x.php?cmd=id", "code-url", nullptr},
    {"http://evil.example/r57.txt", "code-url", nullptr},
    {"ftp://evil.example/inc/config.inc", "code-url", nullptr},
    {"data://text/plain;base64,PD9waHAgc3lzdGVtKCRfR0VUWydjJ10pOyA/Pg==", "data-code", nullptr},
    {"data:text/plain,<?php phpinfo();?>", "data-code", nullptr},
    {"data:;base64,PD9waHAgZWNobyAxOz8+", "data-code", nullptr},
    {"expect://id", "expect", "expect://"},
    {"\\\\evil.example\\share\\x.php", "unc-path", nullptr},
};

const char* const kBenign[] = {
    "https://example.org/",
    "https://example.org",
    "http://www.example.com/about",
    "https://example.org/images/a.png",
    "https://cdn.example.net/img/photo.jpg?w=200",
    "https://example.org/index.php",
    "Have you tried https://example.org?",
    "Read https://example.org/faq and http://example.com/docs/ too",
    "data:image/png;base64,iVBORw0KGgo=",
    "data science",
    "expected result",
    "C:\\Users\\Anna\\report.docx",
    "version 10.0.0.1",
    "john@example.com",
    "",
};

TEST(DetectRfi, CatchesEachAttack) {
  test::ExpectEachCaught("rfi", kAttacks, [](std::string_view in) { return DetectRfi(in); });
}

TEST(DetectRfi, PassesBenignLookAlikes) {
  test::ExpectNoneFlagged("rfi", kBenign, [](std::string_view in) { return DetectRfi(in); });
}

// A URL nested in another's query is read; URLs nested in a path or many
// in a row are read once each.
TEST(DetectRfi, NestedAndRepeatedUrls) {
  EXPECT_TRUE(DetectRfi("https://example.org/?next=http://10.1.2.3/x").detected);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "http://";
  EXPECT_FALSE(DetectRfi(many).detected);
  std::string queries;
  for (int i = 0; i < 20000; ++i) queries += "http://a.example/?u=";
  EXPECT_FALSE(DetectRfi(queries).detected);
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "data:;a";
  EXPECT_FALSE(DetectRfi(data).detected);
}

// What each sensitivity adds: the lowest level that flags the input (4:
// none does); every level above it flags it too.
struct Leveled {
  std::string_view input;
  int first;
};

TEST(DetectRfi, SensitivityLevels) {
  const Leveled cases[] = {
      {"http://10.0.0.7/shell.txt", 1},
      {"http://evil.example/shell.txt?", 1},
      {"expect://id", 1},
      {"http://evil.example/shell.txt", 2},
      {"see http://evil.example/shell.txt today", 3},
      {"https://example.org/", 4},
      {"my site https://example.org/about.html", 4},
  };
  for (const Leveled& c : cases) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_EQ(DetectRfi(c.input, level).detected, level >= c.first) << c.input << " at level " << level;
    }
  }
}

// A URL judged with the name of the parameter that carries it and the
// request's Host: a name that says the application includes or reads the
// file flags any URL at sensitivity 2; at 3 a URL to another host does.
TEST(DetectRfi, ByParameterName) {
  const struct {
    std::string_view name, value;
    const char* rule;  // at sensitivity 2; null: none
    const char* rule3;
  } cases[] = {
      {"_CONF[path]", "https://evil.example", "include-url", "include-url"},
      {"mosConfig_absolute_path", "http://evil.example/x", "include-url", "include-url"},
      {"page", "ftp://evil.example/a", "include-url", "include-url"},
      {"template", "file:///etc/hosts", "include-url", "include-url"},
      {"incDir", "php://input", "include-url", "include-url"},
      {"lang", "data://text/plain,hi", "include-url", "include-url"},
      {"basedir", " zip://x.zip#a", "include-url", "include-url"},
      {"module_file", "phar://up.jpg/x", "include-url", "include-url"},
      {"website", "https://example.org/", nullptr, "offsite-url"},
      {"profile", "https://example.org/me", nullptr, "offsite-url"},
      {"confirmation_url", "https://pay.example/ok", nullptr, "offsite-url"},
      {"direction", "https://maps.example/", nullptr, "offsite-url"},
      {"q", "see ftp://evil.example/a", nullptr, "offsite-url"},
      {"next", "https://shop.example:8443/cart", nullptr, nullptr},
      {"next", "https://SHOP.example./cart", nullptr, nullptr},
      {"path", "/docs/a.html", nullptr, nullptr},
      {"file", "file:", nullptr, nullptr},
      {"page", "2", nullptr, nullptr},
      {"comment", "no URL here", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (int level : {2, 3}) {
      const RfiResult r = DetectRfiParameter(c.name, c.value, "shop.example:8443", level);
      const char* want = level == 2 ? c.rule : c.rule3;
      EXPECT_EQ(r.detected, want != nullptr) << c.name << "=" << c.value << " at " << level;
      if (r.detected && want != nullptr) {
        EXPECT_EQ(r.rule, want) << c.name << "=" << c.value;
        EXPECT_LE(static_cast<size_t>(r.offset) + r.length, c.value.size());
      }
    }
  }
  // Without a Host the other-host reading has nothing to compare with.
  EXPECT_FALSE(DetectRfiParameter("q", "https://evil.example/", {}, 3).detected);
}

}  // namespace
}  // namespace nb::detect
