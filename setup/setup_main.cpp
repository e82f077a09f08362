// Setup: installs the product from the deliverables it carries.
//   Setup                      the wizard (when built with it)
//   Setup --unattended [--mode new|upgrade] [--path PARENT] [--replace-all]
//         [--start-service]    the same steps without pages
#include <cstdio>
#include <cstring>
#include <string>

#include "common/machine_root.h"
#include "common/tool_args.h"
#include "setup/setup_core.h"
#include "setup/unattended.h"
#include "setup/wizard.h"

namespace {

// The usage text is handed to the shared argument helpers through kTool, which main uses both for
// --help and for every usage error.
constexpr char kUsage[] =
    "usage: Setup [--unattended [--mode new|upgrade] [--path PARENT] [--replace-all]\n"
    "             [--start-service]]\n"
    "       Setup --help | --version\n"
    "Without --unattended the install wizard opens. --unattended answers the wizard's\n"
    "questions: IIS (the web host) stopped: yes; files already there: kept, or all\n"
    "replaced with --replace-all; the start question: --start-service. --mode chooses\n"
    "between upgrade/repair (the default; keeps the configuration) and a new\n"
    "installation where one exists; --path is the parent folder of a new installation\n"
    "(default /opt; the product goes into PARENT/NBWSS3/). Acts on the machine root\n"
    "NBWSS3_ROOT, else on this machine (as root only). Exit status 0 when the\n"
    "installation finished (and the service started, when asked), else 1.\n";
constexpr nb::ToolUsage kTool{"Setup", kUsage};

// Runs the wizard's pages in order, without showing them: start-up, then the mode page only when
// an installation was found (else the licence page with new mode forced), then the install page
// and the start question; returns the exit status, 0 only when Install finished and
// AskAndStartService returned 1.
int Unattended(int mode, const std::string& path, const nb::setup::UnattendedAnswers& answers) {
  using namespace nb::setup;
  ConsolePrompter ui(answers);
  std::printf("Setup: machine root %s\n", nb::MachineRoot().c_str());
  SetupState st;
  if (SetupStartup(&st, &ui) != kStartupGo) return 1;
  if (st.installed) {
    std::printf("step: mode page: %s\n",
                mode == kModeNew ? "New installation (the original configuration will be lost)"
                                 : "Upgrade/Repair (To retain the original configuration)");
    // The --mode choice reaches Setup only here, so it has no effect when no installation exists;
    // any result other than 1 ends with status 1.
    if (SetupModeNext(&st, &ui, mode == kModeNew) != 1) return 1;
  } else {
    std::printf("step: licence page: the agreement is accepted (unattended)\n");
    st.mode = kModeNew;
  }
  std::string parent = InitialParent(st);
  // --path replaces the starting parent only in new mode: with an existing parent /srv, "--mode
  // upgrade --path /data" still installs under /srv and prints only the note below.
  if (st.mode == kModeNew && !path.empty()) parent = path;
  if (st.mode == kModeUpgrade && !path.empty() && path != parent) {
    std::printf("note: upgrade/repair keeps the install path %s; --path is not used\n", parent.c_str());
  }
  std::printf("step: install page: path %s\n", parent.c_str());
  if (Install(&st, &ui, parent) != kInstallFinished) return 1;
  return AskAndStartService(&st, &ui) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  bool unattended = false;
  // Upgrade is the default, but it matters only when an installation exists; without one,
  // Unattended forces new mode.
  int mode = nb::setup::kModeUpgrade;
  std::string path;
  nb::setup::UnattendedAnswers answers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--unattended") {
      unattended = true;
    } else if (a == "--mode" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "new" && v != "upgrade") return nb::UsageError(kTool, "bad mode", v);
      mode = v == "new" ? nb::setup::kModeNew : nb::setup::kModeUpgrade;
    } else if (a == "--path" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--replace-all") {
      answers.replace_all = true;
    } else if (a == "--start-service") {
      answers.start_service = true;
    } else if (a == "--mode" || a == "--path") {
      return nb::UsageError(kTool, "option needs a value", a);
    } else {
      return nb::UsageError(kTool, "unknown argument", a);
    }
  }
  if (unattended) return Unattended(mode, path, answers);
  // Only a bare "Setup" reaches the wizard; any other argument without --unattended is a usage
  // error.
  if (argc > 1) return nb::UsageError(kTool, "these options need --unattended");
#ifdef NB_SETUP_WIZARD
  return nb::setup::RunSetupWizard(argc, argv);
#else
  // Status 2 keeps a build without the wizard apart from the 0 and 1 of a finished or failed
  // installation.
  std::fprintf(stderr, "Setup: this build has no wizard; use Setup --unattended (see --help)\n");
  return 2;
#endif
}
