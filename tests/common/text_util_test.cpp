#include "common/text_util.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nb {
namespace {

// One table for the single-string routines: routine, two arguments, result.
enum Routine { kFoldedPrefix, kExactPrefix, kFoldedCompare, kDecimal, kAllDigits };

struct StringCase {
  Routine routine;
  const char* a;
  const char* b;
  int expected;
};

const StringCase kStringCases[] = {
    {kFoldedPrefix, "ADMIN", "admin.asp", 1},
    {kFoldedPrefix, "", "anything", 0},
    {kFoldedPrefix, "admin.aspx", "admin.asp", 0},  // text ends first
    {kFoldedPrefix, "a ", "a", 0},                  // a space never matches the text's end
    {kFoldedPrefix, "@[", "`{x", 1},                // bit-5 folding, not letters only
    {kFoldedPrefix, "1", "!", 0},                   // 0x31/0x21 differ in bit 4 as well
    {kFoldedPrefix, "\x11", "\x31", 1},             // 0x11 and 0x31 fold together
    {kFoldedPrefix, "\xC1", "\xE1", 1},             // high bytes fold the same way
    {kFoldedPrefix, nullptr, "x", 0},
    {kExactPrefix, "adm", "admin", 1},
    {kExactPrefix, "ADM", "admin", 0},
    {kExactPrefix, "", "admin", 0},
    {kFoldedCompare, "a[", "A{", 0},
    {kFoldedCompare, "^]", "~}", 0},
    {kFoldedCompare, "abc", "ABCD", 1},
    {kFoldedCompare, "abc", "abd", 1},
    {kFoldedCompare, "", "", 0},
    {kFoldedCompare, nullptr, "", 1},
    {kDecimal, "123456789", nullptr, 123456789},
    {kDecimal, "1234567890", nullptr, -1},
    {kDecimal, "0000000001", nullptr, -1},  // ten characters, even with a small value
    {kDecimal, "12a", nullptr, -1},
    {kDecimal, "-1", nullptr, -1},
    {kDecimal, "", nullptr, 0},
    {kDecimal, "007", nullptr, 7},
    {kAllDigits, "0123456789", nullptr, 1},
    {kAllDigits, "", nullptr, 1},
    {kAllDigits, "12 ", nullptr, 0},
    {kAllDigits, nullptr, nullptr, 0},
};

TEST(TextUtil, SingleStringRoutines) {
  for (const auto& c : kStringCases) {
    SCOPED_TRACE(testing::Message() << "routine " << c.routine << " a=" << (c.a ? c.a : "(null)")
                                    << " b=" << (c.b ? c.b : "(null)"));
    int got = -99;
    switch (c.routine) {
      case kFoldedPrefix: got = FoldedPrefix(c.a, c.b); break;
      case kExactPrefix: got = ExactPrefix(c.a, c.b); break;
      case kFoldedCompare: got = FoldedCompare(c.a, c.b); break;
      case kDecimal: got = DecimalValue(c.a); break;
      case kAllDigits: got = AllDigits(c.a); break;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Unlike the folded comparison only letters pair, and every byte counts: a
// zero byte does not end either side.
TEST(TextUtil, EqualsNoCaseFoldsLettersOnly) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length"sv, "content-LENGTH"sv, true},
      {""sv, ""sv, true},
      {"abc"sv, "abcd"sv, false},
      {"@["sv, "`{"sv, false},
      {"\xC1"sv, "\xE1"sv, false},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal);
  }
}

std::string List(std::initializer_list<const char*> entries) {
  std::string out;
  for (const char* e : entries) {
    out += e;
    out.push_back('\0');
  }
  out.push_back('\0');
  if (out.size() == 1) out.push_back('\0');
  return out;
}

TEST(TextUtil, MultiStringLists) {
  const std::string xyz = List({"x", "yy", "X"});
  EXPECT_EQ(MultiStringLength(xyz.data(), xyz.size()), 6u);
  const std::string empty = List({});
  EXPECT_EQ(MultiStringLength(empty.data(), empty.size()), 0u);
  EXPECT_EQ(MultiStringLength("abc", 3), 3u);  // no terminator inside the buffer

  int pos = 0;
  EXPECT_EQ(MultiStringFind(xyz.data(), xyz.size(), "YY", &pos), 1);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(MultiStringFind(xyz.data(), xyz.size(), "X", &pos), 1);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(MultiStringFind(xyz.data(), xyz.size(), "y", &pos), 0);
  EXPECT_EQ(MultiStringFind(empty.data(), empty.size(), "", &pos), 0);

  EXPECT_EQ(MultiStringAppend(empty.data(), empty.size(), "one"), List({"one"}));
  EXPECT_EQ(MultiStringAppend(nullptr, 0, "one"), List({"one"}));
  EXPECT_EQ(MultiStringAppend(xyz.data(), xyz.size(), "z"), List({"x", "yy", "X", "z"}));
  EXPECT_EQ(MultiStringAppend(xyz.data(), xyz.size(), ""), xyz);  // an empty entry would end the list

  std::string edit = List({"x", "y", "X"});
  EXPECT_EQ(MultiStringRemove(edit.data(), edit.size(), "x"), 2);
  EXPECT_EQ(edit, std::string("y\0\0\0\0\0\0", 7));
  EXPECT_EQ(MultiStringFind(edit.data(), edit.size(), "y", &pos), 1);
  EXPECT_EQ(MultiStringRemove(edit.data(), edit.size(), "absent"), 0);

  // An unterminated buffer is never read past its size.
  std::string raw("ab\0cd", 5);
  EXPECT_EQ(MultiStringFind(raw.data(), raw.size(), "cd", &pos), 1);
  EXPECT_EQ(MultiStringRemove(raw.data(), raw.size(), "ab"), 1);
  EXPECT_EQ(raw, std::string("cd\0\0\0", 5));
}

TEST(TextUtil, ZeroByteRoutines) {
  EXPECT_EQ(AllZero("\0\0\0", 3), 1);
  EXPECT_EQ(AllZero("\0\0x", 3), 0);
  EXPECT_EQ(AllZero(nullptr, 0), 1);

  std::string b("a\0b\0\0c", 6);
  EXPECT_EQ(RemoveZeroBytes(b.data(), b.size()), 3u);
  EXPECT_EQ(b, std::string("abc\0\0\0", 6));
  std::string full = "abc";  // no zero byte: nothing written past the buffer
  EXPECT_EQ(RemoveZeroBytes(full.data(), 3), 3u);
  EXPECT_EQ(full, "abc");

  std::string r("\0a\0", 3);
  ReplaceZeroBytes(r.data(), r.size());
  EXPECT_EQ(r, std::string("\1a\1", 3));
}

}  // namespace
}  // namespace nb
