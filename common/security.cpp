/*
 * Maps trustee names to local users and groups, turns access masks into rwx bits, and applies
 * those bits either as owner, group and mode (ApplyFileSecurity, MakeSecuredDir) or as single
 * POSIX ACL entries (SetAccessEntry through WriteAcl and ApplyEntry). ResolveTrustee tries the
 * well-known names first, then a user, then a group. The worker group name is the one piece of
 * shared state: g_worker_group behind g_worker_lock, overridden by an environment variable on
 * every read. Failures are passed to ReportError with a distinct site number.
 */
#include "common/security.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/diag.h"
#include "common/text_util.h"

namespace nb {

namespace {

// Guards g_worker_group; taken by WorkerGroupName and SetWorkerGroupName, but not by the
// environment check that comes first.
std::mutex g_worker_lock;
std::string g_worker_group = "www-data";

// 1 = found, 2 = no such group, 0 = lookup error.
int LookupGroup(const std::string& name, gid_t* gid) {
  // Starts at 4 KiB and doubles on ERANGE up to 1 MiB (4096 doubled eight times); an ERANGE at
  // that size falls through and returns 0 with errno ERANGE.
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* result = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // ENOENT and ESRCH are treated like a clean miss: result stays null and the call returns 2
    // rather than 0.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      errno = rc;
      return 0;
    }
    if (result == nullptr) return 2;
    *gid = gr.gr_gid;
    return 1;
  }
}

// Same buffer-growing scheme and return codes as LookupGroup, over the password database.
int LookupUser(const std::string& name, uid_t* uid) {
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      errno = rc;
      return 0;
    }
    if (result == nullptr) return 2;
    *uid = pw.pw_uid;
    return 1;
  }
}

// The Linux group a well-known group name stands for; empty when the name is
// not one of them.
std::string MappedGroupName(const char* name) {
  if (EqualsNoCase(name, kTrusteeAdministrators)) return "root";
  if (EqualsNoCase(name, kTrusteeUsers)) return "users";
  if (EqualsNoCase(name, kTrusteeGuests)) return "nogroup";
  if (EqualsNoCase(name, kTrusteeBackupOperators)) return "backup";
  // Both worker names follow WorkerGroupName, so they change with NBWSS3_WORKER_GROUP or
  // SetWorkerGroupName.
  if (EqualsNoCase(name, kTrusteeIisWpg) || EqualsNoCase(name, kTrusteeIisIusrs)) return WorkerGroupName();
  return {};
}

// gid of the worker group, or -1 when it does not exist.
gid_t WorkerGid() {
  // A lookup error and a missing group both give -1, which FileSecurity and chown read as "leave
  // the group".
  gid_t gid = 0;
  return LookupGroup(WorkerGroupName(), &gid) == 1 ? gid : static_cast<gid_t>(-1);
}

// Frees whatever list it holds when it leaves scope; WriteAcl may swap the pointer (re-read,
// acl_create_entry, acl_calc_mask), and the final one is freed.
struct AclOwner {
  acl_t acl = nullptr;
  ~AclOwner() {
    if (acl != nullptr) ::acl_free(acl);
  }
};

// Finds the entry of `t` (other, named user, named group) in `acl`.
acl_entry_t FindEntry(acl_t acl, const Trustee& t) {
  acl_entry_t entry;
  // Walks the list with ACL_FIRST_ENTRY, then ACL_NEXT_ENTRY, until acl_get_entry stops returning
  // 1.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    if (t.kind == Trustee::kOther && tag == ACL_OTHER) return entry;
    if ((t.kind == Trustee::kUser && tag == ACL_USER) || (t.kind == Trustee::kGroup && tag == ACL_GROUP)) {
      // The qualifier is a copy allocated by libacl, read once and then released with acl_free.
      void* q = ::acl_get_qualifier(entry);
      if (q == nullptr) continue;
      const uint32_t id = t.kind == Trustee::kUser ? static_cast<uint32_t>(*static_cast<uid_t*>(q))
                                                   : static_cast<uint32_t>(*static_cast<gid_t*>(q));
      ::acl_free(q);
      if (id == t.id) return entry;
    }
  }
  // Owner, owning-group and mask entries never match, so null means no entry for this trustee.
  return nullptr;
}

// A permset that cannot be read counts as no bits.
unsigned EntryPerms(acl_entry_t entry) {
  acl_permset_t ps;
  if (::acl_get_permset(entry, &ps) != 0) return 0;
  unsigned bits = 0;
  if (::acl_get_perm(ps, ACL_READ) == 1) bits |= 4;
  if (::acl_get_perm(ps, ACL_WRITE) == 1) bits |= 2;
  if (::acl_get_perm(ps, ACL_EXECUTE) == 1) bits |= 1;
  return bits;
}

