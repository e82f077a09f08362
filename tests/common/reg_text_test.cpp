/*
 * Tests the text form of the registry: ParseRegText turns lines into RegTreeKey lists,
 * FormatRegText picks how each value is written, and RegImportText, RegExportText and their file
 * variants move that text into and out of a store set up by test::TempRoot. Parse tests wrap one
 * line in a key header and compare the stored type and bytes, or check that the error begins with
 * "line N:". A fuzz test mangles a valid document thousands of times. The export test fills a
 * store with every value form, exports it, deletes it, re-imports it and compares, then checks
 * that exporting again gives the same text.
 */
#include "common/reg_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "support/temp_root.h"

namespace nb {
namespace {

// "中文" in GBK.
constexpr const char kGbkChinese[] = "\xD6\xD0\xCE\xC4";

// Keeps only the first v.size bytes, because data can be padded past the stored size; the
// formatting tests below zero-pad it to at least four bytes.
std::string Stored(const RegValue& v) {
  return std::string(reinterpret_cast<const char*>(v.data.data()), v.size);
}

// Expected bytes include the terminators the store keeps: a string gets one trailing NUL, and a
// multi_sz gets one after each item plus one for the list, so "a","bc","d" gives 1+1+2+1+1+1+1 = 8
// bytes. A dword is little-endian, so 0000002a gives 2a 00 00 00. The text forms are stored as
// REG_BINARY with no terminator. Two strings joined by a continuation with no comma between them
// merge into one item ("ab").
TEST(ParseRegText, ReadsEveryValueForm) {
  const struct {
    const char* line;  // one value line (or several, with continuations)
    uint32_t type;
    std::string bytes;
  } cases[] = {
      {"\"V\"=dword:0000002a", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"\"V\"=dword:FFFFFFFF", REG_DWORD, "\xff\xff\xff\xff"},
      {"\"V\"=\"text\"", REG_SZ, std::string("text\0", 5)},
      {"\"V\"=\"\"", REG_SZ, std::string("\0", 1)},
      {"\"V\"=\"a\\\\b\\\"c\\r\\n\\t\\x41\\xff\"", REG_SZ, std::string("a\\b\"c\r\n\tA\xff\0", 11)},
      {"\"V\"=expand_sz:\"%SystemRoot%\"", REG_EXPAND_SZ, std::string("%SystemRoot%\0", 13)},
      {"\"V\"=multi_sz:\"a\",\"bc\",\"d\"", REG_MULTI_SZ, std::string("a\0bc\0d\0\0", 8)},
      {"\"V\"=multi_sz:", REG_MULTI_SZ, std::string("\0", 1)},
      {"\"V\"=multi_sz:\"\"", REG_MULTI_SZ, std::string("\0\0", 2)},
      {"\"V\"=multi_sz:\"a\",\\\n   \"b\"", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"\"V\"=multi_sz:\"a\"\\\n   \"b\"", REG_MULTI_SZ, std::string("ab\0\0", 4)},
      {"\"V\"=hex:3c,68,00", REG_BINARY, std::string("<h\0", 3)},
      {"\"V\"=hex:", REG_BINARY, ""},
      {"\"V\"=hex:3C,\\\n  68,\\\r\n  00", REG_BINARY, std::string("<h\0", 3)},
      {"\"V\"=hex(2):61,00", REG_EXPAND_SZ, std::string("a\0", 2)},
      {"\"V\"=text:\"<html>\\r\\n\"", REG_BINARY, "<html>\r\n"},
      {"\"V\"=text:\"abc\"\\\n  \"def\"", REG_BINARY, "abcdef"},
      {"\"V\"=text:\"abc\"  \\  \n\t\"def\"", REG_BINARY, "abcdef"},
      {"\"V\"=text(gbk):\"中文\"", REG_BINARY, kGbkChinese},
      {"\"V\"=text(gbk):\"a\\r\\n中\"\\\n  \"文\"", REG_BINARY, std::string("a\r\n") + kGbkChinese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<RegTreeKey> keys;
    std::string err;
    // Each line ends with a newline; 1 means the parse succeeded, and on failure err is streamed
    // so the parser's own message shows in the output.
    ASSERT_EQ(ParseRegText(std::string("[K]\n") + c.line + "\n", &keys, &err), 1) << err;
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].values.size(), 1u);
    EXPECT_EQ(keys[0].values[0].name, "V");
    EXPECT_EQ(keys[0].values[0].value.type, c.type);
    EXPECT_EQ(Stored(keys[0].values[0].value), c.bytes);
  }
}

// Covers a leading UTF-8 byte order mark, CRLF endings, blank lines, comments at the start and
// after indentation, trailing spaces after a key header, an escaped quote in a value name, and a
// last line with no newline. The quoted empty name "" is accepted here, while the '@' default form
// is rejected below.
TEST(ParseRegText, ReadsKeysCommentsAndLineEndings) {
  const char text[] =
      "\xEF\xBB\xBF; exported\r\n"
      "\r\n"
      "[SOFTWARE\\Nimbrel\\NBWSS3]  \r\n"
      "  ; indented comment\r\n"
      "\"Port\"=dword:00004e2b\r\n"
      "\"Na\\\"me\"=\"x\"\r\n"
      "[SOFTWARE\\Nimbrel\\NBWSS3\\Global]\n"
      "\"\"=\"empty name\"";
  std::vector<RegTreeKey> keys;
  std::string err;
  ASSERT_EQ(ParseRegText(text, &keys, &err), 1) << err;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].path, "SOFTWARE\\Nimbrel\\NBWSS3");
  ASSERT_EQ(keys[0].values.size(), 2u);
  EXPECT_EQ(keys[0].values[0].name, "Port");
  EXPECT_EQ(keys[0].values[1].name, "Na\"me");
  EXPECT_EQ(keys[1].path, "SOFTWARE\\Nimbrel\\NBWSS3\\Global");
  ASSERT_EQ(keys[1].values.size(), 1u);
  EXPECT_EQ(keys[1].values[0].name, "");
}

