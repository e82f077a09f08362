// Setup's work, apart from its pages: start-up, the mode page's check, the
// two passes of the installation (counting, then real), the resource
// extraction with its replace / keep / replace-all / ignore-all answers, and
// the start of the service at the end. The wizard and the unattended mode
// both drive it through a Prompter.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "setup/install_common.h"
#include "setup/prompter.h"

namespace nb::setup {

enum InstallMode : int { kModeNew = 0, kModeUpgrade = 1 };

inline constexpr size_t kMaxParentPathBytes = 64;
inline constexpr char kDefaultParent[] = "/opt";

struct SetupState {
  InstanceLock lock;
  bool installed = false;       // an installation was found at start-up
  std::string existing_parent;  // its parent directory (root-relative)
  int mode = kModeNew;
  std::tm start_time{};
  // Set by the path checks of the counting pass.
  std::string parent;           // chosen parent (root-relative)
  std::string install_dir;      // root-relative, ends in '/'
  std::string host_install_dir;
  bool install_webhost = false; // no web host configuration was found
  // The passes.
  bool counting = false;
  int step_total = 0;
  int step_no = 0;
  bool replace_all = false;
  bool ignore_all = false;
  uint64_t last_written_size = 0;
};

// Results of the start-up.
enum StartupResult : int { kStartupEnd = 0, kStartupGo = 1 };

// Start-up steps: administrator (on the real machine), the one-instance
// lock, the time, the existing installation. kStartupEnd when Setup must end
// (the message has been shown).
int SetupStartup(SetupState* st, Prompter* ui);

// The mode page's "Next": 1 = go on to the install page, 0 = stay (a
// protected policy, whose message has been shown, or an error).
int SetupModeNext(SetupState* st, Prompter* ui, bool new_installation);

// The path the install page starts with: the existing parent in
// upgrade/repair mode, else the default.
std::string InitialParent(const SetupState& st);

// Results of Install.
enum InstallResult : int {
  kInstallFailed = 0,    // "Install Failed!" shown
  kInstallFinished = 1,  // every step done; the caller asks the start question
  kInstallRefused = 2,   // a check or the user stopped it; nothing was failed
};

// "&Install": the path checks, the counting pass and the real pass.
int Install(SetupState* st, Prompter* ui, const std::string& parent);

// The end: asks whether to start the service and starts it on Yes.
// 1 = started or not asked to, 0 = it failed to start.
int AskAndStartService(SetupState* st, Prompter* ui);

}  // namespace nb::setup
