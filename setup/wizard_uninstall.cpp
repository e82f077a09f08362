/*
 * Builds Uninstall's single window: the banner, read-only notes, a status line, IIS stop and start
 * buttons, Uninstall and Exit. The Uninstall button runs RunUninstall synchronously through the
 * shared UninstallState and QtPrompter. This file keeps its own copies of the Q and Button
 * helpers.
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

QString Q(const std::string& s) { return QString::fromUtf8(PlainText(s).c_str()); }

QPushButton* Button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

UninstallWindow::UninstallWindow(UninstallState* st, QtPrompter* ui) : st_(st), ui_(ui) {
  setWindowTitle(QString(kProductName) + " Uninstall wizard V1.4");
  // Message boxes shown during uninstall become modal to this window.
  ui_->SetParent(this);
  auto* top = new QVBoxLayout(this);
  top->addWidget(MakeBanner(this));
  top->addWidget(new QLabel("Uninstallation Notes"));
  // The notes pass through Q, and so through PlainText, like every prompter message.
  auto* notes = new QPlainTextEdit(Q(kUninstallNotes));
  notes->setObjectName("notes");
  notes->setReadOnly(true);
  top->addWidget(notes);
  auto* status = new QLabel;
  status->setObjectName("status");
  top->addWidget(status);
  // No progress bar is handed over, so Progress calls during uninstall only pump events.
  ui_->SetStatusWidgets(status, nullptr);
  auto* row = new QHBoxLayout;
  auto* stop = Button("Stopping IIS ", "stopIis", this);
  auto* start = Button("Starting IIS", "startIis", this);
  uninstall_ = Button("Uninstall", "uninstall", this);
  auto* exit = Button("Exit", "exit", this);
  row->addWidget(stop);
  row->addWidget(start);
  row->addStretch();
  row->addWidget(uninstall_);
  row->addWidget(exit);
  top->addLayout(row);
  connect(stop, &QPushButton::clicked, this, [] { ControlWebHost(false); });
  connect(start, &QPushButton::clicked, this, [] { ControlWebHost(true); });
  connect(exit, &QPushButton::clicked, this, &QDialog::accept);
  connect(uninstall_, &QPushButton::clicked, this, [this] {
    // The button is off while RunUninstall runs, because pumped events could otherwise deliver a
    // second click.
    uninstall_->setEnabled(false);
    const int r = RunUninstall(st_, ui_);
    // One successful removal per run: the button stays off after it.
    uninstall_->setEnabled(r != kUninstallDoneResult);
  });
}

}  // namespace nb::setup
