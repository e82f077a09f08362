/*
 * Implements the log page's plain rules: sorting a folder listing by log kind, showing byte sizes
 * and OLE dates, and reading block-log lines. ParseBlockLine checks the time stamp and the tab
 * after it, looks the reason up in kReasons, and reads the detail in the form that reason names
 * through ReadRequestTail or ReadExtraForm. It then narrows the exemption the line allows.
 * IndexLines and IndexLastLines turn text into LineRecords that carry what the filters need, so
 * RecordPasses can later run LinePasses from a record without parsing again. AddPrivilegeUrl,
 * AddPrivilegeIp and RemoveKeyword edit a list the caller holds and report the outcome as a
 * ListEdit.
 */
#include "client/log_lines.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "client/login_rules.h"

namespace nb::client {

namespace {

// Management log names start with this text, compared case-sensitively; FilesOfKind uses it to
// split management logs from error logs.
constexpr std::string_view kMgmtPrefix = "Mgmt_";
// Keyword entries stored with this prefix are expressions; RemoveKeyword matches such an entry
// with or without the prefix on the keyword.
constexpr std::string_view kRegExpPrefix = "RegExp|";
// "2014-10-25 22:22:59.142": digits where the pattern has 'd'.
constexpr std::string_view kStampPattern = "dddd-dd-dd dd:dd:dd.ddd";

// The detail forms that follow a reason.
enum DetailForm : uint8_t { kFormIp, kFormKeyword, kFormHeaderName, kFormStatus, kFormHotlink };

// One row of the reason table: the exact reason text the filter writes, its family, the layout of
// the detail that follows it, and the exemption it allows together with the list that exemption
// changes.
struct ReasonSpec {
  std::string_view text;
  BlockFamily family;
  DetailForm form;
  ExemptKind exempt;
  ExemptList list;  // for kExemptKeyword; the query and content lists are refined per line
};

// Every reason the filter writes. The privilege URL exempts a request from
// the URL limits and the file-type check (not from the black list), the
// privilege IP list from every check of the client's address.
constexpr ReasonSpec kReasons[] = {
    {"Blacklist IP !", kFamilyIpAccess, kFormIp, kExemptPrivilegeIp, kListPrivilegeIp},
    {"Not whitelist IP !", kFamilyIpAccess, kFormIp, kExemptPrivilegeIp, kListPrivilegeIp},
    {"Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!", kFamilyDynamicIp, kFormIp,
     kExemptNone, kListNoList},
    {"Access Cancel Dynamic Privilege IP File,Remove From Dynamic Privilege IP List!", kFamilyDynamicIp, kFormIp,
     kExemptNone, kListNoList},
    {"Dynamic Privilege IP List Is Full!", kFamilyDynamicIp, kFormIp, kExemptNone, kListNoList},
    {"Access too fast!", kFamilyProactive, kFormIp, kExemptPrivilegeIp, kListPrivilegeIp},
    {"Access none-existing pages times over limit!", kFamilyProactive, kFormIp, kExemptPrivilegeIp,
     kListPrivilegeIp},
    {"URL access times(in one second) reached saturation!", kFamilyProactive, kFormIp, kExemptPrivilegeIp,
     kListPrivilegeIp},
    {"Proxy Access!", kFamilyProxy, kFormIp, kExemptNone, kListNoList},
    {"Hotlinking access!", kFamilyHotlink, kFormHotlink, kExemptNone, kListNoList},
    {"HTTP request method illegal!", kFamilyHeader, kFormIp, kExemptNone, kListNoList},
    {"HTTP header total length over limit!", kFamilyHeader, kFormIp, kExemptNone, kListNoList},
    {"The length of a HTTP header over limit!", kFamilyHeader, kFormHeaderName, kExemptNone, kListNoList},
    {"Malformed HTTP header!", kFamilyHeader, kFormIp, kExemptNone, kListNoList},
    {"URL total length over limit!", kFamilyUrl, kFormIp, kExemptPrivilegeUrl, kListPrivilegeUrl},
    {"The length of URL Non-parametric part over limit!", kFamilyUrl, kFormIp, kExemptPrivilegeUrl,
     kListPrivilegeUrl},
    {"The length of URL parametric part over limit!", kFamilyUrl, kFormIp, kExemptPrivilegeUrl, kListPrivilegeUrl},
    {"URL illegal request file type!", kFamilyUrl, kFormIp, kExemptPrivilegeUrl, kListPrivilegeUrl},
    {"Blacklist URL !", kFamilyUrl, kFormIp, kExemptNone, kListNoList},
    {"The URL is restrict by IP address!", kFamilyUrl, kFormIp, kExemptNone, kListNoList},
    {"Non-parametric part of the URL contains a banned keyword:", kFamilyUrl, kFormKeyword, kExemptKeyword,
     kListPathKeywords},
    {"Parametric part of the URL contains a banned keyword:", kFamilyUrl, kFormKeyword, kExemptKeyword,
     kListQueryKeywords},
    {"The URL is not allowed to POST/PUT requests!", kFamilyPostPut, kFormIp, kExemptNone, kListNoList},
    {"POST/PUT request contains illegal keyword:", kFamilyPostPut, kFormKeyword, kExemptKeyword,
     kListPostKeywords},
    {"COOKIE contains a banned keyword:", kFamilyCookie, kFormKeyword, kExemptKeyword, kListCookieKeywords},
    {"Abnormal HTTP status code:", kFamilyResponse, kFormStatus, kExemptNone, kListNoList},
    {"HTTP return content that contains at least one prohibited keywords:", kFamilyResponse, kFormKeyword,
     kExemptKeyword, kListResponseKeywords},
};

// Indexed by ExemptList, so row 0 is kListNoList and ListSpec also returns it for out-of-range
// values; each row is {code, slot, switch word, name id, key, max entries, max chars}, and
// AddPrivilegeUrl and AddPrivilegeIp skip a limit that is 0.
constexpr ExemptListSpec kListSpecs[] = {
    {0, 0, 0, 0, "", 0, 0},
    {3231, 17, 13, 10075, "URL\\PriviledgeURL\\PriviledgeURL_MB", 64, 127},
    {3208, 17, 13, 10076, "IP\\PriviledgeIP\\IP", 16, 31},
    {3228, 18, 0, 22042, "URL\\NonParaURL\\NonParaURLInspect_KW", 0, 0},
    {3248, 18, 0, 22043, "URL\\ParaURL\\Intercept_KW", 0, 0},
    {3234, 18, 0, 22047, "POST\\Content\\Content_KW", 0, 0},
    {3249, 18, 0, 0, "PUT\\Content\\Content_KW", 0, 0},
    {3236, 18, 0, 22049, "COOKIES\\COOKIES_KW", 0, 0},
    {3239, 18, 0, 22051, "Response\\Content\\ResponseContent_KW", 0, 0},
};

// substr clamps to s's length, so an s shorter than p compares unequal and never reads out of
// range.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Case-blind only for ASCII: bytes 'A'..'Z' are folded by adding 32, and every other byte,
// non-ASCII included, must match exactly.
bool FoldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fa = static_cast<unsigned char>(a[i]);
    const auto fb = static_cast<unsigned char>(b[i]);
    if ((fa >= 'A' && fa <= 'Z' ? fa + 32 : fa) != (fb >= 'A' && fb <= 'Z' ? fb + 32 : fb)) return false;
  }
  return true;
}

