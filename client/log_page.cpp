/*
 * Builds the log page: a viewer tab that fetches one log file on a worker thread and shows it line
 * by line, with block-log filters and a one-line exemption; a files tab that lists, deletes and
 * downloads log files; and, except on the product page, a tab of logging-object switches. On the
 * worker, ViewerSink cuts the arriving bytes into whole-line pieces with IndexLines and posts them
 * to the window thread. There LogLinesModel appends them and the page updates the family counts,
 * the line count and the column width. TransferThread runs the download; Stop sets the stop flag,
 * shuts down the socket given to SetSocket and waits. Every other request is a session Exchange
 * made on the window thread.
 */
#include "client/log_page.h"

#include <sys/socket.h>

#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "client/log_exempt.h"
#include "client/main_window.h"
#include "client/session.h"
#include "client/transfer.h"
#include "client/ui_texts.h"
#include "common/diag.h"

namespace nb::client {

using netmod::FolderListing;
using netmod::MgmtClient;

namespace {

// A viewer piece goes to the window at this size or after this long,
// whichever comes first, so the view fills while the file arrives and the
// window thread never takes on much at once.
constexpr size_t kPieceBytes = 512 * 1024;
constexpr int kPieceMs = 100;
// The viewer keeps a file in memory; beyond this it refuses it.
constexpr int64_t kViewerMaxBytes = int64_t{1} << 30;
// The exemption reads, writes and reloads a policy: more than one exchange.
constexpr int kExemptWaitMs = 30000;

QString Percent(int p) { return QStringLiteral("%1%").arg(p); }

// Decodes the server's 8-bit text in the local code page.
QString Local(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }

// Posts `fn` to run on the window thread in `context`'s thread, unless the
// transfer was asked to stop.
template <typename Fn>
void PostTo(TransferThread::Shared& sh, QObject* context, Fn fn) {
  // The post runs under the shared mutex and only while stop is unset, so once Stop has set stop
  // nothing more is queued to the page; the queued call then runs in context's thread.
  sh.Post([&] { QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection); });
}

// The viewer's sink: hands the file to the page in pieces of whole lines,
// indexed (and, for a block log, parsed) on the worker thread.
class ViewerSink : public DownloadSink {
 public:
  // begin and piece are page callbacks; the sink calls them only through PostTo, so they always
  // run on the page's thread.
  ViewerSink(TransferThread::Shared& sh, LogPage* page, bool block_log,
             std::function<void(int64_t, bool)> begin,
             std::function<void(QByteArray, std::vector<LineRecord>)> piece)
      : sh_(sh), page_(page), block_(block_log), begin_(std::move(begin)), piece_(std::move(piece)) {}

  int Folder(const std::string&) override { return 1; }
  int BeginFile(const std::string&, int64_t size) override {
    // Refuses a second file, or one larger than kViewerMaxBytes, by returning 0; pending_ reserves
    // at most two pieces however large the file is.
    if (began_ || size > kViewerMaxBytes) return 0;  // one file, of a size memory can take
    began_ = true;
    pending_.reserve(static_cast<size_t>(std::min<int64_t>(size, 2 * kPieceBytes)));
    auto begin = begin_;
    // begin is queued before any piece to the same object, so the model is reset before the first
    // Append reaches it.
    PostTo(sh_, page_, [begin, size, block = block_] { begin(size, block); });
    clock_.start();
    return 1;
  }
  int Data(const uint8_t* data, size_t size) override {
    pending_.append(reinterpret_cast<const char*>(data), size);
    // Flushes by size or by the time since the last flush; the clock is only checked when data
    // arrives, so a stalled transfer keeps its partial piece until more data or EndFile.
    if (pending_.size() >= kPieceBytes || clock_.elapsed() >= kPieceMs) Flush(false);
    return 1;
  }
  void EndFile(bool complete) override {
    // The final flush also takes a last line that has no line break, and completeness is recorded
    // after it.
    Flush(true);
    complete_ = complete;
  }
  // True only when a file began and ended complete; a successful RunDownload alone is not enough.
  bool complete() const { return began_ && complete_; }

 private:
  void Flush(bool last) {
    std::vector<LineRecord> records;
    const std::string_view text(pending_);
    // Only whole lines go out; bytes after the last line break stay in pending_ for the next
    // flush.
    const size_t used = last ? IndexLastLines(text, base_, block_, &records) : IndexLines(text, base_, block_, &records);
    // Nothing whole to send yet: the clock is not restarted, so the next Data call tries again.
    if (used == 0 && records.empty()) return;
    QByteArray bytes(pending_.data(), static_cast<qsizetype>(used));
    pending_.erase(0, used);
    // base_ counts every byte already sent, so later records carry offsets into the model's whole
    // text.
    base_ += static_cast<uint32_t>(used);
    clock_.restart();
    auto piece = piece_;
    // bytes and records are moved into the queued call, and piece is copied, so the call owns all
    // it needs after the sink is gone.
    PostTo(sh_, page_, [piece, bytes = std::move(bytes), records = std::move(records)]() mutable {
      piece(std::move(bytes), std::move(records));
    });
  }

