// The account pages against the real management service in a temporary
// machine root whose two sites are A (id 1) and B (id 2): adding accounts,
// modifying one group of an account at a time, deleting (and the last
// administrator, refused before any request), and a user account changing
// its own password from its page.
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

#include "client/account_pages.h"
#include "client/main_window.h"
#include "client/ui_texts.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "tests/client/service_fixture.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kFactoryAdminPassword;
using netmod::kLoginAdministrator;
using netmod::kLoginUser;
using netmod::kSlotKindText;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::Md5Hex;
using netmod::MgmtClient;
using netmod::ServiceRequest;
using test_fixture::Messages;
using test_fixture::StartService;
using test_fixture::StopService;

namespace {

// Registry key under which the service keeps its account lists; each account has a subkey below
// it.
constexpr char kAccountsKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Accounts";

// For example, "ops" gives the key path ending in "Accounts\ops".
std::string AccountKey(const std::string& name) {
  return std::string(kAccountsKey) + "\\" + name;
}

std::string RegText(const std::string& key, const char* value) {
  std::string out;
  // An unreadable value turns into the text "<missing>", so an absent value can still be compared
  // inside Stored. An administrator's Rights is an example (see AddAdministratorAndUser).
  if (RegReadString(key, value, &out) != 1) return "<missing>";
  return out;
}

uint32_t RegNumber(const std::string& key, const char* value) {
  // The value starts at 0xFFFFFFFF, and that is what comes back whenever RegReadDword does not
  // write it.
  uint32_t v = 0xFFFFFFFFu;
  RegReadDword(key, value, &v);
  return v;
}

// Everything the account dialog can change, as the service stores it.
struct Stored {
  // The fields hold the account's PSW, Rights, AccountState, AllowedFailTimes and DisableTime
  // values. The defaulted == compares all five, so one QCOMPARE checks the whole record.
  std::string psw, rights;
  uint32_t state = 0, fail_times = 0, lock_minutes = 0;
  bool operator==(const Stored&) const = default;
};

Stored Read(const std::string& name) {
  const std::string key = AccountKey(name);
  return {RegText(key, "PSW"), RegText(key, "Rights"), RegNumber(key, "AccountState"),
          RegNumber(key, "AllowedFailTimes"), RegNumber(key, "DisableTime")};
}

// 1 when `account` logs in with `password`.
int CanLogIn(uint16_t port, const std::string& account, const std::string& password, int32_t kind) {
  MgmtClient c;
  // -1 means the connection failed, which keeps it apart from whatever Login itself returns.
  if (c.Connect("127.0.0.1", port) != 1) return -1;
  int reason = 0;
  return c.Login(account, password, kind, &reason);
}

// Creates an account directly (not through the page under test).
int CreateAccount(uint16_t port, const std::string& name, bool admin, const std::string& password,
                  const std::string& rights) {
  // Logs in as the factory administrator. Returns 0 if connecting or logging in fails; otherwise
  // returns the Call result.
  MgmtClient c;
  int reason = 0;
  if (c.Connect("127.0.0.1", port) != 1 ||
      c.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason) != 1) {
    return 0;
  }
  ServiceRequest r(7113);
  r.SetWord(kWordDirection, kDirectionSet);
  r.SetText(kWordScope, name.c_str());
  r.SetWord(7, admin ? 1u : 0u);
  // The 6 and 10 sent here are the values ModifyOneGroup expects the dialog to show; it checks
  // fail_times_box for 6.
  r.SetWord(13, 6);
  r.SetWord(14, 10);
  r.SetKind(17, kSlotKindText);
  // The password is sent as its MD5 hex digest.
  r.SetBlockText(17, Md5Hex(password).c_str());
  // Only a user account gets a Rights block; an administrator's Rights stays absent.
  if (!admin) {
    r.SetKind(18, kSlotKindText);
    r.SetBlockText(18, rights.c_str());
  }
  return c.Call(&r);
}

