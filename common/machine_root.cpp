#include "common/machine_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/diag.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

namespace nb {

std::string MachineRoot() {
  const char* env = std::getenv("NBWSS3_ROOT");
  std::string root = (env != nullptr && *env != '\0') ? env : "/";
  if (root.back() != '/') root.push_back('/');
  return root;
}

std::string ToLinuxPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  std::string_view rest = path;
  const bool has_drive = rest.size() >= 2 && rest[1] == ':' &&
                         ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (has_drive) {
    rest.remove_prefix(2);
    constexpr std::string_view kProgramFiles = "\\Program Files\\NBWSS3";
    if (rest.size() >= kProgramFiles.size() &&
        EqualsNoCase(rest.substr(0, kProgramFiles.size()), kProgramFiles) &&
        (rest.size() == kProgramFiles.size() || rest[kProgramFiles.size()] == '\\' ||
         rest[kProgramFiles.size()] == '/')) {
      out = "/opt/NBWSS3";
      rest.remove_prefix(kProgramFiles.size());
    }
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) out.push_back('/');
  }
  for (char c : rest) out.push_back(c == '\\' ? '/' : c);
  return out;
}

std::string HostPath(std::string_view path) {
  std::string linux_path = ToLinuxPath(path);
  if (linux_path.empty() || linux_path[0] != '/') return linux_path;
  std::string root = MachineRoot();
  if (root == "/") return linux_path;
  // A path that already lies under the root is taken as a host path, so that
  // resolving twice does no harm.
  if (linux_path.compare(0, root.size(), root) == 0) return linux_path;
  return root + linux_path.substr(1);
}

std::string RegistryDbPath() { return MachineRoot() + "var/lib/nbwss3/registry.db"; }
std::string MetabaseDbPath() { return MachineRoot() + "var/lib/nbwss3/metabase.db"; }
std::string SharedMemoryDir() { return MachineRoot() + "dev/shm/Nimbrel_Internal_PNS"; }
std::string ServiceRunDir() { return MachineRoot() + "run/nbwss3"; }
std::string ServiceStateDir() { return MachineRoot() + "run/nbwss3/services"; }
std::string ProductLogDir() { return MachineRoot() + "var/log/nbwss3"; }
std::string DebugChannelDirFor(uid_t uid) {
  return uid == 0 ? ProductLogDir() : ProductLogDir() + "/uid-" + std::to_string(uid);
}
std::string DebugChannelPathFor(uid_t uid) { return DebugChannelDirFor(uid) + "/debug.log"; }
std::string DebugChannelPath() { return DebugChannelPathFor(::geteuid()); }

int MakeDirs(const std::string& host_dir, unsigned mode) {
  if (host_dir.empty()) return 0;
  std::string partial;
  partial.reserve(host_dir.size());
  for (size_t i = 0; i < host_dir.size(); ++i) {
    partial.push_back(host_dir[i]);
    const bool at_end = i + 1 == host_dir.size();
    if ((host_dir[i] == '/' && i > 0) || at_end) {
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return 0;
    }
  }
  struct stat st {};
  return (::stat(host_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

namespace {

// The folder itself, never what a link in its place points at.
UniqueFd OpenDirNoFollow(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

int MakeRootDir(const std::string& host_dir) {
  // Run as root, a link at the leaf is dealt with below, so MakeDirs's
  // answer only counts for an unprivileged installation.
  const int made = MakeDirs(host_dir, 0755);
  if (::geteuid() != 0) return made == 1 ? 1 : ReportError(6540, kReportDebug, nullptr, host_dir.c_str());
  UniqueFd fd = OpenDirNoFollow(host_dir);
  if (!fd && IsSymlink(host_dir)) {
    // Planted while the folder's parent was open to another user: the link
    // goes (unlink never follows it) and root's own folder takes its place.
    errno = ELOOP;
    ReportError(6542, kReportDebug, nullptr, host_dir.c_str());
    if (::unlink(host_dir.c_str()) == 0 && ::mkdir(host_dir.c_str(), 0755) == 0) fd = OpenDirNoFollow(host_dir);
  }
  if (!fd) return ReportError(6543, kReportDebug, nullptr, host_dir.c_str());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReportError(6550, kReportDebug, nullptr, host_dir.c_str());
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    // Whoever else could write here could have replaced root's files: the
    // folder is taken back, and what lies in it is trusted no more than the
    // readers' own checks allow (no links followed, owners checked).
    errno = EPERM;
    ReportError(6541, kReportDebug, nullptr,
                (host_dir + ": owner " + std::to_string(st.st_uid) + ", mode " +
                 std::to_string(st.st_mode & 07777) + "; taken back by root")
                    .c_str());
    if ((st.st_uid != 0 && ::fchown(fd.get(), 0, 0) != 0) ||
        ::fchmod(fd.get(), st.st_mode & 0755) != 0) {
      return ReportError(6551, kReportDebug, nullptr, host_dir.c_str());
    }
  }
  return 1;
}

int MakeOwnedDir(const std::string& host_dir, uid_t uid, gid_t gid, unsigned mode) {
  if (MakeDirs(host_dir, mode) != 1 && !IsSymlink(host_dir)) {
    return ReportError(6545, kReportDebug, nullptr, host_dir.c_str());
  }
  if (::geteuid() != 0) return 1;
  UniqueFd fd = OpenDirNoFollow(host_dir);
  if (!fd) return ReportError(6544, kReportDebug, nullptr, host_dir.c_str());
  if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0) {
    return ReportError(6552, kReportDebug, nullptr, host_dir.c_str());
  }
  return 1;
}

}  // namespace nb
