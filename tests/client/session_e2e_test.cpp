// The client's windows against the real management service (KTFSSvc with
// KTF_MDL) in a temporary machine root with two web sites: logins as an
// administrator and as user accounts, refusals, two sessions at once,
// Disconnect and Reconnect, a service that stops or hangs under an open
// session, and the site list's private-policy operations.
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/ui_texts.h"
#include "common/machine_root.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"
#include "service_fixture.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "tests/client/service_fixture.h"

namespace nb::client {

using netmod::kClientReceiveTimeoutMs;
using netmod::kDirectionSet;
using netmod::kFactoryAdminPassword;
using netmod::kLoginAdministrator;
using netmod::kSlotKindText;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::Md5Hex;
using netmod::MgmtClient;
using netmod::ServiceRequest;
using test_fixture::Child;
using test_fixture::Messages;
using test_fixture::StartService;
using test_fixture::StopService;

namespace {

// Registry paths and the scope of site 2, Shop. The scope is the site's name, an underscore and
// its id, and the policy key is the policy root with the site id appended.
constexpr char kPolicyRoot[] = "SOFTWARE\\Nimbrel\\NBWSS3";
constexpr char kShopScope[] = "Shop_2";
constexpr char kShopKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\2";

// Texts of a node's children.
QStringList Children(QTreeWidgetItem* item) {
  QStringList out;
  for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->text(0);
  return out;
}

// Answers the next modal CInputDlg with `fill` and OK.
void AnswerInputDialog(const std::function<void(CInputDlg*)>& fill, bool* seen) {
  // The zero-delay timer fires once the modal dialog's own event loop is running. If the active
  // modal widget is not a CInputDlg, the answer is dropped and *seen stays false, which lets a
  // test prove that no dialog opened.
  QTimer::singleShot(0, [fill, seen] {
    auto* dlg = qobject_cast<CInputDlg*>(QApplication::activeModalWidget());
    if (dlg == nullptr) return;
    *seen = true;
    fill(dlg);
    dlg->accept();
  });
}

}  // namespace

// init gives every case a new temporary machine root with a running service, and cleanup stops it,
// so no case sees another case's registry or sessions.
class SessionE2E : public QObject {
  Q_OBJECT

 private slots:
  // English is loaded first because several checks compare against literal English texts such as
  // "Total sites: 2" and "URL".
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  void init() {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    root_ = std::make_unique<test::TempRoot>();
    QVERIFY(StartService(*root_, &port_));
    server_ = QStringLiteral("127.0.0.1:%1").arg(port_);
  }

  // The service is stopped before the temporary root is dropped, since that root is the machine
  // root the service runs in.
  void cleanup() {
    StopService();
    root_.reset();
  }

