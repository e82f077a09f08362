/*
 * Defines, at compile time, one table that describes every stored setting of the product: the root
 * values, the account values, IISDATA, and the values each policy key holds. Each entry carries a
 * default, a value type, a range, a role text, and optionally two bindings: the PolicyRecord or
 * AttackDetectionPolicy field that the loader fills, and the management request word that reads or
 * writes it. The builder helpers and macros below assemble kRawTable. ResolveGates then links each
 * value to the Flag that switches it, and static_asserts reject bad bindings or clashing request
 * words at build time. The runtime functions at the end only look things up in the resolved
 * kTable.
 */
#include "policy/policy_table.h"
#include "common/text_util.h"

#include <strings.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "policy/policy_set.h"

namespace nb::policy {
namespace {

// Starts from a default-constructed spec, so every member other than scope, key and name keeps its
// default until the chained setters in the table change it. Because the helper is constexpr, the
// whole table can be built and checked during compilation.
constexpr PolicyValueSpec Rec(TreeScope scope, std::string_view key, std::string_view name) {
  PolicyValueSpec s;
  s.scope = scope;
  s.key = key;
  s.name = name;
  return s;
}
// A value directly under the product root. The key is relative to the root, and "" names the root
// key itself.
constexpr PolicyValueSpec R(std::string_view key, std::string_view name) {
  return Rec(kScopeRoot, key, name);
}
// An account value. The key is always "", so callers look account values up with an empty key,
// whatever the account's name.
constexpr PolicyValueSpec A(std::string_view name) {
  return Rec(kScopeAccount, "", name);
}
// A value that every policy key holds, with `key` below that policy's own key. Only entries of
// this scope may bind a record field; BindingsFit rejects any other scope that does.
constexpr PolicyValueSpec P(std::string_view key, std::string_view name) {
  return Rec(kScopePolicy, key, name);
}

// ---- default lists ----------------------------------------------------------

constexpr std::array<std::string_view, 0> kEmptyList = {};

// The base keyword list: SQL-injection and script markers first, then the
// expressions. The order is kept by the loader and decides which entries
// survive the 64/32 limits when an administrator adds more.
constexpr std::array<std::string_view, 64> kBaseKeywords = {
    "'",
    ";",
    "@",
    "|",
    "--",
    "(*)",
    "()",
    "/*",
    "*/",
    "<",
    ">",
    "convert",
    "drop",
    "declare",
    "union",
    "reconfigure",
    "openrowset",
    "dbcc",
    "addextendedproc",
    "master",
    "xp_cmdshell",
    "sp_oacreate",
    "sysobjects",
    "db_name",
    ".dbo.",
    "..xp_",
    "sp_",
    "exist",
    "unicode",
    "truncate",
    "count(",
    "lpad(",
    "strcmp",
    "left(",
    "mid(",
    "ascii(",
    "lower(",
    "char(",
    "chr(",
    "hex(",
    "%ea",
    "%u00",
    "%25",
    "%27",
    "%28",
    "%29",
    "%2a",
    "RegExp|%.?[^0-9a-fA-F]",
    "RegExp|%3[0-9]",
    "RegExp|%4[1-9a-fA-F]",
    "RegExp|%5[0-9a]",
    "RegExp|%6[1-9a-fA-F]",
    "RegExp|%7[0-9a]",
    "RegExp|select[^-_=a-zA-Z]",
    "RegExp|insert[^-_=a-zA-Z]",
    "RegExp|create[^-_=a-zA-Z]",
    "RegExp|exec[^-_=a-zA-Z]",
    "RegExp|update[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]and[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]from[^-_=a-zA-Z=]",
    "RegExp|[^-_=a-zA-Z]len[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]chr[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]char[^-_=a-zA-Z]",
    "RegExp|[^-_=a-zA-Z]where[^-_=a-zA-Z]",
};

// Script and server-page markers. PostContentKeywords and PutContentKeywords place these 14
// entries ahead of their SQL entries, so they come first in both body lists.
constexpr std::array<std::string_view, 14> kScriptKeywords = {
    "<%execute", "<%eval",       "wscript",       "createobject", "VBScript.Encode",
    "<%",        "%>",           "GetObject",     "<?php",        "eval(",
    "?>",        "gzuncompress", "base64_decode", "Execute(",
};

// Cookies legitimately separate their pairs with ';', so their list is the
// base list without it.
consteval std::array<std::string_view, 63> CookieKeywords() {
  // The size 63 is the 64 base entries minus the single ";". If ";" were missing from
  // kBaseKeywords, the 64th write would fall outside the array and constant evaluation would fail.
  // If ";" appeared twice, the last slot would stay default-constructed.
  std::array<std::string_view, 63> out{};
  size_t n = 0;
  for (std::string_view k : kBaseKeywords) {
    if (k != ";") out[n++] = k;
  }
  return out;
}
// Evaluated once during compilation; CookieKeywordList hands out a span over this array.
constexpr auto kCookieKeywords = CookieKeywords();

// 78 slots is exactly 14 script entries plus 64 base entries, so both loops fill every slot. If
// either source array changes size, this count must change with it, or constant evaluation fails.
consteval std::array<std::string_view, 78> PostContentKeywords() {
  std::array<std::string_view, 78> out{};
  size_t n = 0;
  // The script markers go in first, then the base list in its own order. The loader keeps list
  // order, so this order is the order a POST body's keywords have in the export.
  for (std::string_view k : kScriptKeywords) out[n++] = k;
  for (std::string_view k : kBaseKeywords) out[n++] = k;
  return out;
}
// Evaluated once during compilation; PostContentKeywordList hands out a span over it.
constexpr auto kPostContentKeywords = PostContentKeywords();

// The SQL part of the PUT body list. Unlike the base list, it matches select, exec and create as
// plain words. It also has no "'", ";" or percent-encoding entries, and its two patterns use
// [^a-zA-Z] as their boundary.
constexpr std::array<std::string_view, 26> kPutTail = {
    "@",
    "/*",
    "*/",
    "convert",
    "drop",
    "declare",
    "union",
    "reconfigure",
    "openrowset",
    "dbcc",
    "addextendedproc",
    "master",
    "xp_cmdshell",
    "sp_oacreate",
    "sysobjects",
    "db_name",
    ".dbo.",
    "..xp_",
    "sp_",
    "exist",
    "unicode",
    "select",
    "exec",
    "create",
    "RegExp|[^a-zA-Z]len[^a-zA-Z]",
    "RegExp|[^a-zA-Z]char[^a-zA-Z]",
};
// 40 slots is 14 script entries plus the 26 of kPutTail, in that order. As with the POST list, the
// size must match the sum exactly.
consteval std::array<std::string_view, 40> PutContentKeywords() {
  std::array<std::string_view, 40> out{};
  size_t n = 0;
  for (std::string_view k : kScriptKeywords) out[n++] = k;
  for (std::string_view k : kPutTail) out[n++] = k;
  return out;
}
// Evaluated once during compilation; PutContentKeywordList hands out a span over it.
constexpr auto kPutContentKeywords = PutContentKeywords();

// Each plain keyword, that is, one not starting with "RegExp|", must be no longer than
// kMaxKeywordChars. Patterns are exempt. Only the POST and PUT lists are walked, but together they
// contain every base and script entry. The cookie list is a subset of the base list, so it is
// covered as well. The non-para, white-permit and response lists are not checked here.
consteval bool PlainKeywordsFit() {
  for (std::string_view k : kPostContentKeywords) {
    if (!k.starts_with("RegExp|") && k.size() > kMaxKeywordChars) return false;
  }
  for (std::string_view k : kPutContentKeywords) {
    if (!k.starts_with("RegExp|") && k.size() > kMaxKeywordChars) return false;
  }
  return true;
}
// Fails the build rather than letting the loader shorten a default keyword when it copies it into
// the record.
static_assert(PlainKeywordsFit(), "a default plain keyword would be cut by the loader");

// Default of NonParaURLInspect_KW: keywords that must not appear in the path part of the URL,
// before the "?".
constexpr std::array<std::string_view, 12> kNonParaKeywords = {
    ";", ".asp/", ".asa/", ".cer/", ".cdx/", "*~", "*/", "?/", "/.", ":", "$", "~",
};
// Default Permit_KW of the WhiteKW mode (ParaURL Flag 3). The middle entry is a pattern, marked by
// the "RegExp|" prefix like the base patterns.
constexpr std::array<std::string_view, 3> kWhitePermitKeywords = {"-", "RegExp|Referer=http.*",
                                                                  "?"};
// Default of ResponseContent_KW, the single keyword searched for in response bodies.
constexpr std::array<std::string_view, 1> kResponseContentKeywords = {"fuck"};

// Entries in the "count|path" form read as kListCountUrl, with a unit of hits per second. For
// example, "10|/bbs/user/search.asp" allows 10 hits per second on that path.
constexpr std::array<std::string_view, 3> kProactiveUrls = {"500|/", "10|/bbs/books/search.asp",
                                                            "10|/bbs/user/search.asp"};
// Default Hotlink_MB: path prefixes protected against requests from other sites.
constexpr std::array<std::string_view, 2> kHotlinkUrls = {"/download/dl.asp", "/new/"};
// Friendly sites are compared as prefixes of the Referer, so scheme and host
// without a trailing slash.
constexpr std::array<std::string_view, 6> kFriendSites = {
    "http://www.google.com", "http://www.bing.com",  "http://www.baidu.com",
    "http://www.yahoo.com",  "http://www.sogou.com", "http://www.so.com",
};
// Default of DenyedFileType. That entry is flagged kFlagNotRead, so this list is only installed
// and exported.
constexpr std::array<std::string_view, 5> kDeniedFileTypes = {"asa", "cer", "cdx", "mdb", "ldb"};
// Default BlackListURL_MB, paths refused outright.
constexpr std::array<std::string_view, 2> kBlackListUrls = {"/database/", "/db/"};
// Default BindIPURL_MB. Each entry lists addresses and "*" ranges, each followed by a comma, then
// "|" and the path they may reach. For example, "/db/" is reachable only from 127.0.0.1.
constexpr std::array<std::string_view, 4> kBindIpUrls = {"192.168.0.1,192.168.6.*,64.64.*,|/admin/",
                                                         "192.168.6.*,|/manage/", "127.0.0.1,|/db/",
                                                         "64.64.*,|/database/"};
// Default PriviledgeURL_MB, URLs exempt from the URL checks while PriviledgeURL is 1.
constexpr std::array<std::string_view, 1> kPrivilegeUrls = {"/WebResource.axd"};
// Default POST\URL list, the only URLs that accept POST while that sub-policy is on.
constexpr std::array<std::string_view, 4> kPostUrls = {"/Dynamic_White_IP/asp/default.asp",
                                                       "/news/search.asp", "/admin/login.asp",
                                                       "/admin/news_add.asp"};
// Default PUT\URL list, the URL prefix that accepts PUT.
constexpr std::array<std::string_view, 1> kPutUrls = {"/put_content/"};
// Default POST\PrivilegeURL_MB, exempt from the POST checks while PrivilegeURL is 1. That switch's
// default is 0.
constexpr std::array<std::string_view, 1> kPostPrivilegeUrls = {"/search.asp"};
// Default LimitBandwidth_MB in the "count|path" form, with the count in KB. The entry's Clamp
// keeps each converted limit at 4096 bytes or more.
constexpr std::array<std::string_view, 4> kBandwidthLimits = {
    "256|/", "128|/vip_user/download/", "64|/user/download/", "32|/download/"};
// Default BD_ExceptionURL_MB. It is read only while BD_AllowExceptionURL is 1.
constexpr std::array<std::string_view, 2> kBandwidthExceptionUrls = {"/news/html/", "/upload/"};

// ---- record bindings --------------------------------------------------------

// A field of PolicyRecord by its path ("url.url_length.max_url_length").
#define NB_AT(path, conv)                                                         \
  FieldBind {                                                                     \
    static_cast<uint32_t>(offsetof(PolicyRecord, path)),                          \
        static_cast<uint32_t>(sizeof(std::declval<PolicyRecord&>().path)), conv \
  }
// A 4-byte word field. BindingsFit requires the value to be a REG_DWORD and the field to be 4
// bytes long at an offset that is a multiple of 4.
#define NB_WORD(path) NB_AT(path, kFieldWord)
// A field of the policy's AttackDetectionPolicy (the set's addendum).
#define NB_ATTACK_AT(path, conv)                                                           \
  FieldBind {                                                                             \
    static_cast<uint32_t>(offsetof(AttackDetectionPolicy, path)),                         \
        static_cast<uint32_t>(sizeof(std::declval<AttackDetectionPolicy&>().path)), conv, \
        kInAttackRecord                                                                   \
  }
// As NB_WORD, but with the offset counted inside AttackDetectionPolicy and the bind tagged
// kInAttackRecord. BindingsFit then measures it against that struct's size, and a gate must sit in
// the same record.
#define NB_ATTACK_WORD(path) NB_ATTACK_AT(path, kFieldWord)
// Every use pairs a value whose unit is seconds with a field named ..._ms. The conversion is the
// kFieldMs conversion applied by the loader. The same 4-byte DWORD rules as NB_WORD apply.
#define NB_MS(path) NB_AT(path, kFieldMs)
// A text field. BindingsFit requires a REG_SZ value and a field of at least 2 bytes.
#define NB_TEXT(path) NB_AT(path, kFieldText)

// The slot of `name` in a header-name array (the filter's order), `width`
// bytes per slot from `base`.
template <size_t N>
consteval FieldBind Slot(uint32_t base, uint32_t width, const char* const (&names)[N],
                         std::string_view name, FieldConv conv) {
  // Linear search of the header-name array. The slot's offset is base + index × width. For
  // example, a name at index 2 with a width of 4 lands at base + 8.
  for (size_t i = 0; i < N; ++i) {
    if (std::string_view(names[i]) == name) {
      return FieldBind{base + static_cast<uint32_t>(i) * width, width, conv};
    }
  }
  // Throwing inside a consteval function makes the call fail to compile. A header-limit entry
  // whose name is not in the filter's name array is therefore a build error, not a wrong offset.
  throw "header name without a slot in the record";
}

// Defaults to kGetAny and kFormPlain. Plain form means one value per request word, which
// RequestWordsUnique enforces.
constexpr RequestBind Rq(uint32_t code, uint8_t word, GetCheck check = kGetAny,
                         RequestForm form = kFormPlain) {
  return RequestBind{code, word, check, form};
}
// Code 0 means the value is bound to no request. RequestValues never returns such entries, and
// RequestWordsUnique skips them.
constexpr RequestBind kNoRq{};

// ---- shared roles -----------------------------------------------------------

constexpr std::string_view kRoleFlag =
    "0 = sub-policy off (nothing else of the key is read); 1-4 = on";
// The Flag role of sub-policies that have no block page: only 0 and 1, with no action values.
constexpr std::string_view kRoleFlagLog =
    "0 = sub-policy off (nothing else of the key is read); 1 = on";
constexpr std::string_view kRoleEnableLog = "1 = a block is written to the block log";
// Shared by every Action value in the table, all of which carry Span(0, 3), so ValueInRange
// rejects 4 and above.
constexpr std::string_view kRoleAction =
    "0 = drop the connection, 1 = answer with the Sendinfo page, 2 and 3 = only log";
// Shared by each KeepConnection. It only matters when Action is 1.
constexpr std::string_view kRoleKeep =
    "with Action 1: 0 = close the connection after the page, 1 = keep it open";
constexpr std::string_view kRoleSendinfo =
    "block page, 8-bit HTML; at most 2047 characters of the complete response are used";

// The five block-action values of a key that answers with a page; the loader
// reads them before anything else of the key. `hdr` is the BlockActionHeader
// they fill, `code` the site code of the Flag's read (the others follow it),
// `rq_*` the requests carrying Flag, Action, Sendinfo and EnableLog.
#define NB_BLOCK_ACTION(key, flag_rec, keep, page, hdr, code, rq_flag, rq_action, rq_page, rq_log) \
  flag_rec.Fill(NB_WORD(hdr.flag), code).Req(rq_flag),                                             \
      P(key, "EnableLog")                                                                          \
          .Dword(1)                                                                                \
          .Switch()                                                                                \
          .Role(kRoleEnableLog)                                                                    \
          .Fill(NB_WORD(hdr.enable_log), code + 1)                                                 \
          .Req(rq_log),                                                                            \
      P(key, "Action")                                                                             \
          .Dword(1)                                                                                \
          .Span(0, 3)                                                                              \
          .Role(kRoleAction)                                                                       \
          .Fill(NB_WORD(hdr.action), code + 2)                                                     \
          .Req(rq_action),                                                                         \
      P(key, "KeepConnection").Dword(keep).Role(kRoleKeep).Fill(NB_WORD(hdr.keep_connection), code + 3), \
      P(key, "Sendinfo")                                                                           \
          .Page(page)                                                                              \
          .Flags(kFlagAnyType)                                                                     \
          .Chars(2047)                                                                             \
          .Role(kRoleSendinfo)                                                                     \
          .Fill(NB_AT(hdr, kFieldPage), code + 4)                                                  \
          .Req(rq_page)
// The usual shape: request `req` carries Flag (13), Action (14) and the page
// (17); request `log` carries EnableLog (14).
#define NB_HEADER(key, flag, keep, page, hdr, code, req, log)                                 \
  NB_BLOCK_ACTION(key, P(key, "Flag").Dword(flag).Span(0, 4).Role(kRoleFlag), keep, page, hdr, \
                  code, Rq(req, 13), Rq(req, 14), Rq(req, 17), Rq(log, 14))
// The two-value form of sub-policies without a page; `parent` is the key
// whose Flag must be on too ("" = none).
#define NB_FLAG_LOG(key, on, log, fl, code, parent, req, log_req)                             \
  P(key, "Flag")                                                                           \
      .Dword(on)                                                                           \
      .Switch()                                                                            \
      .Role(kRoleFlagLog)                                                                  \
      .Under(parent)                                                                       \
      .Fill(NB_WORD(fl.flag), code)                                                        \
      .Req(Rq(req, 13, kGet012)),                                                          \
      P(key, "EnableLog")                                                                  \
          .Dword(log)                                                                      \
          .Switch()                                                                        \
          .Role(kRoleEnableLog)                                                            \
          .Fill(NB_WORD(fl.enable_log), code + 1)                                          \
          .Req(Rq(log_req, 14))
// The limit entry on its own, without a record field or request. It is used that way for COOKIE in
// HTTP\UserDefinedHeader, which gets only a request binding, so BindingsFit skips it.
#define NB_HEADER_LIMIT(key, name, v) \
  P(key, name).Dword(v).Unit("characters").Role("length limit of the header")
// A header-length limit: its slot in the record and the request that names
// it in word 4.
#define NB_LIMIT_OF(key, group, names, name, v, code, req)                                        \
  NB_HEADER_LIMIT(key, name, v)                                                                   \
      .Fill(Slot(offsetof(PolicyRecord, http.group.limits), 4, names, name, kFieldWord), code) \
      .Req(req, 14, kGetAny, kFormItem)
// Every general-header limit passes the same load code (11492) and the same request (3218, word
// 14). RequestWordsUnique accepts the shared word only because each is kFormItem, where word 4
// names the header.
#define NB_GENERAL(name, v) \
  NB_LIMIT_OF("HTTP\\GeneralHeader", general_header, kGeneralHeaderNames, name, v, 11492, 3218)
// Same pattern for the request-header limits: load code 11502 and request 3219, word 14, in item
// form.
#define NB_REQUEST(name, v) \
  NB_LIMIT_OF("HTTP\\RequestHeader", request_header, kRequestHeaderNames, name, v, 11502, 3219)
// Same pattern for the entity-header limits: load code 11512 and request 3220, word 14, in item
// form.
#define NB_ENTITY(name, v) \
  NB_LIMIT_OF("HTTP\\EntityHeader", entity_header, kEntityHeaderNames, name, v, 11512, 3220)
#define NB_RESPONSE_HEADER(name, v)                                                          \
  P("HTTP\\ResponseHeader", name)                                                            \
      .Sz(v)                                                                                 \
      .Chars(31)                                                                             \
      .Role(                                                                                 \
          "empty = leave the header, \"NMB_RESPONSEHEADER_DEL\" = remove it, other text = "  \
          "replace its value")                                                               \
      .Fill(Slot(offsetof(PolicyRecord, http.response_header.values), kResponseHeaderSize,    \
                 kResponseHeaderNames, name, kFieldHeaderText),                              \
            11541)                                                                           \
      .Req(3223, 17, kGetAny, kFormItem)

// One detector's switch: slot `slot` of AttackDetectionPolicy::detectors,
// named as the image names the slot; request 3302 names it in word 4.
#define NB_DETECTOR(slot, what)                                                       \
  P("AttackDetection", kAttackDetectorNames[slot])                                    \
      .Dword(1)                                                                       \
      .Switch()                                                                       \
      .Flags(kFlagDefaultIfAbsent)                                                    \
      .Role("1 = " what " judges the inputs")                                         \
      .Fill(NB_ATTACK_WORD(detectors[slot]), 11910 + (slot))                          \
      .Req(3302, 14, kGet01, kFormItem)

// Order: the product root's values, the accounts, IISDATA, then one policy's
// values as every policy key holds them. Writing the default tree walks this
// order, so the committed export lists everything in it.
constexpr PolicyValueSpec kRawTable[] = {
    // -- product root --
    R("", "NBKTF_InstallPath")
        .Sz("/opt/NBWSS3/")
        .Role("installation directory with trailing slash; every module derives its file paths "
              "from it"),
    R("", "CurrentVersion").Sz("1.4").Role("product version text"),
    R("", "BindIP")
        .Sz("0.0.0.0")
        .Role("IPv4 address the management server listens on; 0.0.0.0 = all interfaces")
        .Req(2007, 17),
    R("", "Port").Dword(20011).Role("TCP port of the management server").Req(2007, 13),
    R("", "Priority")
        .Dword(0)
        .Flags(kFlagNotRead)
        .Role("filter-priority setting shown to the client; stored only")
        .Req(7002, 13),
    R("", "LoginIP")
        .Sz("")
        .List(kListIp)
        .Role("addresses from which management logins are accepted")
        .Req(7000, 17),
    R("", "LimitLoginFlag").Dword(1).Role("1 = the LoginIP restriction applies").Req(7000, 13),
    R("", "BlockPrivatePolicy")
        .Dword(0)
        .Switch()
        .Role("0 = private policies are loaded; 1 = only the Global policy; other = nothing loads")
        .Req(7603, 13),
    R("", "MaxSinglePrdtLogFileSize")
        .Dword(0)
        .Unit("KB")
        .Role("size limit of one product-log file; 0 = 2 MB")
        .Req(3247, 13),
    R("", "LogFolderBudgetKB")
        .Dword(1048576)
        .Unit("KB")
        .Role("disk budget of each log folder (a policy's block logs, its management and error logs, "
              "the product logs): past it the oldest stamped files are removed, never one being "
              "written; below 64 = 64")
        .Req(7810, 13),
    R("", "BlockLogJson")
        .Dword(0)
        .Switch()
        .Role("1 = every block-log line is also written as one JSON object to KTF_<stamp>.json "
              "beside its text file")
        .Req(7810, 14),
    R("", "BlockPageStatus")
        .Dword(0)
        .Switch()
        .Role("1 = block pages answer 403 Forbidden, the not-ready page 503 and the internal-error "
              "page 500; 0 = every page answers 200")
        .Req(7810, 15),
    R("", "WebMetricsListen")
        .Sz("127.0.0.1:9145")
        .Role("address:port on which the web host serves its metrics (Prometheus text format); "
              "empty or 0 = off; taken at the host's start or reload"),
    R("", "ServiceMetricsListen")
        .Sz("127.0.0.1:9146")
        .Role("address:port on which the management service serves its metrics; empty or 0 = off; "
              "taken at the service's start"),
    R("", "PrivatePolicy_MB")
        .Multi(kEmptyList)
        .List(kListStrings)
        .Role("names of the private policies; a new one is created only while the list is empty"),

    // -- accounts --
    R("Accounts", "Admin_Account_MB")
        .Sz("admin,")
        .List(kListAccountNames)
        .Role("administrator account names, each followed by a comma")
        .Req(7102, 17),
    R("Accounts", "Account_MB")
        .Sz("")
        .List(kListAccountNames)
        .Role("user account names, each followed by a comma")
        .Req(7101, 17),
    A("PSW")
        .Sz(kDefaultAdminPswDigest)
        .Chars(32)
        .Role("MD5 digest of the password, 32 lowercase hexadecimal digits")
        .Req(2008, 17),
    A("AllowedFailTimes").Dword(6).Role("failed logins that lock the account").Req(7106, 14),
    A("DisableTime").Dword(10).Unit("minutes").Role("lock duration").Req(7108, 14),
    A("CurrentFailedTimes")
        .Dword(0)
        .Role("failed logins since the last success or unlock")
        .Req(7107, 14),
    A("LastLoginFailedTime")
        .Dword(0)
        .Unit("milliseconds since system start")
        .Role("time of the last failed login; 0 = none")
        .Req(7109, 14),
    A("AccountState")
        .Dword(3)
        .Span(1, 5)
        .Role("1 disabled, 2 active, 3 logged in, 4 logged out, 5 locked after failed logins")
        .Req(7118, 14),
    A("LastLoginIP").Sz("").Role("dotted address of the last successful login").Req(7117, 17),
    A("LastLoginTime")
        .Sz("")
        .Role("local time of the last successful login, with milliseconds")
        .Req(7116, 17),
    A("Rights")
        .Type(REG_SZ)
        .Flags(kFlagNotInstalled)
        .List(kListComma)
        .Role("user accounts only: the policy names the account may manage")
        .Req(2013, 17),

    // -- IISDATA --
    R("IISDATA", "NMB_IISDATA_1")
        .Dword(0)
        .Role("clean-shutdown marker: 0 while the service runs, 1 after a clean stop"),
    R("IISDATA", "NMB_IISDATA_2")
        .Dword(2)
        .Role("without a usable policy: 0 = pass, 1 = drop, other = answer with NMB_IISDATA_4")
        .Req(7003, 13),
    R("IISDATA", "NMB_IISDATA_3").Dword(0).Flags(kFlagNotRead).Role("installed; not read"),
    R("IISDATA", "NMB_IISDATA_4")
        .Page(kPageIisNotReady)
        .Role("page while the filter is not ready")
        .Req(7003, 17),
    R("IISDATA", "NMB_IISDATA_5")
        .Dword(2000)
        .Unit("milliseconds")
        .Role("the filter waits half of it once at start for a list being republished"),
    R("IISDATA", "NMB_IISDATA_6")
        .Page(kPageIisBlockAll)
        .Role("page of the block-all mode")
        .Req(7005, 17),
    R("IISDATA", "NMB_IISDATA_7")
        .Page(kPageIisInternalError)
        .Role("page after an internal error of the filter")
        .Req(7004, 17),

    // -- policy level --
    P("", "Policy")
        .Dword(1)
        .OneOf(0, 1, 2)
        .Role(
            "blocking mode: 0 = pass everything, 1 = apply the policies, 2 = block every request")
        .Fill(NB_WORD(policy), 11104)
        .Req(3203, 13, kGet012),
    P("", "HTTPS")
        .Dword(1)
        .Switch()
        .Role("HTTPS policy switch")
        .Fill(NB_WORD(https), 11106)
        .Req(3204, 13, kGet012),
    P("", "IISCfgProtect")
        .Dword(0)
        .Role("1 = the site's web server configuration is protected")
        .Req(3205, 13),
    P("", "IISCfgRestore").Sz("").Flags(kFlagNotRead).Role("installed, stored; not read"),
    P("", "LogDirPath")
        .Sz("")
        .Role("log directory of this policy; empty = KTFS/<key>/ under the installation directory")
        .Req(7805, 17),
    P("", "MaxSingleKTFLogFileSize")
        .Dword(2048)
        .Unit("KB")
        .Role("size limit of one block-log file; 0 = 2 MB")
        .Fill(NB_AT(block_log_limit, kFieldLogKb), 11110)
        .Req(3244, 14),
    P("", "MaxSingleMgmtLogFileSize")
        .Dword(1024)
        .Unit("KB")
        .Role("size limit of one management-log file; 0 = 2 MB")
        .Fill(NB_AT(mgmt_log_limit, kFieldLogKb), 11112)
        .Req(3245, 14),
    P("", "MaxSingleErrLogFileSize")
        .Dword(1024)
        .Unit("KB")
        .Role("size limit of one error-log file; 0 = 2 MB")
        .Fill(NB_AT(error_log_limit, kFieldLogKb), 11111)
        .Req(3246, 14),

    // -- sub-policies --
    NB_HEADER("ProxyBrowse", 0, 0, kPageProxyBrowse, proxy_browse.hdr, 11200, 3206, 3004),

    NB_HEADER("IP\\IPAccessControl", 0, 0, kPageIpAccessControl, ip_access.hdr, 11220, 3207, 3001),
    P("IP\\IPAccessControl", "Policy")
        .Dword(0)
        .Span(0, 4)
        .Role("0/1 = black list, 2/3 = white list, 4 = white list plus the dynamic white list; "
              "0/2 read IP, 1/3 read IPFile")
        .Fill(NB_WORD(ip_access.mode), 11225)
        .Req(3207, 15),
    P("IP\\IPAccessControl", "IP")
        .Sz("192.168.0.1,192.168.6.*,")
        .List(kListIp, 20480, 31, 256)
        .Role("the address list of Policy 0 and 2")
        .Req(3207, 18),
    P("IP\\IPAccessControl", "IPFile")
        .Sz("/ip.ipl")
        .List(kListIpFile)
        .Role("the address file of Policy 1 and 3")
        .Req(3207, 19),

    P("IP\\IPAccessControl\\DynamicWhiteIP", "AllowedURL")
        .Sz("/Dynamic_White_IP/asp/")
        .Chars(127)
        .Role("URL prefix reachable while the client is not on the list")
        .Fill(NB_TEXT(ip_access.allowed_url), 11233)
        .Req(3209, 17),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "Redirect")
        .Sz("/Dynamic_White_IP/asp/default.asp")
        .Chars(127)
        .Role("where other requests are sent")
        .Fill(NB_TEXT(ip_access.redirect), 11234)
        .Req(3209, 18),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "IPFile")
        .Sz("/Web/Dynamic_White_IP/asp/IP.ipl")
        .List(kListIpFile, 0, 127)
        .Role("dynamic white-list file; set by a client it must exist and end in .ipl")
        .Req(3209, 19),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KTFReloadIPFileFrequence")
        .Dword(3)
        .Clamp(3, 0xFFFFFFFFu)
        .Unit("seconds")
        .Role("how often the file is checked for changes; at least 3")
        .Fill(NB_MS(ip_access.reload_interval_ms), 11236)
        .Req(3209, 14),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KTFCleanIPFileFrequence")
        .Dword(600)
        .Unit("minutes")
        .Role("how often the file is emptied; 0xFFFFFFFF = never")
        .Req(3209, 13),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KeepConnection")
        .Dword(0)
        .Role(kRoleKeep)
        .Fill(NB_WORD(ip_access.dynamic_keep_connection), 11238),