// Case-blind test that s starts with prefix; an empty prefix matches any s.
bool FoldedPrefixOf(std::string_view prefix, std::string_view s) {
  return prefix.size() <= s.size() && FoldedEqual(prefix, s.substr(0, prefix.size()));
}

// Checks position by position: a 'd' in pattern needs a decimal digit and any other pattern
// character must appear as itself; text may be shorter than pattern, so "2024-05" passes
// kStampPattern, and an empty text passes too.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
  if (text.size() > pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i]) return false;
  }
  return true;
}

// The characters of a dotted IPv4 text or a hex-and-colon IPv6 text, plus '%'; hex letters are
// accepted in both cases.
bool AddressChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
         c == '%';
}

// Reads "<address> -> <method> <host><url>" (one blank before the arrow, or
// `two_blanks`). 1 with the fields, else 0.
int ReadRequestTail(std::string_view s, bool two_blanks, BlockLineInfo* info) {
  // The address runs up to the first character that cannot be part of it, and that character must
  // begin the arrow.
  size_t n = 0;
  while (n < s.size() && AddressChar(s[n])) ++n;
  const std::string_view arrow = two_blanks ? "  -> " : " -> ";
  if (n == 0 || !StartsWith(s.substr(n), arrow)) return 0;
  const std::string_view rest = s.substr(n + arrow.size());
  const size_t blank = rest.find(' ');
  // The method must be non-empty and end at a blank; everything after that blank, including any
  // further blanks, becomes host_url.
  if (blank == 0 || blank == std::string_view::npos) return 0;
  info->client = s.substr(0, n);
  info->method = rest.substr(0, blank);
  info->host_url = rest.substr(blank + 1);
  return 1;
}

