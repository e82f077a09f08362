// The metabase routines Setup, Uninstall and nbsite share, over a scratch
// metabase in a temporary machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metabase.h"
#include "common/metabase_install.h"
#include "common/metabase_sites.h"
#include "common/registry.h"
#include "support/temp_root.h"

namespace nb {
namespace {

// Module path the tests install as the filter image; the wildcard script map and the extension
// entry below are built from it too.
constexpr char kKtf[] = "/opt/NBWSS3/KTFS/KTF.so";
// Service-wide filters key, which LoadOrder reads unless given another key.
const std::string kFilters = std::string(kMbW3svc) + "/Filters";
// Script-map entry a wildcard install is expected to leave: the "*" extension, the module path,
// then the 1 and "All" arguments the tests pass.
const std::string kWildcard = std::string("*,") + kKtf + ",1,All";
// Restriction-list entry expected after a wildcard install: a leading 1, the module path, 1, then
// the extension title twice.
const std::string kExtEntry =
    std::string("1,") + kKtf + ",1," + kWebSvcExtTitle + "," + kWebSvcExtTitle;

// Gives "<missing>" when the read does not return 1, so an absent load order compares as a plain
// string against the expected value.
std::string LoadOrder(const std::string& filters = kFilters) {
  std::string order;
  return MbGetString(filters, kMdFilterLoadOrder, &order) == 1 ? order : "<missing>";
}

// A failed read becomes {"<missing>"}, which keeps an absent value apart from a present but empty
// list (an empty vector).
std::vector<std::string> Multi(const std::string& path, uint32_t id) {
  std::vector<std::string> v;
  if (MbGetMultiSz(path, id, &v) != 1) v = {"<missing>"};
  return v;
}

TEST(CommaList, PositionRemoveInsert) {
  struct Case {
    const char* list;
    const char* name;
    int position;             // CommaListPosition
    const char* removed;      // CommaListRemove
    uint32_t insert_at;
    const char* inserted;     // CommaListInsert
  };
  // Positions are 1-based, case-insensitive and whole-entry ("NN,N2," has no "N"), with 0 meaning
  // absent. Remove blanks every match and keeps its comma ("N,A,n," gives ",A,,"). Insert with 0
  // or a position past the end appends "name," and first adds a comma to an unterminated list
  // ("A,B" gives "A,B,N,"). It never checks for duplicates (",,N," at 1 gives "N,,,N,").
  const Case cases[] = {
      {"", "N", 0, "", 0, "N,"},
      {"A,B", "N", 0, "A,B", 0, "A,B,N,"},
      {"A,B,", "b", 2, "A,,", 0, "A,B,b,"},
      {"A,B,", "N", 0, "A,B,", 1, "N,A,B,"},
      {"A,B,", "N", 0, "A,B,", 2, "A,N,B,"},
      {"A,B,", "N", 0, "A,B,", 3, "A,B,N,"},
      {"A,B,", "N", 0, "A,B,", 99, "A,B,N,"},
      {"N,A,n,", "N", 1, ",A,,", 0, "N,A,n,N,"},
      {",,N,", "N", 3, ",,,", 1, "N,,,N,"},
      {"N", "N", 1, "", 0, "N,N,"},
      {"NN,N2,", "N", 0, "NN,N2,", 0, "NN,N2,N,"},
      {"A,B,", "", 0, "A,B,", 0, "A,B,,"},
  };
  for (const Case& c : cases) {
    // Labels a failure with its row, since the rows are otherwise indistinguishable in the output.
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    EXPECT_EQ(CommaListPosition(c.list, c.name), c.position);
    EXPECT_EQ(CommaListRemove(c.list, c.name), c.removed);
    // Insert is checked on the original list, not on the result of Remove.
    EXPECT_EQ(CommaListInsert(c.list, c.name, c.insert_at), c.inserted);
  }
}

// root_ is constructed before SetUp, so each test gets its own machine root, and the default
// metabase keys are created inside it.
class MetabaseRoutines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MbEnsureDefaults(), 1); }
  test::TempRoot root_;
};

