#include "common/machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace nb {

std::string MachineRoot() {
  const char* env = std::getenv("NBWSS3_ROOT");
  std::string root = (env != nullptr && *env != '\0') ? env : "/";
  if (root.back() != '/') root.push_back('/');
  return root;
}

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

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
        IEquals(rest.substr(0, kProgramFiles.size()), kProgramFiles) &&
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
std::string DebugChannelPath() { return MachineRoot() + "var/log/nbwss3/debug.log"; }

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

}  // namespace nb
