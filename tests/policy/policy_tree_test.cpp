// The policy tree in a real registry store: the committed default tree
// against the table, key paths, and creating and deleting the private policy.
#include "policy/policy_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/reg_text.h"
#include "common/registry.h"
#include "support/temp_root.h"

namespace nb::policy {
namespace {

const std::string kRoot(kProductKey);
const std::string kDefaultsFile = std::string(NB_SOURCE_DIR) + "/policy/defaults/NBKTF.reg";

std::string Bytes(const RegValue& v) {
  size_t n = v.size <= v.data.size() ? v.size : v.data.size();
  return std::string(reinterpret_cast<const char*>(v.data.data()), n);
}

// Finds the table record of a stored value from its full key path.
const PolicyValueSpec* RecordOf(const std::string& path, const std::string& name) {
  if (path == kRoot) return FindPolicyValue(kScopeRoot, "", name);
  std::string rel = path.substr(kRoot.size() + 1);
  if (rel == "Accounts\\admin") return FindPolicyValue(kScopeAccount, "", name);
  for (const char* policy : {"Global", "Template"}) {
    std::string p(policy);
    if (rel == p) return FindPolicyValue(kScopePolicy, "", name);
    if (rel.rfind(p + "\\", 0) == 0)
      return FindPolicyValue(kScopePolicy, rel.substr(p.size() + 1), name);
  }
  return FindPolicyValue(kScopeRoot, rel, name);
}

// The committed export imported into a fresh store holds exactly the table:
// every installed value with its type and default, and nothing else.
TEST(DefaultTree, CommittedExportMatchesTheTable) {
  test::TempRoot root;
  std::string err;
  ASSERT_EQ(RegImportTextFile(kDefaultsFile, &err), 1) << err;

  size_t checked = 0;
  for (const PolicyValueSpec& spec : PolicyTable()) {
    bool installed = spec.default_kind != kDefaultNone && (spec.flags & kFlagNotInstalled) == 0;
    for (const char* policy : {"Global", "Template"}) {
      if (spec.scope != kScopePolicy && std::string_view(policy) == "Template") continue;
      std::string key = SpecKeyPath(spec, policy, kDefaultAdminName);
      SCOPED_TRACE(key + " : " + std::string(spec.name));
      RegValue v;
      if (!installed) {
        EXPECT_EQ(RegReadValue(key, spec.name, &v), 0);
        continue;
      }
      ASSERT_EQ(RegReadValue(key, spec.name, &v), 1);
      EXPECT_EQ(v.type, spec.type);
      EXPECT_EQ(Bytes(v), DefaultValueBytes(spec));
      ++checked;
    }
  }
  EXPECT_GT(checked, 400u);

  std::vector<RegTreeKey> tree;
  ASSERT_EQ(RegReadTree(kRoot, &tree), 1);
  size_t stored = 0;
  for (const RegTreeKey& k : tree) {
    std::string path = k.path.empty() ? kRoot : kRoot + "\\" + k.path;
    for (const RegNamedValue& nv : k.values) {
      ++stored;
      EXPECT_NE(RecordOf(path, nv.name), nullptr)
          << path << " : " << nv.name << " is not in the table";
    }
  }
  EXPECT_EQ(stored, checked);
}

// The committed file is what the generator writes from today's table, so a
// table change without a regenerated file fails here.
TEST(DefaultTree, CommittedExportIsWhatTheGeneratorWrites) {
  std::string generated;
  std::string tool = test::BuiltProgram("tools/ktfs-defaults");
  ASSERT_EQ(test::RunCommand("'" + tool + "' -", &generated), 0) << tool;
  std::string committed = test::ReadFile(kDefaultsFile);
  ASSERT_FALSE(committed.empty()) << kDefaultsFile;
  EXPECT_TRUE(generated == committed)
      << "policy/defaults/NBKTF.reg is stale: run " << tool << " policy/defaults/NBKTF.reg";
}

// Written in-process, the tree equals the committed file's content too.
TEST(DefaultTree, WrittenTreeEqualsImportedTree) {
  std::vector<RegTreeKey> written, imported;
  {
    test::TempRoot root;
    ASSERT_EQ(WriteDefaultTree(), 1);
    ASSERT_EQ(RegReadTree(kRoot, &written), 1);
  }
  {
    test::TempRoot root;
    std::string err;
    ASSERT_EQ(RegImportTextFile(kDefaultsFile, &err), 1) << err;
    ASSERT_EQ(RegReadTree(kRoot, &imported), 1);
  }
  EXPECT_EQ(FormatRegText(kRoot, written), FormatRegText(kRoot, imported));
}

// The hives the build makes from the committed export restore to the same
// trees: the whole product tree, and the Template tree on its own.
TEST(DefaultTree, BuiltHivesRestoreTheCommittedTree) {
  std::string expected, expected_template;
  {
    test::TempRoot root;
    std::string err;
    ASSERT_EQ(RegImportTextFile(kDefaultsFile, &err), 1) << err;
    ASSERT_EQ(RegExportText(kRoot, &expected), 1);
    ASSERT_EQ(RegExportText(kRoot + "\\Template", &expected_template), 1);
  }
  test::TempRoot root;
  std::string hive = test::BuiltProgram("policy/NBKTF.hiv");
  std::string template_hive = test::BuiltProgram("policy/NBKTFTmplt.hiv");
  ASSERT_EQ(RegRestoreKey(kRoot, hive), 1) << hive;
  std::string restored;
  ASSERT_EQ(RegExportText(kRoot, &restored), 1);
  EXPECT_EQ(restored, expected);
  // Setup restores a damaged Template from its own hive.
  ASSERT_EQ(RegDeleteTree(kRoot + "\\Template"), 1);
  ASSERT_EQ(RegRestoreKey(kRoot + "\\Template", template_hive), 1) << template_hive;
  ASSERT_EQ(RegExportText(kRoot + "\\Template", &restored), 1);
  EXPECT_EQ(restored, expected_template);
}

struct PathCase {
  const char* name;
  const char* sub;
  const char* expected;  // null = must fail
};

TEST(PolicyKeyPaths, Table) {
  const PathCase cases[] = {
      {"Global", "", "SOFTWARE\\Nimbrel\\NBWSS3\\Global"},
      {"global", "URL\\ParaURL\\BlackKW",
       "SOFTWARE\\Nimbrel\\NBWSS3\\Global\\URL\\ParaURL\\BlackKW"},
      {"TEMPLATE", "\\URL\\URLLength", "SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL\\URLLength"},
      {"shop_12", "\\COOKIES", "SOFTWARE\\Nimbrel\\NBWSS3\\12\\COOKIES"},
      {"my_shop_3", "", "SOFTWARE\\Nimbrel\\NBWSS3\\3"},
      {"blog_3", "", "SOFTWARE\\Nimbrel\\NBWSS3\\3"},  // same site number, same key
      {"site3", "", nullptr},
      {"site_", "", nullptr},
      {"", "", nullptr},
      {"a_b\\c", "", nullptr},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    int r = PolicyKeyPath(c.name, c.sub, &out);
    if (c.expected == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(out, "untouched");
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(out, c.expected);
    }
  }
  std::string too_long(kMaxPolicyNameChars + 1, 'x');
  too_long += "_1";
  std::string out;
  EXPECT_EQ(PolicyKeyPath(too_long, "", &out), 0);

  EXPECT_EQ(AccountKeyPath("admin", &out), 1);
  EXPECT_EQ(out, "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts\\admin");
  EXPECT_EQ(AccountKeyPath("", &out), 0);
  EXPECT_EQ(AccountKeyPath("a\\b", &out), 0);
}

// A store holding the default tree.
class PrivatePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WriteDefaultTree(), 1); }

  static std::string List() {
    RegValue v;
    EXPECT_EQ(RegReadValue(kRoot, kPrivatePolicyListValue, &v), 1);
    EXPECT_EQ(v.type, REG_MULTI_SZ);
    return Bytes(v);
  }
  static int Exists(const std::string& key) { return RegKeyExists(kRoot + "\\" + key); }
  static std::string Export(const std::string& key) {
    std::string text;
    EXPECT_EQ(RegExportText(kRoot + "\\" + key, &text), 1);
    return text;
  }
  // The tree under a key with its paths relative to it, comparable across keys.
  static std::string Relative(const std::string& key) {
    std::vector<RegTreeKey> tree;
    EXPECT_EQ(RegReadTree(kRoot + "\\" + key, &tree), 1);
    return FormatRegText("X", tree);
  }

  test::TempRoot root_;
};