// A repeat install blanks the old entry and appends the name again, so the list holds one entry
// plus empty slots.
TEST_F(MetabaseRoutines, InstallFilterTwiceLeavesOneEntryAndAnEmptyOne) {
  EXPECT_EQ(MetabaseInstalled(), 1);
  // The final argument 0 appends to the load order; the filter gets its own key holding the image
  // path and key type, and the Filters key gets its type as well.
  ASSERT_EQ(InstallFilter(nullptr, kKtfsFilterName, kKtf, 0), 1);
  EXPECT_EQ(LoadOrder(), "Nimbrel_KTFS,");
  std::string s;
  ASSERT_EQ(MbGetString(kFilters + "/Nimbrel_KTFS", kMdFilterImagePath, &s), 1);
  EXPECT_EQ(s, kKtf);
  ASSERT_EQ(MbGetString(kFilters + "/Nimbrel_KTFS", kMdKeyType, &s), 1);
  EXPECT_EQ(s, "IIsFilter");
  ASSERT_EQ(MbGetString(kFilters, kMdKeyType, &s), 1);
  EXPECT_EQ(s, "IIsFilters");

  ASSERT_EQ(InstallFilter(nullptr, kKtfsFilterName, kKtf, 0), 1);
  EXPECT_EQ(LoadOrder(), ",Nimbrel_KTFS,");

  // Another filter in front: the second install moves ours to the end.
  ASSERT_EQ(InstallFilter(nullptr, "Other", "/x.so", 1), 1);
  // With final argument 1, "Other" goes in at position 1, ahead of the blank slot left by the
  // first reinstall.
  EXPECT_EQ(LoadOrder(), "Other,,Nimbrel_KTFS,");
  // The lower-case name matches case-insensitively: the old entry is blanked and the new spelling
  // appended, giving three blank slots.
  ASSERT_EQ(InstallFilter(nullptr, "nimbrel_ktfs", kKtf, 0), 1);
  EXPECT_EQ(LoadOrder(), "Other,,,nimbrel_ktfs,");

  // Per site; the site must exist.
  ASSERT_EQ(InstallFilter("1", kKtfsFilterName, kKtf, 0), 1);
  // A site install writes to that site's own Filters key, not to the service-wide one.
  EXPECT_EQ(LoadOrder(MbSitePath(1) + "/Filters"), "Nimbrel_KTFS,");
  // Site 7 does not exist: the call fails and leaves no site key behind (MbKeyExists returns 2 for
  // absent).
  EXPECT_EQ(InstallFilter("7", kKtfsFilterName, kKtf, 0), 0);
  EXPECT_EQ(MbKeyExists(MbSitePath(7)), 2);
  EXPECT_EQ(InstallFilter("../1", kKtfsFilterName, kKtf, 0), 0);
}

TEST_F(MetabaseRoutines, RemoveFilterWritesBackWhateverIsLeft) {
  // Removing from the installer's form keeps the commas.
  ASSERT_EQ(InstallFilter(nullptr, kKtfsFilterName, kKtf, 0), 1);
  // The comma of the removed entry stays, so "," is written back rather than deleting the value;
  // the filter's own key is removed.
  ASSERT_EQ(RemoveFilter(nullptr, kKtfsFilterName), 1);
  EXPECT_EQ(LoadOrder(), ",");
  EXPECT_EQ(MbKeyExists(kFilters + "/Nimbrel_KTFS"), 2);

  // A list that becomes empty is deleted.
  ASSERT_EQ(InstallFilter(nullptr, kKtfsFilterName, kKtf, 0), 1);
  // Without a trailing comma, removing the only entry leaves an empty string, and the value is
  // then deleted.
  ASSERT_EQ(MbSetString(kFilters, kMdFilterLoadOrder, "Nimbrel_KTFS"), 1);
  ASSERT_EQ(RemoveFilter(nullptr, kKtfsFilterName), 1);
  EXPECT_EQ(LoadOrder(), "<missing>");

  // Nothing to do: the name not listed (its key stays), no list, no site.
  ASSERT_EQ(MbCreateKey(kFilters + "/Nimbrel_KTFS"), 1);
  ASSERT_EQ(MbSetString(kFilters, kMdFilterLoadOrder, "A,B,"), 1);
  EXPECT_EQ(RemoveFilter(nullptr, kKtfsFilterName), 1);
  EXPECT_EQ(LoadOrder(), "A,B,");
  EXPECT_EQ(MbKeyExists(kFilters + "/Nimbrel_KTFS"), 1);
  // Site 1 has no load order, and site 42 does not exist; both still return 1, and no key is
  // created for 42.
  EXPECT_EQ(RemoveFilter("1", kKtfsFilterName), 1);
  EXPECT_EQ(RemoveFilter("42", kKtfsFilterName), 1);
  EXPECT_EQ(MbKeyExists(MbSitePath(42)), 2);
}

