/*
 * Resolves product locations: the install directory read from the registry and cached per machine
 * root, fixed files below it by kind, registry key paths for policies and accounts, and per-policy
 * log directories and file names. GetProductPath dispatches by kind. Table kinds go through
 * InstallDir and WithStamp, policy kinds through PolicyKeyName, and log kinds through
 * BuildLogFilePath, which calls GetPolicyLogDir. GetPolicyLogDir creates or re-secures the
 * directories on every call. CurrentLogFilePath and RollOverLogPath apply the size limit through
 * LogWithinLimit and LogSizeLimitBytes to choose between an existing log and a freshly stamped
 * name.
 */
#include "common/product_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/registry.h"
#include "common/security.h"
#include "common/text_util.h"

namespace nb {

namespace {

// The install directory, cached per machine root. A mutex instead of a
// racy fill: concurrent first calls would read the same value anyway.
struct InstallCache {
  // Guards root and linux_dir, which are always read and written together.
  std::mutex lock;
  // The MachineRoot value the cached directory was resolved for; when the machine root changes,
  // the registry is read again.
  std::string root;
  // Kept in Linux form with a trailing slash, so HostPath is applied anew on each hit; empty means
  // nothing is cached.
  std::string linux_dir;
};
InstallCache& Cache() {
  // A function-local static, initialised once even with concurrent first calls.
  static InstallCache cache;
  return cache;
}

// Relative names under the install directory, by kind.
struct RelativeName {
  int kind;
  const char* name;
};
// GetProductPath scans this table and uses the first entry of the requested kind. Each name is
// appended to the install directory, which ends in '/'; names ending in '/' are directories, and
// the empty name yields the install directory itself.
constexpr RelativeName kRelativeNames[] = {
    {kPathInstallDir, ""},
    {kPathOsDir, "OS/"},
    {kPathPsDir, "PS/"},
    {kPathKtfsDir, "KTFS/"},
    {kPathProductLogDir, "PS/Product_Log/"},
    {kPathProductLog, "PS/Product_Log/Product_%s.log"},
    {kPathProductAttention, "PS/Product_Log/Product_Attention.log"},
    {kPathEula, "EULA.txt"},
    {kPathServiceProgram, "KTFSSvc"},
    {kPathUninstallProgram, "Uninstall"},
    {kPathNetModule, "KTF_MDL.so"},
    {kPathBackupHive, "NBKTF.hiv"},
    {kPathFilterModule, "KTFS/KTF.so"},
    {kPathTemplateHive, "NBKTFTmplt.hiv"},
};

// `pattern` with its first "%s" replaced by a fresh file-name stamp.
std::string WithStamp(std::string_view pattern) {
  std::string out(pattern);
  const size_t at = out.find("%s");
  // Only the first "%s" is replaced; a pattern without one comes back unchanged, so "EULA.txt"
  // stays "EULA.txt".
  if (at != std::string::npos) out.replace(at, 2, LocalStamp(kStampFileName));
  return out;
}

std::string PolicyRegistryPath(const std::string& key) {
  // Example: key "Web1" gives kProductKey followed by "\Web1".
  return std::string(kProductKey) + "\\" + key;
}

}  // namespace

int PolicyKeyName(std::string_view name, std::string* key) {
  if (key == nullptr) {
    errno = EINVAL;
    return ReportError(80001, kReportDebug, nullptr, "PolicyKeyName");
  }
  // The reserved names match in any case but are returned in their canonical spelling.
  if (EqualsNoCase(name, "Global")) {
    *key = "Global";
    return 1;
  }
  if (EqualsNoCase(name, "Template")) {
    *key = "Template";
    return 1;
  }
  const std::string text(name);
  // The last underscore is used, so "Site_A_B" gives key "B".
  const size_t at = name.rfind('_');
  if (at == std::string_view::npos) {
    errno = EINVAL;
    return ReportError(80002, kReportDebug, nullptr, text.c_str());
  }
  const std::string_view k = name.substr(at + 1);
  // The key becomes both a registry key name and a directory name under "KTFS/", so separators,
  // dot names and NUL would reach other places.
  if (k.empty() || k == "." || k == ".." || k.find_first_of("/\\") != std::string_view::npos ||
      k.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return ReportError(80003, kReportDebug, nullptr, text.c_str());
  }
  key->assign(k);
  return 1;
}

int InstallDir(std::string* host_dir) {
  if (host_dir == nullptr) {
    errno = EINVAL;
    return ReportError(80011, kReportDebug, nullptr, "InstallDir");
  }
  InstallCache& cache = Cache();
  // MachineRoot is read before the lock is taken and then compared with the root the cache was
  // filled for.
  const std::string root = MachineRoot();
  std::lock_guard<std::mutex> lock(cache.lock);
  // On a hit, the directory's existence is not checked again.
  if (!cache.linux_dir.empty() && cache.root == root) {
    *host_dir = HostPath(cache.linux_dir);
    return 1;
  }
  std::string value;
  if (!RegReadString(kProductKey, "NBKTF_InstallPath", &value)) {
    return ReportError(80012, kReportDebug, nullptr, "NBKTF_InstallPath");
  }
  if (value.empty()) {
    errno = ENOENT;
    return ReportError(80013, kReportDebug, nullptr, "NBKTF_InstallPath");
  }
  std::string linux_dir = ToLinuxPath(value);
  // The trailing slash lets callers append file names directly.
  if (linux_dir.back() != '/') linux_dir.push_back('/');
  const std::string host = HostPath(linux_dir);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return ReportError(80014, kReportDebug, nullptr, host.c_str());
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return ReportError(80015, kReportDebug, nullptr, host.c_str());
  }
  // The cache is filled only after the directory is confirmed, so a failed lookup is retried on
  // the next call.
  cache.root = root;
  cache.linux_dir = linux_dir;
  *host_dir = host;
  return 1;
}