  // After an administrator login, the window holds one server node and selects its firewall node,
  // whose site list is already filled. The use and modify buttons wait for a selected row, and
  // delete stays disabled for a site on the public policy.
  void AdministratorTree() {
    Messages m;
    MainWindow w{std::string()};
    w.show();
    QCOMPARE(w.ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 1);
    QCOMPARE(m.seen, QStringList());
    QCOMPARE(w.tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* root = w.tree()->topLevelItem(0);
    QVERIFY(root->text(0).startsWith(QStringLiteral("127.0.0.1(")));
    QVERIFY(root->text(0).endsWith(QStringLiteral(")")));
    QCOMPARE(Children(root), (QStringList{Tr(10001), Tr(10005)}));
    QTreeWidgetItem* firewall = root->child(0);
    QCOMPARE(Children(firewall), (QStringList{Tr(10002), Tr(10004)}));  // no site has a private policy
    QCOMPARE(Children(root->child(1)), (QStringList{Tr(10006), Tr(10007), Tr(10013), Tr(10014)}));
    // The firewall node is selected and shows the site list, filled.
    QCOMPARE(w.tree()->currentItem(), firewall);
    auto* list = qobject_cast<SiteListPage*>(w.page_area()->currentWidget());
    QVERIFY(list != nullptr);
    QCOMPARE(list->rows().size(), size_t{2});
    QCOMPARE(list->total_label()->text(), QStringLiteral("Total sites: 2"));
    QCOMPARE(list->list()->topLevelItem(1)->text(4), QStringLiteral("Shop"));
    QCOMPARE(list->rows()[1].mode, kSiteModePublic);
    QVERIFY(!list->use_button()->isEnabled());  // nothing selected
    list->SelectRow(1);
    QVERIFY(list->use_button()->isEnabled());
    QVERIFY(list->modify_button()->isEnabled());
    QVERIFY(!list->delete_button()->isEnabled());
    // The public policy's container shows its tabs; the root the product page.
    w.tree()->setCurrentItem(firewall->child(0));
    auto* policy = qobject_cast<PolicyContainer*>(w.page_area()->currentWidget());
    QVERIFY(policy != nullptr);
    QCOMPARE(policy->scope(), QStringLiteral("Global"));
    QCOMPARE(policy->tabs()->count(), 12);
    QCOMPARE(policy->tabs()->tabText(5), QStringLiteral("URL"));
    // Selecting the server node itself shows the product information page.
    w.tree()->setCurrentItem(root);
    QCOMPARE(w.page_area()->currentWidget(), static_cast<QWidget*>(w.product_info()));
  }

  // Admin setup goes through raw requests over a MgmtClient that closes at the end of the block.
  // Request 7500 with direction set gives Shop_2 a private policy. Each 7113 request creates an
  // account with its name in the scope word, its password's MD5 hex in slot 17 and its comma-ended
  // scope list in slot 18.
  void UserAccountSeesOnlyItsSites() {
    {
      // An administrator gives Shop a private policy and creates two users.
      MgmtClient admin;
      QCOMPARE(admin.Connect("127.0.0.1", port_), 1);
      int reason = 0;
      QCOMPARE(admin.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason), 1);
      ServiceRequest create(7500);
      create.SetWord(kWordDirection, kDirectionSet);
      create.SetText(kWordScope, kShopScope);
      QCOMPARE(admin.Call(&create), 1);
      QCOMPARE(admin.WriteNumber(7502, "", 13, 0), 1);
      for (const char* who : {"bob|Shop_2,", "carol|Global,"}) {
        const QStringList parts = QString::fromLatin1(who).split('|');
        ServiceRequest user(7113);
        user.SetText(kWordScope, parts[0].toStdString().c_str());
        user.SetKind(17, kSlotKindText);
        user.SetBlockText(17, Md5Hex("user-password").c_str());
        user.SetKind(18, kSlotKindText);
        user.SetBlockText(18, parts[1].toStdString().c_str());
        user.SetWord(13, 6);
        user.SetWord(14, 10);
        QCOMPARE(admin.Call(&user), 1);
      }
    }
    Messages m;
    MainWindow w{std::string()};
    // bob, allowed only Shop_2, sees just that site under the firewall node, and a different
    // second child of the server node than an administrator sees.
    QCOMPARE(w.ConnectTargets(server_, "bob", "user-password", kAccountUser), 1);
    QTreeWidgetItem* root = w.tree()->topLevelItem(0);
    QCOMPARE(Children(root), (QStringList{Tr(10001), Tr(10012)}));
    QTreeWidgetItem* firewall = root->child(0);
    QCOMPARE(Children(firewall), QStringList{QString::fromLatin1(kShopScope)});
    QCOMPARE(Children(firewall->child(0)), (QStringList{Tr(10003), Tr(10004)}));
    // The firewall node has no page of its own for a user: the root's shows.
    QCOMPARE(MainWindow::PageOf(firewall), static_cast<Page*>(w.product_info()));
    auto* policy = qobject_cast<PolicyContainer*>(MainWindow::PageOf(firewall->child(0)->child(0)));
    QVERIFY(policy != nullptr);
    QCOMPARE(policy->scope(), QString::fromLatin1(kShopScope));

    // A second login in the same window adds a second server node; carol, allowed only Global,
    // gets a firewall node with no children.
    QCOMPARE(w.ConnectTargets(server_, "carol", "user-password", kAccountUser), 1);
    QTreeWidgetItem* carol = w.tree()->topLevelItem(1);
    QCOMPARE(Children(carol->child(0)), QStringList());
    QCOMPARE(m.seen, QStringList());
  }

