#include "policy/policy_table.h"
#include "common/text_util.h"

#include <strings.h>

#include <array>

namespace nb {
namespace {

constexpr PolicyValueSpec Rec(TreeScope scope, std::string_view key, std::string_view name) {
  PolicyValueSpec s;
  s.scope = scope;
  s.key = key;
  s.name = name;
  return s;
}
constexpr PolicyValueSpec R(std::string_view key, std::string_view name) {
  return Rec(kScopeRoot, key, name);
}
constexpr PolicyValueSpec A(std::string_view name) {
  return Rec(kScopeAccount, "", name);
}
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

constexpr std::array<std::string_view, 14> kScriptKeywords = {
    "<%execute", "<%eval",       "wscript",       "createobject", "VBScript.Encode",
    "<%",        "%>",           "GetObject",     "<?php",        "eval(",
    "?>",        "gzuncompress", "base64_decode", "Execute(",
};

// Cookies legitimately separate their pairs with ';', so their list is the
// base list without it.
consteval std::array<std::string_view, 63> CookieKeywords() {
  std::array<std::string_view, 63> out{};
  size_t n = 0;
  for (std::string_view k : kBaseKeywords) {
    if (k != ";") out[n++] = k;
  }
  return out;
}
constexpr auto kCookieKeywords = CookieKeywords();

consteval std::array<std::string_view, 78> PostContentKeywords() {
  std::array<std::string_view, 78> out{};
  size_t n = 0;
  for (std::string_view k : kScriptKeywords) out[n++] = k;
  for (std::string_view k : kBaseKeywords) out[n++] = k;
  return out;
}
constexpr auto kPostContentKeywords = PostContentKeywords();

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
consteval std::array<std::string_view, 40> PutContentKeywords() {
  std::array<std::string_view, 40> out{};
  size_t n = 0;
  for (std::string_view k : kScriptKeywords) out[n++] = k;
  for (std::string_view k : kPutTail) out[n++] = k;
  return out;
}
constexpr auto kPutContentKeywords = PutContentKeywords();

consteval bool PlainKeywordsFit() {
  for (std::string_view k : kPostContentKeywords) {
    if (!k.starts_with("RegExp|") && k.size() > kMaxKeywordChars) return false;
  }
  for (std::string_view k : kPutContentKeywords) {
    if (!k.starts_with("RegExp|") && k.size() > kMaxKeywordChars) return false;
  }
  return true;
}
static_assert(PlainKeywordsFit(), "a default plain keyword would be cut by the loader");

constexpr std::array<std::string_view, 12> kNonParaKeywords = {
    ";", ".asp/", ".asa/", ".cer/", ".cdx/", "*~", "*/", "?/", "/.", ":", "$", "~",
};
constexpr std::array<std::string_view, 3> kWhitePermitKeywords = {"-", "RegExp|Referer=http.*",
                                                                  "?"};
constexpr std::array<std::string_view, 1> kResponseContentKeywords = {"fuck"};

constexpr std::array<std::string_view, 3> kProactiveUrls = {"500|/", "10|/bbs/books/search.asp",
                                                            "10|/bbs/user/search.asp"};
constexpr std::array<std::string_view, 2> kHotlinkUrls = {"/download/dl.asp", "/new/"};
// Friendly sites are compared as prefixes of the Referer, so scheme and host
// without a trailing slash.
constexpr std::array<std::string_view, 6> kFriendSites = {
    "http://www.google.com", "http://www.bing.com",  "http://www.baidu.com",
    "http://www.yahoo.com",  "http://www.sogou.com", "http://www.so.com",
};
constexpr std::array<std::string_view, 5> kDeniedFileTypes = {"asa", "cer", "cdx", "mdb", "ldb"};
constexpr std::array<std::string_view, 2> kBlackListUrls = {"/database/", "/db/"};
constexpr std::array<std::string_view, 4> kBindIpUrls = {"192.168.0.1,192.168.6.*,64.64.*,|/admin/",
                                                         "192.168.6.*,|/manage/", "127.0.0.1,|/db/",
                                                         "64.64.*,|/database/"};
constexpr std::array<std::string_view, 1> kPrivilegeUrls = {"/WebResource.axd"};
constexpr std::array<std::string_view, 4> kPostUrls = {"/Dynamic_White_IP/asp/default.asp",
                                                       "/news/search.asp", "/admin/login.asp",
                                                       "/admin/news_add.asp"};
constexpr std::array<std::string_view, 1> kPutUrls = {"/put_content/"};
constexpr std::array<std::string_view, 1> kPostPrivilegeUrls = {"/search.asp"};
constexpr std::array<std::string_view, 4> kBandwidthLimits = {
    "256|/", "128|/vip_user/download/", "64|/user/download/", "32|/download/"};
constexpr std::array<std::string_view, 2> kBandwidthExceptionUrls = {"/news/html/", "/upload/"};

// ---- shared roles -----------------------------------------------------------

constexpr std::string_view kRoleFlag =
    "0 = sub-policy off (nothing else of the key is read); 1-4 = on";
constexpr std::string_view kRoleFlagLog =
    "0 = sub-policy off (nothing else of the key is read); 1 = on";
constexpr std::string_view kRoleEnableLog = "1 = a block is written to the block log";
constexpr std::string_view kRoleAction =
    "0 = drop the connection, 1 = answer with the Sendinfo page, 2 and 3 = only log";
constexpr std::string_view kRoleKeep =
    "with Action 1: 0 = close the connection after the page, 1 = keep it open";
constexpr std::string_view kRoleSendinfo =
    "block page, 8-bit HTML; at most 2047 characters of the complete response are used";

// The five block-action values of a key that answers with a page; the loader
// reads them before anything else of the key.
#define NB_BLOCK_ACTION(key, flag_rec, keep, page)                      \
  flag_rec, P(key, "EnableLog").Dword(1).Switch().Role(kRoleEnableLog), \
      P(key, "Action").Dword(1).Span(0, 3).Role(kRoleAction),           \
      P(key, "KeepConnection").Dword(keep).Role(kRoleKeep),             \
      P(key, "Sendinfo").Page(page).Flags(kFlagAnyType).Chars(2047).Role(kRoleSendinfo)
#define NB_HEADER(key, flag, keep, page) \
  NB_BLOCK_ACTION(key, P(key, "Flag").Dword(flag).Span(0, 4).Role(kRoleFlag), keep, page)
// The two-value form of sub-policies without a page.
#define NB_FLAG_LOG(key, flag, log)                       \
  P(key, "Flag").Dword(flag).Switch().Role(kRoleFlagLog), \
      P(key, "EnableLog").Dword(log).Switch().Role(kRoleEnableLog)
#define NB_HEADER_LIMIT(key, name, v) \
  P(key, name).Dword(v).Unit("characters").Role("length limit of the header")
#define NB_RESPONSE_HEADER(name, v)                                                         \
  P("HTTP\\ResponseHeader", name)                                                           \
      .Sz(v)                                                                                \
      .Chars(31)                                                                            \
      .Role(                                                                                \
          "empty = leave the header, \"NMB_RESPONSEHEADER_DEL\" = remove it, other text = " \
          "replace its value")

// Order: the product root's values, the accounts, IISDATA, then one policy's
// values as every policy key holds them. Writing the default tree walks this
// order, so the committed export lists everything in it.
constexpr PolicyValueSpec kTable[] = {
    // -- product root --
    R("", "NBKTF_InstallPath")
        .Sz("/opt/NBWSS3/")
        .Role("installation directory with trailing slash; every module derives its file paths "
              "from it"),
    R("", "CurrentVersion").Sz("1.4").Role("product version text"),
    R("", "BindIP")
        .Sz("0.0.0.0")
        .Role("IPv4 address the management server listens on; 0.0.0.0 = all interfaces"),
    R("", "Port").Dword(20011).Role("TCP port of the management server"),
    R("", "Priority")
        .Dword(0)
        .Flags(kFlagNotRead)
        .Role("filter-priority setting shown to the client; stored only"),
    R("", "LoginIP")
        .Sz("")
        .List(kListIp)
        .Role("addresses from which management logins are accepted"),
    R("", "LimitLoginFlag").Dword(1).Role("1 = the LoginIP restriction applies"),
    R("", "BlockPrivatePolicy")
        .Dword(0)
        .Switch()
        .Role("0 = private policies are loaded; 1 = only the Global policy; other = nothing loads"),
    R("", "MaxSinglePrdtLogFileSize")
        .Dword(0)
        .Unit("KB")
        .Role("size limit of one product-log file; 0 = 2 MB"),
    R("", "PrivatePolicy_MB")
        .Multi(kEmptyList)
        .List(kListStrings)
        .Role("names of the private policies; a new one is created only while the list is empty"),

    // -- accounts --
    R("Accounts", "Admin_Account_MB")
        .Sz("admin,")
        .List(kListAccountNames)
        .Role("administrator account names, each followed by a comma"),
    R("Accounts", "Account_MB")
        .Sz("")
        .List(kListAccountNames)
        .Role("user account names, each followed by a comma"),
    A("PSW")
        .Sz(kDefaultAdminPswDigest)
        .Chars(32)
        .Role("MD5 digest of the password, 32 lowercase hexadecimal digits"),
    A("AllowedFailTimes").Dword(6).Role("failed logins that lock the account"),
    A("DisableTime").Dword(10).Unit("minutes").Role("lock duration"),
    A("CurrentFailedTimes").Dword(0).Role("failed logins since the last success or unlock"),
    A("LastLoginFailedTime")
        .Dword(0)
        .Unit("milliseconds since system start")
        .Role("time of the last failed login; 0 = none"),
    A("AccountState")
        .Dword(3)
        .Span(1, 5)
        .Role("1 disabled, 2 active, 3 logged in, 4 logged out, 5 locked after failed logins"),
    A("LastLoginIP").Sz("").Role("dotted address of the last successful login"),
    A("LastLoginTime").Sz("").Role("local time of the last successful login, with milliseconds"),
    A("Rights")
        .Type(REG_SZ)
        .Flags(kFlagNotInstalled)
        .List(kListComma)
        .Role("user accounts only: the policy names the account may manage"),

    // -- IISDATA --
    R("IISDATA", "NMB_IISDATA_1")
        .Dword(0)
        .Role("clean-shutdown marker: 0 while the service runs, 1 after a clean stop"),
    R("IISDATA", "NMB_IISDATA_2")
        .Dword(2)
        .Role("without a usable policy: 0 = pass, 1 = drop, other = answer with NMB_IISDATA_4"),
    R("IISDATA", "NMB_IISDATA_3").Dword(0).Flags(kFlagNotRead).Role("installed; not read"),
    R("IISDATA", "NMB_IISDATA_4").Page(kPageIisNotReady).Role("page while the filter is not ready"),
    R("IISDATA", "NMB_IISDATA_5")
        .Dword(2000)
        .Unit("milliseconds")
        .Role("the filter waits half of it once at start for a list being republished"),
    R("IISDATA", "NMB_IISDATA_6").Page(kPageIisBlockAll).Role("page of the block-all mode"),
    R("IISDATA", "NMB_IISDATA_7")
        .Page(kPageIisInternalError)
        .Role("page after an internal error of the filter"),

    // -- policy level --
    P("", "Policy")
        .Dword(1)
        .OneOf(0, 1, 2)
        .Role(
            "blocking mode: 0 = pass everything, 1 = apply the policies, 2 = block every request"),
    P("", "HTTPS").Dword(1).Switch().Role("HTTPS policy switch"),
    P("", "IISCfgProtect").Dword(0).Role("1 = the site's web server configuration is protected"),
    P("", "IISCfgRestore").Sz("").Flags(kFlagNotRead).Role("installed, stored; not read"),
    P("", "LogDirPath")
        .Sz("")
        .Role("log directory of this policy; empty = KTFS/<key>/ under the installation directory"),
    P("", "MaxSingleKTFLogFileSize")
        .Dword(2048)
        .Unit("KB")
        .Role("size limit of one block-log file; 0 = 2 MB"),
    P("", "MaxSingleMgmtLogFileSize")
        .Dword(1024)
        .Unit("KB")
        .Role("size limit of one management-log file; 0 = 2 MB"),
    P("", "MaxSingleErrLogFileSize")
        .Dword(1024)
        .Unit("KB")
        .Role("size limit of one error-log file; 0 = 2 MB"),

    // -- sub-policies --
    NB_HEADER("ProxyBrowse", 0, 0, kPageProxyBrowse),

    NB_HEADER("IP\\IPAccessControl", 0, 0, kPageIpAccessControl),
    P("IP\\IPAccessControl", "Policy")
        .Dword(0)
        .Span(0, 4)
        .Role("0/1 = black list, 2/3 = white list, 4 = white list plus the dynamic white list; "
              "0/2 read IP, 1/3 read IPFile"),
    P("IP\\IPAccessControl", "IP")
        .Sz("192.168.0.1,192.168.6.*,")
        .List(kListIp, 20480, 31, 256)
        .Role("the address list of Policy 0 and 2"),
    P("IP\\IPAccessControl", "IPFile")
        .Sz("/ip.ipl")
        .List(kListIpFile)
        .Role("the address file of Policy 1 and 3"),

    P("IP\\IPAccessControl\\DynamicWhiteIP", "AllowedURL")
        .Sz("/Dynamic_White_IP/asp/")
        .Chars(127)
        .Role("URL prefix reachable while the client is not on the list"),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "Redirect")
        .Sz("/Dynamic_White_IP/asp/default.asp")
        .Chars(127)
        .Role("where other requests are sent"),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "IPFile")
        .Sz("/Web/Dynamic_White_IP/asp/IP.ipl")
        .List(kListIpFile, 0, 127)
        .Role("dynamic white-list file; set by a client it must exist and end in .ipl"),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KTFReloadIPFileFrequence")
        .Dword(3)
        .Clamp(3, 0xFFFFFFFFu)
        .Unit("seconds")
        .Role("how often the file is checked for changes; at least 3"),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KTFCleanIPFileFrequence")
        .Dword(600)
        .Unit("minutes")
        .Role("how often the file is emptied; 0xFFFFFFFF = never"),
    P("IP\\IPAccessControl\\DynamicWhiteIP", "KeepConnection").Dword(0).Role(kRoleKeep),

