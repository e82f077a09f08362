/*
 * Builds Setup's window as a stack of three pages: licence, mode and install. Their indices follow
 * the Page enum. Navigation leads from licence or mode to the install page, and Back returns to
 * whichever page came before. The install page's buttons drive Install and AskAndStartService
 * through the shared SetupState and QtPrompter. The prompter's message boxes and status updates
 * land on this window.
 */
#include "setup/wizard_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "common/machine_root.h"

namespace nb::setup {

namespace {

// Each button gets an object name, so it can be looked up by name rather than by position.
QPushButton* Button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

SetupWindow::SetupWindow(SetupState* st, QtPrompter* ui, const QString& licence)
    : st_(st), ui_(ui), pages_(new QStackedWidget(this)) {
  setWindowTitle(QString(kProductName) + " Install wizard V1.4");
  // Reparenting the prompter makes every later message box modal to this window instead of
  // parentless.
  ui_->SetParent(this);
  auto* top = new QVBoxLayout(this);
  top->addWidget(MakeBanner(this));
  top->addWidget(pages_);

  // Licence page.
  auto* lic = new QWidget;
  auto* ll = new QVBoxLayout(lic);
  ll->addWidget(new QLabel("Please read the software installation agreement."));
  auto* text = new QPlainTextEdit(licence);
  text->setObjectName("licence");
  text->setReadOnly(true);
  ll->addWidget(text);
  agree_ = new QCheckBox("I have read and agree to the agreement.(&A)");
  agree_->setObjectName("agree");
  ll->addWidget(agree_);
  auto* lb = new QHBoxLayout;
  auto* lic_next = Button("&Next", "licenceNext", lic);
  // Next starts off. The toggled connection keeps it equal to the agree box, so unticking the box
  // disables Next again.
  lic_next->setEnabled(false);
  auto* lic_exit = Button("&Exit", "licenceExit", lic);
  lb->addStretch();
  lb->addWidget(lic_next);
  lb->addWidget(lic_exit);
  ll->addLayout(lb);
  connect(agree_, &QCheckBox::toggled, lic_next, &QPushButton::setEnabled);
  connect(lic_next, &QPushButton::clicked, this, [this] {
    // Recording the licence page as previous_ makes Back on the install page return here.
    previous_ = kLicencePage;
    ShowPage(kInstallPage);
  });
  // Exit accepts the dialog, which ends app.exec() in RunSetupWizard.
  connect(lic_exit, &QPushButton::clicked, this, &QDialog::accept);

  // Mode page.
  auto* mode = new QWidget;
  auto* ml = new QVBoxLayout(mode);
  ml->addWidget(new QLabel("Tip: This computer has installed the product, please select the installation mode."));
  upgrade_ = new QRadioButton("Upgrade/Repair (To retain the original configuration)");
  upgrade_->setObjectName("upgrade");
  // Both radio buttons share a parent, so they are auto-exclusive. Upgrade is the preselected
  // mode.
  upgrade_->setChecked(true);
  new_install_ = new QRadioButton("New installation (the original configuration will be lost)");
  new_install_->setObjectName("newInstall");
  ml->addWidget(upgrade_);
  ml->addWidget(new_install_);
  ml->addStretch();
  auto* mb = new QHBoxLayout;
  auto* mode_next = Button("&Next", "modeNext", mode);
  auto* mode_exit = Button("&Exit", "modeExit", mode);
  mb->addStretch();
  mb->addWidget(mode_next);
  mb->addWidget(mode_exit);
  ml->addLayout(mb);
  connect(mode_next, &QPushButton::clicked, this, &SetupWindow::ModeNext);
  connect(mode_exit, &QPushButton::clicked, this, &QDialog::accept);

  // Install page.
  auto* inst = new QWidget;
  auto* il = new QVBoxLayout(inst);
  auto* notes = new QGroupBox("Installation Notes");
  auto* nl = new QVBoxLayout(notes);
  nl->addWidget(new QLabel("First,Recommended: If IIS hasn't installed,install it,and then install the product;"));
  nl->addWidget(new QLabel("Second, Strongly recommended: If IIS is running,stop it.And start it when product "
                           "installation is complete."));
  auto* iis = new QHBoxLayout;
  stop_iis_ = Button("Stop IIS", "stopIis", notes);
  start_iis_ = Button("Start IIS", "startIis", notes);
  iis->addStretch();
  iis->addWidget(stop_iis_);
  iis->addWidget(start_iis_);
  nl->addLayout(iis);
  il->addWidget(notes);
  il->addWidget(new QLabel("Please select the product installation path:"));
  auto* pl = new QHBoxLayout;
  path_ = new QLineEdit;
  path_->setObjectName("path");
  // The path box accepts at most 260 characters.
  path_->setMaxLength(260);
  browse_ = Button("Choose Other Path...", "browse", inst);
  pl->addWidget(path_);
  pl->addWidget(browse_);
  il->addLayout(pl);
  il->addWidget(new QLabel("Installation Progress:"));
  auto* status = new QLabel;
  status->setObjectName("status");
  auto* progress = new QProgressBar;
  progress->setObjectName("progress");
  progress->setRange(0, 100);
  progress->setValue(0);
  il->addWidget(status);
  il->addWidget(progress);
  // From here on, the prompter's Status and Progress calls update this label and bar.
  ui_->SetStatusWidgets(status, progress);
  auto* ib = new QHBoxLayout;
  back_ = Button("&Back", "back", inst);
  install_ = Button("&Install", "install", inst);
  exit_ = Button("&Exit", "exit", inst);
  ib->addStretch();
  ib->addWidget(back_);
  ib->addWidget(install_);
  ib->addWidget(exit_);
  il->addLayout(ib);
  connect(stop_iis_, &QPushButton::clicked, this, [] { ControlWebHost(false); });
  connect(start_iis_, &QPushButton::clicked, this, [] { ControlWebHost(true); });
  connect(browse_, &QPushButton::clicked, this, [this] {
    // The folder browser works on host paths; the box holds the path inside
    // the machine root.
    const QString root = QString::fromStdString(MachineRoot());
    // The box holds a path inside the machine root, starting with "/". Dropping that first
    // character and prefixing the root gives the host path. For example, root "/srv/m/" with box
    // "/opt/nb" starts the browser at "/srv/m/opt/nb".
    const QString start = root + path_->text().mid(1);
    QString dir = QFileDialog::getExistingDirectory(this, "Choose Other Path...", start, QFileDialog::ShowDirsOnly);
    // A cancelled browser returns an empty string, and the box keeps its text.
    if (dir.isEmpty()) return;
    // A chosen host path under the root is turned back into a root-relative one: "/srv/m/opt/x"
    // becomes "/opt/x". A path outside the root, or any path when the root is "/", is kept as
    // chosen.
    if (root != "/" && dir.startsWith(root)) dir = "/" + dir.mid(root.size());
    path_->setText(dir);
  });
  connect(back_, &QPushButton::clicked, this, [this] { ShowPage(previous_); });
  connect(install_, &QPushButton::clicked, this, &SetupWindow::DoInstall);
  connect(exit_, &QPushButton::clicked, this, &QDialog::accept);

  // The order of insertion fixes the stack indices 0, 1 and 2, which must match kLicencePage,
  // kModePage and kInstallPage.
  pages_->addWidget(lic);
  pages_->addWidget(mode);
  pages_->addWidget(inst);
  // A product already installed opens on the mode page; otherwise the licence page comes first.
  ShowPage(st_->installed ? kModePage : kLicencePage);
}

int SetupWindow::CurrentPage() const { return pages_->currentIndex(); }

void SetupWindow::ShowPage(int page) {
  // Every entry into the install page resets the box from InitialParent, so earlier edits are
  // discarded. In upgrade mode on an installed product, the path and browser stay locked.
  if (page == kInstallPage) {
    const bool upgrade = st_->mode == kModeUpgrade && st_->installed;
    path_->setText(QString::fromStdString(InitialParent(*st_)));
    path_->setEnabled(!upgrade);
    browse_->setEnabled(!upgrade);
  }
  pages_->setCurrentIndex(page);
}

void SetupWindow::ModeNext() {
  // Only a result of 1 from SetupModeNext moves on; any other result leaves the window on the mode
  // page.
  if (SetupModeNext(st_, ui_, new_install_->isChecked()) != 1) return;
  previous_ = kModePage;
  ShowPage(kInstallPage);
}

void SetupWindow::SetButtonsEnabled(bool on) {
  const bool upgrade = st_->mode == kModeUpgrade && st_->installed;
  for (QPushButton* b : {back_, install_, exit_, stop_iis_, start_iis_}) b->setEnabled(on);
  // Even when buttons are switched on, the path box and browser stay off for an upgrade of an
  // installed product, matching ShowPage.
  browse_->setEnabled(on && !upgrade);
  path_->setEnabled(on && !upgrade);
}

void SetupWindow::DoInstall() {
  // Install runs synchronously. The prompter's processEvents calls would still deliver clicks, so
  // every button is switched off first.
  SetButtonsEnabled(false);
  const std::string parent = path_->text().toStdString();
  const int r = Install(st_, ui_, parent);
  // A refused install restores the buttons so that the path can be changed and tried again.
  if (r == kInstallRefused) {
    SetButtonsEnabled(true);
    return;
  }
  if (r == kInstallFinished) AskAndStartService(st_, ui_);
  // After any other result, only Exit is switched back on; Install, Back and the IIS buttons stay
  // off.
  exit_->setEnabled(true);
}

}  // namespace nb::setup