// " <extra> , IP: <tail>": the extra may hold " , IP: " itself (a query tail
// is request text), so each place is tried; a query tail is the end of the
// logged URL, which picks the place the filter wrote.
int ReadExtraForm(std::string_view detail, bool query_tail, BlockLineInfo* info) {
  constexpr std::string_view kSep = " , IP: ";
  // The first place that reads as a request tail, kept as the answer for when no place has its
  // extra at the end of the URL.
  BlockLineInfo first;
  bool have_first = false;
  // Tries each occurrence of the separator from left to right; searching from at + 1 moves past
  // the current one.
  for (size_t at = detail.find(kSep); at != std::string_view::npos; at = detail.find(kSep, at + 1)) {
    // Works on a copy, so a try that fails or is passed over leaves info as it was.
    BlockLineInfo candidate = *info;
    if (ReadRequestTail(detail.substr(at + kSep.size()), false, &candidate) != 1) continue;
    candidate.extra = detail.substr(0, at);
    const std::string_view url = candidate.host_url;
    if (!query_tail || (url.size() >= candidate.extra.size() &&
                        url.substr(url.size() - candidate.extra.size()) == candidate.extra)) {
      *info = candidate;
      return 1;
    }
    if (!have_first) {
      first = candidate;
      have_first = true;
    }
  }
  // No occurrence read as a request tail, so the call fails and info is not changed.
  if (!have_first) return 0;
  *info = first;
  return 1;
}

}  // namespace

// Maps a log kind to the request that reads its folder; any value outside the enum gives 0.
uint32_t LogFolderRequest(LogKind kind) {
  switch (kind) {
    case kLogBlock:
      return 2009;
    case kLogManagement:
      return 2010;
    case kLogError:
      return 2011;
    case kLogProduct:
      return 7801;
  }
  return 0;
}

// Adds a separator only to a non-empty text that ends in neither '\\' nor '/'; "" comes back
// unchanged.
std::string FolderWithSeparator(std::string folder) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder;
  // A Linux-form text ("/opt/x") takes '/', a Windows-form one ("C:\Logs")
  // the backslash; the server reads both forms.
  const bool linux_form = folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
  // A text with no slash, or with both kinds of separator, counts as Windows form: "Logs" becomes
  // "Logs\\", while "/opt/x" becomes "/opt/x/".
  folder += linux_form ? '/' : '\\';
  return folder;
}

// Keeps the listing order; only the management and error kinds drop names, by the case-sensitive
// "Mgmt_" prefix.
std::vector<std::string> FilesOfKind(LogKind kind, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    const bool mgmt = StartsWith(n, kMgmtPrefix);
    if ((kind == kLogManagement && !mgmt) || (kind == kLogError && mgmt)) continue;
    out.push_back(n);
  }
  return out;
}

