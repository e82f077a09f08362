// Site listing and configuration protection over the metabase store: the
// site records the management service sends to its clients, the pre-install
// check for protected policies, and the protection of a key's MD_ADMIN_ACL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace nb {

// One site as the management client shows it. Texts are zero-terminated and
// cut to their arrays.
struct SiteRecord {
  char id[32];               // site id (the key's last component)
  char state[32];            // "Running", "Stopped", ... or "Unknown"
  char ktds_status[32];      // filter Nimbrel_KTDS: "Not Installed", "Loaded", "UnLoad", "Unknown"
  char ktfs_status[32];      // filter Nimbrel_KTFS: the same
  char secure_binding[260];  // first secure binding
  char description[256];     // MD_SERVER_COMMENT
  char binding[260];         // first binding
  char root_path[260];       // MD_VR_PATH of the site's ROOT
  char load_order[260];      // the site's filter load order
};
static_assert(sizeof(SiteRecord) == 1424);
static_assert(std::is_trivially_copyable_v<SiteRecord> && std::is_standard_layout_v<SiteRecord>);
static_assert(offsetof(SiteRecord, ktfs_status) == 96);

inline constexpr uint32_t kMaxListedSites = 512;
inline constexpr size_t kMaxSiteKeyNameChars = 245;

struct SiteList {
  uint32_t count;       // records filled
  uint32_t ktds_count;  // sites whose Nimbrel_KTDS status is Loaded or UnLoad
  uint32_t ktfs_count;  // the same for Nimbrel_KTFS
  SiteRecord sites[kMaxListedSites];
};
static_assert(offsetof(SiteList, sites) == 12);

// Lists the sites of /LM/W3SVC (decimal key names only, at most 512, in key
// order) into `*list` (zeroed first). 1, -1 when the web host is not
// installed (no metabase store), 0 on error (reported; a site key name over
// 245 characters ends the listing with an error).
int ListSites(SiteList* list);

// Fills `*rec` for the site `site_id`. 1, 2 when the site does not exist,
// -1 when the web host is not installed, 0 on error.
int FindSite(uint32_t site_id, SiteRecord* rec);

// Setup's and Uninstall's check: 1 = no policy under the registry key
// `root_key` protects the web host's configuration (or the key is missing),
// 2 = one does (the message is written to the debug channel and the policy's
// name to `*policy` when given, for the caller to show), -1 = the web host is
// not installed, 0 = error.
int CheckConfigProtection(std::string_view root_key, std::string* policy = nullptr);

// The text that tells the user which policy protects the configuration.
std::string ConfigProtectionMessage(std::string_view policy);

// Product properties of a protected key.
inline constexpr uint32_t kMdNbSavedAdminAcl = 65546;  // binary: the key's former MD_ADMIN_ACL
inline constexpr uint32_t kMdNbProtected = 65547;      // DWORD 1: protected by the product
inline constexpr uint32_t kMdNbUserType = 2011;
inline constexpr uint32_t kMdAttrInherit = 1;
inline constexpr uint32_t kMdAttrSecure = 4;

// The access descriptor stored in MD_ADMIN_ACL (little-endian):
//   "NBSD", uint32 owner (0 = the local system account), uint32 entry count,
//   then per entry: uint32 kind (0 allow, 1 deny), uint32 rights mask,
//   uint32 trustee (a user or group id; 0xFFFFFFFF = everyone).
inline constexpr uint32_t kAclAllow = 0;
inline constexpr uint32_t kAclDeny = 1;
inline constexpr uint32_t kAclEveryone = 0xFFFFFFFFu;
inline constexpr uint32_t kAclReadOnlyMask =
    0x89;  // read, enumerate keys, read unsecure properties

// Protects one key: saves its own descriptor (if any) in 65546 and replaces
// it by a read-only copy owned by the local system account, marking the key
// with 65547. A key without its own descriptor gets a read-only copy of its
// nearest ancestor's descriptor when `walk_start` is set (or a read-only
// descriptor for everyone when no ancestor has one), and is left alone
// otherwise. An already protected key is unchanged. 1 or 0.
int ProtectKeyAcl(std::string_view path, bool walk_start);

// Undoes ProtectKeyAcl on one key: restores the saved descriptor or deletes
// the key's own one, then removes the marks. A key without the mark is
// unchanged. 1 or 0.
int UnprotectKeyAcl(std::string_view path);

// Runs ProtectKeyAcl (protect) or UnprotectKeyAcl over `path` and every key
// below it, skipping the direct child keys named in `skip_children`
// (comma-terminated names). 1, 2 when `path` does not exist, 0 on error.
int SetSubtreeProtection(std::string_view path, bool protect, std::string_view skip_children);

}  // namespace nb
