// OS command injection detection: a scan for the places a shell starts a
// new command, a reader for the word standing there that undoes what only a
// shell undoes (quotes, backslashes, carets, $@ and ${IFS}), and a judgement
// of what follows it. What they judge lives in the tables below.
#include "filter/detect/cmdi.h"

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

struct Command {
  std::string_view name;
  // An English (or common) word as well as a command: after a separator it
  // must be written in lowercase and followed by arguments shaped like a
  // shell's, so "dogs; cat lovers" and "Fish & chips" pass.
  bool word;
};

// Commands attacks run to read files, probe, fetch and start shells, on
// Unix and Windows. The rest of a shell's vocabulary is left out: a word
// not listed is not a command here.
constexpr Command kCommands[] = {
    // Reading and listing files.
    {"cat", true}, {"tac", false}, {"nl", false}, {"head", true}, {"tail", true},
    {"more", true}, {"less", true}, {"ls", false}, {"dir", true}, {"type", true},
    {"find", true}, {"grep", false}, {"egrep", false}, {"awk", false}, {"sed", false},
    {"strings", true}, {"xxd", false}, {"od", false}, {"hexdump", false}, {"base64", false},
    {"sort", true}, {"cut", true}, {"uniq", false}, {"wc", false}, {"tree", true},
    // Identity and system probes.
    {"id", true}, {"whoami", false}, {"uname", false}, {"pwd", false}, {"hostname", false},
    {"ifconfig", false}, {"ipconfig", false}, {"netstat", false}, {"ps", false},
    {"env", false}, {"printenv", false}, {"set", true}, {"systeminfo", false},
    {"tasklist", false}, {"ver", true}, {"uptime", false}, {"getent", false},
    {"who", true}, {"w", true}, {"last", true}, {"lsof", false}, {"net", true},
    // Timing and network probes.
    {"sleep", true}, {"ping", true}, {"timeout", true}, {"nslookup", false}, {"dig", true},
    {"host", true}, {"traceroute", false}, {"tracert", false}, {"whois", false},
    {"arp", false}, {"echo", true}, {"printf", false}, {"expr", false},
    // Fetching and connecting.
    {"wget", false}, {"curl", false}, {"nc", false}, {"ncat", false}, {"netcat", false},
    {"socat", false}, {"telnet", false}, {"ssh", false}, {"scp", false}, {"ftp", false},
    {"tftp", false}, {"certutil", false}, {"bitsadmin", false}, {"openssl", false},
    {"nmap", false},
    // Shells and interpreters.
    {"sh", false}, {"bash", false}, {"zsh", false}, {"ksh", false}, {"csh", false},
    {"tcsh", false}, {"dash", false}, {"busybox", false}, {"cmd", false},
    {"powershell", false}, {"pwsh", false}, {"python", false}, {"python2", false},
    {"python3", false}, {"perl", false}, {"php", false}, {"ruby", false}, {"lua", false},
    {"node", true}, {"exec", true}, {"eval", true}, {"xargs", false}, {"nohup", false},
    {"sudo", false}, {"su", false}, {"wscript", false}, {"cscript", false},
    {"mshta", false}, {"rundll32", false}, {"regsvr32", false}, {"wmic", false},
    {"start", true}, {"call", true},
    // Changing the system.
    {"rm", false}, {"del", true}, {"rmdir", false}, {"mkdir", false}, {"touch", true},
    {"cp", false}, {"mv", false}, {"copy", true}, {"move", true}, {"ln", false},
    {"chmod", false}, {"chown", false}, {"chgrp", false}, {"kill", true},
    {"pkill", false}, {"killall", false}, {"taskkill", false}, {"useradd", false},
    {"usermod", false}, {"passwd", false}, {"crontab", false}, {"reg", false},
    {"shutdown", true}, {"reboot", true}, {"halt", true}, {"mkfifo", false},
    {"mknod", false}, {"dd", false}, {"tar", false}, {"zip", true}, {"unzip", false},
    {"gzip", false}, {"gunzip", false}, {"iptables", false}, {"systemctl", false},
    {"gcc", false}, {"cc", false},
};

