// Uninstall: removes what Setup installed.
//   Uninstall                          the wizard (when built with it)
//   Uninstall --unattended [--purge]   the same steps without the page
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/machine_root.h"
#include "common/tool_args.h"
#include "setup/uninstall_core.h"
#include "setup/unattended.h"
#include "setup/wizard.h"

namespace {

constexpr char kUsage[] =
    "usage: Uninstall [--unattended [--purge]]\n"
    "       Uninstall --help | --version\n"
    "Without --unattended the uninstall wizard opens. --unattended answers its\n"
    "questions: IIS (the web host) stopped: yes; remove the whole configuration:\n"
    "only with --purge. The install folder is removed once Uninstall has exited.\n"
    "Acts on the machine root NBWSS3_ROOT, else on this machine (as root only).\n"
    "Exit status 0 when the removal is done, else 1.\n";
constexpr nb::ToolUsage kTool{"Uninstall", kUsage};

// For the tests: with NBWSS3_TEST_EXIT_GATE=<fd>, the process reads that
// descriptor to its end before it exits, so a test can look at the machine
// while Uninstall is still there.
void HoldExitForTest() {
  const char* gate = std::getenv("NBWSS3_TEST_EXIT_GATE");
  if (gate == nullptr || *gate == '\0') return;
  // A value that is not a number yields 0, so the process would then wait on standard input.
  const int fd = std::atoi(gate);
  char buf[64];
  ssize_t n;
  // Read to end of file, retrying on EINTR; since this runs before exit, the removal gate stays
  // open and the install directory still exists while the test looks.
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
}

// Exit status 0 only for kUninstallDoneResult; a No to the web host question or a protected policy
// also gives 1.
int Unattended(bool purge) {
  using namespace nb::setup;
  UnattendedAnswers answers;
  answers.purge = purge;
  ConsolePrompter ui(answers);
  std::printf("Uninstall: machine root %s\n", nb::MachineRoot().c_str());
  UninstallState st;
  if (UninstallStartup(&st, &ui) != 1) return 1;
  std::printf("step: page: Uninstall (install directory %s)\n", st.install_dir.c_str());
  const int r = RunUninstall(&st, &ui);
  // The note appears only when a removal process was started; with the directory already gone
  // there is no gate.
  if (r == kUninstallDoneResult && st.removal_gate) {
    std::printf("step: %s is removed once Uninstall has exited\n", st.install_dir.c_str());
  }
  // All output is flushed before the test hold, so a test reading it sees every step while
  // Uninstall still waits.
  std::fflush(stdout);
  HoldExitForTest();
  return r == kUninstallDoneResult ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-negative result from the help/version check ends the program with that status.
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  bool unattended = false;
  bool purge = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--unattended") {
      unattended = true;
    } else if (a == "--purge") {
      purge = true;
    } else {
      return nb::UsageError(kTool, "unknown argument", a);
    }
  }
  if (unattended) return Unattended(purge);
  // --purge only sets an unattended answer, so without --unattended it is a usage error; only a
  // bare "Uninstall" reaches the wizard.
  if (purge) return nb::UsageError(kTool, "--purge needs --unattended");
#ifdef NB_SETUP_WIZARD
  return nb::setup::RunUninstallWizard(argc, argv);
#else
  std::fprintf(stderr, "Uninstall: this build has no wizard; use Uninstall --unattended (see --help)\n");
  return 2;
#endif
}