int GetProductPath(const char* name, int kind, std::string* result, const char* suffix) {
  if (result == nullptr) {
    errno = EINVAL;
    return ReportError(80020, kReportDebug, nullptr, name);
  }
  // Cleared first, so kinds that fall through to the default case leave an empty result.
  result->clear();
  for (const RelativeName& r : kRelativeNames) {
    if (r.kind != kind) continue;
    std::string dir;
    // Only table kinds need the install directory; the loop returns on the first match.
    if (!InstallDir(&dir)) return ReportError(80016, kReportDebug, nullptr, r.name);
    *result = dir + WithStamp(r.name);
    return 1;
  }
  switch (kind) {
    case kPathPolicyKey:
    case kPathPolicySubKey: {
      std::string key;
      if (name == nullptr || !PolicyKeyName(name, &key)) {
        errno = EINVAL;
        return ReportError(80021, kReportDebug, nullptr, name);
      }
      *result = PolicyRegistryPath(key);
      // The suffix is appended as it is, so it carries its own leading backslash, as in
      // "\URL\URLLength".
      if (kind == kPathPolicySubKey && suffix != nullptr) result->append(suffix);
      return 1;
    }
    case kPathAccountKey:
      // An account name forms exactly one key level; a backslash would address a deeper key.
      if (name == nullptr || *name == '\0' || std::strchr(name, '\\') != nullptr) {
        errno = EINVAL;
        return ReportError(80022, kReportDebug, nullptr, name);
      }
      *result = std::string(kProductKey) + "\\Accounts\\" + name;
      return 1;
    case kPathPolicyLogDir:
      return GetPolicyLogDir(name, result);
    case kPathErrorLog:
      return BuildLogFilePath("Error_%s.log", name, result);
    case kPathMgmtLog:
      return BuildLogFilePath("Mgmt_%s.log", name, result);
    case kPathBlockLogDir:
    case kPathBlockLogDirAlt:
      // Both kinds use a pattern without "%s", so the result is the "KTF_Log/" directory path
      // below the policy's log directory, which GetPolicyLogDir has just created.
      return BuildLogFilePath("KTF_Log/", name, result);
    default:
      // Unknown kinds succeed with the empty result cleared above.
      return 1;
  }
}

int GetPolicyLogDir(const char* policy, std::string* dir) {
  std::string key;
  if (policy == nullptr || dir == nullptr || !PolicyKeyName(policy, &key)) {
    errno = EINVAL;
    return ReportError(800001, kReportDebug, nullptr, policy);
  }
  std::string value;
  // A missing value (or one of another type) means the default place.
  if (RegReadString(PolicyRegistryPath(key), "LogDirPath", &value) != 1) value.clear();
  std::string path;
  if (value.empty()) {
    if (!InstallDir(&path)) return ReportError(800002, kReportDebug, nullptr, policy);
    // Example: policy "Site_Web1" gives key "Web1" and "<install>/KTFS/Web1/".
    path += "KTFS/" + key + "/";
  } else {
    // The configured value is mapped under the machine root as given, without passing through
    // ToLinuxPath.
    path = HostPath(value);
    if (path.back() != '/') path.push_back('/');
  }
  // This runs on every call, so each log-path lookup re-applies the security to directories that
  // already exist.
  if (!MakeSecuredDir(path, ProductDirSecurity())) {
    return ReportError(800003, kReportDebug, nullptr, path.c_str());
  }
  // The request filter writes its block log here from inside the web host's
  // worker processes.
  if (!MakeSecuredDir(path + "KTF_Log",
                      WorkerWritableSecurity(kAccessGenericRead | kAccessGenericWrite, true))) {
    return ReportError(800004, kReportDebug, nullptr, path.c_str());
  }
  *dir = path;
  return 1;
}