// Directories a redirection writes into or reads from only in an attack:
// system files, the web root, other users' homes, temporary files used as a
// staging post.
constexpr std::string_view kRedirectTargets[] = {
    "/etc/", "/tmp/", "/var/", "/dev/", "/root/", "/home/", "/proc/", "/usr/", "/bin/",
    "/sbin/", "/boot/", "/opt/", "~/", "/srv/", "c:\\", "c:/", "%temp%", "%systemroot%"};

// Script files a redirection plants for the web server to run.
constexpr std::string_view kPlantedExtensions[] = {".php", ".jsp", ".asp", ".aspx", ".phtml",
                                                   ".sh", ".cgi", ".pl", ".py"};

constexpr std::string_view kWhySeparator =
    "a command separator followed by a command and arguments shaped like a shell's";
constexpr std::string_view kWhySubstitution =
    "$( ) or a backtick runs the command inside and pastes its output";
constexpr std::string_view kWhySplitWord =
    "a command name split by quotes, escapes or empty variables that only a shell joins again";
constexpr std::string_view kWhyIfs = "$IFS used as a blank: a shell trick to avoid spaces";
constexpr std::string_view kWhyBrace =
    "a brace expansion {cmd,arg} that a shell turns into a command";
constexpr std::string_view kWhyGlob =
    "a command named through wildcards the shell expands: /bin/c?t";
constexpr std::string_view kWhyBare =
    "the whole value is a command that is no English word (highest sensitivity)";
constexpr std::string_view kWhyLeading =
    "the whole value is a command with shell-shaped arguments: a command parameter abused";
constexpr std::string_view kWhyRedirect =
    "output or input redirected to a system, temporary or web path";
constexpr std::string_view kWhyBatch =
    "cmd.exe control flow: FOR %x IN (...) or IF with a %variable, DEFINED, EXIST or GOTO";
constexpr std::string_view kWhyDevTcp =
    "/dev/tcp or /dev/udp: the shell's network sockets (reverse shells)";

constexpr size_t kMaxWord = 24;

// The longest command name: a longer word is none.
consteval size_t LongestCommand() {
  size_t n = 0;
  for (const Command& c : kCommands) n = c.name.size() > n ? c.name.size() : n;
  return n;
}

const Command* FindCommand(std::string_view word) {
  if (word.empty() || word.size() > LongestCommand()) return nullptr;
  for (const Command& c : kCommands) {
    // The first byte and the length first: most names differ there.
    if (c.name.size() == word.size() && c.name[0] == word[0] && c.name == word) return &c;
  }
  return nullptr;
}

// $IFS, ${IFS} or $IFS$9 at in[i]; returns the length, 0 if none.
size_t IfsAt(std::string_view in, size_t i) {
  if (HasAt(in, i, "${ifs}") && in.substr(i + 2, 3) == "IFS") return 6;
  if (HasAt(in, i, "$ifs") && in.substr(i + 1, 3) == "IFS") {
    size_t n = 4;
    if (At(in, i + 4) == '$' && IsDigit(At(in, i + 5))) n += 2;
    return n;
  }
  return 0;
}

bool EndsWord(unsigned char c) {
  return IsBlank(c) || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '(' ||
         c == ')' || c == '{' || c == '}' || c == '`' || c == ',' || c == '#' || c == 0;
}

struct Word {
  char norm[kMaxWord];
  size_t len = 0;         // characters in norm
  size_t base = 0;        // where the name after the last '/' starts
  size_t win_base = 0;    // where the name after the last '/' or '\' starts
  size_t end = 0;         // input position after the word
  bool split = false;     // quotes, carets or $@ inside the word
  bool escaped = false;   // a backslash inside the word (an escape to sh)
  bool upper = false;     // an uppercase letter as written
  bool glob = false;      // '?' or '*' in the word
  bool overflow = false;  // longer than any command
};

