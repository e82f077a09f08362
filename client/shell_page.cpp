#include "client/shell_page.h"

#include <sys/socket.h>

#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <chrono>
#include <vector>

#include "client/file_transfer.h"
#include "client/main_window.h"
#include "client/session.h"
#include "client/ui_texts.h"
#include "common/diag.h"
#include "netmodule/service_request.h"
#include "netmodule/transport.h"

namespace nb::client {

using netmod::ArchiveReader;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

constexpr uint32_t kReqAnnounceCommand = 7604;
constexpr uint32_t kTextRefused = 31004;
constexpr uint32_t kTextFailure = 11036;
constexpr auto kMutexWait = std::chrono::milliseconds(10000);
// One output message is at most a few KiB; the bound only stops a peer
// from making the reader allocate at will.
constexpr int32_t kMaxOutputMessage = 1024 * 1024;
// Output not yet shown, and lines kept in the box: a command that prints
// without end must not grow the client without end.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
constexpr int kMaxOutputLines = 20000;

}  // namespace

ShellPage::ShellPage(QWidget* parent, ServerEntry* server) : Page(parent), server_(server) {
  setObjectName(QStringLiteral("ShellPage"));
  auto* v = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("31000=Command Line"), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  title->setFont(f);
  v->addWidget(title);
  output_ = new QPlainTextEdit(this);
  output_->setReadOnly(true);
  output_->setMaximumBlockCount(kMaxOutputLines);
  output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  v->addWidget(output_, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("31002=Command"), this));
  command_ = new QLineEdit(this);
  row->addWidget(command_, 1);
  send_ = new QPushButton(QStringLiteral("31001=Send"), this);
  send_->setAutoDefault(false);
  row->addWidget(send_);
  v->addLayout(row);
  auto* hint = new QLabel(QStringLiteral("31003=Keys"), this);
  hint->setWordWrap(true);
  v->addWidget(hint);
  Localise(this);
  command_->installEventFilter(this);
  output_->installEventFilter(this);
  connect(send_, &QPushButton::clicked, this, [this] { SendCommand(); });
  connect(command_, &QLineEdit::returnPressed, this, [this] { SendCommand(); });
}

ShellPage::~ShellPage() {
  Interrupt();
  std::lock_guard<std::timed_mutex> lock(mu_);
  shell_.reset();
}

bool ShellPage::shell_open() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  return shell_ != nullptr && !dead_.load();
}

void ShellPage::ClearOutput() { output_->clear(); }

int ShellPage::SendCommand() {
  const QString text = command_->text();
  if (text.trimmed().isEmpty()) return 0;
  if (text.trimmed().compare(QStringLiteral("cls"), Qt::CaseInsensitive) == 0) {
    // Nothing to run: no announcement, no shell connection.
    ClearOutput();
    command_->clear();
    return 1;
  }
  const std::string command = text.toStdString();
  const int approved = server_->session->Exchange([&](MgmtClient& c) {
    ServiceRequest r(kReqAnnounceCommand);
    r.SetWord(netmod::kWordDirection, netmod::kDirectionSet);
    r.SetText(netmod::kWordCommandLine, command.c_str());
    return c.Call(&r);
  });
  if (approved < 1) {
    Warn(this, Tr(kTextRefused));
    return 0;
  }
  ReapReader();
  QString message;
  {
    std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
    if (!lock.try_lock_for(kMutexWait)) {
      message = Tr(kTextFailure);
    } else if (shell_ == nullptr && OpenShell(&message) != 1) {
      // `message` says why (a refused login, no connection).
    } else if (shell_->ShellSend(command) != 1) {
      ReportError(31673, kReportDebug, nullptr, ("the shell connection took no command: " + shell_->error()).c_str());
      // A connection that cannot send is over: the reader ends it.
      ::shutdown(shell_->fd(), SHUT_RDWR);
      message = Tr(kTextFailure);
    }
  }
  if (!message.isEmpty()) {
    Warn(this, message);
    return 0;
  }
  command_->clear();
  return 1;
}

