// The one table of the policy tree: every key and value under the product
// root with its registry type, default, accepted range, unit, list syntax and
// role, the PolicyRecord field the loader fills from it (and when it reads
// it), and the management request and word that carry it. The default tree,
// the loader's reads and range checks and the management service's gets and
// sets all come from here, so a value is named in one place.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "policy/default_pages.h"

namespace nb::policy {

// Which part of the tree a record's key is relative to.
enum TreeScope : uint8_t {
  kScopeRoot,     // the product root itself ("" = the root key, else "Accounts", "IISDATA")
  kScopeAccount,  // an account key Accounts\<name>; the default tree has `admin` only
  kScopePolicy,   // every policy key (Global, Template and each private policy)
};

// How a record's default is given.
enum DefaultKind : uint8_t {
  kDefaultDword,  // `dword`
  kDefaultText,   // `text` (REG_SZ, terminating zero added)
  kDefaultList,   // `list` (REG_MULTI_SZ, one string per entry)
  kDefaultPage,   // `page` (REG_BINARY, the page bytes without terminator)
  kDefaultUtf16,  // `text` written as UTF-16LE without terminator (REG_BINARY)
  kDefaultNone,   // not installed (a value that only some accounts carry)
};

// What the loader accepts for a DWORD.
enum RangeKind : uint8_t {
  kRangeAny,   // no check
  kRangeSpan,  // lo..hi inclusive
  kRangeSet,   // one of set[0..set_count)
};

// The syntax of a list value (see docs/policy-tree.md for each).
enum ListSyntax : uint8_t {
  kListNone,
  kListKeyword,       // MULTI_SZ keywords, "RegExp|" entries are expressions
  kListUrl,           // MULTI_SZ URL paths
  kListCountUrl,      // MULTI_SZ "number|/path"
  kListIp,            // SZ "a.b.c.d,prefix*," entries each followed by a comma
  kListIpFile,        // SZ path of an .ipl file, one entry per CR LF line
  kListBindIpUrl,     // MULTI_SZ "ip-list|/path" (entries may be ranges a-b)
  kListSuffix,        // SZ "htm|html|" extensions each followed by '|'
  kListComma,         // SZ items each followed by a comma
  kListStrings,       // MULTI_SZ of plain strings no module parses
  kListAccountNames,  // SZ account names each followed by a comma
  kListAttackExclusion,  // MULTI_SZ "detector|input[|/url-prefix]"
};

// Record flags.
enum ValueFlags : uint8_t {
  kFlagNone = 0,
  kFlagAnyType = 1,       // the loader accepts the value whatever its registry type
  kFlagNotRead = 2,       // installed and stored, no module acts on it
  kFlagNotInstalled = 4,  // named for completeness, absent from the default tree
  kFlagOptional = 8,      // the loader reads it when present; absent or not a DWORD = 0
  // The loader takes the default when the value is absent: values of a key
  // added after installations existed, so an older tree loads as it did.
  kFlagDefaultIfAbsent = 16,
};

// How the loader stores a value into the policy image: the PolicyRecord
// field the value fills. Values without one are read by the hand code of
// their section (lists, files, paths) or by nobody.
enum FieldConv : uint8_t {
  kFieldNone,
  kFieldWord,        // the DWORD as a 32-bit word (after the record's clamps)
  kFieldMs,          // seconds (after the clamps) as milliseconds, at most INT32_MAX
  kFieldLogKb,       // a log-size limit in KB as bytes; 0 = 2 MB
  kFieldText,        // 8-bit text cut to its array
  kFieldHeaderText,  // a response-header rule: NMB_RESPONSEHEADER_DEL = the remove mark
  kFieldPage,        // Sendinfo: the complete response in the BlockActionHeader bound
};

// Which record a field lies in: the policy's PolicyRecord, or its
// AttackDetectionPolicy in the set's addendum.
enum FieldRecord : uint8_t { kInPolicyRecord, kInAttackRecord };

struct FieldBind {
  uint32_t offset = 0;  // within the record
  uint32_t size = 0;    // bytes of the field (of the BlockActionHeader for kFieldPage)
  FieldConv conv = kFieldNone;
  FieldRecord record = kInPolicyRecord;
};

// When the loader reads a bound value: always, or only while another value
// of the policy (the gate, bound to a word of the same record) is on. The
// table gives every value of a key that has a `Flag` the gate "Flag != 0"
// unless it names another one.
enum GateKind : uint8_t {
  kGateNone,
  kGateOn,   // gate value != 0
  kGateOne,  // gate value == 1
};

// What a management get accepts when it reads a DWORD back.
enum GetCheck : uint8_t { kGetAny, kGet012, kGet01, kGet12 };

// How a request carries the value.
enum RequestForm : uint8_t {
  kFormPlain,  // the value itself
  kFormItem,   // one of the key's values, named by word 4 (per-header requests)
  kFormPageZ,  // a REG_BINARY page stored with its terminator
};

// Request 3248 addresses the WhiteKW values when its word 15 is 3; the table
// binds those to this code of its own.
inline constexpr uint32_t kParaUrlWhiteRequest = 3248003;

// The management request that reads and writes the value: its code and the
// word that carries it (13-16 integers, 17-19 buffer slots). Code 0 = none.
// A code whose values are all bound here is served without hand code (see
// docs/management-protocol.md).
struct RequestBind {
  uint32_t code = 0;
  uint8_t word = 0;
  GetCheck check = kGetAny;
  RequestForm form = kFormPlain;
};

struct PolicyValueSpec {
  TreeScope scope = kScopePolicy;
  std::string_view key;   // relative to the scope's key; "" = the scope's key itself
  std::string_view name;  // value name
  uint32_t type = REG_NONE;
  DefaultKind default_kind = kDefaultNone;
  uint32_t dword = 0;
  std::string_view text;
  std::span<const std::string_view> list;
  PageId page = kPageNone;
  RangeKind range = kRangeAny;
  uint32_t lo = 0;
  uint32_t hi = 0;
  uint32_t set[4] = {0, 0, 0, 0};
  uint8_t set_count = 0;
  uint8_t flags = kFlagNone;
  ListSyntax syntax = kListNone;
  uint32_t max_entries = 0;         // list: entries used at most (0 = not limited here)
  uint32_t max_chars = 0;           // text or list entry: characters used at most (0 = not limited)
  uint32_t max_patterns = 0;        // IP lists: prefix patterns used at most
  uint32_t clamp_lo = 0;            // silent corrections: below clamp_lo taken as clamp_lo
  uint32_t clamp_hi = 0xFFFFFFFFu;  // above clamp_hi taken as clamp_hi
  std::string_view unit;            // "seconds", "KB", ... empty = none
  std::string_view role;
  FieldBind field;                  // where the loader stores it
  uint32_t load_code = 0;           // site code of the loader's read
  GateKind gate = kGateNone;
  std::string_view gate_name;       // a value of `gate_key`, same scope
  std::string_view gate_key;
  int16_t gate_index = -1;          // the gate's place in PolicyTable(), resolved at build
  RequestBind request;