  TransferThread::Shared& sh_;
  LogPage* page_;
  bool block_;
  std::function<void(int64_t, bool)> begin_;
  std::function<void(QByteArray, std::vector<LineRecord>)> piece_;
  std::string pending_;
  uint32_t base_ = 0;
  bool began_ = false;
  bool complete_ = false;
  QElapsedTimer clock_;
};

QRadioButton* KindButton(QWidget* parent, QButtonGroup* group, QHBoxLayout* row, uint32_t id, LogKind kind,
                         const char* text) {
  // The group id is the LogKind, so checkedId() gives the kind of the checked button; the text has
  // the "<id>=<text>" form of the page's other texts.
  auto* b = new QRadioButton(QString::number(id) + QLatin1Char('=') + QLatin1String(text), parent);
  group->addButton(b, kind);
  row->addWidget(b);
  return b;
}

}  // namespace

// ---- the lines model ---------------------------------------------------------

int LogLinesModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has rows, one column each.
  return parent.isValid() ? 0 : static_cast<int>(shown_lines());
}

int LogLinesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant LogLinesModel::data(const QModelIndex& index, int role) const {
  // Only the display role has data; rows past the count give an empty QVariant.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const std::string_view line = Line(index.row());
  // The log's 8-bit text in the system's code page.
  return QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size()));
}

std::string_view LogLinesModel::Line(int row) const {
  // Out-of-range rows give an empty view; a view points into text_ and is only good until the next
  // Append or Begin.
  if (row < 0 || static_cast<size_t>(row) >= shown_lines()) return {};
  const LineRecord& r = records_[RecordOf(row)];
  return std::string_view(text_.constData() + r.offset, r.length);
}

// Frees the last file's text and records, resets the family counts and the longest length, and
// reserves the whole size so that appends need not reallocate.
void LogLinesModel::Begin(int64_t size, bool block_log) {
  beginResetModel();
  text_.clear();
  text_.squeeze();
  records_.clear();
  records_.shrink_to_fit();
  visible_.clear();
  counts_.fill(0);
  longest_ = 0;
  block_log_ = block_log;
  if (size > 0) text_.reserve(static_cast<qsizetype>(size));
  // A new file keeps the filter the person set.
  endResetModel();
}

// Appends the piece, then for each new record counts its family, tracks the longest line, and when
// a filter is set tests the record against the whole text received so far.
void LogLinesModel::Append(const QByteArray& bytes, const std::vector<LineRecord>& records) {
  text_.append(bytes);
  const std::string_view text(text_.constData(), static_cast<size_t>(text_.size()));
  const size_t first_new = records_.size();
  records_.insert(records_.end(), records.begin(), records.end());
  size_t added = 0;
  for (size_t i = first_new; i < records_.size(); ++i) {
    const LineRecord& r = records_[i];
    // A family value past kFamilyCount is counted as kFamilyNone.
    ++counts_[r.family < kFamilyCount ? r.family : size_t{kFamilyNone}];
    longest_ = std::max<size_t>(longest_, r.length);
    if (filtered_ && RecordPasses(filter_, r, text)) {
      visible_.push_back(static_cast<uint32_t>(i));
      ++added;
    }
  }
  // Without a filter every new record is a new row.
  if (!filtered_) added = records.size();
  if (added == 0) return;
  const int end = static_cast<int>(shown_lines());
  // The rows are already counted; the view only hears of them now.
  beginInsertRows(QModelIndex(), end - static_cast<int>(added), end - 1);
  endInsertRows();
}

// Resets the view and rescans every record; an empty filter clears visible_ and shows every line.
void LogLinesModel::SetFilter(const LineFilter& filter) {
  beginResetModel();
  filter_ = filter;
  filtered_ = !filter.Empty();
  visible_.clear();
  if (filtered_) {
    const std::string_view text(text_.constData(), static_cast<size_t>(text_.size()));
    for (size_t i = 0; i < records_.size(); ++i) {
      if (RecordPasses(filter_, records_[i], text)) visible_.push_back(static_cast<uint32_t>(i));
    }
  }
  endResetModel();
}

// ---- the worker thread ---------------------------------------------------------

void TransferThread::Shared::Post(const std::function<void()>& post) {
  // Stop sets stop under this mutex, so a post either finishes before Stop takes the lock or does
  // not happen at all.
  std::lock_guard<std::mutex> g(mu);
  if (!stop.load()) post();
}

void TransferThread::Shared::SetSocket(int socket) {
  std::lock_guard<std::mutex> g(mu);
  // Recorded under the mutex so Stop can shut it down; -1 clears it once the download is over.
  fd = socket;
  // A stop that came before the socket existed ends the wait on it at once.
  if (fd >= 0 && stop.load()) ::shutdown(fd, SHUT_RDWR);
}

