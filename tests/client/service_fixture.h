// What the client's end-to-end tests share: the real management service
// (KTFSSvc with KTF_MDL) installed in the current temporary machine root
// with two web sites (site 1, and "Shop" as site 2), optionally with KTF as
// the web host's filter, started and stopped with bounded waits; and
// message boxes answered without showing them.
#pragma once

#include <signal.h>

#include <QMessageBox>
#include <QString>
#include <QTreeWidgetItem>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/ui_texts.h"
#include "common/machine_root.h"
#include "common/service_control.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb::client::test_fixture {

// Records every message box's text and answers it with `answer` when the
// box offers that button, else OK.
struct Messages {
  QStringList seen;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  Messages() {
    SetMessageHook(
        [this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
          seen << text;
          return (buttons & answer) ? answer : QMessageBox::Ok;
        });
  }
  ~Messages() { SetMessageHook(nullptr); }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
};

// The child of a tree node whose text is `text`, or null.
inline QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
  for (int i = 0; i < item->childCount(); ++i) {
    if (item->child(i)->text(0) == text) return item->child(i);
  }
  return nullptr;
}

// Installs the product with two web sites (1 "Default Web Site", 2 "Shop")
// into `root` (the current machine root) and starts the service; `*port` is
// where it listens. With `filter_site`, site 1 serves <root>/www through the
// real web host with KTF (test::InstallFilterSite).
inline bool StartService(const test::TempRoot& root, uint16_t* port, bool filter_site = false) {
  if (!test::InstallDefaultTree(root) || !test::InstallService(root)) return false;
  test::InstallProgram(root, "service/KTF_MDL.so", "KTF_MDL.so");
  if (filter_site && !test::InstallFilterSite(root)) return false;
  const std::string site = test::BuiltProgram("webhost/nbsite");
  // nbsite takes only a root folder that exists.
  if (test::RunCommand("mkdir -p " + root.Host("www/shop")) != 0 || test::RunCommand(site + " list >/dev/null") != 0 ||
      test::RunCommand(site + " add 2 --name Shop --root /www/shop --binding 127.0.0.1:8082: >/dev/null") != 0) {
    return false;
  }
  if (StartServiceAndWait("NMB_KTFS", 15000) != kServiceDone) return false;
  *port = 0;
  for (int i = 0; i < 750 && *port == 0; ++i) {
    *port = static_cast<uint16_t>(std::atoi(test::ReadFile(ServiceRunDir() + "/mgmt.port").c_str()));
    if (*port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *port != 0;
}

// Stops the service (resuming it first if a test stopped it), killing it
// when it does not stop in time.
inline void StopService() {
  if (const pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGCONT);
  if (ControlServiceAndWait("NMB_KTFS", 5000, 0, 133) != kServiceDone) {
    if (const pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace nb::client::test_fixture
