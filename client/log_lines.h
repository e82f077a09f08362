// The log page's plain rules: which files of a log folder a kind lists, how
// folder texts, sizes and times are shown, and the reading of block-log lines
// (time stamp, reason, client address, request) with the viewer's filters and
// the one-entry exemption a line allows. No Qt: the viewer's worker parses
// lines with it and the tests check it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::client {

// Log kinds of the page (the radio buttons' values).
enum LogKind : int {
  kLogBlock = 0,
  kLogManagement = 1,
  kLogError = 2,
  kLogProduct = 3,  // the only kind of the product-log page
};

// The request that reads a kind's folder (read text, word 3 = the scope).
uint32_t LogFolderRequest(LogKind kind);

// `folder` with a trailing separator: the folder's own one (a backslash for
// a Windows-form text, '/' for a Linux-form one) when it has none.
std::string FolderWithSeparator(std::string folder);

// The names of a folder listing that a kind shows, in listing order:
// management logs begin with "Mgmt_", error logs are the others, block and
// product logs are all.
std::vector<std::string> FilesOfKind(LogKind kind, const std::vector<std::string>& names);

// A short byte size: "512 bytes", "1.5 KB", "977 KB", "48.2 MB" (three
// significant digits, trailing zeros dropped).
std::string ShortByteSize(double bytes);

// An OLE date (days since 1899-12-30 00:00 UTC, as the server reports a
// modify time) as local time "%y-%m-%d %H:%M:%S"; "" for a value out of range.
std::string OleDateText(double ole_date);

// ---- block-log lines --------------------------------------------------------

// Policy families of block-log reasons, in the order the viewer lists them.
enum BlockFamily : uint8_t {
  kFamilyNone = 0,  // not a block line (the file's header) or an unknown reason
  kFamilyIpAccess,
  kFamilyDynamicIp,
  kFamilyProactive,
  kFamilyProxy,
  kFamilyHotlink,
  kFamilyHeader,
  kFamilyUrl,
  kFamilyPostPut,
  kFamilyCookie,
  kFamilyResponse,
  kFamilyCount,
};

// The language-table id of a family's name (0 for kFamilyNone).
uint32_t FamilyTextId(BlockFamily family);

// What "exempt this" does for a line, when anything.
enum ExemptKind : uint8_t {
  kExemptNone = 0,
  kExemptPrivilegeUrl,  // add the request's path to the privilege URL list
  kExemptPrivilegeIp,   // add the client address to the privilege IP list
  kExemptKeyword,       // remove the matched keyword from its list
};

// The lists an exemption changes.
enum ExemptList : uint8_t {
  kListNoList = 0,
  kListPrivilegeUrl,      // URL\PriviledgeURL\PriviledgeURL_MB (3231, slot 17)
  kListPrivilegeIp,       // IP\PriviledgeIP\IP (3208, slot 17)
  kListPathKeywords,      // URL\NonParaURL\NonParaURLInspect_KW (3228, slot 18)
  kListQueryKeywords,     // URL\ParaURL\<BlackKW or WhiteKW>\Intercept_KW (3248, slot 18)
  kListPostKeywords,      // POST\Content\Content_KW (3234, slot 18)
  kListPutKeywords,       // PUT\Content\Content_KW (3249, slot 18)
  kListCookieKeywords,    // COOKIES\COOKIES_KW (3236, slot 18)
  kListResponseKeywords,  // Response\Content\ResponseContent_KW (3239, slot 18)
};

struct ExemptListSpec {
  uint32_t code;      // request code (read and written whole)
  int slot;           // buffer slot of the list
  int switch_word;    // word of the list's on/off switch, turned on with an entry (0: none)
  uint32_t name_id;   // language-table id of the list's name (0: none)
  const char* key;    // registry key and value, for the confirmation
  size_t max_entries;
  size_t max_chars;
};
const ExemptListSpec& ListSpec(ExemptList list);

