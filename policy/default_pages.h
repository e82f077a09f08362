// The default block pages of the policy tree: one `Sendinfo` page per
// sub-policy that answers a blocked request, and the three pages of `IISDATA`
// that the filter sends while it is not ready, while it blocks everything and
// after an internal error. Pages are UTF-8 HTML without a terminating zero
// that declare their charset (the two privilege answers are bare ASCII
// fragments); the English pages are pure ASCII.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nb::policy {

// Which default page a table record installs. kPageNone = the value has no page.
enum PageId : uint8_t {
  kPageNone = 0,
  kPageProxyBrowse,
  kPageIpAccessControl,
  kPageDynamicPrivilegeFull,
  kPageDynamicPrivilegeAdd,
  kPageDynamicPrivilegeDel,
  kPageProactiveIp,
  kPageProactiveUrl,
  kPageHotlink,
  kPageHttp,
  kPageUrlLength,
  kPageAllowedFileType,
  kPageNonParaUrl,
  kPageParaUrl,
  kPageBlackListUrl,
  kPageBindIpUrl,
  kPagePostContent,
  kPagePutContent,
  kPagePostUrl,
  kPagePutUrl,
  kPageCookies,
  kPageResponseStatus,
  kPageResponseContent,
  kPageIisNotReady,
  kPageIisBlockAll,
  kPageIisInternalError,
  kPageAttackDetection,
  kPageCount
};

// How a page is laid out.
enum PageStyle : uint8_t {
  kPageStyleBlock,     // full English block page, no solution lines
  kPageStyleUrlBlock,  // full English block page with the two solution lines
  kPageStyleIisData,   // full English page of the filter's own state, not a logged block
  kPageStyleFixed,     // the page is `fixed_text` byte for byte (UTF-8)
};

struct PageSpec {
  PageId id;
  PageStyle style;
  std::string_view key;         // sub-policy key (or IISDATA value name) the page belongs to
  std::string_view reason;      // reason line text, empty for fixed pages
  std::string_view location;    // client menu path, empty = no "Policy Location:" line
  std::string_view fixed_text;  // kPageStyleFixed only: the stored bytes
};

// The fixed head of every complete block response; %d is the page length.
inline constexpr std::string_view kBlockResponseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n";
// Largest complete response (head + page) the policy set stores.
inline constexpr size_t kMaxBlockResponse = 2047;

// Every page spec, in PageId order (index i holds id i + 1).
std::span<const PageSpec> DefaultPageSpecs();

// The bytes of a default page (static storage, valid for the process's life);
// empty for kPageNone or an unknown id.
std::string_view DefaultPage(PageId id);

// Length of the complete response that carries a page of `page_len` bytes:
// the head with the decimal length in place of %d, plus the page.
size_t BlockResponseLength(size_t page_len);

}  // namespace nb::policy