bool SetEntryPerms(acl_entry_t entry, unsigned bits) {
  acl_permset_t ps;
  if (::acl_get_permset(entry, &ps) != 0) return false;
  ::acl_clear_perms(ps);
  if (bits & 4) ::acl_add_perm(ps, ACL_READ);
  if (bits & 2) ::acl_add_perm(ps, ACL_WRITE);
  if (bits & 1) ::acl_add_perm(ps, ACL_EXECUTE);
  return ::acl_set_permset(entry, ps) == 0;
}

// Applies one access mode for `t` to `*acl`. false on an ACL library failure.
bool ApplyEntry(acl_t* acl, const Trustee& t, unsigned perms, int mode) {
  acl_entry_t entry = FindEntry(*acl, t);
  // The other entry is required in every valid list, so revoking it zeroes its bits; a named entry
  // is deleted, and a missing one already counts as revoked.
  if (mode == kAccessRevoke) {
    if (entry == nullptr) return true;
    if (t.kind == Trustee::kOther) return SetEntryPerms(entry, 0);
    return ::acl_delete_entry(*acl, entry) == 0;
  }
  unsigned current = 0;
  if (entry == nullptr) {
    if (::acl_create_entry(acl, &entry) != 0) return false;
    if (::acl_set_tag_type(entry, t.kind == Trustee::kUser ? ACL_USER : ACL_GROUP) != 0) return false;
    if (t.kind == Trustee::kUser) {
      uid_t uid = t.id;
      if (::acl_set_qualifier(entry, &uid) != 0) return false;
    } else {
      gid_t gid = t.id;
      if (::acl_set_qualifier(entry, &gid) != 0) return false;
    }
  } else {
    current = EntryPerms(entry);
  }
  // With current 5 (r-x): set with perms 2 gives 2, grant with perms 2 gives 7, deny with perms 4
  // gives 5 & ~4 = 1.
  unsigned next = perms;
  if (mode == kAccessGrant) next = current | perms;
  if (mode == kAccessDeny) next = current & ~perms;
  return SetEntryPerms(entry, next);
}

// A list where nobody but the trustee's own entry has rights.
acl_t EmptyAcl() { return ::acl_from_mode(0); }

// Builds and writes one ACL of `type`. 1, 0 (reported), or -1 when the file
// system does not support ACLs (errno ENOTSUP).
int WriteAcl(const char* path, acl_type_t type, const Trustee& t, unsigned perms, int mode, bool merge,
             uint32_t site) {
  // Without merge, the list starts from mode 0, so owner, group and other all lose their rights.
  AclOwner acl;
  if (merge) {
    acl.acl = ::acl_get_file(path, type);
    if (acl.acl != nullptr && type == ACL_TYPE_DEFAULT && ::acl_entries(acl.acl) == 0) {
      // No default list yet: inheritance starts from the directory's own list.
      ::acl_free(acl.acl);
      acl.acl = ::acl_get_file(path, ACL_TYPE_ACCESS);
    }
  } else {
    acl.acl = EmptyAcl();
  }
  // ENOTSUP is returned as -1 unreported, so the caller can report missing ACL support itself.
  if (acl.acl == nullptr) {
    if (errno == ENOTSUP) return -1;
    return ReportError(site, kReportDebug, nullptr, path);
  }
  // acl_calc_mask recomputes the mask so the new named bits take effect, and acl_valid catches
  // duplicates or missing required entries. Each failing step reports its own site: site 6032
  // yields 6032, 6033 or 6034.
  if (!ApplyEntry(&acl.acl, t, perms, mode) || ::acl_calc_mask(&acl.acl) != 0 || ::acl_valid(acl.acl) != 0) {
    return ReportError(site + 1, kReportDebug, nullptr, path);
  }
  if (::acl_set_file(path, type, acl.acl) != 0) {
    if (errno == ENOTSUP) return -1;
    return ReportError(site + 2, kReportDebug, nullptr, path);
  }
  return 1;
}

}  // namespace

std::string WorkerGroupName() {
  // Read on each call, so a changed environment takes effect at once; an empty value is ignored.
  const char* env = std::getenv("NBWSS3_WORKER_GROUP");
  if (env != nullptr && *env != '\0') return env;
  std::lock_guard<std::mutex> lock(g_worker_lock);
  return g_worker_group;
}

