// The generic registry-value machinery of the request codes: a code is a list
// of fields (word or slot, key, value name, kind), read on a get and written
// in one transaction on a set.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/registry.h"
#include "policy/ip_list.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"
#include "service/requests_internal.h"

namespace nb::service {

using policy::kGet01;
using policy::kGet012;
using policy::kGet12;
using policy::kGetAny;

using policy::AccountKeyPath;
using policy::FindPolicyValue;
using policy::GetCheck;
using policy::KeywordEntryFault;
using policy::kFlagAnyType;
using policy::kFormItem;
using policy::kFormPageZ;
using policy::kKeywordExprMax;
using policy::kKeywordPlainMax;
using policy::kListKeyword;
using policy::kRangeSpan;
using policy::kResolveFailed;
using policy::kScopeAccount;
using policy::kScopePolicy;
using policy::kScopeRoot;
using policy::LoadProblems;
using policy::PolicyKeyPath;
using policy::PolicyLogPaths;
using policy::PolicyTable;
using policy::PolicyValueSpec;
using policy::SetIsUsable;
using policy::SplitMultiString;
using policy::TreeScope;
using policy::ValueInRange;

using netmod::kWordAccount;
using netmod::kWordItem;
using netmod::kWordScope;
using netmod::kWordSlot17;
using netmod::kWordSlot19;
using netmod::ServiceRequest;

namespace {

constexpr char kLineModify[] = "Account: %s modify config: %s -> %s.\r\n";
constexpr char kLineReloadRefused[] = "Account: %s KTF reload not applied: %s.\r\n";
constexpr char kLineRefused[] = "Account: %s modify config refused: %s -> %s: %s.\r\n";
constexpr size_t kMaxItemNameChars = 255;
// A list handed in a slot is read up to its empty entry, at most this far.
constexpr size_t kMaxSlotBytes = 4u << 20;

int BaseKey(RequestCall& call, const ValueField& f, std::string* key) {
  const std::string root(kProductKey);
  switch (f.base) {
    case kBasePolicy:
      return PolicyKeyPath(call.req.TextOrEmpty(kWordScope), f.sub_key, key);
    case kBaseRoot:
      *key = f.sub_key.empty() ? root : root + "\\" + std::string(f.sub_key);
      return 1;
    case kBaseIisData:
      *key = root + "\\IISDATA";
      return 1;
    case kBaseAccounts:
      *key = root + "\\Accounts";
      return 1;
    case kBaseAccount:
      return AccountKeyPath(call.req.TextOrEmpty(kWordScope), key);
  }
  return 0;
}

int ValueName(RequestCall& call, const ValueField& f, std::string* name) {
  if (!f.name.empty()) {
    *name = std::string(f.name);
    return 1;
  }
  const char* item = call.req.Text(kWordItem);
  if (item == nullptr || *item == '\0' ||
      ::strnlen(item, kMaxItemNameChars + 1) > kMaxItemNameChars) {
    return 0;
  }
  // A name the policy table gives another type is refused by the set's
  // check against the table (FieldMismatch), with its management-log line.
  *name = item;
  return 1;
}

// The policy table's record of the value a field names: its own, or for a
// name given in word 4 the record of that name (null when the table does not
// name it, like a user-defined header's limit).
const PolicyValueSpec* FieldSpec(const ValueField& f, std::string_view name) {
  if (f.spec != nullptr) return f.spec;
  TreeScope scope = kScopePolicy;
  std::string_view key = f.sub_key;
  switch (f.base) {
    case kBasePolicy:
      scope = kScopePolicy;
      break;
    case kBaseRoot:
      scope = kScopeRoot;
      break;
    case kBaseIisData:
      scope = kScopeRoot;
      key = "IISDATA";
      break;
    case kBaseAccounts:
      scope = kScopeRoot;
      key = "Accounts";
      break;
    case kBaseAccount:
      scope = kScopeAccount;
      break;
  }
  return FindPolicyValue(scope, key, name);
}

// The registry type of a text field: what the policy table stores for it,
// else REG_SZ.
uint32_t TextType(const ValueField& f, std::string_view name) {
  const PolicyValueSpec* spec = FieldSpec(f, name);
  if (spec != nullptr && spec->type == REG_MULTI_SZ) return REG_MULTI_SZ;
  return REG_SZ;
}

const char* TypeText(uint32_t type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
  }
  return "another type";
}

std::string RangeText(const PolicyValueSpec& spec) {
  if (spec.range == kRangeSpan) return std::to_string(spec.lo) + ".." + std::to_string(spec.hi);
  std::string out = "one of";
  for (uint8_t i = 0; i < spec.set_count && i < 4; ++i) out += " " + std::to_string(spec.set[i]);
  return out;
}

// Why the value a set would store for `f` does not fit the policy table's
// record (type, then range); "" when it fits or the table does not name it.
// A value the loader cannot accept would fail the whole policy at the next
// load, so it is never stored.
std::string FieldMismatch(const RequestCall& call, const ValueField& f, const std::string& key,
                          const std::string& name) {
  const PolicyValueSpec* spec = FieldSpec(f, name);
  if (spec == nullptr || spec->type == REG_NONE) return "";
  const std::string where = key + "\\" + name;
  const bool any_type = (spec->flags & kFlagAnyType) != 0;
  uint32_t stored = REG_DWORD;
  if (f.kind == kValText) stored = TextType(f, name);
  if (f.kind == kValPage || f.kind == kValPageZ) stored = REG_BINARY;
  const bool text_ok = f.kind == kValText && (spec->type == REG_SZ || spec->type == REG_EXPAND_SZ ||
                                              spec->type == REG_MULTI_SZ);
  if (!any_type && !text_ok && spec->type != stored) {
    return where + " is a " + TypeText(spec->type) + " value, not a " + TypeText(stored);
  }
  if (f.kind == kValDword && spec->type == REG_DWORD) {
    const uint32_t v = call.req.Word(f.word);
    if (!ValueInRange(*spec, v)) {
      return where + " = " + std::to_string(v) + " is out of range (" + RangeText(*spec) + ")";
    }
  }
  return "";
}

bool CheckPasses(GetCheck check, uint32_t v) {
  switch (check) {
    case kGetAny:
      return true;
    case kGet012:
      return v <= 2;
    case kGet01:
      return v <= 1;
    case kGet12:
      return v == 1 || v == 2;
  }
  return false;
}

// The bytes a slot hands in for a value of `type` (terminators included).
std::vector<uint8_t> SlotBytes(const ServiceRequest& req, int slot, ValueKind kind, uint32_t type) {
  const char* block = req.BlockText(slot);
  std::vector<uint8_t> out;
  if (block == nullptr) block = "";
  if (kind == kValText && type == REG_MULTI_SZ) {
    // Entries up to the empty one. The module allocates every block with at
    // least two zero bytes after its content, so this stays inside it.
    size_t pos = 0;
    while (pos < kMaxSlotBytes) {
      const size_t len = ::strnlen(block + pos, kMaxSlotBytes - pos);
      if (len == 0) break;
      pos += len + 1;
    }
    // The entries with their terminators, then the final empty entry (the
    // empty list is the single zero byte).
    out.assign(block, block + pos);
    out.push_back(0);
    return out;
  }
  const size_t len = ::strnlen(block, kMaxSlotBytes);
  out.assign(block, block + len);
  if (kind != kValPage) out.push_back(0);
  return out;
}

// A keyword list is refused whole when one of its entries could not be
// loaded as written: cut to its slot a keyword matches more than was
// written, and an expression the filter cannot compile matches nothing.
int KeywordListsLoadable(RequestCall& call, const ValueRequest& vr,
                         const std::vector<std::pair<std::string, std::string>>& where) {
  for (size_t i = 0; i < vr.fields.size(); ++i) {
    const ValueField& f = vr.fields[i];
    if (f.kind != kValText || f.base != kBasePolicy) continue;
    const PolicyValueSpec* spec = FieldSpec(f, where[i].second);
    if (spec == nullptr || spec->syntax != kListKeyword) continue;
    const std::vector<uint8_t> bytes = SlotBytes(call.req, f.word, f.kind, REG_MULTI_SZ);
    uint32_t plain = 0;
    uint32_t expr = 0;
    for (std::string_view e : SplitMultiString(bytes)) {
      std::string why = KeywordEntryFault(e);
      if (why.empty() && e.starts_with("RegExp|") && ++expr > kKeywordExprMax) {
        why = "more than " + std::to_string(kKeywordExprMax) + " expressions";
      } else if (why.empty() && !e.starts_with("RegExp|") && ++plain > kKeywordPlainMax) {
        why = "more than " + std::to_string(kKeywordPlainMax) + " keywords";
      }
      if (!why.empty()) {
        return RequestFailure(call, 31113,
                              where[i].first + "\\" + where[i].second + ": " + why +
                                  ", refused: " + std::string(e.substr(0, kLogTextChars)));
      }
    }
  }
  return 1;
}

int SetField(RequestCall& call, const ValueField& f, const std::string& key,
             const std::string& name) {
  if (f.kind == kValDword) return RegWriteDword(key, name, call.req.Word(f.word));
  const uint32_t type = f.kind == kValText ? TextType(f, name) : REG_BINARY;
  const std::vector<uint8_t> bytes = SlotBytes(call.req, f.word, f.kind, type);
  return RegWriteValue(key, name, type, bytes);
}

int GetField(RequestCall& call, const ValueField& f, const std::string& key,
             const std::string& name) {
  if (f.kind == kValDword) {
    uint32_t v = 0;
    if (RegReadDword(key, name, &v) == 0) return RequestFailure(call, 31101, key + "\\" + name);
    if (!CheckPasses(f.check, v)) return RequestFailure(call, 31102, key + "\\" + name);
    call.req.SetWord(f.word, v);
    return 1;
  }
  RegValue value;
  if (RegReadValue(key, name, &value) == 0) return RequestFailure(call, 31103, key + "\\" + name);
  if (f.kind == kValText && value.type != REG_SZ && value.type != REG_EXPAND_SZ &&
      value.type != REG_MULTI_SZ) {
    return RequestFailure(call, 31104, key + "\\" + name);
  }
  const char* data = reinterpret_cast<const char*>(value.data.data());
  size_t len = value.size;
  if (value.type == REG_MULTI_SZ) {
    // Entries with their terminators; the block adds the final empty entry.
    while (len > 0 && data[len - 1] == '\0') --len;
    if (len > 0) ++len;
  } else {
    len = ::strnlen(data, len);
  }
  if (f.max_chars != 0 && len > f.max_chars) len = f.max_chars;
  if (!call.req.SetBlockBytes(f.word, data, len, 1)) return RequestFailure(call, 31105, name);
  return 1;
}

}  // namespace

