// The image layout itself is pinned at compile time in policy/policy_set.h
// (sizes, offsets, trivially copyable, standard layout). What is checked here
// is what a compile-time pin cannot say: that the capacities of the image and
// the limits of the policy table agree, and that entry addressing in the
// variable-width URL area stays inside the area.
#include "policy/policy_set.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "policy/policy_table.h"

namespace nb::policy {
namespace {

TEST(PolicySetLayoutTest, CapacitiesMatchThePolicyTable) {
  EXPECT_EQ(kKeywordPlainMax, kMaxPlainKeywords);
  EXPECT_EQ(kKeywordPlainSize - 1, kMaxKeywordChars);
  EXPECT_EQ(kKeywordExprMax, kMaxExpressions);
  EXPECT_EQ(kKeywordExprSize - 1, kMaxExpressionChars);
  struct Limit {
    const char* key;
    const char* name;
    uint32_t entries;
    uint32_t chars;
    uint32_t patterns;
  } limits[] = {
      {"IP\\IPAccessControl", "IP", kIpAccessAddrMax, kIpPatternSize - 1, kIpAccessPatMax},
      {"IP\\PriviledgeIP", "IP", kPriviledgeIpAddrMax, kIpPatternSize - 1, kPriviledgeIpPatMax},
      {"Bandwidth", "BD_ExceptionIP_MB", kIpPatternListAddrMax, kIpPatternSize - 1,
       kIpPatternListPatMax},
      {"URL\\BlackListURL", "BlackListURL_MB", kBlackListUrlMax, kUrlWidth - 1, 0},
      {"URL\\PriviledgeURL", "PriviledgeURL_MB", kPriviledgeUrlMax, kUrlWidth - 1, 0},
      {"HotlinkPolicy", "Hotlink_MB", kHotlinkUrlMax, kUrlWidth - 1, 0},
      {"HotlinkPolicy", "FriendSite_MB", kFriendSiteMax, kFriendSiteWidth - 1, 0},
      {"URL\\BindIPURL", "BindIPURL_MB", kBindIpUrlMax, kUrlWidth - 1, kBindIpPerEntryMax},
      {"HTTP\\RequestMethod", "RequestMethod", kRequestMethodMax, kRequestMethodSize - 1, 0},
      {"HTTP\\UserDefinedHeader", "UserDefinedHeader_MB", kUserHeaderMax, kUserHeaderNameSize - 1,
       0},
      {"Response\\Content", "FileSuffixes", kSuffixMax, kSuffixSize - 1, 0},
      {"Bandwidth", "LimitBandwidth_MB", kBandwidthUrlMax, kUrlWidth - 1, 0},
      {"Response\\Status", "ExceptionStatus", kStatusCodeMax, 0, 0},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(std::string(l.key) + "\\" + l.name);
    const PolicyValueSpec* spec = FindPolicyValue(kScopePolicy, l.key, l.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->max_entries, l.entries);
    if (l.chars != 0) {
      EXPECT_EQ(spec->max_chars, l.chars);
    }
    if (l.patterns != 0) {
      EXPECT_EQ(spec->max_patterns, l.patterns);
    }
  }
}

TEST(PolicySetLayoutTest, UrlListEntriesStayInsideTheArea) {
  auto list = std::make_unique<UrlList>();
  std::memset(list.get(), 0, sizeof *list);
  const char* base = list->area;
  for (uint32_t width : {kUrlWidth, kFriendSiteWidth}) {
    const uint32_t fits = kUrlListAreaSize / width;
    EXPECT_GE(fits, width == kUrlWidth ? 64u : 128u);
    const char* last = UrlListEntry(*list, width, fits - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last + width, base + kUrlListAreaSize);
    EXPECT_EQ(UrlListEntry(*list, width, fits), nullptr);
    EXPECT_EQ(UrlListEntry(*list, width, 0xFFFFFFFFu), nullptr);
  }
  EXPECT_EQ(UrlListEntry(*list, 0, 0), nullptr);
}

}  // namespace
}  // namespace nb::policy
