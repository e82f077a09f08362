/*
 * Drives an installation from start-up to service start. SetupStartup runs first: it checks root,
 * takes the instance lock, finds an existing installation and picks new or upgrade mode.
 * SetupModeNext and InitialParent then serve the wizard. Install validates the parent path, runs
 * PathChecks, then runs two passes over the same ordered steps: the first only counts them into
 * step_total, the second does the work and moves the progress bar. AskAndStartService offers to
 * start the service. SetupState carries the mode, the paths and the user's replace-all and
 * ignore-all answers across all these calls.
 */
#include "setup/setup_core.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_install.h"
#include "common/metabase_sites.h"
#include "common/process.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/security.h"
#include "common/service_control.h"
#include "common/unique_fd.h"
#include "policy/policy_table.h"
#include "setup/resources.h"

namespace nb::setup {

using policy::kDefaultAdminPswDigest;

namespace {

constexpr char kNotAdministrator[] = "You must run this program as an administrator!";
constexpr char kAlreadyRunning[] = "There is a session running the same program.";
constexpr char kPathBlank[] = "Install path can not be blank!";
constexpr char kPathTooLong[] = "The length of install path is over 64 bytes";
constexpr char kPathNotAbsolute[] = "The install path %s is not an absolute path.";
constexpr char kCreatePath[] = "Install path is not exist,create it ?";
constexpr char kNotNtfs[] = "The driver of the install path is not NTFS file system.";
// Cancel on this question sets replace_all in ResourceExtractor, so every later existing file is
// replaced without asking.
constexpr char kFileExists[] =
    "File: %s already exist,delete it or not?\r\n\r\nTip: Click \"Cancel\" means replace all.";
// Continue skips this file. Cancel also skips it and sets ignore_all, so later undeletable files
// are overwritten in place.
constexpr char kDeleteFailed[] =
    "File %s delete failed!\r\nTip:Click \"Continue\" means ignore current item,Click \"Cancel\" "
    "means ignore all.";
constexpr char kServiceExists[] = "Service %s already exist,replace it or not?\r\n";
constexpr char kEstimating[] = "Estimating Installation Size...";
constexpr char kInstalling[] = "Installing...";
constexpr char kInstallFailedText[] = "Install Failed!";
constexpr char kStartQuestion[] =
    "Install finished,start product service or not?(start is recommended.)\r\n\r\nAnd,you can start "
    "IIS now.";
constexpr char kStarting[] = "Starting product server, please wait...";
constexpr char kStarted[] =
    "Product service starts successfully,use the product client program to login and "
    "management.\r\n\r\nThe product client default admin user name: admin ,default password: "
    "tulip-70412";
constexpr char kStartFailed[] = "Product services failed to start!NMB_KTFS";
constexpr char kServiceDescription[] = "Nimbrel Web Application Firewall System V1.4";
constexpr char kWebHostInstalled[] =
    "No web server configuration was found on this computer: the product's web host has been "
    "installed with one default site. Start it with \"Start IIS\".";
constexpr char kIisNotInstalled[] =
    "The current computer is not already installed IIS, KTF need to manually set the "
    "load.\r\n\r\nIf you have install IIS7.0 or later version:\r\n\t1.Please make sure \"IIS6 "
    "metabase compatibility\" role has installed(Control Panel\\System and "
    "Security\\Administrative Tools\\Server Manager\\Roles\\Add Roles);\r\n\t2.For more please "
    "open Administrator Manual Document and go to visit \"Different Environment Attentions\" "
    "Chapter \"IIS7.0 or later version\" Section;\r\n\r\nTip: You can contact the product "
    "manufacturer for technical support.";
// The service may take a while to publish its policies on a loaded machine.
constexpr uint32_t kStartWaitMs = 15000;

// One step of a pass: in the counting pass it only counts; in the real pass
// it moves the progress bar and tells the caller to do the work.
bool Step(SetupState* st, Prompter* ui, const std::string& what) {
  // While counting, the total grows and false tells the caller to skip the work. Every step calls
  // Step in both passes, so the two passes agree on the total.
  if (st->counting) {
    ++st->step_total;
    return false;
  }
  ++st->step_no;
  // Integer percentage: the 5th of 20 steps shows 5 * 100 / 20 = 25. A zero total shows 0 instead
  // of dividing by zero.
  ui->Progress(st->step_total > 0 ? st->step_no * 100 / st->step_total : 0);
  ui->Detail(what);
  return true;
}

std::string HostDir(const std::string& rel) { return HostPath(rel); }

bool Exists(const std::string& host) {
  struct stat s {};
  // lstat does not follow a symlink, so a dangling link still counts as existing.
  return ::lstat(host.c_str(), &s) == 0;
}

int WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // Loops over partial writes and retries EINTR. Any other write error returns 0 with errno left
    // for the caller's report.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

// ResourceExtractor: writes one resource to `host_target`, asking about a
// file that is already there. 1 = written or kept, 0 = failed.
int ResourceExtractor(SetupState* st, Prompter* ui, int id, const std::string& host_target) {
  const Resource* res = FindResource(id);
  if (res == nullptr) return ReportError(60010, kReportDebug, nullptr, std::to_string(id).c_str());
  bool in_place = false;
  if (Exists(host_target)) {
    // Administrators are granted full access to the existing file before anything else, so one
    // locked down by an earlier install can still be deleted. The grant's result is not checked.
    SetAccessEntry(host_target.c_str(), kObjectFile, kTrusteeAdministrators, kAccessGenericAll,
                   kAccessGrant, 0, true);
    // Once replace_all is set, no further questions are asked; each existing file is deleted and
    // rewritten.
    if (!st->replace_all) {
      const int a = ui->Ask(kAskFileExists, Format1(kFileExists, host_target), kButtonsYesNoCancel,
                            kIconInfo, kAnswerCancel);
      // No keeps the existing file and returns 1, so the pass goes on with the old copy.
      if (a == kAnswerNo) return 1;
      if (a == kAnswerCancel) st->replace_all = true;
    }
    // ENOENT means the file is already gone. Try Again repeats the unlink. Continue returns 1 and
    // leaves the old file. Cancel sets ignore_all and also leaves this file.
    while (::unlink(host_target.c_str()) != 0 && errno != ENOENT) {
      ReportError(60011, kReportDebug, nullptr, host_target.c_str());
      // With ignore_all set, an undeletable file is not asked about; it is truncated and rewritten
      // in place below.
      if (st->ignore_all) {
        in_place = true;
        break;
      }
      const int a = ui->Ask(kAskDeleteFailed, Format1(kDeleteFailed, host_target),
                            kButtonsCancelTryContinue, kIconError, kAnswerTryAgain);
      if (a == kAnswerTryAgain) continue;
      if (a == kAnswerCancel) st->ignore_all = true;
      return 1;
    }
  }
  // A fresh file uses O_CREAT|O_EXCL, which fails if something reappeared at the path after the
  // unlink. In-place writing truncates the existing file. O_NOFOLLOW refuses a symlink either way.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (in_place ? O_TRUNC : O_CREAT | O_EXCL);
  UniqueFd fd(::open(host_target.c_str(), flags, res->mode));
  if (!fd) return ReportError(60012, kReportDebug, nullptr, host_target.c_str());
  // fchmod sets res->mode exactly, because open's mode is cut by the umask and ignored for an
  // existing file. fsync runs before success is reported.
  if (WriteAll(fd.get(), res->data, res->size) != 1 || ::fchmod(fd.get(), res->mode) != 0 ||
      ::fsync(fd.get()) != 0) {
    return ReportError(60013, kReportDebug, nullptr, host_target.c_str());
  }
  // Holds only the size of the most recent resource written. WriteRegistration reports it as
  // EstimatedSize.
  st->last_written_size = res->size;
  return 1;
}

// ---- the path checks (counting pass) ----

int PathChecks(SetupState* st, Prompter* ui) {
  // Runs once, before the counting pass, and calls no Step, so its work is not counted. It does
  // real work anyway: it creates folders, stops the service and writes the product key.
  const std::string host_parent = HostDir(st->parent);
  struct stat s {};
  // A missing parent is created only if the user agrees, and only one level deep.
  if (::stat(host_parent.c_str(), &s) != 0) {
    if (ui->Ask(kAskCreatePath, kCreatePath, kButtonsYesNo, kIconQuestion, kAnswerYes) != kAnswerYes) {
      return kInstallRefused;
    }
    // One level only: the parent's own parent must exist.
    if (::mkdir(host_parent.c_str(), 0755) != 0) {
      ReportError(60020, kReportDebug, nullptr, host_parent.c_str());
      return kInstallFailed;
    }
  } else if (!S_ISDIR(s.st_mode)) {
    ReportError(60021, kReportDebug, nullptr, host_parent.c_str());
    return kInstallFailed;
  }
  // Result 2 refuses with a message. Result 0 fails; VolumeKeepsOwners has already reported it.
  const int keeps = VolumeKeepsOwners(host_parent);
  if (keeps != 1) {
    if (keeps == 2) ui->Tell(kNotNtfs, kIconError);
    return keeps == 2 ? kInstallRefused : kInstallFailed;
  }
  // install_dir is root-relative and is what the registry and the service store. host_install_dir
  // is the same place under the machine root, used for file operations.
  st->install_dir = InstallDirOf(st->parent);
  st->host_install_dir = HostDir(st->install_dir);
  if (Exists(st->host_install_dir)) {
    // Ownership is taken before the grant, so a leftover directory owned by another account can
    // still be given to Administrators.
    if (TakeOwnership(st->host_install_dir.c_str(), kTrusteeAdministrators) != 1 ||
        SetAccessEntry(st->host_install_dir.c_str(), kObjectFile, kTrusteeAdministrators,
                       kAccessGenericAll, kAccessGrant, 3, true) != 1) {
      return kInstallFailed;
    }
  } else if (MakeSecuredDir(st->host_install_dir, ProductDirSecurity()) != 1) {
    return kInstallFailed;
  }
  // A running service is stopped before its files are replaced. Any result other than kServiceDone
  // aborts, with the result number in the report.
  if (ServiceExists(kServiceName) == 1) {
    const int r = ControlServiceAndWait(kServiceName, kStopWaitMs, 0, kStopControl);
    if (r != kServiceDone) {
      ReportError(60022, kReportDebug, nullptr, ("stopping NMB_KTFS: " + std::to_string(r)).c_str());
      return kInstallFailed;
    }
  }
  // A new installation first drops the whole product key; a RegDeleteTree result of 0 is failure.
  // An upgrade keeps the existing values and only rewrites the install path.
  if (st->mode == kModeNew && RegDeleteTree(kProductKey) == 0) return kInstallFailed;
  if (RegCreateKey(kProductKey) != 1 ||
      RegWriteString(kProductKey, kInstallPathValue, st->install_dir) != 1) {
    return kInstallFailed;
  }
  // No web server configuration: the web host comes with the product.
  st->install_webhost = MetabaseInstalled() != 1;
  return kInstallFinished;
}

// ---- the steps ----

int MakeFolders(SetupState* st, Prompter* ui) {
  // The parent PS/ comes before PS/Product_Log/. A folder that already exists is left as it is.
  for (const char* sub : {"PS/", "KTFS/", "PS/Product_Log/"}) {
    if (!Step(st, ui, std::string("create ") + st->install_dir + sub)) continue;
    const std::string dir = st->host_install_dir + sub;
    if (!Exists(dir) && MakeSecuredDir(dir, ProductDirSecurity()) != 1) return 0;
  }
  return 1;
}

int WriteResources(SetupState* st, Prompter* ui, std::initializer_list<int> ids) {
  for (int id : ids) {
    const Resource* named = FindResource(id);
    // The step text is built before the null check, so a missing resource still counts in the
    // counting pass. It fails with 60030 only in the real pass. The filter module goes in KTFS/;
    // the others go at the top of the install directory.
    if (!Step(st, ui, std::string("write ") + st->install_dir + (id == kResFilter ? "KTFS/" : "") +
                          (named != nullptr ? named->name : "?"))) {
      continue;
    }
    const Resource* res = named;
    if (res == nullptr) return ReportError(60030, kReportDebug, nullptr, std::to_string(id).c_str());
    const std::string target = st->host_install_dir + (id == kResFilter ? "KTFS/" : "") + res->name;
    if (ResourceExtractor(st, ui, id, target) != 1) return 0;
  }
  return 1;
}

// The worker identity of the web host: the worker user exists on the real
// machine (created as a system user when missing). In another machine root
// the host's users are the machine's; nothing is created there.
int EnsureWorkerIdentity() {
  const std::string user = WorkerGroupName();
  // Nothing to do if the user already exists, or if the machine root is not the real machine.
  if (::getpwnam(user.c_str()) != nullptr || MachineRoot() != "/") return 1;
  int status = -1;
  const std::string args = "--system --user-group --no-create-home --shell /usr/sbin/nologin " + user;
  // useradd is waited on for up to 30 s. Failure to run it and a non-zero exit are both reported.
  if (RunProgramWait("/usr/sbin/useradd", args.c_str(), 30000, &status) != 1 || status != 0) {
    return ReportError(60040, kReportDebug, nullptr, user.c_str());
  }
  return 1;
}

// Programs of the system that Setup brings: the web host and the service
// control tool. Written when missing, where Setup installs the web host, and
// when every file is replaced ("replace all"); never asked about.
int WriteSystemPrograms(SetupState* st, Prompter* ui) {
  const std::string dir = HostDir(kSystemProgramDir);
  for (int id : {kResWebHost, kResWebHostControl, kResSiteTool, kResServiceTool}) {
    const Resource* res = FindResource(id);
    // As in WriteResources, the step is counted even when the resource is missing; the real pass
    // reports 60041.
    if (!Step(st, ui, std::string("system program ") + kSystemProgramDir + (res != nullptr ? res->name : "?"))) {
      continue;
    }
    if (res == nullptr) return ReportError(60041, kReportDebug, nullptr, std::to_string(id).c_str());
    // Creating the folder inside the loop lets each program's step stand alone; an existing folder
    // is fine.
    if (MakeDirs(dir, 0755) != 1) return ReportError(60042, kReportDebug, nullptr, dir.c_str());
    const std::string target = dir + res->name;
    // A web host that was there before keeps its programs unless every file
    // is being replaced.
    if (Exists(target) && !st->install_webhost && !st->replace_all) continue;
    // Replaced without asking: these are the system's, not the product's files.
    const std::string tmp = target + ".setup-new";
    ::unlink(tmp.c_str());
    // Written to a sibling ".setup-new" file and renamed over the target, so the target is never
    // seen half-written. The stale temp file is unlinked first so O_EXCL can succeed.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, res->mode));
    // On any failure the temp file is removed and the target stays as it was.
    if (!fd || WriteAll(fd.get(), res->data, res->size) != 1 || ::fchmod(fd.get(), res->mode) != 0 ||
        ::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return ReportError(60043, kReportDebug, nullptr, target.c_str());
    }
  }
  return 1;
}

int InstallWebHost(SetupState* st, Prompter* ui) {
  // The step is taken even when nothing is installed, so both passes count it.
  if (!Step(st, ui, st->install_webhost ? "install the web host's configuration" : "web host configuration found")) {
    return 1;
  }
  if (!st->install_webhost) return 1;
  if (MbEnsureDefaults() != 1) return 0;
  // The default site's folder, with a page of its own.
  std::string root = "/var/www/html";
  // root starts as /var/www/html and is passed to MbGetString, which may replace it with the path
  // stored for site 1.
  MbGetString(MbSiteRootPath(1), kMdVrPath, &root);
  const std::string host_root = HostPath(root);
  if (MakeDirs(host_root, 0755) != 1) return ReportError(60044, kReportDebug, nullptr, host_root.c_str());
  const std::string index = host_root + "/index.html";
  // An existing index.html is kept. O_EXCL also refuses one created in the meantime.
  if (!Exists(index)) {
    static const char kPage[] =
        "<html><head><title>Default Web Site</title></head><body><h1>Default Web Site</h1>"
        "<p>This site is served by the web host and protected by the product.</p></body></html>\n";
    UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd || WriteAll(fd.get(), reinterpret_cast<const uint8_t*>(kPage), sizeof kPage - 1) != 1) {
      return ReportError(60045, kReportDebug, nullptr, index.c_str());
    }
  }
  if (EnsureWorkerIdentity() != 1) return 0;
  // The message is shown only after the configuration, the page and the worker user are all in
  // place.
  ui->Tell(kWebHostInstalled, kIconInfo);
  return 1;
}

int RegisterWithWebHost(SetupState* st, Prompter* ui) {
  // Both registrations point at the root-relative install_dir + KTFS/KTF.so, the file
  // WriteResources placed under the host path.
  if (!Step(st, ui, "register KTF with the web host: filter Nimbrel_KTFS, wildcard extension")) return 1;
  if (MetabaseInstalled() != 1) {
    // Cannot happen once the web host is installed above; kept for a store
    // that went away meanwhile.
    ui->Tell(kIisNotInstalled, kIconInfo);
    return 1;
  }
  const std::string module = st->install_dir + kFilterModuleRel;
  // If the filter cannot be installed, the step stops before the wildcard mapping is set.
  if (InstallFilter(nullptr, kKtfsFilterName, module, 0) != 1) return 0;
  return SetWildcardExtension(nullptr, true, kWebSvcExtTitle, "*", module, 1, "All", true);
}

int LoadRegistryTree(SetupState* st, Prompter* ui) {
  // A counted step of its own. The privilege results are not checked.
  if (Step(st, ui, "privileges")) {
    EnablePrivilege("SeRestorePrivilege", 2, false);
    EnablePrivilege("SeBackupPrivilege", 2, false);
  }
  if (!Step(st, ui, st->mode == kModeNew ? "load the registry tree from NBKTF.hiv, default admin password"
                                          : "load the Template tree from NBKTFTmplt.hiv")) {
    return 1;
  }
  // A new installation restores the whole product tree from the hive WriteResources wrote. The
  // install path is then written again, so the key holds this installation's path whatever the
  // hive held.
  if (st->mode == kModeNew) {
    if (RegCreateKey(kProductKey) != 1 ||
        RegRestoreKey(kProductKey, st->host_install_dir + "NBKTF.hiv") != 1 ||
        RegWriteString(kProductKey, kInstallPathValue, st->install_dir) != 1) {
      return 0;
    }
    std::string account;
    // The admin account's PSW gets the default digest; any failure along the chain is reported as
    // 60050.
    if (GetProductPath("admin", kPathAccountKey, &account) != 1 || RegCreateKey(account) != 1 ||
        RegWriteString(account, "PSW", kDefaultAdminPswDigest) != 1) {
      return ReportError(60050, kReportDebug, nullptr, "admin password");
    }
    return 1;
  }
  // An upgrade restores only the Template policy subtree from NBKTFTmplt.hiv and leaves the other
  // settings alone.
  std::string tmpl;
  if (GetProductPath("Template", kPathPolicyKey, &tmpl) != 1) return 0;
  return RegRestoreKey(tmpl, st->host_install_dir + "NBKTFTmplt.hiv");
}

int WriteRegistration(SetupState* st, Prompter* ui) {
  if (!Step(st, ui, "write the uninstall registration NB-KTFS")) return 1;
  // The key is deleted and recreated, so no values from an earlier registration remain. A
  // RegDeleteTree result of 0 is failure.
  if (RegDeleteTree(kUninstallKey) == 0 || RegCreateKey(kUninstallKey) != 1) return 0;
  const std::string uninstall = st->install_dir + "Uninstall";
  char date[40];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. Month and day are
  // zero-padded to two digits.
  std::snprintf(date, sizeof date, "%d%02d%02d", st->start_time.tm_year + 1900,
                st->start_time.tm_mon + 1, st->start_time.tm_mday);
  const std::pair<const char*, std::string> values[] = {
      {"DisplayIcon", uninstall},
      {"DisplayName", kDisplayName},
      {"Publisher", "Nimbrel Information Technology Co., Ltd."},
      {"UninstallString", uninstall},
      {"HelpLink", "http://www.nimbrel.com"},
      {"URLInfoAbout", "http://www.nimbrel.com"},
      {"URLUpdateInfo", "http://www.nimbrel.com"},
      {"DisplayVersion", "1.4"},
      {"Comments", kDisplayName},
      {"HelpTelephone", "+86 10 0000 0000"},
      {"Contact", "Custom service"},
      {"InstallDate", date},
  };
  for (const auto& [name, value] : values) {
    if (RegWriteString(kUninstallKey, name, value) != 1) return 0;
  }
  // Bytes to KiB by integer division, so a 1500-byte last resource gives 1.
  return RegWriteDword(kUninstallKey, "EstimatedSize", static_cast<uint32_t>(st->last_written_size / 1024));
}

int CreateService(SetupState* st, Prompter* ui) {
  if (!Step(st, ui, "create or update the service NMB_KTFS")) return 1;
  ServiceConfig config;
  config.image_path = st->install_dir + "KTFSSvc";
  config.display_name = kServiceDisplayName;
  config.description = kServiceDescription;
  config.start_type = SERVICE_AUTO_START;
  config.error_control = SERVICE_ERROR_NORMAL;
  // A result of 0 is an error. A result of 1 means the service exists. Anything else means it is
  // absent and gets created.
  const int exists = ServiceExists(kServiceName);
  if (exists == 0) return 0;
  if (exists == 1) {
    // Only a new installation asks before replacing an existing service; an upgrade reconfigures
    // it silently. Any answer but Yes fails the step.
    if (st->mode == kModeNew &&
        ui->Ask(kAskServiceExists, Format1(kServiceExists, kServiceName), kButtonsYesNo, kIconInfo,
                kAnswerYes) != kAnswerYes) {
      return 0;
    }
    if (ServiceChangeConfig(kServiceName, config) != 1) return 0;
  } else if (ServiceCreate(kServiceName, config) != 1) {
    return 0;
  }
  // Where systemd is the init, it starts both at boot and restarts them.
  if (SystemdPresent()) {
    const std::string tools = HostPath(kSystemProgramDir);
    if (WriteSystemdUnit(kServiceName, tools + "nbsc") != 1) return 0;
    const std::string dir = MachineRoot() + "etc/systemd/system/";
    const std::string unit = dir + kWebHostUnit + ".service";
    // NBWSS3_ROOT passes the machine root to the web host, and the PID file sits under the service
    // run folder. The unit orders the web host after the NMB_KTFS service.
    const std::string text =
        std::string("[Unit]\nDescription=The web host serving the sites of the metabase\n"
                    "After=network.target NMB_KTFS.service\n\n[Service]\nType=forking\n"
                    "Restart=on-failure\nRestartSec=5\nEnvironment=NBWSS3_ROOT=") +
        MachineRoot() + "\nExecStart=" + tools + "nbiisreset /start\nExecStop=" + tools +
        "nbiisreset /stop\nPIDFile=" + ServiceRunDir() + "/webhost/nbwebhost.pid\n\n"
        "[Install]\nWantedBy=multi-user.target\n";
    // The "e" flag opens the file close-on-exec, so programs started later do not inherit it.
    FILE* f = std::fopen(unit.c_str(), "we");
    if (f == nullptr) return ReportError(60051, kReportDebug, nullptr, unit.c_str());
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose always runs. A failed close, where buffered data was not written, also counts as
    // failure.
    ok = std::fclose(f) == 0 && ok;
    const std::string link = dir + "multi-user.target.wants/" + kWebHostUnit + ".service";
    ::unlink(link.c_str());
    if (!ok || ::symlink(unit.c_str(), link.c_str()) != 0) {
      return ReportError(60052, kReportDebug, nullptr, unit.c_str());
    }
    // daemon-reload makes systemd read the new units. Systemctl does nothing off the real machine.
    if (Systemctl("daemon-reload") != 1) return 0;
  }
  return 1;
}

int SecureWhatWasWritten(SetupState* st, Prompter* ui) {
  if (!Step(st, ui, "secure the install directory, the filter module, the service and the keys")) return 1;
  const char* dir = st->host_install_dir.c_str();
  const std::string filter = st->host_install_dir + kFilterModuleRel;
  const std::string service_object = kServiceName;
  const std::string product_reg = std::string("MACHINE\\") + kProductKey;
  const std::string iisdata_reg = std::string("MACHINE\\") + kIisDataKey;
  const std::string service_reg = std::string("MACHINE\\") + kServiceRegKey;
  // The && chain stops at the first failed call. Whatever object failed, the report names the
  // install directory.
  bool ok = SetAccessEntry(dir, kObjectFile, kTrusteeSystem, kAccessGenericAll, kAccessSet, 3, false) == 1 &&
            SetAccessEntry(dir, kObjectFile, kTrusteeAdministrators, kAccessGenericAll, kAccessGrant, 3, true) == 1 &&
            SetAccessEntry(dir, kObjectFile, kTrusteeAdministrators, kAccessGenericAll, kAccessGrant, 3, true) == 1 &&
            // Everyone may pass through to what grants more (the filter
            // module, the block-log folders), as Windows lets everyone
            // traverse folders it cannot read.
            SetAccessEntry(dir, kObjectFile, kTrusteeEveryone, kAccessGenericExecute, kAccessGrant, 0, true) == 1 &&
            SetAccessEntry(filter.c_str(), kObjectFile, kTrusteeUsers, kAccessReadExecute, kAccessGrant, 0, true) == 1 &&
            SetAuditEntries(filter.c_str(), kObjectFile, 1) == 1;
  ok = ok && SetAccessEntry(service_object.c_str(), kObjectService, kTrusteeAdministrators, kAccessGenericAll, kAccessSet, 0, false) == 1 &&
       SetAccessEntry(service_object.c_str(), kObjectService, kTrusteeSystem, kAccessGenericAll, kAccessGrant, 0, true) == 1 &&
       SetAccessEntry(service_object.c_str(), kObjectService, kTrusteeUsers, 0x80000010, kAccessGrant, 0, true) == 1 &&
       SetAccessEntry(service_object.c_str(), kObjectService, kTrusteeAdministrators, 0x80000110, kAccessGrant, 0, true) == 1 &&
       SetAuditEntries(service_object.c_str(), kObjectService, 0) == 1;
  ok = ok && SetAccessEntry(product_reg.c_str(), kObjectRegistryKey, kTrusteeSystem, kAccessGenericAll, kAccessSet, 3, false) == 1 &&
       SetAccessEntry(product_reg.c_str(), kObjectRegistryKey, kTrusteeAdministrators, kAccessGenericAll, kAccessGrant, 3, true) == 1 &&
       SetAuditEntries(product_reg.c_str(), kObjectRegistryKey, 0) == 1 &&
       SetAccessEntry(iisdata_reg.c_str(), kObjectRegistryKey, kTrusteeUsers, kAccessGenericRead, kAccessGrant, 3, true) == 1 &&
       SetAuditEntries(iisdata_reg.c_str(), kObjectRegistryKey, 1) == 1 &&
       SetAccessEntry(service_reg.c_str(), kObjectRegistryKey, kTrusteeSystem, kAccessGenericAll, kAccessSet, 3, false) == 1 &&
       SetAuditEntries(service_reg.c_str(), kObjectRegistryKey, 0) == 1;
  return ok ? 1 : ReportError(60053, kReportDebug, nullptr, dir);
}

// One pass over every step, in order. 1 or 0.
int RunPass(SetupState* st, Prompter* ui) {
  // Files come first, then the web host configuration. Registration with the web host comes after
  // the web host exists. The registry load follows, which needs the hives written earlier; then
  // the uninstall entry and the service; then security over all of it. In the counting pass every
  // step returns 1, so the whole chain runs and counts.
  return MakeFolders(st, ui) == 1 && WriteResources(st, ui, {kResUninstall, kResEula}) == 1 &&
         WriteResources(st, ui, {kResService, kResNetModule, kResFilter, kResHive, kResTemplateHive}) == 1 &&
         WriteSystemPrograms(st, ui) == 1 && InstallWebHost(st, ui) == 1 &&
         RegisterWithWebHost(st, ui) == 1 && LoadRegistryTree(st, ui) == 1 &&
         WriteRegistration(st, ui) == 1 && CreateService(st, ui) == 1 && SecureWhatWasWritten(st, ui) == 1;
}

}  // namespace