void TransferThread::Start(std::function<void(Shared&)> body) {
  // Any earlier transfer is stopped first; each run gets a fresh Shared owned by both the thread
  // and this object, so a detached thread keeps its own alive.
  Stop(kStopWaitMs);
  shared_ = std::make_shared<Shared>();
  std::shared_ptr<Shared> sh = shared_;
  thread_ = std::thread([sh, body = std::move(body)] {
    body(*sh);
    std::lock_guard<std::mutex> g(sh->mu);
    // done is set under the mutex and announced, so Stop's timed wait can end as soon as the body
    // returns.
    sh->done = true;
    sh->cv.notify_all();
  });
}

void TransferThread::Stop(int wait_ms) {
  // Nothing to stop when no thread was started or it was already joined or detached.
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->stop = true;
    // Shutting the recorded socket down ends a blocking read at once instead of waiting for the
    // server.
    if (shared_->fd >= 0) ::shutdown(shared_->fd, SHUT_RDWR);
    // Waits at most wait_ms for done; a thread that ended is joined, and one that did not is
    // reported and detached.
    ended = shared_->cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return shared_->done; });
  }
  if (ended) {
    thread_.join();
  } else {
    // It holds its own state and posts nothing more; it ends alone.
    ReportError(31649, kReportDebug, nullptr, "a transfer did not end within its wait");
    thread_.detach();
  }
  // The next Start makes a new Shared; a detached thread keeps the old one through its own
  // pointer.
  shared_.reset();
}

// ---- the page ---------------------------------------------------------------------

LogPage::LogPage(QWidget* parent, ServerEntry* server, QString scope, bool product)
    : Page(parent), server_(server), scope_(std::move(scope)), product_(product) {
  setObjectName(QStringLiteral("LogPage"));
  auto* v = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("22000=Log"), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  title->setFont(f);
  v->addWidget(title);
  tabs_ = new QTabWidget(this);
  tabs_->addTab(BuildViewTab(), QStringLiteral("22001=View Logs"));
  tabs_->addTab(BuildFilesTab(), QStringLiteral("22002=Log Files Management"));
  // The product page has no objects tab, so everything that reads objects checks objects_tab_ or
  // objects_ for null.
  if (!product_) {
    objects_tab_ = BuildObjectsTab();
    tabs_->addTab(objects_tab_, QStringLiteral("22003=Logging Object Management"));
  }
  v->addWidget(tabs_, 1);
  Localise(this);
  viewer_percent_->setText(Percent(0));
  UpdateFamilyCounts();
  UpdateCount();
  // The logging objects are read from the server each time their tab is shown.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int) {
    if (objects_tab_ != nullptr && tabs_->currentWidget() == objects_tab_) LoadLoggingObjects();
  });
}

// Stops the worker before the page goes away, so it posts nothing more to the page.
LogPage::~LogPage() { viewer_.Stop(TransferThread::kStopWaitMs); }

void LogPage::Activate() {
  // Re-reads the objects when the page is shown with their tab in front.
  if (objects_tab_ != nullptr && tabs_->currentWidget() == objects_tab_) LoadLoggingObjects();
}

