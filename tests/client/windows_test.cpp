// Every window in every language: no control left with its template text
// or an empty caption; and the dialogs' own rules, driven through their
// controls on the offscreen platform.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>

#include "client/account_pages.h"
#include "client/cfg_ini.h"
#include "client/file_page.h"
#include "client/input_dlg.h"
#include "client/login_dialog.h"
#include "client/log_page.h"
#include "client/main_window.h"
#include "client/pages.h"
#include "client/regexp_dialog.h"
#include "client/shell_page.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

// Every caption a person sees in `w` and below it, with where it is.
void Captions(QWidget* w, const std::function<void(const QString& where, const QString& text)>& see) {
  // findChildren searches the whole subtree, so nested pages, tab contents and menus are visited;
  // prepending `w` puts the window itself first, which is where its own title is reported.
  QList<QWidget*> all = w->findChildren<QWidget*>();
  all.prepend(w);
  for (QWidget* c : all) {
    const QString name = QString::fromLatin1(c->metaObject()->className()) + "/" + c->objectName();
    // Only the window under test reports a title, and only if it is a dialog or main window,
    // because a child widget's windowTitle is never shown as a caption.
    if (c == w && (qobject_cast<QDialog*>(c) || qobject_cast<QMainWindow*>(c))) see(name + " title", c->windowTitle());
    if (auto* l = qobject_cast<QLabel*>(c)) {
      // The branches form one else-if chain, so each widget is reported under the first kind it
      // matches and never twice.
      see(name, l->text());
    } else if (auto* b = qobject_cast<QAbstractButton*>(c)) {
      // Tab-bar arrows and a table's corner button carry no text.
      if (!qobject_cast<QToolButton*>(c) && !c->inherits("QTableCornerButton")) see(name, b->text());
    } else if (auto* g = qobject_cast<QGroupBox*>(c)) {
      see(name, g->title());
    } else if (auto* t = qobject_cast<QTabWidget*>(c)) {
      // Each tab is reported on its own, so one empty tab among translated ones still appears as a
      // separate problem.
      for (int i = 0; i < t->count(); ++i) see(name + " tab", t->tabText(i));
    } else if (auto* tree = qobject_cast<QTreeWidget*>(c)) {
      // A hidden header shows no column names to the user, so its texts are not captions and are
      // skipped.
      if (!tree->isHeaderHidden()) {
        for (int i = 0; i < tree->columnCount(); ++i) see(name + " column", tree->headerItem()->text(i));
      }
    } else if (auto* list = qobject_cast<QListWidget*>(c)) {
      for (int i = 0; i < list->count(); ++i) see(name + " entry", list->item(i)->text());
    } else if (auto* m = qobject_cast<QMenu*>(c)) {
      // The menu's title and then the text of each of its actions are reported, all under this
      // menu's name.
      see(name + " menu", m->title());
      for (QAction* a : m->actions()) see(name + " action", a->text());
    }
  }
}

// Problems of a localised window: template texts left, or empty captions.
QStringList Problems(QWidget* w, bool texts_expected) {
  // Matches a caption that still starts with a number and '=' after optional spaces, such as
  // "24001=网址/IP：", which is the form a text has before LocaliseText replaces it; being static, it
  // is compiled only once.
  static const QRegularExpression kTemplate(QStringLiteral("^\\s*\\d+="));
  QStringList out;
  Captions(w, [&](const QString& where, const QString& text) {
    // One caption can yield both messages; the empty check runs only when texts are expected,
    // because with no language section numbered texts are empty on purpose.
    if (kTemplate.match(text).hasMatch()) out << where + ": template " + text;
    if (texts_expected && text.trimmed().isEmpty()) out << where + ": empty";
  });
  return out;
}

// Installs a message hook for its lifetime, so no modal box opens: each text is recorded in `seen`
// in order, and the box answers `answer` when the buttons offered include it, otherwise Ok.
struct Messages {
  QStringList seen;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  Messages() {
    SetMessageHook([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
      seen << text;
      // For example, with answer Yes and buttons Yes|No the reply is Yes; with only Ok offered the
      // reply is Ok.
      return (buttons & answer) ? answer : QMessageBox::Ok;
    });
  }
  // The destructor sets the hook to null rather than restoring an earlier one, so in this file
  // each Messages is destroyed before the next is created.
  ~Messages() { SetMessageHook(nullptr); }
};