int SetupStartup(SetupState* st, Prompter* ui) {
  // On the real machine only root may install; a machine root of one's own
  // (tests, a developer's demo) belongs to whoever made it.
  if (MachineRoot() == "/" && IsAdministrator() != 1 &&
      ui->Ask(kAskNotAdministrator, kNotAdministrator, kButtonsYesNo, kIconWarning, kAnswerNo) != kAnswerYes) {
    // A non-root user on the real machine is warned, and any answer but Yes ends Setup. Under
    // another machine root there is no check.
    return kStartupEnd;
  }
  // The lock lives in st->lock for the rest of the run. A result of 2 gets a message; 0 was
  // already reported.
  const int lock = AcquireInstanceLock("NimbrelSetupMutex", &st->lock);
  if (lock != 1) {
    if (lock == 2) ui->Tell(kAlreadyRunning, kIconError);
    return kStartupEnd;
  }
  const std::time_t now = std::time(nullptr);
  // This start time later becomes the InstallDate of the uninstall registration.
  localtime_r(&now, &st->start_time);
  EnablePrivilege("SeSecurityPrivilege", 2, false);
  EnablePrivilege("SeTakeOwnershipPrivilege", 2, false);
  EnablePrivilege("SeDebugPrivilege", 2, false);
  FoundInstallation found;
  const int r = FindInstallation(&found);
  // The stored path has no "NBWSS3"; it is shown as stored and Setup ends.
  if (r == 2) {
    ui->Tell(Format1(kIllegalPathMessage, found.value), kIconError);
    return kStartupEnd;
  }
  if (r != 1) return kStartupEnd;
  st->installed = found.installed;
  st->existing_parent = found.parent;
  // The default mode follows what was found; SetupModeNext sets it again from the user's choice.
  st->mode = found.installed ? kModeUpgrade : kModeNew;
  return kStartupGo;
}

