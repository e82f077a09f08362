// The log page through the real widgets against the real service and network
// module in a temporary machine root: listing with the kind filters, a 50 MB
// block log viewed without blocking the window, download and delete of each
// kind, the transfer's Cancel and free-space stop, the logging objects, and
// "exempt this" ending a block on the real web host with KTF.
#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/log_page.h"
#include "client/main_window.h"
#include "client/transfer.h"
#include "client/ui_texts.h"
#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"
#include "tests/client/service_fixture.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb::client {

using netmod::kFactoryAdminPassword;
using netmod::kLoginAdministrator;
using netmod::MgmtClient;

namespace {

namespace fs = std::filesystem;

// Root-relative folder of the Global policy's block logs; root_->Host maps it under the temporary
// machine root, both for planting files and for reading what the service wrote.
constexpr char kGlobalBlockDir[] = "opt/NBWSS3/KTFS/Global/KTF_Log/";
// Bound on the window thread's own CPU time between two turns of its event loop while a log loads
// or a filter runs; the wall-time bound is this times kLoadAllowance, 1000 ms.
constexpr int kMaxGapMs = 200;
// The wall-time pause may be longer on a machine whose cores are all busy
// with other work; the window's own work must stay below kMaxGapMs.
constexpr int kLoadAllowance = 5;

using test_fixture::Child;
using test_fixture::Messages;

// Texts of all combo entries in order, so a check can look for a name and print the whole list
// when it fails.
QStringList ComboEntries(QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// First-column texts, the file names, of the list's top-level rows in order.
QStringList ListNames(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(0);
  return out;
}

// The longest the window thread's event loop did not come round while `run`
// starts work and the loop runs until `done` is set (or `limit_ms` passes):
// a 10 ms timer notes the gaps between its ticks, in wall time and in the
// CPU time the window thread itself used (the wall gap also counts time a
// loaded machine did not run the thread at all).
struct Gaps {
  // Largest step between two successive notes in elapsed wall time, in milliseconds.
  int wall_ms = 0;
  // Largest step in the window thread's own CPU time, kept apart so that a busy machine raises
  // only wall_ms.
  int cpu_ms = 0;
};

// CPU time the calling thread has used so far, in whole milliseconds; the nanosecond part is
// truncated, not rounded.
qint64 ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// run() is called only after the tick timer has started, and note() follows it at once, so a long
// synchronous run() shows up as one large gap rather than being missed.
Gaps LargestGaps(const std::function<void()>& run, const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  // The first gap is measured from the clock's start, so the time run() takes is included.
  qint64 last = 0;
  qint64 last_cpu = ThreadCpuMs();
  Gaps g;
  // Each note keeps the maximum of the step since the previous note, then moves both references
  // forward, so only single steps count and never the running total.
  auto note = [&] {
    const qint64 now = clock.elapsed();
    const qint64 cpu = ThreadCpuMs();
    g.wall_ms = std::max(g.wall_ms, static_cast<int>(now - last));
    g.cpu_ms = std::max(g.cpu_ms, static_cast<int>(cpu - last_cpu));
    last = now;
    last_cpu = cpu;
  };
  QTimer tick;
  tick.setInterval(10);
  QEventLoop loop;
  // done() and the limit are only looked at on ticks, so the loop ends at most about one 10 ms
  // interval after either; past the limit the gaps are returned anyway and the caller's own checks
  // decide.
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    note();
    if (done() || clock.elapsed() > limit_ms) loop.quit();
  });
  tick.start();
  run();
  note();
  // Runs the page's queued work between ticks; it returns only when a tick quits it.
  loop.exec();
  return g;
}

