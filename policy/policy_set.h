// The binary policy image that the management service writes into the shared
// policy section and the request filter reads in place, without locks, on
// every request. Every record here is fixed-layout: 32-bit little-endian
// integers and fixed character arrays only, no pointers, no bool, no implicit
// padding. Offsets are pinned below; docs/policy-image.md is the byte map.
//
// Conventions of the image:
//  - strings are 8-bit, zero-terminated and cut to fit their array;
//  - every area is zeroed before it is filled, so unused slots are zero;
//  - times (load time, check time, last clean) are milliseconds since system
//    start, truncated to 32 bits;
//  - each sub-record starts with its own `loaded` word: 1 when the sub-policy
//    loaded (also when its Flag is 0), 0 otherwise;
//  - a list count of kListBeingReplaced tells a reader that the list is being
//    republished and must not be searched;
//  - the set's last word is its generation (see PolicySet::generation).
// Readers must check every count against its capacity before indexing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nb::policy {

// ---- capacities -------------------------------------------------------------

inline constexpr uint32_t kPolicySetSize = 519592;      // size of the set (the addendum follows it)
inline constexpr uint32_t kPolicyRecordSize = 259772;
inline constexpr uint32_t kPolicyKeyNameSize = 32;      // "Global" or a site number
inline constexpr uint32_t kLogPathSize = 260;
inline constexpr uint32_t kBlockPageSize = 2048;        // complete response, 2047 chars + zero
inline constexpr uint32_t kDefaultLogSizeBytes = 2097152;  // a size value of 0 means 2 MB

inline constexpr uint32_t kKeywordPlainMax = 64;
inline constexpr uint32_t kKeywordPlainSize = 16;       // 15 characters + zero
inline constexpr uint32_t kKeywordExprMax = 32;
inline constexpr uint32_t kKeywordExprSize = 64;        // 63 characters + zero

inline constexpr uint32_t kUrlListAreaSize = 8196;      // entries of a per-use width
inline constexpr uint32_t kUrlWidth = 128;              // URL entries: 127 characters + zero
inline constexpr uint32_t kFriendSiteWidth = 64;        // friend-site entries

inline constexpr uint32_t kCountUrlMax = 64;
inline constexpr uint32_t kIpPatternSize = 32;          // pattern text: 31 characters + zero
inline constexpr uint32_t kIpPatternListAddrMax = 16;
inline constexpr uint32_t kIpPatternListPatMax = 16;
inline constexpr uint32_t kIpAccessAddrMax = 20480;
inline constexpr uint32_t kIpAccessPatMax = 256;

inline constexpr uint32_t kSuffixMax = 64;
inline constexpr uint32_t kSuffixSize = 16;
inline constexpr uint32_t kRequestMethodMax = 32;
inline constexpr uint32_t kRequestMethodSize = 16;
inline constexpr uint32_t kUserHeaderMax = 16;
inline constexpr uint32_t kUserHeaderNameSize = 32;
inline constexpr uint32_t kResponseHeaderCount = 10;
inline constexpr uint32_t kResponseHeaderSize = 32;
inline constexpr uint32_t kStatusCodeMax = 16;
inline constexpr uint32_t kBindIpUrlMax = 16;
inline constexpr uint32_t kBindIpPerEntryMax = 8;       // addresses, ranges and patterns each
inline constexpr uint32_t kGeneralHeaderCount = 9;
inline constexpr uint32_t kRequestHeaderCount = 19;
inline constexpr uint32_t kEntityHeaderCount = 10;

// Per-use limits of the generic lists.
inline constexpr uint32_t kBlackListUrlMax = 16;
inline constexpr uint32_t kPriviledgeUrlMax = 64;
inline constexpr uint32_t kMethodUrlMax = 64;           // POST\URL, PUT\URL, POST\PrivilegeURL
inline constexpr uint32_t kHotlinkUrlMax = 16;
inline constexpr uint32_t kFriendSiteMax = 32;
inline constexpr uint32_t kBandwidthUrlMax = 16;
inline constexpr uint32_t kBandwidthExceptionUrlMax = 16;
inline constexpr uint32_t kPriviledgeIpAddrMax = 16;
inline constexpr uint32_t kPriviledgeIpPatMax = 8;

inline constexpr uint32_t kListBeingReplaced = 0xFFFFFFFFu;
inline constexpr uint32_t kCleanNever = 0xFFFFFFFFu;    // clean interval: never empty the list
inline constexpr uint32_t kResponseHeaderDelete = 0xFFFFFFFFu;  // first word of a "remove" slot

// Header names whose length limits the HTTP sub-records hold, in slot order.
inline constexpr const char* kGeneralHeaderNames[kGeneralHeaderCount] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Trailer",
    "Transfer-Encoding", "Upgrade", "Via", "Warning"};
inline constexpr const char* kRequestHeaderNames[kRequestHeaderCount] = {
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization",
    "Expect", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match",
    "If-Range", "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization", "Range",
    "Referer", "TE", "User-Agent"};
inline constexpr const char* kEntityHeaderNames[kEntityHeaderCount] = {
    "Allow", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location",
    "Content-MD5", "Content-Range", "Content-Type", "Expires", "Last-Modified"};