int RunValueRequest(RequestCall& call, const ValueRequest& vr) {
  std::vector<std::pair<std::string, std::string>> where;
  where.reserve(vr.fields.size());
  for (const ValueField& f : vr.fields) {
    std::string key;
    std::string name;
    if (BaseKey(call, f, &key) == 0) {
      return RequestFailure(call, 31106,
                            std::string(call.req.TextOrEmpty(kWordScope)).substr(0, kLogTextChars));
    }
    if (ValueName(call, f, &name) == 0) return RequestFailure(call, 31107, "item name");
    where.emplace_back(std::move(key), std::move(name));
  }
  if (!call.set) {
    for (size_t i = 0; i < vr.fields.size(); ++i) {
      if (GetField(call, vr.fields[i], where[i].first, where[i].second) == 0) return 0;
    }
    return 1;
  }
  for (size_t i = 0; i < vr.fields.size(); ++i) {
    const std::string why = FieldMismatch(call, vr.fields[i], where[i].first, where[i].second);
    if (!why.empty()) return RefuseSet(call, vr.fields[i].kind == kValDword ? 31112 : 31111, why);
  }
  if (vr.precheck != nullptr && vr.precheck(call) == 0) return 0;
  if (KeywordListsLoadable(call, vr, where) == 0) return 0;
  for (const auto& [key, name] : where) {
    // Sets change existing settings; a missing key means a policy that does
    // not exist, which a set must not create.
    if (RegKeyExists(key) != 1) return RequestFailure(call, 31108, key);
  }
  const int ok = RegRunTransaction([&] {
    int all = 1;
    for (size_t i = 0; i < vr.fields.size(); ++i) {
      all &= SetField(call, vr.fields[i], where[i].first, where[i].second);
    }
    return all;
  });
  if (ok != 1) return RequestFailure(call, 31109, where.empty() ? "" : where.front().first);
  if (call.entry.label != nullptr && call.entry.label[0] != '\0')
    WriteModifyLine(call, vr.scope_text);
  return 1;
}

