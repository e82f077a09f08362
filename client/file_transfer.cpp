#include "client/log_lines.h"
#include "client/file_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "client/main_window.h"
#include "client/transfer.h"
#include "client/ui_texts.h"
#include "common/diag.h"
#include "common/unique_fd.h"
#include "netmodule/client_texts.h"

namespace nb::client {

namespace fs = std::filesystem;
using netmod::ArchiveReader;
using netmod::ArchiveWriter;
using netmod::MgmtClient;

namespace {

constexpr size_t kPieceBytes = 32 * 1024;
constexpr int kTransferReceiveMs = 30000;  // the server walks a folder before it answers
constexpr int kCancelDrainMs = 5000;
constexpr int64_t kMaxStreamFile = 0x7FFFFFFF;  // the stream's size field is an int

// Stream item kinds (download and upload alike).
constexpr int32_t kItemEnd = 0;
constexpr int32_t kItemFile = 1;
constexpr int32_t kItemFolder = 2;

// Text ids of the transfer (the client's own).
constexpr uint32_t kTextUploading = 10085;
constexpr uint32_t kTextDownloading = 10086;
constexpr uint32_t kTextProgress = 10087;
constexpr uint32_t kTextUploadFailed = 10088;
constexpr uint32_t kTextDownloadFailed = 10089;
constexpr uint32_t kTextNotArrived = 10090;
constexpr uint32_t kTextLocalSpace = 10079;  // names the file
constexpr uint32_t kTextSource = 10077;
constexpr uint32_t kTextTarget = 10078;
constexpr uint32_t kTextUploadRefused = 10093;
constexpr uint32_t kTextTooLarge = 10094;
constexpr uint32_t kTextCancel = 21036;

// The name the server gives the top entry of a requested path.
std::string TopName(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.empty() ? "root" : name;
}

}  // namespace

SecondLogin SecondLoginOf(const ServerEntry& server) {
  SecondLogin l;
  if (server.session == nullptr || server.session->PeerOf(&l.address, &l.port) != 1) {
    l.address = server.address;
    l.port = server.port;
  }
  l.account = server.account;
  l.password = server.password;
  l.kind = server.account_type;
  return l;
}

int OpenSecondConnection(const SecondLogin& login, MgmtClient* client, QString* message) {
  if (client->Connect(login.address, login.port, netmod::kClientReceiveTimeoutMs) != 1) {
    ReportError(31660, kReportDebug, login.address.c_str(), client->error().c_str());
    *message = Tr(10008);
    return 0;
  }
  int reason = -1;
  if (client->Login(login.account, login.password, login.kind, &reason, false) == 1) return 1;
  ReportError(31661, kReportDebug, login.account.c_str(), client->error().c_str());
  uint32_t id = netmod::kLoginNoAnswerTextId;
  if (reason >= 0) id = client->refused_at_check() ? netmod::LoginRefusalTextId(reason) : netmod::kLoginWrongAnswerTextId;
  *message = Tr(10009) + Tr(id);
  client->Close();
  return 0;
}

// ---- the transfer ------------------------------------------------------------

FileTransfer::FileTransfer(SecondLogin login, bool upload, std::vector<std::string> sources, std::string target)
    : login_(std::move(login)), upload_(upload), sources_(std::move(sources)), target_(std::move(target)) {}

FileTransfer::~FileTransfer() {
  if (worker_.joinable()) {
    Cancel();
    worker_.join();
  }
}

void FileTransfer::Start() {
  worker_ = std::thread([this] { Run(); });
}

void FileTransfer::Join() {
  if (worker_.joinable()) worker_.join();
}

void FileTransfer::Cancel() {
  cancel_ = true;
  std::lock_guard<std::mutex> g(mu_);
  // An upload only stops sending: the server reads to the end of what came,
  // finds the stream cut, closes its file and then the connection, after
  // which the short file can be deleted without racing its writer.
  if (fd_ >= 0) ::shutdown(fd_, upload_ ? SHUT_WR : SHUT_RDWR);
}

std::string FileTransfer::current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

std::string FileTransfer::current_source() const {
  std::lock_guard<std::mutex> g(mu_);
  return source_;
}

std::string FileTransfer::current_target() const {
  std::lock_guard<std::mutex> g(mu_);
  return target_now_;
}

void FileTransfer::SetCurrent(const std::string& rel, std::string source, std::string target) {
  std::lock_guard<std::mutex> g(mu_);
  current_ = rel;
  source_ = std::move(source);
  target_now_ = std::move(target);
}

QString FileTransfer::message() const {
  std::lock_guard<std::mutex> g(mu_);
  return message_;
}

std::string FileTransfer::short_server_file() const {
  std::lock_guard<std::mutex> g(mu_);
  return short_server_;
}

std::vector<std::string> FileTransfer::missing() const {
  std::lock_guard<std::mutex> g(mu_);
  return missing_;
}

int FileTransfer::Fail(const QString& message) {
  std::lock_guard<std::mutex> g(mu_);
  if (message_.isEmpty()) message_ = message;
  return 0;
}

void FileTransfer::Piece(int64_t bytes) {
  done_ += bytes;
  if (pace_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms_));
}

