/*
 * Uninstall's start-up and removal, driven through a Prompter. UninstallStartup must run first: on
 * the real machine it checks for an administrator, then takes the one-instance lock, finds the
 * installation and fills the paths in UninstallState. RunUninstall then checks the configuration
 * protection and runs Removal, whose steps go in a fixed order and stop at the first failure. Its
 * last step forks a detached process that waits on a pipe whose write end stays in UninstallState,
 * so the install directory is deleted only after Uninstall has exited.
 */
#include "setup/uninstall_core.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase_install.h"
#include "common/metabase_sites.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/security.h"
#include "common/service_control.h"

namespace nb::setup {

namespace {

constexpr char kNotAdministrator[] = "You must run this program as an administrator!";
constexpr char kAlreadyRunning[] = "此计算机的某个会话中已经存在一个本卸载程序在运行!";
constexpr char kNotInstalled[] = "此计算机上未安装本产品,无需卸载!";
constexpr char kServiceWrongStateText[] = "服务 %s 状态错误!无法控制!";
constexpr char kServiceTimedOutText[] = "控制服务 %s 超时!";
constexpr char kServiceNoProcessText[] = "服务 %s 进程未找到!无法控制!";
constexpr char kFullRemoval[] =
    "是否完全卸载产品?\r\n\r\n    是: 删除所有配置.\r\n\r\n    否: 保留配置信息.\r\n";

bool Exists(const std::string& host) {
  struct stat s {};
  // lstat does not follow a symbolic link, so a link counts as existing even when its target is
  // gone.
  return ::lstat(host.c_str(), &s) == 0;
}

// The removal process: waits until its gate's last writer (Uninstall) has
// gone, then removes the directory tree (rm -rf, which follows no links and
// here stays on the directory's file system). Runs in a grandchild of its own
// session at idle priority; only calls that are safe after fork() in a
// process with threads run before the exec.
int StartDeferredRemoval(const std::string& host_dir, UniqueFd* gate) {
  const char* const dir = host_dir.c_str();
  int fds[2];
  // With O_CLOEXEC neither end leaks into other programs; dup2 below clears the flag on the copy
  // at 3, so only the gate's read end survives the exec of rm.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ReportError(60101, kReportDebug, nullptr, "pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return ReportError(60102, kReportDebug, nullptr, "fork");
  if (child == 0) {
    ::setsid();
    // The first child starts a new session, forks and exits at once, so the waitpid below returns
    // promptly and the grandchild, no longer Uninstall's child, outlives it.
    if (::fork() != 0) ::_exit(0);
    // Nothing of Uninstall's stays open here (its one-instance lock above
    // all), except the gate's read end.
    ::dup2(read_end.get(), 3);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // A descriptor from 0 to 2 is kept because it is now one of the standard streams; 3 cannot
      // be returned, since the gate holds it.
      if (devnull > 3) ::close(devnull);
    }
    // The process then holds no working directory inside the tree it is about to delete.
    if (::chdir("/") != 0) ::_exit(1);
    // The results are not checked: if either call fails, the removal only runs at normal priority.
    struct sched_param sp {};
    ::sched_setscheduler(0, SCHED_IDLE, &sp);
    ::setpriority(PRIO_PROCESS, 0, 19);
    // Uninstall never writes: read() returns 0 once its end is closed, which
    // happens when it exits.
    char c;
    ssize_t n;
    // End of file comes only when every write end is closed; EINTR is retried, and any other read
    // error also ends the wait.
    while ((n = ::read(3, &c, 1)) != 0) {
      if (n < 0 && errno != EINTR) break;
    }
    ::close(3);
    ::execl("/bin/rm", "rm", "-rf", "--one-file-system", "--", dir, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Reaps the first child, which exits as soon as it has forked; EINTR is retried.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  *gate = std::move(write_end);
  return 1;
}

// Each removal step: 1 = done, 0 = failed.
int RemoveFromWebHost(UninstallState* st) {
  // Any result other than 1 counts as no web server, so the step succeeds without changes.
  if (MetabaseInstalled() != 1) return 1;  // no web server: nothing registered
  if (RemoveFilter(nullptr, kKtfsFilterName) != 1) return 0;
  return SetWildcardExtension(nullptr, false, kWebSvcExtTitle, "*", st->filter_module, 1, "All", true);
}

int TakeControl(UninstallState* st) {
  const std::string filter = HostPath(st->filter_module);
  // Administrators get full access to the install directory and the filter module first, and a
  // path already removed by an earlier run is skipped instead of failing; the && chain below stops
  // at the first grant that does not return 1.
  for (const std::string& file : {st->host_install_dir, filter}) {
    if (!Exists(file)) continue;  // gone in an earlier run
    if (SetAccessEntry(file.c_str(), kObjectFile, kTrusteeAdministrators, kAccessGenericAll,
                       kAccessGrant, 0, true) != 1) {
      return 0;
    }
  }
  const std::string product_reg = std::string("MACHINE\\") + kProductKey;
  const std::string iisdata_reg = std::string("MACHINE\\") + kIisDataKey;
  const std::string service_reg = std::string("MACHINE\\") + kServiceRegKey;
  return SetAccessEntry(kServiceName, kObjectService, kTrusteeAdministrators, kAccessGenericAll,
                        kAccessGrant, 0, true) == 1 &&
         SetAccessEntry(product_reg.c_str(), kObjectRegistryKey, kTrusteeAdministrators,
                        kAccessGenericAll, kAccessGrant, 3, true) == 1 &&
         SetAccessEntry(iisdata_reg.c_str(), kObjectRegistryKey, kTrusteeAdministrators,
                        kAccessGenericAll, kAccessGrant, 3, true) == 1 &&
         SetAccessEntry(service_reg.c_str(), kObjectRegistryKey, kTrusteeAdministrators,
                        kAccessGenericAll, kAccessGrant, 3, true) == 1;
}

int DeleteService(Prompter* ui) {
  const int r = StopAndDeleteService(kServiceName, kStopWaitMs, kStopControl);
  if (r == kServiceDone) return 1;
  // Timeout, missing process and any unknown code each get a message; kServiceError returns 0
  // without one.
  const char* pattern = r == kServiceTimedOut    ? kServiceTimedOutText
                        : r == kServiceNoProcess ? kServiceNoProcessText
                        : r == kServiceError     ? nullptr
                                                 : kServiceWrongStateText;
  if (pattern != nullptr) ui->Tell(Format1(pattern, kServiceName), kIconError);
  return 0;
}

int Removal(UninstallState* st, Prompter* ui) {
  // Any answer but Yes ends before anything has been changed.
  if (ui->Ask(kAskIisStopped, kIisStoppedQuestion, kButtonsYesNo, kIconQuestion, kAnswerNo) != kAnswerYes) {
    return kUninstallNotConfirmed;
  }
  ui->Status("Removing the filter's registration with the web host...");
  if (RemoveFromWebHost(st) != 1) return kUninstallFailedResult;
  ui->Status("Stopping the service NMB_KTFS...");
  // A missing service is not an error, so a run after a partial removal goes on to the later
  // steps.
  if (ServiceExists(kServiceName) == 1) {
    const int r = ControlServiceAndWait(kServiceName, kStopWaitMs, 0, kStopControl);
    if (r != kServiceDone) {
      ReportError(60103, kReportDebug, nullptr, ("stopping NMB_KTFS: " + std::to_string(r)).c_str());
      return kUninstallFailedResult;
    }
  }
  ui->Status("Taking control of the installed files...");
  if (TakeControl(st) != 1) return kUninstallFailedResult;
  ui->Status("Deleting the service NMB_KTFS...");
  if (DeleteService(ui) != 1) return kUninstallFailedResult;
  if (RemoveSystemdUnit(kServiceName) != 1 || RemoveSystemdUnit(kWebHostUnit) != 1 ||
      Systemctl("daemon-reload") != 1) {
    return kUninstallFailedResult;
  }
  // No is preselected, so the configuration is kept unless the user confirms; ConsolePrompter says
  // Yes only with --purge.
  if (ui->Ask(kAskFullRemoval, kFullRemoval, kButtonsYesNo, kIconInfo, kAnswerNo) == kAnswerYes) {
    ui->Status("Deleting the configuration...");
    if (RegDeleteTree(kProductKey) == 0) return kUninstallFailedResult;
  }
  // The uninstall key is deleted on every removal, the product key only on a full removal.
  if (RegDeleteTree(kUninstallKey) == 0) return kUninstallFailedResult;
  ui->Status("Preparing the removal of the install directory...");
  // The removal process is not started when the directory is already gone or a gate is already
  // held, so a second Removal in the same process starts no second one.
  if (Exists(st->host_install_dir) && !st->removal_gate &&
      StartDeferredRemoval(st->host_install_dir, &st->removal_gate) != 1) {
    return kUninstallFailedResult;
  }
  return kUninstallDoneResult;
}

}  // namespace

int UninstallStartup(UninstallState* st, Prompter* ui) {
  // The administrator check applies only when the machine root is "/"; any other root skips it.
  if (MachineRoot() == "/" && IsAdministrator() != 1) {
    ui->Tell(kNotAdministrator, kIconInfo);
    return 0;
  }
  // The results are ignored: a privilege that cannot be enabled does not end start-up.
  EnablePrivilege("SeSecurityPrivilege", 2, false);
  EnablePrivilege("SeTakeOwnershipPrivilege", 2, false);
  EnablePrivilege("SeDebugPrivilege", 2, false);
  const int lock = AcquireInstanceLock("NimbrelUninstallMutex", &st->lock);
  if (lock != 1) {
    // Only result 2 gets a message; any other result but 1 ends start-up silently.
    if (lock == 2) ui->Tell(kAlreadyRunning, kIconError);
    return 0;
  }
  FoundInstallation found;
  const int r = FindInstallation(&found);
  // 2 reports an illegal path with found.value; any other result but 1 ends without a message.
  if (r == 2) {
    ui->Tell(Format1(kIllegalPathMessage, found.value), kIconError);
    return 0;
  }
  if (r != 1) return 0;
  if (!found.installed) {
    ui->Tell(kNotInstalled, kIconError);
    return 0;
  }
  // All three paths derive from the found parent; filter_module stays root-relative, and
  // TakeControl maps it to a host path.
  st->install_dir = InstallDirOf(found.parent);
  st->host_install_dir = HostPath(st->install_dir);
  st->filter_module = st->install_dir + kFilterModuleRel;
  return 1;
}

int RunUninstall(UninstallState* st, Prompter* ui) {
  std::string policy;
  const int check = CheckConfigProtection(kProductKey, &policy);
  // 2 means a protected policy and shows its message, 0 ends silently, and any other result goes
  // on to the removal; both stops leave the page open.
  if (check == 2) {
    ui->Tell(ConfigProtectionMessage(policy), kIconWarning);
    return kUninstallStayed;
  }
  if (check == 0) return kUninstallStayed;
  const int r = Removal(st, ui);
  // Only the done and failed results get messages; kUninstallNotConfirmed returns silently.
  if (r == kUninstallDoneResult) {
    ui->Status(PlainText(kUninstallDone));
    ui->Tell(kUninstallDone, kIconInfo);
  } else if (r == kUninstallFailedResult) {
    ui->Status(kUninstallFailed);
    ui->Tell(kUninstallFailed, kIconError);
  }
  return r;
}

}  // namespace nb::setup
