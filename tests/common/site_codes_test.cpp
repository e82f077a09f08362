// Every failure report names the call site it came from, so two call sites
// must never share a site code: the sources are scanned for the codes written
// into ReportError calls and into the calls of the helpers that pass their
// code on to it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb {
namespace {

// Callee -> number of consecutive codes it reports (code, code + 1, ...).
// Helpers whose code names a policy value rather than a call site (the
// loader's Read* family) are not listed.
const std::map<std::string, int, std::less<>> kReporters = {
    {"ReportError", 1},     {"ProductError", 1},     {"ProductFailure", 1},   {"RequestFailure", 1},
    {"ModuleReport", 1},    {"ModuleReportFrom", 1}, {"WatchReport", 1},      {"ListTooLong", 1},
    {"TableBroken", 1},     {"CheckMethodUrl", 1},   {"EditResponseHeaders", 1},
    {"PrivatePolicyKeyPath", 1}, {"Fail", 1},       {"DbFail", 1},           {"ReadPage", 2},
    {"SecureFd", 3},
    {"WriteAcl", 3},
};

// The text between the parenthesis at `open` and its partner, with nested
// calls and string literals left out.
std::string TopLevelArguments(std::string_view s, size_t open) {
  std::string out;
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')') {
      if (--depth == 0) break;
      continue;
    }
    if (depth == 1) out.push_back(c);
  }
  return out;
}

// Whole integer literals of 4 to 6 digits (site codes; not sizes in a name).
std::vector<uint32_t> CodeLiterals(std::string_view args) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < args.size();) {
    if (!std::isdigit(static_cast<unsigned char>(args[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < args.size() && (std::isalnum(static_cast<unsigned char>(args[j])) || args[j] == '.')) ++j;
    const bool word_before = i > 0 && (std::isalnum(static_cast<unsigned char>(args[i - 1])) || args[i - 1] == '_');
    const std::string_view token = args.substr(i, j - i);
    bool digits = token.size() >= 4 && token.size() <= 6;
    for (char c : token) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits && !word_before) out.push_back(static_cast<uint32_t>(std::stoul(std::string(token))));
    i = j;
  }
  return out;
}

std::map<uint32_t, std::vector<std::string>> ScanSiteCodes(const std::filesystem::path& source) {
  std::map<uint32_t, std::vector<std::string>> uses;
  for (const char* area : {"common", "policy", "filter", "service", "netmodule", "webhost", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / area)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string text = test::ReadFile(entry.path().string());
      for (size_t i = 0; i < text.size(); ++i) {
        if (!std::isupper(static_cast<unsigned char>(text[i])) ||
            (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
          continue;
        }
        size_t j = i;
        while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
        const auto reporter = kReporters.find(std::string_view(text).substr(i, j - i));
        size_t open = j;
        while (open < text.size() && text[open] == ' ') ++open;
        if (reporter == kReporters.end() || open >= text.size() || text[open] != '(') {
          i = j;
          continue;
        }
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + i, '\n'));
        const std::string where = std::filesystem::relative(entry.path(), source).string() + ":" +
                                  std::to_string(line);
        for (uint32_t code : CodeLiterals(TopLevelArguments(text, open))) {
          for (int k = 0; k < reporter->second; ++k) uses[code + static_cast<uint32_t>(k)].push_back(where);
        }
        i = j;
      }
    }
  }
  return uses;
}

TEST(SiteCodes, NoTwoCallSitesShareACode) {
  const auto uses = ScanSiteCodes(NB_SOURCE_DIR);
  ASSERT_GT(uses.size(), 500u) << "the scan found too few codes to be reading the sources";
  for (const auto& [code, where] : uses) {
    if (where.size() < 2) continue;
    std::string list;
    for (const std::string& w : where) list += " " + w;
    ADD_FAILURE() << "site code " << code << " is used at" << list;
  }
}

}  // namespace
}  // namespace nb
