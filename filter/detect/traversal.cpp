// Path traversal and local file inclusion detection: a reader of path units
// (a dot, a separator or anything else, each in every spelling that survives
// decoding), a climb counter over ../ segments and a table of file names no
// parameter should name.
#include "filter/detect/traversal.h"

#include <cstddef>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::HasAt;
using text::Hit;
using text::IsAlpha;
using text::IsBlank;
using text::IsDigit;
using text::Lower;

enum class Unit : uint8_t { kOther, kDot, kSep };

struct Read {
  Unit unit;
  size_t len;
  bool encoded;  // not the plain ASCII character
};

// Byte spellings of '.' and '/' or '\' that a lenient decoder or file
// system may still turn into them: overlong UTF-8, fullwidth forms and the
// division slashes.
struct Spelling {
  std::string_view bytes;
  Unit unit;
};
constexpr Spelling kSpellings[] = {
    {"\xc0\xae", Unit::kDot},         {"\xc0\xaf", Unit::kSep},
    {"\xc1\x9c", Unit::kSep},         {"\xc1\x1c", Unit::kSep},
    {"\xe0\x80\xae", Unit::kDot},     {"\xe0\x80\xaf", Unit::kSep},
    {"\xf0\x80\x80\xae", Unit::kDot}, {"\xf0\x80\x80\xaf", Unit::kSep},
    {"\xef\xbc\x8e", Unit::kDot},     {"\xef\xbc\x8f", Unit::kSep},
    {"\xef\xbc\xbc", Unit::kSep},     {"\xe2\x88\x95", Unit::kSep},
    {"\xe2\x88\x96", Unit::kSep},     {"\xe2\x80\xa4", Unit::kDot},
};

// %-escapes (any number of %25 layers) of the characters above: a decoder
// that stopped early leaves them, a later one in the application does not.
struct Escape {
  std::string_view hex;  // after '%' (and any "25"), lowercase
  Unit unit;
};
constexpr Escape kEscapes[] = {
    {"2e", Unit::kDot},        {"2f", Unit::kSep},        {"5c", Unit::kSep},
    {"c0%ae", Unit::kDot},     {"c0%af", Unit::kSep},     {"c1%9c", Unit::kSep},
    {"c1%1c", Unit::kSep},     {"e0%80%ae", Unit::kDot},  {"e0%80%af", Unit::kSep},
    {"u002e", Unit::kDot},     {"u002f", Unit::kSep},     {"u005c", Unit::kSep},
    {"u2215", Unit::kSep},     {"u2216", Unit::kSep},     {"uff0e", Unit::kDot},
    {"uff0f", Unit::kSep},     {"uff3c", Unit::kSep},
};

// What the unit at in[i] is, and how many bytes it takes.
Read UnitAt(std::string_view in, size_t i) {
  const unsigned char c = At(in, i);
  if (c == '.') return {Unit::kDot, 1, false};
  if (c == '/' || c == '\\') return {Unit::kSep, 1, false};
  if (c == '%') {
    size_t j = i + 1;
    while (HasAt(in, j, "25")) j += 2;
    for (const Escape& e : kEscapes) {
      if (HasAt(in, j, e.hex)) return {e.unit, j + e.hex.size() - i, true};
    }
  } else if (c >= 0xc0) {
    for (const Spelling& s : kSpellings) {
      if (in.substr(i, s.bytes.size()) == s.bytes) return {s.unit, s.bytes.size(), true};
    }
  }
  return {Unit::kOther, 1, false};
}