// The word at in[i] as a shell reads it: quotes removed ('' "" joined),
// backslash escapes and cmd.exe carets dropped, $@ $* $1 (empty) dropped.
// Stops early once longer than any command.
Word ReadWord(std::string_view in, size_t i) {
  Word w;
  auto put = [&w](unsigned char c) {
    if (w.len >= kMaxWord) {
      w.overflow = true;
      return;
    }
    if (c >= 'A' && c <= 'Z') w.upper = true;
    if (c == '?' || c == '*') w.glob = true;
    w.norm[w.len++] = static_cast<char>(Lower(c));
    if (c == '/') w.base = w.win_base = w.len;
  };
  while (i < in.size() && !w.overflow) {
    const unsigned char c = At(in, i);
    if (EndsWord(c)) break;
    if (c == '$') {
      const unsigned char d = At(in, i + 1);
      if (d == '@' || d == '*' || IsDigit(d)) {
        w.split = true;
        i += 2;
        continue;
      }
      break;  // ${IFS} and other expansions end the name
    }
    if (c == '\'' || c == '"') {
      const size_t close = in.find(static_cast<char>(c), i + 1);
      if (close == std::string_view::npos) break;
      // A quote inside a name or an empty pair is a split; a whole name in
      // quotes ('cat') is just a quoted word.
      if (w.len > 0 || close == i + 1 || !EndsWord(At(in, close + 1))) w.split = true;
      for (size_t k = i + 1; k < close && !w.overflow; ++k) put(At(in, k));
      i = close + 1;
      continue;
    }
    if (c == '\\') {
      // To sh an escape (c\at is cat), to cmd.exe a path separator
      // (c:\windows\system32\cmd.exe); both readings are kept.
      if (i + 1 >= in.size()) break;
      w.escaped = true;
      w.win_base = w.len;
      ++i;
      continue;
    }
    if (c == '^' && i + 1 < in.size() && !EndsWord(At(in, i + 1))) {
      w.split = true;
      ++i;
      continue;
    }
    put(c);
    ++i;
  }
  w.end = i;
  return w;
}

std::string_view WithoutExe(std::string_view name) {
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  return name;
}

// Position after blanks and $IFS stand-ins from i.
size_t SkipBlanks(std::string_view in, size_t i) {
  for (;;) {
    if (i < in.size() && IsBlank(At(in, i))) {
      ++i;
      continue;
    }
    const size_t ifs = IfsAt(in, i);
    if (ifs == 0) return i;
    i += ifs;
  }
}

// The value ends in a word of three or more letters after a blank: a
// sentence that starts with an English word that is also a command ("cat
// /dev/null meaning") rather than a command line, which ends in an argument.
bool EndsInProse(std::string_view in) {
  size_t end = in.size();
  while (end > 0 && IsBlank(At(in, end - 1))) --end;
  size_t k = end;
  while (k > 0 && IsAlpha(At(in, k - 1))) --k;
  return end - k >= 3 && k > 0 && IsBlank(At(in, k - 1));
}

// The end of a Markdown code fence at in[i] (a run of three or more
// backticks at the start of a line, up to three blanks in, followed by an
// optional language name and a line break or the end), or 0. "```id```" is
// no fence: something other than a name follows on its line.
size_t MarkdownFenceEnd(std::string_view in, size_t i, bool bare) {
  size_t run = i;
  while (At(in, run) == '`') ++run;
  if (run - i < 3) return 0;
  size_t lead = i;
  while (lead > 0 && i - lead < 3 && in[lead - 1] == ' ') --lead;
  if (lead > 0 && in[lead - 1] != '\n') return 0;
  size_t k = run;
  while (!bare && k < in.size() && k - run < 32 &&
         (IsAlpha(At(in, k)) || IsDigit(At(in, k)) || std::string_view("+-#._").find(in[k]) != std::string_view::npos)) {
    ++k;
  }
  while (bare && k < in.size() && (in[k] == ' ' || in[k] == '\t')) ++k;
  if (k < in.size() && in[k] != '\n' && in[k] != '\r') return 0;
  return k;
}

