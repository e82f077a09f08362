// Transfers of the file management and log pages: uploads and downloads
// that run on a worker thread over a second, logged-in connection of their
// own (the page's session stays free, and a long transfer is not bound by
// the 5 s wait of one exchange), and the modal progress dialog that drives
// them. Downloads go through the engine of client/transfer.h.
#pragma once

#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netmodule/mgmt_client.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace nb::client {

struct ServerEntry;

// Where and as whom a second connection logs in: the main connection's peer
// address and port (the saved ones when the socket has no peer left) and
// the server entry's saved account.
struct SecondLogin {
  std::string address;
  uint16_t port = 0;
  std::string account;
  std::string password;
  int32_t kind = 1;
};
SecondLogin SecondLoginOf(const ServerEntry& server);

// Connects `client` and runs the login exchange on it (no login or logout
// record: the page's session made those). 1 when logged in; otherwise 0 and
// `*message` is the text to show (10008 when there is no connection, else
// 10009 with the reason). Every second connection of the client (transfers,
// the log viewer, the shell) logs in here.
int OpenSecondConnection(const SecondLogin& login, netmod::MgmtClient* client, QString* message);

// One upload (local files and folders into a server folder) or download
// (server paths into a local folder). Run() works on the calling thread; the
// dialog runs it on a thread of its own and reads the progress.
class FileTransfer {
 public:
  enum Outcome { kRunning, kDone, kFailed, kCancelled };

  FileTransfer(SecondLogin login, bool upload, std::vector<std::string> sources, std::string target);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Starts the worker thread.
  void Start();
  // Asks the transfer to stop: the connection is cut at once, so a wait on
  // the network ends too. The worker deletes the local file it was
  // writing; an upload's short server file is named by short_server_file().
  void Cancel();
  // Waits for the worker thread (after kRunning ended, this is at once).
  void Join();

  Outcome outcome() const { return outcome_.load(); }
  bool upload() const { return upload_; }
  int64_t done_bytes() const { return done_.load(); }
  int64_t total_bytes() const { return total_.load(); }
  // The entry being transferred (relative name), where it comes from and
  // where it goes (server path or local path, as the direction has it).
  std::string current() const;
  std::string current_source() const;
  std::string current_target() const;
  // What to show after kFailed; empty when nothing needs to be said.
  QString message() const;
  // After a cancelled upload: the server path of the file that arrived
  // only in part (empty when none did).
  std::string short_server_file() const;
  // Download: requested paths whose top entry never arrived (missing on
  // the server or out of the account's reach).
  std::vector<std::string> missing() const;
  // Pause after each 32 KiB piece, so that tests and demonstrations can
  // watch or cancel a transfer that would otherwise end at once.
  void set_pace_ms(int ms) { pace_ms_ = ms; }
  // Download: free bytes of a local folder (statvfs unless set; tests).
  std::function<uint64_t(const std::string& dir)> free_space;

  // Runs the whole transfer on the calling thread and sets the outcome.
  void Run();

 private:
  int Fail(const QString& message);
  int RunDownload();
  int RunUpload();
  bool Cancelled() const { return cancel_.load(); }
  void Piece(int64_t bytes);
  void SetCurrent(const std::string& rel, std::string source, std::string target);

  const SecondLogin login_;
  const bool upload_;
  const std::vector<std::string> sources_;
  const std::string target_;
  int pace_ms_ = 0;
  netmod::MgmtClient client_;  // the worker's; its socket is cut under mu_
  mutable std::mutex mu_;
  int fd_ = -1;                  // guarded by mu_: the socket while it may be cut
  std::string current_;          // guarded by mu_
  std::string source_;           // guarded by mu_
  std::string target_now_;       // guarded by mu_
  QString message_;              // guarded by mu_
  std::string short_server_;     // guarded by mu_
  std::vector<std::string> missing_;  // guarded by mu_
  std::atomic<bool> cancel_{false};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<Outcome> outcome_{kRunning};
  std::thread worker_;
};

// The modal progress window of one transfer (both pages, both directions):
// the source and target of the entry in transit, a bar that only moves
// forward, the bytes so far and a Cancel button.
class TransferDialog : public QDialog {
  Q_OBJECT

 public:
  TransferDialog(QWidget* parent, bool upload);
  // Starts `transfer` and shows the dialog until it ends. Returns its outcome.
  FileTransfer::Outcome Run(FileTransfer* transfer);
  // Shows a state without a transfer (the screenshot walk).
  void ShowProgress(const QString& source, const QString& target, int64_t done, int64_t total);

  // The bar runs from 0 to 1000 (per mille of the announced total).
  QProgressBar* bar() const { return bar_; }
  QLabel* source_label() const { return source_; }
  QLabel* target_label() const { return target_; }
  QPushButton* cancel_button() const { return cancel_; }
  // Called on each look at the transfer (every 50 ms), for tests.
  std::function<void(TransferDialog*)> on_tick;

 private:
  void Tick();

  FileTransfer* transfer_ = nullptr;
  QLabel* source_ = nullptr;
  QLabel* target_ = nullptr;
  QLabel* bytes_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace nb::client