// File names no parameter names: system accounts and configuration, a
// process's own environment and memory, credentials, the server's access
// control and application descriptors, the classic Windows probe files.
// Written without their leading separator; they match at the start of the
// value or right after a separator, '/' standing for '/' or '\' (and any
// run of them).
constexpr std::string_view kSensitiveFiles[] = {
    "etc/passwd", "etc/shadow", "etc/group", "etc/gshadow", "etc/master.passwd", "etc/sudoers",
    "etc/hosts", "etc/issue", "etc/hostname", "etc/motd", "etc/crontab", "etc/fstab",
    "etc/profile", "etc/environment", "etc/resolv.conf", "etc/os-release", "etc/inittab",
    "etc/security/", "etc/ssh/", "etc/mysql/", "etc/httpd/", "etc/apache2/", "etc/nginx/",
    "etc/php.ini", "etc/init.d/", "etc/rc.d/", "etc/pam.d/",
    "proc/self/", "proc/version", "proc/cpuinfo", "proc/meminfo", "proc/mounts", "proc/net/",
    "proc/sched_debug", "var/log/", "var/run/secrets/", "var/lib/mysql",
    ".ssh/", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "authorized_keys",
    ".bash_history", ".bashrc", ".profile", ".mysql_history", ".aws/credentials",
    ".docker/config.json", ".kube/config", ".git/", ".svn/", ".hg/", ".env",
    ".htaccess", ".htpasswd", ".htdigest", "web-inf/", "meta-inf/", "wp-config.php",
    "boot.ini", "win.ini", "system.ini", "windows/system32/", "winnt/system32/",
    "windows/repair/", "system32/config/", "autoexec.bat", "config.sys",
};

// Stream wrappers that open local files (or run code, phar://) when an
// include or file open is given them.
constexpr std::string_view kWrappers[] = {
    "php://", "file:/", "phar://", "zip://", "glob://", "compress.zlib://", "compress.bzip2://",
    "jar:file:", "netdoc:/", "rar://", "ogg://", "ssh2.shell://", "ssh2.exec://",
};

constexpr std::string_view kWhyClimb =
    "../ segments that climb out of the directory the path was meant for";
constexpr std::string_view kWhyEncoded =
    "a ../ spelled with %-escapes, overlong UTF-8 or fullwidth forms, which only evasion produces";
constexpr std::string_view kWhySensitive =
    "a system, credential or server configuration file named as a path";
constexpr std::string_view kWhyWrapper = "a stream wrapper that opens local files or archives";

bool IsBoundaryBefore(std::string_view in, size_t i) {
  if (i == 0) return true;
  const unsigned char p = At(in, i - 1);
  return IsBlank(p) || p == '=' || p == '"' || p == '\'' || p == '(' || p == ',' || p == ':' ||
         p == '<' || p == '>' || p == ';' || p == '|' || p == '&' || p == 0;
}

// in[i..] spells the path pattern; returns the end, or npos.
size_t MatchPath(std::string_view in, size_t i, std::string_view pattern) {
  // Most positions fail on the first character; no unit reading for them.
  if (Lower(At(in, i)) != static_cast<unsigned char>(pattern[0])) return std::string_view::npos;
  for (size_t k = 0; k < pattern.size(); ++k) {
    const char p = pattern[k];
    if (p == '/') {
      const Read r = UnitAt(in, i);
      if (r.unit != Unit::kSep) return std::string_view::npos;
      i += r.len;
      // Repeated separators and ./ segments name the same directory.
      for (;;) {
        const Read s = UnitAt(in, i);
        if (s.unit == Unit::kSep) {
          i += s.len;
          continue;
        }
        if (s.unit == Unit::kDot && UnitAt(in, i + s.len).unit == Unit::kSep) {
          i += s.len;
          continue;
        }
        break;
      }
      continue;
    }
    if (i >= in.size() || Lower(At(in, i)) != static_cast<unsigned char>(p)) {
      return std::string_view::npos;
    }
    ++i;
  }
  // A name, not the start of a longer one (/etc/passwords is no hit);
  // a dot (a backup copy) or anything after a directory counts.
  if (pattern.back() != '/') {
    const unsigned char c = At(in, i);
    if (IsAlpha(c) || IsDigit(c) || c == '_' || c == '-') return std::string_view::npos;
  }
  return i;
}

// Every wrapper has its ':' within the first 16 characters, after letters,
// digits and dots; most words have none.
bool WrapperColonAhead(std::string_view in, size_t i) {
  for (size_t k = i; k < in.size() && k - i < 16; ++k) {
    const unsigned char c = At(in, k);
    if (c == ':') return true;
    if (!IsAlpha(c) && !IsDigit(c) && c != '.') return false;
  }
  return false;
}

}  // namespace