QWidget* LogPage::BuildViewTab() {
  auto* tab = new QWidget(tabs_);
  auto* v = new QVBoxLayout(tab);
  auto* kinds = new QHBoxLayout;
  viewer_kinds_ = new QButtonGroup(tab);
  // The product page offers only the product kind; otherwise the block kind starts checked.
  if (product_) {
    KindButton(tab, viewer_kinds_, kinds, 22005, kLogProduct, "Product Logs")->setChecked(true);
  } else {
    KindButton(tab, viewer_kinds_, kinds, 22006, kLogBlock, "Block Logs")->setChecked(true);
    KindButton(tab, viewer_kinds_, kinds, 22007, kLogManagement, "Management Logs");
    KindButton(tab, viewer_kinds_, kinds, 22008, kLogError, "Error Logs");
  }
  kinds->addStretch();
  auto* list = new QPushButton(QStringLiteral("22011=Get a list of log files"), tab);
  kinds->addWidget(list);
  v->addLayout(kinds);

  auto* pick = new QHBoxLayout;
  pick->addWidget(new QLabel(QStringLiteral("22012=Choose a log file:"), tab));
  file_combo_ = new QComboBox(tab);
  file_combo_->setMinimumContentsLength(32);
  pick->addWidget(file_combo_, 1);
  auto* get = new QPushButton(QStringLiteral("22013=Get"), tab);
  pick->addWidget(get);
  pick->addWidget(new QLabel(QStringLiteral("22014=Progress:"), tab));
  viewer_bar_ = new QProgressBar(tab);
  viewer_bar_->setRange(0, 100);
  viewer_bar_->setValue(0);
  viewer_bar_->setTextVisible(false);
  pick->addWidget(viewer_bar_);
  viewer_percent_ = new QLabel(tab);
  viewer_percent_->setObjectName(QStringLiteral("percent"));
  viewer_percent_->setMinimumWidth(QFontMetrics(viewer_percent_->font()).horizontalAdvance(QStringLiteral("100%")));
  pick->addWidget(viewer_percent_);
  v->addLayout(pick);

  // The block log's filters and the exemption of a line.
  filter_row_ = new QWidget(tab);
  auto* fr = new QHBoxLayout(filter_row_);
  fr->setContentsMargins(0, 0, 0, 0);
  fr->addWidget(new QLabel(QStringLiteral("10061=Client address:"), filter_row_));
  client_edit_ = new QLineEdit(filter_row_);
  client_edit_->setPlaceholderText(QStringLiteral("10.0.0.*"));
  fr->addWidget(client_edit_);
  fr->addWidget(new QLabel(QStringLiteral("10062=Policy family:"), filter_row_));
  family_combo_ = new QComboBox(filter_row_);
  // Item data is the family, -1 for every family; the combo index equals the family number, and
  // UpdateFamilyCounts fills in the texts.
  family_combo_->addItem(QString(), -1);
  for (int fam = kFamilyNone + 1; fam < kFamilyCount; ++fam) family_combo_->addItem(QString(), fam);
  fr->addWidget(family_combo_);
  from_edit_ = new QLineEdit(filter_row_);
  to_edit_ = new QLineEdit(filter_row_);
  fr->addWidget(new QLabel(QStringLiteral("10063=From:"), filter_row_));
  fr->addWidget(from_edit_);
  fr->addWidget(new QLabel(QStringLiteral("10064=To:"), filter_row_));
  fr->addWidget(to_edit_);
  for (QLineEdit* e : {from_edit_, to_edit_}) {
    e->setPlaceholderText(QStringLiteral("YYYY-MM-DD HH:MM:SS"));
    e->setMinimumWidth(QFontMetrics(e->font()).horizontalAdvance(QStringLiteral("0000-00-00 00:00:00.000")) + 12);
  }
  auto* apply = new QPushButton(QStringLiteral("10066=Filter"), filter_row_);
  fr->addWidget(apply);
  fr->addStretch();
  v->addWidget(filter_row_);

  lines_ = new LogLinesModel(tab);
  viewer_view_ = new QTableView(tab);
  viewer_view_->setObjectName(QStringLiteral("viewer"));
  viewer_view_->setModel(lines_);
  viewer_view_->horizontalHeader()->hide();
  viewer_view_->verticalHeader()->hide();
  viewer_view_->setShowGrid(false);
  viewer_view_->setWordWrap(false);
  viewer_view_->setTextElideMode(Qt::ElideNone);
  viewer_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  viewer_view_->setSelectionMode(QAbstractItemView::SingleSelection);
  viewer_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  viewer_view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Every row has the one height: the view never measures a row.
  const int row_height = QFontMetrics(viewer_view_->font()).height() + 2;
  viewer_view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  viewer_view_->verticalHeader()->setDefaultSectionSize(row_height);
  viewer_view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  viewer_view_->horizontalHeader()->setStretchLastSection(false);
  // The starting width; ViewerPiece widens the column as longer lines arrive.
  viewer_view_->setColumnWidth(0, 400);
  // One wide column: scrolled by pixels, not by columns.
  viewer_view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  v->addWidget(viewer_view_, 1);

  auto* bottom = new QHBoxLayout;
  count_label_ = new QLabel(tab);
  count_label_->setObjectName(QStringLiteral("count"));
  bottom->addWidget(count_label_);
  bottom->addStretch();
  exempt_ = new QPushButton(QStringLiteral("10060=Exempt this"), tab);
  bottom->addWidget(exempt_);
  v->addLayout(bottom);

  connect(list, &QPushButton::clicked, this, &LogPage::ListViewerFiles);
  connect(get, &QPushButton::clicked, this, &LogPage::GetSelectedFile);
  connect(apply, &QPushButton::clicked, this, &LogPage::ApplyFilter);
  connect(client_edit_, &QLineEdit::returnPressed, this, &LogPage::ApplyFilter);
  connect(from_edit_, &QLineEdit::returnPressed, this, &LogPage::ApplyFilter);
  connect(to_edit_, &QLineEdit::returnPressed, this, &LogPage::ApplyFilter);
  connect(family_combo_, &QComboBox::activated, this, [this](int) { ApplyFilter(); });
  connect(exempt_, &QPushButton::clicked, this, &LogPage::ExemptSelected);
  connect(viewer_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateExemptButton(); });
  // A reset drops the selection, so the exempt button is judged again.
  connect(lines_, &QAbstractItemModel::modelReset, this, [this] { UpdateExemptButton(); });
  // The product page hides the filters and the exempt button; ViewerBegin later shows them for
  // each block-log file it loads.
  filter_row_->setVisible(!product_);
  exempt_->setVisible(!product_);
  exempt_->setEnabled(false);
  return tab;
}

