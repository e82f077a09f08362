// The list parsers of the policy loader: IP lists and files, keyword lists,
// URL lists, count-and-URL lists, terminated lists, bound-IP URL entries and
// the stored block page. Their input is untrusted, so the edge cases here are
// the ones where a parser could lose, invent or overrun entries.
#include "policy/ip_list.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb::policy {
namespace {

// Bad entries are reported to the debug channel, which lives under the
// machine root: keep it in a temporary one.
class TempRootEnv : public ::testing::Environment {
 public:
  // SetUp makes one temporary machine root before the first test and TearDown destroys it after
  // the last, so the debug channel that bad entries are reported to writes inside it for the whole
  // run.
  void SetUp() override { root_ = std::make_unique<test::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  // Held by pointer so the root exists only between SetUp and TearDown, not from static
  // initialization onward.
  std::unique_ptr<test::TempRoot> root_;
};
// Calling AddGlobalTestEnvironment in a namespace-scope initializer registers the environment
// before RUN_ALL_TESTS starts. gtest takes ownership of the object, and the constant exists only
// to force the call.
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new TempRootEnv);

// Expected addresses are built with the parser under test. A text it rejects fails the test with
// that text attached, instead of quietly standing for 0.
uint32_t Ip(const char* s) {
  uint32_t v = 0;
  EXPECT_EQ(ParseIpv4(s, &v), 1) << s;
  return v;
}

TEST(ParseIpv4Test, AcceptsOnlyDottedQuads) {
  struct Case {
    const char* text;
    int ok;
    uint32_t value;
  } cases[] = {
      {"0.0.0.0", 1, 0},
      {"192.168.0.1", 1, 0xC0A80001u},
      {"255.255.255.255", 1, 0xFFFFFFFFu},
      {"001.002.003.004", 1, 0x01020304u},
      {"256.1.1.1", 0, 0},
      {"1.2.3", 0, 0},
      {"1.2.3.4.5", 0, 0},
      {"1..3.4", 0, 0},
      {"1.2.3.4 ", 0, 0},
      {"a.b.c.d", 0, 0},
      {"1.2.3.0004", 0, 0},
      {"", 0, 0},
      {"-1.2.3.4", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0;
    EXPECT_EQ(ParseIpv4(c.text, &v), c.ok);
    // The output is compared only for accepted texts; what a rejected parse leaves in it is not
    // checked here.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Small fixed arrays behind an IpListSink: 16 address slots and 8 pattern slots, with the sink's
// counts telling how many the parser filled. The sink's spans point at this object's own arrays,
// so a copied SmallList would still fill the original's.
struct SmallList {
  uint32_t addrs[16] = {};
  char patterns[8][kIpPatternSize] = {};
  IpListSink sink{std::span<uint32_t>(addrs), std::span<char[kIpPatternSize]>(patterns)};

  // Only the first addr_count slots are compared, so the check is on what the parser says it
  // stored.
  std::vector<uint32_t> Addrs() const { return {addrs, addrs + sink.addr_count}; }
  // Each pattern slot is read as a C string, which relies on the parser terminating every stored
  // pattern inside its kIpPatternSize bytes.
  std::vector<std::string> Patterns() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < sink.pattern_count; ++i) out.emplace_back(patterns[i]);
    return out;
  }
};

// What a parse reported: the problem texts and the error log they went to.
struct Reported {
  // Every Reported has its own temporary root, so the error logs of two cases never mix.
  test::TempRoot root;
  std::string log = root.Host("Error_test.log");
  LoadProblems problems;
  // Members initialize in declaration order, so log and problems exist before report takes
  // log.c_str() and &problems. Because report keeps both pointers, a Reported must stay where it
  // was built. "L" is the prefix that starts every problem text as "L: ", and 11990 is the site
  // each error-log record must name.
  ListReport report{log.c_str(), 11990, "L", &problems};

  std::string Log() const { return test::ReadFile(log); }
  // Every problem text is also one error-log record of the caller's site.
  void ExpectLogged() const {
    // With nothing left out, the log must read as empty: a clean parse writes no error record at
    // all.
    const std::string err = Log();
    if (problems.texts.empty()) {
      EXPECT_EQ(err, "");
      return;
    }
    // One heading naming the site given in report must be present whenever anything was reported.
    EXPECT_NE(err.find("Error occoured at: 11990\r\n"), std::string::npos);
    for (const std::string& t : problems.texts) {
      // The tab after the text anchors the match, so a record that merely begins with the text
      // does not satisfy a shorter expected text.
      EXPECT_NE(err.find("附加信息: " + t + "\t"), std::string::npos) << t;
    }
  }
};

// The registry form separates items with commas, the file form with line ends. A trailing '*'
// makes an item a pattern, stored without its star, so "192.168.6.*" becomes "192.168.6.".
TEST(ParseIpListTest, RegistryAndFileForms) {
  constexpr const char* kBad = "L: bad IP address, not loaded: ";
  constexpr const char* kNoMatch = "L: pattern that no address can match, not loaded: ";
  constexpr const char* kUnended =
      "L: last line without its line end (may be still being written), not loaded: ";
  struct Case {
    const char* name;
    IpTextForm form;
    std::string text;
    std::vector<const char*> addrs;  // expected, sorted
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;  // the problem texts, in text order
  } cases[] = {
      {"default value", IpTextForm::kRegistry, "192.168.0.1,192.168.6.*,", {"192.168.0.1"},
       {"192.168.6."}, {}},
      {"missing final comma: the last address still loads", IpTextForm::kRegistry,
       "10.0.0.2,10.0.0.1", {"10.0.0.1", "10.0.0.2"}, {}, {}},
      {"single address without comma loads", IpTextForm::kRegistry, "1.2.3.4", {"1.2.3.4"}, {},
       {}},
      {"bad last entry without comma is reported", IpTextForm::kRegistry, "1.2.3.4,bogus",
       {"1.2.3.4"}, {}, {kBad + std::string("bogus")}},
      {"final pattern without separator is kept", IpTextForm::kRegistry, "10.0.0.1,10.1.*",
       {"10.0.0.1"}, {"10.1."}, {}},
      {"bad addresses skipped and reported", IpTextForm::kRegistry,
       "999.1.1.1,not-an-ip,1.2.3.4,", {"1.2.3.4"}, {},
       {kBad + std::string("999.1.1.1"), kBad + std::string("not-an-ip")}},
      {"addresses sorted ascending", IpTextForm::kRegistry, "9.9.9.9,1.1.1.1,5.5.5.5,",
       {"1.1.1.1", "5.5.5.5", "9.9.9.9"}, {}, {}},
      {"empty entries are not errors", IpTextForm::kRegistry, ",,,", {}, {}, {}},
      {"empty pattern reported", IpTextForm::kRegistry, "*,1.2.3.4,", {"1.2.3.4"}, {},
       {kNoMatch + std::string("*")}},
      {"long pattern refused, not cut", IpTextForm::kRegistry, std::string(40, '1') + "*,", {}, {},
       {kNoMatch + std::string(40, '1') + "*"}},
      {"pattern of other characters refused", IpTextForm::kRegistry, "10.0.*,host.*,",
       {}, {"10.0."}, {kNoMatch + std::string("host.*")}},
      {"the character after a star is not swallowed", IpTextForm::kRegistry, "10.1.*10.0.0.1,",
       {"10.0.0.1"}, {"10.1."}, {}},
      {"empty text", IpTextForm::kRegistry, "", {}, {}, {}},
      {"trailing star alone", IpTextForm::kRegistry, "1.2.3.4,*", {"1.2.3.4"}, {},
       {kNoMatch + std::string("*")}},
      {"file lines", IpTextForm::kFile, "1.2.3.4\r\n10.1.*\r\n5.6.7.8\r\n",
       {"1.2.3.4", "5.6.7.8"}, {"10.1."}, {}},
      {"file cut mid-line: the partial address is reported, not loaded", IpTextForm::kFile,
       "1.2.3.4\r\n10.0.0.2", {"1.2.3.4"}, {}, {kUnended + std::string("10.0.0.2")}},
      {"file final pattern without CR LF is kept", IpTextForm::kFile, "1.2.3.4\r\n10.*",
       {"1.2.3.4"}, {"10."}, {}},
      {"file lines with commas and bare LF", IpTextForm::kFile, "1.2.3.4,\r\n2.2.2.2\n",
       {"1.2.3.4", "2.2.2.2"}, {}, {}},
      {"file blank lines", IpTextForm::kFile, "\r\n\r\n1.2.3.4\r\n\r\n", {"1.2.3.4"}, {}, {}},
      {"file bad line", IpTextForm::kFile, "1.2.3.4\r\n1.2.3.400\r\n", {"1.2.3.4"}, {},
       {kBad + std::string("1.2.3.400")}},
  };
  // Each case gets a fresh sink and log, so counts and records from one case cannot satisfy the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallList l;
    Reported r;
    // The return value is the number of entries left out, which equals the number of problem
    // texts.
    EXPECT_EQ(ParseIpList(c.text, c.form, &l.sink, r.report), c.left_out.size());
    std::vector<uint32_t> want;
    for (const char* a : c.addrs) want.push_back(Ip(a));
    EXPECT_EQ(l.Addrs(), want);
    EXPECT_EQ(l.Patterns(), c.patterns);
    EXPECT_EQ(r.problems.texts, c.left_out);
    // total equals the number of texts here because no case comes near the problem list's cap.
    EXPECT_EQ(r.problems.total, c.left_out.size());
    r.ExpectLogged();
  }
}

// A full-size list checks that overflow keeps the first entries in text order, writes nothing past
// either array and turns the excess into problem texts.
TEST(ParseIpListTest, CapacitiesKeepTheFirstEntriesInTextOrderAndReportTheRest) {
  // Zeroing the whole record makes the guard fields zero0 and reserved_tail start at 0, so any
  // stray write past the arrays shows.
  auto list = std::make_unique<IpAccessList>();
  std::memset(list.get(), 0, sizeof *list);
  // 20480 addresses 10.x.y.z, then a 20481st that would sort first if kept.
  std::string text;
  for (uint32_t i = 0; i < kIpAccessAddrMax; ++i) {
    const uint32_t a = 0x0A000000u + i + 1;
    text += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
            std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + ",";
  }
  text += "1.1.1.1,";
  // 300 patterns against 256 slots: 172.0. through 172.255. fit and 44 are left out, which gives
  // the 1 + 44 expected back.
  for (int i = 0; i < 300; ++i) text += "172." + std::to_string(i) + ".*,";
  IpListSink sink{std::span<uint32_t>(list->addrs), std::span<char[kIpPatternSize]>(list->patterns)};
  Reported r;
  EXPECT_EQ(ParseIpList(text, IpTextForm::kRegistry, &sink, r.report), 1u + 44u);
  ASSERT_EQ(sink.addr_count, kIpAccessAddrMax);
  EXPECT_EQ(list->addrs[0], 0x0A000001u);
  EXPECT_EQ(list->addrs[kIpAccessAddrMax - 1], 0x0A000000u + kIpAccessAddrMax);
  EXPECT_EQ(list->zero0, 0u) << "nothing written past the address array";
  ASSERT_EQ(sink.pattern_count, kIpAccessPatMax);
  // The 256th pattern, stored without its star.
  EXPECT_STREQ(list->patterns[255], "172.255.");
  EXPECT_EQ(list->reserved_tail, 0u);
  // 16 records of their own, then one that counts the other 29.
  ASSERT_EQ(r.problems.texts.size(), 17u);
  EXPECT_EQ(r.problems.texts[0], "L: list full (20480 addresses), not loaded: 1.1.1.1");
  EXPECT_EQ(r.problems.texts[1], "L: list full (256 patterns), not loaded: 172.256.*");
  EXPECT_EQ(r.problems.texts[16], "L: 29 more entries left out");
  r.ExpectLogged();
}

// 40 texts are added. total counts all 40, while texts keeps only the first kMaxLoadProblems and
// cuts each to kMaxLoadProblemChars. Text i repeats 'a' + i % 26, so texts[31] is "fffff" (31 % 26
// = 5), which shows the kept texts are the earliest ones, in order.
TEST(LoadProblemsTest, KeepsTheFirstTextsAndCountsAll) {
  LoadProblems p;
  for (int i = 0; i < 40; ++i) p.Add(std::string(i == 0 ? 1000 : 5, 'a' + static_cast<char>(i % 26)));
  EXPECT_EQ(p.total, 40u);
  ASSERT_EQ(p.texts.size(), kMaxLoadProblems);
  EXPECT_EQ(p.texts[0].size(), kMaxLoadProblemChars);
  EXPECT_EQ(p.texts[31], "fffff");
}

// 2000 random texts of up to 199 characters go to both list forms and to the bound-IP parser.
// Counts must stay within capacity and the guard words must survive.
TEST(ParseIpListTest, RandomInputStaysInBounds) {
  // Guard words around a small sink catch any write past its capacity.
  struct Guarded {
    uint32_t before = 0xDEADBEEF;
    uint32_t addrs[4] = {};
    uint32_t after = 0xDEADBEEF;
    char patterns[2][kIpPatternSize] = {};
    uint32_t tail = 0xDEADBEEF;
  } g;
  // A fixed seed makes any failing text reproducible.
  std::mt19937 rng(12345);
  // sizeof alphabet - 1 leaves out the terminating NUL, so only the listed characters are drawn:
  // IP syntax, both line ends, the range dash, the bar and a space.
  const char alphabet[] = "0123456789.,*\r\n- |";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 200, ' ');
    for (char& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
    for (IpTextForm form : {IpTextForm::kRegistry, IpTextForm::kFile}) {
      // A new sink per form restarts the counts over the same guarded arrays.
      IpListSink sink{std::span<uint32_t>(g.addrs), std::span<char[kIpPatternSize]>(g.patterns)};
      // This overload takes only the error site, with no ListReport, so problems are not
      // collected.
      ParseIpList(text, form, &sink, nullptr, 11990);
      ASSERT_LE(sink.addr_count, 4u);
      ASSERT_LE(sink.pattern_count, 2u);
    }
    BindIpUrlEntry e;
    // The appended "|/x" guarantees a bar, so the IP part is always parsed even when the random
    // text has none.
    ParseBindIpUrlEntry(text + "|/x", &e, nullptr, 11990);
    ASSERT_LE(e.addr_count, kBindIpPerEntryMax);
    ASSERT_LE(e.pattern_count, kBindIpPerEntryMax);
    ASSERT_LE(e.range_count, kBindIpPerEntryMax);
  }
  // Checked once after all 4000 list parses; a single overrun anywhere would have changed a guard.
  EXPECT_EQ(g.before, 0xDEADBEEF);
  EXPECT_EQ(g.after, 0xDEADBEEF);
  EXPECT_EQ(g.tail, 0xDEADBEEF);
}

