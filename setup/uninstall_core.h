// Uninstall's work, apart from its page: start-up, the protection check, the
// removal steps in order, and the removal of the install directory by a
// process that starts its work only once Uninstall has exited.
#pragma once

#include <string>

#include "common/unique_fd.h"
#include "setup/install_common.h"
#include "setup/prompter.h"

namespace nb::setup {

inline constexpr char kUninstallNotes[] =
    "\t\tUninstall Notes\r\n\r\n  Before uninstallation,uses shoud make sure of the following "
    "things:\r\n  \r\n  1.Make sure IIS is stopped;\r\n\r\n  2.Cancel all sites' IIS Configuration "
    "Protection;\r\n\r\n  And then,click \"Uninstall\".";
inline constexpr char kUninstallDone[] =
    "卸载完毕!\r\n\r\n提示: 如果您刚才停止了 IIS ,则现在可以启动 IIS 了.";
inline constexpr char kUninstallFailed[] = "卸载失败!";

struct UninstallState {
  InstanceLock lock;
  std::string install_dir;       // root-relative, ends in '/'
  std::string host_install_dir;
  std::string filter_module;     // root-relative
  // The write end of the pipe the directory-removal process waits on: it
  // closes when this process exits, and only then does the removal start.
  UniqueFd removal_gate;
};

// Start-up. 1 = show the page, 0 = end (the message has been shown).
int UninstallStartup(UninstallState* st, Prompter* ui);

enum UninstallResult : int {
  kUninstallFailedResult = 0,  // "卸载失败!" shown
  kUninstallDoneResult = 1,    // "卸载完毕!..." shown
  kUninstallNotConfirmed = 2,  // the user said No to the IIS question
  kUninstallStayed = 3,        // a protected policy (message shown) or a check error
};

// "Uninstall": the protection check, then the removal.
int RunUninstall(UninstallState* st, Prompter* ui);

}  // namespace nb::setup
