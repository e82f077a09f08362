// The policy table: accepted ranges, default lists and the consistency of
// every record (a wrong record would install a tree the loader refuses).
#include "policy/policy_table.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "policy/policy_tree.h"
#include "support/temp_root.h"

namespace nb::policy {
namespace {

struct RangeCase {
  TreeScope scope;
  const char* key;
  const char* name;
  std::vector<uint32_t> accepted;
  std::vector<uint32_t> refused;
};

// A missing record fails the ASSERT and ends the whole test, so the cases after it are not checked
// either.
TEST(PolicyTable, AcceptedRanges) {
  // The ParaURL Flag row shows that a range need not be contiguous: 0, 3 and 4 pass while 1 and 2
  // fail. KeepConnection has no refused values, so every DWORD passes, up to 0xFFFFFFFF.
  // AccountState refuses 0.
  const RangeCase cases[] = {
      {kScopePolicy, "URL\\ParaURL", "Flag", {0, 3, 4}, {1, 2, 5, 0xFFFFFFFFu}},
      {kScopeRoot, "", "BlockPrivatePolicy", {0, 1}, {2, 0xFFFFFFFFu}},
      {kScopePolicy, "", "Policy", {0, 1, 2}, {3}},
      {kScopePolicy, "", "HTTPS", {0, 1}, {2}},
      {kScopePolicy, "IP\\IPAccessControl", "Policy", {0, 1, 2, 3, 4}, {5}},
      {kScopePolicy, "ProxyBrowse", "Flag", {0, 1, 2, 3, 4}, {5}},
      {kScopePolicy, "ProxyBrowse", "Action", {0, 1, 2, 3}, {4}},
      {kScopePolicy, "COOKIES", "EnableLog", {0, 1}, {2}},
      {kScopePolicy, "COOKIES", "KeepConnection", {0, 1, 7, 0xFFFFFFFFu}, {}},
      {kScopePolicy, "HTTP\\RequestMethod", "Flag", {0, 1}, {2, 4}},
      {kScopePolicy, "Bandwidth", "EnableLog", {0, 1}, {2}},
      {kScopePolicy, "IP\\PriviledgeIP", "Flag", {0, 1}, {2}},
      {kScopePolicy, "ProactiveDefence\\IP\\AccessExistPage", "Flag", {0, 1}, {2}},
      {kScopePolicy, "URL\\URLLength", "RestrictURLParaLength", {0, 1}, {2}},
      {kScopeAccount, "", "AccountState", {1, 2, 3, 4, 5}, {0, 6}},
  };
  // Each record must be a DWORD. ValueInRange must then return 1 for every accepted value and 0
  // for every refused one.
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "\\" + c.name);
    const PolicyValueSpec* spec = FindPolicyValue(c.scope, c.key, c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, REG_DWORD);
    for (uint32_t v : c.accepted) EXPECT_EQ(ValueInRange(*spec, v), 1) << v;
    for (uint32_t v : c.refused) EXPECT_EQ(ValueInRange(*spec, v), 0) << v;
  }
}

TEST(PolicyTable, LookupIgnoresCaseAndKnowsScope) {
  // The key and name are written in lowercase here, yet the record is still found.
  EXPECT_NE(FindPolicyValue(kScopePolicy, "url\\paraurl\\blackkw", "intercept_kw"), nullptr);
  // The same key and name under the root scope find nothing, so scope is part of a record's
  // identity.
  EXPECT_EQ(FindPolicyValue(kScopeRoot, "URL\\ParaURL\\BlackKW", "Intercept_KW"), nullptr);
  EXPECT_EQ(FindPolicyValue(kScopePolicy, "URL\\ParaURL", "NoSuchValue"), nullptr);
}