TraversalResult DetectTraversal(std::string_view in, int level) {
  size_t value_start = 0;
  while (value_start < in.size() && IsBlank(At(in, value_start))) ++value_start;
  bool prev_sep = false;  // the unit before i is a separator
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = At(in, i);
    // Fast path: inside a word only a wrapper may start.
    if (!prev_sep && i != value_start && c != '.' && c != '/' && c != '\\' && c != '%' &&
        c < 0xc0 && !(level >= 3 && IsBoundaryBefore(in, i))) {
      if (IsAlpha(c) && (i == 0 || !IsAlpha(At(in, i - 1))) && WrapperColonAhead(in, i)) {
        for (std::string_view w : kWrappers) {
          if (HasAt(in, i, w)) return Hit("wrapper", kWhyWrapper, i, i + w.size());
        }
      }
      ++i;
      continue;
    }
    const Read r = UnitAt(in, i);
    const bool segment_start = i == value_start || prev_sep;
    if (r.unit == Unit::kDot && (segment_start || IsBoundaryBefore(in, i))) {
      // Count ../ segments in a row; 2 to 4 dots each (....// survives a
      // filter that strips ../ once), ..; as Tomcat reads it.
      size_t j = i;
      size_t depth = 0;
      bool encoded = false;
      for (;;) {
        size_t k = j;
        size_t dots = 0;
        bool enc = false;
        while (dots < 5) {
          const Read d = UnitAt(in, k);
          if (d.unit != Unit::kDot) break;
          ++dots;
          enc = enc || d.encoded;
          k += d.len;
        }
        if (dots < 2 || dots > 4) break;
        if (At(in, k) == ';') ++k;
        const Read s = UnitAt(in, k);
        if (s.unit == Unit::kSep) {
          enc = enc || s.encoded;
          k += s.len;
          while (UnitAt(in, k).unit == Unit::kSep) k += UnitAt(in, k).len;
        } else {
          break;  // "..." in prose, "..x"
        }
        ++depth;
        encoded = encoded || enc;
        j = k;
      }
      if (depth > 0) {
        const bool at_start = i == value_start;
        const bool in_path = prev_sep || (i > 0 && !IsBlank(At(in, i - 1)));
        size_t target_end = std::string_view::npos;
        const unsigned char first = Lower(At(in, j));
        for (std::string_view f : kSensitiveFiles) {
          if (static_cast<unsigned char>(f[0]) != first) continue;
          target_end = MatchPath(in, j, f);
          if (target_end != std::string_view::npos) break;
        }
        if (encoded) return Hit("encoded-climb", kWhyEncoded, i, j);
        if (target_end != std::string_view::npos) return Hit("climb", kWhyClimb, i, target_end);
        // Level 1 wants a climb of two levels from the start or three
        // anywhere; level 3 any climb, even one level in prose or a path.
        // One ../ starting the value must lead somewhere: "../ meaning" is
        // prose about the notation.
        const bool leads = j < in.size() && !IsBlank(At(in, j));
        const bool climbs = level <= 1   ? depth >= 3 || (depth >= 2 && at_start)
                            : level == 2 ? (at_start && (depth >= 2 || leads)) || depth >= 3 || (depth >= 2 && in_path)
                                         : true;
        if (climbs) return Hit("climb", kWhyClimb, i, j);
        prev_sep = true;
        i = j;
        continue;
      }
    }
    // Level 1 reads a name only after a separator; level 3 also after a
    // blank or quote ("edit .htaccess").
    const bool name_start = level <= 1 ? prev_sep
                            : level == 2 ? segment_start
                                         : segment_start || IsBoundaryBefore(in, i);
    if (name_start) {
      // A name at the start of the value or right after a separator:
      // "edit .htaccess" in prose passes, "/.htaccess" does not.
      const unsigned char first = Lower(c);
      for (std::string_view f : kSensitiveFiles) {
        if (static_cast<unsigned char>(f[0]) != first) continue;
        const size_t end = MatchPath(in, i, f);
        if (end != std::string_view::npos) return Hit("sensitive-file", kWhySensitive, i, end);
      }
    }
    if ((i == 0 || !IsAlpha(At(in, i - 1))) && IsAlpha(At(in, i)) && WrapperColonAhead(in, i)) {
      for (std::string_view w : kWrappers) {
        if (HasAt(in, i, w)) return Hit("wrapper", kWhyWrapper, i, i + w.size());
      }
    }
    prev_sep = r.unit == Unit::kSep;
    i += r.len;
  }
  return {};
}

}  // namespace nb::detect