// One parsed line. Views point into the line.
struct BlockLineInfo {
  std::string_view stamp;   // "2014-10-25 22:22:59.142"
  std::string_view reason;  // as in the reason table
  std::string_view extra;   // keyword, header name or status ("" in the plain forms)
  std::string_view client;  // dotted client address
  std::string_view method;
  std::string_view host_url;  // "<host><url>" as logged
  BlockFamily family = kFamilyNone;
  ExemptKind exempt = kExemptNone;
  ExemptList list = kListNoList;
};

// Reads one line (without its line break; a trailing '\r' is ignored). 1
// when it is a block line with a known reason and a complete detail, else 0
// (`*info` then has only what could be read; family kFamilyNone).
int ParseBlockLine(std::string_view line, BlockLineInfo* info);

// The request's path from a logged "<host><url>": from the first '/' up to
// the query ("" when there is no '/').
std::string_view LoggedPath(std::string_view host_url);

// ---- filters ------------------------------------------------------------------

// "YYYY-MM-DD HH:MM:SS.mmm" or any leading part of it that ends after a
// complete field ("2024-05", "2024-05-01 13"). "" is no bound.
bool ValidTimeBound(std::string_view bound);

struct LineFilter {
  std::string client;  // exact dotted address, or a prefix ending in '*' ("10.0.0.*")
  int family = -1;     // a BlockFamily, or -1 for every family
  std::string from;    // time bounds, inclusive on the fields they give
  std::string to;
  bool Empty() const { return client.empty() && family < 0 && from.empty() && to.empty(); }
};

// True when a line passes `filter`: `parsed` says whether it is a block line,
// `stamp` and `client` are its time stamp and address. A line that is no
// block line passes only the empty filter.
bool LinePasses(const LineFilter& filter, bool parsed, uint8_t family, std::string_view stamp,
                std::string_view client);

// The compact record the viewer keeps per line of a large log: its place in
// the text and what the filters need, so that a filter runs over records and
// never parses a line again. The time stamp of a block line is its first 23
// bytes.
struct LineRecord {
  uint32_t offset = 0;     // from the start of the text
  uint32_t length = 0;     // without the line break
  uint16_t client_at = 0;  // the client address, from the line's start
  uint8_t client_len = 0;  // 0: none (or too far into the line to record)
  uint8_t family = kFamilyNone;
  uint8_t parsed = 0;
};

// Splits `text` into lines (LF, CR LF) and appends their records, offsets
// shifted by `base`; block-log lines are parsed. A last line without its
// line break is left out: the number of bytes indexed is returned, so that
// the caller can keep the rest for the next piece.
size_t IndexLines(std::string_view text, uint32_t base, bool block_log, std::vector<LineRecord>* out);
// The same for the final piece: the last line counts without a line break.
size_t IndexLastLines(std::string_view text, uint32_t base, bool block_log, std::vector<LineRecord>* out);

// LinePasses for a record of `text` (the whole text the records index).
bool RecordPasses(const LineFilter& filter, const LineRecord& record, std::string_view text);

// ---- list edits of an exemption ----------------------------------------------

enum ListEdit : int {
  kEditDone = 1,      // the list was changed
  kEditPresent = 2,   // the value is already covered (add)
  kEditAbsent = 3,    // no entry to remove
  kEditFull = 4,      // no room for another entry
  kEditTooLong = 5,   // the value is longer than an entry may be
};

// Adds `url` to a privilege URL list (entries match as case-blind prefixes,
// so an entry that is a prefix of `url` already covers it).
ListEdit AddPrivilegeUrl(std::vector<std::string>* entries, const std::string& url, const ExemptListSpec& spec);
// Adds `address` to a comma-separated privilege IP text.
ListEdit AddPrivilegeIp(std::string* text, const std::string& address, const ExemptListSpec& spec);
// Removes `keyword` (plain, or an expression with or without its "RegExp|"
// prefix; ASCII case ignored) from a keyword list.
ListEdit RemoveKeyword(std::vector<std::string>* entries, const std::string& keyword);

}  // namespace nb::client