void SetWorkerGroupName(const char* name) {
  std::lock_guard<std::mutex> lock(g_worker_lock);
  g_worker_group = (name != nullptr && *name != '\0') ? name : "www-data";
}

int ResolveTrustee(const char* name, Trustee* out) {
  if (name == nullptr || *name == '\0' || out == nullptr) {
    errno = EINVAL;
    return ReportError(6001, kReportDebug, nullptr, name);
  }
  // Everyone becomes the ACL's other entry; system becomes uid 0.
  if (EqualsNoCase(name, kTrusteeEveryone)) {
    *out = Trustee{Trustee::kOther, 0};
    return 1;
  }
  if (EqualsNoCase(name, kTrusteeSystem)) {
    *out = Trustee{Trustee::kUser, 0};
    return 1;
  }
  // A mapped name is looked up only as a group; any other name is tried as a user first and falls
  // back to a group of the same name.
  std::string group = MappedGroupName(name);
  if (group.empty()) {
    uid_t uid = 0;
    const int u = LookupUser(name, &uid);
    if (u == 1) {
      *out = Trustee{Trustee::kUser, static_cast<uint32_t>(uid)};
      return 1;
    }
    // A user-database error stops here, before any group lookup.
    if (u == 0) return ReportError(6002, kReportDebug, nullptr, name);
    group = name;
  }
  gid_t gid = 0;
  const int g = LookupGroup(group, &gid);
  if (g == 1) {
    *out = Trustee{Trustee::kGroup, static_cast<uint32_t>(gid)};
    return 1;
  }
  // A missing group gets ENOENT; a lookup error keeps the errno LookupGroup set.
  if (g == 2) errno = ENOENT;
  return ReportError(6003, kReportDebug, nullptr, group.c_str());
}

unsigned PermsFromMask(uint32_t mask, bool directory) {
  // Either all bits of 0x1F01FF or the generic-all bit give full rwx. Examples: generic read on a
  // directory gives 4, then 5 through the directory rule; 0x6 on a file gives 2.
  if ((mask & kAccessGenericAll) != 0 || (mask & 0x1F01FF) == 0x1F01FF) return 7;
  unsigned bits = 0;
  if ((mask & kAccessGenericRead) != 0 || (mask & 0x1) != 0) bits |= 4;
  if ((mask & kAccessGenericWrite) != 0 || (mask & 0x6) != 0) bits |= 2;
  if ((mask & kAccessGenericExecute) != 0 || (mask & 0x20) != 0) bits |= 1;
  if (directory && bits != 0) bits |= 1;
  return bits;
}

FileSecurity ProductDirSecurity() { return FileSecurity{0, 0, 0711}; }

FileSecurity WorkerWritableSecurity(uint32_t worker_rights, bool directory) {
  // The bits from PermsFromMask are shifted into the group position: read on a file gives 0600 |
  // 040 = 0640, and read on a directory gives 0750 plus setgid.
  FileSecurity sec{0, WorkerGid(), directory ? mode_t{0700} : mode_t{0600}};
  // Without a worker group the mode stays 0700 or 0600, and group -1 leaves the file's group as it
  // is.
  if (sec.group != static_cast<gid_t>(-1)) {
    sec.mode |= static_cast<mode_t>(PermsFromMask(worker_rights, directory) << 3);
    if (directory) sec.mode |= S_ISGID;
  }
  return sec;
}

FileSecurity WorkerSharedSecurity(uint32_t worker_rights, bool directory) {
  FileSecurity sec{0, WorkerGid(), directory ? mode_t{0700} : mode_t{0600}};
  if (sec.group != static_cast<gid_t>(-1)) {
    sec.mode |= static_cast<mode_t>(PermsFromMask(worker_rights, directory) << 3);
  }
  return sec;
}

int ApplyFileSecurity(const std::string& host_path, const FileSecurity& sec) {
  const char* path = host_path.c_str();
  if (::chown(path, sec.owner, sec.group) != 0) {
    // EPERM is tolerated only when not running as root; as root, any chown failure is reported.
    if (!(errno == EPERM && ::geteuid() != 0)) return ReportError(6010, kReportDebug, nullptr, path);
  }
  // A protected list: extended entries from earlier or from a parent's
  // default list do not survive.
  if (::acl_extended_file(path) > 0) {
    AclOwner plain;
    // Only the permission bits go into the plain list; setgid is applied by the chmod at the end.
    plain.acl = ::acl_from_mode(sec.mode & 0777);
    if (plain.acl == nullptr || ::acl_set_file(path, ACL_TYPE_ACCESS, plain.acl) != 0) {
      return ReportError(6011, kReportDebug, nullptr, path);
    }
  }
  struct stat st {};
  // If stat fails, the default-list step is skipped rather than reported.
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::acl_delete_def_file(path) != 0 && errno != ENOTSUP) {
      return ReportError(6012, kReportDebug, nullptr, path);
    }
  }
  // chmod comes last so the full mode, including S_ISGID, is what remains after the ACL steps.
  if (::chmod(path, sec.mode) != 0) return ReportError(6013, kReportDebug, nullptr, path);
  return 1;
}