// Only the start of each message is pinned. Lines count physically: a bad hex byte on a
// continuation line reports that line (3), while a broken text continuation reports the line where
// the value began (2).
TEST(ParseRegText, ReportsTheLineOfABadLine) {
  const struct {
    const char* text;
    const char* error_start;
  } cases[] = {
      {"[K]\n\"A\"=\"ok\"\n\"B\"=\"bad \\q escape\"\n", "line 3: invalid escape"},
      {"[K]\n\"B\"=\"bad \\x4 escape\"\n", "line 2: invalid escape"},
      {"[K]\n\n\"B\"=\"unterminated\n", "line 3: unterminated"},
      {"[K]\n\"B\"=dword:0000001\n", "line 2: dword"},
      {"[K]\n\"B\"=dword:000000011\n", "line 2: dword"},
      {"[K]\n\"B\"=qword:00\n", "line 2: unknown value type"},
      {"\"B\"=dword:00000001\n", "line 1: value before"},
      {"[K\n", "line 1: key line"},
      {"[K\\\\L]\n", "line 1: empty key name"},
      {"[]\n", "line 1: empty key path"},
      {"[K]\n\"B\"=\"x\" trailing\n", "line 2: unexpected text after"},
      {"[K]\nB=1\n", "line 2: unexpected text"},
      {"[K]\n\"B\"=hex:3c,6\n", "line 2: expected a hex byte"},
      {"[K]\n\"B\"=hex:3c,\\\n  zz\n", "line 3: expected a hex byte"},
      {"[K]\n\"B\"=text:\"a\"\\\n  b\n", "line 2: continuation"},
      {"[K]\n\"B\"=text:\"a\"\\\n", "line 2: continuation"},  // nothing follows
      {"[K]\n\"B\"=text(gbk):\"\\xd6\\xd0\"\n", "line 2: text(gbk) allows"},
      {"[K]\n\"B\"=text(gbk):\"\xE2\x82\xAC\xF0\x9F\x98\x80\"\n", "line 2: text(gbk) text cannot"},
      {"[K]\n\"B\"=hex(4):01,02\n", "line 2: hex(4)"},
      {"[K]\n\"B\"=hex(9):01\n", "line 2: unsupported value type"},
      {"[K]\n@=\"x\"\n", "line 2: default values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    std::vector<RegTreeKey> keys;
    EXPECT_EQ(ParseRegText(c.text, &keys, &err), 0);
    // rfind with position 0 can only match at the very start, so it returns 0 exactly when err
    // begins with the expected prefix.
    EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
  }
}

TEST(ParseRegText, SurvivesMangledInput) {
  // The valid document holds a continuation of each kind (string, multi_sz, hex) and a GBK text
  // value, so the random edits below land in every parsing path.
  const std::string valid =
      "[SOFTWARE\\K]\n\"D\"=dword:00000001\n\"S\"=\"a\\x41\\\"\"\\\n  \"b\"\n"
      "\"M\"=multi_sz:\"a\",\\\n  \"b\"\n\"H\"=hex:00,ff,\\\n  10\n\"G\"=text(gbk):\"中文\"\n";
  // Both outputs are null here, which checks that the parser also works as a plain validator.
  ASSERT_EQ(ParseRegText(valid, nullptr, nullptr), 1);
  // Deterministic pseudo-random edits: every result is either a parse or an
  // error naming a line, never a crash or an over-read (run under ASan).
  uint32_t seed = 12345;
  // Fixed-seed linear congruential step: unsigned arithmetic wraps modulo 2^32, so every run makes
  // the same edits.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  // The alphabet holds the format's structural characters plus a few digits, letters and high
  // bytes; sizeof minus one leaves out the literal's terminating NUL.
  const char alphabet[] = "\"\\[]=,:;\r\n\t x0fgz\xd6\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    // One to four edits per round, each an erase, an insert or a cut.
    for (int edits = 1 + static_cast<int>(next() % 4); edits > 0; --edits) {
      // The position ranges over 0..size inclusive, so inserting at the end or cutting at full
      // length is possible; erase is guarded because there is no byte at size.
      const size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
          break;
        default:
          text.resize(at);  // cut short anywhere
      }
    }
    std::string err;
    std::vector<RegTreeKey> keys;
    // A successful parse of a mangled text is allowed; only failures are checked for the line
    // prefix.
    if (ParseRegText(text, &keys, &err) == 0) {
      EXPECT_EQ(err.rfind("line ", 0), 0u) << err;
    }
  }
}