// A block log of about `bytes` bytes: lines of five families from three
// clients over two days; `*per_client7` counts the lines of 10.0.0.7.
std::string BigBlockLog(size_t bytes, size_t* lines, size_t* per_client7) {
  // The five header lines with CRLF endings are the initial 5 in *lines; data lines are then
  // appended until the size reaches bytes, so the text may pass bytes by part of one line.
  std::string text =
      "-------------------------------------------\r\n\tNimbrel Web Application Firewall System V1.4\r\n"
      "\t\tKTF Blocking Log File\r\n-------------------------------------------\r\n"
      "2024-05-01 00:00:00.000\tBegan to record KTF blocking logs...\r\n";
  // The header is counted in size() and one line is far below 256 bytes, so the last append never
  // reallocates.
  text.reserve(bytes + 256);
  // The five formats are taken in turn by i % 5, and each gets the client and the index i, so no
  // two data lines are equal.
  const char* reasons[] = {"Blacklist IP ! IP: %s -> GET shop/index.html?page=%zu",
                           "Access too fast! IP: %s -> GET shop/list.asp?id=%zu",
                           "Non-parametric part of the URL contains a banned keyword: $ , IP: %s -> GET shop/a$%zu.html",
                           "COOKIE contains a banned keyword: select , IP: %s -> GET shop/cart?x=%zu",
                           "URL total length over limit! IP: %s -> GET shop/search?q=%zu"};
  const char* clients[] = {"10.0.0.7", "192.168.1.20", "172.16.5.4"};
  *lines = 5;
  *per_client7 = 0;
  // 256 bytes holds the timestamp and the longest format with its longest client and a size_t
  // index, so neither snprintf result is cut off.
  char line[256];
  for (size_t i = 0; text.size() < bytes; ++i) {
    // day is 1 + 2i / 1000000: i = 499999 still gives day 1, i = 500000 gives day 2, so only a log
    // reaching past half a million data lines has any second-day lines.
    const size_t day = 1 + (i * 2) / 1000000;
    const int n = std::snprintf(line, sizeof line, "2024-05-%02zu %02zu:%02zu:%02zu.%03zu\t", day, (i / 3600) % 24,
                                (i / 60) % 60, i % 60, i % 1000);
    text.append(line, static_cast<size_t>(n));
    const char* client = clients[i % 3];
    const int m = std::snprintf(line, sizeof line, reasons[i % 5], client, i);
    text.append(line, static_cast<size_t>(m));
    text += "\r\n";
    ++*lines;
    // Same test as the client pick above, so the count matches the lines naming clients[0].
    if (i % 3 == 0) ++*per_client7;
  }
  return text;
}

}  // namespace

// Each test gets a fresh temporary root, a started service and a window logged in as administrator
// from init(), and cleanup() tears them down after it.
class LogPageE2E : public QObject {
  Q_OBJECT

 private slots:
  // Loads the English texts once, so the literal strings compared below match what the window
  // shows.
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  // The bind goes to loopback; the port the service really listens on comes back in port_ and is
  // used by every connection below.
  void init() {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    root_ = std::make_unique<test::TempRoot>();
    QVERIFY(test_fixture::StartService(*root_, &port_, true));
    window_ = std::make_unique<MainWindow>(std::string());
    window_->resize(1100, 700);
    window_->show();
    // ConnectTargets returns 1 when the window's login succeeded; every test relies on this
    // connection.
    QCOMPARE(window_->ConnectTargets(QStringLiteral("127.0.0.1:%1").arg(port_), "admin", kFactoryAdminPassword,
                                     kAccountAdministrator),
             1);
  }

  // Reverse order of init(): the window, then the service, then the root the service worked in.
  void cleanup() {
    window_.reset();
    test_fixture::StopService();
    root_.reset();
  }

  // Every "Log" node shows a log page of its scope; the product log's has
  // two tabs and one kind.
  void PagesOnEveryLogNode() {
    // ShowGlobal returns null when the tree has no such node, hence the check before use.
    LogPage* global = ShowGlobal();
    QVERIFY(global != nullptr);
    QCOMPARE(global->scope(), QStringLiteral("Global"));
    QCOMPARE(global->tabs()->count(), 3);
    QCOMPARE(global->tabs()->tabText(2), QStringLiteral("Logging Object Management"));
    LogPage* product = ShowProduct();
    QVERIFY(product != nullptr);
    QVERIFY(product->product());
    QCOMPARE(product->tabs()->count(), 2);
    product->ListViewerFiles();
    // Nothing is planted here, so this entry depends on the service having written its own product
    // log.
    QVERIFY(product->file_combo()->count() > 0);  // the service's own product log
    QVERIFY(product->viewer_folder().back() == '/');
  }

