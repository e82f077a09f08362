#include "filter/detect/scanner.h"

#include <array>
#include <cstdint>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::HasAt;
using text::IsAlpha;
using text::IsDigit;
using text::Lower;

constexpr std::string_view kWhyAgent = "a vulnerability scanner or attack tool names itself in its User-Agent";
constexpr std::string_view kWhyHeader = "a header only vulnerability scanners send";
constexpr std::string_view kWhyProbe = "a file or directory that a vulnerability scanner probes for";

// Tools that name themselves, lowercase, sorted by first letter. Each is
// matched as a word of its own (letters and digits do not continue it on
// either side), so "nucleus" is not "nuclei" and "Build/NMF26F" not "nmap".
// Names that are English words or common product names (zap, hydra, burp,
// vega) are left out: a benign client may carry them. `probe` marks the
// tools whose name starts the files they probe for and is no ordinary
// word, so a path segment starting with it is read as a probe.
struct Tool {
  std::string_view name;
  bool probe;
};
constexpr Tool kTools[] = {
    {"absinthe", false},  {"acunetix", true},     {"appscan", true},      {"arachni", true},
    {"brutus", false},    {"bsqlbf", false},      {"burpcollaborator", true},
    {"commix", false},    {"dirbuster", false},   {"feroxbuster", false}, {"fimap", false},
    {"fuzz faster u fool", false},                {"gobuster", false},    {"grabber", false},
    {"havij", false},     {"interactsh", false},  {"invicti", false},     {"jaeles", false},
    {"jorgee", false},    {"masscan", false},     {"metasploit", false},  {"morfeus", false},
    {"nessus", true},     {"netsparker", true},   {"nikto", true},        {"nmap", false},
    {"nuclei", false},    {"oastify", false},     {"openvas", true},      {"pangolin", false},
    {"paros", false},     {"skipfish", false},    {"sqlmap", true},       {"sqlninja", false},
    {"w3af", true},       {"wapiti", false},      {"webinspect", true},   {"wfuzz", false},
    {"whatweb", false},   {"wpscan", false},      {"xsser", false},       {"zgrab", false},
    {"zmeu", false},
};

// kFirst[c - 'a'] .. kFirst[c - 'a' + 1]: the tools starting with letter c.
constexpr std::array<uint8_t, 27> MakeFirst() {
  std::array<uint8_t, 27> f{};
  size_t t = 0;
  for (int c = 0; c < 26; ++c) {
    f[c] = static_cast<uint8_t>(t);
    while (t < std::size(kTools) && kTools[t].name[0] == 'a' + c) ++t;
  }
  f[26] = static_cast<uint8_t>(t);
  return f;
}
constexpr std::array<uint8_t, 27> kFirst = MakeFirst();

consteval bool ToolsSorted() {
  for (size_t t = 0; t < std::size(kTools); ++t) {
    const char c = kTools[t].name[0];
    if (c < 'a' || c > 'z') return false;
    if (t > 0 && c < kTools[t - 1].name[0]) return false;
  }
  return kFirst[26] == std::size(kTools);
}
static_assert(ToolsSorted(), "tools sorted by a lowercase first letter");

bool WordByte(unsigned char c) { return IsAlpha(c) || IsDigit(c); }

// The tool whose name starts at s[i] (a word start); null when none.
// `bounded`: the name must also end a word.
const Tool* ToolAt(std::string_view s, size_t i, bool bounded) {
  const unsigned char c = Lower(At(s, i));
  if (c < 'a' || c > 'z') return nullptr;
  for (size_t t = kFirst[c - 'a']; t < kFirst[c - 'a' + 1]; ++t) {
    const std::string_view n = kTools[t].name;
    if (HasAt(s, i, n) && (!bounded || !WordByte(At(s, i + n.size())))) return &kTools[t];
  }
  return nullptr;
}

// The first tool named as a word of `s`: its offset and the tool.
const Tool* FindTool(std::string_view s, size_t* at) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && WordByte(static_cast<unsigned char>(s[i - 1]))) continue;
    if (const Tool* t = ToolAt(s, i, true)) {
      *at = i;
      return t;
    }
  }
  return nullptr;
}

// Headers no browser, library or proxy sends: a scanner's own markers
// (Netsparker's X-Scanner, WebInspect's X-WIPP and memo headers), lowercase.
constexpr std::string_view kScannerHeaders[] = {"x-scanner", "x-wipp", "x-scan-memo", "x-request-memo",
                                                "x-requestmanager-memo"};


}  // namespace

ScannerResult DetectScannerAgent(std::string_view ua) {
  size_t at = 0;
  if (const Tool* t = FindTool(ua, &at)) return text::Hit("scanner-agent", kWhyAgent, at, at + t->name.size());
  return ScannerResult{};
}

ScannerResult DetectScannerHeader(std::string_view name) {
  for (std::string_view h : kScannerHeaders) {
    if (text::IsWordNoCase(name, h)) return text::Hit("scanner-header", kWhyHeader, 0, name.size());
  }
  size_t at = 0;
  if (const Tool* t = FindTool(name, &at)) return text::Hit("scanner-header", kWhyHeader, at, at + t->name.size());
  return ScannerResult{};
}

ScannerResult DetectScannerPath(std::string_view path, int level) {
  if (level < 2) return ScannerResult{};
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && WordByte(static_cast<unsigned char>(path[i - 1]))) continue;
    if (i == 0 || path[i - 1] == '/') {
      // A probe: the name at a segment's start, then the segment's end, '_'
      // or more of the same word ("nessustest"). A '-', '.' or blank after
      // it is a page about the tool ("sqlmap-tutorial", "nikto.html"),
      // read at level 3 only.
      const Tool* t = ToolAt(path, i, false);
      if (t != nullptr && t->probe) {
        const unsigned char next = At(path, i + t->name.size());
        if (i + t->name.size() == path.size() || next == '/' || next == '_' || WordByte(next)) {
          return text::Hit("scanner-probe", kWhyProbe, i, i + t->name.size());
        }
      }
    }
    if (level >= 3) {
      if (const Tool* t = ToolAt(path, i, true)) return text::Hit("scanner-probe", kWhyProbe, i, i + t->name.size());
    }
  }
  return ScannerResult{};
}

}  // namespace nb::detect