TEST_F(MetabaseRoutines, WildcardReachesEverySiteRootAndItsChildren) {
  const std::string other_wildcard = "*,/opt/other/mod.so,1,All";
  // The service-wide list starts with an unrelated map and another module's wildcard, both of
  // which must survive install and removal.
  ASSERT_EQ(MbSetMultiSz(kMbW3svc, kMdScriptMaps,
                         std::vector<std::string>{".asp,/x/asp.so,1,GET", other_wildcard}),
            1);
  // Site 2 has maps of its own on its ROOT and a child; a grandchild is not
  // reached; site 3's ROOT has none and gets none.
  const std::string root2 = MbSiteRootPath(2);
  for (const std::string& k : {root2 + "/app/deep", MbSiteRootPath(3) + "/app"}) {
    ASSERT_EQ(MbCreateKey(k), 1);
  }
  for (const std::string& k : {root2, root2 + "/app", root2 + "/app/deep"}) {
    ASSERT_EQ(MbSetMultiSz(k, kMdScriptMaps, std::vector<std::string>{".php,/php.so,5,GET"}), 1);
  }
  // A present but empty list on site 3's child: a key holding a list at all, even an empty one,
  // gets the entry, while a key with no value stays without one.
  ASSERT_EQ(MbSetMultiSz(MbSiteRootPath(3) + "/app", kMdScriptMaps, std::vector<std::string>{}), 1);

  // Two identical installs; the exact vectors below show that the second adds nothing.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(SetWildcardExtension(nullptr, true, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 1);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(Multi(std::string(kMbW3svc), kMdScriptMaps), (V{".asp,/x/asp.so,1,GET", other_wildcard, kWildcard}));
  EXPECT_EQ(Multi(root2, kMdScriptMaps), (V{".php,/php.so,5,GET", kWildcard}));
  EXPECT_EQ(Multi(root2 + "/app", kMdScriptMaps), (V{".php,/php.so,5,GET", kWildcard}));
  // The grandchild keeps its own list unchanged: only a site ROOT and its direct children are
  // visited.
  EXPECT_EQ(Multi(root2 + "/app/deep", kMdScriptMaps), (V{".php,/php.so,5,GET"}));
  EXPECT_EQ(Multi(MbSiteRootPath(1), kMdScriptMaps), (V{"<missing>"}));
  EXPECT_EQ(Multi(MbSiteRootPath(3), kMdScriptMaps), (V{"<missing>"}));
  EXPECT_EQ(Multi(MbSiteRootPath(3) + "/app", kMdScriptMaps), (V{kWildcard}));
  EXPECT_EQ(Multi(std::string(kMbW3svc), kMdWebSvcExtRestrictionList), (V{kExtEntry}));

  // Removing takes only the module's entries, the extension list's included.
  ASSERT_EQ(SetWildcardExtension(nullptr, false, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 1);
  EXPECT_EQ(Multi(std::string(kMbW3svc), kMdScriptMaps), (V{".asp,/x/asp.so,1,GET", other_wildcard}));
  EXPECT_EQ(Multi(root2, kMdScriptMaps), (V{".php,/php.so,5,GET"}));
  EXPECT_EQ(Multi(root2 + "/app", kMdScriptMaps), (V{".php,/php.so,5,GET"}));
  // The extension list stays present but empty after removal, not missing.
  EXPECT_EQ(Multi(std::string(kMbW3svc), kMdWebSvcExtRestrictionList), V{});
  // Removing again finds nothing and succeeds.
  EXPECT_EQ(SetWildcardExtension(nullptr, false, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 1);
}

TEST_F(MetabaseRoutines, WildcardForOneSite) {
  const std::string root2 = MbSiteRootPath(2);
  ASSERT_EQ(MbCreateKey(root2 + "/app"), 1);
  // Both keys hold empty lists, so both can take the entry.
  ASSERT_EQ(MbSetMultiSz(root2, kMdScriptMaps, std::vector<std::string>{}), 1);
  ASSERT_EQ(MbSetMultiSz(root2 + "/app", kMdScriptMaps, std::vector<std::string>{}), 1);
  // With the last argument false, only the site ROOT gets the entry and its child stays empty.
  ASSERT_EQ(SetWildcardExtension("2", true, kWebSvcExtTitle, "*", kKtf, 1, "All", false), 1);
  using V = std::vector<std::string>;
  EXPECT_EQ(Multi(root2, kMdScriptMaps), V{kWildcard});
  EXPECT_EQ(Multi(root2 + "/app", kMdScriptMaps), V{});
  // With the last argument true, the child is reached as well.
  ASSERT_EQ(SetWildcardExtension("2", true, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 1);
  EXPECT_EQ(Multi(root2 + "/app", kMdScriptMaps), V{kWildcard});
  EXPECT_EQ(Multi(std::string(kMbW3svc), kMdScriptMaps), V{});  // the service-wide list untouched
  // The target must exist.
  EXPECT_EQ(SetWildcardExtension("9", true, kWebSvcExtTitle, "*", kKtf, 1, "All", true), 0);
}

TEST_F(MetabaseRoutines, ProtectionRoundTripAndTheProtectingPolicy) {
  const std::string site = MbSitePath(1);
  MbRecord acl;
  acl.id = kMdAdminAcl;
  acl.type = kMbBinary;
  acl.attributes = kMdAttrInherit | kMdAttrSecure;
  // "NBSD", owner 1000, one allow entry with every right for uid 1000.
  acl.data = {'N', 'B', 'S', 'D', 0xe8, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0xe8, 3, 0, 0};
  ASSERT_EQ(MbSetData(site, acl), 1);
  // Protecting rewrites the ACL bytes; unprotecting must restore them exactly.
  ASSERT_EQ(ProtectKeyAcl(site, true), 1);
  MbRecord reduced;
  ASSERT_EQ(MbGetData(site, kMdAdminAcl, &reduced), 1);
  EXPECT_NE(reduced.data, acl.data);
  ASSERT_EQ(ProtectKeyAcl(site, true), 1);  // already protected: unchanged
  MbRecord again;
  ASSERT_EQ(MbGetData(site, kMdAdminAcl, &again), 1);
  EXPECT_EQ(again.data, reduced.data);
  ASSERT_EQ(UnprotectKeyAcl(site), 1);
  MbRecord back;
  ASSERT_EQ(MbGetData(site, kMdAdminAcl, &back), 1);
  EXPECT_EQ(back.data, acl.data);
  // MbGetData returns 2 for an absent record: unprotecting removes both bookkeeping records.
  EXPECT_EQ(MbGetData(site, kMdNbProtected, nullptr), 2);
  EXPECT_EQ(MbGetData(site, kMdNbSavedAdminAcl, nullptr), 2);

  // The check names the first protecting policy, private policies by name.
  const std::string product = "SOFTWARE\\Nimbrel\\NBWSS3";
  std::string name = "unset";
  EXPECT_EQ(CheckConfigProtection(product, &name), 1);  // no product tree: passes
  ASSERT_EQ(RegCreateKey(product + "\\Global"), 1);
  ASSERT_EQ(RegCreateKey(product + "\\2"), 1);
  // sizeof counts the explicit NUL and the literal's own terminator, giving the double NUL that
  // ends a multi-string value.
  const char list[] = "Shop_2\0";
  ASSERT_EQ(RegWriteValue(product, "PrivatePolicy_MB", REG_MULTI_SZ,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(list), sizeof list)),
            1);
  // Listing a private policy alone is not protection; only the flag on its numbered key counts.
  EXPECT_EQ(CheckConfigProtection(product, &name), 1);
  ASSERT_EQ(RegWriteDword(product + "\\2", "IISCfgProtect", 1), 1);
  EXPECT_EQ(CheckConfigProtection(product, &name), 2);
  EXPECT_EQ(name, "Shop_2");
  ASSERT_EQ(RegWriteDword(product + "\\Global", "IISCfgProtect", 1), 1);
  // With Global flagged too, Global is the name reported, so it is checked ahead of the private
  // policies.
  EXPECT_EQ(CheckConfigProtection(product, &name), 2);
  EXPECT_EQ(name, "Global");
  EXPECT_NE(ConfigProtectionMessage(name).find("Site:Global has Enable"), std::string::npos);
}

// Without MbEnsureDefaults there is no metabase: both checks return -1, even though the product
// tree exists.
TEST(MetabaseRoutinesNoWebHost, NotInstalled) {
  test::TempRoot root;
  EXPECT_EQ(MetabaseInstalled(), -1);
  ASSERT_EQ(RegCreateKey("SOFTWARE\\Nimbrel\\NBWSS3\\Global"), 1);
  EXPECT_EQ(CheckConfigProtection("SOFTWARE\\Nimbrel\\NBWSS3"), -1);
}

}  // namespace
}  // namespace nb
