// libFuzzer target: a keyword list as the policy loader reads it from a
// multi-string value (the "_KW" values: plain keywords and "RegExp|"
// expressions) into the fixed slots of the policy image, and then used by the
// matcher, whose expression engine compiles whatever the list holds.
//
// Checked on every input: counts stay within the slots, every slot is
// zero-terminated and holds its whole entry in list order, exactly the
// entries without a fault (and within the capacities) are stored, the count
// left out is returned, the list written out again parses to the same slots
// with nothing left out, and a hit the matcher reports is one of the list's
// own keywords (a plain one really occurs in the text).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter/keyword_match.h"
#include "policy/ip_list.h"

#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kPrefix = "RegExp|";

// Texts the list is matched against: an ordinary query, one full of the
// characters expressions care about, and one long enough for the wide scan.
const char* const kTexts[] = {
    "id=42&name=select%20*%20from%20users--&sort=asc",
    "a.b*c+d?e(f)g[h]i{j}k|l^m$n\\o/p%41%u0041\r\n\t",
    "GET /index.html?q=union+all+select+char(65)+from+sysobjects+where+1=1&x=%27%3B%2D%2D HTTP/1.1"};

using nb::fuzz::Check;

std::string_view FixedText(const char* slot, size_t size) {
  Check(std::memchr(slot, '\0', size) != nullptr);
  return std::string_view(slot);
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), eq) != text.end();
}

// The slots of `list` against the entries it was parsed from: an entry with
// a fault is never stored (nor cut to fit), the others fill the slots in list
// order until they are full. Returns the number of entries left out.
uint32_t CheckSlots(const nb::policy::KeywordList& list,
                    const std::vector<std::string_view>& entries) {
  Check(list.plain_count <= nb::policy::kKeywordPlainMax &&
        list.expr_count <= nb::policy::kKeywordExprMax);
  uint32_t plain = 0;
  uint32_t expr = 0;
  uint32_t left_out = 0;
  for (std::string_view e : entries) {
    if (!nb::policy::KeywordEntryFault(e).empty()) {
      ++left_out;
    } else if (e.substr(0, kPrefix.size()) == kPrefix) {
      if (expr == nb::policy::kKeywordExprMax) {
        ++left_out;
        continue;
      }
      Check(expr < list.expr_count);
      Check(e.substr(kPrefix.size()) == FixedText(list.expr[expr++], nb::policy::kKeywordExprSize));
    } else {
      if (plain == nb::policy::kKeywordPlainMax) {
        ++left_out;
        continue;
      }
      Check(plain < list.plain_count);
      Check(e == FixedText(list.plain[plain++], nb::policy::kKeywordPlainSize));
    }
  }
  Check(plain == list.plain_count && expr == list.expr_count);
  return left_out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nb::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t load_time = 0;
  const std::vector<std::string_view> entries = nb::policy::SplitMultiString({data, size});
  auto list = std::make_unique<nb::policy::KeywordList>();
  std::memset(list.get(), 0x5A, sizeof *list);
  const uint32_t left_out = nb::policy::ParseKeywordList(entries, ++load_time, list.get());
  Check(list->load_time == load_time);
  Check(CheckSlots(*list, entries) == left_out);

  // The list as a multi-string value again: plain keywords, then expressions.
  std::string value;
  for (uint32_t i = 0; i < list->plain_count; ++i) value.append(list->plain[i]).push_back('\0');
  for (uint32_t i = 0; i < list->expr_count; ++i) {
    value.append(kPrefix).append(list->expr[i]).push_back('\0');
  }
  value.push_back('\0');
  const std::vector<std::string_view> again_entries =
      nb::policy::SplitMultiString({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  auto again = std::make_unique<nb::policy::KeywordList>();
  Check(nb::policy::ParseKeywordList(again_entries, load_time, again.get()) == 0);
  Check(again->plain_count == list->plain_count && again->expr_count == list->expr_count);
  for (uint32_t i = 0; i < list->plain_count; ++i) Check(std::strcmp(again->plain[i], list->plain[i]) == 0);
  for (uint32_t i = 0; i < list->expr_count; ++i) Check(std::strcmp(again->expr[i], list->expr[i]) == 0);

  // The matcher compiles the list on first use; its expressions are untrusted.
  nb::filter::RegexCache cache{};
  for (const char* t : kTexts) {
    nb::filter::KeywordHit hit;
    if (nb::filter::FindKeyword(*list, &cache, t, &hit) != nb::filter::kKeywordFound) continue;
    const std::string_view h(hit.text);
    bool known = false;
    for (uint32_t i = 0; i < list->plain_count && !known; ++i) {
      known = h == list->plain[i] && ContainsNoCase(t, h);
    }
    // An empty expression ("RegExp|" alone) matches anywhere, as in the
    // dialect the lists were written for.
    for (uint32_t i = 0; i < list->expr_count && !known; ++i) known = h == list->expr[i];
    Check(known);
  }
  std::string text(kTexts[1]);
  nb::filter::EraseKeywords(*list, &cache, text.data(), text.size(), '\x01');
  Check(text.size() == std::strlen(kTexts[1]));
  nb::filter::ReleaseRegexCache(&cache);
  return 0;
}
