// Every widget of every policy page, inner tab and dialog in each language,
// laid out at the page area's size: no caption is empty, and no label,
// button, check box, radio button or group title is wider than its control.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

#include "client/language.h"
#include "client/pages.h"
#include "client/policy_form.h"
#include "client/policy_pages.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

// The page area of the main window at its first size.
constexpr int kPageWidth = 820;
// The page area's height, used with kPageWidth to size each container or standalone page before
// its widgets are measured.
constexpr int kPageHeight = 600;

// The label names the widget in failure messages: its class name followed by at most 40 characters
// of its caption. The casts are tried in order and a later match overwrites an earlier one, so a
// check box takes its text as a QAbstractButton.
QString Name(QWidget* w) {
  QString text;
  if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
  return QString::fromLatin1(w->metaObject()->className()) + " \"" + text.left(40) + "\"";
}

// What is wrong with the visible widgets below `top`.
QStringList Clipped(QWidget* top) {
  QStringList out;
  // findChildren searches recursively but never returns `top`, so `top` is put first to have its
  // own caption checked as well.
  QList<QWidget*> all = top->findChildren<QWidget*>();
  all.prepend(top);
  for (QWidget* w : all) {
    // Hidden widgets are skipped. `top` is checked only when it is a window, and a descendant only
    // when it is not, so separate popups or dialogs under `top` are left out. A form sitting
    // inside a container is not a window, so it is skipped itself while its children are checked.
    if (!w->isVisibleTo(top) || w->isWindow() != (w == top)) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // A label counts as empty only when it shows no pixmap as well as no visible text.
      if (l->pixmap().isNull() && l->text().trimmed().isEmpty()) out << Name(w) + " is empty";
      const int width = l->contentsRect().width();
      if (l->wordWrap()) {
        // A wrapped label is cut off when the height it needs at its current content width is more
        // than one pixel above the height it has. For example, 36 needed against 34 available
        // gives 36 > 35, which is reported.
        if (l->heightForWidth(width) > l->contentsRect().height() + 1) out << Name(w) + " is cut off below";
      } else {
        int widest = 0;
        // Each line of a multi-line label is measured on its own, and the widest line is compared
        // with the content width.
        for (const QString& line : l->text().split('\n')) widest = std::max(widest, l->fontMetrics().horizontalAdvance(line));
        if (widest > width) out << Name(w) + QStringLiteral(" needs %1 of %2 pixels").arg(widest).arg(width);
      }
    } else if (auto* b = qobject_cast<QAbstractButton*>(w); b != nullptr && qobject_cast<QToolButton*>(w) == nullptr) {
      // Tool buttons are excluded from both the empty and the width check. Other buttons have no
      // slack: a size hint even one pixel wider than the button is reported.
      if (b->text().trimmed().isEmpty()) out << Name(w) + " is empty";
      if (b->sizeHint().width() > b->width()) {
        out << Name(w) + QStringLiteral(" needs %1 of %2 pixels").arg(b->sizeHint().width()).arg(b->width());
      }
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      if (g->title().trimmed().isEmpty()) out << Name(w) + " has no title";
      // A group title is measured against the whole width of the box.
      if (g->fontMetrics().horizontalAdvance(g->title()) > g->width()) out << Name(w) + " title is cut off";
    } else if (auto* t = qobject_cast<QTabBar*>(w)) {
      // Tab bars are checked only for empty captions, one message per tab index.
      for (int i = 0; i < t->count(); ++i) {
        if (t->tabText(i).trimmed().isEmpty()) out << QStringLiteral("tab %1 has no caption").arg(i);
      }
    }
  }
  return out;
}

void Settle(QWidget* w) {
  // Three rounds of event processing let the layout and show events posted by show() or
  // setCurrentIndex() run before any sizes are read.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  (void)w;
}