TEST(RegImportText, ABadLineImportsNothing) {
  test::TempRoot root;
  ASSERT_EQ(RegCreateKey("SOFTWARE\\Old"), 1);
  ASSERT_EQ(RegWriteDword("SOFTWARE\\Old", "V", 1), 1);
  const char text[] =
      "[SOFTWARE\\Old]\n"
      "\"V\"=dword:00000002\n"
      "[SOFTWARE\\New]\n"
      "\"A\"=\"fine\"\n"
      "\"B\"=\"broken \\z\"\n";
  std::string err;
  EXPECT_EQ(RegImportText(text, &err), 0);
  EXPECT_EQ(err.rfind("line 5:", 0), 0u) << err;
  EXPECT_EQ(RegKeyExists("SOFTWARE\\New"), 2);
  uint32_t v = 0;
  ASSERT_EQ(RegReadDword("SOFTWARE\\Old", "V", &v), 1);
  EXPECT_EQ(v, 1u);
}

TEST(RegImportText, MergesIntoWhatIsThere) {
  test::TempRoot root;
  ASSERT_EQ(RegCreateKey("SOFTWARE\\K"), 1);
  ASSERT_EQ(RegWriteDword("SOFTWARE\\K", "Kept", 1), 1);
  std::string err;
  // "[software\k]" differs from the existing key only in case, so its value merges into that key
  // and "Kept" survives. The subkey is listed before its parent and is created all the same.
  ASSERT_EQ(RegImportText(
                "[SOFTWARE\\K\\Sub]\n\"A\"=\"x\"\n[software\\k]\n\"New\"=dword:00000003\n", &err),
            1)
      << err;
  EXPECT_EQ(RegReadValue("SOFTWARE\\K", "Kept", nullptr), 1);
  EXPECT_EQ(RegReadValue("SOFTWARE\\K", "New", nullptr), 1);
  std::string s;
  ASSERT_EQ(RegReadString("SOFTWARE\\K\\Sub", "A", &s), 1);
  EXPECT_EQ(s, "x");
}