// Every window the client has so far, built for the check.
std::vector<std::unique_ptr<QWidget>> AllWindows(ServerEntry* entry, SiteTreeHost* host) {
  // Every window is built with no parent, so the returned unique_ptr is its only owner and it is
  // destroyed when the vector goes.
  std::vector<std::unique_ptr<QWidget>> w;
  w.emplace_back(new MainWindow(std::string()));
  w.emplace_back(new LoginDialog(nullptr, std::string()));
  w.emplace_back(new BatchLoginDialog(nullptr, {{"10.0.0.1", "", "web"}}));
  w.emplace_back(new RegexpDialog(nullptr));
  w.emplace_back(new ProductInfoPage(nullptr));
  w.emplace_back(new PolicyContainer(nullptr, QStringLiteral("Global")));
  w.emplace_back(new SiteListPage(nullptr, entry, host));
  w.emplace_back(new LogPage(nullptr, entry, QStringLiteral("Global"), false));
  w.emplace_back(new LogPage(nullptr, entry, QStringLiteral("Global"), true));
  // ShowProgress is called before the check so the texts it fills in are checked as well; two idle
  // TransferDialogs are added further down.
  auto* transfer = new TransferDialog(nullptr, false);
  transfer->ShowProgress(QStringLiteral("/opt/NBWSS3/KTFS/Global/KTF_Log/KTF_a.log"), QStringLiteral("/tmp/KTF_a.log"),
                         1, 2);
  w.emplace_back(transfer);
  // One PlaceholderPage is built for each id in this list, and each is checked separately.
  for (uint32_t id : {10004u, 10005u, 10006u, 10007u, 10012u, 10013u, 10014u}) {
    w.emplace_back(new PlaceholderPage(nullptr, id));
  }
  w.emplace_back(new UserManagerPage(nullptr, entry));
  w.emplace_back(new ChangePasswordPage(nullptr, entry));
  // Two AccountDialogs are built: one with no row and an empty list, and one filled from this row
  // with two list entries.
  const AccountRow row{"webuser", 2, "A_1,", "", "", 6, 10};
  w.emplace_back(new AccountDialog(nullptr, entry, true, nullptr, {}));
  w.emplace_back(new AccountDialog(nullptr, entry, false, &row, {"A_1", "B_2"}));
  w.emplace_back(new FilePage(nullptr, entry));
  w.emplace_back(new ShellPage(nullptr, entry));
  w.emplace_back(new TransferDialog(nullptr, true));
  w.emplace_back(new TransferDialog(nullptr, false));
  auto* input = new CInputDlg(nullptr);
  // A CInputDlg with no fields shows little text, so one text field is added to give it captions
  // to check.
  input->AddText(Tr(11025), QString());
  w.emplace_back(input);
  return w;
}

// A SiteTreeHost whose node calls do nothing, so SiteListPage can be built without a site tree.
struct NoTree : SiteTreeHost {
  void AddSiteNode(ServerEntry*, const QString&) override {}
  void RemoveSiteNode(ServerEntry*, const QString&) override {}
};

}  // namespace

class WindowsTest : public QObject {
  Q_OBJECT

 private slots:
  // init runs before every test function, so a language loaded by one test, including the missing
  // one, cannot carry over into the next.
  void init() { QVERIFY(LoadLanguage("English") == 1); }