// The end of the first bare fence line (backticks alone) after `from`, or 0.
size_t ClosingFenceEnd(std::string_view in, size_t from) {
  for (size_t nl = in.find('\n', from); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
    size_t k = nl + 1;
    while (k < in.size() && k - nl <= 3 && in[k] == ' ') ++k;
    if (At(in, k) != '`') continue;
    if (const size_t end = MarkdownFenceEnd(in, k, true); end != 0) return end;
  }
  return 0;
}

// What follows a command looks like its arguments in a shell: nothing, a
// separator or redirection, an option, a path, a variable, a quoted word, a
// URL or address, or a number that ends the command (sleep 5).
bool ShellShapedRest(std::string_view in, size_t i) {
  i = SkipBlanks(in, i);
  if (i >= in.size()) return true;
  const unsigned char c = At(in, i);
  const unsigned char d = At(in, i + 1);
  if (std::string_view(";|&<>)`#\n\r}").find(static_cast<char>(c)) != std::string_view::npos) {
    return true;
  }
  if (c == '-' && (IsAlpha(d) || d == '-')) return true;
  if (c == '/' || c == '~' || c == '$' || c == '\'' || c == '"' || c == '\\' || c == '*')
    return true;
  if (c == '.' && (d == '/' || d == '.' || d == '\\')) return true;
  if (IsAlpha(c) && d == ':' && (At(in, i + 2) == '\\' || At(in, i + 2) == '/')) return true;
  size_t j = i;
  bool digits_only = true;
  bool dotted_digit = false;
  while (j < in.size() && !IsBlank(At(in, j)) && !EndsWord(At(in, j))) {
    const unsigned char e = At(in, j);
    if (!IsDigit(e)) digits_only = false;
    if (e == '.' && j > i && IsDigit(At(in, j - 1)) && IsDigit(At(in, j + 1))) dotted_digit = true;
    if (e == ':' && At(in, j + 1) == '/' && At(in, j + 2) == '/') return true;
    ++j;
  }
  if (dotted_digit) return true;  // an address: ping 127.0.0.1
  if (digits_only && j > i) {
    j = SkipBlanks(in, j);
    return j >= in.size() || std::string_view(";|&#\n`)").find(in[j]) != std::string_view::npos;
  }
  return false;
}

enum class Opener { kStart, kSeparator, kSubstitution, kBrace };

