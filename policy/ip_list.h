// Parsers of the policy tree's list syntaxes into the fixed slots of the policy
// image. Their input comes from the registry or from files that web
// applications write, so it is untrusted: every function stays inside the
// given text and never writes past the given capacities. Entries that do not
// parse are reported (to `error_log` when given, else the debug channel) and
// skipped. None of them allocates inside the image.
//
// IP and keyword lists load nothing silently: an entry that is invalid, does
// not fit its slot or finds the list full is left out and reported with the
// list's name and the entry's text (see ListReport); none is cut to fit,
// because a cut keyword or address prefix matches more than was written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_set.h"

namespace nb::policy {

// What a load left out, for a caller that hands it on (the reload answer):
// the first kMaxLoadProblems texts, each cut to kMaxLoadProblemChars, and the
// count of all. Each text is also an error record in the policy's error log.
inline constexpr size_t kMaxLoadProblems = 32;
inline constexpr size_t kMaxLoadProblemChars = 300;
struct LoadProblems {
  std::vector<std::string> texts;
  uint32_t total = 0;
  void Add(std::string_view text);
};

// Where a list parser reports an entry it leaves out: an error record
// "<list>: <why>: <entry>" in `error_log` (the debug channel when null) with
// `site_code`, and the same text in `problems` when given. At most 16 records
// per list, then one that counts the rest.
struct ListReport {
  const char* error_log = nullptr;
  uint32_t site_code = 11850;  // a caller without a site code of its own
  std::string_view list;       // the list's key\value (or file) name
  LoadProblems* problems = nullptr;
};

// Parses a dotted IPv4 address ("a.b.c.d", each part 1-3 decimal digits, 0-255)
// into host byte order. Returns 1 or 0.
int ParseIpv4(std::string_view text, uint32_t* host_order);

// Where an IP list goes: `addrs` and `patterns` give the capacities; the
// counts say how many were stored.
struct IpListSink {
  std::span<uint32_t> addrs;
  std::span<char[kIpPatternSize]> patterns;
  uint32_t addr_count = 0;
  uint32_t pattern_count = 0;
};

// Separator form of the text: a registry string (entries end in ",", a
// pattern's "*" is followed by one separator character) or an .ipl file
// (entries end in CR LF; "," is accepted too).
enum class IpTextForm { kRegistry, kFile };

// Scans an IP list. Addresses are stored in text order while below capacity,
// then sorted ascending; patterns (the text before "*": digits and dots, at
// most 15 characters, as a dotted address's prefix is) in text order while
// below capacity. A pattern's "*" may be followed by its separator.
//
// The last entry of a registry string may lack its comma: the string is
// written whole, so that entry is complete and is loaded. The last line of a
// file without its line end is not loaded (reported): the file may be caught
// while a line is appended, and "10.0.0.2" read from "10.0.0.25" would list
// another host. A final pattern ends at its "*" and is kept either way.
//
// Left out and reported: addresses that do not parse, patterns that could
// never match (empty, other characters, too long), entries past capacity.
// Returns the number of entries left out.
uint32_t ParseIpList(std::string_view text, IpTextForm form, IpListSink* sink,
                     const ListReport& report);
// The same, reporting to `error_log` with `site_code` under no list name.
inline uint32_t ParseIpList(std::string_view text, IpTextForm form, IpListSink* sink,
                            const char* error_log, uint32_t site_code) {
  return ParseIpList(text, form, sink, ListReport{error_log, site_code, {}, nullptr});
}

// Reads an .ipl file (host path) whole into `text`. Returns 1, or 0 when the
// file is missing, unreadable, larger than kMaxIpFileSize, or shorter than
// its own size said while being read (reported with site_code .. site_code+2).
inline constexpr size_t kMaxIpFileSize = 16u * 1024 * 1024;
int ReadIpFile(const std::string& host_path, std::string* text, const char* error_log,
               uint32_t site_code);

// The strings of a multi-string value in order, up to the first empty string
// or the end of the data (an unterminated last string is taken as it is).
std::vector<std::string_view> SplitMultiString(std::span<const uint8_t> data);

// Why a keyword-list entry cannot be loaded as written, or "" when it can: a
// plain keyword longer than 15 characters, a "RegExp|" expression longer than
// 63, or one the keyword engine does not compile (policy/keyword_expr.h).
std::string KeywordEntryFault(std::string_view entry);

// Keyword list: "RegExp|" entries (prefix removed) to the expression slots
// while fewer than 32, others to the plain slots while fewer than 64, in list
// order. Entries with a KeywordEntryFault and entries past the capacities are
// left out and reported. Sets the counts and `load_time`; returns the number
// of entries left out.
uint32_t ParseKeywordList(std::span<const std::string_view> entries, uint32_t load_time,
                          KeywordList* out, const ListReport& report = {});

// URL list: each entry cut to `width` - 1 characters while fewer than
// `max_count` are stored (max_count is also bounded by the area).
void ParseUrlList(std::span<const std::string_view> entries, uint32_t width,
                  uint32_t max_count, UrlList* out);

// Count-and-URL list ("256|/"). With `bandwidth` the number is kilobytes,
// stored as bytes and raised to at least 4096. Entries whose number does not
// parse (or that have no "|") are reported and skipped. Returns the number of
// skipped entries.
uint32_t ParseCountUrlList(std::span<const std::string_view> entries, uint32_t max_count,
                           bool bandwidth, uint32_t load_time, CountUrlList* out,
                           const char* error_log, uint32_t site_code);

// Items each followed by `sep` ("htm|html|", "GET,POST,"); a last item without
// the separator is taken too; empty items are skipped. Items are returned as
// views into `text`.
std::vector<std::string_view> SplitTerminatedList(std::string_view text, char sep);

// Copies items into fixed slots of `slot_size` bytes (cut to slot_size - 1),
// at most `max_count`. Returns the number stored.
uint32_t CopyToSlots(std::span<const std::string_view> items, char* slots, uint32_t slot_size,
                     uint32_t max_count);

// One bound-IP URL entry ("10.0.0.1,10.1.*,10.2.0.1-10.2.0.9,|/admin/"),
// read as an IP list of the registry form (the last item may lack its comma)
// with ranges: items that do not parse, patterns that could never match and
// items past 8 of a kind are left out and reported. Returns 1, or 0 when the
// entry has no "|" (reported).
int ParseBindIpUrlEntry(std::string_view entry, BindIpUrlEntry* out, const ListReport& report);
// The same, reporting to `error_log` with `site_code` under no list name.
inline int ParseBindIpUrlEntry(std::string_view entry, BindIpUrlEntry* out,
                               const char* error_log, uint32_t site_code) {
  return ParseBindIpUrlEntry(entry, out, ListReport{error_log, site_code, {}, nullptr});
}

// The complete HTTP response for a block page: the fixed head with the body
// length, then the body. When the whole would pass kBlockPageSize - 1
// characters, the body is cut so that head + body fit and Content-Length
// gives the length of the body actually stored. Fills `hdr->page` and
// `hdr->page_length` (characters stored).
void StoreBlockPage(std::string_view body, BlockActionHeader* hdr);

// Copies `text` into a fixed array of `size` bytes, cut to size - 1 and
// zero-terminated; the rest of the array is zeroed.
void CopyCut(std::string_view text, char* dst, size_t size);

}  // namespace nb::policy