std::string ShortByteSize(double bytes) {
  char text[64];
  // The negated comparison also catches NaN, so negative, NaN and infinite inputs all show as "0
  // bytes".
  if (!(bytes >= 0) || !std::isfinite(bytes)) bytes = 0;
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    return text;
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // Example: 1,536 bytes gives v = 1.5 and prints "1.5 KB"; 1,048,000 bytes is 1023.4 KB, so the
  // loop divides once more to 0.99945, which prints as "0.999 MB".
  double v = bytes / 1024;
  size_t u = 0;
  // 1023.6 KB rounds to "1.02e+03" at three digits: take the next unit.
  while (v >= 999.5 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  std::snprintf(text, sizeof text, "%.3g %s", v, kUnits[u]);
  return text;
}

std::string OleDateText(double ole_date) {
  // 25569 days lie between 1899-12-30 and 1970-01-01.
  const double seconds = std::round((ole_date - 25569.0) * 86400.0);
  // NaN, infinities and values beyond ±1e11 seconds are turned away before the cast to time_t; a
  // failing localtime_r or strftime also gives "".
  if (!std::isfinite(seconds) || seconds < -1e11 || seconds > 1e11) return "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char text[32];
  if (std::strftime(text, sizeof text, "%y-%m-%d %H:%M:%S", &tm) == 0) return "";
  return text;
}

// Indexed by BlockFamily; kFamilyNone, and any value at or past kFamilyCount, gives 0.
uint32_t FamilyTextId(BlockFamily family) {
  static constexpr uint32_t kIds[kFamilyCount] = {0,     13000, 35000, 14000, 22033, 15000,
                                                  16000, 17000, 18000, 19000, 20000};
  return family < kFamilyCount ? kIds[family] : 0;
}

const ExemptListSpec& ListSpec(ExemptList list) {
  // Any value past the table falls back to the empty row 0.
  return list < std::size(kListSpecs) ? kListSpecs[list] : kListSpecs[0];
}

int ParseBlockLine(std::string_view line, BlockLineInfo* info) {
  *info = BlockLineInfo{};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Needs a full 23-character stamp followed at once by a tab; the size test also ensures the tab
  // position exists before it is read.
  if (line.size() <= kStampPattern.size() || !MatchesPattern(line.substr(0, kStampPattern.size()), kStampPattern) ||
      line[kStampPattern.size()] != '\t') {
    return 0;
  }
  info->stamp = line.substr(0, kStampPattern.size());
  const std::string_view body = line.substr(kStampPattern.size() + 1);
  const ReasonSpec* spec = nullptr;
  // The first row whose text starts the body and is followed by a blank wins, so a body that
  // merely begins like a reason but goes on differently is not taken for it.
  for (const ReasonSpec& r : kReasons) {
    if (StartsWith(body, r.text) && body.size() > r.text.size() && body[r.text.size()] == ' ') {
      spec = &r;
      break;
    }
  }
  if (spec == nullptr) return 0;
  info->reason = body.substr(0, spec->text.size());
  // detail keeps its leading blank, which each form's head expects.
  const std::string_view detail = body.substr(spec->text.size());
  int ok = 0;
  switch (spec->form) {
    case kFormIp:
      // substr(5) skips the five characters of " IP: ".
      ok = StartsWith(detail, " IP: ") && ReadRequestTail(detail.substr(5), false, info);
      break;
    case kFormHotlink: {
      constexpr std::string_view kHead = " Hotlinking source: ";
      // Hotlink lines put two blanks before the arrow, so ReadRequestTail is told to expect them.
      ok = StartsWith(detail, kHead) && ReadRequestTail(detail.substr(kHead.size()), true, info);
      break;
    }
    case kFormHeaderName: {
      constexpr std::string_view kHead = " Too long member names: ";
      ok = StartsWith(detail, kHead) && ReadExtraForm(detail.substr(kHead.size()), false, info);
      break;
    }
    case kFormKeyword:
    case kFormStatus:
      // Drops the single blank; only the query-keyword reason asks ReadExtraForm to pick the place
      // whose keyword ends the URL. Status lines carry the status code as extra.
      ok = ReadExtraForm(detail.substr(1), spec->list == kListQueryKeywords, info);
      break;
  }
  // A known reason with an unreadable detail counts as no block line at all.
  if (!ok) {
    info->family = kFamilyNone;
    return 0;
  }
  info->family = spec->family;
  info->exempt = spec->exempt;
  info->list = spec->list;
  // Content keywords of a PUT body are in the PUT list.
  if (info->list == kListPostKeywords && info->method == "PUT") info->list = kListPutKeywords;
  // Only IPv4 addresses go into the privilege IP list.
  if (info->exempt == kExemptPrivilegeIp && !ParseIpv4(info->client)) {
    info->exempt = kExemptNone;
    info->list = kListNoList;
  }
  // A host_url with no '/' has no path to add to the privilege URL list.
  if (info->exempt == kExemptPrivilegeUrl && LoggedPath(info->host_url).empty()) {
    info->exempt = kExemptNone;
    info->list = kListNoList;
  }
  // An empty keyword leaves nothing to remove.
  if (info->exempt == kExemptKeyword && info->extra.empty()) {
    info->exempt = kExemptNone;
    info->list = kListNoList;
  }
  return 1;
}

// Example: "host/a/b?x=1" gives "/a/b", and "host" gives "".
std::string_view LoggedPath(std::string_view host_url) {
  const size_t slash = host_url.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = host_url.substr(slash);
  const size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  return path;
}

bool ValidTimeBound(std::string_view bound) {
  if (bound.empty()) return true;
  // Only lengths that end a stamp field are allowed: 4 ("2024"), 7, 10, 13, 16, 19 or 23; so
  // "2024-5" (length 6) fails even though its digits fit.
  constexpr size_t kFieldEnds[] = {4, 7, 10, 13, 16, 19, 23};
  return std::find(std::begin(kFieldEnds), std::end(kFieldEnds), bound.size()) != std::end(kFieldEnds) &&
         MatchesPattern(bound, kStampPattern);
}

bool LinePasses(const LineFilter& filter, bool parsed, uint8_t family, std::string_view stamp,
                std::string_view client) {
  // An empty filter passes every line, unparsed header lines included; any other filter drops
  // unparsed lines before testing fields.
  if (filter.Empty()) return true;
  if (!parsed) return false;
  if (filter.family >= 0 && family != filter.family) return false;
  if (!filter.client.empty()) {
    if (filter.client.back() == '*') {
      const std::string_view prefix(filter.client.data(), filter.client.size() - 1);
      if (!StartsWith(client, prefix)) return false;
    } else if (client != filter.client) {
      return false;
    }
  }
  // Time stamps sort as text; a bound compares on the fields it gives.
  if (!filter.from.empty() && stamp.substr(0, filter.from.size()) < filter.from) return false;
  if (!filter.to.empty() && stamp.substr(0, filter.to.size()) > filter.to) return false;
  return true;
}

namespace {

// Walks text one line at a time from offset 0 and appends one record per line; the return value is
// where indexing stopped, which is the start of an unterminated tail when last is false.
size_t IndexText(std::string_view text, uint32_t base, bool block_log, bool last, std::vector<LineRecord>* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end + 1;
    // No line break left: stop before the tail, or in the final piece take the tail as a line of
    // its own.
    if (end == std::string_view::npos) {
      if (!last) break;
      end = text.size();
      next = end;
    }
    size_t len = end - pos;
    // The CR of a CR LF ending is left out of length but stays in the text.
    if (len > 0 && text[pos + len - 1] == '\r') --len;
    LineRecord r;
    // base is the number of bytes earlier pieces already indexed, so offsets count from the start
    // of the whole text, not this piece.
    r.offset = base + static_cast<uint32_t>(pos);
    r.length = static_cast<uint32_t>(len);
    if (block_log) {
      BlockLineInfo info;
      if (ParseBlockLine(text.substr(pos, len), &info) == 1) {
        r.parsed = 1;
        r.family = info.family;
        // info.client is a view into this line, so its distance from the line's start is its place
        // within the line.
        const size_t at = static_cast<size_t>(info.client.data() - (text.data() + pos));
        // An address that does not fit the record's field widths is not stored; client_len stays 0
        // and a client filter then sees an empty address.
        if (at <= 0xFFFF && info.client.size() <= 0xFF) {
          r.client_at = static_cast<uint16_t>(at);
          r.client_len = static_cast<uint8_t>(info.client.size());
        }
      }
    }
    out->push_back(r);
    pos = next;
  }
  // pos lies just past the last line break indexed, or at text.size() in the final piece.
  return pos;
}

}  // namespace

