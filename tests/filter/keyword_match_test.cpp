// Keyword matching: which keyword is reported (list order, plain before
// expressions), case rules, the expression dialect, erasing, the cache
// following the list's stamp, and the encoded-character classes of the
// query filter. Lists are built by the loader's own keyword parser.
#include "filter/keyword_match.h"

#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy/ip_list.h"

namespace nb::filter {

using policy::KeywordList;
using policy::kKeywordExprMax;
using policy::kKeywordPlainMax;
using policy::ParseKeywordList;
namespace {

struct ListHolder {
  std::unique_ptr<KeywordList> list = std::make_unique<KeywordList>();
  RegexCache cache{};
  ~ListHolder() { ReleaseRegexCache(&cache); }
  void Set(const std::vector<std::string>& entries, uint32_t stamp) {
    std::vector<std::string_view> views(entries.begin(), entries.end());
    std::memset(list.get(), 0, sizeof *list);
    ParseKeywordList(views, stamp, list.get());
  }
  std::string Find(std::string_view text) {
    KeywordHit hit;
    const int rc = FindKeyword(*list, &cache, text, &hit);
    if (rc == kKeywordFailed) return "<failed>";
    return rc == kKeywordFound ? std::string(hit.text) : "<none>";
  }
  std::string Erase(std::string text) {
    const int rc = EraseKeywords(*list, &cache, text.data(), text.size(), '\x01');
    if (rc == kKeywordFailed) return "<failed>";
    return text;
  }
};

// The base keyword list the policies ship with.
const std::vector<std::string> kBaseList = {
    "'", ";", "@", "|", "--", "(*)", "()", "/*", "*/", "<", ">", "convert", "drop", "declare", "union",
    "reconfigure", "openrowset", "dbcc", "addextendedproc", "master", "xp_cmdshell", "sp_oacreate",
    "sysobjects", "db_name", ".dbo.", "..xp_", "sp_", "exist", "unicode", "truncate", "count(", "lpad(",
    "strcmp", "left(", "mid(", "ascii(", "lower(", "char(", "chr(", "hex(", "%ea", "%u00", "%25", "%27", "%28",
    "%29", "%2a", "RegExp|%.?[^0-9a-fA-F]", "RegExp|%3[0-9]", "RegExp|%4[1-9a-fA-F]", "RegExp|%5[0-9a]",
    "RegExp|%6[1-9a-fA-F]", "RegExp|%7[0-9a]", "RegExp|select[^-_=a-zA-Z]", "RegExp|insert[^-_=a-zA-Z]",
    "RegExp|create[^-_=a-zA-Z]", "RegExp|exec[^-_=a-zA-Z]", "RegExp|update[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]and[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]from[^-_=a-zA-Z=]",
    "RegExp|[^-_=a-zA-Z]len[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]chr[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]char[^-_=a-zA-Z]", "RegExp|[^-_=a-zA-Z]where[^-_=a-zA-Z]"};

TEST(KeywordMatch, ReportsTheEarliestKeywordOfTheList) {
  ListHolder h;
  h.Set({"union", "'", "SeL", "x", "RegExp|b+", "RegExp|a"}, 7);
  struct Case {
    const char* text;
    const char* hit;
  } cases[] = {
      {"id=1' UNION all", "union"},  // list order, not text order
      {"id=1'", "'"},
      {"q=SELECT", "SeL"},            // either side's case
      {"q=x", "x"},                   // a one-byte keyword at the very end
      {"uni", "<none>"},              // a keyword longer than what is left
      {"ab", "b+"},                   // expressions in list order after the plain ones
      {"AAA", "a"},                   // case-insensitive expressions
      {"", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h.Find(c.text), c.hit);
  }
}

// One pass over the text must report exactly what a keyword-by-keyword search
// reports; random texts over an alphabet that makes partial matches common.
TEST(KeywordMatch, PlainIndexAgreesWithKeywordByKeywordSearch) {
  std::vector<std::string> plain;
  for (const std::string& k : kBaseList) {
    if (k.rfind("RegExp|", 0) != 0) plain.push_back(k);
  }
  plain.push_back("A");
  plain.push_back("Ab");
  ListHolder h;
  h.Set(plain, 1);
  auto reference = [&](const std::string& text) -> std::string {
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& k : plain) {
      std::string kl = k;
      for (char& ch : kl) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.find(kl) != std::string::npos) return k;
    }
    return "<none>";
  };
  // Both scans: sixteen positions at a time (texts of several blocks and
  // every length of a last, partial one) and byte by byte.
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "16 bytes at a time" : "byte by byte");
    if (SetVectorKeywordScanForTest(wide) != wide) continue;  // a CPU without it
    std::mt19937 rng(12345);
    const std::string alphabet = "abcdeDROPUNIonx_(*)-;%2'.|<>/\x80\xff";
    for (int i = 0; i < 20000; ++i) {
      std::string text(rng() % (i % 4 == 0 ? 70 : 24), ' ');
      for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
      ASSERT_EQ(h.Find(text), reference(text)) << "text: " << text;
    }
  }
  SetVectorKeywordScanForTest(true);
}