// The tree's single key has the empty path, which stands for the root "K", so its header is "[K]".
// The output opens with a comment naming HKEY_LOCAL_MACHINE plus the root and a blank line.
// Printable bytes with tab, CR and LF become text: with escapes. A NUL or 0x7f forces hex. Bytes
// that are not UTF-8 but decode as GBK become text(gbk), and incomplete or invalid GBK falls back
// to hex.
TEST(FormatRegText, ChoosesTheReadableFormForBinaryData) {
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"", "\"V\"=hex:"},
      {"<b>\tx</b>\r\n", "\"V\"=text:\"<b>\\tx</b>\\r\\n\""},
      {std::string("a\0b", 3), "\"V\"=hex:61,00,62"},
      {"\x7f", "\"V\"=hex:7f"},
      {std::string("\r\n") + kGbkChinese + "\"", "\"V\"=text(gbk):\"\\r\\n中文\\\"\""},
      {"\xD6", "\"V\"=hex:d6"},         // half a GBK character
      {"\xff\xfe", "\"V\"=hex:ff,fe"},  // not GBK at all
      {"\x81\x30", "\"V\"=hex:81,30"},  // GB18030 four-byte lead, not GBK
      // UTF-8 text (the default pages) is written as it is.
      {"<p>中文</p>\r\n", "\"V\"=text:\"<p>中文</p>\\r\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    RegNamedValue v;
    v.name = "V";
    v.value.type = REG_BINARY;
    v.value.size = static_cast<uint32_t>(c.bytes.size());
    v.value.data.assign(c.bytes.begin(), c.bytes.end());
    // Pads like RegReadValue does (zeros up to four bytes) while size keeps the real length, so
    // the formatter must go by size and not by data.size(). For example, "" has size 0 but four
    // data bytes, and must still print "hex:".
    v.value.data.resize(std::max<size_t>(4, c.bytes.size()), 0);
    const std::string text = FormatRegText("K", {RegTreeKey{"", {v}}});
    EXPECT_EQ(text, std::string("; HKEY_LOCAL_MACHINE\\K\n\n[K]\n") + c.expected + "\n");
  }
}

// Bytes that are not UTF-8 text never go out as text as they are (most of
// them are GBK, the rest hex).
TEST(FormatRegText, OnlyWellFormedUtf8IsWrittenAsItIs) {
  // None of these byte strings is well-formed UTF-8, so export must never write them as text: as
  // they are. Parsing the output back must give the same bytes, whichever of text(gbk) or hex was
  // chosen. The strings have no inner NUL, so building std::string from them keeps every byte.
  for (const std::string bytes : {"\xe4\xb8", "\xc0\xaf", "\xc2\x85", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    RegNamedValue v;
    v.name = "V";
    v.value.type = REG_BINARY;
    v.value.size = static_cast<uint32_t>(bytes.size());
    v.value.data.assign(bytes.begin(), bytes.end());
    v.value.data.resize(std::max<size_t>(4, bytes.size()), 0);
    const std::string text = FormatRegText("K", {RegTreeKey{"", {v}}});
    EXPECT_EQ(text.find("=text:"), std::string::npos) << text;
    std::vector<RegTreeKey> back;
    ASSERT_EQ(ParseRegText(text, &back, nullptr), 1) << text;
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].values.size(), 1u);
    EXPECT_EQ(std::string(back[0].values[0].value.data.begin(),
                          back[0].values[0].value.data.begin() + back[0].values[0].value.size),
              bytes);
  }
}

