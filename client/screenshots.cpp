#include "client/screenshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <functional>

#include "client/input_dlg.h"
#include "client/login_dialog.h"
#include "client/main_window.h"
#include "client/policy_form.h"
#include "client/policy_pages.h"
#include "client/regexp_dialog.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

struct Walk {
  QString dir;
  QString prefix;  // language short name
  int written = 0;
  int failed = 0;
  int serial = 0;

  void Save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QPixmap pm = w->grab();
    const QString path = QStringLiteral("%1/%2-%3-%4.png")
                             .arg(dir, prefix, QStringLiteral("%1").arg(++serial, 2, 10, QLatin1Char('0')), name);
    if (pm.isNull() || !pm.save(path)) {
      std::fprintf(stderr, "KTF-Client: cannot write %s\n", path.toLocal8Bit().constData());
      ++failed;
      return;
    }
    ++written;
  }
  void SaveWindow(QWidget* w, const QString& name) {
    w->show();
    Save(w, name);
    w->hide();
  }
  // Runs `trigger`, which opens a modal dialog; the dialog is saved and
  // closed as soon as it shows. False when no dialog came.
  bool SaveModal(const std::function<void()>& trigger, const QString& name) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
      if (QWidget* w = QApplication::activeModalWidget()) {
        seen = true;
        Save(w, name);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      }
    });
    trigger();
    if (!seen) {
      std::fprintf(stderr, "KTF-Client: the %s dialog did not open\n", name.toLocal8Bit().constData());
      ++failed;
    }
    return seen;
  }
};

// A file-name part for a node: its path of texts, reduced to ASCII.
QString Slug(QTreeWidgetItem* item, int index) {
  QString path;
  for (QTreeWidgetItem* it = item; it != nullptr; it = it->parent()) path.prepend(it->text(0) + QLatin1Char('-'));
  QString out;
  for (QChar c : path) {
    if (c.isLetterOrNumber() && c.unicode() < 128) {
      out += c.toLower();
    } else if (!out.endsWith(QLatin1Char('-'))) {
      out += QLatin1Char('-');
    }
  }
  while (out.endsWith(QLatin1Char('-'))) out.chop(1);
  return QStringLiteral("node%1%2").arg(index, 2, 10, QLatin1Char('0')).arg(out.isEmpty() ? QString() : "-" + out.left(60));
}

void SaveMessageBox(Walk* walk, QMessageBox::Icon icon, uint32_t id, QMessageBox::StandardButtons buttons,
                    const QString& name) {
  QMessageBox box(icon, ProductTitle(), Tr(id), buttons);
  walk->SaveWindow(&box, name);
}

// Every inner tab of a policy page, and the dialogs its buttons and lists open.
void SavePolicyForm(Walk* walk, MainWindow* w, PolicyForm* form, const QString& name) {
  const int tabs = form->inner_tabs() != nullptr ? form->inner_tabs()->count() : 1;
  for (int t = 0; t < tabs; ++t) {
    if (form->inner_tabs() != nullptr) form->inner_tabs()->setCurrentIndex(t);
    walk->Save(w, QStringLiteral("%1-%2").arg(name).arg(t + 1));
    if (form->inner_tabs() == nullptr) continue;
    // The first list of the tab: its Add dialog.
    for (auto* panel : form->inner_tabs()->widget(t)->findChildren<ListEditPanel*>()) {
      walk->SaveModal([panel] { panel->Add(); }, QStringLiteral("%1-%2-list-add").arg(name).arg(t + 1));
      break;
    }
  }
}

void SavePolicyPages(Walk* walk, MainWindow* w, const std::vector<QTreeWidgetItem*>& nodes) {
  for (QTreeWidgetItem* n : nodes) {
    auto* container = dynamic_cast<PolicyContainer*>(MainWindow::PageOf(n));
    if (container == nullptr) continue;
    w->tree()->setCurrentItem(n);
    for (int i = 0; i < container->tabs()->count(); ++i) {
      auto* form = qobject_cast<PolicyForm*>(container->TabPage(i));
      if (form == nullptr) continue;
      container->tabs()->setCurrentIndex(i);
      SavePolicyForm(walk, w, form, QStringLiteral("policy-%1").arg(form->spec().title));
      // "Custom Supplement..." of the mode the Para URL tab shows.
      if (form->ButtonOf(17037) != nullptr) {
        if (form->inner_tabs() != nullptr) form->inner_tabs()->setCurrentIndex(2);
        for (QPushButton* more : form->findChildren<QPushButton*>()) {
          if (more->text() != Tr(17037) || !more->isEnabled()) continue;
          walk->SaveModal([more] { more->click(); }, QStringLiteral("url-custom-supplement"));
          break;
        }
      }
    }
    container->tabs()->setCurrentIndex(0);
    break;  // the public policy's; private ones show the same pages
  }
  for (QTreeWidgetItem* n : nodes) {
    auto* form = dynamic_cast<PolicyForm*>(MainWindow::PageOf(n));
    if (form == nullptr) continue;
    w->tree()->setCurrentItem(n);
    SavePolicyForm(walk, w, form, QStringLiteral("product-system"));
    if (form->inner_tabs() != nullptr) form->inner_tabs()->setCurrentIndex(0);
    break;
  }
}

}  // namespace