// Success needs an existing regular file. A missing path or a directory fails and leaves the
// output empty, while an empty file succeeds with empty text.
TEST(ReadIpFileTest, OnlyWholeRegularFiles) {
  test::TempRoot root;
  // Prefilled so the test sees that a failed read clears the output rather than leaving old text.
  std::string text = "stale";
  EXPECT_EQ(ReadIpFile(root.Host("missing.ipl"), &text, nullptr, 11990), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ReadIpFile(root.path(), &text, nullptr, 11990), 0) << "a directory";
  ASSERT_TRUE(test::WriteFile(root.Host("l.ipl"), "1.2.3.4\r\n"));
  EXPECT_EQ(ReadIpFile(root.Host("l.ipl"), &text, nullptr, 11990), 1);
  EXPECT_EQ(text, "1.2.3.4\r\n");
  ASSERT_TRUE(test::WriteFile(root.Host("e.ipl"), ""));
  EXPECT_EQ(ReadIpFile(root.Host("e.ipl"), &text, nullptr, 11990), 1);
  EXPECT_TRUE(text.empty());
}

// Builds REG_MULTI_SZ-shaped bytes: each entry followed by a NUL, then one more NUL to end the
// list, so {"a", "bc"} becomes a\0bc\0\0.
std::vector<uint8_t> Multi(std::initializer_list<std::string> entries) {
  std::vector<uint8_t> out;
  for (const std::string& e : entries) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

// Splitting stops at the first empty string, so in a\0\0b the b is never reached. Data that ends
// without a NUL still yields its last item, and no data yields no items.
TEST(SplitMultiStringTest, StopsAtEmptyStringAndEndOfData) {
  auto data = Multi({"a", "bc"});
  EXPECT_EQ(SplitMultiString(data), (std::vector<std::string_view>{"a", "bc"}));
  const uint8_t mid_empty[] = {'a', 0, 0, 'b', 0, 0};
  EXPECT_EQ(SplitMultiString(mid_empty), (std::vector<std::string_view>{"a"}));
  const uint8_t unterminated[] = {'a', 0, 'b', 'c'};
  EXPECT_EQ(SplitMultiString(unterminated), (std::vector<std::string_view>{"a", "bc"}));
  EXPECT_TRUE(SplitMultiString({}).empty());
}

// Plain keywords over 15 characters, and expressions over 63 characters after the "RegExp|"
// prefix, are refused whole. So are expressions the filter's regex options cannot compile. The
// rest of the list still loads, and expressions are stored without the prefix.
TEST(ParseKeywordListTest, EntriesThatDoNotFitOrCompileAreLeftOutAndReported) {
  // A 7-character prefix plus 63 or 64 body characters, so the limit applies to the body alone.
  const std::string expr63 = "RegExp|" + std::string(63, 'r');
  const std::string expr64 = "RegExp|" + std::string(64, 'r');
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> plain;  // as stored
    std::vector<std::string> expr;
    std::vector<std::string> left_out;  // problem texts; a trailing '*' matches any rest
  } cases[] = {
      {"15 characters fit", {"addextendedproc", "union"}, {"addextendedproc", "union"}, {}, {}},
      {"16 characters refused, not cut", {"sixteen_chars_xx", "union"}, {"union"}, {},
       {"L: keyword longer than 15 characters, not loaded: sixteen_chars_xx"}},
      {"24 characters refused, not cut", {"abcdefghijklmnopqrstuvwx"}, {}, {},
       {"L: keyword longer than 15 characters, not loaded: abcdefghijklmnopqrstuvwx"}},
      {"63-character expression fits", {expr63}, {}, {std::string(63, 'r')}, {}},
      {"64-character expression refused", {expr64, "RegExp|%3[0-9]"}, {}, {"%3[0-9]"},
       {"L: expression longer than 63 characters, not loaded: " + expr64}},
      {"unclosed group refused", {"RegExp|(unclosed", "RegExp|ok+"}, {}, {"ok+"},
       {"L: expression does not compile (*), not loaded: RegExp|(unclosed"}},
      {"unclosed class refused", {"RegExp|[z"}, {}, {},
       {"L: expression does not compile (*), not loaded: RegExp|[z"}},
      // The filter's dialect, not the engine's defaults: an empty class and
      // \u escapes compile, \C does not.
      {"the filter's options", {"RegExp|[]x", "RegExp|\\u0041", "RegExp|a\\Cb"}, {},
       {"[]x", "\\u0041"}, {"L: expression does not compile (*), not loaded: RegExp|a\\Cb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> entries(c.entries.begin(), c.entries.end());
    KeywordList kw;
    std::memset(&kw, 0, sizeof kw);
    Reported r;
    // 4242 is stamped into load_time, which is checked after the problems.
    EXPECT_EQ(ParseKeywordList(entries, 4242, &kw, r.report), c.left_out.size());
    std::vector<std::string> plain(kw.plain, kw.plain + kw.plain_count);
    std::vector<std::string> expr(kw.expr, kw.expr + kw.expr_count);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(expr, c.expr);
    ASSERT_EQ(r.problems.texts.size(), c.left_out.size());
    for (size_t i = 0; i < c.left_out.size(); ++i) {
      const std::string& want = c.left_out[i];
      // Where an expected text contains "(*)", the compiler's message is not fixed. The actual
      // text must match up to and including "(", end with everything from ")" on, and carry the
      // offset the compiler reports.
      const size_t star = want.find("(*)");
      if (star == std::string::npos) {
        EXPECT_EQ(r.problems.texts[i], want);
      } else {
        EXPECT_EQ(r.problems.texts[i].substr(0, star + 1), want.substr(0, star + 1));
        EXPECT_TRUE(r.problems.texts[i].ends_with(want.substr(star + 2))) << r.problems.texts[i];
        EXPECT_NE(r.problems.texts[i].find(" at offset "), std::string::npos);
      }
    }
    r.ExpectLogged();
    // The time stamp and the zero guard fields on both sides are checked for every case, including
    // those with entries refused.
    EXPECT_EQ(kw.load_time, 4242u);
    EXPECT_EQ(kw.zero0, 0u);
    EXPECT_EQ(kw.reserved_tail, 0u);
  }
}

// 70 plain keywords against 64 slots and 40 expressions against 32 slots leave out 6 + 8 = 14.
// Plain entries come first in the input, so their six texts precede the eight for expressions.
TEST(ParseKeywordListTest, CapacitiesKeepTheFirstEntriesAndReportTheRest) {
  std::vector<std::string> owned;
  for (int i = 0; i < 70; ++i) owned.push_back("k" + std::to_string(i));
  for (int i = 0; i < 40; ++i) owned.push_back("RegExp|e" + std::to_string(i));
  std::vector<std::string_view> entries(owned.begin(), owned.end());
  KeywordList kw;
  std::memset(&kw, 0, sizeof kw);
  Reported r;
  EXPECT_EQ(ParseKeywordList(entries, 1, &kw, r.report), 6u + 8u);
  EXPECT_EQ(kw.plain_count, kKeywordPlainMax);
  EXPECT_EQ(kw.expr_count, kKeywordExprMax);
  // The 64th plain keyword and the 32nd expression, the last that fit.
  EXPECT_STREQ(kw.plain[63], "k63");
  EXPECT_STREQ(kw.expr[31], "e31");
  // All 14 have texts of their own, with no closing count.
  ASSERT_EQ(r.problems.texts.size(), 14u);
  EXPECT_EQ(r.problems.texts[0], "L: list full (64 keywords), not loaded: k64");
  EXPECT_EQ(r.problems.texts[6], "L: list full (32 expressions), not loaded: RegExp|e32");
  r.ExpectLogged();
}

// Unlike keywords, over-long URLs are cut, not refused: 200 characters become 127 at kUrlWidth and
// 63 at kFriendSiteWidth, because one byte of each slot goes to the terminator.
TEST(ParseUrlListTest, WidthAndCount) {
  std::vector<std::string> owned = {std::string(200, 'u'), "/b/"};
  for (int i = 0; i < 70; ++i) owned.push_back("/u" + std::to_string(i));
  std::vector<std::string_view> e(owned.begin(), owned.end());
  UrlList l;
  // Zeroed between runs so entries written at one width cannot show through a run at another.
  std::memset(&l, 0, sizeof l);
  ParseUrlList(e, kUrlWidth, kBlackListUrlMax, &l);
  EXPECT_EQ(l.count, kBlackListUrlMax);
  EXPECT_EQ(std::string(UrlListEntry(l, kUrlWidth, 0)), std::string(127, 'u'));
  EXPECT_STREQ(UrlListEntry(l, kUrlWidth, 1), "/b/");

  std::memset(&l, 0, sizeof l);
  ParseUrlList(e, kFriendSiteWidth, kFriendSiteMax, &l);
  EXPECT_EQ(l.count, kFriendSiteMax);
  EXPECT_EQ(std::string(UrlListEntry(l, kFriendSiteWidth, 0)), std::string(63, 'u'));
  // Entry 31 is input 31: the long URL, then "/b/", then "/u0" onward, so "/u29".
  EXPECT_STREQ(UrlListEntry(l, kFriendSiteWidth, 31), "/u29");

  // A maximum above what the area holds is bounded by the area.
  std::memset(&l, 0, sizeof l);
  // Asking for 1000 entries stores 64, the number of kUrlWidth slots the area holds, and asking
  // for entry 64 returns nullptr.
  ParseUrlList(e, kUrlWidth, 1000, &l);
  EXPECT_EQ(l.count, 64u);
  EXPECT_EQ(UrlListEntry(l, kUrlWidth, 64), nullptr);
}

// Each entry is a decimal count, a bar and a URL, split at the first bar. In bandwidth mode the
// count is multiplied by 1024, with a floor of 4096 and a ceiling of INT32_MAX: 256 gives 262144,
// 1 and 0 give 4096, and 999999999 would overflow, so it is clamped.
TEST(ParseCountUrlListTest, NumbersUrlsAndBadEntries) {
  struct Case {
    const char* entry;
    bool bandwidth;
    bool kept;
    int32_t number;
    const char* url;
  } cases[] = {
      {"256|/", false, true, 256, "/"},
      {"10|/bbs/books/search.asp", false, true, 10, "/bbs/books/search.asp"},
      {"abc|/x", false, false, 0, ""},
      {"12", false, false, 0, ""},
      {"|/x", false, false, 0, ""},
      {"1234567890|/x", false, false, 0, ""},
      {"12a|/x", false, false, 0, ""},
      {"5|a|b", false, true, 5, "a|b"},
      {"1|/", true, true, 4096, "/"},
      {"256|/", true, true, 262144, "/"},
      {"999999999|/", true, true, INT32_MAX, "/"},
      {"0|/", true, true, 4096, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string_view e[] = {c.entry};
    CountUrlList l;
    std::memset(&l, 0, sizeof l);
    // The return is the number of entries refused; a refused entry adds nothing to the list.
    const uint32_t bad = ParseCountUrlList(e, kCountUrlMax, c.bandwidth, 7, &l, nullptr, 11990);
    EXPECT_EQ(bad, c.kept ? 0u : 1u);
    ASSERT_EQ(l.count, c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(l.entries[0].number, c.number);
      EXPECT_STREQ(l.entries[0].url, c.url);
    }
  }
  // A bad entry does not take a slot; the cap counts stored entries.
  std::vector<std::string> owned = {"x|/bad"};
  for (int i = 0; i < 20; ++i) owned.push_back(std::to_string(i) + "|/u");
  std::vector<std::string_view> e(owned.begin(), owned.end());
  CountUrlList l;
  std::memset(&l, 0, sizeof l);
  EXPECT_EQ(ParseCountUrlList(e, kBandwidthUrlMax, true, 7, &l, nullptr, 11990), 1u);
  EXPECT_EQ(l.count, kBandwidthUrlMax);
  EXPECT_EQ(l.entries[0].number, 4096);
}

// Items end at each separator and empty ones are dropped, so ",,401,," yields only "401"; a last
// item without its separator still counts. CopyToSlots stops after the slot count and cuts each
// item to its slot size less the terminator, 15 characters here.
TEST(SplitTerminatedListTest, Items) {
  EXPECT_EQ(SplitTerminatedList("htm|html|asp|", '|'),
            (std::vector<std::string_view>{"htm", "html", "asp"}));
  EXPECT_EQ(SplitTerminatedList("GET,POST", ','), (std::vector<std::string_view>{"GET", "POST"}));
  EXPECT_EQ(SplitTerminatedList(",,401,,", ','), (std::vector<std::string_view>{"401"}));
  EXPECT_TRUE(SplitTerminatedList("", ',').empty());
  char slots[2][kSuffixSize] = {};
  std::string_view items[] = {"averyveryverylongsuffix", "b", "c"};
  EXPECT_EQ(CopyToSlots(items, &slots[0][0], kSuffixSize, 2), 2u);
  EXPECT_STREQ(slots[0], "averyveryverylo");
  EXPECT_STREQ(slots[1], "b");
}

// An entry is comma-separated items, a bar, then the URL. Items are single addresses, star
// patterns stored without the star, or first-last ranges. The same entry object is reused, and
// each call resets its counts.
TEST(ParseBindIpUrlEntryTest, AddressesPatternsRangesAndUrl) {
  BindIpUrlEntry e;
  ASSERT_EQ(ParseBindIpUrlEntry("192.168.0.1,192.168.6.*,64.64.*,|/admin/", &e, nullptr, 11990), 1);
  EXPECT_STREQ(e.url, "/admin/");
  ASSERT_EQ(e.addr_count, 1u);
  EXPECT_EQ(e.addrs[0], Ip("192.168.0.1"));
  ASSERT_EQ(e.pattern_count, 2u);
  EXPECT_STREQ(e.patterns[0], "192.168.6.");
  EXPECT_STREQ(e.patterns[1], "64.64.");
  EXPECT_EQ(e.range_count, 0u);

  ASSERT_EQ(ParseBindIpUrlEntry("10.0.0.1-10.0.0.9,10.0.0.9-10.0.0.1,x,|/r/", &e, nullptr, 11990), 1);
  ASSERT_EQ(e.range_count, 1u) << "a reversed range and a bad address are skipped";
  EXPECT_EQ(e.ranges[0].first, Ip("10.0.0.1"));
  EXPECT_EQ(e.ranges[0].last, Ip("10.0.0.9"));
  EXPECT_EQ(e.addr_count, 0u);

  std::string many;
  for (int i = 0; i < 12; ++i) many += "1.1.1." + std::to_string(i) + ",";
  // Twelve addresses against kBindIpPerEntryMax slots keep only the first ones, and a
  // 300-character URL is cut to 127.
  ASSERT_EQ(ParseBindIpUrlEntry(many + "|" + std::string(300, 'p'), &e, nullptr, 11990), 1);
  EXPECT_EQ(e.addr_count, kBindIpPerEntryMax);
  EXPECT_EQ(std::strlen(e.url), 127u);

  // Without a bar there is no URL, and the entry is refused outright.
  EXPECT_EQ(ParseBindIpUrlEntry("1.2.3.4,/no-bar", &e, nullptr, 11990), 0);
}

// Every item left out of a bound-IP entry gets a problem text, and the last item before the bar
// needs no comma.
TEST(ParseBindIpUrlEntryTest, ItemsLeftOutAreReportedAndTheLastItemNeedsNoComma) {
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += "1.1.1." + std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::string entry;
    uint32_t addrs;
    uint32_t ranges;
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;
  } cases[] = {
      {"last address without its comma loads", "10.0.0.1|/admin/", 1, 0, {}, {}},
      {"last range without its comma loads", "10.0.0.1,10.0.1.1-10.0.1.9|/a/", 1, 1, {}, {}},
      {"the character after a star is not swallowed", "10.1.*10.0.0.1,|/a/", 1, 0, {"10.1."}, {}},
      {"bad items reported", "999.1.1.1,10.0.0.9-10.0.0.1,host.*,|/a/", 0, 0, {},
       {"L: bad bound IP, not loaded: 999.1.1.1",
        "L: bad bound IP range, not loaded: 10.0.0.9-10.0.0.1",
        "L: pattern that no address can match, not loaded: host.*"}},
      {"a ninth address reported", nine + "|/a/", 8, 0, {},
       {"L: addresses full (8 per entry), not loaded: 1.1.1.9"}},
      {"no bar", "1.2.3.4,/no-bar", 0, 0, {}, {"L: entry without '|', not loaded: 1.2.3.4,/no-bar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindIpUrlEntry e;
    Reported r;
    // Problems go through the report this time, so both the texts and the error-log records can be
    // checked.
    ParseBindIpUrlEntry(c.entry, &e, r.report);
    EXPECT_EQ(e.addr_count, c.addrs);
    EXPECT_EQ(e.range_count, c.ranges);
    std::vector<std::string> patterns(e.patterns, e.patterns + e.pattern_count);
    EXPECT_EQ(patterns, c.patterns);
    EXPECT_EQ(r.problems.texts, c.left_out);
    r.ExpectLogged();
  }
}

// page_length, not a NUL search, decides the stored length, so the terminator checks made with
// strlen are independent of it.
std::string StoredPage(const BlockActionHeader& h) {
  return std::string(h.page, static_cast<size_t>(h.page_length));
}

TEST(StoreBlockPageTest, CompleteResponseWithMatchingContentLength) {
  const std::string head5 = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n";
  BlockActionHeader h;
  // Filling with 0x55 first means an unterminated or partly written page would show in the strlen
  // and last-byte checks.
  std::memset(&h, 0x55, sizeof h);
  StoreBlockPage("hello", &h);
  EXPECT_EQ(StoredPage(h), head5 + "hello");
  EXPECT_EQ(std::strlen(h.page), static_cast<size_t>(h.page_length));
  // The last byte of the page buffer stays NUL.
  EXPECT_EQ(h.page[kBlockPageSize - 1], '\0');

  // Around the 2047-character limit: a page that fits exactly is kept whole;
  // one character more is cut, and Content-Length names the stored body.
  const size_t head4 = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n").size();
  const size_t fits = 2047 - head4;
  for (size_t body_len : {fits, fits + 1, size_t{5000}, size_t{100000}}) {
    SCOPED_TRACE(body_len);
    StoreBlockPage(std::string(body_len, 'x'), &h);
    const std::string page = StoredPage(h);
    ASSERT_LE(page.size(), 2047u);
    EXPECT_EQ(std::strlen(h.page), page.size());
    // The body starts after the first blank line.
    const size_t sep = page.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    const std::string body = page.substr(sep + 4);
    const size_t cl = page.find("Content-Length: ");
    // stoul stops at the CR, reading just the number.
    EXPECT_EQ(std::stoul(page.substr(cl + 16)), body.size());
    if (body_len == fits) {
      EXPECT_EQ(body.size(), fits);
      EXPECT_EQ(page.size(), 2047u);
    } else {
      EXPECT_EQ(page.size(), 2047u) << "a cut page uses the whole room";
      EXPECT_LT(body.size(), body_len);
    }
  }
}

}  // namespace
}  // namespace nb::policy