void FileTransfer::Run() {
  QString why;
  int ok = 0;
  if (OpenSecondConnection(login_, &client_, &why) != 1) {
    Fail(why);
  } else {
    client_.set_receive_timeout_ms(kTransferReceiveMs);
    {
      std::lock_guard<std::mutex> g(mu_);
      fd_ = client_.fd();
      if (cancel_) ::shutdown(fd_, upload_ ? SHUT_WR : SHUT_RDWR);
    }
    ok = upload_ ? RunUpload() : RunDownload();
    // A connection that ended its stream in order is still logged in.
    if (ok == 1 && !Cancelled()) client_.Logout();
    {
      std::lock_guard<std::mutex> g(mu_);
      fd_ = -1;
    }
    client_.Close();
  }
  if (ok == 1) {
    outcome_ = kDone;
  } else {
    outcome_ = Cancelled() ? kCancelled : kFailed;
  }
}

namespace {

// The folder sink of a download that also notes which requested paths'
// top entries arrived.
class NotingSink : public FolderSink {
 public:
  using FolderSink::FolderSink;
  int Folder(const std::string& rel) override {
    Note(rel);
    return FolderSink::Folder(rel);
  }
  int BeginFile(const std::string& rel, int64_t size) override {
    Note(rel);
    return FolderSink::BeginFile(rel, size);
  }
  std::set<std::string> tops;

 private:
  void Note(const std::string& rel) {
    if (rel.find('/') == std::string::npos) tops.insert(rel);
  }
};

}  // namespace

int FileTransfer::RunDownload() {
  // The server folder each top name comes from, for the dialog's source.
  std::map<std::string, std::string> parents;
  for (const auto& p : sources_) {
    std::string folder = p;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder.erase(folder.rfind('/') + 1);
    parents.emplace(TopName(p), folder);
  }
  NotingSink sink(target_);
  if (free_space) sink.free_space = free_space;
  std::string file;
  const int ok = nb::client::RunDownload(client_, sources_, sink, cancel_, [&](const DownloadProgress& p) {
    total_ = p.total;
    if (p.file != file) {
      file = p.file;
      const auto parent = parents.find(p.file.substr(0, p.file.find('/')));
      SetCurrent(p.file, (parent != parents.end() ? parent->second : std::string()) + p.file, target_ + "/" + p.file);
    }
    Piece(p.total_done - done_.load());
  });
  if (ok != 1) {
    if (Cancelled()) return 0;
    switch (sink.stop()) {
      case FolderSink::kStopNoSpace:
        return Fail(TrFormat(kTextLocalSpace, {QString::fromStdString(sink.failed_name())}));
      case FolderSink::kStopNone:
        ReportError(31662, kReportDebug, target_.c_str(), ("download: the stream broke off: " + client_.error()).c_str());
        [[fallthrough]];
      default:
        return Fail(Tr(kTextDownloadFailed));
    }
  }
  std::vector<std::string> missing;
  for (const auto& p : sources_) {
    if (sink.tops.count(TopName(p)) == 0) missing.push_back(p);
  }
  if (!missing.empty()) {
    QStringList names;
    for (const auto& m : missing) names << QString::fromStdString(m);
    {
      std::lock_guard<std::mutex> g(mu_);
      missing_ = missing;
    }
    return Fail(Tr(kTextNotArrived) + QLatin1Char('\n') + names.join(QLatin1Char('\n')));
  }
  return 1;
}

