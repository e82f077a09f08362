// The Qt wizards' entry points (built with NB_SETUP_WIZARD only).
#pragma once

namespace nb::setup {

// Runs Setup's pages until they close. Exit status of the program.
int RunSetupWizard(int argc, char** argv);
// Runs Uninstall's page until it closes. Exit status of the program.
int RunUninstallWizard(int argc, char** argv);

}  // namespace nb::setup