inline constexpr const char* kResponseHeaderNames[kResponseHeaderCount] = {
    "Accept-Ranges:", "Age:", "ETag:", "Location:", "Proxy-Authenticate:",
    "Retry-After:", "Server:", "Vary:", "WWW-Authenticate:", "X-Powered-By:"};

// ---- building blocks --------------------------------------------------------

// BlockActionHeader::action: what a block does.
inline constexpr int32_t kActionDrop = 0;     // no answer: the connection is dropped
inline constexpr int32_t kActionPage = 1;     // answer with `page`
inline constexpr int32_t kActionLogOnly = 2;  // the request goes on (logged when enable_log is 1)
// Response\Content: the keywords are blanked out of the data and the response
// goes on; elsewhere the same as kActionLogOnly.
inline constexpr int32_t kActionReplace = 3;

// BlockActionHeader::keep_connection, with kActionPage. Any other value: no
// page, the connection is dropped.
inline constexpr int32_t kKeepConnectionNo = 0;   // the page at once, then the connection closes
// The server's own answer is swallowed and the page goes out in its place at
// the end of the request, on a connection that stays open (an extension
// request answers at once either way).
inline constexpr int32_t kKeepConnectionYes = 1;

// What a blocking sub-policy does on a block. `page` is the complete HTTP
// response (fixed head + the Sendinfo page), zero-terminated, at most 2047
// characters; `page_length` is the number of characters stored in `page`
// (never more), so a reader can send exactly `page_length` bytes.
struct BlockActionHeader {
  int32_t flag;             // 0 = off, 1-4 = on (mode in the few keys that have modes)
  int32_t enable_log;       // 1 = blocks go to the block log
  int32_t action;           // 0 drop, 1 page, 2/3 log only
  int32_t keep_connection;  // with action 1: 1 = keep the connection open
  int32_t page_length;      // characters of `page` before its terminator
  char page[kBlockPageSize];
};

struct FlagLog {
  int32_t flag;
  int32_t enable_log;
};

// Keywords in registry order: plain ones and "RegExp|" expressions (prefix removed).
struct KeywordList {
  uint32_t plain_count;
  char plain[kKeywordPlainMax][kKeywordPlainSize];
  uint32_t zero0;
  uint32_t load_time;       // ms since system start when parsed
  uint32_t expr_count;
  char expr[kKeywordExprMax][kKeywordExprSize];
  uint32_t reserved_tail;
};

// Fixed-width entries in one area; the width (kUrlWidth or kFriendSiteWidth)
// and the maximum count are fixed per use. Use UrlListEntry() to address one.
struct UrlList {
  uint32_t count;
  char area[kUrlListAreaSize];
};

struct CountUrlEntry {
  int32_t number;           // hits per second, or bytes per second for bandwidth
  char url[kUrlWidth];
};

struct CountUrlList {
  uint32_t count;
  uint32_t load_time;
  CountUrlEntry entries[kCountUrlMax];
  uint32_t reserved_tail;
};

// Addresses are IPv4 in host byte order, sorted ascending; a pattern is the
// text before the '*' of its entry.
struct IpPatternList {
  uint32_t addr_count;
  uint32_t addrs[kIpPatternListAddrMax];
  uint32_t zero0;
  uint32_t pattern_count;
  char patterns[kIpPatternListPatMax][kIpPatternSize];
  uint32_t reserved_tail;
};

struct IpAccessList {
  uint32_t addr_count;
  uint32_t addrs[kIpAccessAddrMax];
  uint32_t zero0;
  uint32_t pattern_count;
  char patterns[kIpAccessPatMax][kIpPatternSize];
  uint32_t reserved_tail;
};

// ---- sub-records ------------------------------------------------------------

struct ProxyBrowsePolicy {
  int32_t loaded;
  BlockActionHeader hdr;
};

// IpAccessControlPolicy::mode (the section's `Policy`): where the list comes
// from and what it means.
inline constexpr int32_t kIpAccessBlackList = 0;      // addresses in `IP`, refused
inline constexpr int32_t kIpAccessBlackListFile = 1;  // addresses in `IPFile`, refused
inline constexpr int32_t kIpAccessWhiteList = 2;      // addresses in `IP`, the only ones admitted
inline constexpr int32_t kIpAccessWhiteListFile = 3;  // addresses in `IPFile`, the only ones admitted
// DynamicWhiteIP\IPFile, re-read and emptied on a schedule; other clients may
// use AllowedURL and are shown Redirect instead of anything else.
inline constexpr int32_t kIpAccessDynamicWhite = 4;
inline constexpr int32_t kIpAccessModeLast = kIpAccessDynamicWhite;

struct IpAccessControlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  int32_t mode;                 // `Policy` 0-4: 0/1 black list, 2/3 white list, 4 dynamic white
  uint32_t check_time;          // stamped by the refresh thread, ms since start
  uint32_t last_clean_time;     // ms since start
  uint32_t file_stamp;          // low half of last-write time + size; 0 = not read yet
  uint32_t clean_interval_ms;   // kCleanNever = never
  uint32_t reload_interval_ms;
  int32_t dynamic_keep_connection;
  char ip_file[kUrlWidth];      // the list file (IPFile, or the dynamic list's IPFile in mode 4)
  char allowed_url[kUrlWidth];
  int32_t redirect_length;
  char redirect[kUrlWidth];
  IpAccessList list;
};