size_t IndexLines(std::string_view text, uint32_t base, bool block_log, std::vector<LineRecord>* out) {
  return IndexText(text, base, block_log, false, out);
}

size_t IndexLastLines(std::string_view text, uint32_t base, bool block_log, std::vector<LineRecord>* out) {
  return IndexText(text, base, block_log, true, out);
}

bool RecordPasses(const LineFilter& filter, const LineRecord& record, std::string_view text) {
  if (filter.Empty()) return true;
  // Unparsed records, and records that reach past text, fail every non-empty filter.
  if (record.parsed == 0 || static_cast<size_t>(record.offset) + record.length > text.size()) return false;
  const std::string_view line = text.substr(record.offset, record.length);
  // The stamp is the line's first 23 bytes and the client is cut out at its recorded place, so no
  // line is parsed again.
  return LinePasses(filter, true, record.family, line.substr(0, kStampPattern.size()),
                    line.substr(record.client_at, record.client_len));
}

ListEdit AddPrivilegeUrl(std::vector<std::string>* entries, const std::string& url, const ExemptListSpec& spec) {
  // An empty value, or one longer than max_chars when that limit is set, is refused before
  // anything else is checked.
  if (url.empty() || (spec.max_chars != 0 && url.size() > spec.max_chars)) return kEditTooLong;
  for (const std::string& e : *entries) {
    // A non-empty entry that is a case-blind prefix of url already covers it: "/Admin" covers
    // "/admin/x". So a covered url reports kEditPresent even when the list is full.
    if (!e.empty() && FoldedPrefixOf(e, url)) return kEditPresent;
  }
  if (spec.max_entries != 0 && entries->size() >= spec.max_entries) return kEditFull;
  entries->push_back(url);
  return kEditDone;
}

