// The file management and command-line pages against the real service and
// network module in a temporary machine root, driven through their widgets:
// browsing from the mount points, the entry operations and their messages,
// a 20 MB upload and download compared by digest, cancelled transfers that
// leave no short file, and the shell: echo, cls, Ctrl+L, Ctrl+C on a running
// command and a new shell after it, a refused command, and the page
// destroyed while a command runs.
#include <dirent.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>
#include <random>

#include "client/file_page.h"
#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/shell_page.h"
#include "client/ui_texts.h"
#include "netmodule/client_texts.h"
#include "support/temp_root.h"
#include "tests/client/service_fixture.h"

namespace nb::client {

using netmod::kFactoryAdminPassword;
using test_fixture::Child;
using test_fixture::Messages;

namespace {

// 20 × 1024 × 1024 = 20,971,520 bytes, which the size column must show as "20 MB"; it is large
// enough that a paced transfer runs for seconds, so a cancel lands in the middle of it.
constexpr int kBigFileBytes = 20 * 1024 * 1024;

// Gives the lowercase hex MD5 of a file's whole content; a file that cannot be opened gives an
// empty array, which differs from the digest of any readable file.
QByteArray Md5Of(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Md5);
  // Reads the device through to its end, so the 20 MB file is hashed without this function holding
  // it in one buffer of its own.
  h.addData(&f);
  return h.result().toHex();
}

// Fills `bytes` bytes with pseudo-random data and writes them to `path`; random content means a
// single misplaced or dropped piece changes the digest the transfer tests compare.
bool WriteRandomFile(const QString& path, int bytes) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 gen(20240601);
  std::string data(static_cast<size_t>(bytes), '\0');
  // The `i + 8 <= size` bound keeps each 8-byte copy inside the buffer; a tail of `bytes % 8`
  // bytes would stay zero, and 20 MB has none.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = gen();
    // Copies each 64-bit draw in host byte order; only the digests are compared, so the order does
    // not matter.
    std::memcpy(&data[i], &v, 8);
  }
  return test::WriteFile(path.toStdString(), data);
}

// Answers the next modal CInputDlg: its first field gets `text`, then OK.
void AnswerInput(const QString& text) {
  // The answer is queued before the button click because the click runs the dialog modally and
  // does not return until it closes; the zero timer fires inside that dialog's event loop, and if
  // no CInputDlg is the active modal widget by then it does nothing.
  QTimer::singleShot(0, [text] {
    if (auto* dlg = qobject_cast<CInputDlg*>(QApplication::activeModalWidget())) {
      // Assumes the dialog's first field is a QLineEdit.
      static_cast<QLineEdit*>(dlg->Editor(0))->setText(text);
      dlg->accept();
    }
  });
}

// A double-click as a mouse makes it: press, release, double-click,
// release (QTest's own leaves out the first release, which a list with
// drag selection needs).
void DoubleClick(QTreeWidget* list, QTreeWidgetItem* row) {
  // Lets a page that was only just shown lay out its rows, so the item rectangle below is real.
  QApplication::processEvents();  // the page's layout, once it shows
  // Scrolled into view first, so the row's rectangle lies inside the viewport and the clicks land
  // on it.
  list->scrollToItem(row);
  QWidget* vp = list->viewport();
  const QPoint at = list->visualItemRect(row).center();
  // mouseClick sends both the first press and its release.
  QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, at);
  // The double-click event carries both the viewport position and its global position, as a real
  // mouse event would.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, vp->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(vp, &dbl);
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at);
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and ".."; it gives
// 0 when the folder cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

}  // namespace

// Each test gets a fresh machine root, a running service and a main window connected as
// administrator; the file and shell pages are taken from the window's tree so that the tests drive
// the same widgets a user would.
class FileShellE2E : public QObject {
  Q_OBJECT