struct PriviledgeIpPolicy {
  int32_t loaded;
  int32_t flag;
  IpPatternList list;           // 16 addresses, 8 patterns used
};

struct DynamicPriviledgeIpPolicy {
  int32_t loaded;
  BlockActionHeader hdr;        // used when the list is full
  uint32_t load_time;           // a new stamp empties the filter's list
  int32_t max_allowed_ip;       // at most 20000
  int32_t time_limit_ms;
  int32_t compare_mode;
  char tunnel_url[kUrlWidth];
  BlockActionHeader add_hdr;    // answer to the tunnel URL
  BlockActionHeader del_hdr;    // answer to the cancel URL
  int32_t cancel_compare_mode;
  char cancel_url[kUrlWidth];
};

struct UrlLengthPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  int32_t restrict_url_length;
  int32_t max_url_length;
  int32_t restrict_non_para_length;
  int32_t max_non_para_length;
  int32_t restrict_para_length;
  int32_t max_para_length;
};

struct AllowedFileTypePolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  uint32_t count;
  char suffixes[kSuffixMax][kSuffixSize];
  uint32_t reserved_tail;
};

struct NonParaUrlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  KeywordList keywords;
};

struct ParaUrlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;        // flag 3 = white-keyword mode, 4 = black-keyword mode
  uint32_t plc_mask;
  int32_t permit_kw_flag;
  KeywordList permit;
  int32_t intercept_kw_flag;
  KeywordList intercept;
};

struct BlackListUrlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  UrlList urls;                 // 16 x 128
};

struct SwitchUrlPolicy {        // URL\PriviledgeURL and POST\PrivilegeURL
  int32_t loaded;
  int32_t enabled;
  UrlList urls;                 // 64 x 128
};
using PriviledgeUrlPolicy = SwitchUrlPolicy;
using PostPrivilegeUrlPolicy = SwitchUrlPolicy;

struct UrlGroup {
  int32_t loaded;
  UrlLengthPolicy url_length;
  AllowedFileTypePolicy allowed_file_type;
  NonParaUrlPolicy non_para_url;
  ParaUrlPolicy para_url;
  BlackListUrlPolicy black_list_url;
  PriviledgeUrlPolicy priviledge_url;
};

struct IpRange {
  uint32_t first;               // host order, inclusive
  uint32_t last;
};

struct BindIpUrlEntry {
  char url[kUrlWidth];
  uint32_t addr_count;
  uint32_t addrs[kBindIpPerEntryMax];
  uint32_t zero0;
  uint32_t pattern_count;
  char patterns[kBindIpPerEntryMax][kIpPatternSize];
  uint32_t range_count;
  IpRange ranges[kBindIpPerEntryMax];
  uint32_t reserved_tail[2];
};

struct BindIpUrlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  uint32_t count;
  BindIpUrlEntry entries[kBindIpUrlMax];
  uint32_t reserved_tail;
};

struct HeaderLengthPolicy {
  int32_t loaded;
  FlagLog fl;
  int32_t max_length;           // HTTPHeaderMAXLength
};

struct RequestMethodPolicy {
  int32_t loaded;
  FlagLog fl;
  uint32_t count;
  char methods[kRequestMethodMax][kRequestMethodSize];
  uint32_t reserved_tail;
};

struct GeneralHeaderPolicy {
  int32_t loaded;
  FlagLog fl;
  int32_t limits[kGeneralHeaderCount];   // kGeneralHeaderNames order
};

struct RequestHeaderPolicy {
  int32_t loaded;
  FlagLog fl;
  int32_t limits[kRequestHeaderCount];   // kRequestHeaderNames order
};

struct EntityHeaderPolicy {
  int32_t loaded;
  FlagLog fl;
  int32_t limits[kEntityHeaderCount];    // kEntityHeaderNames order
};

struct UserHeaderLimit {
  int32_t limit;
  char name[kUserHeaderNameSize];
};

struct UserDefinedHeaderPolicy {
  int32_t loaded;
  FlagLog fl;
  uint32_t count;
  UserHeaderLimit headers[kUserHeaderMax];
  uint32_t reserved_tail;
};

// A slot is empty (leave the header), kResponseHeaderDelete in its first word
// (remove it), or the replacement text.
struct ResponseHeaderPolicy {
  int32_t loaded;
  int32_t flag;
  char values[kResponseHeaderCount][kResponseHeaderSize];  // kResponseHeaderNames order
};

struct DenyMalformedHttpPolicy {
  int32_t loaded;
  FlagLog fl;
};

struct HttpGroup {
  int32_t loaded;
  BlockActionHeader hdr;        // the common block action of the header policies
  HeaderLengthPolicy header_length;
  RequestMethodPolicy request_method;
  GeneralHeaderPolicy general_header;
  RequestHeaderPolicy request_header;
  EntityHeaderPolicy entity_header;
  UserDefinedHeaderPolicy user_defined_header;
  ResponseHeaderPolicy response_header;
  DenyMalformedHttpPolicy deny_malformed;
};

inline constexpr int32_t kKindPost = 0;
inline constexpr int32_t kKindPut = 1;

struct BodyContentPolicy {      // POST\Content and PUT\Content
  int32_t loaded;
  BlockActionHeader hdr;
  KeywordList keywords;
  int32_t kind;                 // kKindPost or kKindPut
  char debug_file[kUrlWidth];   // ContentDebugFile
};