// Judges the word at in[i] standing where a command may start; on a hit
// returns true with *result set (fragment from `from` to the word's end).
bool JudgeCommandAt(std::string_view in, size_t from, size_t i, Opener opener, int level,
                    DetectResult* result) {
  i = SkipBlanks(in, i);
  if (opener != Opener::kStart) {
    // A subshell or group may wrap the command: ;(id) ;{ id; }
    while (i < in.size() && (in[i] == '(' || (in[i] == '{' && opener != Opener::kBrace))) {
      i = SkipBlanks(in, i + 1);
    }
  }
  if (i >= in.size()) return false;
  const Word w = ReadWord(in, i);
  if (w.len == 0 || w.overflow) return false;
  std::string_view name = WithoutExe(std::string_view(w.norm + w.base, w.len - w.base));
  if (w.glob) {
    // Only an absolute path with wildcards in its name and in its
    // directories or under a bin directory, or a name mostly of wildcards:
    // /b?n/c?t, /bin/c*t
    size_t wild = 0;
    size_t wild_dir = 0;
    for (size_t k = 0; k < w.len; ++k) {
      const bool wc = w.norm[k] == '?' || w.norm[k] == '*';
      (k < w.base ? wild_dir : wild) += wc ? 1 : 0;
    }
    const std::string_view dir(w.norm, w.base);
    const bool bin_dir =
        dir == "/bin/" || dir == "/usr/bin/" || dir == "/sbin/" || dir == "/usr/sbin/";
    if (w.norm[0] == '/' && w.base > 0 && wild > 0 &&
        (wild_dir > 0 || bin_dir || wild * 2 >= name.size()) && opener != Opener::kStart) {
      *result = Hit("glob-path", kWhyGlob, from, w.end);
      return true;
    }
    return false;
  }
  // The sh reading first (a backslash inside is an escape, itself a
  // split), then the cmd.exe one (a backslash separates directories).
  const Command* cmd = FindCommand(name);
  bool split = w.split || (cmd != nullptr && w.escaped);
  if (cmd == nullptr && w.win_base != w.base) {
    name = WithoutExe(std::string_view(w.norm + w.win_base, w.len - w.win_base));
    cmd = FindCommand(name);
  }
  if (cmd == nullptr) return false;
  if (opener == Opener::kBrace) {
    if (At(in, w.end) != ',') return false;
    *result = Hit("brace-expansion", kWhyBrace, from, w.end);
    return true;
  }
  if (split) {
    *result = Hit("split-word", kWhySplitWord, from, w.end);
    return true;
  }
  if (opener == Opener::kSubstitution) {
    // "$(id)", "`uname -a`"; a word in prose after a backtick passes only
    // when it is an English word followed by more prose.
    if (!cmd->word || (!w.upper && ShellShapedRest(in, w.end))) {
      *result = Hit("substitution", kWhySubstitution, from, w.end);
      return true;
    }
    return false;
  }
  if (opener == Opener::kStart) {
    // The whole value as a command needs an argument that is not the end:
    // "whoami" alone may be a user name.
    const size_t next = SkipBlanks(in, w.end);
    // At the highest sensitivity a command that is no English word is
    // enough as the whole value: a parameter handed to a shell whole.
    if (level >= 3 && !cmd->word && !w.upper && next >= in.size()) {
      *result = Hit("bare-command", kWhyBare, from, w.end);
      return true;
    }
    if (level < 2) return false;
    if (next >= in.size() || next == w.end || w.upper) return false;
    const unsigned char c = At(in, next);
    const bool arg = c == '-' || c == '/' || c == '$' || c == '~' ||
                     (c == '.' && At(in, next + 1) == '/') || HasAt(in, next, "http://") ||
                     HasAt(in, next, "https://") || HasAt(in, next, "ftp://");
    if (arg && ShellShapedRest(in, w.end) &&
        !(cmd->word && c == '-' && !IsAlpha(At(in, next + 1))) && !(cmd->word && EndsInProse(in))) {
      *result = Hit("leading-command", kWhyLeading, from, w.end);
      return true;
    }
    return false;
  }
  if (cmd->word && w.upper) return false;
  if (!ShellShapedRest(in, w.end)) return false;
  *result = Hit("separator-command", kWhySeparator, from, w.end);
  return true;
}

// A redirection at in[i] ('<' or '>') into a sensitive place.
bool JudgeRedirect(std::string_view in, size_t i, DetectResult* result) {
  size_t j = i + 1;
  if (in[i] == '>' && At(in, j) == '>') ++j;
  // "<b>", "a -> b", "x => y", "<=": tags and arrows, not redirections.
  if (in[i] == '<' && (IsAlpha(At(in, j)) || At(in, j) == '/' || At(in, j) == '!')) return false;
  if (i > 0 && (in[i - 1] == '-' || in[i - 1] == '=')) return false;
  j = SkipBlanks(in, j);
  const size_t target = j;
  while (j < in.size() && !IsBlank(At(in, j)) && At(in, j) != ';' && At(in, j) != '|' &&
         At(in, j) != '&' && At(in, j) != '<' && At(in, j) != '>') {
    ++j;
  }
  if (j == target) return false;
  const std::string_view path = in.substr(target, j - target);
  bool sensitive = false;
  for (std::string_view dir : kRedirectTargets) {
    if (HasAt(path, 0, dir)) sensitive = true;
  }
  if (!sensitive && (path[0] == '/' || path[0] == '.')) {
    for (std::string_view ext : kPlantedExtensions) {
      if (path.size() > ext.size() && HasAt(path, path.size() - ext.size(), ext)) sensitive = true;
    }
  }
  if (!sensitive) return false;
  *result = Hit("redirect", kWhyRedirect, i, j);
  return true;
}