// Every record is one of a kind, has a type, and installs a default that its
// own checks accept: the default tree must load.
TEST(PolicyTable, RecordsAreConsistent) {
  // Ids join scope, key and name, then lowercase them. Two records that differ only in case count
  // as duplicates, which matches the case-insensitive lookup.
  std::set<std::string> seen;
  for (const PolicyValueSpec& s : PolicyTable()) {
    std::string id = std::to_string(s.scope) + "|" + std::string(s.key) + "|" + std::string(s.name);
    // The cast to unsigned char keeps negative char values away from tolower.
    for (char& c : id) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(id);
    EXPECT_TRUE(seen.insert(id).second) << "named twice";
    EXPECT_FALSE(s.name.empty());
    EXPECT_FALSE(s.role.empty());
    EXPECT_NE(s.type, static_cast<uint32_t>(REG_NONE));
    // A record without a default must never be installed. No other check applies to it.
    if (s.default_kind == kDefaultNone) {
      EXPECT_NE(s.flags & kFlagNotInstalled, 0);
      continue;
    }
    switch (s.default_kind) {
      case kDefaultDword:
        EXPECT_EQ(s.type, REG_DWORD);
        // A DWORD default must pass the table's own range check and also lie within the loader's
        // clamp bounds.
        EXPECT_EQ(ValueInRange(s, s.dword), 1);
        EXPECT_GE(s.dword, s.clamp_lo);
        EXPECT_LE(s.dword, s.clamp_hi);
        break;
      case kDefaultText:
        EXPECT_EQ(s.type, REG_SZ);
        if (s.max_chars != 0) {
          // Delimited lists limit each entry, other texts the whole value.
          char sep = s.syntax == kListSuffix ? '|' : ',';
          // Take suffix syntax with "a|bb" and max_chars 2: it splits into "a" and "bb", and both
          // pass. A text that is not delimited gets npos from the search, so the whole text is one
          // entry.
          bool delimited = s.syntax == kListSuffix || s.syntax == kListComma || s.syntax == kListIp;
          std::string_view rest = s.text;
          while (!rest.empty()) {
            size_t at = delimited ? rest.find(sep) : std::string_view::npos;
            std::string_view entry = rest.substr(0, at);
            EXPECT_LE(entry.size(), s.max_chars) << entry;
            // After the last entry, rest becomes an empty view and the loop ends. A trailing
            // separator therefore adds no empty entry.
            rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
          }
        }
        // Stored paths are in their Linux form.
        EXPECT_EQ(s.text.find('\\'), std::string_view::npos);
        EXPECT_EQ(s.text.find("C:"), std::string_view::npos);
        break;
      case kDefaultList:
        EXPECT_EQ(s.type, REG_MULTI_SZ);
        if (s.max_entries != 0) {
          EXPECT_LE(s.list.size(), s.max_entries);
        }
        for (std::string_view e : s.list) {
          EXPECT_FALSE(e.empty());  // an empty entry would end the multi-string early
          if (s.max_chars != 0) {
            EXPECT_LE(e.size(), s.max_chars) << e;
          }
        }
        break;
      case kDefaultPage:
      case kDefaultUtf16:
        EXPECT_EQ(s.type, REG_BINARY);
        break;
      // This case is unreachable after the continue above. It only keeps every default kind named
      // in the switch.
      case kDefaultNone:
        break;
    }
  }
}

// A key that answers with a page carries all five block-action values.
TEST(PolicyTable, EveryPageKeyHasTheBlockActionValues) {
  // Counts the policy-scope records named Sendinfo. The count of 23 fixes how many page keys
  // exist, so adding or removing one means changing it.
  int pages = 0;
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.scope != kScopePolicy || s.name != "Sendinfo") continue;
    ++pages;
    SCOPED_TRACE(std::string(s.key));
    EXPECT_NE(s.page, kPageNone);
    EXPECT_NE(s.flags & kFlagAnyType, 0);
    // The Sendinfo record is itself the fifth value; these four must sit under the same key.
    for (const char* name : {"Flag", "EnableLog", "Action", "KeepConnection"}) {
      EXPECT_NE(FindPolicyValue(kScopePolicy, s.key, name), nullptr) << name;
    }
  }
  EXPECT_EQ(pages, 23);
}