QWidget* LogPage::BuildFilesTab() {
  auto* tab = new QWidget(tabs_);
  auto* v = new QVBoxLayout(tab);
  auto* kinds = new QHBoxLayout;
  files_kinds_ = new QButtonGroup(tab);
  if (product_) {
    KindButton(tab, files_kinds_, kinds, 22005, kLogProduct, "Product Logs")->setChecked(true);
  } else {
    KindButton(tab, files_kinds_, kinds, 22006, kLogBlock, "Block Logs")->setChecked(true);
    KindButton(tab, files_kinds_, kinds, 22007, kLogManagement, "Management Logs");
    KindButton(tab, files_kinds_, kinds, 22008, kLogError, "Error Logs");
  }
  kinds->addStretch();
  auto* list = new QPushButton(QStringLiteral("22011=Get a list of log files"), tab);
  kinds->addWidget(list);
  v->addLayout(kinds);
  file_list_ = new QTreeWidget(tab);
  file_list_->setObjectName(QStringLiteral("files"));
  file_list_->setRootIsDecorated(false);
  file_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  file_list_->setHeaderLabels({QStringLiteral("22025=File Name"), QStringLiteral("22026=Modify Time"),
                               QStringLiteral("22027=File Type"), QStringLiteral("22028=File Size")});
  v->addWidget(file_list_, 1);
  auto* buttons = new QHBoxLayout;
  auto* del = new QPushButton(QStringLiteral("22017=Delete"), tab);
  auto* download = new QPushButton(QStringLiteral("22018=Download"), tab);
  auto* refresh = new QPushButton(QStringLiteral("22019=Refresh"), tab);
  buttons->addStretch();
  buttons->addWidget(del);
  buttons->addWidget(download);
  buttons->addWidget(refresh);
  v->addLayout(buttons);
  connect(list, &QPushButton::clicked, this, &LogPage::ListFiles);
  connect(refresh, &QPushButton::clicked, this, &LogPage::ListFiles);
  connect(del, &QPushButton::clicked, this, &LogPage::DeleteSelected);
  connect(download, &QPushButton::clicked, this, &LogPage::DownloadSelected);
  return tab;
}

QWidget* LogPage::BuildObjectsTab() {
  auto* tab = new QWidget(tabs_);
  auto* v = new QVBoxLayout(tab);
  auto* hint = new QLabel(QStringLiteral("22021=Hint"), tab);
  hint->setWordWrap(true);
  v->addWidget(hint);
  objects_ = new QTreeWidget(tab);
  objects_->setObjectName(QStringLiteral("objects"));
  objects_->setHeaderHidden(true);
  objects_->setRootIsDecorated(false);
  for (int i = 0; i < kLoggingObjects; ++i) {
    auto* it = new QTreeWidgetItem(objects_);
    it->setText(0, Tr(kFirstObjectText + static_cast<uint32_t>(i)));
    it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
    it->setCheckState(0, Qt::Unchecked);
  }
  v->addWidget(objects_, 1);
  auto* buttons = new QHBoxLayout;
  auto* all = new QPushButton(QStringLiteral("22022=Select All"), tab);
  auto* inverse = new QPushButton(QStringLiteral("22023=Inverse"), tab);
  auto* ok = new QPushButton(QStringLiteral("22024=OK"), tab);
  buttons->addWidget(all);
  buttons->addWidget(inverse);
  buttons->addStretch();
  buttons->addWidget(ok);
  v->addLayout(buttons);
  connect(all, &QPushButton::clicked, this, &LogPage::SelectAllObjects);
  connect(inverse, &QPushButton::clicked, this, &LogPage::InvertObjects);
  connect(ok, &QPushButton::clicked, this, &LogPage::WriteLoggingObjects);
  return tab;
}

void LogPage::SetViewerKind(LogKind kind) {
  if (QAbstractButton* b = viewer_kinds_->button(kind)) b->setChecked(true);
}

void LogPage::SetFilesKind(LogKind kind) {
  if (QAbstractButton* b = files_kinds_->button(kind)) b->setChecked(true);
}

int LogPage::ReadFolder(LogKind kind, std::string* folder) {
  // Cleared first, so on failure the folder stays empty and GetSelectedFile refuses to fetch.
  folder->clear();
  std::string text;
  const std::string scope = scope_.toStdString();
  const uint32_t code = LogFolderRequest(kind);
  // An exchange result below 1, or an empty text, counts as failure.
  if (server_->session->Exchange([&](MgmtClient& c) { return c.ReadText(code, scope, &text); }) < 1 ||
      text.empty()) {
    return 0;
  }
  *folder = FolderWithSeparator(std::move(text));
  return 1;
}

// Reads the folder, lists it and keeps the names the kind shows; when the listing fails, folder
// keeps the text just read and names stays empty.
int LogPage::ListKind(LogKind kind, std::string* folder, std::vector<std::string>* names) {
  names->clear();
  if (ReadFolder(kind, folder) != 1) return 0;
  FolderListing listing;
  const std::string path = *folder;
  if (server_->session->Exchange([&](MgmtClient& c) { return c.List(path, &listing); }) != 1) return 0;
  *names = FilesOfKind(kind, listing.files);
  return 1;
}

void LogPage::ListViewerFiles() {
  // Cleared first, so a failed listing leaves no stale names; the popup opens only when names were
  // found and the page is visible.
  file_combo_->clear();
  std::vector<std::string> names;
  ListKind(static_cast<LogKind>(viewer_kinds_->checkedId()), &viewer_folder_, &names);
  for (const std::string& n : names) file_combo_->addItem(QString::fromLocal8Bit(n.data(), static_cast<qsizetype>(n.size())));
  if (file_combo_->count() > 0 && isVisible()) file_combo_->showPopup();
}

