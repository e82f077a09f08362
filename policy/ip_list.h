// Parsers of the policy tree's list syntaxes into the fixed slots of the policy
// image. Their input comes from the registry or from files that web
// applications write, so it is untrusted: every function stays inside the
// given text and never writes past the given capacities. Entries that do not
// parse are reported (to `error_log` when given, else the debug channel) and
// skipped. None of them allocates inside the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_set.h"

namespace nb {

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
// then sorted ascending; patterns (the text before "*", cut to 31 characters)
// in text order while below capacity. An address after the last separator is
// ignored; a final pattern without separator is kept. Returns the number of
// entries that did not parse (each reported with `site_code`).
uint32_t ParseIpList(std::string_view text, IpTextForm form, IpListSink* sink,
                     const char* error_log, uint32_t site_code);

// Reads an .ipl file (host path) whole into `text`. Returns 1, or 0 when the
// file is missing, unreadable, larger than kMaxIpFileSize, or shorter than
// its own size said while being read (reported with site_code .. site_code+2).
inline constexpr size_t kMaxIpFileSize = 16u * 1024 * 1024;
int ReadIpFile(const std::string& host_path, std::string* text, const char* error_log,
               uint32_t site_code);

// The strings of a multi-string value in order, up to the first empty string
// or the end of the data (an unterminated last string is taken as it is).
std::vector<std::string_view> SplitMultiString(std::span<const uint8_t> data);

// Keyword list: "RegExp|" entries (prefix removed) to the expression slots
// while fewer than 32, others to the plain slots while fewer than 64; cut to
// the slot size. Sets the counts and `load_time`.
void ParseKeywordList(std::span<const std::string_view> entries, uint32_t load_time,
                      KeywordList* out);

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

// One bound-IP URL entry ("10.0.0.1,10.1.*,10.2.0.1-10.2.0.9,|/admin/").
// Returns 1, or 0 when the entry has no "|" (reported).
int ParseBindIpUrlEntry(std::string_view entry, BindIpUrlEntry* out, const char* error_log,
                        uint32_t site_code);

// The complete HTTP response for a block page: the fixed head with the body
// length, then the body. When the whole would pass kBlockPageSize - 1
// characters, the body is cut so that head + body fit and Content-Length
// gives the length of the body actually stored. Fills `hdr->page` and
// `hdr->page_length` (characters stored).
void StoreBlockPage(std::string_view body, BlockActionHeader* hdr);

// Copies `text` into a fixed array of `size` bytes, cut to size - 1 and
// zero-terminated; the rest of the array is zeroed.
void CopyCut(std::string_view text, char* dst, size_t size);

}  // namespace nb