// A text the table accepts at its full length must fit the field the loader
// cuts it into (with its terminator), or the filter acts on less than was
// written; every bound DWORD's default survives the loader's clamps.
TEST(PolicyTable, BoundFieldsHoldWhatTheTableAccepts) {
  int bound = 0;
  for (const PolicyValueSpec& s : PolicyTable()) {
    // Only records bound to a loader field are checked.
    if (s.field.conv == kFieldNone) continue;
    ++bound;
    SCOPED_TRACE(std::string(s.key) + "\\" + std::string(s.name));
    if (s.field.conv == kFieldText || s.field.conv == kFieldHeaderText) {
      ASSERT_NE(s.max_chars, 0u) << "a bound text names its limit";
      // A limit of 15 characters needs a field of at least 16 bytes, which leaves room for the
      // terminator.
      EXPECT_LE(s.max_chars + 1, s.field.size);
    }
    if (s.field.conv == kFieldWord && s.default_kind == kDefaultDword) {
      // The default comes back unchanged from the clamp only when it lies inside
      // clamp_lo..clamp_hi.
      EXPECT_EQ(std::clamp(s.dword, s.clamp_lo, s.clamp_hi), s.dword);
    }
    // GateOf resolves the record that gates this one. Whenever a gate is named, it must exist and
    // be read as a word.
    const PolicyValueSpec* gate = GateOf(s);
    if (s.gate != kGateNone) {
      ASSERT_NE(gate, nullptr);
      EXPECT_EQ(gate->field.conv, kFieldWord) << "a gate is read into a word";
    }
  }
  // This lower bound fails if bindings drop out of the table in bulk.
  EXPECT_GT(bound, 150);
}

// Keyword lists must fit what the loader keeps: 64 plain keywords of 15
// characters and 32 expressions of 63, or the tail of a default list is lost.
TEST(PolicyTable, DefaultKeywordListsFitTheLoaderLimits) {
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.syntax != kListKeyword) continue;
    SCOPED_TRACE(std::string(s.key) + "\\" + std::string(s.name));
    uint32_t plain = 0, expr = 0;
    for (std::string_view e : s.list) {
      // Expressions are counted apart from plain keywords. Their length excludes the prefix, so
      // the prefix plus 63 characters still passes.
      if (e.starts_with(kRegExpPrefix)) {
        ++expr;
        EXPECT_LE(e.size() - kRegExpPrefix.size(), kMaxExpressionChars) << e;
      } else {
        ++plain;
        EXPECT_LE(e.size(), kMaxKeywordChars) << e;
      }
    }
    EXPECT_LE(plain, kMaxPlainKeywords);
    EXPECT_LE(expr, kMaxExpressions);
  }
}

TEST(PolicyTable, DefaultKeywordLists) {
  // Spot checks at fixed positions pin both the order and the contents of the base list.
  auto base = BaseKeywordList();
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base[0], "'");
  EXPECT_EQ(base[18], "addextendedproc");
  EXPECT_EQ(base[46], "%2a");
  EXPECT_EQ(base[47], "RegExp|%.?[^0-9a-fA-F]");
  EXPECT_EQ(base[63], "RegExp|[^-_=a-zA-Z]where[^-_=a-zA-Z]");

  auto cookies = CookieKeywordList();
  ASSERT_EQ(cookies.size(), 63u);
  for (std::string_view k : cookies) EXPECT_NE(k, ";");
  EXPECT_EQ(cookies[1], "@");  // base order kept around the removed ';'

  auto post = PostContentKeywordList();
  ASSERT_EQ(post.size(), 78u);
  EXPECT_EQ(post[0], "<%execute");
  EXPECT_EQ(post[13], "Execute(");
  // The POST list is 14 entries of its own followed by the whole base list: 14 + 64 = 78.
  for (size_t i = 0; i < base.size(); ++i) EXPECT_EQ(post[14 + i], base[i]);

  auto put = PutContentKeywordList();
  ASSERT_EQ(put.size(), 40u);
  // The PUT list shares the first 14 POST entries and adds 26 of its own, 40 in all.
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(put[i], post[i]);
  EXPECT_EQ(put[14], "@");
  EXPECT_EQ(put[37], "create");
  EXPECT_EQ(put[39], "RegExp|[^a-zA-Z]char[^a-zA-Z]");

  struct ListUse {
    const char* key;
    const char* name;
    std::span<const std::string_view> list;
  };
  // Each keyword record's default must equal the list built above, element by element.
  const ListUse uses[] = {
      {"URL\\ParaURL\\BlackKW", "Intercept_KW", base},
      {"URL\\ParaURL\\WhiteKW", "Intercept_KW", base},
      {"COOKIES", "COOKIES_KW", cookies},
      {"POST\\Content", "Content_KW", post},
      {"PUT\\Content", "Content_KW", put},
  };
  for (const ListUse& u : uses) {
    SCOPED_TRACE(u.key);
    const PolicyValueSpec* s = FindPolicyValue(kScopePolicy, u.key, u.name);
    ASSERT_NE(s, nullptr);
    // Asserting the sizes first keeps the indexes below in range for both lists.
    ASSERT_EQ(s->list.size(), u.list.size());
    for (size_t i = 0; i < u.list.size(); ++i) EXPECT_EQ(s->list[i], u.list[i]);
  }
}