  void ListsEachKindWithItsFilter_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("hidden");
    QTest::newRow("management") << int{kLogManagement} << "Mgmt_1.log" << "Error_1.log";
    QTest::newRow("error") << int{kLogError} << "Error_1.log" << "Mgmt_1.log";
    // The block row has no hidden name: an empty string skips the negative checks.
    QTest::newRow("block") << int{kLogBlock} << "KTF_test.log" << "";
  }
  void ListsEachKindWithItsFilter() {
    QFETCH(int, kind);
    QFETCH(QString, shown);
    QFETCH(QString, hidden);
    PlantLogs();
    LogPage* page = ShowGlobal();
    page->SetViewerKind(static_cast<LogKind>(kind));
    page->ListViewerFiles();
    page->file_combo()->hidePopup();
    // The folder text gets its separator before the listing.
    QVERIFY(page->viewer_folder().back() == '/');
    QVERIFY2(ComboEntries(page->file_combo()).contains(shown), qPrintable(ComboEntries(page->file_combo()).join(',')));
    if (!hidden.isEmpty()) QVERIFY(!ComboEntries(page->file_combo()).contains(hidden));
    // Tab 1 is the file list, whose kind is set apart from the viewer's kind.
    page->tabs()->setCurrentIndex(1);
    page->SetFilesKind(static_cast<LogKind>(kind));
    page->ListFiles();
    const QStringList names = ListNames(page->file_list());
    QVERIFY(names.contains(shown));
    if (!hidden.isEmpty()) QVERIFY(!names.contains(hidden));
    // Time and short size of the planted file (1536 bytes).
    QTreeWidgetItem* it = page->file_list()->findItems(shown, Qt::MatchExactly).value(0);
    QVERIFY(it != nullptr);
    // 1536 bytes is 1.5 × 1024, shown with one decimal as "1.5 KB".
    QCOMPARE(it->text(3), QStringLiteral("1.5 KB"));
    QCOMPARE(it->text(2), QStringLiteral("LOG"));
    // Modified time: two-digit year, month and day, then hours, minutes and seconds.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(it->text(1)).hasMatch());
  }

  void DownloadsAndDeletesEachKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("file");
    QTest::newRow("management") << int{kLogManagement} << "Mgmt_1.log";
    QTest::newRow("error") << int{kLogError} << "Error_1.log";
    QTest::newRow("block") << int{kLogBlock} << "KTF_test.log";
  }
  void DownloadsAndDeletesEachKind() {
    QFETCH(int, kind);
    QFETCH(QString, file);
    PlantLogs();
    Messages m;
    LogPage* page = ShowGlobal();
    page->tabs()->setCurrentIndex(1);
    page->SetFilesKind(static_cast<LogKind>(kind));
    page->ListFiles();
    // Nothing selected: the download asks for a selection.
    page->file_list()->clearSelection();
    // With no selection exactly one message, Tr(22070), is shown and nothing is fetched.
    page->DownloadSelected();
    QCOMPARE(m.seen, QStringList{Tr(22070)});
    m.seen.clear();
    const QString local = QString::fromStdString(root_->Host("local-copy"));
    QVERIFY(QDir().mkpath(local));
    // Replacing choose_folder keeps a folder dialog from opening; the copy goes to local.
    page->choose_folder = [local] { return local; };
    page->SelectFiles({file});
    page->DownloadSelected();
    // A successful download shows no message at all.
    QCOMPARE(m.seen, QStringList());
    const std::string server_file = HostOfFolder(page->files_folder()) + file.toStdString();
    QCOMPARE(test::ReadFile((local + "/" + file).toStdString()), test::ReadFile(server_file));
    // Delete with its count, then a name that is gone already.
    page->SelectFiles({file});
    page->DeleteSelected();
    // The delete first asks, Tr(22020); the default answer lets it go ahead, and a count of the
    // deleted files follows.
    QCOMPARE(m.seen, (QStringList{Tr(22020), TrFormat(22010, {QStringLiteral("1")})}));
    QVERIFY(!fs::exists(server_file));
    QVERIFY(!ListNames(page->file_list()).contains(file));
    m.seen.clear();
    // Planting and listing again puts the name back in the list; removing the file on disk behind
    // the page's back makes the delete meet a missing name, reported by name and then with a count
    // of 0.
    PlantLogs();
    page->ListFiles();
    page->SelectFiles({file});
    fs::remove(server_file);
    page->DeleteSelected();
    QCOMPARE(m.seen, (QStringList{Tr(22020), TrFormat(22029, {file}), TrFormat(22010, {QStringLiteral("0")})}));
    // Answered No: nothing is deleted.
    PlantLogs();
    page->ListFiles();
    page->SelectFiles({file});
    m.seen.clear();
    // With No as the answer only the question is shown and the file stays.
    m.answer = QMessageBox::No;
    page->DeleteSelected();
    QCOMPARE(m.seen, QStringList{Tr(22020)});
    QVERIFY(fs::exists(server_file));
  }

  void ViewsALargeBlockLogWithoutBlockingTheWindow() {
    size_t lines = 0;
    size_t client7 = 0;
    // 50 << 20 is 52428800 bytes, enough lines to reach the second day.
    const std::string big = BigBlockLog(50u << 20, &lines, &client7);
    QVERIFY(test::WriteFile(root_->Host(kGlobalBlockDir) + "KTF_big.log", big));
    LogPage* page = ShowGlobal();
    page->SetViewerKind(kLogBlock);
    page->ListViewerFiles();
    page->file_combo()->hidePopup();
    page->file_combo()->setCurrentText(QStringLiteral("KTF_big.log"));
    QList<int> steps;
    // Every progress value is kept, to check that the load reports in several steps that never go
    // back.
    connect(page->viewer_bar(), &QProgressBar::valueChanged, this, [&](int v) { steps << v; });
    int ok = -1;
    page->on_viewer_done = [&](int r) { ok = r; };
    // GetSelectedFile only starts the load; on_viewer_done ends the wait, with 120 s as the outer
    // limit.
    const Gaps gap = LargestGaps([page] { page->GetSelectedFile(); }, [&] { return ok >= 0; }, 120000);
    QCOMPARE(ok, 1);
    qInfo("largest pause of the window while a 50 MB block log came in: %d ms (%d ms of its own work)",
          gap.wall_ms, gap.cpu_ms);
    QVERIFY2(gap.cpu_ms < kMaxGapMs, qPrintable(QStringLiteral("the window worked %1 ms at once").arg(gap.cpu_ms)));
    QVERIFY2(gap.wall_ms < kMaxGapMs * kLoadAllowance,
             qPrintable(QStringLiteral("the window was blocked for %1 ms").arg(gap.wall_ms)));
    // The header lines are counted too, just as the generator counted them.
    QCOMPARE(page->lines()->total_lines(), lines);
    QVERIFY(steps.size() > 3);  // the file came in steps ...
    for (int i = 1; i < steps.size(); ++i) QVERIFY(steps[i] >= steps[i - 1]);  // ... never backwards
    QCOMPARE(steps.back(), 100);
    QCOMPARE(page->viewer_percent()->text(), QStringLiteral("100%"));
    // The last line, index lines - 1, is a data line, so it begins with the date prefix.
    QCOMPARE(page->lines()->Line(static_cast<int>(lines) - 1).substr(0, 8), std::string_view("2024-05-"));
    // The counts per family are in the family box.
    const size_t per_family = (lines - 5) / 5;
    // The "All" entry counts data lines only, lines - 5, without the header.
    QVERIFY(page->family_filter()->itemText(0).startsWith(QStringLiteral("All (%1)").arg(lines - 5)));
    QVERIFY(page->family_filter()->itemText(kFamilyCookie).contains(QString::number(per_family)));
    // Filters over 440,000 lines stay within the bound too.
    page->client_filter()->setText(QStringLiteral("10.0.0.7"));
    // Only the thread's CPU time is measured, so the filter's own cost is bounded even on a loaded
    // machine; processEvents lets work it posted run inside the measurement.
    const qint64 cpu_before = ThreadCpuMs();
    page->ApplyFilter();
    QApplication::processEvents();
    const qint64 filter_ms = ThreadCpuMs() - cpu_before;
    QVERIFY2(filter_ms < kMaxGapMs, qPrintable(QStringLiteral("the filter took %1 ms").arg(filter_ms)));
    // The client filter shows exactly the i % 3 == 0 lines.
    QCOMPARE(page->lines()->shown_lines(), client7);
    QCOMPARE(page->count_label()->text(), TrFormat(10067, {QString::number(client7), QString::number(lines)}));
    page->client_filter()->clear();
    page->family_filter()->setCurrentIndex(kFamilyCookie);
    // Cookie lines from the second day on: since that day starts at i = 500000, some match but
    // fewer than the whole family.
    page->from_filter()->setText(QStringLiteral("2024-05-02"));
    page->ApplyFilter();
    const size_t shown = page->lines()->shown_lines();
    QVERIFY(shown > 0 && shown < per_family);
    // The first and last shown rows both keep the date bound and the family.
    for (int r : {0, static_cast<int>(shown) - 1}) {
      const std::string_view line = page->lines()->Line(r);
      QVERIFY(line.substr(0, 10) >= "2024-05-02");
      QVERIFY(line.find("COOKIE") != std::string_view::npos);
    }
    // A bound that is no time is marked and changes nothing.
    page->to_filter()->setText(QStringLiteral("tomorrow"));
    // A bound that does not parse is marked through a style sheet and leaves the shown count as it
    // was.
    page->ApplyFilter();
    QCOMPARE(page->lines()->shown_lines(), shown);
    QVERIFY(!page->to_filter()->styleSheet().isEmpty());
    // A cookie line offers to remove its keyword; a black-list-IP line to
    // add its address.
    page->SelectLine(0);
    QVERIFY(page->exempt_button()->isEnabled());
    // Get again while nothing runs, then a new Get stops the running one.
    ok = -1;
    page->GetSelectedFile();
    page->GetSelectedFile();
    QTRY_VERIFY_WITH_TIMEOUT(ok == 1, 120000);
    QCOMPARE(page->lines()->total_lines(), lines);
  }

  void LoggingObjectsAreReadAndWritten() {
    Messages m;
    LogPage* page = ShowGlobal();
    // Showing tab 2 reads the 22 values that ServerValues reads with codes 3001 to 3022.
    page->tabs()->setCurrentIndex(2);  // shown: read from 3001-3022
    QTreeWidget* objects = page->objects();
    QCOMPARE(objects->topLevelItemCount(), 22);
    QCOMPARE(objects->topLevelItem(0)->text(0), QStringLiteral("IP Access Control"));
    QCOMPARE(objects->topLevelItem(21)->text(0), QStringLiteral("HTTP Return Content"));
    // Checkbox states, as digits, mirror the server's values in the same order.
    QCOMPARE(Checked(objects), ServerValues());
    page->SelectAllObjects();
    page->WriteLoggingObjects();
    QCOMPARE(ServerValues(), QString(22, QLatin1Char('1')));
    page->InvertObjects();
    QCOMPARE(Checked(objects), QString(22, QLatin1Char('0')));
    page->WriteLoggingObjects();  // nothing checked: 22 zeros
    QCOMPARE(ServerValues(), QString(22, QLatin1Char('0')));
    // Each of the two writes so far showed Tr(11039) once.
    QCOMPARE(m.seen, (QStringList{Tr(11039), Tr(11039)}));
    objects->topLevelItem(3)->setCheckState(0, Qt::Checked);
    page->WriteLoggingObjects();
    // Leaving the tab and unchecking item 3 locally, then showing the tab again, rereads from the
    // server, so the local change is dropped and item 3 shows the written 1.
    page->tabs()->setCurrentIndex(0);
    objects->topLevelItem(3)->setCheckState(0, Qt::Unchecked);
    page->tabs()->setCurrentIndex(2);  // read again
    QCOMPARE(Checked(objects), QStringLiteral("0001") + QString(18, QLatin1Char('0')));
  }

  void CancelAndNoSpaceRemoveTheShortFile_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel") << true;
    QTest::newRow("no free space") << false;
  }
  void CancelAndNoSpaceRemoveTheShortFile() {
    QFETCH(bool, cancel);
    size_t lines = 0;
    size_t client7 = 0;
    // A 30 MB log makes the transfer last long enough to be stopped half-way.
    QVERIFY(test::WriteFile(root_->Host(kGlobalBlockDir) + "KTF_big.log", BigBlockLog(30u << 20, &lines, &client7)));
    Messages m;
    LogPage* page = ShowGlobal();
    page->tabs()->setCurrentIndex(1);
    page->SetFilesKind(kLogBlock);
    page->ListFiles();
    const QString local = QString::fromStdString(root_->Host("local-copy"));
    QVERIFY(QDir().mkpath(local));
    page->choose_folder = [local] { return local; };
    QStringList sources;
    bool cancelled = false;
    if (cancel) {
      // The hook slows the transfer with set_pace_ms(5); ticks below 10 are skipped, later ones
      // record source and target tooltips, and the first tick before 1000 clicks Cancel once.
      page->on_transfer = [&](TransferDialog* dlg, FileTransfer* t) {
        t->set_pace_ms(5);
        dlg->on_tick = [&](TransferDialog* d) {
          const int permille = d->bar()->value();
          if (permille < 10) return;
          sources << d->source_label()->toolTip() + " > " + d->target_label()->toolTip();
          if (permille < 1000 && !cancelled) {
            cancelled = true;
            d->cancel_button()->click();
          }
        };
      };
    } else {
      // A reported 4096 bytes of free space is far below the file's size, so the transfer stops
      // with one message naming the file.
      page->free_space = [](const std::string&) { return uint64_t{4096}; };
    }
    page->SelectFiles({QStringLiteral("KTF_big.log")});
    page->DownloadSelected();
    // In both rows the short file is removed and the chosen folder is left empty.
    QVERIFY(!fs::exists((local + "/KTF_big.log").toStdString()));
    QVERIFY(fs::is_empty(local.toStdString()));
    if (cancel) {
      QVERIFY(cancelled);
      QCOMPARE(m.seen, QStringList());
      // The source is the server's block-log path, the target the chosen folder plus the file
      // name.
      QVERIFY(sources.front().endsWith(QStringLiteral("KTF_Log/KTF_big.log > ") + local + "/KTF_big.log"));
    } else {
      QCOMPARE(m.seen, QStringList{TrFormat(10079, {QStringLiteral("KTF_big.log")})});
    }
  }

  // Folders the server announces are made locally (a whole log folder).
  void FolderDownloadCreatesFolders() {
    PlantLogs();
    // A second connection of its own, not the window's, runs the download.
    MgmtClient c;
    QString why;
    SecondLogin login;
    login.address = "127.0.0.1";
    login.port = port_;
    login.account = "admin";
    login.password = kFactoryAdminPassword;
    login.kind = kLoginAdministrator;
    QCOMPARE(OpenSecondConnection(login, &c, &why), 1);
    const std::string local = root_->Host("local-folder");
    fs::create_directories(local);
    FolderSink sink(local);
    // stop stays false, so the download runs to its end.
    std::atomic<bool> stop{false};
    QCOMPARE(RunDownload(c, {"/opt/NBWSS3/KTFS/Global/KTF_Log"}, sink, stop, nullptr), 1);
    // The folder name the server announced was made under local, with the file inside.
    QVERIFY(fs::is_directory(local + "/KTF_Log"));
    QCOMPARE(test::ReadFile(local + "/KTF_Log/KTF_test.log"), test::ReadFile(root_->Host(kGlobalBlockDir) + "KTF_test.log"));
  }

  void ExemptThisLetsTheRequestPass_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("question");
    QTest::newRow("URL keyword removed")
        << "sale$.html" << "/sale$.html"
        << "Remove \"$\" from the list URL Non-parametric Keywords (URL\\NonParaURL\\NonParaURLInspect_KW) of policy "
           "Global and reload the policy?";
    // The 800-character query makes the request itself blocked while the file exists; the question
    // proposes the path without the query.
    QTest::newRow("URL into the privilege URLs")
        << "sale.html" << "/sale.html?q=" + QString(800, QLatin1Char('a'))
        << "Add \"/sale.html\" to the list Privilege URL (URL\\PriviledgeURL\\PriviledgeURL_MB) of policy Global and "
           "reload the policy? A list that is switched off is switched on.";
  }
  void ExemptThisLetsTheRequestPass() {
    QFETCH(QString, file);
    QFETCH(QString, target);
    QFETCH(QString, question);
    // The web host serves the file from www under the root.
    QVERIFY(test::WriteFile(root_->Host("www/" + file.toStdString()), "<html>on sale</html>"));
    test::WebHostProcess host;
    QVERIFY(host.Start());
    // The filter answers once the service has published the policy.
    QTRY_VERIFY_WITH_TIMEOUT(Get(host, "/index.html").status == 200, 15000);
    const test::HttpReply blocked = Get(host, target.toStdString());
    // A block page is known by "Blocking Tips" in its body; the status line is printed when it is
    // missing.
    QVERIFY2(blocked.body.find("Blocking Tips") != std::string::npos, blocked.status_line.c_str());
    const std::string needle = "-> GET 127.0.0.1" + target.left(20).toStdString();
    // Waits until the service's block log on disk holds the request, so the viewer will find it.
    QTRY_VERIFY_WITH_TIMEOUT(BlockLogsHold(needle), 10000);

    Messages m;
    LogPage* page = ShowGlobal();
    page->SetViewerKind(kLogBlock);
    page->ListViewerFiles();
    page->file_combo()->hidePopup();
    // The last entry is taken as the newest block log, the one holding this request.
    page->file_combo()->setCurrentIndex(page->file_combo()->count() - 1);  // the newest
    int ok = -1;
    page->on_viewer_done = [&](int r) { ok = r; };
    page->GetSelectedFile();
    QTRY_VERIFY_WITH_TIMEOUT(ok >= 0, 15000);
    QCOMPARE(ok, 1);
    int row = -1;
    // Every shown line is scanned, so row ends as the last matching line.
    for (int r = 0; r < static_cast<int>(page->lines()->shown_lines()); ++r) {
      if (page->lines()->Line(r).find(needle) != std::string_view::npos) row = r;
    }
    QVERIFY(row >= 0);
    // A line wider than the view can be scrolled to its end.
    QVERIFY(page->viewer()->horizontalScrollBar()->maximum() > 0);
    page->SelectLine(row);
    QVERIFY(page->exempt_button()->isEnabled());
    page->exempt_button()->click();
    // The question from the data row comes first, answered by the default, then Tr(10070).
    QCOMPARE(m.seen, (QStringList{question, Tr(10070)}));
    // After the reload the same request passes with 200 and the real page.
    QTRY_COMPARE_WITH_TIMEOUT(Get(host, target.toStdString()).status, 200, 10000);
    QCOMPARE(Get(host, target.toStdString()).body, std::string("<html>on sale</html>"));
    // The same line again: the value is no longer there to exempt.
    m.seen.clear();
    // A second click on the same line gives two messages, the second saying the keyword is gone or
    // the URL is already covered.
    page->exempt_button()->click();
    QCOMPARE(m.seen.size(), 2);
    QVERIFY(m.seen[1].contains(file.contains('$') ? QStringLiteral("is not in the list")
                                                  : QStringLiteral("is already covered")));
    // Stopping the host is checked, so a host that fails to stop fails the test.
    QVERIFY(host.Stop());
  }

 private:
  // Top-level item 0, child 0 is the firewall node; its child titled Tr(10004) is the Global log
  // node, and selecting it puts its page in the page area; null when the node is missing or the
  // page is no LogPage.
  LogPage* ShowGlobal() {
    QTreeWidgetItem* firewall = window_->tree()->topLevelItem(0)->child(0);
    QTreeWidgetItem* node = Child(firewall, Tr(10004));
    if (node == nullptr) return nullptr;
    window_->tree()->setCurrentItem(node);
    return qobject_cast<LogPage*>(window_->page_area()->currentWidget());
  }
  // The product log node is the child Tr(10007) of the node Tr(10005) under top-level item 0.
  LogPage* ShowProduct() {
    QTreeWidgetItem* system = Child(window_->tree()->topLevelItem(0), Tr(10005));
    QTreeWidgetItem* node = system != nullptr ? Child(system, Tr(10007)) : nullptr;
    if (node == nullptr) return nullptr;
    window_->tree()->setCurrentItem(node);
    return qobject_cast<LogPage*>(window_->page_area()->currentWidget());
  }
  // Host path of a folder text the server gave (root-relative).
  std::string HostOfFolder(const std::string& folder) { return root_->Host(folder); }
  // Plants Mgmt_1.log and Error_1.log in the policy log folder and
  // KTF_test.log in the block-log folder, 1536 bytes each.
  void PlantLogs() {
    std::string mgmt_folder;
    MgmtClient c;
    int reason = 0;
    // A separate login, so planting does not touch the window's connection.
    QCOMPARE(c.Connect("127.0.0.1", port_), 1);
    QCOMPARE(c.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason, false), 1);
    // The folder text is read from the server with code 2010 for Global; a result of 1 or more
    // counts as success.
    QVERIFY(c.ReadText(2010, "Global", &mgmt_folder) >= 1);
    // The separator is added before file names are appended to the folder.
    mgmt_folder = FolderWithSeparator(mgmt_folder);
    for (const char* name : {"Mgmt_1.log", "Error_1.log"}) {
      QVERIFY(test::WriteFile(HostOfFolder(mgmt_folder) + name, std::string(1536, 'm')));
    }
    QVERIFY(test::WriteFile(root_->Host(kGlobalBlockDir) + "KTF_test.log", std::string(1536, 'b')));
  }
  // The server's logging objects as 22 digits.
  QString ServerValues() {
    MgmtClient c;
    int reason = 0;
    // A failed connect or login gives a text that matches no digit string, so the comparison fails
    // visibly.
    if (c.Connect("127.0.0.1", port_) != 1 || c.Login("admin", kFactoryAdminPassword, kLoginAdministrator, &reason, false) != 1) {
      return QStringLiteral("no login");
    }
    QString out;
    for (uint32_t code = 3001; code <= 3022; ++code) {
      // 9 marks a value that could not be read, since a flag is 0 or 1.
      uint32_t v = 9;
      if (c.ReadNumber(code, "Global", 14, &v) < 1) v = 9;
      out += QString::number(v);
    }
    return out;
  }
  // One digit per row in order: 1 when checked, 0 otherwise.
  static QString Checked(QTreeWidget* objects) {
    QString out;
    for (int i = 0; i < objects->topLevelItemCount(); ++i) {
      out += objects->topLevelItem(i)->checkState(0) == Qt::Checked ? QLatin1Char('1') : QLatin1Char('0');
    }
    return out;
  }
  // Each request uses a fresh connection to the host's port.
  static test::HttpReply Get(const test::WebHostProcess& host, const std::string& target) {
    test::HttpConnection c(host.Port());
    c.Send(test::Request("GET", target));
    return c.Read();
  }
  bool BlockLogsHold(const std::string& needle) {
    // Every block log in the Global block-log folder is read in full and searched.
    for (const std::string& f : test::BlockLogs(root_->Host(kGlobalBlockDir))) {
      if (test::ReadFile(f).find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Made in init() and dropped last in cleanup().
  std::unique_ptr<test::TempRoot> root_;
  std::unique_ptr<MainWindow> window_;
  // Filled by StartService with the port the service listens on.
  uint16_t port_ = 0;
};

}  // namespace nb::client

// Builds a QApplication before any test runs, which the real widgets need.
QTEST_MAIN(nb::client::LogPageE2E)
#include "log_page_e2e_test.moc"