struct MethodUrlPolicy {        // POST\URL and PUT\URL
  int32_t loaded;
  BlockActionHeader hdr;
  UrlList urls;                 // 64 x 128
  int32_t kind;                 // kKindPost or kKindPut
};

struct CookiesPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  KeywordList keywords;
};

struct HotlinkPolicyRec {
  int32_t loaded;
  BlockActionHeader hdr;
  UrlList hotlink_urls;         // 16 x 128
  int32_t allow_friend_sites;
  UrlList friend_sites;         // 32 x 64
};

struct AccessCounter {
  int32_t loaded;
  int32_t flag;
  int32_t time_range_ms;
  int32_t max_allowed_access_times;
  int32_t check_method;         // AccessNonExistPage only; 0 for AccessExistPage
};

struct ProactiveIpGroup {
  int32_t loaded;
  BlockActionHeader hdr;
  int32_t blocking_time_ms;
  AccessCounter exist_page;
  AccessCounter non_exist_page;
};

struct ProactiveUrlPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  CountUrlList urls;            // numbers as stored (hits per second)
};

struct ResponseStatusPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  uint32_t count;               // 0 when AllowedExceptionStatus is 0
  int32_t codes[kStatusCodeMax];
  uint32_t reserved_tail;
};

struct ResponseContentPolicy {
  int32_t loaded;
  BlockActionHeader hdr;
  int32_t limit_file_suffixes;
  uint32_t suffix_count;
  char suffixes[kSuffixMax][kSuffixSize];
  uint32_t zero0;
  KeywordList keywords;
};

struct BandwidthPolicy {
  int32_t loaded;
  FlagLog fl;
  CountUrlList limits;          // 16 used; bytes per second, at least 4096
  int32_t allow_exception_ip;
  IpPatternList exception_ips;  // 16 addresses, 16 patterns
  int32_t allow_exception_url;
  UrlList exception_urls;       // 16 x 128
};

inline constexpr uint32_t kBandwidthAreaSize = 21416;
struct BandwidthArea {
  BandwidthPolicy rec;
  uint8_t zero_tail[kBandwidthAreaSize - sizeof(BandwidthPolicy)];
};

struct ReverseProxyPolicy {
  int32_t loaded;
  FlagLog fl;
  int32_t zero0;
  int32_t port;
  char16_t ip[32];              // UTF-16 text, zero-terminated
  int32_t use_additional_header;
  uint32_t additional_headers_flag;
  uint8_t additional_headers[256];   // raw bytes (UTF-16LE header line)
  int32_t use_original_ip_header;
  uint32_t add_ip_headers_flag;
  char add_original_ip[64];
  int32_t adjust_para_url_code_page;
  int32_t para_url_new_code_page;
  int32_t set_max_response_header_size;
  int32_t max_response_header_size;
  int32_t flag_escape_disable;
  int32_t flag_escape_disable_query;
  int32_t flag_escape_percent;
  int32_t flag_null_codepage;
  int32_t zero1[6];
  int32_t flag_new_timeout;
  int32_t resolve_timeout;
  int32_t connect_timeout;
  int32_t send_timeout;
  int32_t receive_timeout;
};

// ---- the records ------------------------------------------------------------

// PolicyRecord::policy, the blocking mode (the policy's `Policy`).
inline constexpr int32_t kPolicyModeOff = 0;       // requests pass unchecked
inline constexpr int32_t kPolicyModeCheck = 1;     // the checks run
inline constexpr int32_t kPolicyModeBlockAll = 2;  // every request gets the block-all page

// NotReadyMode (IISDATA NMB_IISDATA_2, read by the filter at its start; not
// part of the image): what a request gets while the policy set, its record
// or a section a check needs is not loaded.
inline constexpr uint32_t kNotReadyPass = 0;  // it passes unchecked
inline constexpr uint32_t kNotReadyDrop = 1;  // no answer
inline constexpr uint32_t kNotReadyPage = 2;  // the initialising page (NMB_IISDATA_4); so does any other value

struct PolicyRecord {
  int32_t loaded;               // 1 when the whole record is complete
  int32_t zero0;
  int32_t policy;               // blocking mode 0, 1, 2
  int32_t https;
  char key_name[kPolicyKeyNameSize];
  char error_log[kLogPathSize];
  char mgmt_log[kLogPathSize];
  char block_log_dir[kLogPathSize];
  char block_log_dir2[kLogPathSize];
  uint32_t block_log_limit;     // bytes
  uint32_t error_log_limit;     // bytes
  uint32_t mgmt_log_limit;      // bytes
  ProxyBrowsePolicy proxy_browse;
  IpAccessControlPolicy ip_access;
  PriviledgeIpPolicy priviledge_ip;
  DynamicPriviledgeIpPolicy dynamic_priviledge_ip;
  UrlGroup url;
  BindIpUrlPolicy bind_ip_url;
  HttpGroup http;
  BodyContentPolicy post_content;
  BodyContentPolicy put_content;
  MethodUrlPolicy post_url;
  MethodUrlPolicy put_url;
  PostPrivilegeUrlPolicy post_privilege_url;
  CookiesPolicy cookies;
  HotlinkPolicyRec hotlink;
  ProactiveIpGroup proactive_ip;
  ProactiveUrlPolicy proactive_url;
  ResponseStatusPolicy response_status;
  ResponseContentPolicy response_content;
  BandwidthArea bandwidth;
  ReverseProxyPolicy reverse_proxy;
};