// Whether text holds a variable expansion: %x, or !x! as delayed
// expansion writes it.
bool HoldsExpansion(std::string_view t) {
  if (t.find('%') != std::string_view::npos) return true;
  const size_t bang = t.find('!');
  return bang != std::string_view::npos && bang + 2 < t.size() && IsAlpha(At(t, bang + 1)) &&
         t.find('!', bang + 2) != std::string_view::npos;
}

// Past a token of a batch line: a quoted string or a run of non-blanks,
// bounded; returns its end and whether it holds a variable expansion.
size_t BatchToken(std::string_view in, size_t i, bool* percent) {
  *percent = false;
  const size_t begin = i;
  if (At(in, i) == '"') {
    const size_t close = in.substr(i + 1, 128).find('"');
    if (close == std::string_view::npos) return i;
    *percent = HoldsExpansion(in.substr(i, close + 2));
    return i + close + 2;
  }
  while (i < in.size() && i - begin < 64 && !IsBlank(At(in, i)) && At(in, i) != '=' &&
         At(in, i) != '(') {
    ++i;
  }
  *percent = HoldsExpansion(in.substr(begin, i - begin));
  return i;
}

// Past FOR's option argument: a quoted list ("tokens=1 delims=,"), the
// same with its quotes escaped for a string the application builds
// (\"delims=\"), or a run of non-blanks (a root directory C:\temp\).
size_t OptionArgumentEnd(std::string_view in, size_t i) {
  const bool escaped = At(in, i) == '\\' && At(in, i + 1) == '"';
  if (At(in, i) == '"' || escaped) {
    const size_t open = i + (escaped ? 2 : 1);
    const size_t close = in.substr(open, 128).find('"');
    if (close != std::string_view::npos) return open + close + 1;
  }
  const size_t begin = i;
  while (i < in.size() && i - begin < 64 && !IsBlank(At(in, i))) ++i;
  return i;
}

bool WordAt(std::string_view in, size_t i, std::string_view word) {
  return HasAt(in, i, word) && !IsAlpha(At(in, i + word.size()));
}

// cmd.exe's own commands and the tools a batch line runs: what follows a
// condition of IF in a batch line, not in prose.
constexpr std::string_view kBatchCommands[] = {
    "echo", "set", "del", "erase", "copy", "xcopy", "move", "ren", "rename", "call", "start",
    "cmd", "exit", "mkdir", "md", "rmdir", "rd", "goto", "pause", "attrib", "powershell",
    "net", "reg", "taskkill", "certutil", "rem", "cd", "chdir",
};

// A batch command, '@' (echo off for the line) allowed before it.
bool BatchCommandAt(std::string_view in, size_t i) {
  if (At(in, i) == '@') ++i;
  for (std::string_view c : kBatchCommands) {
    if (WordAt(in, i, c) && At(in, i + c.size()) != '-' && At(in, i + c.size()) != '\'') return true;
  }
  return false;
}