  // Each row's reason is the text id expected after the common refusal prefix.
  void RefusedLoginsSayWhy_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("reason");
    QTest::newRow("wrong password") << "admin" << "wrong-password" << kAccountAdministrator << 10011u;
    QTest::newRow("administrator as user account") << "admin" << kFactoryAdminPassword << kAccountUser << 10025u;
    QTest::newRow("no such account") << "nobody" << "whatever-pw" << kAccountAdministrator << 10024u;
  }
  void RefusedLoginsSayWhy() {
    QFETCH(QString, account);
    QFETCH(QString, password);
    QFETCH(int, kind);
    QFETCH(uint, reason);
    Messages m;
    MainWindow w{std::string()};
    // The first failure ends the list: the second target is never tried.
    QCOMPARE(w.ConnectTargets(server_ + ";" + server_, account, password, kind), 0);
    // A single message box is shown, with the prefix text directly followed by the reason, and no
    // server node is added.
    QCOMPARE(m.seen, QStringList{Tr(10009) + Tr(reason)});
    QCOMPARE(w.tree()->topLevelItemCount(), 0);
    QCOMPARE(w.page_area()->currentWidget(), static_cast<QWidget*>(w.product_info()));
  }

  // Nothing listens on port 1 of the loopback, so the first target fails with 10008. The result of
  // 0 shows that the live server after it is not tried.
  void NoServerThere() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(QStringLiteral("127.0.0.1:1;") + server_, "admin", kFactoryAdminPassword,
                              kAccountAdministrator),
             0);
    QCOMPARE(m.seen, QStringList{Tr(10008)});
    // A port that is not a number also returns 0 and leaves no server entry behind.
    QCOMPARE(w.ConnectTargets(QStringLiteral("127.0.0.1:web"), "admin", kFactoryAdminPassword, kAccountAdministrator),
             0);
    QCOMPARE(w.servers().size(), size_t{0});
  }

  // Listing the same server twice opens two separate sessions and returns their count, 2.
  void TwoSessionsDisconnectAndReconnect() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(server_ + ";" + server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 2);
    QCOMPARE(w.tree()->topLevelItemCount(), 2);
    ServerEntry* first = w.servers()[0].get();
    ServerEntry* second = w.servers()[1].get();
    // Each page talks over its own server's session.
    w.tree()->setCurrentItem(second->firewall);
    // CurrentServer follows the selected tree item, so it names the entry whose session the pages
    // use.
    QCOMPARE(w.CurrentServer(), second);
    w.Disconnect(first);
    QCOMPARE(w.tree()->topLevelItemCount(), 1);
    // Moving away and back makes the site list load again over the remaining session, which still
    // gets both rows.
    w.tree()->setCurrentItem(second->root);
    w.tree()->setCurrentItem(second->firewall);
    auto* list = qobject_cast<SiteListPage*>(w.page_area()->currentWidget());
    QVERIFY(list != nullptr);
    QCOMPARE(list->rows().size(), size_t{2});
    QCOMPARE(m.seen, QStringList());

    // Reconnect replaces the server's tree with a new session's.
    QCOMPARE(w.Reconnect(second), 1);
    QCOMPARE(w.servers().size(), size_t{1});
    QCOMPARE(w.tree()->topLevelItemCount(), 1);
    QCOMPARE(w.CurrentServer(), w.servers()[0].get());
    QVERIFY(!w.servers()[0]->session->lost());

    // With the last server gone, the tree is empty and the product information page shows.
    w.Disconnect(w.servers()[0].get());
    QCOMPARE(w.tree()->topLevelItemCount(), 0);
    QCOMPARE(w.page_area()->currentWidget(), static_cast<QWidget*>(w.product_info()));
  }

  // Two services, each in a machine root of its own: one window logs in to
  // both; a stopped one marks only its own node.
  void TwoServersAtOnce() {
    Messages m;
    MainWindow w{std::string()};
    uint16_t other_port = 0;
    {
      test::TempRoot other;  // the machine root while it lives
      QVERIFY(StartService(other, &other_port));
      const QString other_server = QStringLiteral("127.0.0.1:%1").arg(other_port);
      QCOMPARE(w.ConnectTargets(server_ + ";" + other_server, "admin", kFactoryAdminPassword, kAccountAdministrator),
               2);
      // The second entry carries the other service's port, so entries follow the order of the
      // target list.
      QCOMPARE(w.servers()[1]->port, other_port);
      // This stops the service of the other root, which is the machine root at this point.
      StopService();
    }
    QTreeWidgetItem* first = w.servers()[0]->root;
    QTreeWidgetItem* second = w.servers()[1]->root;
    // Only the stopped server's node gains the lost suffix, and it does so without any request.
    // The first server's site list still loads.
    QTRY_VERIFY_WITH_TIMEOUT(second->text(0).endsWith(Tr(10015)), 5000);
    QVERIFY(!first->text(0).endsWith(Tr(10015)));
    w.tree()->setCurrentItem(first->child(0));
    auto* list = qobject_cast<SiteListPage*>(w.page_area()->currentWidget());
    QVERIFY(list != nullptr);
    QCOMPARE(list->rows().size(), size_t{2});
    QCOMPARE(m.seen, QStringList());
    // Disconnecting the lost entry leaves the live one.
    w.Disconnect(w.servers()[1].get());
    QCOMPARE(w.tree()->topLevelItemCount(), 1);
  }

  void StoppedServiceMarksTheNode() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 1);
    QTreeWidgetItem* root = w.tree()->topLevelItem(0);
    const QString before = root->text(0);
    // Stopping the service under an open session closes its connection.
    QCOMPARE(ControlServiceAndWait("NMB_KTFS", 10000, 0, 133), int(kServiceDone));
    // It comes back on the same port (for Reconnect below).
    ::setenv("NBWSS3_MGMT_PORT", std::to_string(port_).c_str(), 1);
    // The closed connection shows without a request.
    QTRY_VERIFY_WITH_TIMEOUT(root->text(0) == before + Tr(10015), 5000);
    QVERIFY(w.servers()[0]->session->lost());
    // Pages fail at once, not one time-out each.
    QElapsedTimer t;
    t.start();
    // Two page changes over the lost session stay under a second together and raise only one
    // message, 11011.
    w.tree()->setCurrentItem(root->child(0)->child(0));
    w.tree()->setCurrentItem(root->child(0));
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(m.seen, QStringList{Tr(11011)});
    // Reconnect, once the service is back, gives a working tree again.
    ::unlink((ServiceRunDir() + "/mgmt.port").c_str());
    QCOMPARE(StartServiceAndWait("NMB_KTFS", 15000), int(kServiceDone));
    uint16_t port = 0;
    // The loop makes up to 750 tries 20 ms apart, about 15 seconds, until the port set through
    // NBWSS3_MGMT_PORT above shows up.
    for (int i = 0; i < 750 && port != port_; ++i) {
      port = static_cast<uint16_t>(std::atoi(test::ReadFile(ServiceRunDir() + "/mgmt.port").c_str()));
      if (port != port_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QCOMPARE(port, port_);
    QCOMPARE(w.Reconnect(w.servers()[0].get()), 1);
    // A good Reconnect puts the node's text back without the lost suffix.
    QCOMPARE(w.tree()->topLevelItem(0)->text(0), before);
  }

  // SIGSTOP freezes the service with its socket still open, so the first request waits out one
  // receive time-out. That wait is allowed from 100 ms under to 1000 ms over
  // kClientReceiveTimeoutMs. The session is then marked lost, and later page changes return within
  // 500 ms.
  void HungServiceCostsOneTimeOut() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 1);
    QTreeWidgetItem* root = w.tree()->topLevelItem(0);
    const pid_t pid = ServiceProcessId("NMB_KTFS");
    QVERIFY(pid > 0);
    // A server that keeps the connection open and never answers.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QElapsedTimer t;
    t.start();
    w.tree()->setCurrentItem(root->child(0)->child(0));
    w.tree()->setCurrentItem(root->child(0));  // the site list asks for the site table
    const qint64 first = t.elapsed();
    QVERIFY2(first >= kClientReceiveTimeoutMs - 100 && first < kClientReceiveTimeoutMs + 1000,
             qPrintable(QString::number(first)));
    QVERIFY(root->text(0).endsWith(Tr(10015)));
    t.restart();
    w.tree()->setCurrentItem(root);
    w.tree()->setCurrentItem(root->child(0));
    QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
    // The process is resumed here; StopService in cleanup also sends SIGCONT before stopping it.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QVERIFY(!m.seen.isEmpty());
  }

  // Row 1 is Shop. The first of the dialog's three spin boxes starts at 2048 and ends up in the
  // site key as MaxSingleKTFLogFileSize, so the 1024 set here is read back from the registry.
  void PrivatePolicyFromTheSiteList() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 1);
    ServerEntry* server = w.servers()[0].get();
    auto* list = qobject_cast<SiteListPage*>(w.page_area()->currentWidget());
    QVERIFY(list != nullptr);
    list->SelectRow(1);  // Shop, on the public policy

    // Use Private Policy: Template as the source, smaller block logs.
    bool seen = false;
    AnswerInputDialog(
        [](CInputDlg* dlg) {
          for (int i = 0; i < dlg->FieldCount(); ++i) {
            // Checks the button whose label is Template, choosing it as the source.
            if (dlg->Text(i) == QStringLiteral("Template")) static_cast<QAbstractButton*>(dlg->Editor(i))->setChecked(true);
          }
          QList<QSpinBox*> sizes = dlg->findChildren<QSpinBox*>();
          QCOMPARE(sizes.size(), 3);
          QCOMPARE(sizes[0]->value(), 2048);
          sizes[0]->setValue(1024);
        },
        &seen);
    list->UsePrivatePolicy();
    QVERIFY(seen);
    QCOMPARE(m.seen, QStringList());
    RegValue listed;
    // The scope is found in the PrivatePolicy_MB value under the policy root, and the site gets a
    // key of its own.
    QCOMPARE(RegReadValue(kPolicyRoot, "PrivatePolicy_MB", &listed), 1);
    const std::string names(listed.data.begin(), listed.data.end());
    QVERIFY2(names.find(kShopScope) != std::string::npos, names.c_str());
    QCOMPARE(RegKeyExists(kShopKey), 1);
    uint32_t kb = 0;
    QCOMPARE(RegReadDword(kShopKey, "MaxSingleKTFLogFileSize", &kb), 1);
    QCOMPARE(kb, 1024u);
    QCOMPARE(list->rows()[1].mode, kSiteModePrivate);
    // The tree gains a node for the site under the firewall node, with the same two children a
    // user sees under its site.
    QTreeWidgetItem* site = Child(server->firewall, QString::fromLatin1(kShopScope));
    QVERIFY(site != nullptr);
    QCOMPARE(Children(site), (QStringList{Tr(10003), Tr(10004)}));

    // Modify the private policy's sizes.
    list->SelectRow(1);
    // Delete is enabled now that the selected site has a private policy.
    QVERIFY(list->delete_button()->isEnabled());
    seen = false;
    AnswerInputDialog(
        [](CInputDlg* dlg) {
          QList<QSpinBox*> sizes = dlg->findChildren<QSpinBox*>();
          // Modify opens with the stored 1024, and the new 4096 is written to the same value.
          QCOMPARE(sizes[0]->value(), 1024);
          sizes[0]->setValue(4096);
        },
        &seen);
    list->Modify();
    QVERIFY(seen);
    QCOMPARE(RegReadDword(kShopKey, "MaxSingleKTFLogFileSize", &kb), 1);
    QCOMPARE(kb, 4096u);

    // Modify on a site of the public policy, answered No, changes nothing.
    list->SelectRow(0);
    m.answer = QMessageBox::No;
    seen = false;
    AnswerInputDialog([](CInputDlg*) {}, &seen);
    // On a public-policy site, Modify first asks 11035; with No, the input dialog never opens.
    list->Modify();
    QVERIFY(!seen);
    QCOMPARE(m.seen, QStringList{Tr(11035)});
    QApplication::processEvents();  // the unused answer's timer

    // Delete it: the registry, the list and the tree forget it.
    m.answer = QMessageBox::Yes;
    list->SelectRow(1);
    // After 11037 the site key is gone, for which RegKeyExists returns 2. The row is public again
    // and the firewall node is back to its two fixed children.
    list->DeletePrivatePolicy();
    QCOMPARE(m.seen.last(), Tr(11037));
    QCOMPARE(RegKeyExists(kShopKey), 2);  // gone
    QCOMPARE(list->rows()[1].mode, kSiteModePublic);
    QVERIFY(Child(server->firewall, QString::fromLatin1(kShopScope)) == nullptr);
    QCOMPARE(Children(server->firewall), (QStringList{Tr(10002), Tr(10004)}));
  }

  // Ticking the box writes at once: message 11019 follows, and a second admin session reads 1 from
  // number 7603 of Global. Refresh reloads the box from the server, and unticking writes 0.
  void IgnoreAllAndReloadAll() {
    Messages m;
    MainWindow w{std::string()};
    QCOMPARE(w.ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator), 1);
    auto* list = qobject_cast<SiteListPage*>(w.page_area()->currentWidget());
    QVERIFY(list != nullptr);
    QVERIFY(!list->ignore_box()->isChecked());
    list->ignore_box()->setChecked(true);
    QCOMPARE(m.seen, QStringList{Tr(11019)});
    // This second admin login runs while the window's own session stays open.
    MgmtClient check;
    QCOMPARE(check.Connect("127.0.0.1", port_), 1);
    int reason = 0;
    QCOMPARE(check.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason), 1);
    uint32_t on = 0;
    QCOMPARE(check.ReadNumber(7603, "Global", 13, &on), 1);
    QCOMPARE(on, 1u);
    list->Refresh();  // the box shows what the server holds
    QVERIFY(list->ignore_box()->isChecked());
    list->reload_button()->click();
    QCOMPARE(m.seen.last(), Tr(11038));
    list->ignore_box()->setChecked(false);
    QCOMPARE(check.ReadNumber(7603, "Global", 13, &on), 1);
    QCOMPARE(on, 0u);
  }

  // The rendering run: one picture per window and language, its count
  // printed; a login that fails ends it with a non-zero status.
  void ScreenshotWalk() {
    // The built client runs as a separate process on the offscreen platform and reads the password
    // from a file. It must exit 0 and report a count equal to the number of PNG files written.
    const std::string dir = root_->Host("shots");
    const std::string pw = root_->Host("pw");
    QVERIFY(test::WriteFile(pw, std::string(kFactoryAdminPassword) + "\n"));
    const std::string run = test::BuiltProgram("client/KTF-Client") + " --screenshots " + dir + " --server " +
                            server_.toStdString() + " --user admin --password-file " + pw + " 2>&1";
    std::string out;
    QCOMPARE(test::RunCommand("QT_QPA_PLATFORM=offscreen " + run, &out), 0);
    const QDir shots(QString::fromStdString(dir));
    const QStringList files = shots.entryList({QStringLiteral("*.png")}, QDir::Files);
    QVERIFY2(out.find("wrote " + std::to_string(files.size()) + " screenshots") != std::string::npos, out.c_str());
    // There must be at least 20 pictures per language, and each of the four named windows exactly
    // once for each language prefix.
    QVERIFY(files.size() >= 3 * 20);
    for (const char* lang : {"en-", "zh-hans-", "zh-hant-"}) {
      for (const char* window : {"use-private-policy", "add-user-account", "modify-admin-account", "change-password-page"}) {
        QCOMPARE(files.filter(QString::fromLatin1(lang)).filter(QString::fromLatin1(window)).size(), 1);
      }
    }
    QVERIFY(!QImage(shots.filePath(files.first())).isNull());
    // Rewriting the password file is enough to make the next run fail its login.
    QVERIFY(test::WriteFile(pw, "wrong-password\n"));
    QVERIFY(test::RunCommand("QT_QPA_PLATFORM=offscreen " + run, &out) != 0);
  }

 private:
  // Owns the current test's machine root; port_ and server_ are set by init from the service's
  // port file.
  std::unique_ptr<test::TempRoot> root_;
  uint16_t port_ = 0;
  QString server_;
};

}  // namespace nb::client

// QTEST_MAIN, unlike the GUI-less rules test, creates the application object that the shown
// windows need.
QTEST_MAIN(nb::client::SessionE2E)
#include "session_e2e_test.moc"