  void EveryWindowLocalised_data() {
    QTest::addColumn<QString>("language");
    // One data row per entry of kLanguageChoice, named after the language, so a failure shows
    // which language it came from.
    for (const char* name : kLanguageChoice) QTest::newRow(name) << QString::fromUtf8(name);
  }
  void EveryWindowLocalised() {
    QFETCH(QString, language);
    QCOMPARE(LoadLanguage(language.toStdString()), 1);
    ServerEntry entry;
    // The pages take a ServerEntry, so a session object is attached; nothing in this test connects
    // it.
    entry.session = std::make_unique<ServerSession>();
    NoTree host;
    for (auto& w : AllWindows(&entry, &host)) {
      const QStringList problems = Problems(w.get(), true);
      // All problems of one window are joined into the failure message, so a single run lists
      // every missing text.
      QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
    // The title and the product page say the product's name.
    MainWindow main{std::string()};
    QVERIFY(main.windowTitle().contains(QStringLiteral("V1.4")));
    QVERIFY(main.windowTitle().startsWith(QStringLiteral("Nimbrel")));
  }

  void MissingSectionEmptiesEveryText() {
    // With no section for the language, LoadLanguage returns 0 and every numbered text is empty,
    // as Tr(10000) shows.
    QCOMPARE(LoadLanguage("Klingon"), 0);
    QCOMPARE(Tr(10000), QString());
    ServerEntry entry;
    entry.session = std::make_unique<ServerSession>();
    NoTree host;
    for (auto& w : AllWindows(&entry, &host)) {
      w->show();
      // Passing false allows empty captions here, so only a leftover template text counts as a
      // problem.
      const QStringList problems = Problems(w.get(), false);
      QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
    // Numbered texts are empty; texts of no number stay.
    LoginDialog login(nullptr, std::string());
    QCOMPARE(login.findChild<QPushButton*>()->text().isEmpty(), true);
  }

  void TextRules() {
    QVERIFY(Tr(36000).contains('\n'));  // "\r\n" in the file: two lines
    // A text with no "number=" prefix is returned as it is.
    QCOMPARE(LocaliseText(QStringLiteral("0")), QStringLiteral("0"));
    QCOMPARE(LocaliseText(QStringLiteral("OK")), QStringLiteral("OK"));
    // Only the number before '=' is used to pick the text; the words after it are replaced by the
    // loaded language's text, English here.
    QCOMPARE(LocaliseText(QStringLiteral("24001=网址/IP：")), QStringLiteral("IP:"));
    QCOMPARE(LocaliseText(QStringLiteral("99999=never")), QString());  // no such id: empty
  }

  void LoginDialogRules() {
    QTemporaryDir dir;
    // All cases share one cfg file, so the addresses accepted in earlier cases build up and are
    // read back after the loop.
    const std::string cfg = dir.filePath("cfg.ini").toStdString();
    struct Case {
      const char* address;
      const char* account;
      const char* password;
      uint32_t message;  // 0 = accepted
      bool warned;
    };
    // `message` is the text id expected for a rejection: "ad" has 2 characters, below the 3 passed
    // to TrFormat; "short" has 5, below 8; an empty password gives 24006; the fourth case is
    // accepted but first shows Tr(36000).
    const Case cases[] = {
        {"127.0.0.1", "admin", "", 24006, false},
        {"127.0.0.1", "ad", "long-enough", 24015, false},
        {"127.0.0.1", "admin", "short", 24016, false},
        {"127.0.0.1", "admin", "tulip-70412", 0, true},
        {"10.0.0.9:21", "admin", "long-enough", 0, false},
    };
    for (const Case& c : cases) {
      Messages m;
      // A new dialog for each case, so no text typed in an earlier case remains in the fields.
      LoginDialog dlg(nullptr, cfg);
      dlg.address_box()->setEditText(QString::fromUtf8(c.address));
      dlg.account_box()->setEditText(QString::fromUtf8(c.account));
      dlg.password_edit()->setText(QString::fromUtf8(c.password));
      dlg.accept();
      // The expected messages are built in the order they are shown, with the warning first, and
      // at most one rejection text matches a case.
      QStringList expected;
      if (c.warned) expected << Tr(36000);
      if (c.message == 24015) expected << TrFormat(24015, {"3"});
      if (c.message == 24016) expected << TrFormat(24016, {"8"});
      if (c.message == 24006) expected << Tr(24006);
      QCOMPARE(m.seen, expected);
      QCOMPARE(dlg.result(), c.message == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected));
      // The account type is 1 in every case, including the rejected ones, since nothing here
      // changes the type list.
      QCOMPARE(dlg.account_type(), 1);  // the administrator entry is preselected
    }
    // The accepted ones are remembered, most recent first.
    QCOMPARE(ReadCfg(cfg, kCfgLogin, kCfgIp), std::string("10.0.0.9:21\t127.0.0.1"));
    // The account is stored only once, although it was accepted twice.
    QCOMPARE(ReadCfg(cfg, kCfgLogin, kCfgUser), std::string("admin"));
    // A long address logs in but is not stored; a reopened dialog offers
    // the latest entries and the user account type can be chosen.
    Messages m;
    LoginDialog dlg(nullptr, cfg);
    // The reopened dialog starts with the newest stored address and account, and its address list
    // holds both stored entries.
    QCOMPARE(dlg.address(), QStringLiteral("10.0.0.9:21"));
    QCOMPARE(dlg.account(), QStringLiteral("admin"));
    QCOMPARE(dlg.address_box()->count(), 2);
    dlg.address_box()->setEditText(QStringLiteral("10.0.0.1;10.0.0.2;10.0.0.3:20011"));
    dlg.password_edit()->setText(QStringLiteral("long-enough"));
    // Row 0 of the type list selects type 0, which account_type reports after accept.
    dlg.type_list()->setCurrentRow(0);
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.account_type(), 0);
    // The three addresses joined by ';' were accepted, yet the stored list is unchanged.
    QCOMPARE(ReadCfg(cfg, kCfgLogin, kCfgIp), std::string("10.0.0.9:21\t127.0.0.1"));
  }