 private slots:
  // The English table is loaded once, so every Tr and TrFormat text compared below is the English
  // one the pages show.
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  // The environment is set before the service starts; the port the service reports back through
  // StartService is the one the window then connects to.
  void init() {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    // A new root for each test; the two files below make /data hold exactly one folder and one
    // file, which the browsing and entry tests count on.
    root_ = std::make_unique<test::TempRoot>();
    QVERIFY(test::WriteFile(root_->Host("data/a.txt"), "hello"));
    QVERIFY(test::WriteFile(root_->Host("data/sub/inner.txt"), "inner"));
    uint16_t port = 0;
    QVERIFY(test_fixture::StartService(*root_, &port));
    window_ = std::make_unique<MainWindow>(std::string());
    window_->show();
    // ConnectTargets returns 1 when the connection and login succeed.
    QCOMPARE(window_->ConnectTargets(QStringLiteral("127.0.0.1:%1").arg(port), "admin", kFactoryAdminPassword,
                                     kAccountAdministrator),
             1);
    // The second child of the first server node; the file and shell nodes are then found under it
    // by their texts.
    QTreeWidgetItem* system = window_->tree()->topLevelItem(0)->child(1);
    file_node_ = Child(system, Tr(10013));
    shell_node_ = Child(system, Tr(10014));
    QVERIFY(file_node_ != nullptr && shell_node_ != nullptr);
    // PageOf maps a tree node to its page; the casts fail, and the checks below stop the test, if
    // a node leads to a page of another type.
    files_ = qobject_cast<FilePage*>(MainWindow::PageOf(file_node_));
    shell_ = qobject_cast<ShellPage*>(MainWindow::PageOf(shell_node_));
    QVERIFY(files_ != nullptr && shell_ != nullptr);
  }

  // Torn down in the reverse of init's order: the window and its connections first, then the
  // service, then the root it ran in.
  void cleanup() {
    window_.reset();
    test_fixture::StopService();
    root_.reset();
  }

  void BrowseFromTheMountPoints() {
    // m.seen gathers the messages the pages show while m lives, and each test compares it with the
    // exact list it expects.
    Messages m;
    // Selecting the node is what brings the file page into the page area.
    window_->tree()->setCurrentItem(file_node_);
    QCOMPARE(window_->page_area()->currentWidget(), static_cast<QWidget*>(files_));
    QTreeWidget* list = files_->list();
    // The top level: the server's mount points, each a folder with its kind.
    QCOMPARE(files_->path(), QString());
    QVERIFY(list->topLevelItemCount() >= 1);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = list->topLevelItem(i);
      QVERIFY(row->text(0).startsWith(QLatin1Char('/')));
      // UserRole holds the row kind; every mount point must be a folder.
      QCOMPARE(row->data(0, Qt::UserRole).toInt(), FilePage::kRowFolder);
      // Column 2 is the kind column, which each mount point fills.
      QVERIFY(!row->text(2).isEmpty());
    }
    QTreeWidgetItem* slash = files_->Row(QStringLiteral("/"));
    QVERIFY(slash != nullptr);
    DoubleClick(list, slash);
    QCOMPARE(files_->path(), QStringLiteral("/"));
    QCOMPARE(files_->path_edit()->text(), QStringLiteral("/"));
    QVERIFY(files_->Row(QStringLiteral("data")) != nullptr);
    // Below a mount point, a folder's kind column reads Tr(29001).
    QCOMPARE(files_->Row(QStringLiteral("data"))->text(2), Tr(29001));