namespace {

// The field a table record makes for its request.
ValueField FieldOf(const PolicyValueSpec& s) {
  ValueField f{s.request.word, kBasePolicy, s.key, s.name, kValDword, s.request.check, 0, &s};
  if (s.scope == kScopeAccount) {
    f.base = kBaseAccount;
  } else if (s.scope == kScopeRoot) {
    f.base = kBaseRoot;
    if (s.key == "IISDATA") f.base = kBaseIisData;
    if (s.key == "Accounts") f.base = kBaseAccounts;
    if (f.base != kBaseRoot) f.sub_key = "";
  }
  if (s.type == REG_SZ || s.type == REG_EXPAND_SZ || s.type == REG_MULTI_SZ) f.kind = kValText;
  if (s.type == REG_BINARY) {
    f.kind = s.request.form == kFormPageZ ? kValPageZ : kValPage;
    f.max_chars = s.max_chars;
  }
  if (s.request.form == kFormItem) {
    f.name = "";
    f.spec = nullptr;
  }
  return f;
}

struct BoundCode {
  uint32_t code;
  std::vector<ValueField> fields;
};

std::vector<BoundCode> BuildBoundCodes() {
  std::vector<BoundCode> out;
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.request.code == 0) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const BoundCode& b) { return b.code == s.request.code; });
    if (it == out.end()) it = out.insert(out.end(), BoundCode{s.request.code, {}});
    // The values of one per-item word are the names word 4 may give: one field.
    const bool item_seen =
        s.request.form == kFormItem &&
        std::any_of(it->fields.begin(), it->fields.end(), [&](const ValueField& f) {
          return f.word == s.request.word && f.name.empty();
        });
    if (!item_seen) it->fields.push_back(FieldOf(s));
  }
  return out;
}

}  // namespace