  void BatchDialogRules() {
    Messages m;
    BatchLoginDialog dlg(nullptr, {{"10.0.0.1", "", "a"}});
    // The range 1-3 adds three rows after the preset one, giving 4; the last row, index 3, holds
    // .3 with port 8080.
    QCOMPARE(dlg.AddRows(QStringLiteral("192.168.1.1-3"), 8080, QStringLiteral("r")), 1);
    QCOMPARE(dlg.list()->topLevelItemCount(), 4);
    QCOMPARE(dlg.list()->topLevelItem(3)->text(0), QStringLiteral("192.168.1.3"));
    QCOMPARE(dlg.list()->topLevelItem(3)->text(1), QStringLiteral("8080"));
    // An address with only three parts adds no row, returns 0 and shows Tr(32018).
    QCOMPARE(dlg.AddRows(QStringLiteral("192.168.1"), 0, QString()), 0);
    QCOMPARE(m.seen, QStringList{Tr(32018)});
    // The last argument is the index of the row to replace, so row 0 changes and the count stays
    // at 4, as checked at the end.
    QCOMPARE(dlg.AddRows(QStringLiteral("10.0.0.7"), 0, QString(), 0), 1);  // Modify replaces the row
    QCOMPARE(dlg.list()->topLevelItem(0)->text(0), QStringLiteral("10.0.0.7"));
    QCOMPARE(dlg.list()->topLevelItem(0)->text(1), QString());  // port 0: the column stays empty
    // Accepting with no row selected shows Tr(32016) and leaves the dialog rejected.
    dlg.accept();
    QCOMPARE(m.seen.last(), Tr(32016));
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    dlg.list()->topLevelItem(0)->setSelected(true);
    dlg.list()->topLevelItem(2)->setSelected(true);
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.selection_text(), QStringLiteral("10.0.0.7;192.168.1.2:8080"));
    // rows() still returns all four rows, not only the selected ones.
    QCOMPARE(dlg.rows().size(), size_t{4});
  }

  void CInputDlgFields() {
    CInputDlg dlg(nullptr, QStringLiteral("t"));
    // Each Add call returns the index of the new field, so the first one, the caption, gets 0.
    const int caption = dlg.AddCaption(QStringLiteral("c"), true);
    const int a = dlg.AddChoice(QStringLiteral("Global"), true);
    const int b = dlg.AddChoice(QStringLiteral("Template"));
    dlg.AddSeparator();
    const int c = dlg.AddChoice(QStringLiteral("other group"), true);
    const int n = dlg.AddNumber(QStringLiteral("n"), 5000, 100, 0);  // bounds sorted, value kept inside
    const int t = dlg.AddText(QStringLiteral("t"), QStringLiteral("x"));
    QCOMPARE(caption, 0);
    // ChosenOf(b) returns the chosen field of b's group, which is a, the one added with true.
    QCOMPARE(dlg.ChosenOf(b), a);
    // Editor returns the field's widget; a choice's widget is a button, and checking b clears a.
    static_cast<QAbstractButton*>(dlg.Editor(b))->setChecked(true);
    QVERIFY(!dlg.Chosen(a));
    QVERIFY(dlg.Chosen(c));  // another group is not affected
    QCOMPARE(dlg.Number(n), int64_t{100});
    QCOMPARE(dlg.Text(t), QStringLiteral("x"));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("t"));
    CInputDlg untitled(nullptr);
    // Without a title argument the window title is MainTitle().
    QCOMPARE(untitled.windowTitle(), MainTitle());
  }

  // The add dialog's checks come before any request: the session here is
  // not connected, so a request would add a failure message.
  void AccountDialogChecks() {
    struct Case {
      const char* name;
      const char* password;
      const char* repeat;
      QString message;
    };
    // Each case breaks exactly one rule: a 2-character name against the minimum of 3; a repeat
    // that differs only in the case of one letter, so the comparison respects case; a 7-character
    // password against the minimum of 8.
    const Case cases[] = {
        {"ab", "long-enough", "long-enough", TrFormat(27036, {"3"})},
        {"abc", "long-enough", "long-enougH", Tr(27034)},
        {"abc", "short12", "short12", TrFormat(27035, {"8"})},
    };
    ServerEntry entry;
    entry.session = std::make_unique<ServerSession>();
    for (const Case& c : cases) {
      Messages m;
      AccountDialog dlg(nullptr, &entry, false, nullptr, {"A_1"});
      dlg.name_edit()->setText(QString::fromLatin1(c.name));
      dlg.password_edit()->setText(QString::fromLatin1(c.password));
      dlg.repeat_edit()->setText(QString::fromLatin1(c.repeat));
      dlg.accept();
      // Exactly one message, the rule's own text, shows that the check stopped the dialog before
      // any request.
      QCOMPARE(m.seen, QStringList{c.message});
      QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }
    // Past the checks, a request that fails says so and keeps the dialog.
    Messages m;
    // "abc" and "12345678" are exactly at the minimum lengths of 3 and 8, so the checks pass and
    // only the unconnected session fails, with Tr(11036).
    AccountDialog dlg(nullptr, &entry, true, nullptr, {});
    dlg.name_edit()->setText(QStringLiteral("abc"));
    dlg.password_edit()->setText(QStringLiteral("12345678"));
    dlg.repeat_edit()->setText(QStringLiteral("12345678"));
    dlg.accept();
    QCOMPARE(m.seen, QStringList{Tr(11036)});
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
  }

  void LanguageMenuAndExit() {
    QTemporaryDir dir;
    const std::string cfg = dir.filePath("cfg.ini").toStdString();
    Messages m;
    MainWindow w(cfg);
    // The menu holds three actions; triggering the third one stores the Chinese-Simplified choice
    // in the cfg and shows Tr(33999) once.
    QCOMPARE(w.language_menu()->actions().size(), 3);
    QCOMPARE(w.language_menu()->actions()[2]->data().toUInt(), 48u);
    w.language_menu()->actions()[2]->trigger();
    QCOMPARE(ReadCfg(cfg, kCfgLocale, kCfgLanguage), std::string("Chinese-Simplified(中文-简体)"));
    QCOMPARE(m.seen, QStringList{Tr(33999)});
    // LanguageCommand(64) returns false, shows nothing more and leaves the stored language as it
    // was.
    QVERIFY(!w.LanguageCommand(64));
    QCOMPARE(m.seen.size(), 1);
    QCOMPARE(ReadCfg(cfg, kCfgLocale, kCfgLanguage), std::string("Chinese-Simplified(中文-简体)"));
    // The running client keeps its texts.
    QCOMPARE(w.connect_button()->text(), QStringLiteral("Connect..."));

    // The window is shown so that close() has a visible window to keep open or hide.
    w.show();
    // Answering No to the exit question Tr(10036) keeps the window open; answering Yes lets it
    // close.
    m.answer = QMessageBox::No;
    w.close();
    QVERIFY(w.isVisible());
    QCOMPARE(m.seen.last(), Tr(10036));
    m.answer = QMessageBox::Yes;
    w.close();
    QVERIFY(!w.isVisible());
  }

  void RegexpWindow() {
    RegexpDialog dlg(nullptr);
    // After each Test call the result label holds this head text followed by one verdict text.
    const QString head = Tr(30005);
    // The steps try an empty pattern, then an empty text, then text differing only in case, then
    // the same with ignore_case on, and then an unbalanced parenthesis; each gives a different
    // verdict.
    dlg.Test();
    QCOMPARE(dlg.result()->text(), head + Tr(30009));
    dlg.pattern()->setText(QStringLiteral("union.*select"));
    dlg.Test();
    QCOMPARE(dlg.result()->text(), head + Tr(30010));
    dlg.text()->setPlainText(QStringLiteral("1 UNION SELECT 2"));
    dlg.Test();
    QCOMPARE(dlg.result()->text(), head + Tr(30006));
    dlg.ignore_case()->setChecked(true);
    dlg.Test();
    QCOMPARE(dlg.result()->text(), head + Tr(30007));
    dlg.pattern()->setText(QStringLiteral("(select"));
    dlg.Test();
    QCOMPARE(dlg.result()->text(), head + Tr(30008));
  }
};

}  // namespace nb::client

QTEST_MAIN(nb::client::WindowsTest)
#include "windows_test.moc"