void LogPage::StopViewer() {
  viewer_.Stop(TransferThread::kStopWaitMs);
  // Marks the viewer idle, whether the download ended or was cut off.
  viewer_done_ = true;
}

void LogPage::GetSelectedFile() {
  // Stops any running download first; a name is fetched only from a folder listed through
  // ListViewerFiles.
  StopViewer();
  const QString name = file_combo_->currentText();
  if (name.isEmpty() || viewer_folder_.empty()) return;
  const std::string path = viewer_folder_ + name.toLocal8Bit().toStdString();
  const bool block = viewer_kinds_->checkedId() == kLogBlock;
  viewer_percent_value_ = 0;
  viewer_bar_->setValue(0);
  viewer_percent_->setText(Percent(0));
  viewer_done_ = false;
  // The login is taken on the window thread and copied into the worker, which opens its own
  // connection and leaves the session's connection free.
  const SecondLogin login = SecondLoginOf(*server_);
  viewer_.Start([=, this](TransferThread::Shared& sh) {
    MgmtClient c;
    QString why;
    int ok = 0;
    if (OpenSecondConnection(login, &c, &why) == 1) {
      // Recorded so that Stop can break a blocking read on this connection.
      sh.SetSocket(c.fd());
      ViewerSink sink(
          sh, this, block, [this](int64_t size, bool b) { ViewerBegin(size, b); },
          [this](QByteArray bytes, std::vector<LineRecord> records) { ViewerPiece(bytes, records); });
      int last = -1;
      ok = RunDownload(c, {path}, sink, sh.stop, [&](const DownloadProgress& p) {
        // Percent of the current file, with a zero size counting as done: 300 of 1,200 bytes gives
        // 25. Only a changed value is posted.
        const int pct = p.file_size > 0 ? static_cast<int>(p.file_done * 100 / p.file_size) : 100;
        if (pct == last) return;
        last = pct;
        PostTo(sh, this, [this, pct] { ViewerProgress(pct); });
      });
      // Success needs both RunDownload's 1 and a file the sink received complete.
      ok = ok == 1 && sink.complete() ? 1 : 0;
      // Cleared while the connection still exists, so a later Stop no longer touches its
      // descriptor.
      sh.SetSocket(-1);
    } else {
      ReportError(31650, kReportDebug, nullptr, "the viewer's connection did not log in");
    }
    // Posted last, and only if no stop was asked; ViewerDone then joins the thread.
    PostTo(sh, this, [this, ok] { ViewerDone(ok); });
  });
}

void LogPage::ViewerBegin(int64_t size, bool block_log) {
  // Runs on the window thread, queued ahead of the first piece of the file.
  viewer_block_ = block_log;
  lines_->Begin(size, block_log);
  viewer_view_->setColumnWidth(0, 400);
  // The filters and the exempt button exist only for block logs.
  filter_row_->setVisible(block_log);
  exempt_->setVisible(block_log);
  UpdateFamilyCounts();
  UpdateCount();
}

void LogPage::ViewerPiece(const QByteArray& bytes, const std::vector<LineRecord>& records) {
  const size_t longest = lines_->longest_line();
  lines_->Append(bytes, records);
  // The column grows only when the longest line grew; the width of 'M' times the character count
  // is a generous guess for a fixed font, so 120 characters give 128 widths of 'M' plus 16 pixels.
  if (lines_->longest_line() > longest) {
    const QFontMetrics fm(viewer_view_->font());
    // Log lines hold a tab after the time stamp: one tab stop more.
    const size_t chars = std::min<size_t>(lines_->longest_line(), 4000) + 8;
    const int width = fm.horizontalAdvance(QLatin1Char('M')) * static_cast<int>(chars) + 16;
    // Never narrows the column within a file; Begin's caller resets it to 400.
    viewer_view_->setColumnWidth(0, std::max(width, viewer_view_->columnWidth(0)));
  }
  UpdateFamilyCounts();
  UpdateCount();
}

void LogPage::ViewerProgress(int percent) {
  // The bar never goes backwards within a download.
  viewer_percent_value_ = std::clamp(std::max(percent, viewer_percent_value_), 0, 100);
  viewer_bar_->setValue(viewer_percent_value_);
  viewer_percent_->setText(Percent(viewer_percent_value_));
}

void LogPage::ViewerDone(int ok) {
  // The worker posted this as its last act, so Stop's wait ends quickly and the thread is joined.
  StopViewer();
  if (ok == 1) ViewerProgress(100);
  // Tells an optional listener how the download ended.
  if (on_viewer_done) on_viewer_done(ok);
}