    P("IP\\PriviledgeIP", "Flag")
        .Dword(0)
        .Switch()
        .Role("1 = the privileged addresses apply")
        .Fill(NB_WORD(priviledge_ip.flag), 11260)
        .Req(3208, 13, kGet012),
    P("IP\\PriviledgeIP", "IP")
        .Sz("192.168.0.2,192.168.8.*")
        .List(kListIp, 16, 31, 8)
        .Role("privileged client addresses, never blocked")
        .Req(3208, 17),

    NB_BLOCK_ACTION("IP\\DynamicPriviledgeIP",
                    P("IP\\DynamicPriviledgeIP", "Flag").Dword(0).Span(0, 4).Role(kRoleFlag), 1,
                    kPageDynamicPrivilegeFull, dynamic_priviledge_ip.hdr, 11280,
                    Rq(3254, 13, kGet012), kNoRq, kNoRq, kNoRq),
    P("IP\\DynamicPriviledgeIP", "TunnelURL")
        .Sz("/tunnel.html")
        .Chars(127)
        .Role("requesting it makes the client privileged")
        .Fill(NB_TEXT(dynamic_priviledge_ip.tunnel_url), 11288)
        .Req(3255, 17),
    P("IP\\DynamicPriviledgeIP", "CancelPriviIPURL")
        .Sz("/exit-tunnel.html")
        .Chars(127)
        .Role("requesting it ends the client's privilege")
        .Fill(NB_TEXT(dynamic_priviledge_ip.cancel_url), 11301)
        .Req(3255, 18),
    P("IP\\DynamicPriviledgeIP", "TimeLimit")
        .Dword(600)
        .Clamp(1, 0xFFFFFFFFu)
        .Unit("seconds")
        .Role("how long a dynamic privilege lasts; 0 taken as 1")
        .Fill(NB_MS(dynamic_priviledge_ip.time_limit_ms), 11286)
        .Req(3254, 15),
    P("IP\\DynamicPriviledgeIP", "MaxAllowedIP")
        .Dword(2)
        .Clamp(0, 20000)
        .Role("size of the dynamic privileged list; at most 20000")
        .Fill(NB_WORD(dynamic_priviledge_ip.max_allowed_ip), 11285)
        .Req(3254, 14),
    P("IP\\DynamicPriviledgeIP", "CompareMode")
        .Dword(1)
        .Role("how the tunnel URL is compared")
        .Fill(NB_WORD(dynamic_priviledge_ip.compare_mode), 11287)
        .Req(3255, 13),
    P("IP\\DynamicPriviledgeIP", "CancelPriviIPCompareMode")
        .Dword(1)
        .Role("how the cancel URL is compared")
        .Fill(NB_WORD(dynamic_priviledge_ip.cancel_compare_mode), 11300)
        .Req(3255, 14),
    NB_BLOCK_ACTION("IP\\DynamicPriviledgeIP\\Add",
                    P("IP\\DynamicPriviledgeIP\\Add", "Flag")
                        .Dword(1)
                        .Span(0, 4)
                        .Role(kRoleFlag)
                        .Under("IP\\DynamicPriviledgeIP"),
                    1, kPageDynamicPrivilegeAdd, dynamic_priviledge_ip.add_hdr, 11290, kNoRq,
                    kNoRq, Rq(3256, 17), kNoRq),
    NB_BLOCK_ACTION("IP\\DynamicPriviledgeIP\\DEL",
                    P("IP\\DynamicPriviledgeIP\\DEL", "Flag")
                        .Dword(1)
                        .Span(0, 4)
                        .Role(kRoleFlag)
                        .Under("IP\\DynamicPriviledgeIP"),
                    1, kPageDynamicPrivilegeDel, dynamic_priviledge_ip.del_hdr, 11295, kNoRq,
                    kNoRq, Rq(3257, 17), kNoRq),

