#include "client/log_lines.h"
#include "client/file_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
#include <set>

#include "client/main_window.h"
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
constexpr uint32_t kTextLocalSpace = 10091;
constexpr uint32_t kTextUploadRefused = 10093;
constexpr uint32_t kTextTooLarge = 10094;
constexpr uint32_t kTextCancel = 21036;

int WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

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
  if (client->Login(login.account, login.password, login.kind, &reason, true) == 1) return 1;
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

int FileTransfer::RunDownload() {
  const QString failed = Tr(kTextDownloadFailed);
  ArchiveWriter out(true);
  out.Int(netmod::kHandlerDownload);
  out.Int(static_cast<int32_t>(sources_.size()));
  for (const auto& p : sources_) out.String(p);
  // The link failed or the stream broke the protocol (a cancel cuts the
  // link on purpose: that is not reported).
  const auto broke = [&](const char* what) {
    if (!Cancelled()) ReportError(31662, kReportDebug, target_.c_str(), (what + (": " + client_.error())).c_str());
    return Fail(failed);
  };
  // A local file or folder that could not be written.
  const auto unwritten = [](const std::string& local, const std::string& why) {
    ReportError(31664, kReportDebug, local.c_str(), why.c_str());
    return false;
  };
  std::vector<uint8_t> body;
  int32_t total = 0;
  if (client_.Send(out) != 1 || client_.Receive(&body) != 1 || !ArchiveReader(body).Int(&total) || total < 0) {
    return broke("download: no total size");
  }
  total_ = total;
  struct statvfs vfs {};
  if (::statvfs(target_.c_str(), &vfs) == 0 &&
      static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) < static_cast<double>(total)) {
    ReportError(31663, kReportDebug, target_.c_str(), "not enough free space for the download");
    return Fail(Tr(kTextLocalSpace));
  }
  std::set<std::string> tops;
  bool all_ok = true;
  for (;;) {
    if (client_.Receive(&body) != 1) return broke("download: the stream broke off");
    ArchiveReader in(body);
    int32_t kind = kItemEnd;
    std::string rel;
    if (!in.Int(&kind) || (kind != kItemFile && kind != kItemFolder)) break;
    if (!in.String(&rel)) return broke("download: an entry without its name");
    if (rel.find('/') == std::string::npos) tops.insert(rel);
    // A name that would leave the chosen folder is not written (its bytes
    // are still read, to keep the stream in step).
    const bool safe = netmod::IsSafeRelativePath(rel);
    if (!safe) all_ok = unwritten(rel, "download: a name from the server leaves the folder");
    const std::string local = target_ + "/" + rel;
    if (kind == kItemFolder) {
      std::error_code ec;
      if (safe && (fs::create_directories(local, ec), ec)) all_ok = unwritten(local, ec.message());
      continue;
    }
    int32_t size = 0;
    if (!in.Int(&size) || size < 0) return broke("download: a file without its size");
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = rel;
    }
    // No link is followed where the file is written.
    UniqueFd file(safe ? ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1);
    if (safe && !file) all_ok = unwritten(local, std::strerror(errno));
    bool written = true;
    for (int64_t left = size; left > 0;) {
      if (client_.Receive(&body) != 1 || body.empty() || static_cast<int64_t>(body.size()) > left) {
        // The file stays short: it is not kept.
        if (file) {
          file.reset();
          ::unlink(local.c_str());
        }
        return broke("download: the file data broke off");
      }
      if (file && WriteAll(file.get(), body.data(), body.size()) != 1) written = false;
      left -= static_cast<int64_t>(body.size());
      Piece(static_cast<int64_t>(body.size()));
    }
    if (file && (!written || ::close(file.release()) != 0)) {
      ::unlink(local.c_str());
      all_ok = unwritten(local, "download: the local file could not be written whole");
    }
  }
  std::vector<std::string> missing;
  for (const auto& p : sources_) {
    if (tops.count(TopName(p)) == 0) missing.push_back(p);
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
  return all_ok ? 1 : Fail(failed);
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
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = item.rel;
      if (!item.folder && item.size > 0) short_server_ = target_ + "/" + item.rel;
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
  auto* v = new QVBoxLayout(this);
  entry_ = new QLabel(this);
  entry_->setTextFormat(Qt::PlainText);
  entry_->setMinimumWidth(380);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bytes_ = new QLabel(this);
  cancel_ = new QPushButton(Tr(kTextCancel), this);
  v->addWidget(entry_);
  v->addWidget(bar_);
  auto* row = new QHBoxLayout;
  row->addWidget(bytes_, 1);
  row->addWidget(cancel_);
  v->addLayout(row);
  ShowProgress(QString(), 0, 0);
  timer_ = new QTimer(this);
  timer_->setInterval(50);
  connect(timer_, &QTimer::timeout, this, &TransferDialog::Tick);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (transfer_ != nullptr) transfer_->Cancel();
    cancel_->setEnabled(false);
  });
}

void TransferDialog::ShowProgress(const QString& entry, int64_t done, int64_t total) {
  // Until the first entry arrives the label says what is going on.
  entry_->setText(entry.isEmpty() ? windowTitle() : entry);
  // The server caps its total at 2 GiB - 1: the bar stops at the end
  // rather than run past it, and never goes back.
  const int permille = total > 0 ? static_cast<int>(std::min<int64_t>(1000, done * 1000 / total)) : 0;
  if (permille > bar_->value()) bar_->setValue(permille);
  bytes_->setText(TrFormat(kTextProgress, {QString::fromStdString(ShortByteSize(static_cast<double>(done))),
                                           QString::fromStdString(ShortByteSize(static_cast<double>(std::max(total, done))))}));
}

void TransferDialog::Tick() {
  if (transfer_ == nullptr) return;
  ShowProgress(QString::fromStdString(transfer_->current()), transfer_->done_bytes(), transfer_->total_bytes());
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