std::span<const ValueField> BoundFields(uint32_t code) {
  static const std::vector<BoundCode> codes = BuildBoundCodes();
  for (const BoundCode& b : codes) {
    if (b.code == code) return b.fields;
  }
  return {};
}

int RunBoundRequest(RequestCall& call, uint32_t code, const BoundOptions* opts) {
  const std::span<const ValueField> fields = BoundFields(code);
  // A row served by values the table does not bind would answer 1 for nothing.
  if (fields.empty()) return RequestFailure(call, 31115, "no value bound to the request");
  ValueRequest vr{fields};
  if (opts != nullptr) {
    vr.precheck = opts->precheck;
    vr.scope_text = opts->scope_text;
  }
  return RunValueRequest(call, vr);
}

int BoundRequestHandler(RequestCall& call) {
  return RunBoundRequest(call, call.entry.first,
                         static_cast<const BoundOptions*>(call.entry.data));
}

void WriteModifyLine(RequestCall& call, const char* scope) {
  const std::string account =
      std::string(call.req.TextOrEmpty(kWordAccount)).substr(0, kLogTextChars);
  const std::string scope_text =
      scope != nullptr ? scope
                       : std::string(call.req.TextOrEmpty(kWordScope)).substr(0, kLogTextChars);
  std::snprintf(call.scratch, kRequestScratchBytes, kLineModify, account.c_str(),
                scope_text.c_str(), call.entry.label);
  ManagementLogLine(call.ctx, call.log_policy.empty() ? "Global" : call.log_policy, call.scratch,
                    false);
}