    P("IP\\PriviledgeIP", "Flag").Dword(0).Switch().Role("1 = the privileged addresses apply"),
    P("IP\\PriviledgeIP", "IP")
        .Sz("192.168.0.2,192.168.8.*")
        .List(kListIp, 16, 31, 8)
        .Role("privileged client addresses, never blocked"),

    NB_HEADER("IP\\DynamicPriviledgeIP", 0, 1, kPageDynamicPrivilegeFull),
    P("IP\\DynamicPriviledgeIP", "TunnelURL")
        .Sz("/tunnel.html")
        .Chars(127)
        .Role("requesting it makes the client privileged"),
    P("IP\\DynamicPriviledgeIP", "CancelPriviIPURL")
        .Sz("/exit-tunnel.html")
        .Chars(127)
        .Role("requesting it ends the client's privilege"),
    P("IP\\DynamicPriviledgeIP", "TimeLimit")
        .Dword(600)
        .Clamp(1, 0xFFFFFFFFu)
        .Unit("seconds")
        .Role("how long a dynamic privilege lasts; 0 taken as 1"),
    P("IP\\DynamicPriviledgeIP", "MaxAllowedIP")
        .Dword(2)
        .Clamp(0, 20000)
        .Role("size of the dynamic privileged list; at most 20000"),
    P("IP\\DynamicPriviledgeIP", "CompareMode").Dword(1).Role("how the tunnel URL is compared"),
    P("IP\\DynamicPriviledgeIP", "CancelPriviIPCompareMode")
        .Dword(1)
        .Role("how the cancel URL is compared"),
    NB_HEADER("IP\\DynamicPriviledgeIP\\Add", 1, 1, kPageDynamicPrivilegeAdd),
    NB_HEADER("IP\\DynamicPriviledgeIP\\DEL", 1, 1, kPageDynamicPrivilegeDel),

