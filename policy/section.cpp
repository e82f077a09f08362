#include "policy/section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/security.h"

namespace nb::policy {
namespace {

// The web host's worker group id, or -1 when none of the candidates exists.
gid_t WorkerGroup() {
  Trustee t;
  if (ResolveTrustee(kTrusteeIisIusrs, &t) && t.kind == Trustee::kGroup) {
    return static_cast<gid_t>(t.id);
  }
  return static_cast<gid_t>(-1);
}

// Owner root, group the worker group, the given mode. Only root can give a
// file away; other users (tests, a developer's run) keep their own ids.
int SecureFd(int fd, unsigned mode, const std::string& path, uint32_t site) {
  if (::geteuid() == 0) {
    const gid_t gid = WorkerGroup();
    if (gid == static_cast<gid_t>(-1)) {
      ReportError(site, kReportDebug, nullptr, "no web host worker group; section group stays root");
    } else if (::fchown(fd, 0, gid) != 0) {
      return ReportError(site + 1, kReportDebug, nullptr, path.c_str());
    }
  }
  if (::fchmod(fd, mode) != 0) return ReportError(site + 2, kReportDebug, nullptr, path.c_str());
  return 1;
}

}  // namespace

std::string SectionDir() { return SharedMemoryDir(); }

std::string SectionPath(const char* name) { return SectionDir() + "/" + name; }

int OpenOrCreatePolicySection(PolicySection* out) {
  const std::string dir = SectionDir();
  // The parents are traversed by the web host's unprivileged workers, so they
  // get the modes of a real machine: 0755 up to dev/, and the sticky,
  // world-writable mode of a memory file system for a dev/shm we create.
  const std::string shm = dir.substr(0, dir.rfind('/'));
  struct stat shm_st {};
  const bool had_shm = ::stat(shm.c_str(), &shm_st) == 0;
  if (!MakeDirs(shm, 0755)) return ReportError(11015, kReportDebug, nullptr, shm.c_str());
  if (!had_shm && ::chmod(shm.c_str(), 01777) != 0) {
    return ReportError(11016, kReportDebug, nullptr, shm.c_str());
  }
  if (!MakeDirs(dir, kSectionDirMode)) return ReportError(11000, kReportDebug, nullptr, dir.c_str());
  {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return ReportError(11001, kReportDebug, nullptr, dir.c_str());
    if (!SecureFd(dfd.get(), kSectionDirMode, dir, 11002)) return 0;
  }
  const std::string path = SectionPath(kPolicySectionName);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSectionFileMode));
  if (!fd) return ReportError(11005, kReportDebug, nullptr, path.c_str());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReportError(11006, kReportDebug, nullptr, path.c_str());
  }
  // A new file is empty; a file of another size is not a set we can trust.
  if (st.st_size != static_cast<off_t>(kPolicySectionSize) &&
      ::ftruncate(fd.get(), static_cast<off_t>(kPolicySectionSize)) != 0) {
    return ReportError(11007, kReportDebug, nullptr, path.c_str());
  }
  if (!SecureFd(fd.get(), kSectionFileMode, path, 11008)) return 0;
  void* base = ::mmap(nullptr, kPolicySectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return ReportError(11011, kReportDebug, nullptr, path.c_str());
  out->map = Mapping(base, kPolicySectionSize);
  out->fd = std::move(fd);
  out->writable = true;
  return 1;
}

int OpenPolicySectionReadOnly(PolicySection* out) {
  const std::string path = SectionPath(kPolicySectionName);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return ReportError(11012, kReportDebug, nullptr, path.c_str());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kPolicySetSize)) {
    // Mapping a shorter file would fault on the first read past its end.
    return ReportError(11013, kReportDebug, nullptr, path.c_str());
  }
  // A section an older service wrote holds the set alone.
  const size_t size = st.st_size >= static_cast<off_t>(kPolicySectionSize) ? kPolicySectionSize : kPolicySetSize;
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return ReportError(11014, kReportDebug, nullptr, path.c_str());
  out->map = Mapping(base, size);
  out->fd = std::move(fd);
  out->writable = false;
  return 1;
}

}  // namespace nb::policy