// cmd.exe's FOR and IF at in[i] (a word start). FOR needs its variable and
// "in (", IF a %variable compared, or DEFINED/EXIST/ERRORLEVEL followed by
// a block or GOTO, so "for you in (brackets)" and "if not defined yet" pass.
size_t BatchControlEnd(std::string_view in, size_t i) {
  if (WordAt(in, i, "for")) {
    size_t j = SkipBlanks(in, i + 3);
    for (int opts = 0; opts < 4 && At(in, j) == '/' && IsAlpha(At(in, j + 1)); ++opts) {
      j = SkipBlanks(in, j + 2);
      // The option's argument: a quoted list (/F "tokens=1") or a root
      // directory (/R C:\temp\).
      if (At(in, j) != '%' && At(in, j) != '/' && j < in.size()) j = SkipBlanks(in, OptionArgumentEnd(in, j));
    }
    if (At(in, j) != '%') return 0;
    j += At(in, j + 1) == '%' ? 2 : 1;
    // The loop variable: one character (%G, %~ as well), or a name as the
    // command's own help writes it (%variable). Without one (a "%%" whose
    // letter the request lost) the loop's DO and a batch command decide.
    if (j >= in.size() || IsBlank(At(in, j))) {
      j = SkipBlanks(in, j);
      if (!WordAt(in, j, "in")) return 0;
      j = SkipBlanks(in, j + 2);
      if (At(in, j) != '(') return 0;
      const size_t close = in.substr(j, 256).find(')');
      if (close == std::string_view::npos) return 0;
      const size_t body = SkipBlanks(in, j + close + 1);
      return WordAt(in, body, "do") && BatchCommandAt(in, SkipBlanks(in, body + 2)) ? j + 1 : 0;
    }
    const size_t var = j;
    while (j < in.size() && j - var < 32 && IsAlpha(At(in, j))) ++j;
    if (j == var) ++j;
    const bool named = j - var > 1;
    j = SkipBlanks(in, j);
    if (!WordAt(in, j, "in")) return 0;
    j = SkipBlanks(in, j + 2);
    if (At(in, j) != '(') return 0;
    if (!named) return j + 1;
    // A named variable (%age is a word too) needs the loop's DO.
    const size_t close = in.substr(j, 256).find(')');
    if (close == std::string_view::npos) return 0;
    return WordAt(in, SkipBlanks(in, j + close + 1), "do") ? j + 1 : 0;
  }
  if (!WordAt(in, i, "if")) return 0;
  size_t j = SkipBlanks(in, i + 2);
  // "/I" is cmd.exe's own switch (case-blind comparison): no prose or other
  // language writes it, so any command may follow its comparison.
  const bool switched = HasAt(in, j, "/i") && IsBlank(At(in, j + 2));
  if (switched) j = SkipBlanks(in, j + 2);
  if (WordAt(in, j, "not")) j = SkipBlanks(in, j + 3);
  bool percent = false;
  for (std::string_view test :
       {std::string_view("defined"), std::string_view("exist"), std::string_view("errorlevel"),
        std::string_view("cmdextversion")}) {
    if (!WordAt(in, j, test)) continue;
    j = BatchToken(in, SkipBlanks(in, j + test.size()), &percent);
    if (At(in, j - 1) == ',' || At(in, j - 1) == '.') return 0;  // prose: "if not defined yet, ..."
    j = SkipBlanks(in, j);
    // A block, GOTO, a batch command or a nested IF (IF ERRORLEVEL 3 IF NOT
    // ERRORLEVEL 4 ...).
    if (At(in, j) == '(' || WordAt(in, j, "goto") || WordAt(in, j, "if") || BatchCommandAt(in, j)) return j + 1;
    return 0;
  }
  const size_t left = j;
  // A whole condition in parentheses, IF (2 GEQ 15) echo ...: a comparison
  // inside, then a block, GOTO or a batch command.
  if (At(in, j) == '(') {
    const size_t close = in.substr(j, 64).find(')');
    if (close != std::string_view::npos) {
      const std::string_view cond = in.substr(j + 1, close - 1);
      bool compares = cond.find("==") != std::string_view::npos;
      for (size_t k = 0; k < cond.size() && !compares; ++k) {
        if (k > 0 && !IsBlank(At(cond, k - 1))) continue;
        for (std::string_view cmp : {std::string_view("equ"), std::string_view("neq"), std::string_view("lss"),
                                     std::string_view("leq"), std::string_view("gtr"), std::string_view("geq")}) {
          compares = compares || (HasAt(cond, k, cmp) && IsBlank(At(cond, k + 3)));
        }
      }
      const size_t after = SkipBlanks(in, j + close + 1);
      if (compares && (At(in, after) == '(' || WordAt(in, after, "goto") || BatchCommandAt(in, after))) {
        return after + 1;
      }
    }
  }
  // A parenthesised operand: IF (1) EQU (1), IF (%1)==(X).
  if (At(in, j) == '(') {
    const size_t close = in.substr(j, 64).find(')');
    if (close == std::string_view::npos) return 0;
    percent = HoldsExpansion(in.substr(j, close + 1));
    j += close + 1;
  } else {
    j = BatchToken(in, j, &percent);
  }
  if (j == left) return 0;
  j = SkipBlanks(in, j);
  if (HasAt(in, j, "==")) {
    j += 2;
    // cmd.exe reads "red===red" as red == =red.
    while (At(in, j) == '=' && j - left < 128) ++j;
  } else {
    bool op = false;
    for (std::string_view cmp :
         {std::string_view("equ"), std::string_view("neq"), std::string_view("lss"),
          std::string_view("leq"), std::string_view("gtr"), std::string_view("geq")}) {
      if (WordAt(in, j, cmp)) op = true;
    }
    if (!op) return 0;
    j += 3;
  }
  bool right_percent = false;
  j = SkipBlanks(in, j);
  if (At(in, j) == '(') {
    const size_t close = in.substr(j, 64).find(')');
    if (close == std::string_view::npos) return 0;
    j = SkipBlanks(in, j + close + 1);
  } else {
    j = SkipBlanks(in, BatchToken(in, j, &right_percent));
  }
  if (percent || right_percent || At(in, j) == '(' || WordAt(in, j, "goto") || BatchCommandAt(in, j)) return j;
  if (switched && (IsAlpha(At(in, j)) || At(in, j) == '@')) return j;
  return 0;
}

}  // namespace

