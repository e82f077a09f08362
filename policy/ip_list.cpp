/*
 * Parses the policy tree's list texts into fixed-size slots (IP lists, keyword lists, URL and
 * count-and-URL lists, bound-IP entries) and builds the stored block response. The IP, keyword and
 * bound-IP parsers share Reporter, which writes each left-out entry as an error record and, when
 * given, into a LoadProblems, with a cap per list. ParseIpList splits the text at its separators
 * and feeds each entry to IpScan, which checks capacity before every store into its IpListSink.
 * Fixed slots are filled through CopyCut, which zero-fills the rest of each slot. ReadIpFile
 * supplies the text of .ipl files that ParseIpList then scans.
 */
#include "policy/ip_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/unique_fd.h"
#include "policy/keyword_expr.h"

namespace nb::policy {
namespace {

// A list of many bad entries must not turn into as many error records.
constexpr uint32_t kMaxReportsPerList = 16;

// Entries that start with this prefix are expressions; the prefix is removed before an expression
// is checked or stored.
constexpr std::string_view kKeywordExprPrefix = "RegExp|";

// Strips only spaces and tabs. CR and LF stay, which is why the file scanner consumes them as
// separators before an entry reaches here.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Used for file-level faults outside a list: one record, with the entry cut to 200 characters, no
// cap and no LoadProblems.
void Report(uint32_t site_code, const char* error_log, std::string_view what,
            std::string_view entry) {
  std::string extra(what);
  extra.append(entry.substr(0, 200));
  ReportError(site_code, error_log != nullptr ? kReportFileRecord : kReportDebug, error_log,
              extra.c_str());
}

// At most 9 digits; -1 for anything else. An empty number is no number.
int32_t ParseCount(std::string_view s) {
  // Nine digits keep v below 10^9, so the int32_t cannot overflow; "0" parses to 0.
  if (s.empty() || s.size() > 9) return -1;
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reports the entries one list leaves out: the first kMaxReportsPerList as
// their own records, then one record that counts the rest.
struct Reporter {
  // Held by reference, so the ListReport must outlive the Reporter.
  const ListReport& r;
  uint32_t count = 0;

  // count grows for every entry, also past the cap, so Finish can tell how many were not written.
  // With 20 bad entries the first 16 become records and Finish writes "4 more entries left out".
  void Entry(std::string_view why, std::string_view entry) {
    if (count++ >= kMaxReportsPerList) return;
    std::string text(r.list.empty() ? std::string_view("list") : r.list);
    text += ": ";
    text += why;
    text += ": ";
    text += entry.substr(0, 200);
    Emit(text);
  }
  void Finish() {
    if (count <= kMaxReportsPerList) return;
    std::string text(r.list.empty() ? std::string_view("list") : r.list);
    text += ": " + std::to_string(count - kMaxReportsPerList) + " more entries left out";
    Emit(text);
  }
  void Emit(const std::string& text) {
    ReportError(r.site_code, r.error_log != nullptr ? kReportFileRecord : kReportDebug,
                r.error_log, text.c_str());
    if (r.problems != nullptr) r.problems->Add(text);
  }
};

// A pattern is a prefix of a dotted address: anything else never matches.
bool PatternCanMatch(std::string_view p) {
  if (p.empty() || p.size() > 15) return false;
  return std::all_of(p.begin(), p.end(), [](char ch) { return ch == '.' || (ch >= '0' && ch <= '9'); });
}

struct IpScan {
  IpListSink* sink;
  Reporter rep;

  // Empty items, such as the one between ",,", are skipped without a report.
  void Address(std::string_view entry) {
    entry = Trim(entry);
    if (entry.empty()) return;
    uint32_t a = 0;
    if (!ParseIpv4(entry, &a)) {
      rep.Entry("bad IP address, not loaded", entry);
    } else if (sink->addr_count >= sink->addrs.size()) {
      rep.Entry("list full (" + std::to_string(sink->addrs.size()) + " addresses), not loaded",
                entry);
    } else {
      sink->addrs[sink->addr_count++] = a;
    }
  }
  void Pattern(std::string_view entry) {
    entry = Trim(entry);
    if (!PatternCanMatch(entry)) {
      rep.Entry("pattern that no address can match, not loaded", std::string(entry) + "*");
    } else if (sink->pattern_count >= sink->patterns.size()) {
      rep.Entry("list full (" + std::to_string(sink->patterns.size()) + " patterns), not loaded",
                std::string(entry) + "*");
    } else {
      CopyCut(entry, sink->patterns[sink->pattern_count++], kIpPatternSize);
    }
  }
};

}  // namespace

// A zero size writes nothing; otherwise the slot always ends in at least one zero byte.
void CopyCut(std::string_view text, char* dst, size_t size) {
  if (size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  std::memset(dst + n, 0, size - n);
}

int ParseIpv4(std::string_view text, uint32_t* host_order) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    uint32_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return 0;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
  }
  if (i != text.size()) return 0;
  *host_order = value;
  return 1;
}

// total counts every text even after texts is full, so a caller can tell how many were dropped.
void LoadProblems::Add(std::string_view text) {
  ++total;
  if (texts.size() < kMaxLoadProblems) texts.emplace_back(text.substr(0, kMaxLoadProblemChars));
}

uint32_t ParseIpList(std::string_view text, IpTextForm form, IpListSink* sink,
                     const ListReport& report) {
  IpScan scan{sink, Reporter{report}};
  const bool file = form == IpTextForm::kFile;
  const size_t n = text.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ',' || (file && (c == '\r' || c == '\n'))) {
      scan.Address(text.substr(start, i - start));
      ++i;
      // In a file a run of CR and LF is one separator, so blank lines add no entries.
      if (file) {
        while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
      }
      start = i;
    } else if (c == '*') {
      scan.Pattern(text.substr(start, i - start));
      ++i;  // the '*'
      // Its separator, when there is one; whatever else follows is the next
      // entry, not a character to swallow.
      if (i < n && text[i] == ',') ++i;
      if (file) {
        // Only one CR and then one LF are taken, so a blank line after a pattern line is left to
        // the next pass, where it reaches Address as an empty item and is ignored.
        if (i < n && text[i] == '\r') ++i;
        if (i < n && text[i] == '\n') ++i;
      }
      start = i;
    } else {
      ++i;
    }
  }
  // Whatever follows the last separator. A trailing pattern never lands here, because its '*' has
  // already ended it.
  const std::string_view last = Trim(text.substr(std::min(start, n)));
  if (!last.empty()) {
    if (file) {
      scan.rep.Entry("last line without its line end (may be still being written), not loaded",
                     last);
    } else {
      scan.Address(last);
    }
  }
  scan.rep.Finish();
  // Only the stored part of addrs is sorted; slots past addr_count stay as they were.
  std::sort(sink->addrs.begin(), sink->addrs.begin() + sink->addr_count);
  // Counts every entry left out, including those past the report cap.
  return scan.rep.count;
}