int RunScreenshots(const ScreenshotOptions& o) {
  if (!QDir().mkpath(QString::fromStdString(o.dir))) {
    std::fprintf(stderr, "KTF-Client: cannot create %s\n", o.dir.c_str());
    return 1;
  }
  const char* shorts[] = {"en", "zh-hant", "zh-hans"};
  int written = 0;
  int failed = 0;
  for (int lang = 0; lang < kLanguageChoiceCount; ++lang) {
    if (LoadLanguage(kLanguageChoice[lang]) != 1) {
      std::fprintf(stderr, "KTF-Client: the language file has no section %s\n", kLanguageChoice[lang]);
      return 1;
    }
    Walk walk{QString::fromStdString(o.dir), QString::fromLatin1(shorts[lang])};
    // Questions are answered No (nothing changes on the server), except
    // the one that leads to a dialog the walk wants to see.
    SetMessageHook([](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
      if (text == Tr(11035)) return QMessageBox::Yes;
      return (buttons & QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    });
    {
      MainWindow w{std::string()};
      w.show();
      walk.Save(&w, QStringLiteral("main-window"));
      if (w.ConnectTargets(QString::fromStdString(o.server), QString::fromStdString(o.user),
                           QString::fromStdString(o.password), kAccountAdministrator) != 1) {
        std::fprintf(stderr, "KTF-Client: cannot log in to %s as %s\n", o.server.c_str(), o.user.c_str());
        SetMessageHook(nullptr);
        return 1;
      }
      const std::vector<QTreeWidgetItem*> nodes = w.AllNodes();
      for (size_t i = 0; i < nodes.size(); ++i) {
        w.tree()->setCurrentItem(nodes[i]);
        walk.Save(&w, Slug(nodes[i], static_cast<int>(i)));
      }
      // The site list's dialogs, on the first site that uses the public policy.
      for (QTreeWidgetItem* n : nodes) {
        auto* list = dynamic_cast<SiteListPage*>(MainWindow::PageOf(n));
        if (list == nullptr || n->parent() == nullptr || n->parent()->parent() != nullptr) continue;
        w.tree()->setCurrentItem(n);
        for (size_t r = 0; r < list->rows().size(); ++r) {
          if (list->rows()[r].mode != kSiteModePublic) continue;
          list->SelectRow(static_cast<int>(r));
          walk.SaveModal([list] { list->UsePrivatePolicy(); }, QStringLiteral("use-private-policy"));
          walk.SaveModal([list] { list->Modify(); }, QStringLiteral("modify-policy"));
          break;
        }
        break;
      }
      SavePolicyPages(&walk, &w, nodes);
      QMenu* menu = w.language_menu();
      menu->popup(w.mapToGlobal(QPoint(0, 0)));
      walk.Save(menu, QStringLiteral("language-menu"));
      menu->hide();
      LoginDialog login(&w, std::string());
      login.address_box()->setEditText(QString::fromStdString(o.server));
      login.account_box()->setEditText(QString::fromStdString(o.user));
      walk.SaveWindow(&login, QStringLiteral("login-dialog"));
      BatchLoginDialog batch(&w, {{"192.168.1.10", "", "web01"}, {"192.168.1.11", "20012", "web02"}});
      walk.SaveWindow(&batch, QStringLiteral("batch-login-dialog"));
      CInputDlg input(&w, Tr(32001));
      input.AddText(Tr(32010), QStringLiteral("192.168.1.1-16"));
      input.AddNumber(Tr(32011), 0, 0, 65535);
      input.AddText(Tr(32022), QString());
      walk.SaveWindow(&input, QStringLiteral("batch-add-dialog"));
      RegexpDialog regexp(&w);
      regexp.pattern()->setText(QStringLiteral("union.*select"));
      regexp.text()->setPlainText(QStringLiteral("id=1 UNION all SELECT password"));
      regexp.ignore_case()->setChecked(true);
      regexp.Test();
      walk.SaveWindow(&regexp, QStringLiteral("regexp-test"));
      SaveMessageBox(&walk, QMessageBox::Question, 10036, QMessageBox::Yes | QMessageBox::No,
                     QStringLiteral("exit-confirmation"));
      SaveMessageBox(&walk, QMessageBox::Warning, 36000, QMessageBox::Ok, QStringLiteral("default-password"));
      SaveMessageBox(&walk, QMessageBox::Information, 33999, QMessageBox::Ok, QStringLiteral("language-chosen"));
      while (!w.servers().empty()) w.Disconnect(w.servers().front().get());
      walk.Save(&w, QStringLiteral("main-window-disconnected"));
    }
    written += walk.written;
    failed += walk.failed;
  }
  SetMessageHook(nullptr);
  std::printf("KTF-Client: wrote %d screenshots to %s\n", written, o.dir.c_str());
  return failed == 0 ? 0 : 1;
}

}  // namespace nb::client
