/*
 * Bridges the setup logic's prompter to Qt. Ask and Tell show modal message boxes parented to
 * whichever widget SetParent last set. Status and Progress write into the widgets handed over by
 * SetStatusWidgets, then pump the event loop. MakeBanner paints the gradient header that both
 * wizard windows place above their content.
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

// Every prompter message goes through PlainText before it is decoded as UTF-8 into a QString.
QString Q(const std::string& s) { return QString::fromUtf8(PlainText(s).c_str()); }

// Any icon code other than warning, error or question falls back to the information icon.
QMessageBox::Icon BoxIcon(int icon) {
  switch (icon) {
    case kIconWarning: return QMessageBox::Warning;
    case kIconError: return QMessageBox::Critical;
    case kIconQuestion: return QMessageBox::Question;
    default: return QMessageBox::Information;
  }
}

}  // namespace

// The Question argument is unused. The choice table pairs each Qt button with the answer code it
// stands for, so one table both sets the default button and maps the click back. A click that
// matches no choice yields Cancel for the Cancel/Try Again/Continue set and No for every other
// set.
int QtPrompter::Ask(Question, const std::string& text, int buttons, int icon, int preselected) {
  QMessageBox box(BoxIcon(icon), kTipsCaption, Q(text), QMessageBox::NoButton, parent_);
  struct Choice {
    QMessageBox::StandardButton button;
    int answer;
  };
  std::vector<Choice> choices;
  if (buttons == kButtonsCancelTryContinue) {
    choices = {{QMessageBox::Cancel, kAnswerCancel}, {QMessageBox::Retry, kAnswerTryAgain},
               {QMessageBox::Ignore, kAnswerContinue}};
  } else {
    choices = {{QMessageBox::Yes, kAnswerYes}, {QMessageBox::No, kAnswerNo}};
    if (buttons == kButtonsYesNoCancel) choices.push_back({QMessageBox::Cancel, kAnswerCancel});
  }
  for (const Choice& c : choices) {
    QAbstractButton* b = box.addButton(c.button);
    // Retry and Ignore keep their standard roles for the mapping back, but are shown as "Try
    // Again" and "Continue".
    if (c.button == QMessageBox::Retry) b->setText("&Try Again");
    if (c.button == QMessageBox::Ignore) b->setText("&Continue");
    // The default button is whichever one carries the answer equal to preselected.
    if (c.answer == preselected) box.setDefaultButton(static_cast<QPushButton*>(b));
  }
  box.exec();
  const auto clicked = box.standardButton(box.clickedButton());
  for (const Choice& c : choices) {
    if (c.button == clicked) return c.answer;
  }
  return buttons == kButtonsCancelTryContinue ? kAnswerCancel : kAnswerNo;
}

void QtPrompter::Tell(const std::string& text, int icon) {
  QMessageBox box(BoxIcon(icon), kTipsCaption, Q(text), QMessageBox::Ok, parent_);
  box.exec();
}

void QtPrompter::Status(const std::string& text) {
  if (status_ != nullptr) status_->setText(Q(text));
  // Pumping events lets the label repaint while a long synchronous step holds control. Before
  // SetStatusWidgets, only the pumping happens.
  QApplication::processEvents();
}

void QtPrompter::Progress(int percent) {
  // Uninstall's window hands over no progress bar, so there this call only pumps events.
  if (progress_ != nullptr) progress_->setValue(percent);
  QApplication::processEvents();
}

QWidget* MakeBanner(QWidget* parent) {
  // The pixmap starts uninitialised; the gradient fill below covers all 560×64 pixels before any
  // text is drawn.
  QPixmap pix(560, 64);
  QPainter p(&pix);
  QLinearGradient g(0, 0, 560, 0);
  g.setColorAt(0, QColor(0x12, 0x3a, 0x6b));
  g.setColorAt(1, QColor(0x3f, 0x8f, 0xd2));
  p.fillRect(pix.rect(), g);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPointSize(14);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(16, 0, 540, 40), Qt::AlignLeft | Qt::AlignBottom, "Nimbrel");
  f.setPointSize(9);
  f.setBold(false);
  p.setFont(f);
  p.drawText(QRect(16, 40, 540, 20), Qt::AlignLeft | Qt::AlignTop, kDisplayName);
  // The painter is ended before the pixmap is handed to the label, so nothing is still painting on
  // it.
  p.end();
  auto* banner = new QLabel(parent);
  banner->setObjectName("banner");
  banner->setPixmap(pix);
  return banner;
}

}  // namespace nb::setup
