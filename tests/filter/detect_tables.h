// The two tables every detector's unit test keeps: attacks, each with the
// rule that must catch it and the fragment it must name, and benign
// look-alikes that no rule may flag. A detector is any callable from the
// input text to a result with `detected`, `rule`, `offset` and `length`.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace nb::detect::test {

struct Attack {
  std::string input;
  const char* rule;
  const char* fragment;  // null: any fragment inside the input
};

template <typename Detect, size_t N>
void ExpectEachCaught(const char* what, const Attack (&attacks)[N], Detect detect) {
  int caught = 0;
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.input);
    const auto r = detect(a.input);
    EXPECT_TRUE(r.detected);
    if (!r.detected) continue;
    ++caught;
    EXPECT_EQ(r.rule, a.rule);
    if (a.fragment != nullptr) {
      EXPECT_EQ(a.input.substr(r.offset, r.length), a.fragment);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, a.input.size());
  }
  std::printf("%s attacks caught: %d of %zu\n", what, caught, N);
}

template <typename Detect, size_t N>
void ExpectNoneFlagged(const char* what, const char* const (&benign)[N], Detect detect) {
  int flagged = 0;
  for (const char* text : benign) {
    const auto r = detect(text);
    EXPECT_FALSE(r.detected) << text << ": " << r.rule;
    flagged += r.detected ? 1 : 0;
  }
  std::printf("%s benign flagged: %d of %zu\n", what, flagged, N);
}

}  // namespace nb::detect::test
