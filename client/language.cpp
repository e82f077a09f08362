/*
 * Turns the built-in language file into lines, selects one language's section and maps each
 * numbered entry to its text. Load relies on LanguageFileLines for the byte-order mark and line
 * ends, and on LeadingNumber for the id before each '='. Text expands the escaped line breaks at
 * lookup time, not at load. LanguageCommandIndex and FormatText are independent helpers for the
 * window menu and for filling placeholders.
 */
#include "client/language.h"

#include <algorithm>

#include "common/diag.h"

namespace nb::client {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// UTF-16LE to UTF-8; a lone surrogate becomes U+FFFD, an odd last byte is dropped.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  };
  // Steps one 16-bit unit at a time; a trailing odd byte fails the i + 1 test and is left out.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    // A high surrogate followed by a low one combines into one code point, and the extra i += 2
    // skips the low unit. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

}  // namespace

int LanguageCommandIndex(uint32_t command) {
  // The low four bits are ignored, and commands below 16 are never language commands. 48 gives (48
  // >> 4) - 1 = 2, and 17 still gives 0. 64 gives 3, beyond the three choices, so -1.
  if ((command & 0xFFF0u) == 0) return -1;
  const int index = static_cast<int>((command >> 4) & 0xFFFu) - 1;
  return index >= 0 && index < kLanguageChoiceCount ? index : -1;
}

std::vector<std::string> LanguageFileLines(std::string_view bytes) {
  std::string text;
  // Only FF FE is recognised; any other file, UTF-16 without the mark included, is taken byte for
  // byte.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    text = Utf16LeToUtf8(bytes.substr(2));
  } else {
    text.assign(bytes);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty trailing line, but an empty line in the middle gives an empty
  // string: "a\r\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t len = end - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    lines.emplace_back(text, start, len);
    start = end + 1;
  }
  return lines;
}

uint32_t LeadingNumber(std::string_view text) {
  text = TrimLeft(text);
  uint64_t n = 0;
  for (char c : text) {
    // Stops at the first non-digit, so "24001 " and "24001" both give 24001; digits beyond the
    // 32-bit range give 0, not a wrapped value.
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) return 0;  // no id is that long
  }
  return static_cast<uint32_t>(n);
}

int LanguageTable::Load(std::string_view bytes, std::string_view language) {
  texts_.clear();
  const std::vector<std::string> lines = LanguageFileLines(bytes);
  // The first line acts as a header: the language name must appear somewhere in it, or nothing is
  // loaded.
  if (lines.empty() || language.empty() || lines[0].find(language) == std::string::npos) return 0;
  const std::string open = "<" + std::string(language) + ">";
  const std::string close = "</" + std::string(language) + ">";
  size_t i = 1;
  while (i < lines.size() && TrimRight(TrimLeft(lines[i])) != open) ++i;
  if (i == lines.size()) return 0;
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = TrimLeft(lines[i]);
    if (TrimRight(line) == close) return 1;
    // Blank lines and lines starting with // are skipped, as are lines below with no '=' or whose
    // key gives id 0.
    if (line.empty() || line.substr(0, 2) == "//") continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const uint32_t id = LeadingNumber(line.substr(0, eq));
    if (id == 0) continue;
    // The text keeps everything after the first '=', trailing blanks included; a repeated id keeps
    // its later text.
    texts_[id] = std::string(line.substr(eq + 1));
  }
  // A section that runs to the end of the file without its closing line
  // still gives its texts.
  return 1;
}

std::string LanguageTable::Text(uint32_t id) const {
  auto it = texts_.find(id);
  if (it == texts_.end()) return {};
  std::string out;
  const std::string& s = it->second;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the four characters backslash r backslash n become a line break; i += 3 plus the loop
    // step skips all four, and a lone backslash n stays as typed.
    if (s.compare(i, 4, "\\r\\n") == 0) {
      out += "\r\n";
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<uint32_t> LanguageTable::Ids() const {
  std::vector<uint32_t> ids;
  ids.reserve(texts_.size());
  for (const auto& [id, text] : texts_) ids.push_back(id);
  // Sorted because the hash map yields ids in no fixed order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // %s and %d are both replaced by the next argument as given; another letter or a final lone %
    // is copied. "%s of %d%%" with {"3","10"} gives "3 of 10%", and with {"3"} gives "3 of %d%".
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if ((c == 's' || c == 'd') && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

}  // namespace nb::client
