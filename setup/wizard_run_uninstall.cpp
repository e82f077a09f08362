// Uninstall's wizard: start-up, then the page until it closes. The install
// directory's removal starts once this process has exited.
#include <QApplication>

#include "setup/wizard.h"
#include "setup/wizard_pages.h"

namespace nb::setup {

int RunUninstallWizard(int argc, char** argv) {
  QApplication app(argc, argv);
  QtPrompter ui(nullptr);
  UninstallState st;
  if (UninstallStartup(&st, &ui) != 1) return 0;
  UninstallWindow window(&st, &ui);
  window.show();
  app.exec();
  return 0;
}

}  // namespace nb::setup