// Answers the next modal account dialog: `fill`, then OK. A dialog that
// stays open after OK is cancelled and `*stayed_open` set.
struct DialogAnswer {
  // Set once the queued lambda found an AccountDialog as the active modal widget.
  bool seen = false;
  // True when the dialog was still visible after accept() and had to be rejected.
  bool stayed_open = false;
  // The dialog's window title, recorded before fill runs.
  QString title;
  QStringList sites;  // the site tree's items
};
void AnswerAccountDialog(const std::function<void(AccountDialog*)>& fill, DialogAnswer* answer) {
  // A zero-delay single shot fires only once an event loop runs. The click that opens the dialog
  // enters its modal loop, so the lambda then finds the dialog. If the active modal widget is no
  // AccountDialog, nothing is recorded and seen stays false.
  QTimer::singleShot(0, [fill, answer] {
    auto* dlg = qobject_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (dlg == nullptr) return;
    answer->seen = true;
    answer->title = dlg->windowTitle();
    if (QTreeWidget* t = dlg->site_tree()) {
      for (int i = 0; i < t->topLevelItemCount(); ++i) answer->sites << t->topLevelItem(i)->text(0);
    }
    fill(dlg);
    dlg->accept();
    // A dialog that refuses the OK stays visible. Rejecting it ends the modal loop, so the test
    // cannot hang.
    if (dlg->isVisible()) {
      answer->stayed_open = true;
      dlg->reject();
    }
  });
}

QStringList RowTexts(QTreeWidget* list, int row) {
  QStringList out;
  QTreeWidgetItem* it = list->topLevelItem(row);
  // A row that does not exist yields an empty list.
  for (int c = 0; it != nullptr && c < list->columnCount(); ++c) out << it->text(c);
  return out;
}

