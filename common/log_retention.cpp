#include "common/log_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/unique_fd.h"

namespace nb {

uint64_t LogFolderBudgetBytes() {
  uint32_t kb = 0;
  if (RegReadOptionalDword(kProductKey, kValueLogFolderBudget, &kb) != 1) kb = kDefaultLogFolderBudgetKb;
  return uint64_t{std::max(kb, kMinLogFolderBudgetKb)} * 1024;
}

uint32_t ProductSwitch(const char* name) {
  uint32_t v = 0;
  return RegReadOptionalDword(kProductKey, name, &v) == 1 && v == 1 ? 1 : 0;
}

namespace {

bool Matches(std::string_view name, std::span<const LogNamePattern> patterns) {
  for (const LogNamePattern& p : patterns) {
    if (name.size() > p.prefix.size() + p.suffix.size() && name.starts_with(p.prefix) &&
        name.ends_with(p.suffix) && std::isdigit(static_cast<unsigned char>(name[p.prefix.size()])) != 0) {
      return true;
    }
  }
  return false;
}

struct Entry {
  std::string name;
  uint64_t size;
  struct timespec mtime;
  bool in_use;
};

bool Older(const Entry& a, const Entry& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
  return a.name < b.name;
}

}  // namespace

int PruneLogFolder(const std::string& dir, uint64_t budget, std::span<const LogNamePattern> patterns,
                   std::span<const std::string> in_use, PruneResult* result) {
  PruneResult r;
  // The folder's own entries only: a link in the folder's place is not
  // followed (O_NOFOLLOW on its last component), and every removal is
  // relative to this descriptor, so a folder renamed meanwhile is still the
  // one pruned.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return ReportError(5200, kReportDebug, nullptr, dir.c_str());
  const int scan_fd = ::dup(dfd.get());
  DIR* d = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr;
  if (d == nullptr) {
    if (scan_fd >= 0) ::close(scan_fd);
    return ReportError(5201, kReportDebug, nullptr, dir.c_str());
  }
  std::vector<Entry> files;
  // A bound on what one pass looks at: a folder stuffed with millions of
  // names must not make the pass unbounded in memory.
  constexpr size_t kMaxEntries = 200000;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!Matches(name, patterns)) continue;
    struct stat st {};
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool used = std::find(in_use.begin(), in_use.end(), name) != in_use.end();
    files.push_back({std::string(name), static_cast<uint64_t>(st.st_size), st.st_mtim, used});
    r.kept_bytes += static_cast<uint64_t>(st.st_size);
    if (files.size() >= kMaxEntries) break;
  }
  ::closedir(d);
  if (r.kept_bytes > budget) {
    std::sort(files.begin(), files.end(), Older);
    for (const Entry& f : files) {
      if (r.kept_bytes <= budget) break;
      if (f.in_use) continue;
      if (::unlinkat(dfd.get(), f.name.c_str(), 0) == 0) {
        ++r.removed;
      } else if (errno != ENOENT) {  // gone meanwhile counts as removed
        ReportError(5202, kReportDebug, nullptr, (dir + f.name).c_str());
        continue;
      }
      r.kept_bytes -= f.size;
    }
  }
  if (result != nullptr) *result = r;
  return 1;
}

}  // namespace nb