    DoubleClick(list, files_->Row(QStringLiteral("data")));
    QCOMPARE(files_->path(), QStringLiteral("/data"));
    // The two entries written in init, with the folder listed before the file.
    QCOMPARE(list->topLevelItemCount(), 2);
    QTreeWidgetItem* sub = list->topLevelItem(0);  // folders first
    QCOMPARE(sub->text(0), QStringLiteral("sub"));
    QCOMPARE(sub->data(0, Qt::UserRole).toInt(), FilePage::kRowFolder);
    QTreeWidgetItem* file = list->topLevelItem(1);
    QCOMPARE(file->text(0), QStringLiteral("a.txt"));
    QCOMPARE(file->data(0, Qt::UserRole).toInt(), FilePage::kRowFile);
    // "hello" is 5 bytes, shown as "5 bytes" in column 3.
    QCOMPARE(file->text(3), QStringLiteral("5 bytes"));
    // Column 1 holds the time with two-digit year, month, day, hours, minutes and seconds.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(file->text(1)).hasMatch(),
             qPrintable(file->text(1)));
    // A file row does nothing on a double-click.
    DoubleClick(list, file);
    QCOMPARE(files_->path(), QStringLiteral("/data"));

    // The path edit opens what is typed into it.
    files_->path_edit()->setText(QStringLiteral("/data/sub/"));
    // The trailing slash is dropped: "/data/sub/" opens as "/data/sub".
    QTest::keyClick(files_->path_edit(), Qt::Key_Return);
    QCOMPARE(files_->path(), QStringLiteral("/data/sub"));
    QVERIFY(files_->Row(QStringLiteral("inner.txt")) != nullptr);

    // The button with id 29008 takes the page one level up, from "/data/sub" to "/data", as the
    // compare below shows.
    files_->button(29008)->click();
    QCOMPARE(files_->path(), QStringLiteral("/data"));
    // Backspace in the path edit edits the text; anywhere else it goes up.
    files_->path_edit()->setFocus();
    // In the edit the key removes the last character, "/data" becoming "/dat", and the shown
    // folder stays the same.
    QTest::keyClick(files_->path_edit(), Qt::Key_Backspace);
    QCOMPARE(files_->path(), QStringLiteral("/data"));
    QCOMPARE(files_->path_edit()->text(), QStringLiteral("/dat"));
    list->setFocus();
    // From the list the key goes up: "/data" to "/", then "/" to the empty path, which lists the
    // mount points again.
    QTest::keyClick(list, Qt::Key_Backspace);
    QCOMPARE(files_->path(), QStringLiteral("/"));
    QTest::keyClick(list, Qt::Key_Backspace);
    QCOMPARE(files_->path(), QString());
    QVERIFY(files_->Row(QStringLiteral("/")) != nullptr);
    // A folder that is not there: the message, and the page stays put.
    QCOMPARE(files_->OpenPath(QStringLiteral("/no/such/folder")), 0);
    QCOMPARE(files_->path(), QString());
    QCOMPARE(m.seen, QStringList{TrFormat(10097, {QStringLiteral("/no/such/folder")})});
  }

  // Each row names an operation, the folder to open, a row to select, the text the dialog
  // receives, the exact messages expected and the paths that must and must not exist afterwards.
  void EntryOperations_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("folder");    // opened first
    QTest::addColumn<QString>("selected");  // row selected first
    QTest::addColumn<QString>("input");     // typed into the dialog
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("present");  // under the machine root afterwards
    QTest::addColumn<QStringList>("absent");
    const QString data = QStringLiteral("/data");
    // The delete rows expect this question among the messages and the entry gone afterwards.
    const QString sure = Tr(11037);
    QTest::newRow("new folder") << "new" << data << "" << "made" << QStringList() << QStringList{"data/made"}
                                << QStringList();
    // A taken name is refused with TrFormat(29012) and the existing folder keeps its content.
    QTest::newRow("new folder, name taken") << "new" << data << "" << "sub" << QStringList{TrFormat(29012, {"sub"})}
                                            << QStringList{"data/sub/inner.txt"} << QStringList();
    // An empty folder means the mount point list, where a new folder is refused with Tr(29014).
    QTest::newRow("new folder at the top") << "new" << "" << "" << "made" << QStringList{Tr(29014)} << QStringList()
                                           << QStringList();
    QTest::newRow("rename") << "rename" << data << "a.txt" << "b.txt" << QStringList() << QStringList{"data/b.txt"}
                            << QStringList{"data/a.txt"};
    QTest::newRow("rename onto a taken name") << "rename" << data << "a.txt" << "sub"
                                              << QStringList{TrFormat(29012, {"sub"})} << QStringList{"data/a.txt"}
                                              << QStringList();
    // A name with a slash is refused with Tr(29018); nothing moves into "sub".
    QTest::newRow("rename into another folder") << "rename" << data << "a.txt" << "sub/a.txt"
                                                << QStringList{Tr(29018)} << QStringList{"data/a.txt"}
                                                << QStringList{"data/sub/a.txt"};
    QTest::newRow("rename, nothing selected") << "rename" << data << "" << "b.txt" << QStringList{Tr(29017)}
                                              << QStringList{"data/a.txt"} << QStringList();
    // At the top the selected row is a mount point, and renaming it is refused with Tr(29019).
    QTest::newRow("rename at the top") << "rename" << "" << "/" << "x" << QStringList{Tr(29019)} << QStringList()
                                       << QStringList();
    QTest::newRow("delete a file") << "delete" << data << "a.txt" << "" << QStringList{sure}
                                   << QStringList{"data/sub"} << QStringList{"data/a.txt"};
    // Deleting a folder removes its content too, as the absent "data/sub" shows.
    QTest::newRow("delete a folder and its content") << "delete" << data << "sub" << "" << QStringList{sure}
                                                     << QStringList{"data/a.txt"} << QStringList{"data/sub"};
    QTest::newRow("delete, nothing selected") << "delete" << data << "" << "" << QStringList{Tr(29010)}
                                              << QStringList{"data/a.txt"} << QStringList();
    QTest::newRow("delete at the top") << "delete" << "" << "/" << "" << QStringList{Tr(29019)}
                                       << QStringList{"data/a.txt"} << QStringList();
  }
  void EntryOperations() {
    QFETCH(QString, operation);
    QFETCH(QString, folder);
    QFETCH(QString, selected);
    QFETCH(QString, input);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    Messages m;
    window_->tree()->setCurrentItem(file_node_);
    // OpenPath with an empty folder returns 1 and shows the mount points.
    QCOMPARE(files_->OpenPath(folder), 1);
    if (!selected.isEmpty()) files_->SelectNames({selected});
    // Queued before the click that opens the dialog; rows whose operation is refused before any
    // dialog leave the answer to find no dialog.
    if (!input.isEmpty()) AnswerInput(input);
    // Maps each operation name to the id of its button on the page.
    const QString button_of[][2] = {{"new", "29004"}, {"rename", "29005"}, {"delete", "29003"}};
    for (const auto& b : button_of) {
      if (b[0] == operation) files_->button(b[1].toInt())->click();
    }
    QApplication::processEvents();  // an answer no dialog took
    QCOMPARE(m.seen, messages);
    // Paths are checked on disk under the machine root, not through the page.
    for (const QString& p : present) QVERIFY2(QFileInfo::exists(QString::fromStdString(root_->Host(p.toStdString()))), qPrintable(p));
    for (const QString& p : absent) QVERIFY2(!QFileInfo::exists(QString::fromStdString(root_->Host(p.toStdString()))), qPrintable(p));
    // The list shows what the server holds.
    if (messages.isEmpty() || messages == QStringList{Tr(11037)}) {
      for (const QString& p : present) {
        // Only paths one level under "data" are rows of the open folder: "data/b.txt" gives the
        // row "b.txt", while "data/sub/inner.txt" is skipped.
        if (p.count('/') == 1) QVERIFY(files_->Row(p.section('/', 1)) != nullptr);
      }
      for (const QString& p : absent) {
        if (p.count('/') == 1) QVERIFY(files_->Row(p.section('/', 1)) == nullptr);
      }
    }
  }

  void UploadAndDownloadIntact() {
    Messages m;
    // `local` holds the source file and `back` receives the downloads.
    QTemporaryDir local, back;
    const QString big = local.filePath(QStringLiteral("big.bin"));
    QVERIFY(WriteRandomFile(big, kBigFileBytes));
    window_->tree()->setCurrentItem(file_node_);
    QCOMPARE(files_->OpenPath(QStringLiteral("/data")), 1);
    QList<int> seen;
    // Called for each transfer the page starts; it records the progress bar value on every tick of
    // that transfer's dialog.
    files_->on_transfer = [&seen](TransferDialog* d, FileTransfer*) {
      d->on_tick = [&seen](TransferDialog* dlg) { seen << dlg->bar()->value(); };
    };
    // Upload returns 1 when the whole file went through.
    QCOMPARE(files_->Upload({big}), 1);
    QCOMPARE(m.seen, QStringList());
    QCOMPARE(Md5Of(QString::fromStdString(root_->Host("data/big.bin"))), Md5Of(big));
    QVERIFY(files_->Row(QStringLiteral("big.bin")) != nullptr);
    QCOMPARE(files_->Row(QStringLiteral("big.bin"))->text(3), QStringLiteral("20 MB"));
    QVERIFY(!seen.isEmpty());
    // The last tick shows the bar at 1000, and the loop below checks that it never went back.
    QCOMPARE(seen.last(), 1000);
    for (int i = 1; i < seen.size(); ++i) QVERIFY(seen[i] >= seen[i - 1]);

    // A second upload of the same name is refused before anything is sent.
    QCOMPARE(files_->Upload({big}), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(29012, {"big.bin"})});

    seen.clear();
    // A file and a folder together; the folder comes down with its content, as the "sub/inner.txt"
    // check shows.
    files_->SelectNames({QStringLiteral("big.bin"), QStringLiteral("sub")});
    QCOMPARE(files_->Download(back.path()), 1);
    QCOMPARE(Md5Of(back.filePath(QStringLiteral("big.bin"))), Md5Of(big));
    QCOMPARE(Md5Of(back.filePath(QStringLiteral("sub/inner.txt"))), Md5Of(QString::fromStdString(root_->Host("data/sub/inner.txt"))));
    // `seen` was cleared, so these ticks are the download's own.
    QCOMPARE(seen.last(), 1000);
    // Downloads never overwrite a local file either.
    m.seen.clear();
    files_->SelectNames({QStringLiteral("big.bin")});
    // `back` already holds "big.bin", so the download returns 0 with the same message.
    QCOMPARE(files_->Download(back.path()), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(29012, {"big.bin"})});
  }

  void CancelLeavesNoShortFile_data() {
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("download") << false;
  }
  void CancelLeavesNoShortFile() {
    QFETCH(bool, upload);
    Messages m;
    QTemporaryDir local;
    const QString big = local.filePath(QStringLiteral("big.bin"));
    const QString on_server = QString::fromStdString(root_->Host("data/big.bin"));
    // The big file is written where the transfer starts: locally for an upload, on the server for
    // a download.
    QVERIFY(WriteRandomFile(upload ? big : on_server, kBigFileBytes));
    window_->tree()->setCurrentItem(file_node_);
    QCOMPARE(files_->OpenPath(QStringLiteral("/data")), 1);
    bool clicked = false;
    files_->on_transfer = [&clicked](TransferDialog* d, FileTransfer* t) {
      t->set_pace_ms(20);  // 640 pieces: about 13 s unless cancelled
      d->on_tick = [&clicked](TransferDialog* dlg) {
        // Cancels on the first tick that shows progress; `clicked` keeps later ticks from clicking
        // again.
        if (dlg->bar()->value() > 0 && !clicked) {
          clicked = true;
          QTest::mouseClick(dlg->cancel_button(), Qt::LeftButton);
        }
      };
    };
    QElapsedTimer t;
    t.start();
    if (upload) {
      // A cancelled transfer returns 0, and no partial file or row is left on the server.
      QCOMPARE(files_->Upload({big}), 0);
      QVERIFY(!QFileInfo::exists(on_server));
      QVERIFY(files_->Row(QStringLiteral("big.bin")) == nullptr);
    } else {
      files_->SelectNames({QStringLiteral("big.bin")});
      // The cancelled download leaves no local file and keeps the server's copy.
      QCOMPARE(files_->Download(local.path()), 0);
      QVERIFY(!QFileInfo::exists(big));
      QVERIFY(QFileInfo::exists(on_server));
    }
    QVERIFY(clicked);
    // Well below the roughly 13 s a paced transfer needs, so the cancel stopped the transfer
    // rather than letting it finish.
    QVERIFY2(t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(m.seen, QStringList());  // a cancel needs no message
  }

  void ShellCommands() {
    Messages m;
    window_->tree()->setCurrentItem(shell_node_);
    QCOMPARE(window_->page_area()->currentWidget(), static_cast<QWidget*>(shell_));
    QLineEdit* edit = shell_->command_edit();
    QPlainTextEdit* out = shell_->output();
    // Focus, text, Return: the way a user sends a command.
    const auto run = [edit](const QString& command) {
      edit->setFocus();
      edit->setText(command);
      QTest::keyClick(edit, Qt::Key_Return);
    };
    // The arithmetic is worked out by the shell, so "hello-42" shows that a shell ran the line
    // rather than the text being echoed back as typed.
    run(QStringLiteral("echo hello-$((6*7))"));
    // Polls for up to 5 s while the output arrives.
    QTRY_VERIFY_WITH_TIMEOUT(out->toPlainText().contains(QStringLiteral("hello-42")), 5000);
    QCOMPARE(edit->text(), QString());
    // The first command opened the page's first shell connection.
    QCOMPARE(shell_->shells_opened(), 1);

    // cls empties the box and is not sent: the shell would say it has no
    // such command before it echoes the next line.
    run(QStringLiteral("cls"));
    // cls clears the box at once, with no round trip.
    QCOMPARE(out->toPlainText(), QString());
    run(QStringLiteral("echo after-$((1+1))"));
    QTRY_VERIFY_WITH_TIMEOUT(out->toPlainText().contains(QStringLiteral("after-2")), 5000);
    QVERIFY2(!out->toPlainText().contains(QStringLiteral("cls")), qPrintable(out->toPlainText()));
    // Ctrl+L clears the box just as cls does.
    QTest::keyClick(edit, Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(out->toPlainText(), QString());

    // Ctrl+C on a running command closes the shell connection at once.
    run(QStringLiteral("sleep 30; echo too-late"));
    QVERIFY(shell_->shell_open());
    QElapsedTimer t;
    t.start();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    // The connection is closed as soon as the key is handled, without waiting for the command to
    // end.
    QVERIFY(!shell_->shell_open());
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    // The next command opens a new shell connection.
    run(QStringLiteral("echo second-$((2+3))"));
    QTRY_VERIFY_WITH_TIMEOUT(out->toPlainText().contains(QStringLiteral("second-5")), 5000);
    // A second connection was opened for this command.
    QCOMPARE(shell_->shells_opened(), 2);
    // "too-late" never shows, because its connection was closed before the sleep ended.
    QVERIFY(!out->toPlainText().contains(QStringLiteral("too-late")));
    QCOMPARE(m.seen, QStringList());
    // The view follows the output.
    for (int i = 0; i < 3; ++i) run(QStringLiteral("seq 1 200"));
    // Each run of seq prints "\n200\n" once (199's line break, 200, its line break), so a count of
    // 3 means all three runs arrived.
    QTRY_VERIFY_WITH_TIMEOUT(out->toPlainText().count(QStringLiteral("\n200\n")) == 3, 5000);
    // After the output arrives, the scroll bar stands at its end.
    QCOMPARE(out->verticalScrollBar()->value(), out->verticalScrollBar()->maximum());
  }

  // The service refuses to announce a command (longer than 260
  // characters): nothing runs and no shell connection is opened.
  void RefusedCommandIsNotRun() {
    Messages m;
    // "echo " and 300 x's make 305 characters, over the 260 the service accepts.
    shell_->command_edit()->setText(QStringLiteral("echo ") + QString(300, QLatin1Char('x')));
    // SendCommand returns 0 with Tr(31004) and opens no connection.
    QCOMPARE(shell_->SendCommand(), 0);
    QCOMPARE(m.seen, QStringList{Tr(31004)});
    QCOMPARE(shell_->shells_opened(), 0);
    QVERIFY(!shell_->shell_open());
    // The command stays in the edit.
    QVERIFY(!shell_->command_edit()->text().isEmpty());
  }

  void DestroyedWhileACommandRuns() {
    Messages m;
    // The page is built on the window's first server entry.
    ServerEntry* server = window_->servers()[0].get();
    // Counted before the page exists, so the compare after the delete measures only the page's own
    // thread.
    const int threads = ThreadCount();
    // The page has no parent, so this test alone deletes it.
    auto* page = new ShellPage(nullptr, server);
    page->command_edit()->setText(QStringLiteral("echo started; sleep 30"));
    QCOMPARE(page->SendCommand(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(page->output()->toPlainText().contains(QStringLiteral("started")), 5000);
    // The running command adds exactly one thread, the reader.
    QCOMPARE(ThreadCount(), threads + 1);  // the reader
    QElapsedTimer t;
    t.start();
    delete page;
    // The delete returns in under 2 s while the command would still sleep for about 30 s.
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    // The reader thread is gone once the delete returns.
    QCOMPARE(ThreadCount(), threads);
    QApplication::processEvents();  // output the reader queued last goes nowhere
    QCOMPARE(m.seen, QStringList());
  }

 private:
  // Set anew in each init and released in cleanup.
  std::unique_ptr<test::TempRoot> root_;
  std::unique_ptr<MainWindow> window_;
  // The tree nodes and pages below belong to window_ and stay valid only until window_ is reset in
  // cleanup.
  QTreeWidgetItem* file_node_ = nullptr;
  QTreeWidgetItem* shell_node_ = nullptr;
  FilePage* files_ = nullptr;
  ShellPage* shell_ = nullptr;
};

}  // namespace nb::client

// QTEST_MAIN builds a full application, which the widgets need.
QTEST_MAIN(nb::client::FileShellE2E)
#include "file_shell_e2e_test.moc"