int ShellPage::OpenShell(QString* message) {
  auto client = std::make_unique<MgmtClient>();
  if (OpenSecondConnection(SecondLoginOf(*server_), client.get(), message) != 1) return 0;
  if (client->StartShell() != 1) {
    ReportError(31672, kReportDebug, nullptr, ("the shell did not start: " + client->error()).c_str());
    *message = Tr(kTextFailure);
    return 0;
  }
  // shell_ is empty only once the last reader has let go of it; what is
  // left of that reader ends without the mutex.
  if (reader_.joinable()) reader_.join();
  dead_ = false;
  MgmtClient* mine = client.get();
  const int fd = client->fd();
  shell_ = std::move(client);
  ++shells_opened_;
  reader_ = std::thread([this, mine, fd] { ReaderLoop(mine, fd); });
  return 1;
}

void ShellPage::ReapReader() {
  if (!dead_.load() || !reader_.joinable()) return;
  reader_.join();
  // A reader whose wait for the mutex ran out left the connection behind.
  std::lock_guard<std::timed_mutex> lock(mu_);
  shell_.reset();
}

void ShellPage::Interrupt() {
  {
    std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
    if (lock.try_lock_for(kMutexWait) && shell_ != nullptr) ::shutdown(shell_->fd(), SHUT_RDWR);
  }
  // The cut socket ends the reader's receive at once.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::timed_mutex> lock(mu_);
  shell_.reset();
}

void ShellPage::ReaderLoop(MgmtClient* mine, int fd) {
  // The window thread only sends on this connection; the reader receives
  // on the socket itself, so the two never share the client object's state.
  netmod::ReceiveLimits limits;
  limits.max_body = kMaxOutputMessage;
  limits.idle_timeout_ms = -1;  // a command may be silent for as long as it runs
  std::vector<uint8_t> body;
  while (netmod::ReceiveFrame(fd, limits, &body) == netmod::kReceiveOk) {
    ArchiveReader in(body);
    std::string piece;
    if (!in.String(&piece) || piece.empty()) continue;
    bool post = false;
    {
      std::lock_guard<std::mutex> g(out_mu_);
      pending_ += piece;
      if (pending_.size() > kMaxPendingBytes) pending_.erase(0, pending_.size() - kMaxPendingBytes);
      post = !posted_;
      posted_ = true;
    }
    if (post) QMetaObject::invokeMethod(this, [this] { TakeOutput(); }, Qt::QueuedConnection);
  }
  dead_ = true;
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  if (!lock.try_lock_for(kMutexWait)) {
    ReportError(31671, kReportDebug, nullptr, "the shell reader could not take the connection's mutex in 10 s");
    return;
  }
  if (shell_.get() == mine) shell_.reset();
}

void ShellPage::TakeOutput() {
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(out_mu_);
    bytes.swap(pending_);
    posted_ = false;
  }
  QString text = decoder_.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  text.remove(QLatin1Char('\r'));
  if (text.isEmpty()) return;
  output_->moveCursor(QTextCursor::End);
  output_->insertPlainText(text);
  output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
}

bool ShellPage::PageKey(QKeyEvent* event) {
  const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
  if (ctrl && event->key() == Qt::Key_C) {
    Interrupt();
    return true;
  }
  if (ctrl && event->key() == Qt::Key_L) {
    ClearOutput();
    return true;
  }
  return event->key() == Qt::Key_Escape;
}

void ShellPage::keyPressEvent(QKeyEvent* event) {
  if (PageKey(event)) {
    event->accept();
    return;
  }
  Page::keyPressEvent(event);
}

bool ShellPage::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == command_ || watched == output_) && event->type() == QEvent::KeyPress &&
      PageKey(static_cast<QKeyEvent*>(event))) {
    return true;
  }
  return Page::eventFilter(watched, event);
}

}  // namespace nb::client