int ReadIpFile(const std::string& host_path, std::string* text, const char* error_log,
               uint32_t site_code) {
  text->clear();
  // UniqueFd closes the descriptor on every return path.
  UniqueFd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Report(site_code, error_log, "cannot open IP file: ", host_path);
    return 0;
  }
  struct stat st {};
  // The size is checked before the buffer is resized to it, so the allocation stays within
  // kMaxIpFileSize. Directories and devices are refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxIpFileSize) {
    Report(site_code + 1, error_log, "IP file not a regular file or too large: ", host_path);
    return 0;
  }
  const size_t want = static_cast<size_t>(st.st_size);
  text->resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::read(fd.get(), text->data() + got, want - got);
    // EINTR is retried; a zero read (end of file) before want bytes ends the loop and is caught
    // below.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != want) {
    // The file shrank under us: its content is not the list anybody wrote.
    text->clear();
    Report(site_code + 2, error_log, "IP file truncated while reading: ", host_path);
    return 0;
  }
  return 1;
}

// Trace: the bytes "a\0bc\0\0x" give {"a","bc"}; the empty string stops the scan, so "x" is never
// seen.
std::vector<std::string_view> SplitMultiString(std::span<const uint8_t> data) {
  std::vector<std::string_view> out;
  const char* p = reinterpret_cast<const char*>(data.data());
  size_t i = 0;
  const size_t n = data.size();
  while (i < n) {
    size_t j = i;
    while (j < n && p[j] != '\0') ++j;
    if (j == i) break;  // empty string ends the list
    out.emplace_back(p + i, j - i);
    i = j + 1;
  }
  return out;
}

