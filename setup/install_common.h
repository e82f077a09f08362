// What Setup and Uninstall share: finding an installation, the one-instance
// lock, the product's names and paths, the file-system test, and the web
// host's system programs.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace nb::setup {

inline constexpr char kProductName[] = "Nimbrel Web Application Firewall System";
inline constexpr char kDisplayName[] = "Nimbrel Web Application Firewall System V1.4";
inline constexpr char kServiceDisplayName[] = "Web Application Firewall System";
inline constexpr char kServiceName[] = "NMB_KTFS";
inline constexpr uint32_t kStopControl = 133;
inline constexpr uint32_t kStopWaitMs = 5000;
inline constexpr char kInstallPathValue[] = "NBKTF_InstallPath";
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NB-KTFS";
inline constexpr char kIisDataKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\IISDATA";
inline constexpr char kServiceRegKey[] = "SYSTEM\\CurrentControlSet\\Services\\NMB_KTFS";
// The filter module, relative to the install directory.
inline constexpr char kFilterModuleRel[] = "KTFS/KTF.so";
// Where the web host's programs and the service control tool live once
// Setup has installed them (root-relative); see docs/paths.md.
inline constexpr char kSystemProgramDir[] = "/usr/lib/nbwss3/system/";
inline constexpr char kWebHostUnit[] = "nbwebhost";

inline constexpr char kIisStoppedQuestion[] =
    "IIS must be stop running before Product Install/Uninstall.Are you sure that IIS has stopped?";
inline constexpr char kIllegalPathMessage[] = "The original install path is illegal! %s ";

// The one-instance lock: a lock file under the machine root's run folder,
// held (flock) for the life of the process. The descriptor is close-on-exec,
// so programs this one starts do not hold it.
struct InstanceLock {
  UniqueFd fd;
};
// 1 = acquired, 2 = another process holds it, 0 = error (reported).
int AcquireInstanceLock(const char* name, InstanceLock* lock);

// The installation, read as Setup's and Uninstall's start-up read it.
struct FoundInstallation {
  bool installed = false;
  std::string value;   // NBKTF_InstallPath as stored
  std::string parent;  // root-relative, the part before the last "NBWSS3"
};
// 1 = found or not installed (see `installed`), 2 = the stored path does not
// hold "NBWSS3" (the illegal-path case), 0 = error.
int FindInstallation(FoundInstallation* found);

// The install directory of a parent directory: parent + "NBWSS3/" ('/' added
// where missing). Root-relative in, root-relative out.
std::string InstallDirOf(const std::string& parent);

// Whether a file system keeps POSIX owners and modes (what an access-control
// list needs here): vfat, exfat, SMB and the like do not. 1 = keeps, 2 = does
// not, 0 = error (statfs failed; reported).
int VolumeKeepsOwners(const std::string& host_path);
bool FileSystemKeepsOwners(long type);

// True when systemd is the machine's init: a run/systemd/system folder under
// the machine root.
bool SystemdPresent();

// Removes a systemd unit written for `name` (the unit and its wants link).
// 1 = removed or there was none, 0 = error.
int RemoveSystemdUnit(const std::string& name);

// Runs "systemctl <args>" on the real machine only (root "/"), waiting up to
// 30 s. 1 when it succeeded or there is nothing to run.
int Systemctl(const std::string& args);

// Host path of the web host control program, "" when it is not installed.
std::string WebHostControlProgram();

// Starts or stops the web host ("Start IIS", "Stop IIS"), without waiting.
// 1 or 0 (no web host control program).
int ControlWebHost(bool start);

// Formats a message with one "%s".
std::string Format1(const char* pattern, const std::string& arg);

// The messages without their CR: "\r\n" becomes "\n" (for the console and
// for the widgets).
std::string PlainText(const std::string& text);

}  // namespace nb::setup
