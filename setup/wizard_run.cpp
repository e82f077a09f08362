// Setup's wizard: start-up, then the pages until they close.
#include <QApplication>

#include "setup/resources.h"
#include "setup/wizard.h"
#include "setup/wizard_pages.h"

namespace nb::setup {

// Start-up runs before any window exists. Any result other than kStartupGo returns 0 without
// showing pages.
int RunSetupWizard(int argc, char** argv) {
  QApplication app(argc, argv);
  QtPrompter ui(nullptr);
  SetupState st;
  if (SetupStartup(&st, &ui) != kStartupGo) return 0;
  const Resource* eula = FindResource(kResEula);
  // The licence is decoded from the embedded resource using its stored size. A missing resource
  // leaves the licence text empty.
  const QString licence =
      eula != nullptr ? QString::fromUtf8(reinterpret_cast<const char*>(eula->data), static_cast<int>(eula->size))
                      : QString();
  SetupWindow window(&st, &ui, licence);
  window.show();
  app.exec();
  // The exit status is 0 whatever the event loop returned.
  return 0;
}

}  // namespace nb::setup