// Writes one value of every kind the format knows, including the irregular
// data only hex(N) can carry, and long ones that must wrap.
void FillStore() {
  // Besides the values below, this creates two empty child keys so that keys without values also
  // go through export and import.
  const std::string k = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";
  ASSERT_EQ(RegCreateKey(k + "\\URL\\ParaURL"), 1);
  ASSERT_EQ(RegCreateKey(k + "\\COOKIES"), 1);
  ASSERT_EQ(RegWriteDword(k, "Policy", 1), 1);
  // The name needs escaped quotes and a backslash; the data carries a tab, a control byte and a
  // high byte, so string escaping is exercised in both places.
  ASSERT_EQ(RegWriteString(k, "Path \"quoted\" \\ name", "C:\\Program Files\\NBWSS3\\\t\x01\xC8"),
            1);
  auto write = [](const std::string& key, const char* name, uint32_t type, std::string_view bytes) {
    ASSERT_EQ(
        RegWriteValue(key, name, type,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
        1);
  };
  // About twenty CRLF-separated lines make the page far wider than one output line, so export must
  // wrap it at its \r\n breaks. The C++ "\\n" puts a real backslash and n into the data, which
  // must come back as those two bytes and not as a newline.
  std::string page =
      "<html>\r\n<head><title>Nimbrel Web Application Firewall Intercepts Tips</title>\r\n";
  for (int i = 0; i < 20; ++i)
    page += "<p>line " + std::to_string(i) + " \\n is not a newline</p>\r\n";
  page += "</html>";
  write(k + "\\URL", "Sendinfo", REG_BINARY, page);
  write(k + "\\URL", "Cn", REG_BINARY, std::string("<p>") + kGbkChinese + "</p>\r\n" + page);
  std::string raw;
  // i * 7 cut down to a char gives 300 bytes that include NULs and high bytes, which can only be
  // written as hex.
  for (int i = 0; i < 300; ++i) raw.push_back(static_cast<char>(i * 7));
  write(k + "\\URL", "Raw", REG_BINARY, raw);
  write(k + "\\URL", "Empty", REG_BINARY, "");
  static const char kKeywords[] =
      "'\0;\0RegExp|%.?[^0-9a-fA-F]\0select\0union\0xp_cmdshell\0sp_oacreate\0"
      "sysobjects\0addextendedproc\0";  // the literal's own zero ends the list
  write(k + "\\URL\\ParaURL", "Intercept_KW", REG_MULTI_SZ,
        std::string_view(kKeywords, sizeof kKeywords));
  write(k + "\\URL\\ParaURL", "EmptyList", REG_MULTI_SZ, std::string_view("\0", 1));
  write(k + "\\URL\\ParaURL", "EmptyItem", REG_MULTI_SZ, std::string_view("\0\0", 2));
  // These four break the string rules: a REG_SZ with no terminator, one with an inner NUL, and a
  // multi_sz without the final empty item. A quoted form would change their bytes, so export must
  // use hex(N) with the type number.
  write(k + "\\COOKIES", "NoTerminator", REG_SZ, "abc");
  write(k + "\\COOKIES", "InnerNul", REG_SZ, std::string_view("a\0b\0", 4));
  write(k + "\\COOKIES", "BadList", REG_MULTI_SZ, std::string_view("a\0b", 3));
  write(k + "\\COOKIES", "Exp", REG_EXPAND_SZ, std::string_view("%TEMP%\0", 7));
}

// Checks that every value, including the irregular ones from FillStore, comes back with the same
// type and the same bytes after export, delete and import, and that export is stable.
TEST(RegExportText, RoundTripsEveryValueExactly) {
  test::TempRoot root;
  FillStore();
  std::vector<RegTreeKey> before;
  ASSERT_EQ(RegReadTree("SOFTWARE", &before), 1);
  std::string text;
  ASSERT_EQ(RegExportText("SOFTWARE", &text), 1);
  // Irregular data keeps its bytes through hex(N); long values wrap.
  EXPECT_NE(text.find("\"NoTerminator\"=hex(1):61,62,63\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"BadList\"=hex(7):61,00,62\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"EmptyList\"=multi_sz:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Cn\"=text(gbk):\"<p>中文</p>\\r\\n\"\\\n"), std::string::npos) << text;
  // Walks the output line by line. Lines with an escaped CRLF or hex data must have been wrapped
  // to at most 100 characters.
  for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = text.substr(pos, end - pos);
    // Only a lone text line (no \n to break at) may run long.
    if (line.find("\\r\\n") != std::string::npos || line.find("hex") != std::string::npos) {
      EXPECT_LE(line.size(), 100u) << line;
    }
  }

  // Clearing the whole tree first means the import must recreate every key, not merge into
  // existing ones.
  ASSERT_EQ(RegDeleteTree("SOFTWARE"), 1);
  std::string err;
  ASSERT_EQ(RegImportText(text, &err), 1) << err;
  std::vector<RegTreeKey> after;
  ASSERT_EQ(RegReadTree("SOFTWARE", &after), 1);
  // Comparing index by index also checks that import recreates keys and values in their original
  // order.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].path);
    EXPECT_EQ(after[i].path, before[i].path);
    ASSERT_EQ(after[i].values.size(), before[i].values.size());
    for (size_t j = 0; j < before[i].values.size(); ++j) {
      SCOPED_TRACE(before[i].values[j].name);
      EXPECT_EQ(after[i].values[j].name, before[i].values[j].name);
      EXPECT_EQ(after[i].values[j].value.type, before[i].values[j].value.type);
      EXPECT_EQ(Stored(after[i].values[j].value), Stored(before[i].values[j].value));
    }
  }
  std::string again;
  ASSERT_EQ(RegExportText("SOFTWARE", &again), 1);
  // A second export of the re-imported store must match byte for byte, so the text form is
  // canonical.
  EXPECT_EQ(again, text);
}

