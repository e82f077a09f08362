// The AttackDetection family in the policy tree and image: the exclusion
// syntax, the loader's reads into the record that travels in the set's
// addendum (defaults for a tree written before the family existed, ranges,
// exclusions left out), and the publication of the addendum with the set.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "policy/attack_list.h"
#include "policy/policy_loader.h"
#include "policy/policy_tree.h"
#include "support/temp_root.h"

namespace nb::policy {
namespace {

namespace fs = std::filesystem;

TEST(AttackExclusion, Syntax) {
  struct Case {
    const char* entry;
    const char* fault;  // substring of the fault, null = parses
    uint32_t detectors;
    const char* input;
    const char* url;
  } cases[] = {
      {"SQLInjection|id", nullptr, 1u << 0, "id", ""},
      {"crosssitescripting|comment|/blog/", nullptr, 1u << 1, "comment", "/blog/"},
      {" SQLInjection , CrossSiteScripting | user.bio | /api/ ", nullptr, 3u, "user.bio", "/api/"},
      {"*|header:User-Agent", nullptr, 0xFFFFFFFFu, "header:User-Agent", ""},
      {"JavaInjection|items[].*|", nullptr, 1u << 6, "items[].*", ""},
      {"SQLInjection", "no input", 0, nullptr, nullptr},
      {"SQLInjection||/x", "empty input", 0, nullptr, nullptr},
      {"Nope|id", "unknown detector \"Nope\"", 0, nullptr, nullptr},
      {"SQLInjection,|id", "empty detector name", 0, nullptr, nullptr},
      {"SQLInjection|id|x/", "URL prefix not starting with /", 0, nullptr, nullptr},
      {"SQLInjection|id|/a|b", "more than three fields", 0, nullptr, nullptr},
      {"", "no input", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    AttackExclusion x;
    const std::string why = ParseAttackExclusion(c.entry, &x);
    if (c.fault != nullptr) {
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(x.detectors, c.detectors);
    EXPECT_STREQ(x.input, c.input);
    EXPECT_STREQ(x.url_prefix, c.url);
  }
  AttackExclusion x;
  // An input of kAttackInputSize characters, or a prefix of "/" plus kAttackUrlPrefixSize
  // characters, is refused as too long.
  EXPECT_NE(ParseAttackExclusion("*|" + std::string(kAttackInputSize, 'a'), &x).find("longer"), std::string::npos);
  EXPECT_NE(ParseAttackExclusion("*|a|/" + std::string(kAttackUrlPrefixSize, 'a'), &x).find("longer"),
            std::string::npos);
}

class AttackLoadTest : public ::testing::Test {
 protected:
  // This builds the directories the loader and product log expect under the temporary root and
  // writes the default tree. It then points the loader's addendum at the image, so that each Load
  // fills Rec().
  void SetUp() override {
    ASSERT_TRUE(fs::create_directories(root_.Host("opt/NBWSS3/KTFS")));
    ASSERT_TRUE(fs::create_directories(root_.Host("opt/NBWSS3/PS/Product_Log")));
    ASSERT_EQ(WriteDefaultTree(), 1);
    env_.product_log = root_.Host("opt/NBWSS3/PS/Product_Log/Product_test.log");
    env_.problems = &problems_;
    image_ = std::make_unique<PolicyImage>();
    // The image is zeroed so that every field starts from zero before the first load.
    std::memset(image_.get(), 0, sizeof *image_);
    env_.addendum = &image_->addendum;
  }
  static std::string Key() { return std::string(kProductKey) + "\\Global\\AttackDetection"; }
  void SetDw(const char* name, uint32_t v) { ASSERT_EQ(RegWriteDword(Key(), name, v), 1) << name; }
  void SetList(const std::vector<std::string>& entries) {
    std::string bytes;
    // REG_MULTI_SZ layout: each entry ends in NUL, and one more NUL closes the list.
    for (const std::string& e : entries) bytes += e + '\0';
    bytes += '\0';
    ASSERT_EQ(RegWriteValue(Key(), "Exclusions", REG_MULTI_SZ,
                            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              1);
  }
  int Load() { return LoadPolicySet(&image_->set, env_); }
  const AttackDetectionPolicy& Rec() const { return image_->addendum.global; }

  test::TempRoot root_;
  LoaderEnv env_;
  LoadProblems problems_;
  std::unique_ptr<PolicyImage> image_;
};

TEST_F(AttackLoadTest, DefaultTreeHasTheFamilyOff) {
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(AddendumPresent(image_->addendum), 1);
  // The record counts as loaded even with the family switched off.
  EXPECT_EQ(Rec().loaded, 1);
  EXPECT_EQ(Rec().hdr.flag, 0);
  // Gated by Flag: nothing else was read.
  EXPECT_EQ(Rec().sensitivity, 0);
  EXPECT_EQ(Rec().hdr.page_length, 0);
}

TEST_F(AttackLoadTest, OnWithItsValues) {
  SetDw("Flag", 1);
  SetDw("Sensitivity", 3);
  // Setting PHPInjection to 0 turns off detector index 5. Every other detector keeps its default
  // of 1.
  SetDw("PHPInjection", 0);
  // The two bad entries are left out and reported. The two good ones load in list order as entries
  // 0 and 1.
  SetList({"SQLInjection|id|/search/", "bad entry", "*|cookie:sid", "Nope|x"});
  ASSERT_EQ(Load(), 1);
  const AttackDetectionPolicy& r = Rec();
  EXPECT_EQ(r.hdr.flag, 1);
  // Values that were never written take their defaults: log on, the page action, keep connection,
  // and a default page containing the tips heading.
  EXPECT_EQ(r.hdr.enable_log, 1);
  EXPECT_EQ(r.hdr.action, kActionPage);
  EXPECT_EQ(r.hdr.keep_connection, 1);
  EXPECT_NE(std::string(r.hdr.page, static_cast<size_t>(r.hdr.page_length)).find("Blocking Tips"),
            std::string::npos);
  EXPECT_EQ(r.sensitivity, 3);
  for (uint32_t i = 0; i < kAttackDetectorCount; ++i) EXPECT_EQ(r.detectors[i], i == 5 ? 0 : 1) << i;
  ASSERT_EQ(r.exclusion_count, 2u);
  EXPECT_STREQ(r.exclusions[0].input, "id");
  EXPECT_STREQ(r.exclusions[1].input, "cookie:sid");
  // What was left out is said, under the value's full name.
  ASSERT_EQ(problems_.texts.size(), 2u);
  EXPECT_NE(problems_.texts[0].find("Global\\AttackDetection\\Exclusions: no input (detector|input[|/url-prefix]), "
                                    "not loaded: bad entry"),
            std::string::npos)
      << problems_.texts[0];
  EXPECT_NE(problems_.texts[1].find("unknown detector \"Nope\", not loaded: Nope|x"), std::string::npos);
}

TEST_F(AttackLoadTest, TreeWrittenBeforeTheFamilyLoadsItsDefaults) {
  // Deleting the whole key gives a tree without the family, and loading it must still succeed.
  ASSERT_EQ(RegDeleteTree(Key()), 1);
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(Rec().loaded, 1);
  EXPECT_EQ(Rec().hdr.flag, 0);
  // Switched on by hand with only its Flag: the other values take their defaults.
  ASSERT_EQ(RegCreateKey(Key()), 1);
  SetDw("Flag", 1);
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(Rec().hdr.flag, 1);
  EXPECT_EQ(Rec().hdr.action, kActionPage);
  // A sensitivity that was never written defaults to 2.
  EXPECT_EQ(Rec().sensitivity, 2);
  EXPECT_EQ(Rec().detectors[0], 1);
  EXPECT_EQ(Rec().exclusion_count, 0u);
  EXPECT_GT(Rec().hdr.page_length, 0);
}

TEST_F(AttackLoadTest, OutOfRangeFailsThePolicyAndTheLastGoodOneStays) {
  SetDw("Flag", 1);
  ASSERT_EQ(Load(), 1);
  // 9 is outside the sensitivity range, so the whole load returns 0 and the reason names the
  // value.
  SetDw("Sensitivity", 9);
  std::string reason;
  env_.reason = &reason;
  EXPECT_EQ(Load(), 0);
  EXPECT_NE(reason.find("AttackDetection\\Sensitivity is out of range: 9"), std::string::npos) << reason;
  // The record from the earlier good load stays published unchanged.
  EXPECT_EQ(Rec().sensitivity, 2);  // the published one stays
  // Sensitivity is put back in range so that Flag 2 is the only fault.
  SetDw("Sensitivity", 1);
  SetDw("Flag", 2);
  EXPECT_EQ(Load(), 0);
  EXPECT_NE(reason.find("AttackDetection\\Flag is out of range: 2"), std::string::npos) << reason;
}

TEST_F(AttackLoadTest, ExclusionsPastCapacityAreLeftOut) {
  SetDw("Flag", 1);
  std::vector<std::string> many;
  // Three more entries than fit: the first kAttackExclusionMax load in order, and each of the
  // three left over counts as one problem.
  for (uint32_t i = 0; i < kAttackExclusionMax + 3; ++i) many.push_back("*|p" + std::to_string(i));
  SetList(many);
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(Rec().exclusion_count, kAttackExclusionMax);
  EXPECT_STREQ(Rec().exclusions[kAttackExclusionMax - 1].input, ("p" + std::to_string(kAttackExclusionMax - 1)).c_str());
  EXPECT_EQ(problems_.total, 3u);
}

TEST_F(AttackLoadTest, ReloadOfOneRecordPublishesItsAttackRecord) {
  ASSERT_EQ(Load(), 1);
  const uint32_t before = image_->set.generation;
  SetDw("Flag", 1);
  ASSERT_EQ(ReloadPolicyInPlace(&image_->set, "Global", env_), 1);
  EXPECT_EQ(Rec().hdr.flag, 1);
  EXPECT_GT(image_->set.generation, before);
  // A finished in-place reload leaves the generation larger than before and even.
  EXPECT_EQ(image_->set.generation % 2, 0u);
  // A reader's copy takes both in one generation.
  auto set = std::make_unique<PolicySet>();
  auto more = std::make_unique<PolicyAddendum>();
  uint32_t generation = 0;
  // The copy reports the generation it took the set and addendum from, which matches the published
  // one.
  ASSERT_EQ(CopyConsistentImage(image_->set, &image_->addendum, set.get(), more.get(), &generation), 1);
  EXPECT_EQ(generation, image_->set.generation);
  EXPECT_EQ(more->global.hdr.flag, 1);
  // A section without an addendum copies as none.
  ASSERT_EQ(CopyConsistentImage(image_->set, nullptr, set.get(), more.get(), &generation), 1);
  EXPECT_EQ(AddendumPresent(*more), 0);
}

}  // namespace
}  // namespace nb::policy
