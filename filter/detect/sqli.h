// SQL injection detection by tokenising the input the way a SQL parser
// would, once for each place a web application may paste it into a query:
// bare (a number or a name), inside a single-quoted literal, inside a
// double-quoted literal and inside a back-quoted name. Each tokenisation
// folds to a short fingerprint (one character a token) that is judged
// against the rule table in sqli.cpp; no keyword list decides on its own.
// A value holding key=value pairs has each pair's value judged as well.
//
// Pure and allocation-free: fixed token buffers, one pass a context, no
// recursion, work bounded by a small constant a byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::detect {

// Where the input is assumed to land in the query.
enum class SqlContext : uint8_t { kBare = 0, kSingleQuote = 1, kDoubleQuote = 2, kBacktick = 3 };

// Tokens kept a context; a fingerprint never holds more.
inline constexpr uint32_t kSqliMaxTokens = 16;

struct SqliResult {
  bool detected = false;
  SqlContext context = SqlContext::kBare;
  // The rule's fingerprint pattern and why it is a rule (static strings).
  std::string_view rule{};
  std::string_view why{};
  // The tokens of the context that matched, NUL-terminated; empty if clean.
  char fingerprint[kSqliMaxTokens + 1] = {};
  // The matched fragment of the input: from the breakout (the quote that
  // closes the literal, or the first token) to the end of the rule's last
  // token.
  uint32_t offset = 0;
  uint32_t length = 0;
};

// `level` is the family's sensitivity (1-3); docs/detect.md says which
// rules each level reads.
SqliResult DetectSqli(std::string_view input, int level = 2);

// The fingerprint of one context, for tests and for tuning the table.
// Writes at most kSqliMaxTokens characters and a NUL; returns the count.
uint32_t SqliFingerprint(std::string_view input, SqlContext context,
                         char (&out)[kSqliMaxTokens + 1]);

}  // namespace nb::detect