struct PolicySet {
  int32_t loaded;               // 1 after a complete load; 0 while (re)loading or failed
  int32_t block_private_policy; // copy of BlockPrivatePolicy
  PolicyRecord global;
  uint32_t private_count;       // 0 or 1; 2 or more is corruption
  char private_key_name[kPolicyKeyNameSize];
  PolicyRecord private_policy;
  // Publication count (the word the layout left zero): even while the set is
  // stable, odd while the service writes it. A reader that copies the set
  // keeps the copy only when it read the same even value before and after.
  uint32_t generation;
};

// ---- the addendum ----------------------------------------------------------
//
// Records added after the set's layout was fixed travel in an area of their
// own right after the set in the same section (at offset kPolicySetSize), so
// no offset of the set moves and readers that map only the set see what they
// always saw. The set's generation word covers the addendum too: the service
// changes it only inside the same generation bracket. A reader finds it by
// the section's size and the addendum's magic and size words; a section
// without it (written by an older service) has no attack-detection policy.

// Switch slots of the attack detectors, in the order of `detectors` below;
// the name is the registry value of the switch and the name logs and
// exclusions use. Empty names are spare slots.
inline constexpr uint32_t kAttackDetectorSlots = 16;
inline constexpr const char* kAttackDetectorNames[kAttackDetectorSlots] = {
    "SQLInjection", "CrossSiteScripting", "CommandInjection", "PathTraversal",
    "RemoteFileInclusion", "PHPInjection", "JavaInjection", "NodeInjection",
    "ProtocolAnomaly", "LDAPInjection", "ScannerDetection", "SessionFixation", "", "", "", ""};
inline constexpr uint32_t kAttackDetectorCount = 12;  // named slots

inline constexpr uint32_t kAttackExclusionMax = 64;
inline constexpr uint32_t kAttackInputSize = 64;       // 63 characters + zero
inline constexpr uint32_t kAttackUrlPrefixSize = 128;  // 127 characters + zero
inline constexpr uint32_t kAttackSensitivityMin = 1;
inline constexpr uint32_t kAttackSensitivityMax = 3;

// One exclusion: the detectors (a bit per slot) that do not judge the input
// named `input` (as the block log names it: a parameter or JSON key path,
// "cookie:<name>", "header:<name>", "path", "body"; a trailing '*' makes it
// a prefix) of requests whose path starts with `url_prefix` ("" = any).
struct AttackExclusion {
  uint32_t detectors;
  char input[kAttackInputSize];
  char url_prefix[kAttackUrlPrefixSize];
};

// AttackDetection under a policy key.
struct AttackDetectionPolicy {
  int32_t loaded;
  BlockActionHeader hdr;        // flag 0/1
  int32_t sensitivity;          // 1-3
  int32_t detectors[kAttackDetectorSlots];  // 1 = the detector of the slot runs
  uint32_t exclusion_count;
  AttackExclusion exclusions[kAttackExclusionMax];
};

inline constexpr uint32_t kPolicyAddendumMagic = 0x31444E41;  // "AND1" little-endian
struct PolicyAddendum {
  uint32_t magic;               // kPolicyAddendumMagic once written
  uint32_t size;                // sizeof(PolicyAddendum)
  AttackDetectionPolicy global;          // belongs to PolicySet::global
  AttackDetectionPolicy private_policy;  // belongs to PolicySet::private_policy
};

// The whole section as the service writes it.
struct PolicyImage {
  PolicySet set;
  PolicyAddendum addendum;
};

// 1 when `a` is an addendum a reader may use (its words written by a service
// that knows it); 0 for zeros or another layout.
inline int AddendumPresent(const PolicyAddendum& a) {
  return a.magic == kPolicyAddendumMagic && a.size == sizeof(PolicyAddendum) ? 1 : 0;
}

// The generation word of `set`, read with acquire order.
inline uint32_t SetGeneration(const PolicySet& set) {
  return __atomic_load_n(&set.generation, __ATOMIC_ACQUIRE);
}

// Address of entry `i` of a UrlList laid out with `width`-byte entries, or
// nullptr when the entry would not fit the area.
inline char* UrlListEntry(UrlList& list, uint32_t width, uint32_t i) {
  if (width == 0 || i >= kUrlListAreaSize / width) return nullptr;
  return list.area + static_cast<size_t>(i) * width;
}
inline const char* UrlListEntry(const UrlList& list, uint32_t width, uint32_t i) {
  if (width == 0 || i >= kUrlListAreaSize / width) return nullptr;
  return list.area + static_cast<size_t>(i) * width;
}

// ---- layout pins ------------------------------------------------------------