TEST(PolicyTable, DefaultBytesOfEachKind) {
  const PolicyValueSpec* port = FindPolicyValue(kScopeRoot, "", "Port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(DefaultValueBytes(*port), std::string("\x2B\x4E\0\0", 4));  // 20011
  const PolicyValueSpec* path = FindPolicyValue(kScopeRoot, "", "NBKTF_InstallPath");
  ASSERT_NE(path, nullptr);
  // A text default carries one terminating NUL: 12 characters plus 1 gives 13 bytes.
  EXPECT_EQ(DefaultValueBytes(*path), std::string("/opt/NBWSS3/\0", 13));
  const PolicyValueSpec* list =
      FindPolicyValue(kScopePolicy, "URL\\BlackListURL", "BlackListURL_MB");
  ASSERT_NE(list, nullptr);
  // Each multi-string entry ends with its own NUL, and one more NUL closes the list: 10 + 1 + 4 +
  // 1 + 1 = 17.
  EXPECT_EQ(DefaultValueBytes(*list), std::string("/database/\0/db/\0\0", 17));
  const PolicyValueSpec* empty = FindPolicyValue(kScopeRoot, "", "PrivatePolicy_MB");
  ASSERT_NE(empty, nullptr);
  // An empty list is just the two closing NULs.
  EXPECT_EQ(DefaultValueBytes(*empty), std::string("\0\0", 2));
  const PolicyValueSpec* hdr = FindPolicyValue(kScopePolicy, "ReverseProxy", "AddtionalHeaders");
  ASSERT_NE(hdr, nullptr);
  std::string utf16 = DefaultValueBytes(*hdr);
  // A UTF-16 default puts a zero byte after each ASCII character. Its size must stay below 254
  // bytes and reach at least 32.
  EXPECT_LT(utf16.size(), 254u);
  ASSERT_GE(utf16.size(), 32u);
  EXPECT_EQ(utf16.substr(0, 8), std::string("N\0M\0B\0-\0", 8));
  const PolicyValueSpec* state = FindPolicyValue(kScopeAccount, "", "AccountState");
  ASSERT_NE(state, nullptr);
  // The default of 3 lies inside the 1..5 range the AccountState row accepts.
  EXPECT_EQ(state->dword, 3u);
}

// The built-in administrator's digest is the MD5 of its initial password,
// recomputed here by an independent tool.
TEST(PolicyTable, AdminPasswordDigest) {
  std::string out;
  // md5sum prints 32 hex digits followed by a file marker, so only the first 32 characters are
  // compared.
  ASSERT_EQ(test::RunCommand("printf %s 'tulip-70412' | md5sum", &out), 0);
  ASSERT_GE(out.size(), 32u);
  EXPECT_EQ(out.substr(0, 32), kDefaultAdminPswDigest);
  const PolicyValueSpec* psw = FindPolicyValue(kScopeAccount, "", "PSW");
  ASSERT_NE(psw, nullptr);
  EXPECT_EQ(psw->text, kDefaultAdminPswDigest);
  ASSERT_EQ(psw->text.size(), 32u);
  // The digest must be lowercase hex, the form md5sum prints.
  for (char c : psw->text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

}  // namespace
}  // namespace nb::policy
