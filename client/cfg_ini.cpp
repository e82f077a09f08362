/*
 * Reads and writes single key values in an INI-style config file whose default path comes from the
 * environment. Section and key names match without regard to ASCII letter case. ReadCfg scans the
 * lines, tracking whether the current section matches, and returns the first matching key's value.
 * WriteCfg edits the whole line list in memory, then writes a temporary file beside the target and
 * renames it over the path.
 */
#include "client/cfg_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/diag.h"
#include "common/unique_fd.h"

namespace nb::client {

namespace {

// Only A–Z are folded, so "Site" matches "SITE" but other bytes must be equal.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A missing or unreadable file gives an empty list, so ReadCfg returns the fallback and WriteCfg
// creates the file fresh.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "[name]" → name; false for any other line.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  *name = Trim(line.substr(1, line.size() - 2));
  return true;
}

// Splits at the first '=', so the value keeps any later ones: "a = b=c" gives key "a" and value "
// b=c".
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = line.substr(eq + 1);
  return true;
}

}  // namespace

std::string ClientConfigPath() {
  // Order: own variable, then XDG_CONFIG_HOME only when absolute, then HOME/.config, else the
  // current directory.
  if (const char* own = std::getenv("NBWSS3_CLIENT_CFG"); own != nullptr && own[0] != '\0') return own;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    base = ".";
  }
  return base + "/nbwss3/cfg.ini";
}

std::string ReadCfg(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view fallback) {
  bool in_section = false;
  for (const std::string& line : ReadLines(path)) {
    std::string_view name, k, v;
    if (SectionName(line, &name)) {
      // Each header resets the flag, so a key under a later, different section is skipped; the
      // first match wins.
      in_section = SameName(name, section);
    } else if (in_section && KeyOf(line, &k, &v) && SameName(k, key)) {
      v = Trim(v);
      // The Windows functions drop one pair of enclosing quotes.
      if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
        v = v.substr(1, v.size() - 2);
      }
      // The value is cut to kCfgValueChars bytes.
      return std::string(v.substr(0, kCfgValueChars));
    }
  }
  return std::string(fallback);
}

int WriteCfg(const std::string& path, std::string_view section, std::string_view key, std::string_view value) {
  // A line break would split the entry into extra lines.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return ReportError(31601, kReportDebug, path.c_str(), "cfg.ini value with a line break refused");
  }
  std::vector<std::string> lines = ReadLines(path);
  const std::string entry = std::string(key) + "=" + std::string(value);
  bool in_section = false, done = false;
  size_t section_end = std::string::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view name, k, v;
    if (SectionName(lines[i], &name)) {
      // Only the first matching section is edited; the scan stops at the next header.
      if (in_section) break;
      in_section = SameName(name, section);
      if (in_section) section_end = i + 1;
    } else if (in_section) {
      if (KeyOf(lines[i], &k, &v) && SameName(k, key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        // Points past the section's last non-blank line, so a new key lands before blank
        // separators: header at 2, keys at 3 and 4, blank at 5 gives section_end 5.
        section_end = i + 1;
      }
    }
  }
  if (!done) {
    if (section_end == std::string::npos) {
      // Adds a blank separator unless the file is empty or already ends blank.
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    }
  }
  std::error_code ec;
  const std::filesystem::path target(path);
  // Errors here are ignored; a missing directory shows up as the open failing.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the .tmp path is a symbolic link.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return ReportError(31602, kReportDebug, tmp.c_str(), "cannot write cfg.ini");
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n <= 0) {
      ::unlink(tmp.c_str());
      return ReportError(31603, kReportDebug, tmp.c_str(), "cannot write cfg.ini");
    }
    off += static_cast<size_t>(n);
  }
  // fsync before rename so the file that replaces the config already holds its contents.
  if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ReportError(31604, kReportDebug, path.c_str(), "cannot replace cfg.ini");
  }
  return 1;
}

}  // namespace nb::client
