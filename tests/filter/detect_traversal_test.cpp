// Path traversal detector: attacks with every spelling of a dot and a
// separator that survives decoding, sensitive file names and wrappers, and
// benign paths, versions and prose that must pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "filter/detect/traversal.h"
#include "tests/filter/detect_tables.h"

namespace nb::detect {
namespace {

using test::Attack;

// Each entry names the rule that must fire and, when not null, the exact fragment
// `input.substr(offset, length)` must equal. For example, "../config.php" expects only "../", so
// the match covers the climb and not the file after it. The rules used here are climb,
// encoded-climb, sensitive-file and wrapper.
const Attack kAttacks[] = {
    {"../../../etc/passwd", "climb", "../../../etc/passwd"},
    {"../config.php", "climb", "../"},
    {"..\\..\\windows\\win.ini", "climb", nullptr},
    {"/var/www/../../../tmp/x", "climb", nullptr},
    {"images/../../secret.txt", "climb", nullptr},
    {"see x/../../../../y", "climb", nullptr},
    {"....//....//etc/hosts", "climb", nullptr},
    {"..;/..;/manager/html", "climb", nullptr},
    {"x/../.htaccess", "climb", nullptr},
    {"%2e%2e%2fetc", "encoded-climb", "%2e%2e%2f"},
    {"..%252f..%252fetc", "encoded-climb", nullptr},
    {"..%c0%af..%c0%afetc/passwd", "encoded-climb", nullptr},
    {"..\xc0\xaf..\xc0\xaf"
     "etc",
     "encoded-climb", nullptr},
    {"\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8f"
     "etc",
     "encoded-climb", nullptr},
    {"..%u2215..%u2215boot.ini", "encoded-climb", nullptr},
    {"/etc/passwd", "sensitive-file", "etc/passwd"},
    {"/etc//./shadow", "sensitive-file", nullptr},
    {"etc/passwd%00.png", "sensitive-file", nullptr},
    {"/proc/self/environ", "sensitive-file", nullptr},
    {"c:\\boot.ini", "sensitive-file", "boot.ini"},
    {"C:/Windows/win.ini", "sensitive-file", nullptr},
    {"WEB-INF/web.xml", "sensitive-file", "WEB-INF/"},
    {"/app/.git/config", "sensitive-file", nullptr},
    {"/home/anna/.ssh/id_rsa", "sensitive-file", nullptr},
    {"/.htaccess", "sensitive-file", nullptr},
    {"file:///etc/passwd", "wrapper", "file:/"},
    {"php://filter/convert.base64-encode/resource=index.php", "wrapper", "php://"},
    {"PHP://input", "wrapper", nullptr},
    {"phar://uploads/a.jpg/x", "wrapper", nullptr},
    {"zip://archive.zip#shell.php", "wrapper", nullptr},
};

// Several entries sit just beside an attack: one climb in prose ("see ../docs"), dotted versions,
// words that contain passwd or etc, a full home path and the empty string. Any of them that flags
// fails with its rule printed.
const char* const kBenign[] = {
    "../ meaning in path",
    "C:\\Users\\Anna\\report.docx",
    "D:\\Projects\\2024\\budget.xlsx",
    "/home/anna/documents/cv.pdf",
    "version 1.2..3",
    "v2.0.1",
    "Wait... what?",
    "and so on.../",
    "see ../docs for more",
    "I edited .htaccess yesterday",
    "my passwd is not here",
    "https://example.org/images/a.png",
    "https://example.org/etc/info",
    "the file profile.txt",
    "/etc/passwords-manager",
    "etc. and so on",
    "O'Brien",
    "",
};

TEST(DetectTraversal, CatchesEachAttack) {
  // The lambda adapts DetectTraversal to the one-argument callable ExpectEachCaught expects, and
  // each `std::string` input becomes a string_view.
  test::ExpectEachCaught("traversal", kAttacks, [](std::string_view in) { return DetectTraversal(in); });
}

TEST(DetectTraversal, PassesBenignLookAlikes) {
  // Here each benign `const char*` converts to a string_view on the way in.
  test::ExpectNoneFlagged("traversal", kBenign, [](std::string_view in) { return DetectTraversal(in); });
}

// One climb of one level in prose passes; the same in a path flags only
// with a second level or a sensitive target.
TEST(DetectTraversal, DepthNeedsContext) {
  // Pairs to read together: one level in prose passes (139) but three flag (142), and one level
  // inside a path passes (140) but two flag (141). One level followed by a sensitive target flags
  // (143).
  EXPECT_FALSE(DetectTraversal("look at ../x").detected);
  EXPECT_FALSE(DetectTraversal("a/../b").detected);
  EXPECT_TRUE(DetectTraversal("a/../../b").detected);
  EXPECT_TRUE(DetectTraversal("look at ../../../x").detected);
  EXPECT_TRUE(DetectTraversal("a/../etc/passwd").detected);
}

TEST(DetectTraversal, LongInputsStayBounded) {
  std::string many;
  // Each segment is 19 bytes, so `many` is 95000 bytes. Its single-dot "./" segments are not
  // climbs.
  for (int i = 0; i < 5000; ++i) many += "dir/sub/./file.txt ";
  EXPECT_FALSE(DetectTraversal(many).detected);
  const TraversalResult far = DetectTraversal(many + "../../../x");
  ASSERT_TRUE(far.detected);
  // The offset counts bytes from the start of the whole input, so the climb appended after 95000
  // bytes must report 95000.
  EXPECT_EQ(far.offset, many.size());
  // Long runs of one separator, dot or percent sign must neither flag nor stop the call.
  EXPECT_FALSE(DetectTraversal(std::string(100000, '/')).detected);
  EXPECT_FALSE(DetectTraversal(std::string(100000, '.')).detected);
  EXPECT_FALSE(DetectTraversal(std::string(100000, '%')).detected);
}

// What each sensitivity adds: the lowest level that flags the input (4:
// none does); every level above it flags it too.
struct Leveled {
  std::string_view input;
  // This is the lowest of levels 1 to 3 that detects the input, or 4 when none does.
  int first;
};

TEST(DetectTraversal, SensitivityLevels) {
  const Leveled cases[] = {
      {"../../../etc/hosts", 1},  {"../../x", 1},     {"..%2f..%2fx", 1},     {"/var/www/../../../x", 1},
      {"x/../etc/passwd", 1},     {"a/b/.htaccess", 1}, {"../x", 2},          {"img/../../x", 2},
      {".htaccess", 2},           {"etc/passwd", 2},  {"see ../docs", 3},     {"a/../b", 3},
      {"edit .htaccess now", 3},  {"C:\\Users\\Anna\\report.docx", 4}, {"version 1.2.3", 4},
  };
  for (const Leveled& c : cases) {
    for (int level = 1; level <= 3; ++level) {
      // A higher level flags more. "../x" with first 2 is clear at level 1 and detected at 2 and
      // 3. The one-argument calls above leave "see ../docs" and "a/../b" unflagged, yet both flag
      // here at level 3.
      EXPECT_EQ(DetectTraversal(c.input, level).detected, level >= c.first) << c.input << " at level " << level;
    }
  }
}

}  // namespace
}  // namespace nb::detect