int BuildLogFilePath(const char* pattern, const char* policy, std::string* path) {
  if (pattern == nullptr || policy == nullptr || path == nullptr) {
    errno = EINVAL;
    return ReportError(800010, kReportDebug, nullptr, policy);
  }
  // The length is checked before any directory work, so a name that is too long creates nothing.
  if (std::strlen(policy) > kMaxPolicyNameLength) {
    errno = ENAMETOOLONG;
    return ReportError(800011, kReportDebug, nullptr, policy);
  }
  std::string dir;
  // As a side effect, this creates or re-secures the policy's log directories.
  if (!GetPolicyLogDir(policy, &dir)) return ReportError(800012, kReportDebug, nullptr, policy);
  std::string full = dir + WithStamp(pattern);
  // The length is checked after stamping, so the stamp counts toward the 259 characters.
  if (full.size() > kMaxLogPathLength) {
    errno = ENAMETOOLONG;
    return ReportError(800013, kReportDebug, nullptr, full.c_str());
  }
  *path = std::move(full);
  return 1;
}

uint64_t LogSizeLimitBytes(uint32_t limit_kb) {
  // Example: 512 gives 524288 bytes; 0 gives 2097152 (2 MiB). The product is computed in 64 bits,
  // so even the largest limit_kb cannot overflow.
  return limit_kb == 0 ? uint64_t{2097152} : uint64_t{limit_kb} * 1024;
}

int LogWithinLimit(const std::string& path, uint32_t limit_kb) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 1;
    return ReportError(800020, kReportDebug, nullptr, path.c_str());
  }
  // The comparison is strict, so a file of exactly the limit may still be written.
  return static_cast<uint64_t>(st.st_size) > LogSizeLimitBytes(limit_kb) ? 2 : 1;
}

int CurrentLogFilePath(const char* pattern, const char* policy, const char* limit_value,
                       std::string* path) {
  std::string fresh;
  // The fresh name is built first; this validates the policy, creates the directories and serves
  // as the fallback.
  if (!BuildLogFilePath(pattern, policy, &fresh)) return 0;
  const char* mark = std::strstr(pattern, "%s");
  // Without a "%s" or a limit value name, no existing file is reused.
  if (mark == nullptr || limit_value == nullptr) {
    *path = std::move(fresh);
    return 1;
  }
  const std::string_view head(pattern, static_cast<size_t>(mark - pattern));
  const size_t slash = head.rfind('/');
  // Example: "Mgmt_%s.log" gives prefix "Mgmt_" and suffix ".log"; a directory part before the
  // stamp is dropped from the prefix.
  const std::string_view prefix = head.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const std::string_view suffix(mark + 2);
  // fresh always contains a slash from its log directory, so dir ends in '/'.
  const std::string dir = fresh.substr(0, fresh.rfind('/') + 1);
  // Candidates must be as long as a fresh name, so only stamps of the current length are
  // considered.
  const size_t name_size = fresh.size() - dir.size();
  // The newest file of this pattern: stamps sort by time. Only regular
  // files, never a link someone planted to have the log written elsewhere.
  std::string best;
  DIR* d = ::opendir(dir.c_str());
  if (d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name.size() != name_size || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      const std::string_view stamp =
          name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      if (stamp.find_first_not_of("0123456789-_.") != std::string_view::npos) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      // Among names of equal length and format, the lexicographically greatest stamp is the
      // newest.
      if (name > best) best = name;
    }
    ::closedir(d);
  }
  std::string key;
  uint32_t kb = 0;
  // The limit is read only when there is a candidate; a failed read leaves 0, which means the 2
  // MiB default.
  if (!best.empty() && PolicyKeyName(policy, &key) == 1 &&
      RegReadDword(PolicyRegistryPath(key), limit_value, &kb) != 1) {
    kb = 0;
  }
  *path = !best.empty() && LogWithinLimit(dir + best, kb) == 1 ? dir + best : std::move(fresh);
  return 1;
}

int RollOverLogPath(std::string* path, const char* pattern, uint32_t limit_kb) {
  if (path == nullptr || pattern == nullptr) {
    errno = EINVAL;
    return ReportError(800021, kReportDebug, nullptr, pattern);
  }
  // Results 0 and 1 are passed through unchanged and leave *path as it was.
  const int state = LogWithinLimit(*path, limit_kb);
  if (state != 2) return state;
  const size_t slash = path->rfind('/');
  *path = path->substr(0, slash == std::string::npos ? 0 : slash + 1) + WithStamp(pattern);
  return 2;
}

}  // namespace nb