TEST_F(PrivatePolicyTest, CreateCopiesTemplateAndListsTheName) {
  ASSERT_EQ(CreatePrivatePolicy("www.shop.example_3", ""), 1);
  EXPECT_EQ(List(), std::string("www.shop.example_3\0\0", 20));
  ASSERT_EQ(Exists("3"), 1);
  EXPECT_EQ(Relative("3"), Relative("Template"));
}

TEST_F(PrivatePolicyTest, CreateFromANamedSource) {
  ASSERT_EQ(RegWriteDword(kRoot + "\\Global\\COOKIES", "Flag", 1), 1);
  ASSERT_EQ(CreatePrivatePolicy("shop_4", "Global"), 1);
  uint32_t flag = 0;
  ASSERT_EQ(RegReadDword(kRoot + "\\4\\COOKIES", "Flag", &flag), 1);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(Relative("4"), Relative("Global"));
}

// Every refused creation leaves the tree exactly as it was.
TEST_F(PrivatePolicyTest, RefusedCreationsChangeNothing) {
  ASSERT_EQ(CreatePrivatePolicy("first_1", ""), 1);
  const std::string before = Export("");
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"second_2", ""},                             // a private policy exists already
      {"nounderscore", ""},                         // cannot be mapped
      {"site_", ""},                                // empty key would be the product root
      {"Global", ""},                               // shared policies are not private
      {"x_Template", ""},   {"x_Accounts", ""},     // would sit on the accounts
      {"x_IISDATA", ""},    {"third_3", "none_9"},  // missing source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreatePrivatePolicy(c.name, c.source), 0);
    EXPECT_EQ(Export(""), before);
  }
}