void LogPage::UpdateFamilyCounts() {
  const auto& counts = lines_->family_counts();
  size_t all = 0;
  // The "all" item sums families 1 onward, so header and unparsed lines are left out.
  for (int fam = kFamilyNone + 1; fam < kFamilyCount; ++fam) all += counts[static_cast<size_t>(fam)];
  family_combo_->setItemText(0, QStringLiteral("%1 (%2)").arg(Tr(10065)).arg(all));
  for (int fam = kFamilyNone + 1; fam < kFamilyCount; ++fam) {
    family_combo_->setItemText(fam, QStringLiteral("%1 (%2)")
                                        .arg(Tr(FamilyTextId(static_cast<BlockFamily>(fam))))
                                        .arg(counts[static_cast<size_t>(fam)]));
  }
}

void LogPage::UpdateCount() {
  // Shows the shown lines against the total.
  count_label_->setText(TrFormat(10067, {QString::number(lines_->shown_lines()), QString::number(lines_->total_lines())}));
}

void LogPage::ApplyFilter() {
  LineFilter f;
  f.client = client_edit_->text().trimmed().toStdString();
  // The family comes from the item's data, -1 meaning every family.
  f.family = family_combo_->currentData().toInt();
  f.from = from_edit_->text().trimmed().toStdString();
  f.to = to_edit_->text().trimmed().toStdString();
  bool ok = true;
  // Both bounds are checked every time, so an edit that became valid loses its pink background;
  // any invalid bound leaves the current filter in place.
  for (auto [edit, bound] : {std::pair{from_edit_, &f.from}, std::pair{to_edit_, &f.to}}) {
    const bool valid = ValidTimeBound(*bound);
    edit->setStyleSheet(valid ? QString() : QStringLiteral("QLineEdit { background: #ffd0d0; }"));
    ok = ok && valid;
  }
  if (!ok) return;
  lines_->SetFilter(f);
  UpdateCount();
}

void LogPage::SelectLine(int row) {
  // Selects and scrolls to the row, then judges the exempt button for it.
  viewer_view_->selectRow(row);
  viewer_view_->scrollTo(lines_->index(row, 0));
  UpdateExemptButton();
}

void LogPage::UpdateExemptButton() {
  bool can = false;
  const QModelIndexList rows = viewer_view_->selectionModel()->selectedRows();
  if (viewer_block_ && !rows.isEmpty()) {
    BlockLineInfo info;
    // Enabled only for a parsed block-log line whose exemption was not narrowed to none.
    can = ParseBlockLine(lines_->Line(rows.front().row()), &info) == 1 && info.exempt != kExemptNone;
  }
  exempt_->setEnabled(can);
}

void LogPage::ExemptSelected() {
  const QModelIndexList rows = viewer_view_->selectionModel()->selectedRows();
  if (!viewer_block_ || rows.isEmpty()) return;
  // Copied, because the view into the model stays valid only until the next piece arrives.
  const std::string line(lines_->Line(rows.front().row()));
  BlockLineInfo info;
  if (ParseBlockLine(line, &info) != 1 || info.exempt == kExemptNone) return;
  std::string value;
  // The value is the logged path for URL additions, the client for IP additions and the keyword
  // for removals.
  switch (info.exempt) {
    case kExemptPrivilegeUrl:
      value = std::string(LoggedPath(info.host_url));
      break;
    case kExemptPrivilegeIp:
      value = std::string(info.client);
      break;
    case kExemptKeyword:
      value = std::string(info.extra);
      break;
    case kExemptNone:
      return;
  }
  const ExemptListSpec& spec = ListSpec(info.list);
  const QString key = QString::fromLatin1(spec.key);
  // Shows the list's translated name with its key, or the key alone when the list has no name id.
  const QString list_name = spec.name_id != 0 ? QStringLiteral("%1 (%2)").arg(Tr(spec.name_id), key) : key;
  const QString shown = QString::fromLocal8Bit(value.data(), static_cast<qsizetype>(value.size()));
  // Keyword removals ask one question and list additions another.
  const uint32_t question = info.exempt == kExemptKeyword ? 10069 : 10068;
  if (!AskYesNo(this, TrFormat(question, {shown, list_name, scope_}))) return;
  const std::string scope = scope_.toStdString();
  const ExemptList list = info.list;
  const int r = server_->session->Exchange(
      [&](MgmtClient& c) { return static_cast<int>(ApplyExemption(c, scope, list, value)); }, kExemptWaitMs);
  // Each known outcome gets its own message; anything else, failures included, gets the general
  // warning.
  switch (r) {
    case kExemptApplied:
      Inform(this, Tr(10070));
      break;
    case kExemptPresent:
      Inform(this, TrFormat(10072, {shown, list_name}));
      break;
    case kExemptAbsent:
      Inform(this, TrFormat(10073, {shown, list_name}));
      break;
    case kExemptFull:
      Warn(this, TrFormat(10074, {list_name}));
      break;
    case kExemptReloadFailed:
      Warn(this, Tr(11019));
      break;
    default:
      Warn(this, Tr(10071));
      break;
  }
}

