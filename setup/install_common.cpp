/*
 * Helpers shared by the installer and the uninstaller. Each int-returning helper gives 1 on
 * success, 2 for its one expected alternative outcome, and 0 through ReportError on failure. Paths
 * are resolved through the machine root, so a run against a tree other than "/" touches only that
 * tree. The instance lock and the installation lookup are start-up steps. The systemd helpers skip
 * the real systemctl unless the machine root is "/".
 */
#include "setup/install_common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/process.h"
#include "common/product_path.h"
#include "common/registry.h"

namespace nb::setup {

int AcquireInstanceLock(const char* name, InstanceLock* lock) {
  const std::string dir = ServiceRunDir();
  // The run folder must exist before the lock file can be opened in it.
  if (MakeRootDir(dir) != 1) return ReportError(60001, kReportDebug, nullptr, dir.c_str());
  const std::string path = dir + "/" + name + ".lock";
  // O_NOFOLLOW refuses a symlink placed at the lock path. O_CREAT makes the file on first use and
  // reuses it afterwards. Only the lock on the file matters, never its contents.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return ReportError(60002, kReportDebug, nullptr, path.c_str());
  // LOCK_NB makes a second instance fail at once instead of waiting. EWOULDBLOCK means another
  // process holds the lock; any other errno is an error.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return 2;
    return ReportError(60003, kReportDebug, nullptr, path.c_str());
  }
  // Moving the descriptor into the caller's lock keeps it open, and the flock held, for as long as
  // the InstanceLock lives. On the failing paths the UniqueFd closes it here.
  lock->fd = std::move(fd);
  return 1;
}

int FindInstallation(FoundInstallation* found) {
  *found = FoundInstallation{};
  // A result of 2 means the product key is absent. That is success with installed left false, not
  // an error.
  const int exists = RegKeyExists(kProductKey);
  if (exists == 2) return 1;
  if (exists != 1) return ReportError(60004, kReportDebug, nullptr, kProductKey);
  // If the value cannot be read, `value` stays empty, and the rfind below then gives result 2.
  RegReadString(kProductKey, kInstallPathValue, &found->value);
  // The last "NBWSS3" wins. For "/opt/NBWSS3/" at is 5 and the prefix is "/opt/". A value that
  // starts with "NBWSS3" gives an empty prefix.
  const size_t at = found->value.rfind("NBWSS3");
  if (at == std::string::npos) return 2;
  found->installed = true;
  std::string parent = ToLinuxPath(found->value.substr(0, at));
  // An empty prefix means the install directory sat directly at the root, so the parent becomes
  // "/".
  if (parent.empty()) parent.push_back('/');
  found->parent = std::move(parent);
  return 1;
}

std::string InstallDirOf(const std::string& parent) {
  std::string dir = parent;
  // "/opt" and "/opt/" both give "/opt/NBWSS3/". An empty parent gives "/NBWSS3/".
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + "NBWSS3/";
}

bool FileSystemKeepsOwners(long type) {
  // vfat/msdos, exfat, SMB (cifs, smb2), FUSE block devices (ntfs-3g, exfat-fuse).
  static constexpr long kWithout[] = {0x4d44, 0x2011bab0, static_cast<long>(0xff534d42),
                                      static_cast<long>(0xfe534d42), 0x517b, 0x65735546};
  // Any type not in the table counts as keeping owners, so unlisted file systems are accepted.
  for (long t : kWithout) {
    if (type == t) return false;
  }
  return true;
}

int VolumeKeepsOwners(const std::string& host_path) {
  struct statfs st {};
  if (::statfs(host_path.c_str(), &st) != 0) return ReportError(60005, kReportDebug, nullptr, host_path.c_str());
  return FileSystemKeepsOwners(static_cast<long>(st.f_type)) ? 1 : 2;
}

bool SystemdPresent() {
  struct stat st {};
  // Looked up under the machine root, so a test tree without this folder counts as having no
  // systemd.
  return ::stat((MachineRoot() + "run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RemoveSystemdUnit(const std::string& name) {
  const std::string dir = MachineRoot() + "etc/systemd/system/";
  // The wants link goes before the unit file. ENOENT counts as already removed, so a second call
  // also returns 1.
  for (const std::string& p : {dir + "multi-user.target.wants/" + name + ".service", dir + name + ".service"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return ReportError(60006, kReportDebug, nullptr, p.c_str());
  }
  return 1;
}

int Systemctl(const std::string& args) {
  // Under another machine root, or without systemd, nothing runs and the result is 1, so callers
  // carry on.
  if (MachineRoot() != "/" || !SystemdPresent()) return 1;
  int status = -1;
  // Fails both when the program cannot be run or outlasts 30000 ms, and when it exits with a
  // non-zero status.
  if (RunProgramWait("systemctl", args.c_str(), 30000, &status) != 1 || status != 0) {
    return ReportError(60007, kReportDebug, nullptr, ("systemctl " + args).c_str());
  }
  return 1;
}

std::string WebHostControlProgram() {
  // Checked for execute permission at its host path; an empty result is what ControlWebHost treats
  // as not installed.
  const std::string p = HostPath(std::string(kSystemProgramDir) + "nbiisreset");
  return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

int ControlWebHost(bool start) {
  const std::string program = std::string(kSystemProgramDir) + "nbiisreset";
  if (WebHostControlProgram().empty()) return ReportError(60054, kReportDebug, nullptr, program.c_str());
  return RunProgram(program.c_str(), start ? "/start" : "/stop");
}

std::string Format1(const char* pattern, const std::string& arg) {
  std::string out;
  const std::string_view pat(pattern);
  // Only the first "%s" is replaced, and arg goes in verbatim. Format1("File: %s x", "/a") gives
  // "File: /a x"; a pattern without "%s" comes back unchanged.
  const size_t at = pat.find("%s");
  if (at == std::string_view::npos) return std::string(pat);
  out.append(pat.substr(0, at)).append(arg).append(pat.substr(at + 2));
  return out;
}

std::string PlainText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped only when an LF follows it, so "a\r\nb" becomes "a\nb", while a lone CR or a
    // trailing CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace nb::setup