// The expressions and their combined pre-check against an independent
// engine of the same dialect.
TEST(KeywordMatch, ExpressionsAgreeWithAnEcmaScriptEngine) {
  std::vector<std::string> exprs;
  std::vector<std::regex> reference;
  for (const std::string& k : kBaseList) {
    if (k.rfind("RegExp|", 0) != 0) continue;
    exprs.push_back(k);
    reference.emplace_back(k.substr(7), std::regex::ECMAScript | std::regex::icase);
  }
  ListHolder h;
  h.Set(exprs, 1);
  std::mt19937 rng(777);
  const std::vector<std::string> words = {"select", "SELECT", " and ", "from", "=", "%3", "%41", "%g", "%",
                                          "x", "1", " ", "chr(", "where", "-", "update", "%5a", "len"};
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 5);
    for (int w = 0; w < n; ++w) text += words[rng() % words.size()];
    // Long texts take another path than short ones.
    if (i % 2 == 1) text = std::string(100, 'y') + text;
    std::string expected = "<none>";
    for (size_t k = 0; k < reference.size(); ++k) {
      if (std::regex_search(text, reference[k])) {
        expected = exprs[k].substr(7);
        break;
      }
    }
    ASSERT_EQ(h.Find(text), expected) << "text: [" << text << "]";
  }
}

// An expression is asked only when a literal that all its matches contain
// occurs in the text. Patterns whose quantifiers, escapes, classes and
// anchors decide what that literal may be, against an independent engine:
// the filter must never hide a match.
TEST(KeywordMatch, RequiredLiteralNeverHidesAMatch) {
  const std::vector<std::string> patterns = {
      "ab?c", "ab*c", "ab+c", "ab+?c", "ab*?c", "a\\.b", "a.b", "^abc", "abc$", "a{2}b", "(ab|cd)e",
      "[a-c]xy[^z]", "%2[0-9]", "q\\-r", "\\d+x", "x|y", "b[]]", "zz*", "c?", "A B"};
  std::vector<std::string> exprs;
  std::vector<std::regex> reference;
  for (const std::string& p : patterns) {
    exprs.push_back("RegExp|" + p);
    reference.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
  }
  // Each pattern alone (nothing else can answer for it) and all together.
  std::vector<std::unique_ptr<ListHolder>> single;
  for (const std::string& e : exprs) {
    single.push_back(std::make_unique<ListHolder>());
    single.back()->Set({e}, 1);
  }
  ListHolder all;
  all.Set(exprs, 1);
  std::mt19937 rng(4242);
  const std::string alphabet = "abcABCxyzq.%2-9 ]dD";
  for (int i = 0; i < 4000; ++i) {
    std::string text(rng() % 10, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    std::string expected = "<none>";
    for (size_t k = 0; k < reference.size(); ++k) {
      const bool hit = std::regex_search(text, reference[k]);
      if (hit && expected == "<none>") expected = patterns[k];
      ASSERT_EQ(single[k]->Find(text), hit ? patterns[k] : "<none>") << "pattern " << patterns[k] << " text [" << text << "]";
    }
    ASSERT_EQ(all.Find(text), expected) << "text: [" << text << "]";
  }
}

TEST(KeywordMatch, ScriptingDialect) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"abc$", "xabc", true},     {"abc$", "abc\n", false},  // $ only at the very end
      {"a[]b", "ab", false},       {"a[^]b", "a\nb", true},   // empty classes
      {"\\u0041\\x42", "ab", true},                            // \u and \x escapes, case-insensitive
      {"(a)|\\1b", "b", true},                                 // an unset back-reference matches empty
      {"^x.y", "x\ny", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    ListHolder h;
    h.Set({std::string("RegExp|") + c.pattern}, 3);
    EXPECT_EQ(h.Find(c.text), c.match ? c.pattern : "<none>");
  }
}

TEST(KeywordMatch, ABadExpressionIsLeftOutAndTheOthersStillWork) {
  ListHolder h;
  h.Set({"RegExp|(", "RegExp|[z", "RegExp|ok+"}, 1);
  EXPECT_EQ(h.Find("xokkk"), "ok+");
  EXPECT_EQ(h.Find("(("), "<none>");
}

TEST(KeywordMatch, CacheFollowsTheListStamp) {
  ListHolder h;
  h.Set({"alpha", "RegExp|one"}, 100);
  EXPECT_EQ(h.Find("alpha one"), "alpha");
  EXPECT_EQ(h.Find("one"), "one");
  h.Set({"beta", "RegExp|two"}, 200);  // republished
  EXPECT_EQ(h.Find("alpha one"), "<none>");
  EXPECT_EQ(h.Find("two"), "two");
  h.Set({"gamma"}, 0);  // a stamp of 0 is a stamp like any other
  EXPECT_EQ(h.Find("two gamma"), "gamma");
  ReleaseRegexCache(&h.cache);
  EXPECT_EQ(h.cache.compiled[0], nullptr);
  EXPECT_EQ(h.Find("gamma"), "gamma") << "rebuilt after a release";
}