void LogPage::ListFiles() {
  // Cleared first, so a failed listing shows nothing stale.
  file_list_->clear();
  files_names_.clear();
  const LogKind kind = static_cast<LogKind>(files_kinds_->checkedId());
  if (ListKind(kind, &files_folder_, &files_names_) != 1) return;
  for (const std::string& n : files_names_) {
    double bytes = 0;
    double modified = 0;
    int32_t files = 0;
    int32_t folders = 0;
    const std::string path = files_folder_ + n;
    // One Size exchange per file; when it fails, the name and type are still listed with time and
    // size left blank.
    const int ok = server_->session->Exchange(
        [&](MgmtClient& c) { return c.Size(path, &bytes, &files, &folders, &modified); });
    auto* it = new QTreeWidgetItem(file_list_);
    it->setText(0, QString::fromLocal8Bit(n.data(), static_cast<qsizetype>(n.size())));
    const size_t dot = n.rfind('.');
    // The type is the text after the last dot in upper case; a name without one, or ending in a
    // dot, gets none.
    if (dot != std::string::npos && dot + 1 < n.size()) it->setText(2, Local(n.substr(dot + 1)).toUpper());
    if (ok == 1) {
      it->setText(1, QString::fromStdString(OleDateText(modified)));
      it->setText(3, QString::fromStdString(ShortByteSize(bytes)));
      it->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    }
  }
  for (int c = 0; c < file_list_->columnCount(); ++c) file_list_->resizeColumnToContents(c);
}

void LogPage::SelectFiles(const QStringList& names) {
  file_list_->clearSelection();
  for (int i = 0; i < file_list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = file_list_->topLevelItem(i);
    // Matched against the exact shown name.
    if (names.contains(it->text(0))) it->setSelected(true);
  }
}

void LogPage::DeleteSelected() {
  const QList<QTreeWidgetItem*> selected = file_list_->selectedItems();
  if (selected.isEmpty()) return;
  // Asks once for the whole selection, warns on each failed delete, then reports the count and
  // lists the folder again.
  if (!AskYesNo(this, Tr(22020))) return;
  int deleted = 0;
  for (QTreeWidgetItem* it : selected) {
    const std::string path = files_folder_ + it->text(0).toLocal8Bit().toStdString();
    if (server_->session->Exchange([&](MgmtClient& c) { return c.Delete(path); }) == 1) {
      ++deleted;
    } else {
      Warn(this, TrFormat(22029, {it->text(0)}));
    }
  }
  Inform(this, TrFormat(22010, {QString::number(deleted)}));
  ListFiles();
}

void LogPage::DownloadSelected() {
  const QList<QTreeWidgetItem*> selected = file_list_->selectedItems();
  if (selected.isEmpty()) {
    Inform(this, Tr(22070));
    return;
  }
  // choose_folder and free_space, when set, replace the folder dialog and the transfer's
  // free-space check.
  const QString dir = choose_folder ? choose_folder() : QFileDialog::getExistingDirectory(this, Tr(22018));
  if (dir.isEmpty()) return;
  std::vector<std::string> paths;
  for (QTreeWidgetItem* it : selected) paths.push_back(files_folder_ + it->text(0).toLocal8Bit().toStdString());
  // The download uses its own login, like the viewer, and writes into dir.
  FileTransfer transfer(SecondLoginOf(*server_), false, std::move(paths), dir.toStdString());
  if (free_space) transfer.free_space = free_space;
  TransferDialog dlg(this, false);
  if (on_transfer) on_transfer(&dlg, &transfer);
  // A cancel needs no message; a failure says why (the free space names
  // the file that did not fit).
  if (dlg.Run(&transfer) == FileTransfer::kFailed && !transfer.message().isEmpty()) Warn(this, transfer.message());
}

void LogPage::LoadLoggingObjects() {
  if (objects_ == nullptr) return;
  const std::string scope = scope_.toStdString();
  for (int i = 0; i < kLoggingObjects; ++i) {
    uint32_t on = 0;
    const uint32_t code = kFirstObjectRequest + static_cast<uint32_t>(i);
    // Each object has its own request code counted from kFirstObjectRequest and is read at word
    // 14; a failed read keeps the item's current check.
    if (server_->session->Exchange([&](MgmtClient& c) { return c.ReadNumber(code, scope, 14, &on); }) < 1) continue;
    objects_->topLevelItem(i)->setCheckState(0, on != 0 ? Qt::Checked : Qt::Unchecked);
  }
}

void LogPage::SelectAllObjects() {
  for (int i = 0; i < objects_->topLevelItemCount(); ++i) objects_->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void LogPage::InvertObjects() {
  for (int i = 0; i < objects_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = objects_->topLevelItem(i);
    it->setCheckState(0, it->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  }
}

void LogPage::WriteLoggingObjects() {
  const std::string scope = scope_.toStdString();
  int failed = 0;
  for (int i = 0; i < kLoggingObjects; ++i) {
    // Writes every switch, checked or not, and counts failures so that a single message ends the
    // run.
    const uint32_t value = objects_->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    const uint32_t code = kFirstObjectRequest + static_cast<uint32_t>(i);
    if (server_->session->Exchange([&](MgmtClient& c) { return c.WriteNumber(code, scope, 14, value); }) < 1) {
      ++failed;
    }
  }
  if (failed == 0) {
    Inform(this, Tr(11039));
  } else {
    Warn(this, Tr(11036));
  }
}

}  // namespace nb::client
