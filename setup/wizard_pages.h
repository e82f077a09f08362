// The wizards' pages (Qt): Setup's licence, mode and install pages and
// Uninstall's page, each under the banner, with their texts and buttons.
// The logic behind the buttons is setup_core / uninstall_core.
#pragma once

#include <QDialog>
#include <QString>

#include "setup/prompter.h"
#include "setup/setup_core.h"
#include "setup/uninstall_core.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace nb::setup {

// Message boxes captioned "Nimbrel Tips", the page's status line and
// progress bar.
class QtPrompter : public Prompter {
 public:
  explicit QtPrompter(QWidget* parent) : parent_(parent) {}
  int Ask(Question q, const std::string& text, int buttons, int icon, int preselected) override;
  void Tell(const std::string& text, int icon) override;
  void Status(const std::string& text) override;
  void Progress(int percent) override;
  void SetStatusWidgets(QLabel* status, QProgressBar* progress) {
    status_ = status;
    progress_ = progress;
  }
  void SetParent(QWidget* parent) { parent_ = parent; }

 private:
  QWidget* parent_;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

// The banner at the top of every page.
QWidget* MakeBanner(QWidget* parent);

class SetupWindow : public QDialog {
 public:
  // `st` has been through SetupStartup.
  SetupWindow(SetupState* st, QtPrompter* ui, const QString& licence);
  enum Page { kLicencePage = 0, kModePage = 1, kInstallPage = 2 };
  int CurrentPage() const;

 private:
  void ShowPage(int page);
  void ModeNext();
  void DoInstall();
  void SetButtonsEnabled(bool on);

  SetupState* st_;
  QtPrompter* ui_;
  QStackedWidget* pages_;
  int previous_ = kLicencePage;
  QCheckBox* agree_;
  QRadioButton* upgrade_;
  QRadioButton* new_install_;
  QLineEdit* path_;
  QPushButton* browse_;
  QPushButton* back_;
  QPushButton* install_;
  QPushButton* exit_;
  QPushButton* stop_iis_;
  QPushButton* start_iis_;
};

class UninstallWindow : public QDialog {
 public:
  UninstallWindow(UninstallState* st, QtPrompter* ui);

 private:
  UninstallState* st_;
  QtPrompter* ui_;
  QPushButton* uninstall_;
};

}  // namespace nb::setup