#define NB_PIN(T, size)                                   \
  static_assert(sizeof(T) == (size), #T " size");          \
  static_assert(std::is_trivially_copyable_v<T>, #T " copyable"); \
  static_assert(std::is_standard_layout_v<T>, #T " layout")
#define NB_OFF(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")

NB_PIN(BlockActionHeader, 2068);
NB_OFF(BlockActionHeader, flag, 0);
NB_OFF(BlockActionHeader, enable_log, 4);
NB_OFF(BlockActionHeader, action, 8);
NB_OFF(BlockActionHeader, keep_connection, 12);
NB_OFF(BlockActionHeader, page_length, 16);
NB_OFF(BlockActionHeader, page, 20);
NB_PIN(FlagLog, 8);
NB_OFF(FlagLog, enable_log, 4);

NB_PIN(KeywordList, 3092);
NB_OFF(KeywordList, plain, 4);
NB_OFF(KeywordList, zero0, 1028);
NB_OFF(KeywordList, load_time, 1032);
NB_OFF(KeywordList, expr_count, 1036);
NB_OFF(KeywordList, expr, 1040);
NB_PIN(UrlList, 8200);
NB_OFF(UrlList, area, 4);
NB_PIN(CountUrlEntry, 132);
NB_PIN(CountUrlList, 8460);
NB_OFF(CountUrlList, load_time, 4);
NB_OFF(CountUrlList, entries, 8);
NB_PIN(IpPatternList, 592);
NB_OFF(IpPatternList, addrs, 4);
NB_OFF(IpPatternList, zero0, 68);
NB_OFF(IpPatternList, pattern_count, 72);
NB_OFF(IpPatternList, patterns, 76);
NB_PIN(IpAccessList, 90128);
NB_OFF(IpAccessList, addrs, 4);
NB_OFF(IpAccessList, zero0, 81924);
NB_OFF(IpAccessList, pattern_count, 81928);
NB_OFF(IpAccessList, patterns, 81932);

NB_PIN(ProxyBrowsePolicy, 2072);
NB_OFF(ProxyBrowsePolicy, hdr, 4);

NB_PIN(IpAccessControlPolicy, 92616);
NB_OFF(IpAccessControlPolicy, hdr, 4);
NB_OFF(IpAccessControlPolicy, mode, 2072);
NB_OFF(IpAccessControlPolicy, check_time, 2076);
NB_OFF(IpAccessControlPolicy, last_clean_time, 2080);
NB_OFF(IpAccessControlPolicy, file_stamp, 2084);
NB_OFF(IpAccessControlPolicy, clean_interval_ms, 2088);
NB_OFF(IpAccessControlPolicy, reload_interval_ms, 2092);
NB_OFF(IpAccessControlPolicy, dynamic_keep_connection, 2096);
NB_OFF(IpAccessControlPolicy, ip_file, 2100);
NB_OFF(IpAccessControlPolicy, allowed_url, 2228);
NB_OFF(IpAccessControlPolicy, redirect_length, 2356);
NB_OFF(IpAccessControlPolicy, redirect, 2360);
NB_OFF(IpAccessControlPolicy, list, 2488);

NB_PIN(PriviledgeIpPolicy, 600);
NB_OFF(PriviledgeIpPolicy, flag, 4);
NB_OFF(PriviledgeIpPolicy, list, 8);

NB_PIN(DynamicPriviledgeIpPolicy, 6484);
NB_OFF(DynamicPriviledgeIpPolicy, hdr, 4);
NB_OFF(DynamicPriviledgeIpPolicy, load_time, 2072);
NB_OFF(DynamicPriviledgeIpPolicy, max_allowed_ip, 2076);
NB_OFF(DynamicPriviledgeIpPolicy, time_limit_ms, 2080);
NB_OFF(DynamicPriviledgeIpPolicy, compare_mode, 2084);
NB_OFF(DynamicPriviledgeIpPolicy, tunnel_url, 2088);
NB_OFF(DynamicPriviledgeIpPolicy, add_hdr, 2216);
NB_OFF(DynamicPriviledgeIpPolicy, del_hdr, 4284);
NB_OFF(DynamicPriviledgeIpPolicy, cancel_compare_mode, 6352);
NB_OFF(DynamicPriviledgeIpPolicy, cancel_url, 6356);

NB_PIN(UrlLengthPolicy, 2096);
NB_OFF(UrlLengthPolicy, restrict_url_length, 2072);
NB_OFF(UrlLengthPolicy, max_url_length, 2076);
NB_OFF(UrlLengthPolicy, restrict_non_para_length, 2080);
NB_OFF(UrlLengthPolicy, max_non_para_length, 2084);
NB_OFF(UrlLengthPolicy, restrict_para_length, 2088);
NB_OFF(UrlLengthPolicy, max_para_length, 2092);
NB_PIN(AllowedFileTypePolicy, 3104);
NB_OFF(AllowedFileTypePolicy, count, 2072);
NB_OFF(AllowedFileTypePolicy, suffixes, 2076);
NB_PIN(NonParaUrlPolicy, 5164);
NB_OFF(NonParaUrlPolicy, keywords, 2072);
NB_PIN(ParaUrlPolicy, 8268);
NB_OFF(ParaUrlPolicy, plc_mask, 2072);
NB_OFF(ParaUrlPolicy, permit_kw_flag, 2076);
NB_OFF(ParaUrlPolicy, permit, 2080);
NB_OFF(ParaUrlPolicy, intercept_kw_flag, 5172);
NB_OFF(ParaUrlPolicy, intercept, 5176);
NB_PIN(BlackListUrlPolicy, 10272);
NB_OFF(BlackListUrlPolicy, urls, 2072);
NB_PIN(SwitchUrlPolicy, 8208);
NB_OFF(SwitchUrlPolicy, enabled, 4);
NB_OFF(SwitchUrlPolicy, urls, 8);
NB_PIN(UrlGroup, 37116);
NB_OFF(UrlGroup, url_length, 4);
NB_OFF(UrlGroup, allowed_file_type, 2100);
NB_OFF(UrlGroup, non_para_url, 5204);
NB_OFF(UrlGroup, para_url, 10368);
NB_OFF(UrlGroup, black_list_url, 18636);
NB_OFF(UrlGroup, priviledge_url, 28908);

NB_PIN(IpRange, 8);
NB_PIN(BindIpUrlEntry, 504);
NB_OFF(BindIpUrlEntry, addr_count, 128);
NB_OFF(BindIpUrlEntry, addrs, 132);
NB_OFF(BindIpUrlEntry, pattern_count, 168);
NB_OFF(BindIpUrlEntry, patterns, 172);
NB_OFF(BindIpUrlEntry, range_count, 428);
NB_OFF(BindIpUrlEntry, ranges, 432);
NB_PIN(BindIpUrlPolicy, 10144);
NB_OFF(BindIpUrlPolicy, count, 2072);
NB_OFF(BindIpUrlPolicy, entries, 2076);

NB_PIN(HeaderLengthPolicy, 16);
NB_PIN(RequestMethodPolicy, 532);
NB_OFF(RequestMethodPolicy, count, 12);
NB_OFF(RequestMethodPolicy, methods, 16);
NB_PIN(GeneralHeaderPolicy, 48);
NB_PIN(RequestHeaderPolicy, 88);
NB_PIN(EntityHeaderPolicy, 52);
NB_PIN(UserHeaderLimit, 36);
NB_PIN(UserDefinedHeaderPolicy, 596);
NB_OFF(UserDefinedHeaderPolicy, headers, 16);
NB_PIN(ResponseHeaderPolicy, 328);
NB_OFF(ResponseHeaderPolicy, values, 8);
NB_PIN(DenyMalformedHttpPolicy, 12);
NB_PIN(HttpGroup, 3744);
NB_OFF(HttpGroup, hdr, 4);
NB_OFF(HttpGroup, header_length, 2072);
NB_OFF(HttpGroup, request_method, 2088);
NB_OFF(HttpGroup, general_header, 2620);
NB_OFF(HttpGroup, request_header, 2668);
NB_OFF(HttpGroup, entity_header, 2756);
NB_OFF(HttpGroup, user_defined_header, 2808);
NB_OFF(HttpGroup, response_header, 3404);
NB_OFF(HttpGroup, deny_malformed, 3732);

NB_PIN(BodyContentPolicy, 5296);
NB_OFF(BodyContentPolicy, keywords, 2072);
NB_OFF(BodyContentPolicy, kind, 5164);
NB_OFF(BodyContentPolicy, debug_file, 5168);
NB_PIN(MethodUrlPolicy, 10276);
NB_OFF(MethodUrlPolicy, urls, 2072);
NB_OFF(MethodUrlPolicy, kind, 10272);
NB_PIN(CookiesPolicy, 5164);
NB_OFF(CookiesPolicy, keywords, 2072);
NB_PIN(HotlinkPolicyRec, 18476);
NB_OFF(HotlinkPolicyRec, hotlink_urls, 2072);
NB_OFF(HotlinkPolicyRec, allow_friend_sites, 10272);
NB_OFF(HotlinkPolicyRec, friend_sites, 10276);
NB_PIN(AccessCounter, 20);
NB_PIN(ProactiveIpGroup, 2116);
NB_OFF(ProactiveIpGroup, blocking_time_ms, 2072);
NB_OFF(ProactiveIpGroup, exist_page, 2076);
NB_OFF(ProactiveIpGroup, non_exist_page, 2096);
NB_PIN(ProactiveUrlPolicy, 10532);
NB_OFF(ProactiveUrlPolicy, urls, 2072);
NB_PIN(ResponseStatusPolicy, 2144);
NB_OFF(ResponseStatusPolicy, count, 2072);
NB_OFF(ResponseStatusPolicy, codes, 2076);
NB_PIN(ResponseContentPolicy, 6200);
NB_OFF(ResponseContentPolicy, limit_file_suffixes, 2072);
NB_OFF(ResponseContentPolicy, suffix_count, 2076);
NB_OFF(ResponseContentPolicy, suffixes, 2080);
NB_OFF(ResponseContentPolicy, zero0, 3104);
NB_OFF(ResponseContentPolicy, keywords, 3108);
NB_PIN(BandwidthPolicy, 17272);
NB_OFF(BandwidthPolicy, fl, 4);
NB_OFF(BandwidthPolicy, limits, 12);
NB_OFF(BandwidthPolicy, allow_exception_ip, 8472);
NB_OFF(BandwidthPolicy, exception_ips, 8476);
NB_OFF(BandwidthPolicy, allow_exception_url, 9068);
NB_OFF(BandwidthPolicy, exception_urls, 9072);
NB_PIN(BandwidthArea, kBandwidthAreaSize);
NB_PIN(ReverseProxyPolicy, 496);
NB_OFF(ReverseProxyPolicy, fl, 4);
NB_OFF(ReverseProxyPolicy, zero0, 12);
NB_OFF(ReverseProxyPolicy, port, 16);
NB_OFF(ReverseProxyPolicy, ip, 20);
NB_OFF(ReverseProxyPolicy, use_additional_header, 84);
NB_OFF(ReverseProxyPolicy, additional_headers_flag, 88);
NB_OFF(ReverseProxyPolicy, additional_headers, 92);
NB_OFF(ReverseProxyPolicy, use_original_ip_header, 348);
NB_OFF(ReverseProxyPolicy, add_ip_headers_flag, 352);
NB_OFF(ReverseProxyPolicy, add_original_ip, 356);
NB_OFF(ReverseProxyPolicy, adjust_para_url_code_page, 420);
NB_OFF(ReverseProxyPolicy, para_url_new_code_page, 424);
NB_OFF(ReverseProxyPolicy, set_max_response_header_size, 428);
NB_OFF(ReverseProxyPolicy, max_response_header_size, 432);
NB_OFF(ReverseProxyPolicy, flag_escape_disable, 436);
NB_OFF(ReverseProxyPolicy, flag_escape_disable_query, 440);
NB_OFF(ReverseProxyPolicy, flag_escape_percent, 444);
NB_OFF(ReverseProxyPolicy, flag_null_codepage, 448);
NB_OFF(ReverseProxyPolicy, zero1, 452);
NB_OFF(ReverseProxyPolicy, flag_new_timeout, 476);
NB_OFF(ReverseProxyPolicy, resolve_timeout, 480);
NB_OFF(ReverseProxyPolicy, connect_timeout, 484);
NB_OFF(ReverseProxyPolicy, send_timeout, 488);
NB_OFF(ReverseProxyPolicy, receive_timeout, 492);

NB_PIN(PolicyRecord, kPolicyRecordSize);
NB_OFF(PolicyRecord, zero0, 4);
NB_OFF(PolicyRecord, policy, 8);
NB_OFF(PolicyRecord, https, 12);
NB_OFF(PolicyRecord, key_name, 16);
NB_OFF(PolicyRecord, error_log, 48);
NB_OFF(PolicyRecord, mgmt_log, 308);
NB_OFF(PolicyRecord, block_log_dir, 568);
NB_OFF(PolicyRecord, block_log_dir2, 828);
NB_OFF(PolicyRecord, block_log_limit, 1088);
NB_OFF(PolicyRecord, error_log_limit, 1092);
NB_OFF(PolicyRecord, mgmt_log_limit, 1096);
NB_OFF(PolicyRecord, proxy_browse, 1100);
NB_OFF(PolicyRecord, ip_access, 3172);
NB_OFF(PolicyRecord, priviledge_ip, 95788);
NB_OFF(PolicyRecord, dynamic_priviledge_ip, 96388);
NB_OFF(PolicyRecord, url, 102872);
NB_OFF(PolicyRecord, bind_ip_url, 139988);
NB_OFF(PolicyRecord, http, 150132);
NB_OFF(PolicyRecord, post_content, 153876);
NB_OFF(PolicyRecord, put_content, 159172);
NB_OFF(PolicyRecord, post_url, 164468);
NB_OFF(PolicyRecord, put_url, 174744);
NB_OFF(PolicyRecord, post_privilege_url, 185020);
NB_OFF(PolicyRecord, cookies, 193228);
NB_OFF(PolicyRecord, hotlink, 198392);
NB_OFF(PolicyRecord, proactive_ip, 216868);
NB_OFF(PolicyRecord, proactive_url, 218984);
NB_OFF(PolicyRecord, response_status, 229516);
NB_OFF(PolicyRecord, response_content, 231660);
NB_OFF(PolicyRecord, bandwidth, 237860);
NB_OFF(PolicyRecord, reverse_proxy, 259276);

NB_PIN(PolicySet, kPolicySetSize);
NB_OFF(PolicySet, block_private_policy, 4);
NB_OFF(PolicySet, global, 8);
NB_OFF(PolicySet, private_count, 259780);
NB_OFF(PolicySet, private_key_name, 259784);
NB_OFF(PolicySet, private_policy, 259816);
NB_OFF(PolicySet, generation, 519588);

NB_PIN(AttackExclusion, 196);
NB_OFF(AttackExclusion, input, 4);
NB_OFF(AttackExclusion, url_prefix, 68);
NB_PIN(AttackDetectionPolicy, 14688);
NB_OFF(AttackDetectionPolicy, hdr, 4);
NB_OFF(AttackDetectionPolicy, sensitivity, 2072);
NB_OFF(AttackDetectionPolicy, detectors, 2076);
NB_OFF(AttackDetectionPolicy, exclusion_count, 2140);
NB_OFF(AttackDetectionPolicy, exclusions, 2144);
NB_PIN(PolicyAddendum, 29384);
NB_OFF(PolicyAddendum, global, 8);
NB_OFF(PolicyAddendum, private_policy, 14696);
NB_PIN(PolicyImage, kPolicySetSize + 29384);
NB_OFF(PolicyImage, addendum, kPolicySetSize);
inline constexpr uint32_t kPolicySectionSize = sizeof(PolicyImage);

#undef NB_PIN
#undef NB_OFF

static_assert(sizeof(char16_t) == 2 && sizeof(int32_t) == 4, "32-bit words, 16-bit UTF-16 units");

}  // namespace nb::policy