int RefuseSet(RequestCall& call, uint32_t site_code, const std::string& why) {
  const std::string account =
      std::string(call.req.TextOrEmpty(kWordAccount)).substr(0, kLogTextChars);
  const std::string scope =
      std::string(call.req.TextOrEmpty(kWordScope)).substr(0, kLogTextChars);
  const std::string label = call.entry.label != nullptr && call.entry.label[0] != '\0'
                                ? std::string(call.entry.label)
                                : "request " + std::to_string(call.req.Code());
  std::snprintf(call.scratch, kRequestScratchBytes, kLineRefused, account.c_str(), scope.c_str(),
                label.c_str(), why.substr(0, kLogTextChars).c_str());
  ManagementLogLine(call.ctx, call.log_policy.empty() ? "Global" : call.log_policy, call.scratch,
                    false);
  return RequestFailure(call, site_code, why.substr(0, kLogTextChars));
}

int ReloadNotPublished(RequestCall& call, uint32_t site_code, const std::string& policy,
                       const std::string& reason) {
  const bool kept = call.ctx.set != nullptr && SetIsUsable(*call.ctx.set) == 1;
  const std::string text =
      (reason.empty() ? std::string("the policy did not load") : reason.substr(0, kLogTextChars)) +
      (kept ? "; the last good policy stays in force" : "");
  std::snprintf(call.scratch, kRequestScratchBytes, kLineReloadRefused,
                std::string(call.req.TextOrEmpty(kWordAccount)).substr(0, kLogTextChars).c_str(),
                text.c_str());
  ManagementLogLine(call.ctx, policy.substr(0, kLogTextChars), call.scratch, true);
  RequestFailure(call, site_code, text);
  call.req.SetBlockText(kWordSlot17, text.c_str());
  return kept ? kRequestKeptLastGood : kRequestFailed;
}

int RequestFailure(RequestCall& call, uint32_t site_code, std::string_view extra) {
  const uint32_t code = call.req.Code();
  if (code >= 3000 && code <= 3999 && call.ctx.set != nullptr) {
    std::string mgmt;
    std::string error;
    if (PolicyLogPaths(*call.ctx.set, call.req.TextOrEmpty(kWordScope), &mgmt, &error) !=
            kResolveFailed &&
        !error.empty()) {
      return ReportError(site_code, kReportFileRecord, error.c_str(), std::string(extra).c_str());
    }
  }
  return ProductFailure(call.ctx, site_code, extra);
}

int PutLoadProblems(RequestCall& call, const LoadProblems& problems) {
  if (problems.total == 0) return 1;
  std::string list;
  for (const std::string& t : problems.texts) {
    list += t;
    list += '\0';
  }
  if (problems.total > problems.texts.size()) {
    list += std::to_string(problems.total - problems.texts.size()) +
            " more (see the policy's error log)";
    list += '\0';
  }
  list.pop_back();  // SetBlockBytes adds the terminators of the list
  if (!call.req.SetBlockBytes(kWordSlot19, list.data(), list.size(), 2)) {
    return RequestFailure(call, 31114, "load problems");
  }
  return 1;
}

std::vector<std::string_view> RequestSlotEntries(const ServiceRequest& req, int slot) {
  const std::vector<uint8_t> bytes = SlotBytes(req, slot, kValText, REG_MULTI_SZ);
  std::vector<std::string_view> out;
  const char* block = req.BlockText(slot);
  if (block == nullptr) return out;
  // The same walk as SlotBytes, as views into the block.
  size_t pos = 0;
  while (pos + 1 < bytes.size()) {
    const size_t len = ::strnlen(block + pos, bytes.size() - 1 - pos);
    if (len == 0) break;
    out.emplace_back(block + pos, len);
    pos += len + 1;
  }
  return out;
}

std::string RequestSlotText(const ServiceRequest& req, int slot) {
  const char* t = req.BlockText(slot);
  return t != nullptr ? std::string(t, ::strnlen(t, kMaxSlotBytes)) : std::string();
}

int PutRequestSlotText(RequestCall& call, int slot, std::string_view text) {
  if (!call.req.SetBlockBytes(slot, text.data(), text.size(), 1)) {
    return RequestFailure(call, 31110, "slot");
  }
  return 1;
}

std::string PathForClient(const std::string& host_path) {
  const std::string root = MachineRoot();
  if (root.size() > 1 && host_path.compare(0, root.size(), root) == 0) {
    return "/" + host_path.substr(root.size());
  }
  return host_path;
}

}  // namespace nb::service
