// The policy tree in the registry: key paths of policies and accounts, the
// default tree, and the creation and deletion of the private policy.
//
// A policy is addressed by its name. "Global" and "Template" (ASCII case
// ignored) are keys of their own; any other name is a private-policy name
// whose key is the text after its LAST underscore (the web site's number), so
// "shop_3" and "blog_3" share the key "3". A name without an underscore
// cannot be mapped and every operation on it fails.
#pragma once

#include <string>
#include <string_view>

#include "common/product_path.h"
#include "policy/policy_table.h"

namespace nb::policy {

inline constexpr std::string_view kGlobalPolicy = "Global";
inline constexpr std::string_view kTemplatePolicy = "Template";
inline constexpr std::string_view kPrivatePolicyListValue = "PrivatePolicy_MB";

// Policy names are at most this long (their log paths are built from them).
inline constexpr size_t kMaxPolicyNameChars = kMaxPolicyNameLength;

// The registry key path of a policy, optionally followed by a sub-key path
// (with or without its leading backslash, e.g. "URL\\ParaURL\\BlackKW"):
// "SOFTWARE\\Nimbrel\\NBWSS3\\<key>[\\<sub>]". Returns 1 and fills `*out`, or
// 0 (reported) for a name that cannot be mapped or a path that is too long.
int PolicyKeyPath(std::string_view policy_name, std::string_view sub_key, std::string* out);

// "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts\\<account>". 1, or 0 for an empty name
// or one holding a backslash.
int AccountKeyPath(std::string_view account, std::string* out);

// The registry key path of a table record's key for one policy key
// (kScopePolicy), the account `account` (kScopeAccount) or the product root.
std::string SpecKeyPath(const PolicyValueSpec& spec, std::string_view policy_key,
                        std::string_view account);

// The bytes the default tree stores for a record (DWORD little-endian, SZ
// with its terminator, MULTI_SZ with its double terminator, pages without
// terminator, UTF-16LE text without terminator). Empty for kDefaultNone.
std::string DefaultValueBytes(const PolicyValueSpec& spec);

// Writes the whole default tree from the table under the product root of the
// current machine root: the root's values, Accounts with `admin`, IISDATA,
// Global and Template. Existing values with the same names are overwritten;
// others are left alone. 1, or 0 on the first failed write (reported).
int WriteDefaultTree();

// Writes every policy-scope default under an existing or new key path (for
// example a policy key being reset). 1 or 0.
int WritePolicyDefaults(std::string_view policy_key_path);

// Creates the private policy `name` as a copy of `source` (empty = Template).
// Fails (0) when `name` cannot be mapped or names Global/Template/another
// top-level key, when PrivatePolicy_MB is missing or already lists a name
// (the system keeps at most one), or when the source key does not exist.
// A destination key that already exists is reused unchanged. The list is
// written last, so a failure leaves the tree as it was. 1 on success.
int CreatePrivatePolicy(std::string_view name, std::string_view source);

// Deletes the private policy `name`: removes it from PrivatePolicy_MB and
// deletes its key with the whole sub-tree (a missing key counts as deleted).
// Refused (0) for Global and Template and for names that cannot be mapped.
// 1 on success.
int DeletePrivatePolicy(std::string_view name);

}  // namespace nb::policy