ListEdit AddPrivilegeIp(std::string* text, const std::string& address, const ExemptListSpec& spec) {
  // The text is comma separated with optional blanks; the loop counts non-empty entries and looks
  // for an exact, case-sensitive match.
  if (address.empty() || (spec.max_chars != 0 && address.size() > spec.max_chars)) return kEditTooLong;
  size_t count = 0;
  size_t pos = 0;
  // Using <= visits the entry after the last comma, possibly an empty one; pos = comma + 1 then
  // goes past the end and stops the loop.
  while (pos <= text->size()) {
    size_t comma = text->find(',', pos);
    if (comma == std::string::npos) comma = text->size();
    std::string_view entry(text->data() + pos, comma - pos);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) {
      ++count;
      if (entry == address) return kEditPresent;
    }
    pos = comma + 1;
  }
  if (spec.max_entries != 0 && count >= spec.max_entries) return kEditFull;
  while (!text->empty() && text->back() == ' ') text->pop_back();
  if (!text->empty() && text->back() != ',') *text += ',';
  *text += address;
  *text += ',';
  return kEditDone;
}

ListEdit RemoveKeyword(std::vector<std::string>* entries, const std::string& keyword) {
  // Removes every entry equal to keyword, ignoring ASCII case. A stored "RegExp|x" also matches a
  // plain "x", but a keyword that carries the prefix itself must match the whole stored text.
  if (keyword.empty()) return kEditAbsent;
  const size_t before = entries->size();
  std::erase_if(*entries, [&](const std::string& e) {
    std::string_view v = e;
    if (StartsWith(v, kRegExpPrefix) && !StartsWith(keyword, kRegExpPrefix)) v.remove_prefix(kRegExpPrefix.size());
    return FoldedEqual(v, keyword);
  });
  return entries->size() < before ? kEditDone : kEditAbsent;
}

}  // namespace nb::client