// The length limits equal the slot sizes minus the terminator, so an entry that passes is never
// cut by CopyCut later.
std::string KeywordEntryFault(std::string_view entry) {
  if (entry.substr(0, kKeywordExprPrefix.size()) == kKeywordExprPrefix) {
    const std::string_view expr = entry.substr(kKeywordExprPrefix.size());
    if (expr.size() >= kKeywordExprSize) {
      return "expression longer than " + std::to_string(kKeywordExprSize - 1) + " characters";
    }
    std::string why;
    if (!CheckKeywordExpr(expr, &why)) return "expression does not compile (" + why + ")";
    return {};
  }
  if (entry.size() >= kKeywordPlainSize) {
    return "keyword longer than " + std::to_string(kKeywordPlainSize - 1) + " characters";
  }
  return {};
}

uint32_t ParseKeywordList(std::span<const std::string_view> entries, uint32_t load_time,
                          KeywordList* out, const ListReport& report) {
  Reporter rep{report};
  // The counts are reset, so a reload replaces the list rather than appending. load_time is set
  // even when every entry was left out.
  out->plain_count = 0;
  out->expr_count = 0;
  for (std::string_view e : entries) {
    const std::string fault = KeywordEntryFault(e);
    if (!fault.empty()) {
      rep.Entry(fault + ", not loaded", e);
    } else if (e.substr(0, kKeywordExprPrefix.size()) == kKeywordExprPrefix) {
      if (out->expr_count < kKeywordExprMax) {
        CopyCut(e.substr(kKeywordExprPrefix.size()), out->expr[out->expr_count++],
                kKeywordExprSize);
      } else {
        rep.Entry("list full (" + std::to_string(kKeywordExprMax) + " expressions), not loaded", e);
      }
    } else if (out->plain_count < kKeywordPlainMax) {
      CopyCut(e, out->plain[out->plain_count++], kKeywordPlainSize);
    } else {
      rep.Entry("list full (" + std::to_string(kKeywordPlainMax) + " keywords), not loaded", e);
    }
  }
  rep.Finish();
  out->load_time = load_time;
  return rep.count;
}

void ParseUrlList(std::span<const std::string_view> entries, uint32_t width, uint32_t max_count,
                  UrlList* out) {
  out->count = 0;
  // A zero width would divide by zero in the area bound below, so the list is left empty.
  if (width == 0) return;
  // Entries are width-byte slots in one shared area, so the area also bounds the count.
  max_count = std::min(max_count, kUrlListAreaSize / width);
  for (std::string_view e : entries) {
    // Entries past capacity are dropped without a report.
    if (out->count >= max_count) break;
    CopyCut(e, UrlListEntry(*out, width, out->count), width);
    ++out->count;
  }
}

uint32_t ParseCountUrlList(std::span<const std::string_view> entries, uint32_t max_count,
                           bool bandwidth, uint32_t load_time, CountUrlList* out,
                           const char* error_log, uint32_t site_code) {
  out->count = 0;
  max_count = std::min(max_count, kCountUrlMax);
  uint32_t bad = 0;
  for (std::string_view e : entries) {
    // Once the list is full, the remaining entries are not examined, bad ones included.
    if (out->count >= max_count) break;
    const size_t bar = e.find('|');
    // Only the text before the first '|' is the count; a missing '|' or a non-numeric count gives
    // -1.
    const int32_t number = bar == std::string_view::npos ? -1 : ParseCount(e.substr(0, bar));
    if (number < 0) {
      // bad counts every skipped entry; only the first kMaxReportsPerList of them are recorded.
      if (bad++ < kMaxReportsPerList) Report(site_code, error_log, "bad count in entry: ", e);
      continue;
    }
    CountUrlEntry& slot = out->entries[out->count++];
    if (bandwidth) {
      // Nine digits of kilobytes overflow 32 bits as bytes: saturate.
      const int64_t bytes = static_cast<int64_t>(number) * 1024;
      slot.number = static_cast<int32_t>(std::clamp<int64_t>(bytes, 4096, INT32_MAX));
    } else {
      slot.number = number;
    }
    // Everything after the first '|' is the URL, so any later '|' is part of it.
    CopyCut(e.substr(bar + 1), slot.url, kUrlWidth);
  }
  out->load_time = load_time;
  return bad;
}

