/*
 * Turns template texts in widgets into the loaded language's texts and shows the client's message
 * boxes. Every lookup goes through the single process-wide LanguageTable that LoadLanguage fills
 * from the built-in resource. Tr and TrFormat read that table, LocaliseText picks the id out of a
 * template, and Localise walks a window's widgets applying it. ShowMessage hands each box to the
 * message hook instead when one is set.
 */
#include "client/ui_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

#include "common/diag.h"

namespace nb::client {

namespace {

// A function-local static; while it is empty, ShowMessage shows a real box.
MessageHook& Hook() {
  static MessageHook hook;
  return hook;
}

// Only the first matching widget class below is localised; the actions of every widget, and the
// title of a top-level widget, are handled afterwards.
void LocaliseOne(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(LocaliseText(l->text()));
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    b->setText(LocaliseText(b->text()));
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    g->setTitle(LocaliseText(g->title()));
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setPlaceholderText(LocaliseText(e->placeholderText()));
  } else if (auto* t = qobject_cast<QTabWidget*>(w)) {
    for (int i = 0; i < t->count(); ++i) t->setTabText(i, LocaliseText(t->tabText(i)));
  } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
    if (QTreeWidgetItem* h = tree->headerItem()) {
      for (int i = 0; i < h->columnCount(); ++i) h->setText(i, LocaliseText(h->text(i)));
    }
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < c->count(); ++i) c->setItemText(i, LocaliseText(c->itemText(i)));
  } else if (auto* m = qobject_cast<QMenu*>(w)) {
    m->setTitle(LocaliseText(m->title()));
  }
  for (QAction* a : w->actions()) a->setText(LocaliseText(a->text()));
  if (w->isWindow()) w->setWindowTitle(LocaliseText(w->windowTitle()));
}

}  // namespace

LanguageTable& Language() {
  static LanguageTable table;
  return table;
}

QByteArray LanguageFileBytes() {
  QFile f(QStringLiteral(":/lang/language.txt"));
  // A missing resource is reported and yields empty bytes.
  if (!f.open(QIODevice::ReadOnly)) {
    ReportError(31605, kReportDebug, ":/lang/language.txt", "the built-in language file is missing");
    return {};
  }
  return f.readAll();
}

int LoadLanguage(const std::string& name) {
  const QByteArray bytes = LanguageFileBytes();
  // ReportError always returns 0, so a missing section makes this return 0.
  if (Language().Load(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), name) != 1) {
    return ReportError(31606, kReportDebug, name.c_str(), "no such section in the language file");
  }
  return 1;
}

QString Tr(uint32_t id) {
  QString s = QString::fromStdString(Language().Text(id));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

// Each argument is converted to UTF-8 for FormatText, which fills the looked-up text; the result
// gets the same CR LF to '\n' cleanup as Tr.
QString TrFormat(uint32_t id, const QStringList& args) {
  std::vector<std::string> a;
  for (const QString& s : args) a.push_back(s.toStdString());
  QString s = QString::fromStdString(FormatText(Language().Text(id), a));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

QString LocaliseText(const QString& template_text) {
  // Only the first characters matter; a window's text is read to 259.
  const uint32_t id = LeadingNumber(template_text.left(259).toStdString());
  // A template whose leading number comes out 0 is returned unchanged, so texts that are not
  // templates survive localisation.
  return id != 0 ? Tr(id) : template_text;
}

void Localise(QWidget* window) {
  // findChildren searches recursively by default, so grandchildren are covered; menus count as
  // windows in Qt but are still localised here.
  for (QWidget* child : window->findChildren<QWidget*>()) {
    // Windows of their own (dialogs created with this one as parent) are
    // localised when they are initialised.
    if (child->isWindow() && !qobject_cast<QMenu*>(child)) continue;
    LocaliseOne(child);
  }
  LocaliseOne(window);
}

QString ProductTitle() { return Tr(10000); }

// The first placeholder gets an empty text and the second the client version.
QString MainTitle() { return TrFormat(10111, {QString(), QString::fromUtf8(kClientVersionText)}); }

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  // A set hook answers in place of a box, and the default button is not passed to it.
  if (Hook()) return Hook()(icon, text, buttons);
  QMessageBox box(icon, ProductTitle(), text, buttons, parent);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetMessageHook(MessageHook hook) { Hook() = std::move(hook); }

}  // namespace nb::client