TEST_F(PrivatePolicyTest, MissingSourceFailsWithoutListingTheName) {
  ASSERT_EQ(CreatePrivatePolicy("shop_5", "nothere_77"), 0);
  EXPECT_EQ(List(), std::string("\0\0", 2));
  EXPECT_EQ(Exists("5"), 2);
}

TEST_F(PrivatePolicyTest, MissingListFails) {
  ASSERT_EQ(RegDeleteValue(kRoot, kPrivatePolicyListValue), 1);
  EXPECT_EQ(CreatePrivatePolicy("shop_5", ""), 0);
  EXPECT_EQ(Exists("5"), 2);
}

// Management connections run on threads of their own; creations racing each
// other must still leave exactly one private policy.
TEST_F(PrivatePolicyTest, RacingCreationsLeaveOnePolicy) {
  constexpr int kRacers = 6;
  std::atomic<int> won{0};
  std::latch start(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([i, &won, &start] {
      start.arrive_and_wait();
      if (CreatePrivatePolicy("racer_" + std::to_string(10 + i), "") == 1) ++won;
    });
  }
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  std::string list = List();
  ASSERT_EQ(list.size(), std::string("racer_10").size() + 2);
  int keys = 0;
  for (int i = 0; i < kRacers; ++i) keys += Exists(std::to_string(10 + i)) == 1 ? 1 : 0;
  EXPECT_EQ(keys, 1);
}

TEST_F(PrivatePolicyTest, DeleteThenCreateAnother) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  ASSERT_EQ(CreatePrivatePolicy("blog_5", ""), 0);
  ASSERT_EQ(DeletePrivatePolicy("shop_3"), 1);
  EXPECT_EQ(List(), std::string("\0\0", 2));
  EXPECT_EQ(Exists("3"), 2);
  ASSERT_EQ(CreatePrivatePolicy("blog_5", ""), 1);
  EXPECT_EQ(List(), std::string("blog_5\0\0", 8));
  EXPECT_EQ(Exists("5"), 1);
}

// A key left by an earlier policy of the same site is reused unchanged, and
// names ending in the same _<n> address that one key.
TEST_F(PrivatePolicyTest, SameSiteNumberSharesTheKey) {
  ASSERT_EQ(RegCreateKey(kRoot + "\\7"), 1);
  ASSERT_EQ(RegWriteDword(kRoot + "\\7", "Leftover", 42), 1);
  ASSERT_EQ(CreatePrivatePolicy("old_site_7", ""), 1);
  uint32_t v = 0;
  EXPECT_EQ(RegReadDword(kRoot + "\\7", "Leftover", &v), 1);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(RegKeyExists(kRoot + "\\7\\URL"), 2);  // nothing copied over it

  std::string a, b;
  ASSERT_EQ(PolicyKeyPath("old_site_7", "", &a), 1);
  ASSERT_EQ(PolicyKeyPath("new_site_7", "", &b), 1);
  EXPECT_EQ(a, b);
  // Deleting through the other name removes the shared key; the listed name
  // stays listed because it is a different name.
  ASSERT_EQ(DeletePrivatePolicy("new_site_7"), 1);
  EXPECT_EQ(Exists("7"), 2);
  EXPECT_EQ(List(), std::string("old_site_7\0\0", 12));
}

TEST_F(PrivatePolicyTest, DeleteRefusesSharedPoliciesAndBadNames) {
  const std::string before = Export("");
  for (const char* name :
       {"Global", "GLOBAL", "Template", "x_Global", "x_Accounts", "noscore", "site_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DeletePrivatePolicy(name), 0);
    EXPECT_EQ(Export(""), before);
  }
}

TEST_F(PrivatePolicyTest, DeletingAnAbsentPolicySucceeds) {
  EXPECT_EQ(DeletePrivatePolicy("gone_9"), 1);
  EXPECT_EQ(List(), std::string("\0\0", 2));
}

TEST_F(PrivatePolicyTest, DeleteMatchesTheListedNameWithoutCase) {
  ASSERT_EQ(CreatePrivatePolicy("Shop_3", ""), 1);
  ASSERT_EQ(DeletePrivatePolicy("shop_3"), 1);
  EXPECT_EQ(List(), std::string("\0\0", 2));
  EXPECT_EQ(Exists("3"), 2);
}

}  // namespace
}  // namespace nb::policy
