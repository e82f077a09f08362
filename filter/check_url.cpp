// Checks of the request line: the bind-IP URL list and the URL group (black
// list, privilege URL, lengths, path and query keywords, file type).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"
#include "filter/keyword_match.h"

namespace nb::filter {

using policy::AllowedFileTypePolicy;
using policy::BindIpUrlEntry;
using policy::BindIpUrlPolicy;
using policy::BlackListUrlPolicy;
using policy::kBindIpPerEntryMax;
using policy::kBindIpUrlMax;
using policy::kBlackListUrlMax;
using policy::kPriviledgeUrlMax;
using policy::kSuffixMax;
using policy::kUrlWidth;
using policy::NonParaUrlPolicy;
using policy::ParaUrlPolicy;
using policy::PriviledgeUrlPolicy;
using policy::UrlGroup;
using policy::UrlLengthPolicy;
using policy::UrlList;
using policy::UrlListEntry;
namespace {

// A context string (zero-terminated server variable) as a view; `length` is
// its stored size when known (with or without the terminator).
std::string_view ContextText(const char* s, uint32_t length) {
  if (s == nullptr) return {};
  return std::string_view(s, length != 0 ? strnlen(s, length) : std::strlen(s));
}

// Entry `i` of a URL list with 128-byte entries, or null when damaged.
const char* UrlEntry(const UrlList& list, uint32_t i) {
  const char* e = UrlListEntry(list, kUrlWidth, i);
  return e != nullptr && std::memchr(e, '\0', kUrlWidth) != nullptr ? e : nullptr;
}

int ListTooLong(RequestContext* ctx, uint32_t site_code, const char* what) {
  ReportError(site_code, kReportDebug, nullptr, what);
  return InternalErrorVerdict(ctx);
}

// ---- members of the URL group ----------------------------------------------

int CheckBlackListUrl(RequestContext* ctx, const BlackListUrlPolicy& sec) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const uint32_t count = LoadCount(sec.urls.count);
  if (count > kBlackListUrlMax) return ListTooLong(ctx, 41201, "URL\\BlackListURL count");
  if (ctx->url == nullptr) return kVerdictGoOn;
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = UrlEntry(sec.urls, i);
    if (e != nullptr && FoldedPrefix(e, ctx->url) == 1) {
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Blacklist URL !", BlockLine::kIp, nullptr));
    }
  }
  return kVerdictGoOn;
}

// kVerdictPass when the URL the host serves is a privilege URL (the rest of
// the group is skipped), kVerdictGoOn when not, kVerdictBlock on a not-ready
// or bad list. Entries are matched in the form clients send (a query may be
// part of one), on the URL as sent while its path is the one served.
int CheckPriviledgeUrl(RequestContext* ctx, const PriviledgeUrlPolicy& sec) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.enabled == 0) return kVerdictGoOn;
  const uint32_t count = LoadCount(sec.urls.count);
  if (count > kPriviledgeUrlMax) return ListTooLong(ctx, 41202, "URL\\PriviledgeURL count");
  if (count == 0) return kVerdictGoOn;
  const char* served = ServedUrl(ctx);
  if (served == nullptr) return kVerdictGoOn;
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = UrlEntry(sec.urls, i);
    if (e != nullptr && FoldedPrefix(e, served) == 1) return kVerdictPass;
  }
  return kVerdictGoOn;
}

// The request line's texts as views, measured once for the whole group.
struct UrlTexts {
  std::string_view raw;    // as sent, with the query
  std::string_view path;   // decoded, without the query
  std::string_view query;
};

// Lengths count the terminating zero, so a limit of N admits N - 1 characters.
int CheckUrlLength(RequestContext* ctx, const UrlLengthPolicy& sec, const UrlTexts& texts) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  struct Limit {
    int32_t restrict_on;
    int32_t max;
    std::string_view text;
    const char* reason;
  };
  const Limit limits[] = {
      {sec.restrict_url_length, sec.max_url_length, texts.raw, "URL total length over limit!"},
      {sec.restrict_non_para_length, sec.max_non_para_length, texts.path,
       "The length of URL Non-parametric part over limit!"},
      {sec.restrict_para_length, sec.max_para_length, texts.query, "The length of URL parametric part over limit!"},
  };
  for (const Limit& l : limits) {
    if (l.restrict_on == 0) continue;
    if (static_cast<uint64_t>(l.text.size()) + 1 > static_cast<uint32_t>(l.max)) {
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, l.reason, BlockLine::kIp, nullptr));
    }
  }
  return kVerdictGoOn;
}