TEST(KeywordMatch, CountsBeyondCapacityFail) {
  ListHolder h;
  h.Set({"a"}, 1);
  h.list->plain_count = kKeywordPlainMax + 1;
  EXPECT_EQ(h.Find("a"), "<failed>");
  h.list->plain_count = 1;
  h.list->expr_count = kKeywordExprMax + 1;
  EXPECT_EQ(h.Find("a"), "<failed>");
  EXPECT_EQ(h.Erase("a"), "<failed>");
}

TEST(KeywordMatch, CatastrophicPatternIsBoundedAndReported) {
  ListHolder h;
  h.Set({"RegExp|(a+)+$"}, 1);
  EXPECT_EQ(h.Find(std::string(40, 'a') + "!"), "<failed>");
}

TEST(KeywordErase, OverwritesPlainKeywordsThenExpressionMatches) {
  ListHolder h;
  h.Set({"-", "RegExp|Referer=http.*", "?"}, 1);
  struct Case {
    const char* text;
    const char* erased;
  } cases[] = {
      {"a=1&b=x-y", "a=1&b=x\x01y"},
      {"a=1;b=2", "a=1;b=2"},
      {"q=1&referer=http://x.example/a?b", "q=1&\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
                                           "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"},
      {"--", "\x01\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h.Erase(c.text), c.erased);
  }
}

TEST(KeywordErase, EmptyMatchesMoveOn) {
  ListHolder h;
  h.Set({"RegExp|x*", "RegExp|^"}, 1);
  EXPECT_EQ(h.Erase("axxbx"), "a\x01\x01" "b\x01");
}

TEST(KeywordMatch, ConcurrentReadersWhileTheListIsRepublished) {
  ListHolder h;
  h.Set({"needle", "RegExp|pin+"}, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (h.Find("hay needle hay") != "needle") ++wrong;
        if (h.Find("a pinn") != "pin+") ++wrong;
      }
    });
  }
  for (uint32_t s = 2; s < 200; ++s) {
    // Only the stamp changes, as when the service republishes the same list.
    __atomic_store_n(&h.list->load_time, s, __ATOMIC_RELEASE);
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- encoded-character classes -------------------------------------------------

TEST(CharClasses, WhiteKeywordMode) {
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    uint32_t mask;
    const char* text;
    size_t at;
  } cases[] = {
      {0xFF, "a=1&b=x\x01y", npos},
      {0xFF, "a=1;b=2", 3},
      {0xFF, "A_b.c", npos},
      {0xFF, "q=%E4%B8%ad", npos},   // encoded bytes 0x80 and above
      {0xFF, "q=%u00e4", npos},
      {0xFF, "q=%41", 2},            // encoded below 0x80
      {0xFF, "q=%u0041", 2},
      {0xFF, "q=%E", 2},             // cut short
      {0xFF, "q=\xe4\xb8", npos},    // raw bytes 0x80 and above
      {0xFF & ~kPlcHighBytes, "q=\xe4", 2},
      {0xFF & ~kPlcHighBytes, "q=%E4", 2},
      {kPlcLower, "abc", npos},
      {kPlcLower, "abC", 2},
      {kPlcUpper | kPlcDigit, "AB12", npos},
      {kPlcUpper | kPlcDigit, "AB=1", 2},
      {0, "a", 0},                   // nothing allowed
      {0, "\x01\x01", npos},         // separators always pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindCharClassViolation(c.text, kParaWhiteMode, c.mask, '\x01'), c.at);
  }
}

TEST(CharClasses, BlackKeywordMode) {
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    uint32_t mask;
    const char* text;
    size_t at;
  } cases[] = {
      {kPlcEncodedAlnum, "q=%41", 2},
      {kPlcEncodedAlnum, "q=%u0041", 2},
      {kPlcEncodedAlnum, "q=%6a&r=%7A", 2},
      {kPlcEncodedAlnum, "q=%2F", npos},
      {kPlcEncodedAlnum, "q=%2f%e4", npos},
      {kPlcEncodedAlnum, "q=%G1", 2},
      {kPlcEncodedAlnum, "q=%4", 2},
      {kPlcEncodedAlnum, "q=%", 2},
      {kPlcEncodedAlnum, "q=%u1234", npos},  // "%u" without "00" is passed over
      {kPlcEncodedAlnum, "q=%u00zz", 2},
      {kPlcEncodedAlnum, "q=;'<", npos},     // raw characters are the keyword lists' business
      {1, "q=%2F", 2},
      {1, "q=%7f", 2},
      {1, "q=%80%ff", npos},
      {1, "q=%zz", 2},
      {0, "q=%zz%41", npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindCharClassViolation(c.text, kParaBlackMode, c.mask, '\x01'), c.at);
  }
  EXPECT_EQ(FindCharClassViolation("%41", 2, kPlcEncodedAlnum, '\x01'), npos) << "other flags check nothing";
}

}  // namespace
}  // namespace nb::filter