    NB_HEADER("ProactiveDefence\\IP", 0, 0, kPageProactiveIp, proactive_ip.hdr, 11670, 3210, 3002),
    P("ProactiveDefence\\IP", "BlockingTime")
        .Dword(600)
        .Unit("seconds")
        .Role("how long a client stays on the temporary black list")
        .Fill(NB_MS(proactive_ip.blocking_time_ms), 11675)
        .Req(3210, 15),
    P("ProactiveDefence\\IP\\AccessExistPage", "Flag")
        .Dword(1)
        .Switch()
        .Role("1 = count requests of existing pages")
        .Under("ProactiveDefence\\IP")
        .Fill(NB_WORD(proactive_ip.exist_page.flag), 11676)
        .Req(3211, 13, kGet01),
    P("ProactiveDefence\\IP\\AccessExistPage", "TimeRange")
        .Dword(3)
        .Unit("seconds")
        .Role("counting window")
        .Fill(NB_MS(proactive_ip.exist_page.time_range_ms), 11677)
        .Req(3211, 14),
    P("ProactiveDefence\\IP\\AccessExistPage", "MaxAllowedAccessTimes")
        .Dword(100)
        .Role("requests allowed in the window")
        .Fill(NB_WORD(proactive_ip.exist_page.max_allowed_access_times), 11678)
        .Req(3211, 15),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "Flag")
        .Dword(1)
        .Switch()
        .Role("1 = count requests of pages that do not exist")
        .Under("ProactiveDefence\\IP")
        .Fill(NB_WORD(proactive_ip.non_exist_page.flag), 11680)
        .Req(3212, 13, kGet01),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "TimeRange")
        .Dword(10)
        .Unit("seconds")
        .Role("counting window")
        .Fill(NB_MS(proactive_ip.non_exist_page.time_range_ms), 11681)
        .Req(3212, 14),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "MaxAllowedAccessTimes")
        .Dword(30)
        .Role("requests allowed in the window")
        .Fill(NB_WORD(proactive_ip.non_exist_page.max_allowed_access_times), 11682)
        .Req(3212, 15),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod")
        .Dword(2)
        .Role("how a missing page is recognised")
        .Fill(NB_WORD(proactive_ip.non_exist_page.check_method), 11683)
        .Req(3212, 16, kGet12),

    NB_HEADER("ProactiveDefence\\URL", 0, 0, kPageProactiveUrl, proactive_url.hdr, 11700, 3213, 3003),
    P("ProactiveDefence\\URL", "ProactiveDefence_URL_MB")
        .Multi(kProactiveUrls)
        .List(kListCountUrl, 64, 127)
        .Unit("hits per second")
        .Role("per-URL hit-rate limits")
        .Req(3213, 18),

    NB_HEADER("HotlinkPolicy", 0, 1, kPageHotlink, hotlink.hdr, 11650, 3214, 3005),
    P("HotlinkPolicy", "Hotlink_MB")
        .Multi(kHotlinkUrls)
        .List(kListUrl, 16, 127)
        .Role("protected path prefixes")
        .Req(3214, 18),
    P("HotlinkPolicy", "AllowFriendSiteHotlink")
        .Dword(0)
        .Switch()
        .Role("1 = referrers of the friend sites may link")
        .Fill(NB_WORD(hotlink.allow_friend_sites), 11656)
        .Req(3214, 15, kGet01),
    P("HotlinkPolicy", "FriendSite_MB")
        .Multi(kFriendSites)
        .List(kListUrl, 32, 63)
        .Role("referrer prefixes of friendly sites")
        .Req(3214, 19),

    NB_HEADER("HTTP", 1, 1, kPageHttp, http.hdr, 11460, 3215, 0),
    NB_FLAG_LOG("HTTP\\HeaderLength", 0, 1, http.header_length.fl, 11470, "HTTP", 3216, 3007),
    P("HTTP\\HeaderLength", "HTTPHeaderMAXLength")
        .Dword(0)
        .Unit("characters")
        .Role("limit of the total header length")
        .Fill(NB_WORD(http.header_length.max_length), 11472)
        .Req(3216, 14),
    NB_FLAG_LOG("HTTP\\RequestMethod", 1, 1, http.request_method.fl, 11480, "HTTP", 3217, 3006),
    P("HTTP\\RequestMethod", "RequestMethod")
        .Sz("GET,POST,")
        .List(kListComma, 32, 15)
        .Role("permitted request methods")
        .Req(3217, 17),
    NB_FLAG_LOG("HTTP\\GeneralHeader", 0, 1, http.general_header.fl, 11490, "HTTP", 3218, 3008),
    NB_GENERAL("Cache-Control", 128),
    NB_GENERAL("Connection", 32),
    NB_GENERAL("Date", 128),
    NB_GENERAL("Pragma", 128),
    NB_GENERAL("Trailer", 128),
    NB_GENERAL("Transfer-Encoding", 128),
    NB_GENERAL("Upgrade", 128),
    NB_GENERAL("Via", 128),
    NB_GENERAL("Warning", 256),
    NB_FLAG_LOG("HTTP\\RequestHeader", 0, 1, http.request_header.fl, 11500, "HTTP", 3219, 3009),
    NB_REQUEST("Accept", 256),
    NB_REQUEST("Accept-Charset", 128),
    NB_REQUEST("Accept-Encoding", 128),
    NB_REQUEST("Accept-Language", 64),
    NB_REQUEST("Authorization", 512),
    NB_REQUEST("Expect", 128),
    NB_REQUEST("From", 1024),
    NB_REQUEST("Host", 1024),
    NB_REQUEST("If-Match", 128),
    NB_REQUEST("If-Modified-Since", 128),
    NB_REQUEST("If-None-Match", 128),
    NB_REQUEST("If-Range", 128),
    NB_REQUEST("If-Unmodified-Since", 128),
    NB_REQUEST("Max-Forwards", 16),
    NB_REQUEST("Proxy-Authorization", 1024),
    NB_REQUEST("Range", 128),
    NB_REQUEST("Referer", 1024),
    NB_REQUEST("TE", 128),
    NB_REQUEST("User-Agent", 256),
    NB_FLAG_LOG("HTTP\\EntityHeader", 0, 1, http.entity_header.fl, 11510, "HTTP", 3220, 3010),
    NB_ENTITY("Allow", 64),
    NB_ENTITY("Content-Encoding", 128),
    NB_ENTITY("Content-Language", 64),
    NB_ENTITY("Content-Length", 16),
    NB_ENTITY("Content-Location", 1024),
    NB_ENTITY("Content-MD5", 48),
    NB_ENTITY("Content-Range", 64),
    NB_ENTITY("Content-Type", 128),
    NB_ENTITY("Expires", 128),
    NB_ENTITY("Last-Modified", 128),
    NB_FLAG_LOG("HTTP\\UserDefinedHeader", 0, 1, http.user_defined_header.fl, 11520, "HTTP", 3221,
                3011),
    P("HTTP\\UserDefinedHeader", "UserDefinedHeader_MB")
        .Sz("COOKIE,")
        .List(kListComma, 16, 31)
        .Role("header names with a length limit of their own (one DWORD per name)")
        .Req(3221, 17),
    NB_HEADER_LIMIT("HTTP\\UserDefinedHeader", "COOKIE", 1024).Req(3222, 13, kGetAny, kFormItem),
    P("HTTP\\ResponseHeader", "Flag")
        .Dword(1)
        .Switch()
        .Role("1 = the response-header rules apply")
        .Under("HTTP")
        .Fill(NB_WORD(http.response_header.flag), 11540)
        .Req(3223, 13),
    NB_RESPONSE_HEADER("Accept-Ranges:", ""),
    NB_RESPONSE_HEADER("Age:", ""),
    NB_RESPONSE_HEADER("ETag:", ""),
    NB_RESPONSE_HEADER("Location:", ""),
    NB_RESPONSE_HEADER("Proxy-Authenticate:", ""),
    NB_RESPONSE_HEADER("Retry-After:", ""),
    NB_RESPONSE_HEADER("Server:", "NMB_RESPONSEHEADER_DEL"),
    NB_RESPONSE_HEADER("Vary:", ""),
    NB_RESPONSE_HEADER("WWW-Authenticate:", ""),
    NB_RESPONSE_HEADER("X-Powered-By:", "NMB_RESPONSEHEADER_DEL"),
    NB_FLAG_LOG("HTTP\\DenyMalformedHTTP", 1, 1, http.deny_malformed.fl, 11560, "HTTP", 0, 0),

    NB_HEADER("URL\\URLLength", 1, 1, kPageUrlLength, url.url_length.hdr, 11320, 3224, 3012),
    P("URL\\URLLength", "RestrictURLLength")
        .Dword(1)
        .Switch()
        .Role("1 = limit the whole URL")
        .Fill(NB_WORD(url.url_length.restrict_url_length), 11325)
        .Req(3225, 13, kGet012),
    P("URL\\URLLength", "MaxURLLength")
        .Dword(1024)
        .Unit("characters")
        .Role("whole-URL limit")
        .Fill(NB_WORD(url.url_length.max_url_length), 11326)
        .Req(3225, 14),
    P("URL\\URLLength", "RestrictURLNonParaLength")
        .Dword(1)
        .Switch()
        .Role("1 = limit the part before \"?\"")
        .Fill(NB_WORD(url.url_length.restrict_non_para_length), 11327)
        .Req(3226, 13, kGet012),
    P("URL\\URLLength", "MaxURLNonParaLength")
        .Dword(256)
        .Unit("characters")
        .Role("limit of the part before \"?\"")
        .Fill(NB_WORD(url.url_length.max_non_para_length), 11328)
        .Req(3226, 14),
    P("URL\\URLLength", "RestrictURLParaLength")
        .Dword(1)
        .Switch()
        .Role("1 = limit the part after \"?\"")
        .Fill(NB_WORD(url.url_length.restrict_para_length), 11329)
        .Req(3227, 13, kGet012),
    P("URL\\URLLength", "MaxURLParaLength")
        .Dword(768)
        .Unit("characters")
        .Role("limit of the part after \"?\"")
        .Fill(NB_WORD(url.url_length.max_para_length), 11330)
        .Req(3227, 14),

    NB_HEADER("URL\\AllowedFileType", 0, 1, kPageAllowedFileType, url.allowed_file_type.hdr, 11340,
              3233, 3017),
    P("URL\\AllowedFileType", "AllowedFileType")
        .Sz("htm|html|asp|aspx|php|css|js|swf|jpg|png|gif|bmp|ico|doc|docx|ppt|pptx|xls|xlsx|txt|"
            "rar|zip|pdf|xml|")
        .List(kListSuffix, 64, 15)
        .Role("permitted requested file types")
        .Req(3233, 18),
    P("URL\\AllowedFileType", "DenyedFileType")
        .Multi(kDeniedFileTypes)
        .List(kListStrings)
        .Flags(kFlagNotRead)
        .Role("installed; not read"),

    NB_HEADER("URL\\NonParaURL", 1, 1, kPageNonParaUrl, url.non_para_url.hdr, 11360, 3228, 3013),
    P("URL\\NonParaURL", "NonParaURLInspect_KW")
        .Multi(kNonParaKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in the path part")
        .Req(3228, 18),

    NB_BLOCK_ACTION(
        "URL\\ParaURL",
        P("URL\\ParaURL", "Flag")
            .Dword(4)
            .OneOf(0, 3, 4)
            .Role("0 = off, 3 = white-keyword mode (WhiteKW), 4 = black-keyword mode (BlackKW)"),
        1, kPageParaUrl, url.para_url.hdr, 11380, Rq(3229, 13), Rq(3229, 14), Rq(3229, 17),
        Rq(3014, 14)),
    // BlackKW and WhiteKW fill the same fields: the Flag chooses which is read.
    P("URL\\ParaURL\\BlackKW", "PLC_MASK")
        .Dword(0x10000001u)
        .Role("bit mask the filter interprets")
        .Fill(NB_WORD(url.para_url.plc_mask), 11386)
        .Req(3229, 16),
    P("URL\\ParaURL\\BlackKW", "Permit_KW_Flag")
        .Dword(0)
        .Switch()
        .Role("1 = Permit_KW is read")
        .Fill(NB_WORD(url.para_url.permit_kw_flag), 11387)
        .Req(3248, 13, kGet012),
    P("URL\\ParaURL\\BlackKW", "Permit_KW")
        .Multi(kEmptyList)
        .List(kListKeyword)
        .Role("keywords that are allowed")
        .Req(3248, 17),
    P("URL\\ParaURL\\BlackKW", "Intercept_KW_Flag")
        .Dword(1)
        .Switch()
        .Role("1 = Intercept_KW is read")
        .Fill(NB_WORD(url.para_url.intercept_kw_flag), 11389)
        .Req(3248, 14, kGet012),
    P("URL\\ParaURL\\BlackKW", "Intercept_KW")
        .Multi(kBaseKeywords)
        .List(kListKeyword)
        .Role("keywords that are blocked")
        .Req(3248, 18),
    P("URL\\ParaURL\\WhiteKW", "PLC_MASK")
        .Dword(0xFFu)
        .Role("bit mask the filter interprets")
        .Fill(NB_WORD(url.para_url.plc_mask), 11386)
        .Req(3229, 15),
    // 3248 with word 15 = 3 reads and writes the WhiteKW values (kParaUrlWhiteRequest).
    P("URL\\ParaURL\\WhiteKW", "Permit_KW_Flag")
        .Dword(1)
        .Switch()
        .Role("1 = Permit_KW is read")
        .Fill(NB_WORD(url.para_url.permit_kw_flag), 11387)
        .Req(kParaUrlWhiteRequest, 13, kGet012),
    P("URL\\ParaURL\\WhiteKW", "Permit_KW")
        .Multi(kWhitePermitKeywords)
        .List(kListKeyword)
        .Role("keywords that are allowed")
        .Req(kParaUrlWhiteRequest, 17),
    P("URL\\ParaURL\\WhiteKW", "Intercept_KW_Flag")
        .Dword(1)
        .Switch()
        .Role("1 = Intercept_KW is read")
        .Fill(NB_WORD(url.para_url.intercept_kw_flag), 11389)
        .Req(kParaUrlWhiteRequest, 14, kGet012),
    P("URL\\ParaURL\\WhiteKW", "Intercept_KW")
        .Multi(kBaseKeywords)
        .List(kListKeyword)
        .Role("keywords that are blocked")
        .Req(kParaUrlWhiteRequest, 18),

    NB_HEADER("URL\\BlackListURL", 0, 1, kPageBlackListUrl, url.black_list_url.hdr, 11400, 3230,
              3015),
    P("URL\\BlackListURL", "BlackListURL_MB")
        .Multi(kBlackListUrls)
        .List(kListUrl, 16, 127)
        .Role("forbidden paths")
        .Req(3230, 18),

    NB_HEADER("URL\\BindIPURL", 0, 1, kPageBindIpUrl, bind_ip_url.hdr, 11440, 3232, 3016),
    P("URL\\BindIPURL", "BindIPURL_MB")
        .Multi(kBindIpUrls)
        .List(kListBindIpUrl, 16, 127, 8)
        .Role("paths reachable only from the listed addresses (8 addresses, 8 ranges, 8 patterns "
              "each)")
        .Req(3232, 18),

    P("URL\\PriviledgeURL", "PriviledgeURL")
        .Dword(1)
        .Switch()
        .Role("1 = the exempt URLs are read")
        .Fill(NB_WORD(url.priviledge_url.enabled), 11420)
        .Req(3231, 13, kGet012),
    P("URL\\PriviledgeURL", "PriviledgeURL_MB")
        .Multi(kPrivilegeUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs exempt from the URL checks")
        .Req(3231, 17),

    NB_HEADER("POST\\Content", 0, 1, kPagePostContent, post_content.hdr, 11570, 3234, 3018),
    P("POST\\Content", "ContentDebugFile")
        .Sz("/__nmb_post_debug_.txt")
        .Chars(127)
        .Role("debug copy of inspected bodies")
        .Fill(NB_TEXT(post_content.debug_file), 11576),
    P("POST\\Content", "Content_KW")
        .Multi(kPostContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in POST bodies")
        .Req(3234, 18),
    NB_HEADER("PUT\\Content", 0, 1, kPagePutContent, put_content.hdr, 11610, 3249, 0),
    P("PUT\\Content", "ContentDebugFile")
        .Sz("/__nmb_put_debug_.txt")
        .Chars(127)
        .Role("debug copy of inspected bodies")
        .Fill(NB_TEXT(put_content.debug_file), 11616),
    P("PUT\\Content", "Content_KW")
        .Multi(kPutContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in PUT bodies")
        .Req(3249, 18),

    NB_HEADER("POST\\URL", 0, 1, kPagePostUrl, post_url.hdr, 11590, 3235, 3019),
    P("POST\\URL", "URL_MB")
        .Multi(kPostUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs that accept POST")
        .Req(3235, 18),
    NB_HEADER("PUT\\URL", 0, 1, kPagePutUrl, put_url.hdr, 11630, 3250, 0),
    P("PUT\\URL", "URL_MB")
        .Multi(kPutUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs that accept PUT")
        .Req(3250, 18),

    P("POST\\PrivilegeURL", "PrivilegeURL")
        .Dword(0)
        .Switch()
        .Role("1 = the exempt URLs are read")
        .Fill(NB_WORD(post_privilege_url.enabled), 11600)
        .Req(3258, 13, kGet012),
    P("POST\\PrivilegeURL", "PrivilegeURL_MB")
        .Multi(kPostPrivilegeUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs exempt from the POST checks")
        .Req(3258, 17),

    NB_HEADER("COOKIES", 0, 1, kPageCookies, cookies.hdr, 11640, 3236, 3020),
    P("COOKIES", "COOKIES_KW")
        .Multi(kCookieKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in cookies")
        .Req(3236, 18),

    NB_HEADER("Response\\Status", 1, 1, kPageResponseStatus, response_status.hdr, 11710, 3237,
              3021),
    P("Response\\Status", "AllowedExceptionStatus")
        .Dword(1)
        .Switch()
        .Role("1 = ExceptionStatus is read")
        .Req(3238, 13, kGet012),
    P("Response\\Status", "ExceptionStatus")
        .Sz("401,")
        .List(kListComma, 16, 3)
        .Role("status codes let through")
        .Req(3238, 17),

    NB_HEADER("Response\\Content", 0, 1, kPageResponseContent, response_content.hdr, 11730, 3239,
              3022),
    P("Response\\Content", "ResponseContent_KW")
        .Multi(kResponseContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in response bodies")
        .Req(3239, 18),
    P("Response\\Content", "LimitFileSuffixes")
        .Dword(1)
        .Switch()
        .Role("1 = only the listed file types are inspected")
        .Fill(NB_WORD(response_content.limit_file_suffixes), 11735)
        .Req(3240, 13, kGet012),
    P("Response\\Content", "FileSuffixes")
        .Sz("htm|html|asp|aspx|php|js|css|")
        .List(kListSuffix, 64, 15)
        .Role("file types whose responses are inspected")
        .Req(3240, 17),

    NB_FLAG_LOG("Bandwidth", 0, 0, bandwidth.rec.fl, 11750, "", 3241, 0),
    P("Bandwidth", "LimitBandwidth_MB")
        .Multi(kBandwidthLimits)
        .List(kListCountUrl, 16, 127)
        .Clamp(4096, 0xFFFFFFFFu)
        .Unit("KB")
        .Role("per-URL bandwidth limits (converted to bytes, at least 4096 bytes)")
        .Req(3241, 17),
    P("Bandwidth", "BD_AllowExceptionIP")
        .Dword(0)
        .Switch()
        .Role("1 = BD_ExceptionIP_MB is read")
        .Fill(NB_WORD(bandwidth.rec.allow_exception_ip), 11754)
        .Req(3242, 13, kGet012),
    P("Bandwidth", "BD_ExceptionIP_MB")
        .Sz("")
        .List(kListIp, 16, 31, 16)
        .Role("addresses without a bandwidth limit")
        .Req(3242, 17),
    P("Bandwidth", "BD_AllowExceptionURL")
        .Dword(0)
        .Switch()
        .Role("1 = BD_ExceptionURL_MB is read")
        .Fill(NB_WORD(bandwidth.rec.allow_exception_url), 11757)
        .Req(3243, 13, kGet012),
    P("Bandwidth", "BD_ExceptionURL_MB")
        .Multi(kBandwidthExceptionUrls)
        .List(kListUrl, 16, 127)
        .Role("URLs without a bandwidth limit")
        .Req(3243, 17),

    NB_FLAG_LOG("ReverseProxy", 0, 1, reverse_proxy.fl, 11780, "", 3251, 0),
    P("ReverseProxy", "IP").Sz("127.0.0.1").Chars(30).Role("back-end address").Req(3251, 17),
    P("ReverseProxy", "Port")
        .Dword(81)
        .Role("back-end TCP port")
        .Fill(NB_WORD(reverse_proxy.port), 11784)
        .Req(3251, 14),
    P("ReverseProxy", "FlagNewTimeOut")
        .Dword(0)
        .Role("1 = the four time-outs below are used")
        .Fill(NB_WORD(reverse_proxy.flag_new_timeout), 11785)
        .Req(3253, 13, kGet012),
    P("ReverseProxy", "ResolveTimeout")
        .Dword(60000)
        .Unit("milliseconds")
        .Role("name resolution")
        .When("FlagNewTimeOut")
        .Fill(NB_WORD(reverse_proxy.resolve_timeout), 11770),
    P("ReverseProxy", "ConnectTimeout")
        .Dword(60000)
        .Unit("milliseconds")
        .Role("connect")
        .When("FlagNewTimeOut")
        .Fill(NB_WORD(reverse_proxy.connect_timeout), 11771)
        .Req(3253, 14),
    P("ReverseProxy", "SendTimeout")
        .Dword(30000)
        .Unit("milliseconds")
        .Role("send")
        .When("FlagNewTimeOut")
        .Fill(NB_WORD(reverse_proxy.send_timeout), 11772)
        .Req(3253, 15),
    P("ReverseProxy", "ReceiveTimeout")
        .Dword(30000)
        .Unit("milliseconds")
        .Role("receive")
        .When("FlagNewTimeOut")
        .Fill(NB_WORD(reverse_proxy.receive_timeout), 11773)
        .Req(3253, 16),
    P("ReverseProxy", "UseAddtionalHeader")
        .Dword(0)
        .Role("1 = AddtionalHeaders is added")
        .Fill(NB_WORD(reverse_proxy.use_additional_header), 11787),
    P("ReverseProxy", "AddtionalHeadersFlag")
        .Dword(0xA0000000u)
        .Role("add-header flags (add, replace)")
        .When("UseAddtionalHeader")
        .Fill(NB_WORD(reverse_proxy.additional_headers_flag), 11790),
    P("ReverseProxy", "AddtionalHeaders")
        .Utf16("NMB-CLOUDY-KTF: Nimbrel Web Application Firewall")
        .Chars(126)
        .Role("one header line, UTF-16LE, no terminator, shorter than 254 bytes")
        .When("UseAddtionalHeader"),
    P("ReverseProxy", "UseOriginalIPHeader")
        .Dword(0)
        .Role("1 = the client address is added as a header")
        .Fill(NB_WORD(reverse_proxy.use_original_ip_header), 11791),
    P("ReverseProxy", "AddIPHeadersFlag")
        .Dword(0xA0000000u)
        .Role("add-header flags (add, replace)")
        .When("UseOriginalIPHeader")
        .Fill(NB_WORD(reverse_proxy.add_ip_headers_flag), 11793),
    P("ReverseProxy", "AddOriginalIP")
        .Sz("X-Forwarded-For: ")
        .Chars(63)
        .Role("header name that carries the client address")
        .When("UseOriginalIPHeader")
        .Fill(NB_TEXT(reverse_proxy.add_original_ip), 11792),
    P("ReverseProxy", "AdjustParaURLCodePage")
        .Dword(0)
        .Role("1 = the query is re-encoded to ParaURLNewCodePage")
        .Fill(NB_WORD(reverse_proxy.adjust_para_url_code_page), 11794)
        .Req(3252, 13, kGet012),
    P("ReverseProxy", "ParaURLNewCodePage")
        .Dword(65001)
        .Role("code page of the re-encoded query")
        .When("AdjustParaURLCodePage")
        .Fill(NB_WORD(reverse_proxy.para_url_new_code_page), 11795)
        .Req(3252, 14),
    P("ReverseProxy", "FLAG_ESCAPE_DISABLE")
        .Dword(0)
        .Role("request escape option")
        .Flags(kFlagOptional)
        .Fill(NB_WORD(reverse_proxy.flag_escape_disable), 0),
    P("ReverseProxy", "FLAG_ESCAPE_DISABLE_QUERY")
        .Dword(0)
        .Role("request escape option")
        .Flags(kFlagOptional)
        .Fill(NB_WORD(reverse_proxy.flag_escape_disable_query), 0),
    P("ReverseProxy", "FLAG_ESCAPE_PERCENT")
        .Dword(0)
        .Role("request escape option")
        .Flags(kFlagOptional)
        .Fill(NB_WORD(reverse_proxy.flag_escape_percent), 0),
    P("ReverseProxy", "FLAG_NULL_CODEPAGE")
        .Dword(0)
        .Role("request option")
        .Flags(kFlagOptional)
        .Fill(NB_WORD(reverse_proxy.flag_null_codepage), 0),
    P("ReverseProxy", "SetMAX_RESPONSE_HEADER_SIZE")
        .Dword(1)
        .Role("1 = MAX_RESPONSE_HEADER_SIZE is applied")
        .Fill(NB_WORD(reverse_proxy.set_max_response_header_size), 11796),
    P("ReverseProxy", "MAX_RESPONSE_HEADER_SIZE")
        .Dword(1048576)
        .Unit("bytes")
        .Role("largest response header accepted from the back end")
        .When("SetMAX_RESPONSE_HEADER_SIZE")
        .Fill(NB_WORD(reverse_proxy.max_response_header_size), 11797),

    // Attack detection: the detectors read each input of a request as the
    // language it would be injected into (docs/detect.md). The family came
    // after installations existed: a tree without these values loads them
    // at their defaults, so the family is off there.
    P("AttackDetection", "Flag")
        .Dword(0)
        .Switch()
        .Flags(kFlagDefaultIfAbsent)
        .Role(kRoleFlagLog)
        .Fill(NB_ATTACK_WORD(hdr.flag), 11901)
        .Req(3300, 13, kGet01),
    P("AttackDetection", "EnableLog")
        .Dword(1)
        .Switch()
        .Flags(kFlagDefaultIfAbsent)
        .Role(kRoleEnableLog)
        .Fill(NB_ATTACK_WORD(hdr.enable_log), 11902)
        .Req(3300, 16, kGet01),
    P("AttackDetection", "Action")
        .Dword(1)
        .Span(0, 3)
        .Flags(kFlagDefaultIfAbsent)
        .Role(kRoleAction)
        .Fill(NB_ATTACK_WORD(hdr.action), 11903)
        .Req(3300, 14),
    P("AttackDetection", "KeepConnection")
        .Dword(1)
        .Flags(kFlagDefaultIfAbsent)
        .Role(kRoleKeep)
        .Fill(NB_ATTACK_WORD(hdr.keep_connection), 11904)
        .Req(3300, 15),
    P("AttackDetection", "Sendinfo")
        .Page(kPageAttackDetection)
        .Flags(kFlagAnyType | kFlagDefaultIfAbsent)
        .Chars(2047)
        .Role(kRoleSendinfo)
        .Fill(NB_ATTACK_AT(hdr, kFieldPage), 11905)
        .Req(3300, 17),
    P("AttackDetection", "Sensitivity")
        .Dword(2)
        .Span(kAttackSensitivityMin, kAttackSensitivityMax)
        .Flags(kFlagDefaultIfAbsent)
        .Role("1 = parameters (names and values), JSON and multipart fields, cookies and the path, "
              "decoded once as the application decodes them; 2 = also decoded until stable, "
              "character references read, and the headers attacks use (User-Agent, Referer, "
              "X-Forwarded-For, ...); 3 = also every header, bodies of other types whole and the "
              "content of uploaded files")
        .Fill(NB_ATTACK_WORD(sensitivity), 11906)
        .Req(3301, 13),
    NB_DETECTOR(0, "the SQL injection detector"),
    NB_DETECTOR(1, "the cross-site scripting detector"),
    NB_DETECTOR(2, "the OS command injection detector"),
    NB_DETECTOR(3, "the path traversal and local file inclusion detector"),
    NB_DETECTOR(4, "the remote file inclusion detector"),
    NB_DETECTOR(5, "the PHP code injection detector"),
    NB_DETECTOR(6, "the Java code injection detector (expression languages, classes, serialised objects)"),
    NB_DETECTOR(7, "the Node.js code injection detector"),
    NB_DETECTOR(8, "the protocol anomaly detector"),
    NB_DETECTOR(9, "the LDAP injection detector"),
    NB_DETECTOR(10, "the scanner signature detector (User-Agent, scanners' own headers, probe paths)"),
    NB_DETECTOR(11, "the session fixation detector (session identifiers planted through the URL)"),
    P("AttackDetection", "Exclusions")
        .Multi(kEmptyList)
        .List(kListAttackExclusion, kAttackExclusionMax, kAttackInputSize + kAttackUrlPrefixSize + 20)
        .Flags(kFlagDefaultIfAbsent)
        .Role("inputs some detectors do not judge: \"detector|input\" or "
              "\"detector|input|/url-prefix\"; detector a switch name or *, input as the block log "
              "names it (a parameter or JSON key path, cookie:NAME, header:NAME, path, body; a "
              "trailing * makes it a prefix)")
        .Req(3303, 17),

    // Installed under Global and Template only; no module reads them.
    P("LoadBalance", "Flag").Dword(0).Flags(kFlagNotRead).Role("installed; not read"),
    P("LoadBalance", "EnableLog").Dword(1).Flags(kFlagNotRead).Role("installed; not read"),
    P("LoadBalance", "Action").Dword(1).Flags(kFlagNotRead).Role("installed; not read"),
    P("SpeedAcceleration", "Flag").Dword(0).Flags(kFlagNotRead).Role("installed; not read"),
    P("SpeedAcceleration", "EnableLog").Dword(1).Flags(kFlagNotRead).Role("installed; not read"),
    P("SpeedAcceleration", "Action").Dword(1).Flags(kFlagNotRead).Role("installed; not read"),
    P("SpeedAcceleration", "KeepConnection")
        .Dword(1)
        .Flags(kFlagNotRead)
        .Role("installed; not read"),
};

#undef NB_BLOCK_ACTION
#undef NB_HEADER
#undef NB_FLAG_LOG
#undef NB_HEADER_LIMIT
#undef NB_LIMIT_OF
#undef NB_GENERAL
#undef NB_REQUEST
#undef NB_ENTITY
#undef NB_RESPONSE_HEADER
#undef NB_DETECTOR
#undef NB_ATTACK_AT
#undef NB_ATTACK_WORD
#undef NB_AT
#undef NB_WORD
#undef NB_MS
#undef NB_TEXT

// The entry count after all macros are expanded. It sizes kTable and bounds every index check
// below.
constexpr size_t kTableSize = std::size(kRawTable);

// The table with its gates resolved to places: a value of a key that has a
// Flag (other than the Flag itself) is read only while that Flag is on,
// unless it names another gate.
consteval std::array<PolicyValueSpec, kTableSize> ResolveGates() {
  // kRawTable is a const array, so it is copied into a mutable one that can have its gates filled
  // in.
  std::array<PolicyValueSpec, kTableSize> t{};
  for (size_t i = 0; i < kTableSize; ++i) t[i] = kRawTable[i];
  for (PolicyValueSpec& s : t) {
    // Only values with no gate yet, other than a Flag, get an implicit gate. The gate is the Flag
    // of the same scope and key, if one exists. For example, HTTP\HeaderLength's
    // HTTPHeaderMAXLength becomes gated on HTTP\HeaderLength\Flag. ParaURL\BlackKW has no Flag of
    // its own and stays ungated. A Flag keeps any gate it already has.
    if (s.gate == kGateNone && s.name != "Flag") {
      for (const PolicyValueSpec& o : t) {
        if (o.scope == s.scope && o.key == s.key && o.name == "Flag") {
          s.gate = kGateOn;
          s.gate_key = s.key;
          s.gate_name = "Flag";
        }
      }
    }
    // Ungated values need no index. That covers all root and account values, which have no Flag in
    // their scope.
    if (s.gate == kGateNone) continue;
    // The gate is looked up only within the value's own scope. The loop does not stop at a match,
    // so if two entries matched, the later index would win.
    for (size_t j = 0; j < kTableSize; ++j) {
      if (t[j].scope == s.scope && t[j].key == s.gate_key && t[j].name == s.gate_name) {
        s.gate_index = static_cast<int16_t>(j);
      }
    }
    // gate_index stays negative when no entry matched. Throwing turns a misspelled gate key or
    // name into a compile error.
    if (s.gate_index < 0) throw "a gate that is not in the table";
  }
  return t;
}
// The resolved table that every lookup below uses. It is built entirely during compilation.
constexpr std::array<PolicyValueSpec, kTableSize> kTable = ResolveGates();

// What the loader and the service rely on, checked when the table is built.
consteval bool BindingsFit() {
  // Checks every bound value against its record. Unbound values (kFieldNone) are skipped.
  for (const PolicyValueSpec& s : kTable) {
    const FieldBind& b = s.field;
    if (b.conv == kFieldNone) continue;
    const size_t record_size =
        b.record == kInAttackRecord ? sizeof(AttackDetectionPolicy) : sizeof(PolicyRecord);
    // Bound values must be policy-scoped, and their field must end inside the record they target.
    // For example, an attack-record offset is measured against sizeof(AttackDetectionPolicy), not
    // PolicyRecord.
    if (s.scope != kScopePolicy || b.offset + b.size > record_size) return false;
    // A load code of 0 is accepted only with kFlagOptional, as on the four ReverseProxy escape
    // options, which pass 0.
    if (s.load_code == 0 && (s.flags & kFlagOptional) == 0) return false;
    switch (b.conv) {
      case kFieldWord:
      case kFieldMs:
      case kFieldLogKb:
        // The word conversions copy one DWORD. The value must be REG_DWORD, and the field must be
        // exactly 4 bytes and 4-aligned.
        if (b.size != 4 || s.type != REG_DWORD || b.offset % 4 != 0) return false;
        break;
      case kFieldText:
      case kFieldHeaderText:
        // Text fields take REG_SZ. Requiring 2 or more bytes leaves room for at least one byte
        // beyond a single character.
        if (b.size < 2 || s.type != REG_SZ) return false;
        break;
      case kFieldPage:
        // A page value fills an entire BlockActionHeader, as NB_AT(hdr, kFieldPage) binds the
        // whole header. It must therefore be REG_BINARY and exactly that size.
        if (b.size != sizeof(BlockActionHeader) || s.type != REG_BINARY) return false;
        break;
      case kFieldNone:
        break;
    }
    // A bound value's gate is a word the loader fills before it.
    if (s.gate_index >= 0) {
      const PolicyValueSpec& g = kTable[static_cast<size_t>(s.gate_index)];
      // Comparing addresses works here because g and s are both elements of kTable, so the
      // comparison gives table order.
      if (g.field.conv != kFieldWord || g.field.record != b.record || &g >= &s) return false;
    }
  }
  return true;
}
// A failing binding stops the build, so the loader never writes outside a record or reads a gate
// it has not yet filled.
static_assert(BindingsFit(), "a table binding does not fit its record field");

// One value per request word, except the per-item form, where every value of
// the word is one of the names word 4 may give.
consteval bool RequestWordsUnique() {
  // Each request names a word from 13 to 19. Pairs are compared O(n²), but only during
  // compilation.
  for (size_t i = 0; i < kTableSize; ++i) {
    const RequestBind& a = kTable[i].request;
    if (a.code == 0) continue;
    if (a.word < 13 || a.word > 19) return false;
    for (size_t j = i + 1; j < kTableSize; ++j) {
      const RequestBind& b = kTable[j].request;
      if (b.code != a.code || b.word != a.word) continue;
      // A shared code and word pair is allowed only if both entries are in item form. For example,
      // all NB_REQUEST limits share (3219, 14). The WhiteKW values use kParaUrlWhiteRequest, not
      // 3248, so they do not collide with BlackKW's words.
      if (a.form != kFormItem || b.form != kFormItem) return false;
    }
  }
  return true;
}
// Stops the build when a request word would map to two plain values.
static_assert(RequestWordsUnique(), "two values bound to one request word");

}  // namespace

// A span over static storage, valid for the whole run, in kRawTable order: root, accounts,
// IISDATA, then policy values.
std::span<const PolicyValueSpec> PolicyTable() {
  return kTable;
}

// Returns the entry whose value switches this one, or nullptr when it has no gate. The upper-bound
// check keeps a corrupted index from reading past the table.
const PolicyValueSpec* GateOf(const PolicyValueSpec& spec) {
  if (spec.gate_index < 0 || static_cast<size_t>(spec.gate_index) >= kTableSize) return nullptr;
  return &kTable[static_cast<size_t>(spec.gate_index)];
}

// Returns every value bound to `code`, in table order, which also orders their words. Item-form
// entries that share a word are all returned. Code 0 returns an empty vector, because code 0 marks
// values with no request binding.
std::vector<const PolicyValueSpec*> RequestValues(uint32_t code) {
  std::vector<const PolicyValueSpec*> out;
  if (code == 0) return out;
  for (const PolicyValueSpec& s : kTable) {
    if (s.request.code == code) out.push_back(&s);
  }
  return out;
}

// The scope must match exactly, while the key and name are compared case-insensitively. The first
// match in table order is returned, or nullptr when none matches. Account values are found with
// key "".
const PolicyValueSpec* FindPolicyValue(TreeScope scope, std::string_view key,
                                       std::string_view name) {
  for (const PolicyValueSpec& s : kTable) {
    if (s.scope == scope && EqualsNoCase(s.key, key) && EqualsNoCase(s.name, name)) return &s;
  }
  return nullptr;
}

// Returns 1 when v is allowed and 0 when not. A span is inclusive: Span(0, 3) accepts 3 and
// rejects 4. A set is checked over at most its first 4 members: OneOf(0, 1, 2) accepts 2 and
// rejects 3. A range kind not listed here yields 0.
int ValueInRange(const PolicyValueSpec& spec, uint32_t v) {
  switch (spec.range) {
    case kRangeAny:
      return 1;
    case kRangeSpan:
      return v >= spec.lo && v <= spec.hi ? 1 : 0;
    case kRangeSet:
      for (uint8_t i = 0; i < spec.set_count && i < 4; ++i) {
        if (spec.set[i] == v) return 1;
      }
      return 0;
  }
  return 0;
}

// The 64 base keywords in their loader order. The span refers to the static array and is never
// invalidated.
std::span<const std::string_view> BaseKeywordList() {
  return kBaseKeywords;
}
// The 63 cookie keywords: the base list without ";".
std::span<const std::string_view> CookieKeywordList() {
  return kCookieKeywords;
}
// The 78 POST body keywords: the 14 script markers, then the base list.
std::span<const std::string_view> PostContentKeywordList() {
  return kPostContentKeywords;
}
// The 40 PUT body keywords: the 14 script markers, then kPutTail.
std::span<const std::string_view> PutContentKeywordList() {
  return kPutContentKeywords;
}

}  // namespace nb::policy
