// The client's language table: every visible text of KTF-Client is looked
// up by number in one section of the language file built into the program.
// Plain code over bytes, so the loader is tested without a window system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb::client {

// The language choice of the window menu, in command order: command 16 picks
// index 0, 32 index 1, 48 index 2.
inline constexpr const char* kLanguageChoice[] = {
    "English",
    "Chinese-Traditional(中文-繁體)",
    "Chinese-Simplified(中文-简体)",
};
inline constexpr int kLanguageChoiceCount = 3;
inline constexpr char kDefaultLanguage[] = "English";

// The product's version as the title and the information page show it.
inline constexpr char kClientVersionText[] = " V1.4";

// The index into kLanguageChoice that a window-menu command selects, or -1
// when the command is not a language command (it takes its normal course).
int LanguageCommandIndex(uint32_t command);

// The lines of a language file as UTF-8: UTF-16LE when the file starts with
// the byte-order mark FF FE (skipped), otherwise 8-bit text taken as it is.
// A line ends at a line feed; a carriage return right before it is dropped.
std::vector<std::string> LanguageFileLines(std::string_view bytes);

class LanguageTable {
 public:
  // Fills the table from section `language` of the language file `bytes`.
  // 1 when the section was found; 0 leaves the table empty (the language is
  // not named on the first line, or its section is missing).
  int Load(std::string_view bytes, std::string_view language);
  // The text of `id`, each "\r\n" written in the file (backslash r backslash
  // n) turned into a carriage return and line feed; "" when `id` is missing.
  std::string Text(uint32_t id) const;
  bool Has(uint32_t id) const { return texts_.count(id) != 0; }
  size_t size() const { return texts_.size(); }
  void Clear() { texts_.clear(); }
  // Every id of the table, ascending.
  std::vector<uint32_t> Ids() const;

 private:
  std::unordered_map<uint32_t, std::string> texts_;
};

// The number a template text starts with ("24001=IP:" gives 24001), as a
// C-style decimal conversion reads it (leading blanks skipped); 0 when it
// does not start with digits.
uint32_t LeadingNumber(std::string_view text);

// Fills "%s" and "%d" of a language text in order with `args`; "%%" is a
// per-cent sign. Missing arguments leave the rest of the text as it is.
std::string FormatText(std::string_view format, const std::vector<std::string>& args);

}  // namespace nb::client