TEST(RegExportText, ListsKeysDepthFirstInCreationOrder) {
  test::TempRoot root;
  for (const char* k : {"R\\B", "R\\A", "R\\B\\Z", "R\\B\\Y", "R\\A\\X"}) {
    ASSERT_EQ(RegCreateKey(k), 1);
  }
  ASSERT_EQ(RegWriteDword("R\\B", "second", 2), 1);
  ASSERT_EQ(RegWriteDword("R\\B", "First", 1), 1);
  std::string text;
  ASSERT_EQ(RegExportText("R", &text), 1);
  // Keys come out depth first in creation order, not sorted: B before A, Z before Y. Values keep
  // their write order ("second" before "First"). Every header follows a blank line, and the root
  // is listed even when it has no values.
  EXPECT_EQ(text,
            "; HKEY_LOCAL_MACHINE\\R\n"
            "\n[R]\n"
            "\n[R\\B]\n\"second\"=dword:00000002\n\"First\"=dword:00000001\n"
            "\n[R\\B\\Z]\n"
            "\n[R\\B\\Y]\n"
            "\n[R\\A]\n"
            "\n[R\\A\\X]\n");
  // A missing root key makes export fail with 0.
  EXPECT_EQ(RegExportText("Nope", &text), 0);
}

TEST(RegImportTextFile, ReadsAFileAndNamesItInErrors) {
  test::TempRoot root;
  // root.Host gives paths inside the temporary root, so the files go away with it.
  const std::string good = root.Host("good.txt"), bad = root.Host("bad.txt");
  ASSERT_TRUE(test::WriteFile(good, "[SOFTWARE\\F]\n\"V\"=dword:00000001\n"));
  ASSERT_TRUE(test::WriteFile(bad, "[SOFTWARE\\G]\n\"V\"=dword:1\n"));
  std::string err;
  ASSERT_EQ(RegImportTextFile(good, &err), 1) << err;
  EXPECT_EQ(RegReadValue("SOFTWARE\\F", "V", nullptr), 1);
  EXPECT_EQ(RegImportTextFile(bad, &err), 0);
  // The file variant puts the path and ": " in front of the parser's message; the dword case shows
  // the full wording.
  EXPECT_EQ(err, bad + ": line 2: dword needs exactly 8 hex digits");
  EXPECT_EQ(RegImportTextFile(root.Host("missing.txt"), &err), 0);
  // The exported file holds the same text RegExportText would produce for that root.
  ASSERT_EQ(RegExportTextFile("SOFTWARE\\F", root.Host("out.txt")), 1);
  EXPECT_EQ(test::ReadFile(root.Host("out.txt")),
            "; HKEY_LOCAL_MACHINE\\SOFTWARE\\F\n\n[SOFTWARE\\F]\n\"V\"=dword:00000001\n");
}

}  // namespace
}  // namespace nb