// Example: "htm|html|" gives {"htm","html"} and "a||b" gives {"a","b"}. Setting start past the end
// of the text ends the loop.
std::vector<std::string_view> SplitTerminatedList(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = Trim(text.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

uint32_t CopyToSlots(std::span<const std::string_view> items, char* slots, uint32_t slot_size,
                     uint32_t max_count) {
  uint32_t n = 0;
  for (std::string_view item : items) {
    if (n >= max_count) break;
    // Slot n begins at n * slot_size; the size_t cast keeps that offset from wrapping in 32 bits.
    CopyCut(item, slots + static_cast<size_t>(n) * slot_size, slot_size);
    ++n;
  }
  return n;
}

int ParseBindIpUrlEntry(std::string_view entry, BindIpUrlEntry* out, const ListReport& report) {
  // Zeroing first means an entry without '|' leaves an empty record with zero counts.
  std::memset(out, 0, sizeof *out);
  Reporter rep{report};
  const size_t bar = entry.find('|');
  if (bar == std::string_view::npos) {
    rep.Entry("entry without '|', not loaded", entry);
    return 0;
  }
  // The URL is stored before the IP part is scanned, and 1 is returned even when every IP item is
  // left out.
  CopyCut(entry.substr(bar + 1), out->url, kUrlWidth);
  const std::string_view ips = entry.substr(0, bar);
  const std::string full = " (" + std::to_string(kBindIpPerEntryMax) + " per entry), not loaded";
  auto item_done = [&](std::string_view item) {
    item = Trim(item);
    if (item.empty()) return;
    const size_t dash = item.find('-');
    if (dash != std::string_view::npos) {
      IpRange r{};
      if (!ParseIpv4(Trim(item.substr(0, dash)), &r.first) ||
          !ParseIpv4(Trim(item.substr(dash + 1)), &r.last) || r.first > r.last) {
        rep.Entry("bad bound IP range, not loaded", item);
      } else if (out->range_count >= kBindIpPerEntryMax) {
        rep.Entry("ranges full" + full, item);
      } else {
        out->ranges[out->range_count++] = r;
      }
      return;
    }
    uint32_t a = 0;
    if (!ParseIpv4(item, &a)) {
      rep.Entry("bad bound IP, not loaded", item);
    } else if (out->addr_count >= kBindIpPerEntryMax) {
      rep.Entry("addresses full" + full, item);
    } else {
      out->addrs[out->addr_count++] = a;
    }
  };
  size_t start = 0;
  size_t i = 0;
  while (i < ips.size()) {
    const char c = ips[i];
    // This is the same pattern rule as ParseIpList: the '*' ends the pattern and one following
    // comma is swallowed.
    if (c == '*') {
      const std::string_view pat = Trim(ips.substr(start, i - start));
      if (!PatternCanMatch(pat)) {
        rep.Entry("pattern that no address can match, not loaded", std::string(pat) + "*");
      } else if (out->pattern_count >= kBindIpPerEntryMax) {
        rep.Entry("patterns full" + full, std::string(pat) + "*");
      } else {
        CopyCut(pat, out->patterns[out->pattern_count++], kIpPatternSize);
      }
      ++i;  // the '*'
      if (i < ips.size() && ips[i] == ',') ++i;
      start = i;
    } else if (c == ',') {
      item_done(ips.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  // The value is written whole: an item without its comma is complete.
  item_done(ips.substr(std::min(start, ips.size())));
  rep.Finish();
  // Only the stored addresses are sorted.
  std::sort(out->addrs, out->addrs + out->addr_count);
  return 1;
}

void StoreBlockPage(std::string_view body, BlockActionHeader* hdr) {
  // One byte is kept back for the zero terminator that the memset leaves.
  constexpr size_t kMaxStored = kBlockPageSize - 1;
  char head[96];
  // The fixed head is 62 characters plus the digits of the length, so a 1000-byte body gets a
  // 66-byte head.
  auto format_head = [&head](size_t n) {
    const int len = std::snprintf(
        head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n",
        static_cast<int>(n));
    return len < 0 ? size_t{0} : static_cast<size_t>(len);
  };
  // The head grows with the digits of the body length, so take the longest
  // body whose complete response still fits; head + n grows with n.
  size_t body_len = std::min(body.size(), kMaxStored);
  while (body_len > 0 && format_head(body_len) + body_len > kMaxStored) --body_len;
  // Needed when body_len is 0, where the loop condition stops before anything is formatted.
  const size_t head_len = format_head(body_len);
  // The whole buffer is zeroed, so the stored response is followed by zeros.
  std::memset(hdr->page, 0, sizeof hdr->page);
  std::memcpy(hdr->page, head, head_len);
  std::memcpy(hdr->page + head_len, body.data(), body_len);
  // Counts head and body only, not the zeros after them.
  hdr->page_length = static_cast<int32_t>(head_len + body_len);
}

}  // namespace nb::policy