int SetupModeNext(SetupState* st, Prompter* ui, bool new_installation) {
  std::string policy;
  // A result of 2 shows the protection message and returns 0. A result of 0 returns 0. Any other
  // result continues.
  const int r = CheckConfigProtection(kProductKey, &policy);
  if (r == 2) {
    ui->Tell(ConfigProtectionMessage(policy), kIconWarning);
    return 0;
  }
  if (r == 0) return 0;
  // r == -1: no web server configuration; the installation brings the web host.
  st->mode = new_installation ? kModeNew : kModeUpgrade;
  return 1;
}

std::string InitialParent(const SetupState& st) {
  // Only an upgrade of an existing installation starts from that installation's parent; anything
  // else starts from kDefaultParent.
  return st.mode == kModeUpgrade && st.installed ? st.existing_parent : std::string(kDefaultParent);
}

int Install(SetupState* st, Prompter* ui, const std::string& parent_in) {
  std::string parent = parent_in;
  if (parent.empty()) {
    ui->Tell(kPathBlank, kIconError);
    return kInstallRefused;
  }
  // The length limit applies to the path as typed, before conversion.
  if (parent.size() > kMaxParentPathBytes) {
    ui->Tell(kPathTooLong, kIconError);
    return kInstallRefused;
  }
  // A Windows form is taken as the system takes it; the result must be an
  // absolute path that stays inside the machine root.
  parent = ToLinuxPath(parent);
  // Wrapping the path in "/" catches ".." at either end: "/a/.." becomes "//a/../", which holds
  // "/../". A name such as "a..b" passes.
  if (parent.front() != '/' || ("/" + parent + "/").find("/../") != std::string::npos) {
    ui->Tell(Format1(kPathNotAbsolute, parent_in), kIconError);
    return kInstallRefused;
  }
  // Any answer but Yes to the web-server-stopped question refuses before anything is changed.
  if (ui->Ask(kAskIisStopped, kIisStoppedQuestion, kButtonsYesNo, kIconQuestion, kAnswerNo) != kAnswerYes) {
    return kInstallRefused;
  }
  st->parent = parent;
  // The counters are reset so that a second Install call on the same state starts a fresh count.
  st->counting = true;
  st->step_total = 0;
  st->step_no = 0;
  ui->Status(kEstimating);
  const int checks = PathChecks(st, ui);
  if (checks != kInstallFinished) {
    if (checks == kInstallFailed) {
      ui->Status(kInstallFailedText);
      ui->Tell(kInstallFailedText, kIconError);
    }
    // kInstallRefused returns quietly, since the check already told the user why; only
    // kInstallFailed gets the failure text.
    return checks;
  }
  // The counting pass only fills step_total, and its result is not needed.
  RunPass(st, ui);
  st->counting = false;
  ui->Status(kInstalling);
  if (RunPass(st, ui) != 1) {
    ui->Status(kInstallFailedText);
    ui->Tell(kInstallFailedText, kIconError);
    return kInstallFailed;
  }
  // When both passes took the same steps, the bar is already at 100; this sets it regardless.
  ui->Progress(100);
  return kInstallFinished;
}

int AskAndStartService(SetupState* st, Prompter* ui) {
  (void)st;
  if (ui->Ask(kAskStartService, kStartQuestion, kButtonsYesNo, kIconInfo, kAnswerYes) != kAnswerYes) {
    return 1;
  }
  ui->Status(kStarting);
  int ok = 0;
  // systemctl starts the service only on the real machine with systemd. Otherwise the service is
  // started through service control and waited on for up to 15 s.
  if (SystemdPresent() && MachineRoot() == "/") {
    ok = Systemctl(std::string("start ") + kServiceName);
  } else {
    ok = StartServiceAndWait(kServiceName, kStartWaitMs) == kServiceDone ? 1 : 0;
  }
  // Success and failure are both told with the information icon; the return value tells them
  // apart.
  const char* msg = ok ? kStarted : kStartFailed;
  ui->Status(msg);
  ui->Tell(msg, kIconInfo);
  return ok;
}


}  // namespace nb::setup