int FileTransfer::RunUpload() {
  const QString failed = Tr(kTextUploadFailed);
  struct Item {
    std::string rel, local;
    bool folder;
    int64_t size;
  };
  const auto broke = [&](const char* what) {
    if (!Cancelled()) ReportError(31665, kReportDebug, target_.c_str(), (what + (": " + client_.error())).c_str());
    return Fail(failed);
  };
  // A local file that cannot be sent as it was counted.
  const auto unreadable = [&](const std::string& local, const char* why, const QString& message) {
    ReportError(31666, kReportDebug, local.c_str(), why);
    return Fail(message);
  };
  const QString failed_at = failed + QLatin1Char('\n');
  std::vector<Item> items;
  double total = 0;
  std::error_code ec;
  for (const auto& lp : sources_) {
    const fs::path base(lp);
    const std::string name = base.filename().string();
    if (fs::is_directory(base, ec)) {
      items.push_back({name, lp, true, 0});
      for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string rel = name + "/" + fs::relative(it->path(), base, ec).string();
        if (it->is_directory(ec)) {
          items.push_back({rel, it->path().string(), true, 0});
        } else if (it->is_regular_file(ec)) {
          items.push_back({rel, it->path().string(), false, static_cast<int64_t>(it->file_size(ec))});
        }
      }
    } else if (fs::is_regular_file(base, ec)) {
      items.push_back({name, lp, false, static_cast<int64_t>(fs::file_size(base, ec))});
    } else {
      return unreadable(lp, "upload: no such local file or folder", failed_at + QString::fromStdString(lp));
    }
  }
  for (const Item& i : items) {
    if (i.size > kMaxStreamFile) {
      return unreadable(i.local, "upload: a file of 2 GiB or more cannot be sent",
                        TrFormat(kTextTooLarge, {QString::fromStdString(i.local)}));
    }
    total += static_cast<double>(i.size);
  }
  total_ = static_cast<int64_t>(total);

  ArchiveWriter out(true);
  out.Int(netmod::kHandlerUpload);
  out.String(target_);
  out.Double(total);
  std::vector<uint8_t> body;
  int32_t go = 0;
  if (client_.Send(out) != 1 || client_.Receive(&body) != 1 || !ArchiveReader(body).Int(&go)) {
    return broke("upload: no answer to the request");
  }
  if (go == 0) return Fail(Tr(kTextUploadRefused));
  std::vector<uint8_t> piece(kPieceBytes);
  bool cut = false;
  for (const Item& item : items) {
    if (Cancelled()) {
      cut = true;
      break;
    }
    ArchiveWriter head(true);
    head.Int(item.folder ? kItemFolder : kItemFile);
    head.String(item.rel);
    UniqueFd file;
    if (!item.folder) {
      file.reset(::open(item.local.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!file || ::fstat(file.get(), &st) != 0 || st.st_size != item.size) {
        // Changed since it was counted: the server's count would not match.
        unreadable(item.local, "upload: the local file cannot be read or changed size",
                   failed_at + QString::fromStdString(item.local));
        cut = true;
        break;
      }
      head.Int(static_cast<int32_t>(item.size));
    }
    SetCurrent(item.rel, item.local, target_ + "/" + item.rel);
    if (!item.folder && item.size > 0) {
      std::lock_guard<std::mutex> g(mu_);
      short_server_ = target_ + "/" + item.rel;
    }
    if (client_.Send(head) != 1) {
      cut = true;
      break;
    }
    for (int64_t left = item.size; left > 0 && !cut;) {
      if (Cancelled()) {
        cut = true;
        break;
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kPieceBytes)));
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::read(file.get(), piece.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got != n) {
        unreadable(item.local, "upload: the local file ended early", failed_at + QString::fromStdString(item.local));
        cut = true;
        break;
      }
      ArchiveWriter raw;
      raw.Raw(piece.data(), n);
      if (client_.Send(raw) != 1) {
        cut = true;
        break;
      }
      left -= static_cast<int64_t>(n);
      Piece(static_cast<int64_t>(n));
    }
    if (cut) break;
    std::lock_guard<std::mutex> g(mu_);
    short_server_.clear();
  }
  if (cut) {
    // Stop sending and wait (bounded) until the server has closed its file
    // and the connection, so the caller may delete the short file.
    ::shutdown(client_.fd(), SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelDrainMs);
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{client_.fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const ssize_t n = ::recv(client_.fd(), sink, sizeof sink, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    return broke("upload: the stream was cut");
  }
  ArchiveWriter end(true);
  end.Int(kItemEnd);
  int32_t r = 0;
  if (client_.Send(end) != 1 || client_.Receive(&body) != 1 || !ArchiveReader(body).Int(&r)) {
    return broke("upload: no final answer");
  }
  if (r == 0) {
    ReportError(31667, kReportDebug, target_.c_str(), "upload: the server did not write every file");
    return Fail(failed);
  }
  std::lock_guard<std::mutex> g(mu_);
  short_server_.clear();
  return 1;
}

// ---- the dialog --------------------------------------------------------------

TransferDialog::TransferDialog(QWidget* parent, bool upload) : QDialog(parent) {
  setObjectName(QStringLiteral("TransferDialog"));
  setWindowTitle(Tr(upload ? kTextUploading : kTextDownloading));
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(Tr(kTextSource), this), 0, 0);
  source_ = new QLabel(this);
  source_->setObjectName(QStringLiteral("source"));
  grid->addWidget(source_, 0, 1);
  grid->addWidget(new QLabel(Tr(kTextTarget), this), 1, 0);
  target_ = new QLabel(this);
  target_->setObjectName(QStringLiteral("target"));
  grid->addWidget(target_, 1, 1);
  for (QLabel* l : {source_, target_}) {
    l->setTextFormat(Qt::PlainText);
    // A long path is cut in the middle rather than widening the window.
    l->setMinimumWidth(380);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  grid->addWidget(bar_, 2, 0, 1, 2);
  bytes_ = new QLabel(this);
  cancel_ = new QPushButton(Tr(kTextCancel), this);
  auto* row = new QHBoxLayout;
  row->addWidget(bytes_, 1);
  row->addWidget(cancel_);
  grid->addLayout(row, 3, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  setMinimumWidth(480);
  ShowProgress(QString(), QString(), 0, 0);
  timer_ = new QTimer(this);
  timer_->setInterval(50);
  connect(timer_, &QTimer::timeout, this, &TransferDialog::Tick);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (transfer_ != nullptr) transfer_->Cancel();
    cancel_->setEnabled(false);
  });
}