int CheckPathKeywords(RequestContext* ctx, const NonParaUrlPolicy& sec, const UrlTexts& texts) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  KeywordHit hit;
  const int rc = FindKeyword(sec.keywords, &ctx->state->regex[kCacheNonParaUrl], texts.path, &hit);
  if (rc == kKeywordFailed) return InternalErrorVerdict(ctx);
  if (rc == kKeywordNone) return kVerdictGoOn;
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "Non-parametric part of the URL contains a banned keyword:",
                                   BlockLine::kKeyword, hit.text));
}

int CheckQueryKeywords(RequestContext* ctx, const ParaUrlPolicy& sec, const UrlTexts& texts) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  const int32_t flag = sec.hdr.flag;
  if (flag == 0) return kVerdictGoOn;
  const std::string_view query = texts.query;
  if (query.empty()) return kVerdictGoOn;
  if (flag != kParaWhiteMode && flag != kParaBlackMode) {
    char msg[48];
    std::snprintf(msg, sizeof msg, "URL\\ParaURL Flag %d", flag);
    ReportError(41210, kReportDebug, nullptr, msg);
    return InternalErrorVerdict(ctx);
  }
  constexpr char kReason[] = "Parametric part of the URL contains a banned keyword:";
  if (sec.intercept_kw_flag != 0) {
    KeywordHit hit;
    const int rc = FindKeyword(sec.intercept, &ctx->state->regex[kCacheIntercept], query, &hit);
    if (rc == kKeywordFailed) return InternalErrorVerdict(ctx);
    if (rc == kKeywordFound) {
      return BlockVerdict(BlockRequest(ctx, &sec.hdr, kReason, BlockLine::kKeyword, hit.text));
    }
  }
  constexpr char kSep = '\x01';
  std::string_view text = query;
  char* copy = nullptr;
  if (sec.permit_kw_flag != 0) {
    copy = static_cast<char*>(std::malloc(query.size() + 1));
    if (copy == nullptr) {
      ReportError(41211, kReportDebug, nullptr, "query copy");
      return InternalErrorVerdict(ctx);
    }
    std::memcpy(copy, query.data(), query.size());
    copy[query.size()] = '\0';
    if (EraseKeywords(sec.permit, &ctx->state->regex[kCachePermit], copy, query.size(), kSep) == kKeywordFailed) {
      std::free(copy);
      return InternalErrorVerdict(ctx);
    }
    text = std::string_view(copy, query.size());
  }
  int verdict = kVerdictGoOn;
  const size_t at = FindCharClassViolation(text, flag, sec.plc_mask, kSep);
  if (at != std::string_view::npos) {
    // The offending text from the violation on is what the log shows.
    verdict = BlockVerdict(BlockRequest(ctx, &sec.hdr, kReason, BlockLine::kKeyword, text.data() + at));
  }
  std::free(copy);
  return verdict;
}

// The extension of the path's last segment (text after its last dot), or
// null when that segment has no dot.
const char* PathExtension(std::string_view path, size_t* length) {
  const size_t slash = path.find_last_of("/\\");
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || dot < start) return nullptr;
  *length = path.size() - dot - 1;
  return path.data() + dot + 1;
}

