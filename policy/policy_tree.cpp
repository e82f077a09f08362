#include "policy/policy_tree.h"

#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/text_util.h"

namespace nb::policy {
namespace {

// Longest key path we build; registry paths stay far below it.
constexpr size_t kMaxKeyPathChars = 512;

// Keys a private policy must never take: the top-level keys hold the
// accounts, the filter's data and the shared policies (PolicyKeyName already
// refuses empty keys and separators).
bool UsablePrivateKey(std::string_view key) {
  for (std::string_view reserved : {kGlobalPolicy, kTemplatePolicy, std::string_view("Accounts"),
                                    std::string_view("IISDATA")}) {
    if (EqualsNoCase(key, reserved)) return false;
  }
  return true;
}

void AppendDword(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes one record's default under `key`, creating the key when it is new
// to this walk (`*last_key` remembers the key created last).
int WriteSpec(const PolicyValueSpec& spec, const std::string& key, std::string* last_key) {
  if (key != *last_key) {
    if (RegCreateKey(key) != 1) return ReportError(10001, kReportDebug, nullptr, key.c_str());
    *last_key = key;
  }
  std::string bytes = DefaultValueBytes(spec);
  if (RegWriteValue(key, spec.name, spec.type, Bytes(bytes)) != 1) {
    std::string what = key + "\\" + std::string(spec.name);
    return ReportError(10002, kReportDebug, nullptr, what.c_str());
  }
  return 1;
}

bool Installed(const PolicyValueSpec& spec) {
  return spec.default_kind != kDefaultNone && (spec.flags & kFlagNotInstalled) == 0;
}

// Reads PrivatePolicy_MB into `*list` (always ending in two zero bytes). 1 or 0.
int ReadPrivatePolicyList(std::string* list) {
  std::string root(kProductKey);
  RegValue v;
  if (RegReadValue(root, kPrivatePolicyListValue, &v) != 1 || v.type != REG_MULTI_SZ) {
    return ReportError(10010, kReportDebug, nullptr, "PrivatePolicy_MB");
  }
  size_t n = v.size <= v.data.size() ? v.size : v.data.size();
  list->assign(reinterpret_cast<const char*>(v.data.data()), n);
  list->append(2, '\0');  // a list stored without its terminator still ends here
  return 1;
}

int WritePrivatePolicyList(const std::string& list) {
  std::string root(kProductKey);
  if (RegWriteValue(root, kPrivatePolicyListValue, REG_MULTI_SZ, Bytes(list)) != 1) {
    return ReportError(10011, kReportDebug, nullptr, "PrivatePolicy_MB");
  }
  return 1;
}

// The private policy's key path, refusing names that cannot be private
// policies. Reports with `code` on refusal.
int PrivatePolicyKeyPath(std::string_view name, uint32_t code, std::string* path) {
  std::string shown(name.substr(0, kMaxPolicyNameChars + 1));
  std::string key;
  if (name.empty() || name.size() > kMaxPolicyNameChars || PolicyKeyName(name, &key) != 1 ||
      !UsablePrivateKey(key)) {
    return ReportError(code, kReportDebug, nullptr, shown.c_str());
  }
  *path = std::string(kProductKey) + "\\" + key;
  return 1;
}

}  // namespace

int PolicyKeyPath(std::string_view policy_name, std::string_view sub_key, std::string* out) {
  std::string name(policy_name.substr(0, kMaxPolicyNameChars + 1));
  if (policy_name.empty() || policy_name.size() > kMaxPolicyNameChars ||
      name.find('\0') != std::string::npos) {
    return ReportError(10020, kReportDebug, nullptr, name.c_str());
  }
  std::string suffix;
  if (!sub_key.empty() && sub_key.front() != '\\') suffix += '\\';
  suffix += sub_key;
  std::string path;
  if (GetProductPath(name.c_str(), kPathPolicySubKey, &path, suffix.c_str()) != 1) {
    return ReportError(10021, kReportDebug, nullptr, name.c_str());
  }
  if (path.size() > kMaxKeyPathChars) {
    return ReportError(10022, kReportDebug, nullptr, path.substr(0, kMaxKeyPathChars).c_str());
  }
  *out = std::move(path);
  return 1;
}

int AccountKeyPath(std::string_view account, std::string* out) {
  std::string name(account.substr(0, 256));
  if (account.empty() || account.size() > 255 || name.find('\0') != std::string::npos) {
    return ReportError(10023, kReportDebug, nullptr, name.c_str());
  }
  if (GetProductPath(name.c_str(), kPathAccountKey, out) != 1) {
    return ReportError(10024, kReportDebug, nullptr, name.c_str());
  }
  return 1;
}

std::string SpecKeyPath(const PolicyValueSpec& spec, std::string_view policy_key,
                        std::string_view account) {
  std::string path(kProductKey);
  switch (spec.scope) {
    case kScopeRoot:
      break;
    case kScopeAccount:
      path += "\\Accounts\\";
      path += account;
      break;
    case kScopePolicy:
      path += '\\';
      path += policy_key;
      break;
  }
  if (!spec.key.empty()) {
    path += '\\';
    path += spec.key;
  }
  return path;
}

std::string DefaultValueBytes(const PolicyValueSpec& spec) {
  std::string out;
  switch (spec.default_kind) {
    case kDefaultDword:
      AppendDword(&out, spec.dword);
      break;
    case kDefaultText:
      out.assign(spec.text);
      out.push_back('\0');
      break;
    case kDefaultList:
      for (std::string_view entry : spec.list) {
        out.append(entry);
        out.push_back('\0');
      }
      out.push_back('\0');
      if (out.size() < 2) out.push_back('\0');  // an empty list is the bare double terminator
      break;
    case kDefaultPage:
      out.assign(DefaultPage(spec.page));
      break;
    case kDefaultUtf16:
      for (char c : spec.text) {
        out.push_back(c);
        out.push_back('\0');
      }
      break;
    case kDefaultNone:
      break;
  }
  return out;
}

int WritePolicyDefaults(std::string_view policy_key_path) {
  std::string last_key;
  for (const PolicyValueSpec& spec : PolicyTable()) {
    if (spec.scope != kScopePolicy || !Installed(spec)) continue;
    std::string key(policy_key_path);
    if (!spec.key.empty()) {
      key += '\\';
      key += spec.key;
    }
    if (WriteSpec(spec, key, &last_key) != 1) return 0;
  }
  return 1;
}

namespace {
int WriteDefaultTreeValues() {
  std::string last_key;
  for (const PolicyValueSpec& spec : PolicyTable()) {
    if (spec.scope == kScopePolicy || !Installed(spec)) continue;
    if (WriteSpec(spec, SpecKeyPath(spec, {}, kDefaultAdminName), &last_key) != 1) return 0;
  }
  for (std::string_view policy : {kGlobalPolicy, kTemplatePolicy}) {
    if (WritePolicyDefaults(std::string(kProductKey) + "\\" + std::string(policy)) != 1) {
      return 0;
    }
  }
  return 1;
}
}  // namespace

int WriteDefaultTree() {
  // One transaction: the tree is written whole or not at all, and quickly.
  return RegRunTransaction([] { return WriteDefaultTreeValues(); });
}

int CreatePrivatePolicy(std::string_view name, std::string_view source) {
  std::string dst;
  if (PrivatePolicyKeyPath(name, 10030, &dst) != 1) return 0;
  std::string src;
  if (PolicyKeyPath(source.empty() ? kTemplatePolicy : source, {}, &src) != 1) {
    return ReportError(10031, kReportDebug, nullptr, std::string(name).c_str());
  }
  std::string entry(name);
  // One write transaction from the list check to the list write: two
  // management connections creating at once cannot both see an empty list,
  // and a failure half-way (copy or list write) leaves nothing behind.
  return RegRunTransaction([&]() -> int {
    std::string list;
    if (ReadPrivatePolicyList(&list) != 1) return 0;
    if (MultiStringLength(list.data(), list.size()) != 0) {
      // At most one private policy: refuse before anything changes.
      return ReportError(10032, kReportDebug, nullptr, entry.c_str());
    }
    if (RegKeyExists(src) != 1) return ReportError(10033, kReportDebug, nullptr, src.c_str());
    int dst_state = RegKeyExists(dst);
    if (dst_state == 0) return ReportError(10034, kReportDebug, nullptr, dst.c_str());
    // An existing key (left by an earlier policy of the same site) is reused.
    if (dst_state == 2 && RegCopyTree(src, dst) != 1) {
      return ReportError(10035, kReportDebug, nullptr, dst.c_str());
    }
    return WritePrivatePolicyList(MultiStringAppend(list.data(), list.size(), entry.c_str()));
  });
}

int DeletePrivatePolicy(std::string_view name) {
  if (EqualsNoCase(name, kGlobalPolicy) || EqualsNoCase(name, kTemplatePolicy)) {
    return ReportError(10040, kReportDebug, nullptr, std::string(name).c_str());
  }
  std::string path;
  if (PrivatePolicyKeyPath(name, 10041, &path) != 1) return 0;
  std::string entry(name);
  return RegRunTransaction([&]() -> int {
    std::string list;
    if (ReadPrivatePolicyList(&list) != 1) return 0;
    if (MultiStringRemove(list.data(), list.size(), entry.c_str()) > 0) {
      // Appending nothing re-forms the remaining entries with one terminator.
      if (WritePrivatePolicyList(MultiStringAppend(list.data(), list.size(), "")) != 1) return 0;
    }
    // A missing key counts as deleted. Asked first: a delete that finds
    // nothing inside an open transaction would abort the whole transaction.
    int state = RegKeyExists(path);
    if (state == 0) return ReportError(10043, kReportDebug, nullptr, path.c_str());
    if (state == 1 && RegDeleteTree(path) != 1) {
      return ReportError(10042, kReportDebug, nullptr, path.c_str());
    }
    return 1;
  });
}

}  // namespace nb::policy