namespace {

void SetPath(QLabel* label, const QString& path) {
  label->setToolTip(path);
  const int width = std::max(label->width(), label->minimumWidth());
  label->setText(label->fontMetrics().elidedText(path, Qt::ElideMiddle, width));
}

}  // namespace

void TransferDialog::ShowProgress(const QString& source, const QString& target, int64_t done, int64_t total) {
  // Until the first entry arrives the source says what is going on.
  SetPath(source_, source.isEmpty() ? windowTitle() : source);
  SetPath(target_, target.isEmpty() ? QStringLiteral("...") : target);
  // The server caps its total at 2 GiB - 1: the bar stops at the end
  // rather than run past it, and never goes back.
  const int permille = total > 0 ? static_cast<int>(std::min<int64_t>(1000, done * 1000 / total)) : 0;
  if (permille > bar_->value()) bar_->setValue(permille);
  bytes_->setText(TrFormat(kTextProgress, {QString::fromStdString(ShortByteSize(static_cast<double>(done))),
                                           QString::fromStdString(ShortByteSize(static_cast<double>(std::max(total, done))))}));
}

void TransferDialog::Tick() {
  if (transfer_ == nullptr) return;
  ShowProgress(QString::fromStdString(transfer_->current_source()), QString::fromStdString(transfer_->current_target()),
               transfer_->done_bytes(), transfer_->total_bytes());
  if (on_tick) on_tick(this);
  if (transfer_->outcome() != FileTransfer::kRunning) {
    timer_->stop();
    QDialog::accept();
  }
}

FileTransfer::Outcome TransferDialog::Run(FileTransfer* transfer) {
  transfer_ = transfer;
  transfer->Start();
  timer_->start();
  // Escape or the close button cancel the transfer rather than leave it
  // running behind a closed dialog: the dialog ends when the transfer does.
  while (exec() != QDialog::Accepted) {
    if (transfer->outcome() != FileTransfer::kRunning) break;
    transfer->Cancel();
    cancel_->setEnabled(false);
    timer_->start();
  }
  transfer->Join();
  transfer_ = nullptr;
  return transfer->outcome();
}

}  // namespace nb::client