    NB_HEADER("ProactiveDefence\\IP", 0, 0, kPageProactiveIp),
    P("ProactiveDefence\\IP", "BlockingTime")
        .Dword(600)
        .Unit("seconds")
        .Role("how long a client stays on the temporary black list"),
    P("ProactiveDefence\\IP\\AccessExistPage", "Flag")
        .Dword(1)
        .Switch()
        .Role("1 = count requests of existing pages"),
    P("ProactiveDefence\\IP\\AccessExistPage", "TimeRange")
        .Dword(3)
        .Unit("seconds")
        .Role("counting window"),
    P("ProactiveDefence\\IP\\AccessExistPage", "MaxAllowedAccessTimes")
        .Dword(100)
        .Role("requests allowed in the window"),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "Flag")
        .Dword(1)
        .Switch()
        .Role("1 = count requests of pages that do not exist"),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "TimeRange")
        .Dword(10)
        .Unit("seconds")
        .Role("counting window"),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "MaxAllowedAccessTimes")
        .Dword(30)
        .Role("requests allowed in the window"),
    P("ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod")
        .Dword(2)
        .Role("how a missing page is recognised"),

    NB_HEADER("ProactiveDefence\\URL", 0, 0, kPageProactiveUrl),
    P("ProactiveDefence\\URL", "ProactiveDefence_URL_MB")
        .Multi(kProactiveUrls)
        .List(kListCountUrl, 64, 127)
        .Unit("hits per second")
        .Role("per-URL hit-rate limits"),

    NB_HEADER("HotlinkPolicy", 0, 1, kPageHotlink),
    P("HotlinkPolicy", "Hotlink_MB")
        .Multi(kHotlinkUrls)
        .List(kListUrl, 16, 127)
        .Role("protected path prefixes"),
    P("HotlinkPolicy", "AllowFriendSiteHotlink")
        .Dword(0)
        .Switch()
        .Role("1 = referrers of the friend sites may link"),
    P("HotlinkPolicy", "FriendSite_MB")
        .Multi(kFriendSites)
        .List(kListUrl, 32, 63)
        .Role("referrer prefixes of friendly sites"),

    NB_HEADER("HTTP", 1, 1, kPageHttp),
    NB_FLAG_LOG("HTTP\\HeaderLength", 0, 1),
    P("HTTP\\HeaderLength", "HTTPHeaderMAXLength")
        .Dword(0)
        .Unit("characters")
        .Role("limit of the total header length"),
    NB_FLAG_LOG("HTTP\\RequestMethod", 1, 1),
    P("HTTP\\RequestMethod", "RequestMethod")
        .Sz("GET,POST,")
        .List(kListComma, 32, 15)
        .Role("permitted request methods"),
    NB_FLAG_LOG("HTTP\\GeneralHeader", 0, 1),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Cache-Control", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Connection", 32),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Date", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Pragma", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Trailer", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Transfer-Encoding", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Upgrade", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Via", 128),
    NB_HEADER_LIMIT("HTTP\\GeneralHeader", "Warning", 256),
    NB_FLAG_LOG("HTTP\\RequestHeader", 0, 1),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Accept", 256),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Accept-Charset", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Accept-Encoding", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Accept-Language", 64),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Authorization", 512),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Expect", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "From", 1024),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Host", 1024),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "If-Match", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "If-Modified-Since", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "If-None-Match", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "If-Range", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "If-Unmodified-Since", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Max-Forwards", 16),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Proxy-Authorization", 1024),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Range", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "Referer", 1024),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "TE", 128),
    NB_HEADER_LIMIT("HTTP\\RequestHeader", "User-Agent", 256),
    NB_FLAG_LOG("HTTP\\EntityHeader", 0, 1),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Allow", 64),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Encoding", 128),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Language", 64),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Length", 16),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Location", 1024),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-MD5", 48),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Range", 64),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Content-Type", 128),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Expires", 128),
    NB_HEADER_LIMIT("HTTP\\EntityHeader", "Last-Modified", 128),
    NB_FLAG_LOG("HTTP\\UserDefinedHeader", 0, 1),
    P("HTTP\\UserDefinedHeader", "UserDefinedHeader_MB")
        .Sz("COOKIE,")
        .List(kListComma, 16, 31)
        .Role("header names with a length limit of their own (one DWORD per name)"),
    NB_HEADER_LIMIT("HTTP\\UserDefinedHeader", "COOKIE", 1024),
    P("HTTP\\ResponseHeader", "Flag").Dword(1).Switch().Role("1 = the response-header rules apply"),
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
    NB_FLAG_LOG("HTTP\\DenyMalformedHTTP", 1, 1),

    NB_HEADER("URL\\URLLength", 1, 1, kPageUrlLength),
    P("URL\\URLLength", "RestrictURLLength").Dword(1).Switch().Role("1 = limit the whole URL"),
    P("URL\\URLLength", "MaxURLLength").Dword(1024).Unit("characters").Role("whole-URL limit"),
    P("URL\\URLLength", "RestrictURLNonParaLength")
        .Dword(1)
        .Switch()
        .Role("1 = limit the part before \"?\""),
    P("URL\\URLLength", "MaxURLNonParaLength")
        .Dword(256)
        .Unit("characters")
        .Role("limit of the part before \"?\""),
    P("URL\\URLLength", "RestrictURLParaLength")
        .Dword(1)
        .Switch()
        .Role("1 = limit the part after \"?\""),
    P("URL\\URLLength", "MaxURLParaLength")
        .Dword(768)
        .Unit("characters")
        .Role("limit of the part after \"?\""),

    NB_HEADER("URL\\AllowedFileType", 0, 1, kPageAllowedFileType),
    P("URL\\AllowedFileType", "AllowedFileType")
        .Sz("htm|html|asp|aspx|php|css|js|swf|jpg|png|gif|bmp|ico|doc|docx|ppt|pptx|xls|xlsx|txt|"
            "rar|zip|pdf|xml|")
        .List(kListSuffix, 64, 15)
        .Role("permitted requested file types"),
    P("URL\\AllowedFileType", "DenyedFileType")
        .Multi(kDeniedFileTypes)
        .List(kListStrings)
        .Flags(kFlagNotRead)
        .Role("installed; not read"),

    NB_HEADER("URL\\NonParaURL", 1, 1, kPageNonParaUrl),
    P("URL\\NonParaURL", "NonParaURLInspect_KW")
        .Multi(kNonParaKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in the path part"),

    NB_BLOCK_ACTION(
        "URL\\ParaURL",
        P("URL\\ParaURL", "Flag")
            .Dword(4)
            .OneOf(0, 3, 4)
            .Role("0 = off, 3 = white-keyword mode (WhiteKW), 4 = black-keyword mode (BlackKW)"),
        1, kPageParaUrl),
    P("URL\\ParaURL\\BlackKW", "PLC_MASK")
        .Dword(0x10000001u)
        .Role("bit mask the filter interprets"),
    P("URL\\ParaURL\\BlackKW", "Permit_KW_Flag").Dword(0).Switch().Role("1 = Permit_KW is read"),
    P("URL\\ParaURL\\BlackKW", "Permit_KW")
        .Multi(kEmptyList)
        .List(kListKeyword)
        .Role("keywords that are allowed"),
    P("URL\\ParaURL\\BlackKW", "Intercept_KW_Flag")
        .Dword(1)
        .Switch()
        .Role("1 = Intercept_KW is read"),
    P("URL\\ParaURL\\BlackKW", "Intercept_KW")
        .Multi(kBaseKeywords)
        .List(kListKeyword)
        .Role("keywords that are blocked"),
    P("URL\\ParaURL\\WhiteKW", "PLC_MASK").Dword(0xFFu).Role("bit mask the filter interprets"),
    P("URL\\ParaURL\\WhiteKW", "Permit_KW_Flag").Dword(1).Switch().Role("1 = Permit_KW is read"),
    P("URL\\ParaURL\\WhiteKW", "Permit_KW")
        .Multi(kWhitePermitKeywords)
        .List(kListKeyword)
        .Role("keywords that are allowed"),
    P("URL\\ParaURL\\WhiteKW", "Intercept_KW_Flag")
        .Dword(1)
        .Switch()
        .Role("1 = Intercept_KW is read"),
    P("URL\\ParaURL\\WhiteKW", "Intercept_KW")
        .Multi(kBaseKeywords)
        .List(kListKeyword)
        .Role("keywords that are blocked"),

    NB_HEADER("URL\\BlackListURL", 0, 1, kPageBlackListUrl),
    P("URL\\BlackListURL", "BlackListURL_MB")
        .Multi(kBlackListUrls)
        .List(kListUrl, 16, 127)
        .Role("forbidden paths"),

    NB_HEADER("URL\\BindIPURL", 0, 1, kPageBindIpUrl),
    P("URL\\BindIPURL", "BindIPURL_MB")
        .Multi(kBindIpUrls)
        .List(kListBindIpUrl, 16, 127, 8)
        .Role("paths reachable only from the listed addresses (8 addresses, 8 ranges, 8 patterns "
              "each)"),

    P("URL\\PriviledgeURL", "PriviledgeURL").Dword(1).Switch().Role("1 = the exempt URLs are read"),
    P("URL\\PriviledgeURL", "PriviledgeURL_MB")
        .Multi(kPrivilegeUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs exempt from the URL checks"),

    NB_HEADER("POST\\Content", 0, 1, kPagePostContent),
    P("POST\\Content", "ContentDebugFile")
        .Sz("/__nmb_post_debug_.txt")
        .Chars(127)
        .Role("debug copy of inspected bodies"),
    P("POST\\Content", "Content_KW")
        .Multi(kPostContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in POST bodies"),
    NB_HEADER("PUT\\Content", 0, 1, kPagePutContent),
    P("PUT\\Content", "ContentDebugFile")
        .Sz("/__nmb_put_debug_.txt")
        .Chars(127)
        .Role("debug copy of inspected bodies"),
    P("PUT\\Content", "Content_KW")
        .Multi(kPutContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in PUT bodies"),

    NB_HEADER("POST\\URL", 0, 1, kPagePostUrl),
    P("POST\\URL", "URL_MB").Multi(kPostUrls).List(kListUrl, 64, 127).Role("URLs that accept POST"),
    NB_HEADER("PUT\\URL", 0, 1, kPagePutUrl),
    P("PUT\\URL", "URL_MB").Multi(kPutUrls).List(kListUrl, 64, 127).Role("URLs that accept PUT"),

    P("POST\\PrivilegeURL", "PrivilegeURL").Dword(0).Switch().Role("1 = the exempt URLs are read"),
    P("POST\\PrivilegeURL", "PrivilegeURL_MB")
        .Multi(kPostPrivilegeUrls)
        .List(kListUrl, 64, 127)
        .Role("URLs exempt from the POST checks"),

    NB_HEADER("COOKIES", 0, 1, kPageCookies),
    P("COOKIES", "COOKIES_KW")
        .Multi(kCookieKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in cookies"),

    NB_HEADER("Response\\Status", 1, 1, kPageResponseStatus),
    P("Response\\Status", "AllowedExceptionStatus")
        .Dword(1)
        .Switch()
        .Role("1 = ExceptionStatus is read"),
    P("Response\\Status", "ExceptionStatus")
        .Sz("401,")
        .List(kListComma, 16, 3)
        .Role("status codes let through"),

    NB_HEADER("Response\\Content", 0, 1, kPageResponseContent),
    P("Response\\Content", "ResponseContent_KW")
        .Multi(kResponseContentKeywords)
        .List(kListKeyword)
        .Role("keywords forbidden in response bodies"),
    P("Response\\Content", "LimitFileSuffixes")
        .Dword(1)
        .Switch()
        .Role("1 = only the listed file types are inspected"),
    P("Response\\Content", "FileSuffixes")
        .Sz("htm|html|asp|aspx|php|js|css|")
        .List(kListSuffix, 64, 15)
        .Role("file types whose responses are inspected"),

    NB_FLAG_LOG("Bandwidth", 0, 0),
    P("Bandwidth", "LimitBandwidth_MB")
        .Multi(kBandwidthLimits)
        .List(kListCountUrl, 16, 127)
        .Clamp(4096, 0xFFFFFFFFu)
        .Unit("KB")
        .Role("per-URL bandwidth limits (converted to bytes, at least 4096 bytes)"),
    P("Bandwidth", "BD_AllowExceptionIP").Dword(0).Switch().Role("1 = BD_ExceptionIP_MB is read"),
    P("Bandwidth", "BD_ExceptionIP_MB")
        .Sz("")
        .List(kListIp, 16, 31, 16)
        .Role("addresses without a bandwidth limit"),
    P("Bandwidth", "BD_AllowExceptionURL").Dword(0).Switch().Role("1 = BD_ExceptionURL_MB is read"),
    P("Bandwidth", "BD_ExceptionURL_MB")
        .Multi(kBandwidthExceptionUrls)
        .List(kListUrl, 16, 127)
        .Role("URLs without a bandwidth limit"),

    NB_FLAG_LOG("ReverseProxy", 0, 1),
    P("ReverseProxy", "IP").Sz("127.0.0.1").Chars(30).Role("back-end address"),
    P("ReverseProxy", "Port").Dword(81).Role("back-end TCP port"),
    P("ReverseProxy", "FlagNewTimeOut").Dword(0).Role("1 = the four time-outs below are used"),
    P("ReverseProxy", "ResolveTimeout").Dword(60000).Unit("milliseconds").Role("name resolution"),
    P("ReverseProxy", "ConnectTimeout").Dword(60000).Unit("milliseconds").Role("connect"),
    P("ReverseProxy", "SendTimeout").Dword(30000).Unit("milliseconds").Role("send"),
    P("ReverseProxy", "ReceiveTimeout").Dword(30000).Unit("milliseconds").Role("receive"),
    P("ReverseProxy", "UseAddtionalHeader").Dword(0).Role("1 = AddtionalHeaders is added"),
    P("ReverseProxy", "AddtionalHeadersFlag")
        .Dword(0xA0000000u)
        .Role("add-header flags (add, replace)"),
    P("ReverseProxy", "AddtionalHeaders")
        .Utf16("NMB-CLOUDY-KTF: Nimbrel Web Application Firewall")
        .Chars(126)
        .Role("one header line, UTF-16LE, no terminator, shorter than 254 bytes"),
    P("ReverseProxy", "UseOriginalIPHeader")
        .Dword(0)
        .Role("1 = the client address is added as a header"),
    P("ReverseProxy", "AddIPHeadersFlag")
        .Dword(0xA0000000u)
        .Role("add-header flags (add, replace)"),
    P("ReverseProxy", "AddOriginalIP")
        .Sz("X-Forwarded-For: ")
        .Chars(63)
        .Role("header name that carries the client address"),
    P("ReverseProxy", "AdjustParaURLCodePage")
        .Dword(0)
        .Role("1 = the query is re-encoded to ParaURLNewCodePage"),
    P("ReverseProxy", "ParaURLNewCodePage").Dword(65001).Role("code page of the re-encoded query"),
    P("ReverseProxy", "FLAG_ESCAPE_DISABLE").Dword(0).Role("request escape option"),
    P("ReverseProxy", "FLAG_ESCAPE_DISABLE_QUERY").Dword(0).Role("request escape option"),
    P("ReverseProxy", "FLAG_ESCAPE_PERCENT").Dword(0).Role("request escape option"),
    P("ReverseProxy", "FLAG_NULL_CODEPAGE").Dword(0).Role("request option"),
    P("ReverseProxy", "SetMAX_RESPONSE_HEADER_SIZE")
        .Dword(1)
        .Role("1 = MAX_RESPONSE_HEADER_SIZE is applied"),
    P("ReverseProxy", "MAX_RESPONSE_HEADER_SIZE")
        .Dword(1048576)
        .Unit("bytes")
        .Role("largest response header accepted from the back end"),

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
#undef NB_RESPONSE_HEADER

}  // namespace

std::span<const PolicyValueSpec> PolicyTable() {
  return kTable;
}

const PolicyValueSpec* FindPolicyValue(TreeScope scope, std::string_view key,
                                       std::string_view name) {
  for (const PolicyValueSpec& s : kTable) {
    if (s.scope == scope && EqualsNoCase(s.key, key) && EqualsNoCase(s.name, name)) return &s;
  }
  return nullptr;
}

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

std::span<const std::string_view> BaseKeywordList() {
  return kBaseKeywords;
}
std::span<const std::string_view> CookieKeywordList() {
  return kCookieKeywords;
}
std::span<const std::string_view> PostContentKeywordList() {
  return kPostContentKeywords;
}
std::span<const std::string_view> PutContentKeywordList() {
  return kPutContentKeywords;
}

}  // namespace nb
