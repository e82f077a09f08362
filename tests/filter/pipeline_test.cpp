// The choice of the policy record by the site's INSTANCE_ID, over a real
// policy image layout.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>

#include <gtest/gtest.h>

#include "filter/ktf_module.h"
#include "filter/pipeline.h"
#include "support/temp_root.h"

namespace nb::filter {

using policy::kPolicyKeyNameSize;
using policy::PolicyRecord;
using policy::PolicySet;
namespace {

// One row of the ChoosePolicy table: the private count and the two names written into a zeroed
// set, the site name passed to the call, the expected return, and whether the private pair or the
// Global pair must come back. When the result is 0 the returned pointers are not checked.
struct ChooseCase {
  const char* name;
  uint32_t private_count;
  const char* set_key;     // the set's private key name
  const char* record_key;  // the private record's own name
  const char* instance;    // null: the set needs no look-up
  int result;
  bool is_private;
};

// The address parser the filter uses instead of inet_pton must agree with
// it on every text, valid or not.
TEST(ParseIpv4, AgreesWithInetPton) {
  // Well-formed addresses sit next to leading zeros, octets above 255, too few or too many parts,
  // stray spaces and dots, an IPv6 text and trailing letters. The expected answer for each comes
  // from inet_pton at run time, not from this table.
  const char* texts[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.0.255", "256.1.1.1",
                         "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.3.", ".1.2.3", "1..2.3", "",
                         "::1", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4a", "999.0.0.0", "1.2.3.400", "00.0.0.0",
                         "0.0.0.00", "192.168.001.1", "4294967295", "1.2.3.-4", "1.2.3.255x"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    in_addr mine{};
    in_addr lib{};
    // The library's answer is the reference, and its address is compared only when it returned 1,
    // since on other results the outputs are not looked at.
    const int expect = inet_pton(AF_INET, t, &lib);
    ASSERT_EQ(ParseIpv4(t, &mine), expect);
    if (expect == 1) {
      EXPECT_EQ(mine.s_addr, lib.s_addr);
    }
  }
}

// The state record's owner check compares eight bytes at a time; what lies
// after a name's terminator must not count, and a key name of 32 bytes
// counts as its first 31 (the copy the reset makes).
TEST(SameStateName, ComparesUpToTheTerminatorOfTheCutKey) {
  struct Case {
    const char* name;
    std::string state;  // padded to 32 bytes with `fill`
    std::string key;
    bool same;
  } cases[] = {
      {"equal", "Global", "Global", true},
      {"differs in the first word", "Global", "Glob4l", false},
      {"case is left to the slow comparison", "global", "Global", false},
      {"key longer", "Global", "Global2", false},
      {"state longer", "Global2", "Global", false},
      {"eight bytes exactly", "12345678", "12345678", true},
      {"nine bytes, the ninth differs", "123456789", "12345678X", false},
      {"empty", "", "", true},
      {"31 bytes", std::string(31, 'a'), std::string(31, 'a'), true},
      {"a 32-byte key counts as 31", std::string(31, 'a'), std::string(32, 'a'), true},
      {"differs in the last counted byte", std::string(30, 'a') + "b", std::string(31, 'a'), false},
  };
  for (const Case& c : cases) {
    // Each case runs twice: once with all-zero padding, once with 'x' after the state's terminator
    // and 'y' after the key's, so a comparison that read past a terminator would meet different
    // bytes. For "Global" the buffers are "Global\0xxx…" and "Global\0yyy…", which are equal only
    // up to the terminator.
    for (char fill : {'\0', 'x'}) {
      SCOPED_TRACE(std::string(c.name) + (fill == 0 ? " (zero padding)" : " (garbage padding)"));
      char state[kPolicyKeyNameSize];
      char key[kPolicyKeyNameSize];
      std::memset(state, fill, sizeof state);
      std::memset(key, fill == 0 ? 0 : 'y', sizeof key);
      // At most 32 bytes are copied and a terminator is written only for shorter texts, so a
      // 32-byte key fills its buffer with no terminator. The "counts as 31" case expects that last
      // byte to be ignored against a 31-byte state.
      std::memcpy(state, c.state.data(), std::min(c.state.size(), sizeof state));
      if (c.state.size() < sizeof state) state[c.state.size()] = '\0';
      std::memcpy(key, c.key.data(), std::min(c.key.size(), sizeof key));
      if (c.key.size() < sizeof key) key[c.key.size()] = '\0';
      EXPECT_EQ(SameStateName(state, key), c.same);
    }
  }
}

TEST(ChoosePolicy, SiteLookUpTable) {
  test::TempRoot root;  // failures are reported into it
  // Every case reuses the set and the state object. The set is zeroed again on each round, and the
  // object only supplies the addresses of its two members.
  auto set = std::make_unique<PolicySet>();
  auto object = std::make_unique<FilterStateObject>();
  // In "letters fold" the set key is "ab", the record "AB" and the site "Ab", and it still gets
  // the private pair, so names are compared without case. "33" against "3" falls back to Global,
  // so a prefix is not enough. A record named "7" under set key "3" returns 0 rather than Global,
  // and so does a private count of 2.
  const ChooseCase cases[] = {
      {"no look-up", 1, "3", "3", nullptr, 1, false},
      {"no private policy", 0, "", "", "3", 1, false},
      {"matching site", 1, "3", "3", "3", 1, true},
      {"letters fold", 1, "ab", "AB", "Ab", 1, true},
      {"another site gets the Global record", 1, "3", "3", "4", 1, false},
      {"a prefix is not the site", 1, "3", "3", "33", 1, false},
      {"the record does not carry the site's name", 1, "3", "7", "3", 0, false},
      {"a count above 1 is corruption", 2, "3", "3", "3", 0, false},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(set.get(), 0, sizeof(PolicySet));
    set->private_count = c.private_count;
    std::strcpy(set->private_key_name, c.set_key);
    std::strcpy(set->private_policy.key_name, c.record_key);
    // Every case has a Global record named "Global", so a fall-back always has a record to land
    // on.
    std::strcpy(set->global.key_name, "Global");
    const PolicyRecord* policy = nullptr;
    FilterState* state = nullptr;
    EXPECT_EQ(ChoosePolicy(set.get(), object.get(), c.instance, &policy, &state), c.result);
    if (c.result == 1) {
      // The policy must be the record inside the set and the state the matching member of the
      // object, private with private and global with global.
      EXPECT_EQ(policy, c.is_private ? &set->private_policy : &set->global);
      EXPECT_EQ(state, c.is_private ? &object->private_policy : &object->global);
    }
  }
}

TEST(WrapPage, ThePageHeadAndSpareBytesMustFit32768) {
  // The head is built with a five-digit length only for its size: 17 + 25 + 23 + 2 = 67 bytes, the
  // same as any real head whose body length has five digits.
  const std::string head_of = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32669\r\n\r\n";
  // This is the largest body that still leaves 32 spare bytes. The assertion below holds only when
  // kWrappedPageSize is 32768, because 32768 − 32 − 67 = 32669.
  const size_t fits = kWrappedPageSize - 32 - head_of.size();
  ASSERT_EQ(std::to_string(fits), "32669") << "the case below has a five-digit length";
  // 0 and 5 give one-digit lengths and so a shorter head. fits is the largest accepted body, and
  // fits + 1 must be refused with nullptr.
  for (size_t len : {size_t{0}, size_t{5}, fits, fits + 1}) {
    SCOPED_TRACE(len);
    std::string html(len, 'h');
    uint32_t out = 0;
    char* page = WrapPage(html.data(), html.size(), &out);
    if (len > fits) {
      EXPECT_EQ(page, nullptr);
      continue;
    }
    ASSERT_NE(page, nullptr);
    const std::string expect = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(len) + "\r\n\r\n" + html;
    // The page is read as a C string, so it must end in a zero byte. out is its length without
    // that zero, and the page is released with free, so the caller owns it.
    EXPECT_EQ(std::string(page), expect);
    EXPECT_EQ(out, expect.size());
    std::free(page);
  }
}

}  // namespace
}  // namespace nb::filter
