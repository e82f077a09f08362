/*
 * Resolves a URL path to an open regular file under a site root, refusing anything that would
 * leave the root. OpenStatic strips the leading '/', opens the rest through OpenBeneath, then
 * decides by file type: a directory named without a trailing '/' gets 301, one named with it is
 * answered by its first default document that is a regular file, else 403. Open errors become 404
 * or 403 through StatusForErrno. OpenBeneath uses openat2 with RESOLVE_BENEATH and, once the
 * kernel answers ENOSYS, compares realpath results for the rest of the process.
 */
#include "webhost/static_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"

namespace nb::web {

namespace {

// Set after the first ENOSYS so later calls go straight to the realpath check; relaxed order is
// enough because a stale false only costs one more failing syscall.
std::atomic<bool> g_no_openat2{false};

// Opens `rel` (no leading '/') beneath the directory `dirfd`, refusing any
// resolution that leaves it. -1 with errno on failure (EXDEV: escape).
int OpenBeneath(int dirfd, const std::string& root, const std::string& rel) {
#ifdef SYS_openat2
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // Any result other than ENOSYS, EXDEV for an escape included, is final; only a kernel without
    // the call reaches the fallback.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
#endif
  // Older kernels: resolve the whole path and compare it with the root's.
  std::string full = root + "/" + rel;
  char resolved[PATH_MAX];
  char resolved_root[PATH_MAX];
  if (::realpath(full.c_str(), resolved) == nullptr) return -1;
  if (::realpath(root.c_str(), resolved_root) == nullptr) return -1;
  size_t n = std::strlen(resolved_root);
  // The byte after the root prefix must end the string or be '/', so a root "/srv/a" does not
  // accept "/srv/ab/x".
  if (std::strncmp(resolved, resolved_root, n) != 0 || (resolved[n] != '\0' && resolved[n] != '/')) {
    errno = EXDEV;
    return -1;
  }
  return ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

unsigned StatusForErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    default:
      return 403;  // EXDEV (escape), EACCES, ELOOP and the rest
  }
}

}  // namespace

StaticTarget OpenStatic(int root_fd, const std::string& root, std::string_view rel_path,
                        const std::vector<std::string>& default_docs) {
  StaticTarget t;
  UniqueFd own;
  if (root_fd < 0) {
    own.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    root_fd = own.get();
  }
  if (root_fd < 0) {
    ReportError(20010, kReportDebug, nullptr, ("site root: " + root).c_str());
    t.status = 404;
    return t;
  }
  // "/" becomes "" and "/a/" becomes "a/"; dir_form is then true for both.
  std::string rel(rel_path.substr(rel_path.empty() || rel_path[0] != '/' ? 0 : 1));
  bool dir_form = rel.empty() || rel.back() == '/';
  UniqueFd fd(OpenBeneath(root_fd, root, rel));
  if (!fd) {
    t.status = StatusForErrno(errno);
    return t;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    t.status = 403;
    return t;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!dir_form) {
      t.status = 301;
      return t;
    }
    for (const std::string& doc : default_docs) {
      std::string cand = rel + doc;
      UniqueFd dfd(OpenBeneath(root_fd, root, cand));
      struct stat dst {};
      if (dfd && ::fstat(dfd.get(), &dst) == 0 && S_ISREG(dst.st_mode)) {
        t.status = 200;
        t.fd = std::move(dfd);
        t.size = static_cast<uint64_t>(dst.st_size);
        t.mtime = dst.st_mtime;
        t.path = "/" + cand;
        return t;
      }
    }
    t.status = 403;  // no directory listings
    return t;
  }
  // Anything but a regular file, such as a device or FIFO, is answered 404, as is a regular file
  // named with a trailing '/'.
  if (!S_ISREG(st.st_mode) || dir_form) {
    t.status = 404;
    return t;
  }
  t.status = 200;
  t.fd = std::move(fd);
  t.size = static_cast<uint64_t>(st.st_size);
  t.mtime = st.st_mtime;
  t.path = "/" + rel;
  return t;
}

}  // namespace nb::web