  // Builders, so the table reads as one line per value.
  constexpr PolicyValueSpec Dword(uint32_t v) const {
    PolicyValueSpec s = *this;
    s.type = REG_DWORD;
    s.default_kind = kDefaultDword;
    s.dword = v;
    return s;
  }
  constexpr PolicyValueSpec Sz(std::string_view v) const {
    PolicyValueSpec s = *this;
    s.type = REG_SZ;
    s.default_kind = kDefaultText;
    s.text = v;
    return s;
  }
  constexpr PolicyValueSpec Multi(std::span<const std::string_view> v) const {
    PolicyValueSpec s = *this;
    s.type = REG_MULTI_SZ;
    s.default_kind = kDefaultList;
    s.list = v;
    return s;
  }
  constexpr PolicyValueSpec Page(PageId id) const {
    PolicyValueSpec s = *this;
    s.type = REG_BINARY;
    s.default_kind = kDefaultPage;
    s.page = id;
    return s;
  }
  constexpr PolicyValueSpec Utf16(std::string_view v) const {
    PolicyValueSpec s = *this;
    s.type = REG_BINARY;
    s.default_kind = kDefaultUtf16;
    s.text = v;
    return s;
  }
  constexpr PolicyValueSpec Type(uint32_t t) const {  // named only, no default
    PolicyValueSpec s = *this;
    s.type = t;
    s.default_kind = kDefaultNone;
    return s;
  }
  constexpr PolicyValueSpec Span(uint32_t l, uint32_t h) const {
    PolicyValueSpec s = *this;
    s.range = kRangeSpan;
    s.lo = l;
    s.hi = h;
    return s;
  }
  constexpr PolicyValueSpec OneOf(uint32_t a, uint32_t b) const {
    PolicyValueSpec s = *this;
    s.range = kRangeSet;
    s.set[0] = a;
    s.set[1] = b;
    s.set_count = 2;
    return s;
  }
  constexpr PolicyValueSpec OneOf(uint32_t a, uint32_t b, uint32_t c) const {
    PolicyValueSpec s = OneOf(a, b);
    s.set[2] = c;
    s.set_count = 3;
    return s;
  }
  constexpr PolicyValueSpec Switch() const { return OneOf(0, 1); }
  constexpr PolicyValueSpec Flags(uint8_t f) const {
    PolicyValueSpec s = *this;
    s.flags = static_cast<uint8_t>(s.flags | f);
    return s;
  }
  constexpr PolicyValueSpec List(ListSyntax syn, uint32_t entries = 0, uint32_t chars = 0,
                                 uint32_t patterns = 0) const {
    PolicyValueSpec s = *this;
    s.syntax = syn;
    s.max_entries = entries;
    s.max_chars = chars;
    s.max_patterns = patterns;
    return s;
  }
  constexpr PolicyValueSpec Chars(uint32_t n) const {
    PolicyValueSpec s = *this;
    s.max_chars = n;
    return s;
  }
  constexpr PolicyValueSpec Clamp(uint32_t l, uint32_t h) const {
    PolicyValueSpec s = *this;
    s.clamp_lo = l;
    s.clamp_hi = h;
    return s;
  }
  constexpr PolicyValueSpec Unit(std::string_view u) const {
    PolicyValueSpec s = *this;
    s.unit = u;
    return s;
  }
  constexpr PolicyValueSpec Role(std::string_view r) const {
    PolicyValueSpec s = *this;
    s.role = r;
    return s;
  }
  // The record field the loader fills and the site code of its read.
  constexpr PolicyValueSpec Fill(FieldBind b, uint32_t code) const {
    PolicyValueSpec s = *this;
    s.field = b;
    s.load_code = code;
    return s;
  }
  // Read only while `switch_name` of the same key is 1.
  constexpr PolicyValueSpec When(std::string_view switch_name) const {
    PolicyValueSpec s = *this;
    s.gate = kGateOne;
    s.gate_key = s.key;
    s.gate_name = switch_name;
    return s;
  }
  // Read only while `switch_name` of `k` is not 0.
  constexpr PolicyValueSpec WhenOn(std::string_view k, std::string_view switch_name) const {
    PolicyValueSpec s = *this;
    s.gate = kGateOn;
    s.gate_key = k;
    s.gate_name = switch_name;
    return s;
  }
  // Read only while the Flag of `parent` is on ("" = no such gate).
  constexpr PolicyValueSpec Under(std::string_view parent) const {
    return parent.empty() ? *this : WhenOn(parent, "Flag");
  }
  constexpr PolicyValueSpec Req(uint32_t code, uint8_t word, GetCheck check = kGetAny,
                                RequestForm form = kFormPlain) const {
    PolicyValueSpec s = *this;
    s.request = RequestBind{code, word, check, form};
    return s;
  }
  constexpr PolicyValueSpec Req(RequestBind b) const {
    PolicyValueSpec s = *this;
    s.request = b;
    return s;
  }
};

// Keyword lists hold at most this many plain keywords / expressions, cut to
// this many characters (an expression after its "RegExp|" prefix).
inline constexpr uint32_t kMaxPlainKeywords = 64;
inline constexpr uint32_t kMaxKeywordChars = 15;
inline constexpr uint32_t kMaxExpressions = 32;
inline constexpr uint32_t kMaxExpressionChars = 63;
inline constexpr std::string_view kRegExpPrefix = "RegExp|";

// The whole table, in the order the default tree is written (so an export of
// the default tree lists keys and values in this order).
std::span<const PolicyValueSpec> PolicyTable();

// The record of one value, found by scope, key and name (ASCII case
// ignored); null when the table has no such value.
const PolicyValueSpec* FindPolicyValue(TreeScope scope, std::string_view key,
                                       std::string_view name);

// 1 when `v` is accepted by the record's range, else 0.
int ValueInRange(const PolicyValueSpec& spec, uint32_t v);

// The record of a bound value's gate; null when it has none.
const PolicyValueSpec* GateOf(const PolicyValueSpec& spec);

// The values a request code carries, in table order.
std::vector<const PolicyValueSpec*> RequestValues(uint32_t code);

// The default lists, exposed for the tests and the client's reset buttons.
std::span<const std::string_view> BaseKeywordList();         // 64 entries
std::span<const std::string_view> CookieKeywordList();       // 63
std::span<const std::string_view> PostContentKeywordList();  // 78
std::span<const std::string_view> PutContentKeywordList();   // 40

// The built-in administrator's name and the MD5 digest (32 lowercase hex
// digits) of its initial password (docs/policy-tree.md names the password).
inline constexpr std::string_view kDefaultAdminName = "admin";
inline constexpr std::string_view kDefaultAdminPswDigest = "32f3177d68c8095e394cfef7c495b05e";

}  // namespace nb::policy