int CheckFileType(RequestContext* ctx, const AllowedFileTypePolicy& sec, const UrlTexts& texts) {
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const uint32_t count = LoadCount(sec.count);
  if (count > kSuffixMax) return ListTooLong(ctx, 41220, "URL\\AllowedFileType count");
  size_t len = 0;
  const char* ext = PathExtension(texts.path, &len);
  if (ext == nullptr) return kVerdictGoOn;
  for (uint32_t i = 0; i < count; ++i) {
    const char* s = FixedText(sec.suffixes[i]);
    if (s != nullptr && s[0] != '\0' && std::strlen(s) == len && strncasecmp(s, ext, len) == 0) {
      return kVerdictGoOn;
    }
  }
  return BlockVerdict(BlockRequest(ctx, &sec.hdr, "URL illegal request file type!", BlockLine::kIp, nullptr));
}

bool BindEntryAdmits(const BindIpUrlEntry& e, const RequestContext* ctx) {
  for (uint32_t i = 0; i < e.addr_count; ++i) {
    if (e.addrs[i] == ctx->client_ip) return true;
  }
  for (uint32_t i = 0; i < e.pattern_count; ++i) {
    const char* p = FixedText(e.patterns[i]);
    if (p != nullptr && FoldedPrefix(p, ctx->client_ip_text) == 1) return true;
  }
  for (uint32_t i = 0; i < e.range_count; ++i) {
    if (e.ranges[i].first <= ctx->client_ip && ctx->client_ip <= e.ranges[i].last) return true;
  }
  return false;
}

}  // namespace

int CheckBindIpUrl(RequestContext* ctx) {
  const BindIpUrlPolicy& sec = ctx->policy->bind_ip_url;
  if (sec.loaded == 0) return NotReadyVerdict(ctx);
  if (sec.hdr.flag == 0) return kVerdictGoOn;
  const uint32_t count = LoadCount(sec.count);
  if (count > kBindIpUrlMax) return ListTooLong(ctx, 41230, "URL\\BindIPURL count");
  if (ctx->url == nullptr) return kVerdictGoOn;
  for (uint32_t i = 0; i < count; ++i) {
    const BindIpUrlEntry& e = sec.entries[i];
    const char* url = FixedText(e.url);
    if (url == nullptr || FoldedPrefix(url, ctx->url) != 1) continue;
    if (e.addr_count > kBindIpPerEntryMax || e.pattern_count > kBindIpPerEntryMax ||
        e.range_count > kBindIpPerEntryMax) {
      return ListTooLong(ctx, 41231, url);
    }
    if (BindEntryAdmits(e, ctx)) return kVerdictGoOn;
    return BlockVerdict(
        BlockRequest(ctx, &sec.hdr, "The URL is restrict by IP address!", BlockLine::kIp, nullptr));
  }
  return kVerdictGoOn;
}

int CheckUrlGroup(RequestContext* ctx) {
  const UrlGroup& g = ctx->policy->url;
  if (g.loaded == 0) return NotReadyVerdict(ctx);
  if (ctx->state == nullptr) {
    ReportError(41240, kReportDebug, nullptr, "no state record");
    return InternalErrorVerdict(ctx);
  }
  // The black list comes before the privilege URL so that no exemption opens
  // a forbidden path; the privilege URL comes before every limit it exempts
  // from.
  int v = CheckBlackListUrl(ctx, g.black_list_url);
  if (v == kVerdictGoOn) {
    v = CheckPriviledgeUrl(ctx, g.priviledge_url);
    if (v == kVerdictPass) return kVerdictGoOn;
  }
  if (v == kVerdictGoOn) {
    const UrlTexts texts{ContextText(ctx->raw_url, ctx->raw_url_length), ContextText(ctx->url, ctx->url_length),
                         ContextText(ctx->query, ctx->query_length)};
    v = CheckUrlLength(ctx, g.url_length, texts);
    if (v == kVerdictGoOn) v = CheckPathKeywords(ctx, g.non_para_url, texts);
    if (v == kVerdictGoOn) v = CheckQueryKeywords(ctx, g.para_url, texts);
    if (v == kVerdictGoOn) v = CheckFileType(ctx, g.allowed_file_type, texts);
  }
  // A block is recorded by the block routine; nothing more is written here,
  // so a flood of blocked requests cannot fill the disk with debug lines.
  return v == kVerdictBlock ? kVerdictBlock : kVerdictGoOn;
}

}  // namespace nb::filter
