/*
 * Drives the real client window through a scripted tour and saves each view as a PNG, once per
 * language choice. RunScreenshots loads a language, installs a message hook and logs in as
 * administrator. It then grabs every tree node and opens dialogs and boxes of the site list,
 * account, file, shell, log and policy pages before disconnecting. Walk carries the folder, the
 * language prefix, a running serial and the written and failed counts that decide the exit status.
 */
#include "client/screenshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <functional>

#include "client/account_pages.h"
#include "client/file_page.h"
#include "client/input_dlg.h"
#include "client/log_page.h"
#include "client/login_dialog.h"
#include "client/main_window.h"
#include "client/policy_form.h"
#include "client/policy_pages.h"
#include "client/regexp_dialog.h"
#include "client/shell_page.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

// This is the state of one language's tour. serial counts every save attempt, failed ones
// included, so a failed grab leaves a gap in the numbering.
struct Walk {
  QString dir;
  QString prefix;  // language short name
  int written = 0;
  int failed = 0;
  int serial = 0;

  void Save(QWidget* w, const QString& name) {
    // Processing events first lets pending layout and paint changes reach the widget before it is
    // grabbed.
    QApplication::processEvents();
    const QPixmap pm = w->grab();
    // Names come out as dir/prefix-NN-name.png with a two-digit serial; for example, the first
    // save of the English tour is en-01-main-window.png.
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
    // The zero-delay timer is queued before trigger runs, so it fires inside the modal dialog's
    // own event loop. Rejecting the dialog there ends that loop and lets trigger return.
    QTimer::singleShot(0, [&] {
      if (QWidget* w = QApplication::activeModalWidget()) {
        seen = true;
        Save(w, name);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      }
    });
    trigger();
    // seen is still false when trigger opened no modal loop, because the timer cannot fire before
    // control returns to an event loop.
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
  // Builds the text path root first, each level followed by '-': a node "Web Sites" under "Server"
  // gives "Server-Web Sites-".
  for (QTreeWidgetItem* it = item; it != nullptr; it = it->parent()) path.prepend(it->text(0) + QLatin1Char('-'));
  QString out;
  // Only ASCII letters and digits survive, lowercased, and each run of anything else becomes one
  // '-'. The example thus becomes "server-web-sites-", trimmed, and node03-server-web-sites for
  // index 3.
  for (QChar c : path) {
    if (c.isLetterOrNumber() && c.unicode() < 128) {
      out += c.toLower();
    } else if (!out.endsWith(QLatin1Char('-'))) {
      out += QLatin1Char('-');
    }
  }
  while (out.endsWith(QLatin1Char('-'))) out.chop(1);
  // A path with no ASCII letters or digits, such as one in Chinese, trims to empty and yields just
  // node03. Otherwise the text part is cut to 60 characters.
  return QStringLiteral("node%1%2").arg(index, 2, 10, QLatin1Char('0')).arg(out.isEmpty() ? QString() : "-" + out.left(60));
}

void SaveMessageBox(Walk* walk, QMessageBox::Icon icon, uint32_t id, QMessageBox::StandardButtons buttons,
                    const QString& name) {
  // The box is built here rather than raised by the client, so no server condition is needed to
  // reach its text.
  QMessageBox box(icon, ProductTitle(), Tr(id), buttons);
  walk->SaveWindow(&box, name);
}

// Waits (bounded) for a log page's viewer download to end.
void WaitForViewer(LogPage* page) {
  bool done = false;
  // The callback is set before the download starts, so its end cannot be missed. It writes a local
  // variable, so it is cleared before returning.
  page->on_viewer_done = [&done](int) { done = true; };
  page->GetSelectedFile();
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < 15000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  page->on_viewer_done = nullptr;
}

// The log pages' tabs with content: the newest block log (its first block
// line selected, the exemption offered), the file list, the logging
// objects, the product log; then the transfer dialog and the page's
// questions.
void SaveLogPages(Walk* walk, MainWindow* w, const std::vector<QTreeWidgetItem*>& nodes) {
  LogPage* policy_log = nullptr;
  LogPage* product_log = nullptr;
  // Keeps the first product log page and the first other log page in tree order, recording each
  // one's tree node as a property so show can select that node later.
  for (QTreeWidgetItem* n : nodes) {
    auto* page = dynamic_cast<LogPage*>(MainWindow::PageOf(n));
    if (page == nullptr) continue;
    LogPage*& slot = page->product() ? product_log : policy_log;
    if (slot == nullptr) {
      slot = page;
      slot->setProperty("node", QVariant::fromValue(reinterpret_cast<quintptr>(n)));
    }
  }
  auto show = [w](LogPage* page) {
    w->tree()->setCurrentItem(reinterpret_cast<QTreeWidgetItem*>(page->property("node").value<quintptr>()));
  };
  if (policy_log != nullptr) {
    show(policy_log);
    policy_log->SetViewerKind(kLogBlock);
    policy_log->ListViewerFiles();
    policy_log->file_combo()->hidePopup();
    if (policy_log->file_combo()->count() > 0) {
      // The last entry of the file combo is opened; WaitForViewer returns once the viewer download
      // ends or times out.
      policy_log->file_combo()->setCurrentIndex(policy_log->file_combo()->count() - 1);
      WaitForViewer(policy_log);
      // Selects the first shown line that ParseBlockLine accepts with 1, so the grab shows a
      // selected block line. With no such line, nothing is selected.
      for (int r = 0; r < static_cast<int>(policy_log->lines()->shown_lines()); ++r) {
        BlockLineInfo info;
        if (ParseBlockLine(policy_log->lines()->Line(r), &info) == 1) {
          policy_log->SelectLine(r);
          break;
        }
      }
    }
    walk->Save(w, QStringLiteral("log-view"));
    // Tab 1 lists management files and tab 2 holds the logging objects. Index 0 is restored
    // afterwards so the page is left on its viewer.
    policy_log->tabs()->setCurrentIndex(1);
    policy_log->SetFilesKind(kLogManagement);
    policy_log->ListFiles();
    walk->Save(w, QStringLiteral("log-files"));
    policy_log->tabs()->setCurrentIndex(2);
    walk->Save(w, QStringLiteral("log-objects"));
    policy_log->tabs()->setCurrentIndex(0);
  }
  if (product_log != nullptr) {
    show(product_log);
    product_log->ListViewerFiles();
    product_log->file_combo()->hidePopup();
    if (product_log->file_combo()->count() > 0) WaitForViewer(product_log);
    walk->Save(w, QStringLiteral("product-log-view"));
  }
  TransferDialog transfer(w, false);
  transfer.ShowProgress(QStringLiteral("/opt/NBWSS3/KTFS/Global/KTF_Log/KTF_2024-05-01_13-45-07.120.log"),
                        QStringLiteral("/home/admin/logs/KTF_2024-05-01_13-45-07.120.log"), 4404019, 10485760);
  walk->SaveWindow(&transfer, QStringLiteral("log-download-progress"));
  const ExemptListSpec& spec = ListSpec(kListPathKeywords);
  const QString list = QStringLiteral("%1 (%2)").arg(Tr(spec.name_id), QString::fromLatin1(spec.key));
  const struct {
    QMessageBox::Icon icon;
    QString text;
    QMessageBox::StandardButtons buttons;
    const char* name;
  } boxes[] = {
      {QMessageBox::Question, TrFormat(10069, {QStringLiteral("$"), list, QStringLiteral("Global")}),
       QMessageBox::Yes | QMessageBox::No, "exempt-confirmation"},
      {QMessageBox::Question, Tr(22020), QMessageBox::Yes | QMessageBox::No, "log-delete-confirmation"},
      {QMessageBox::Information, TrFormat(22010, {QStringLiteral("2")}), QMessageBox::Ok, "log-deleted"},
  };
  for (const auto& b : boxes) {
    QMessageBox box(b.icon, ProductTitle(), b.text, b.buttons);
    walk->SaveWindow(&box, QString::fromLatin1(b.name));
  }
}

// Every inner tab of a policy page, and the dialogs its buttons and lists open.
void SavePolicyForm(Walk* walk, MainWindow* w, PolicyForm* form, const QString& name) {
  // A form without inner tabs counts as one tab, so it gets one grab named name-1 and no list
  // dialogs.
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
  // Only the first policy container in tree order is toured; the break at the end of its body
  // stops the loop.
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
      if (form->spec().title == 13000) {
        DynamicWhiteIpDialog dlg(w, form->server(), form->scope());
        walk->SaveWindow(&dlg, QStringLiteral("dynamic-white-ip"));
      }
    }
    container->tabs()->setCurrentIndex(0);
    break;  // the public policy's; private ones show the same pages
  }
  for (QTreeWidgetItem* n : nodes) {
    // The first node whose page is itself a PolicyForm is grabbed as the product-system page, then
    // left on its first inner tab.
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
  // The whole tour repeats per language with a new Walk and a new main window, so each language's
  // files restart at serial 01 under their own prefix.
  for (int lang = 0; lang < kLanguageChoiceCount; ++lang) {
    // A language that fails to load ends the run at once with 1, discarding the counts gathered so
    // far.
    if (LoadLanguage(kLanguageChoice[lang]) != 1) {
      std::fprintf(stderr, "KTF-Client: the language file has no section %s\n", kLanguageChoice[lang]);
      return 1;
    }
    Walk walk{QString::fromStdString(o.dir), QString::fromLatin1(shorts[lang])};
    // Questions are answered No (nothing changes on the server), except
    // the one that leads to a dialog the walk wants to see.
    SetMessageHook([](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
      // Tr is called for each message, so the Yes answer follows whichever language is loaded.
      // Other questions get No, and boxes without a No button get Ok.
      if (text == Tr(11035)) return QMessageBox::Yes;
      return (buttons & QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    });
    {
      MainWindow w{std::string()};
      w.show();
      walk.Save(&w, QStringLiteral("main-window"));
      // The first grab happens before login. A failed login clears the hook and ends the run with
      // 1.
      if (w.ConnectTargets(QString::fromStdString(o.server), QString::fromStdString(o.user),
                           QString::fromStdString(o.password), kAccountAdministrator) != 1) {
        std::fprintf(stderr, "KTF-Client: cannot log in to %s as %s\n", o.server.c_str(), o.user.c_str());
        SetMessageHook(nullptr);
        return 1;
      }
      const std::vector<QTreeWidgetItem*> nodes = w.AllNodes();
      // Each node is selected and the whole window grabbed, named by Slug with the node's position
      // in AllNodes.
      for (size_t i = 0; i < nodes.size(); ++i) {
        w.tree()->setCurrentItem(nodes[i]);
        walk.Save(&w, Slug(nodes[i], static_cast<int>(i)));
      }
      // The site list's dialogs, on the first site that uses the public policy.
      for (QTreeWidgetItem* n : nodes) {
        auto* list = dynamic_cast<SiteListPage*>(MainWindow::PageOf(n));
        // Only a site list node one level below a top-level node is used, and only its first
        // public-mode row. The loop stops after the first such node whether or not a row matched.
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
      // The account pages' dialogs and questions (answered No, cancelled).
      for (QTreeWidgetItem* n : nodes) {
        auto* users = dynamic_cast<UserManagerPage*>(MainWindow::PageOf(n));
        if (users == nullptr) continue;
        w.tree()->setCurrentItem(n);
        walk.SaveModal([users] { users->AddAccount(true); }, QStringLiteral("add-admin-account"));
        walk.SaveModal([users] { users->AddAccount(false); }, QStringLiteral("add-user-account"));
        if (users->SelectRow(true, 0)) {
          walk.SaveModal([users] { users->ModifyAccount(true); }, QStringLiteral("modify-admin-account"));
        }
        // A sample account row feeds a modify dialog built directly. Its password and sites groups
        // are enabled and the first site is checked, so those controls appear filled in.
        const AccountRow sample{"webuser", 2, "", "", "", 6, 10};
        AccountDialog modify_user(&w, w.servers().front().get(), false, &sample, users->SiteScopes());
        modify_user.password_group()->setChecked(true);
        modify_user.sites_group()->setChecked(true);
        if (QTreeWidgetItem* first = modify_user.site_tree()->topLevelItem(0)) first->setCheckState(0, Qt::Checked);
        walk.SaveWindow(&modify_user, QStringLiteral("modify-user-account"));
        SaveMessageBox(&walk, QMessageBox::Question, 27075, QMessageBox::Yes | QMessageBox::No,
                       QStringLiteral("delete-account-question"));
        SaveMessageBox(&walk, QMessageBox::Warning, 27076, QMessageBox::Ok, QStringLiteral("last-admin-account"));
        // Built with no parent, the password page is a window of its own, so it gets an explicit
        // size before the grab.
        ChangePasswordPage change(nullptr, w.servers().front().get());
        change.resize(760, 420);
        walk.SaveWindow(&change, QStringLiteral("change-password-page"));
        break;
      }
      // The file management page inside the server's root folder, its two
      // dialogs (cancelled) and the transfer window; the command line with
      // the output of a command.
      for (QTreeWidgetItem* n : nodes) {
        auto* files = dynamic_cast<FilePage*>(MainWindow::PageOf(n));
        if (files == nullptr) continue;
        w.tree()->setCurrentItem(n);
        // The folder grab and both dialogs need OpenPath to return 1 and the listing to have an
        // entry. The first entry is selected so rename has a target.
        if (files->OpenPath(QStringLiteral("/")) == 1 && files->list()->topLevelItemCount() > 0) {
          files->SelectNames({files->list()->topLevelItem(0)->text(0)});
          walk.Save(&w, QStringLiteral("file-management-folder"));
          walk.SaveModal([files] { files->NewFolder(); }, QStringLiteral("new-folder-dialog"));
          walk.SaveModal([files] { files->RenameSelected(); }, QStringLiteral("rename-dialog"));
        }
        // Both directions use the same sample pair of paths, swapped as source and destination,
        // with 7654321 of 20971520 bytes shown.
        for (const bool upload : {true, false}) {
          TransferDialog transfer(&w, upload);
          const QString local = QStringLiteral("/home/admin/site/shop/images/banner.jpg");
          const QString remote = QStringLiteral("/srv/www/shop/images/banner.jpg");
          transfer.ShowProgress(upload ? local : remote, upload ? remote : local, 7654321, 20971520);
          walk.SaveWindow(&transfer, upload ? QStringLiteral("upload-progress") : QStringLiteral("download-progress"));
        }
        break;
      }
      for (QTreeWidgetItem* n : nodes) {
        auto* shell = dynamic_cast<ShellPage*>(MainWindow::PageOf(n));
        if (shell == nullptr) continue;
        w.tree()->setCurrentItem(n);
        shell->command_edit()->setText(QStringLiteral("echo Hello from $(hostname); ls -l"));
        // After a successful send, waits up to 3 seconds for "total", which ls -l prints, to
        // appear in the output, sleeping 20 ms between passes.
        if (shell->SendCommand() == 1) {
          QElapsedTimer waited;
          waited.start();
          while (waited.elapsed() < 3000 && !shell->output()->toPlainText().contains(QStringLiteral("total"))) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
          }
          QApplication::processEvents();
        }
        shell->command_edit()->setText(QStringLiteral("df -h ."));
        walk.Save(&w, QStringLiteral("command-line-output"));
        shell->Interrupt();
        break;
      }
      SaveMessageBox(&walk, QMessageBox::Warning, 29019, QMessageBox::Ok, QStringLiteral("root-refused"));
      SaveMessageBox(&walk, QMessageBox::Warning, 31004, QMessageBox::Ok, QStringLiteral("command-refused"));
      SaveLogPages(&walk, &w, nodes);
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
      // Test runs before the grab so the result line holds an outcome; the sample matches only
      // because ignore case is checked.
      regexp.Test();
      walk.SaveWindow(&regexp, QStringLiteral("regexp-test"));
      SaveMessageBox(&walk, QMessageBox::Question, 10036, QMessageBox::Yes | QMessageBox::No,
                     QStringLiteral("exit-confirmation"));
      SaveMessageBox(&walk, QMessageBox::Warning, 36000, QMessageBox::Ok, QStringLiteral("default-password"));
      SaveMessageBox(&walk, QMessageBox::Information, 33999, QMessageBox::Ok, QStringLiteral("language-chosen"));
      while (!w.servers().empty()) w.Disconnect(w.servers().front().get());
      walk.Save(&w, QStringLiteral("main-window-disconnected"));
    }
    // Counts are summed after the window block closes. The run returns 0 only when no save or
    // expected dialog failed in any language.
    written += walk.written;
    failed += walk.failed;
  }
  SetMessageHook(nullptr);
  std::printf("KTF-Client: wrote %d screenshots to %s\n", written, o.dir.c_str());
  return failed == 0 ? 0 : 1;
}

}  // namespace nb::client