int MakeSecuredDir(const std::string& host_dir, const FileSecurity& sec) {
  std::string dir = host_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) {
    errno = EINVAL;
    return ReportError(6020, kReportDebug, nullptr, host_dir.c_str());
  }
  // Created 0700 so nothing wider exists before ApplyFileSecurity; an existing non-directory is
  // refused with ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    struct stat st {};
    if (errno != EEXIST) return ReportError(6021, kReportDebug, nullptr, dir.c_str());
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return ReportError(6022, kReportDebug, nullptr, dir.c_str());
    }
  }
  return ApplyFileSecurity(dir, sec);
}

int SetAccessEntry(const char* object, int object_type, const char* trustee, uint32_t mask,
                   int access_mode, uint32_t inheritance, bool merge) {
  if (object == nullptr || *object == '\0' || access_mode < kAccessSet || access_mode > kAuditFailure) {
    errno = EINVAL;
    return ReportError(6030, kReportDebug, nullptr, object);
  }
  // Other object types and the audit modes succeed without touching anything.
  if (object_type != kObjectFile || access_mode == kAuditSuccess || access_mode == kAuditFailure) return 1;
  Trustee t;
  if (!ResolveTrustee(trustee, &t)) return 0;
  struct stat st {};
  if (::stat(object, &st) != 0) return ReportError(6031, kReportDebug, nullptr, object);
  const bool directory = S_ISDIR(st.st_mode);
  // Denying read or write on a directory leaves its traverse bit alone.
  const unsigned perms = PermsFromMask(mask, directory && access_mode != kAccessDeny);
  // The access list is written first; -1 (no ACL support) is reported here as 6035.
  const int access = WriteAcl(object, ACL_TYPE_ACCESS, t, perms, access_mode, merge, 6032);
  if (access != 1) {
    if (access == -1) ReportError(6035, kReportDebug, nullptr, object);
    return 0;
  }
  if (!directory) return 1;
  // Either of the two low inheritance bits also writes the same entry into the default list (sites
  // 6036 to 6038).
  if ((inheritance & 3) != 0) {
    return WriteAcl(object, ACL_TYPE_DEFAULT, t, perms, access_mode, merge, 6036) == 1 ? 1 : 0;
  }
  // Without merge or inheritance, any old default list is removed, so later children inherit
  // nothing stale.
  if (!merge && ::acl_delete_def_file(object) != 0) return ReportError(6039, kReportDebug, nullptr, object);
  return 1;
}

int SetAuditEntries(const char*, int, int) { return 1; }

int TakeOwnership(const char* host_path, const char* trustee) {
  if (host_path == nullptr || trustee == nullptr) {
    errno = EINVAL;
    return ReportError(6040, kReportDebug, nullptr, host_path);
  }
  uid_t uid = 0;
  // Administrators and system map to uid 0 without a lookup; the group is left unchanged through
  // -1.
  if (!EqualsNoCase(trustee, kTrusteeAdministrators) && !EqualsNoCase(trustee, kTrusteeSystem)) {
    const int u = LookupUser(trustee, &uid);
    if (u != 1) {
      if (u == 2) errno = ENOENT;
      return ReportError(6041, kReportDebug, nullptr, trustee);
    }
  }
  if (::chown(host_path, uid, static_cast<gid_t>(-1)) != 0) {
    return ReportError(6042, kReportDebug, nullptr, host_path);
  }
  return 1;
}

int EnablePrivilege(const char*, uint32_t, bool) { return 1; }

// Non-root gives -1, not 0.
int IsAdministrator() { return ::geteuid() == 0 ? 1 : -1; }

int GroupExists(const char* name) {
  // An empty or null name counts as "no such group" without a lookup.
  if (name == nullptr || *name == '\0') return 2;
  std::string group = MappedGroupName(name);
  if (group.empty()) group = name;
  gid_t gid = 0;
  const int g = LookupGroup(group, &gid);
  if (g == 0) return ReportError(6050, kReportDebug, nullptr, group.c_str());
  return g;
}

}  // namespace nb