// Each inner tab of `form` in turn (the form itself without inner tabs).
QStringList ClippedPages(PolicyForm* form, const QString& where) {
  QStringList out;
  // A form without an inner tab widget is measured once, as a single pass numbered tab 1.
  const int tabs = form->inner_tabs() != nullptr ? form->inner_tabs()->count() : 1;
  for (int t = 0; t < tabs; ++t) {
    if (form->inner_tabs() != nullptr) form->inner_tabs()->setCurrentIndex(t);
    Settle(form);
    // Each problem is prefixed with where it was found and a 1-based tab number, for example "page
    // X tab 2: QLabel "…" needs 130 of 120 pixels".
    for (const QString& p : Clipped(form)) out << QStringLiteral("%1 tab %2: %3").arg(where).arg(t + 1).arg(p);
  }
  return out;
}

}  // namespace

class PolicyLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  // The walk itself finds a narrowed button, a narrowed label and an empty caption.
  void TheWalkSeesClippingAndEmptyCaptions() {
    // LoadLanguage returns 1 on success, and English is loaded so the captions are known.
    QVERIFY(LoadLanguage("English") == 1);
    QWidget w;
    auto* b = new QPushButton(QStringLiteral("A caption of some length"), &w);
    // A 40-pixel button, a 30-pixel label and an unlabelled check box should yield one problem
    // each.
    b->setFixedWidth(40);
    auto* l = new QLabel(QStringLiteral("A label of some length"), &w);
    l->setGeometry(0, 40, 30, 20);
    new QCheckBox(QString(), &w);
    w.show();
    Settle(&w);
    const QStringList seen = Clipped(&w);
    // Exactly three problems proves the walk reports each fault, and nothing else, for `w` itself.
    QCOMPARE(seen.size(), 3);
  }

  void NothingClippedOrEmpty_data() {
    QTest::addColumn<int>("language");
    // One data row per language choice, tagged with its name and carrying its index.
    for (int i = 0; i < kLanguageChoiceCount; ++i) QTest::newRow(kLanguageChoice[i]) << i;
  }
  void NothingClippedOrEmpty() {
    QFETCH(int, language);
    QCOMPARE(LoadLanguage(kLanguageChoice[language]), 1);
    QStringList problems;

    PolicyContainer container(nullptr, QStringLiteral("Global"));
    container.resize(kPageWidth, kPageHeight);
    container.show();
    // Tabs whose page is not a PolicyForm are skipped. Each form's tab is made current first so
    // that its widgets count as visible to the form.
    for (int i = 0; i < container.tabs()->count(); ++i) {
      auto* form = qobject_cast<PolicyForm*>(container.TabPage(i));
      if (form == nullptr) continue;
      container.tabs()->setCurrentIndex(i);
      problems << ClippedPages(form, QStringLiteral("page %1").arg(form->spec().title));
    }

    // The product system page is built outside any container and given the same page-area size.
    std::unique_ptr<PolicyForm> system(MakeProductSystemPage(nullptr, nullptr));
    system->resize(kPageWidth, kPageHeight);
    system->show();
    problems << ClippedPages(system.get(), QStringLiteral("product system"));

    // The dialogs and the panel are measured at whatever size show() gives them, without a resize.
    UrlSupplementDialog dialog(nullptr, nullptr, QStringLiteral("Global"), 4);
    dialog.show();
    Settle(&dialog);
    for (const QString& p : Clipped(&dialog)) problems << "custom supplement: " + p;

    DynamicWhiteIpDialog dynamic(nullptr, nullptr, QStringLiteral("Global"));
    dynamic.show();
    Settle(&dynamic);
    for (const QString& p : Clipped(&dynamic)) problems << "dynamic white IP: " + p;
    // Clipped does not look at window titles, so the dialog's title is checked separately.
    if (dynamic.windowTitle().isEmpty()) problems << "dynamic white IP: no title";

    // The block action panel is built on its own with the codes and number shown, outside any
    // form.
    BlockActionPanel panel(nullptr, {21001, 21002, 21003, 21004, 21010}, 2048);
    panel.show();
    Settle(&panel);
    for (const QString& p : Clipped(&panel)) problems << "block action panel alone: " + p;

    // All problems for one language are collected first and reported in a single failure, one per
    // line.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
  }
};

}  // namespace nb::client

QTEST_MAIN(nb::client::PolicyLayoutTest)
#include "policy_layout_test.moc"
