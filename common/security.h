// The security toolkit, in Linux terms: well-known Windows trustee names map
// to users and groups, the three ready-made descriptors become owner, group
// and mode bits, and single access entries become POSIX ACL entries. The
// mapping is documented in docs/security.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nb {

// Access masks (standard Windows values; callers keep using them).
inline constexpr uint32_t kAccessGenericAll = 0x10000000;
inline constexpr uint32_t kAccessGenericRead = 0x80000000;
inline constexpr uint32_t kAccessGenericWrite = 0x40000000;
inline constexpr uint32_t kAccessGenericExecute = 0x20000000;
inline constexpr uint32_t kAccessReadExecute = 0xA0000000;
inline constexpr uint32_t kAccessAdminDefault = 0xA0000100;

// Well-known trustee names (the system's own defaults).
inline constexpr const char kTrusteeAdministrators[] = "administrators";
inline constexpr const char kTrusteeUsers[] = "users";
inline constexpr const char kTrusteeGuests[] = "guests";
inline constexpr const char kTrusteeIisIusrs[] = "IIS_IUSRS";
inline constexpr const char kTrusteeBackupOperators[] = "Backup Operators";
inline constexpr const char kTrusteeIisWpg[] = "IIS_WPG";
inline constexpr const char kTrusteeSystem[] = "system";
inline constexpr const char kTrusteeEveryone[] = "everyone";

// The group the web host's worker processes run in: env NBWSS3_WORKER_GROUP
// when set and non-empty, else the name given to SetWorkerGroupName, else
// "www-data". IIS_WPG and IIS_IUSRS both stand for it.
std::string WorkerGroupName();
// Replaces the configured name (null or empty restores "www-data").
// Not thread-safe against concurrent readers; call at start-up.
void SetWorkerGroupName(const char* name);

// A resolved trustee: a user, a group, or "everyone else" (the ACL's other
// entry).
struct Trustee {
  enum Kind : int { kUser = 0, kGroup = 1, kOther = 2 };
  int kind = kUser;
  uint32_t id = 0;  // uid or gid; unused for kOther
};

// Maps a trustee name to a user or group: the well-known names as in
// docs/security.md (compared without regard to ASCII case), any other name
// as a local user first, then as a local group. 1 or 0 (unknown name).
int ResolveTrustee(const char* name, Trustee* out);

// Owner, group and mode bits for a file or directory. owner/group -1 = leave.
struct FileSecurity {
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  mode_t mode = 0;
};

// Product directory: root:root 0711 (only root reads or writes; others may
// pass through to subdirectories that grant them more).
FileSecurity ProductDirSecurity();
// Worker-writable: root:<worker group>, owner rwx, the group the bits of
// `worker_rights`, setgid on directories so new files stay in the group. When
// the worker group does not exist the group is left as it is and gets no bits.
FileSecurity WorkerWritableSecurity(uint32_t worker_rights, bool directory);
// Worker-shared object: root:<worker group>, owner rw (rwx for directories),
// the group the bits of `worker_rights` (read gives 0640).
FileSecurity WorkerSharedSecurity(uint32_t worker_rights, bool directory);

// The rwx bits (4, 2, 1) that an access mask grants; a directory gets x with
// read or write so that its entries can be reached.
unsigned PermsFromMask(uint32_t mask, bool directory);

// Applies `sec` to a host path: owner and group, then the mode; an extended
// ACL on it is replaced by the plain mode and a directory's default ACL is
// dropped (the result is protected from inherited entries). A chown refused
// with EPERM to a process that is not root is skipped: an unprivileged
// installation cannot give files away, and its files stay its own. 1 or 0.
int ApplyFileSecurity(const std::string& host_path, const FileSecurity& sec);

// Creates the directory (its parent must exist) or re-secures it when it
// already exists, then applies `sec`. 1 or 0.
int MakeSecuredDir(const std::string& host_dir, const FileSecurity& sec);

enum AccessMode : int {
  kAccessSet = 0,
  kAccessGrant = 1,
  kAccessDeny = 2,
  kAccessRevoke = 3,
  kAuditSuccess = 4,
  kAuditFailure = 5,
};
enum SecuredObjectType : int { kObjectFile = 0, kObjectService = 1, kObjectRegistryKey = 2 };

// Sets one access entry for `trustee` on a named object. Files (host paths)
// get a POSIX ACL entry: with `merge` the entry is merged into the file's
// current access list; without, the list becomes this one entry (every other
// entry gets no rights) and a directory's default list is replaced too.
// `inheritance` 3 on a directory also writes the entry into its default ACL.
// Set replaces the trustee's bits, grant adds, deny removes, revoke drops the
// entry. Audit modes, services and registry keys carry no access list here:
// accepted, recorded nowhere. 1 or 0.
int SetAccessEntry(const char* object, int object_type, const char* trustee, uint32_t mask,
                   int access_mode, uint32_t inheritance, bool merge);

// Audit entries: accepted and recorded nowhere (no audit lists here). 1.
int SetAuditEntries(const char* object, int object_type, int combination);

// Makes `trustee` (a user; administrators and system = root) the owner of the
// host path. 1 or 0.
int TakeOwnership(const char* host_path, const char* trustee);

// Privileges do not exist as such: succeeds without effect. 1.
int EnablePrivilege(const char* privilege, uint32_t attributes, bool disable_all);

// 1 when the effective user is root, -1 otherwise.
int IsAdministrator();

// 1 = the group exists (well-known names mapped first), 2 = it does not,
// 0 = the group database could not be read.
int GroupExists(const char* name);

}  // namespace nb