CmdiResult DetectCmdi(std::string_view in, int level) {
  DetectResult r;
  bool unclosed = false;  // a fenced block found no closing fence
  if (JudgeCommandAt(in, 0, 0, Opener::kStart, level, &r)) return r;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = At(in, i);
    const unsigned char d = At(in, i + 1);
    if ((c == 'f' || c == 'F' || c == 'i' || c == 'I') &&
        (i == 0 || IsBlank(At(in, i - 1)) ||
         std::string_view("&|;(@").find(in[i - 1]) != std::string_view::npos)) {
      if (const size_t end = BatchControlEnd(in, i); end != 0)
        return Hit("batch-control", kWhyBatch, i, end);
    }
    switch (c) {
      case ';':
      case '\n':
      case '\r':
        if (JudgeCommandAt(in, i, i + 1, Opener::kSeparator, level, &r)) return r;
        break;
      case '|':
      case '&': {
        // || and &&: one separator of two characters. "&amp;" and other
        // entities continue with a name and a ';', which is no command.
        const size_t next = d == c ? i + 2 : i + 1;
        if (JudgeCommandAt(in, i, next, Opener::kSeparator, level, &r)) return r;
        if (d == c) ++i;
        break;
      }
      case '`': {
        // A Markdown fence (three or more backticks opening a line, then at
        // most a language name and the line's end) starts no command. Below
        // level 3 a closed fenced block is code shown in a post, not run:
        // it is passed over whole.
        const size_t fence = MarkdownFenceEnd(in, i, false);
        if (fence != 0) {
          size_t close = 0;
          if (level < 3 && !unclosed) {
            close = ClosingFenceEnd(in, fence);
            unclosed = close == 0;  // no bare fence line anywhere after
          }
          i = (close != 0 ? close : fence) - 1;
          break;
        }
        if (JudgeCommandAt(in, i, i + 1, Opener::kSubstitution, level, &r)) return r;
        break;
      }
      case '$':
        if (d == '(' && At(in, i + 2) != '(') {
          if (JudgeCommandAt(in, i, i + 2, Opener::kSubstitution, level, &r)) return r;
        } else if (const size_t ifs = IfsAt(in, i); ifs != 0) {
          return Hit("ifs", kWhyIfs, i, i + ifs);
        }
        break;
      case '{':
        if (JudgeCommandAt(in, i, i + 1, Opener::kBrace, level, &r)) return r;
        break;
      case '<':
      case '>':
        // Process substitution <(cmd) starts a command; the rest may be a
        // redirection.
        if (d == '(' && JudgeCommandAt(in, i, i + 2, Opener::kSubstitution, level, &r)) return r;
        if (JudgeRedirect(in, i, &r)) return r;
        break;
      case '/':
        if (HasAt(in, i, "/dev/tcp/") || HasAt(in, i, "/dev/udp/")) {
          return Hit("dev-tcp", kWhyDevTcp, i, i + 9);
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace nb::detect