int RowOf(const UserManagerPage* page, bool admin, const std::string& name) {
  const auto& rows = page->rows(admin);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Indices come from the page's rows(admin) and are used directly as list rows for SelectRow.
    // -1 means no row has that name.
    if (rows[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

class AccountsE2E : public QObject {
  Q_OBJECT

 private slots:
  // English texts make the Tr and TrFormat comparisons below deterministic.
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  void init() {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    root_ = std::make_unique<test::TempRoot>();
    QVERIFY(StartService(*root_, &port_));
    const std::string site = test::BuiltProgram("webhost/nbsite");
    // The nbsite calls rename sites 1 and 2, which is why the dialogs list them as "A_1" and
    // "B_2".
    QCOMPARE(test::RunCommand(site + " change 1 --name A >/dev/null"), 0);
    QCOMPARE(test::RunCommand(site + " change 2 --name B >/dev/null"), 0);
    server_ = QStringLiteral("127.0.0.1:%1").arg(port_);
  }

  void cleanup() {
    // The service is stopped before its temporary root is deleted.
    StopService();
    root_.reset();
  }

  void AddAdministratorAndUser() {
    Messages m;
    MainWindow w{std::string()};
    UserManagerPage* page = OpenUserManager(&w);
    QVERIFY(page != nullptr);
    // Both lists with every column; the logged-in administrator's row.
    QCOMPARE(page->list(true)->columnCount(), 6);
    QCOMPARE(page->list(false)->columnCount(), 7);
    QCOMPARE(page->list(false)->headerItem()->text(3), Tr(27013));
    QCOMPARE(page->list(true)->topLevelItemCount(), 1);
    QCOMPARE(page->list(false)->topLevelItemCount(), 0);
    const QStringList admin_row = RowTexts(page->list(true), 0);
    // The first four columns hold the row number, the login-state text, the name and the address
    // of the logged-in administrator.
    QCOMPARE(admin_row.mid(0, 4), (QStringList{"1", Tr(27063), "admin", "127.0.0.1"}));
    // Column 4 holds a login time starting with "20", with no trailing newline.
    QVERIFY2(admin_row[4].startsWith(QStringLiteral("20")) && !admin_row[4].endsWith('\n'),
             qPrintable(admin_row[4]));
    QCOMPARE(admin_row[5], TrFormat(27070, {"6", "10"}));
    // Modify and Delete stay off until a row in that list is selected.
    QVERIFY(!page->modify_button(true)->isEnabled());
    QVERIFY(!page->delete_button(true)->isEnabled());
    QVERIFY(page->SelectRow(true, 0));
    QVERIFY(page->modify_button(true)->isEnabled() && page->delete_button(true)->isEnabled());
    QVERIFY(!page->modify_button(false)->isEnabled());

    DialogAnswer a;
    AnswerAccountDialog(
        [](AccountDialog* d) {
          d->name_edit()->setText("ops");
          d->password_edit()->setText("ops-password-1");
          d->repeat_edit()->setText("ops-password-1");
          d->fail_times_box()->setValue(4);
          d->lock_minutes_box()->setValue(15);
        },
        &a);
    // click() runs the dialog's modal loop, and AnswerAccountDialog fills and confirms it from
    // inside that loop.
    page->add_button(true)->click();
    QVERIFY(a.seen && !a.stayed_open);
    QCOMPARE(a.title, Tr(27020));
    // The account list is stored as names, each followed by a comma.
    QCOMPARE(RegText(kAccountsKey, "Admin_Account_MB"), std::string("admin,ops,"));
    // A new administrator gets state 2, no Rights, and the fail and lock values typed in (4 and
    // 15).
    QCOMPARE(Read("ops"), (Stored{Md5Hex("ops-password-1"), "<missing>", 2, 4, 15}));

    a = {};
    AnswerAccountDialog(
        [](AccountDialog* d) {
          d->name_edit()->setText("webuser");
          d->password_edit()->setText("web-password-1");
          d->repeat_edit()->setText("web-password-1");
          // The sites are ticked B before A, yet Rights below comes out as "A_1,B_2,".
          QVERIFY(d->CheckSite("B_2"));
          QVERIFY(d->CheckSite("A_1"));
        },
        &a);
    page->add_button(false)->click();
    QVERIFY(a.seen && !a.stayed_open);
    QCOMPARE(a.title, Tr(27050));
    QCOMPARE(a.sites, (QStringList{"A_1", "B_2"}));
    QCOMPARE(RegText(kAccountsKey, "Account_MB"), std::string("webuser,"));
    // Fields left untouched keep the dialog's defaults, 6 and 10.
    QCOMPARE(Read("webuser"), (Stored{Md5Hex("web-password-1"), "A_1,B_2,", 2, 6, 10}));
    QCOMPARE(m.seen, QStringList());

    // The page reloaded both lists.
    QCOMPARE(page->list(true)->topLevelItemCount(), 2);
    QCOMPARE(RowTexts(page->list(true), 1),
             (QStringList{"2", Tr(27062), "ops", "", "", TrFormat(27070, {"4", "15"})}));
    QCOMPARE(RowTexts(page->list(false), 0), (QStringList{"1", Tr(27062), "webuser", "A_1,B_2,", "",
                                                          "", TrFormat(27070, {"6", "10"})}));
    // The passwords were stored as the login exchange's digest.
    QCOMPARE(CanLogIn(port_, "ops", "ops-password-1", kLoginAdministrator), 1);
    QCOMPARE(CanLogIn(port_, "webuser", "web-password-1", kLoginUser), 1);
    page->Refresh();
    // After the logins and a Refresh, the user's row shows Tr(27063) in column 1 instead of
    // Tr(27062), and column 4 shows the login address.
    QCOMPARE(page->list(false)->topLevelItem(0)->text(1), Tr(27063));
    QCOMPARE(page->list(false)->topLevelItem(0)->text(4), QStringLiteral("127.0.0.1"));
  }

  void ModifyOneGroup_data() {
    QTest::addColumn<bool>("admin");
    QTest::addColumn<QString>("group");
    // Users have five cases, including their sites group. Administrators have four, because their
    // dialog has no sites group (checked through sites_group below).
    for (const char* g : {"none", "password", "state", "failures", "sites"}) {
      QTest::newRow((std::string("user, ") + g).c_str()) << false << QString::fromLatin1(g);
    }
    for (const char* g : {"none", "password", "state", "failures"}) {
      QTest::newRow((std::string("administrator, ") + g).c_str()) << true << QString::fromLatin1(g);
    }
  }
  void ModifyOneGroup() {
    QFETCH(bool, admin);
    QFETCH(QString, group);
    // init gives every data row a fresh root, so acct1 never exists beforehand.
    QCOMPARE(CreateAccount(port_, "acct1", admin, "first-password", "A_1,"), 1);
    const Stored before = Read("acct1");
    // Expected differs from the stored record only in the one group that gets switched on.
    Stored expected = before;
    if (group == "password") expected.psw = Md5Hex("second-password");
    if (group == "state") expected.state = 1;
    if (group == "failures") {
      expected.fail_times = 3;
      expected.lock_minutes = 20;
    }
    if (group == "sites") expected.rights = "B_2,";

    Messages m;
    MainWindow w{std::string()};
    UserManagerPage* page = OpenUserManager(&w);
    QVERIFY(page != nullptr);
    QVERIFY(page->SelectRow(admin, RowOf(page, admin, "acct1")));
    // The service's process id lets a case pause it with SIGSTOP.
    const pid_t service = ServiceProcessId("NMB_KTFS");
    ServerSession* session = w.servers()[0]->session.get();
    bool lost_after_ok = true;
    DialogAnswer a;
    AnswerAccountDialog(
        [&](AccountDialog* d) {
          QVERIFY(d->modifying());
          QVERIFY(d->name_edit()->isReadOnly());
          QCOMPARE(d->sites_group() == nullptr, admin);
          // Every field shows what is stored; each group starts switched off.
          QVERIFY(d->active_button()->isChecked());
          QCOMPARE(d->fail_times_box()->value(), 6);
          for (QGroupBox* g :
               {d->password_group(), d->state_group(), d->failure_group(), d->sites_group()}) {
            // Every group that exists must be checkable and start unchecked; an administrator's
            // missing sites group is skipped.
            if (g != nullptr) QVERIFY(g->isCheckable() && !g->isChecked());
          }
          QVERIFY(!d->password_edit()->isEnabled());
          // Values typed into every group; only the switched-on one is written.
          d->password_edit()->setText("second-password");
          d->repeat_edit()->setText("second-password");
          d->disable_button()->setChecked(true);
          d->fail_times_box()->setValue(3);
          d->lock_minutes_box()->setValue(20);
          if (!admin) {
            QVERIFY(d->CheckSite("A_1", false));
            QVERIFY(d->CheckSite("B_2"));
          }
          if (group == "password") d->password_group()->setChecked(true);
          if (group == "state") d->state_group()->setChecked(true);
          if (group == "failures") d->failure_group()->setChecked(true);
          if (group == "sites") d->sites_group()->setChecked(true);
          // In the "none" case the service is paused. If OK sent a request, it would go unanswered
          // and the session would be lost, so lost_after_ok proves nothing was sent.
          if (group == "none") ::kill(service, SIGSTOP);  // a request now would go unanswered
          d->accept();
          lost_after_ok = session->lost();
          if (group == "none") ::kill(service, SIGCONT);
        },
        &a);
    page->modify_button(admin)->click();
    QVERIFY(a.seen);
    QVERIFY(!a.stayed_open);
    QVERIFY(!lost_after_ok);
    // The title is Tr(27039) for an administrator and Tr(27051) for a user, with the account name
    // filled in.
    QCOMPARE(a.title, TrFormat(admin ? 27039 : 27051, {"acct1"}));
    QCOMPARE(m.seen, QStringList());
    QCOMPARE(Read("acct1"), expected);
    // The new password is also checked by logging in with it.
    if (group == "password")
      QCOMPARE(CanLogIn(port_, "acct1", "second-password", admin ? 1 : 0), 1);
  }

  // A failed password check keeps the dialog open and writes nothing of
  // the OK, not even the groups after it.
  void ModifyRefusedPasswordWritesNothing() {
    // The repeat differs from the new password, and the state group is switched on too, so nothing
    // at all may be written.
    QCOMPARE(CreateAccount(port_, "acct1", false, "first-password", "A_1,"), 1);
    const Stored before = Read("acct1");
    Messages m;
    MainWindow w{std::string()};
    UserManagerPage* page = OpenUserManager(&w);
    QVERIFY(page != nullptr);
    QVERIFY(page->SelectRow(false, 0));
    DialogAnswer a;
    AnswerAccountDialog(
        [](AccountDialog* d) {
          d->password_group()->setChecked(true);
          d->password_edit()->setText("second-password");
          d->repeat_edit()->setText("other-password");
          d->state_group()->setChecked(true);
          d->disable_button()->setChecked(true);
        },
        &a);
    // ModifyAccount is called directly instead of through the Modify button.
    page->ModifyAccount(false);
    QVERIFY(a.stayed_open);
    // The single message is Tr(27034), the one ChangeOwnPassword_data expects when the repeat
    // differs.
    QCOMPARE(m.seen, QStringList{Tr(27034)});
    QCOMPARE(Read("acct1"), before);
  }

  void Delete() {
    Messages m;
    MainWindow w{std::string()};
    UserManagerPage* page = OpenUserManager(&w);
    QVERIFY(page != nullptr);
    ServerSession* session = w.servers()[0]->session.get();

    // The only administrator: refused on the client, nothing is sent (a
    // stopped service would cost the session).
    const pid_t service = ServiceProcessId("NMB_KTFS");
    QVERIFY(page->SelectRow(true, 0));
    // With the service paused, any request would block. A click that returns in under a second,
    // with the session still alive, shows that the refusal happened on the client.
    QCOMPARE(::kill(service, SIGSTOP), 0);
    QElapsedTimer t;
    t.start();
    page->delete_button(true)->click();
    const qint64 took = t.elapsed();
    QCOMPARE(::kill(service, SIGCONT), 0);
    QCOMPARE(m.seen, QStringList{Tr(27076)});
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QVERIFY(!session->lost());
    QCOMPARE(RegText(kAccountsKey, "Admin_Account_MB"), std::string("admin,"));

    // A user account: No keeps it, Yes deletes it.
    QCOMPARE(CreateAccount(port_, "gone", false, "gone-password", "B_2,"), 1);
    QCOMPARE(CreateAccount(port_, "stays", false, "stays-password", "B_2,"), 1);
    page->Refresh();
    QCOMPARE(page->list(false)->topLevelItemCount(), 2);
    QVERIFY(page->SelectRow(false, RowOf(page, false, "gone")));
    m.seen.clear();
    // Messages answers the confirmation with whatever m.answer holds: No first, then Yes.
    m.answer = QMessageBox::No;
    page->delete_button(false)->click();
    QCOMPARE(m.seen, QStringList{Tr(27075)});
    // Per these checks, RegKeyExists gives 1 while the key is present and 2 once it is gone.
    QCOMPARE(RegKeyExists(AccountKey("gone")), 1);
    m.answer = QMessageBox::Yes;
    page->delete_button(false)->click();
    QCOMPARE(RegKeyExists(AccountKey("gone")), 2);
    QCOMPARE(RegText(kAccountsKey, "Account_MB"), std::string("stays,"));
    QCOMPARE(page->list(false)->topLevelItemCount(), 1);
    QCOMPARE(RowTexts(page->list(false), 0).mid(0, 3), (QStringList{"1", Tr(27062), "stays"}));
    // Once the selected row is deleted, nothing is selected, so Delete is off.
    QVERIFY(!page->delete_button(false)->isEnabled());

    // The list shows two administrators, but the other one went meanwhile:
    // the service refuses and the page says why.
    QCOMPARE(CreateAccount(port_, "ops", true, "ops-password", ""), 1);
    page->Refresh();
    QCOMPARE(page->list(true)->topLevelItemCount(), 2);
    {
      MgmtClient c;
      int reason = 0;
      QCOMPARE(c.Connect("127.0.0.1", port_), 1);
      QCOMPARE(c.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason), 1);
      ServiceRequest r(7114);
      r.SetWord(kWordDirection, kDirectionSet);
      r.SetText(kWordScope, "ops");
      r.SetWord(7, 1);
      QCOMPARE(c.Call(&r), 1);
    }
    QVERIFY(page->SelectRow(true, RowOf(page, true, "admin")));
    m.seen.clear();
    page->delete_button(true)->click();
    // The page still confirms and then sends the request. The service refuses, so a second
    // message, Tr(27068), follows, and both the key and the list stay as they were.
    QCOMPARE(m.seen, (QStringList{Tr(27075), Tr(27068)}));
    QCOMPARE(RegKeyExists(AccountKey("admin")), 1);
    QCOMPARE(page->list(true)->topLevelItemCount(), 2);
  }

  void ChangeOwnPassword_data() {
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<QString>("message");
    // Each failing row names the box expected to get focus; -1 marks the successful change.
    QTest::addColumn<int>("focus");  // 0 original, 1 new, 2 repeat, -1 none
    const QString ok = QStringLiteral("first-password");
    const QString fresh = QStringLiteral("second-password");
    QTest::newRow("changed") << ok << fresh << fresh << Tr(28005) << -1;
    QTest::newRow("wrong original") << "wrong-password" << fresh << fresh << Tr(28004) << 0;
    // Any password shorter than 8 characters, original or new, gets the TrFormat(24016) message.
    QTest::newRow("short original") << "first" << fresh << fresh << TrFormat(24016, {"8"}) << 0;
    QTest::newRow("short new") << ok << "second"
                               << "second" << TrFormat(24016, {"8"}) << 1;
    QTest::newRow("repeat differs") << ok << fresh << "second-passwort" << Tr(27034) << 2;
  }
  void ChangeOwnPassword() {
    QFETCH(QString, original);
    QFETCH(QString, fresh);
    QFETCH(QString, repeat);
    QFETCH(QString, message);
    QFETCH(int, focus);
    // Each data row starts from a fresh root, so bob always begins with "first-password".
    QCOMPARE(CreateAccount(port_, "bob", false, "first-password", "A_1,"), 1);
    Messages m;
    MainWindow w{std::string()};
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(w.ConnectTargets(server_, "bob", "first-password", kAccountUser), 1);
    // The second child of the server node is the change-password node shown to a user login.
    QTreeWidgetItem* node = w.tree()->topLevelItem(0)->child(1);
    QCOMPARE(node->text(0), Tr(10012));
    w.tree()->setCurrentItem(node);
    auto* page = qobject_cast<ChangePasswordPage*>(w.page_area()->currentWidget());
    QVERIFY(page != nullptr);
    page->original_edit()->setText(original);
    page->new_edit()->setText(fresh);
    page->repeat_edit()->setText(repeat);
    page->change_button()->click();
    QCOMPARE(m.seen, QStringList{message});
    // Only the row with focus -1 is expected to change the stored digest; every other row must
    // leave the original.
    const bool changed = focus < 0;
    QCOMPARE(RegText(AccountKey("bob"), "PSW"),
             Md5Hex(changed ? "second-password" : "first-password"));
    if (!changed) {
      // After a refusal, focus goes to the box that caused it.
      QLineEdit* edits[] = {page->original_edit(), page->new_edit(), page->repeat_edit()};
      QVERIFY(edits[focus]->hasFocus());
      return;
    }
    // A successful change clears the original-password box.
    QCOMPARE(page->original_edit()->text(), QString());
    QCOMPARE(CanLogIn(port_, "bob", "second-password", kLoginUser), 1);
    QCOMPARE(CanLogIn(port_, "bob", "first-password", kLoginUser), 0);
    // Reconnect logs in with the new password.
    QCOMPARE(w.Reconnect(w.servers()[0].get()), 1);
    QCOMPARE(m.seen.size(), 1);
  }

 private:
  // Logs `w` in as the administrator and shows the "User Manager" node.
  UserManagerPage* OpenUserManager(MainWindow* w) {
    // Returns nullptr when the administrator login fails.
    if (w->ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator) != 1)
      return nullptr;
    // The path to the User Manager node is child 1, then child 0, of the server node. Its text is
    // checked so that a different tree layout fails instead of selecting the wrong page.
    QTreeWidgetItem* node = w->tree()->topLevelItem(0)->child(1)->child(0);
    if (node->text(0) != Tr(10006)) return nullptr;
    w->tree()->setCurrentItem(node);
    // The cast yields nullptr if the selected node shows some other page.
    return qobject_cast<UserManagerPage*>(w->page_area()->currentWidget());
  }

  std::unique_ptr<test::TempRoot> root_;
  uint16_t port_ = 0;
  QString server_;
};

}  // namespace nb::client

// QTEST_MAIN creates the application and runs every private slot as a test, with init and cleanup
// around each one.
QTEST_MAIN(nb::client::AccountsE2E)
#include "accounts_e2e_test.moc"
