// The command-line page of "Product System": a shell on the server over a
// second, logged-in connection of its own (handler 10), served by a reader
// thread. Each command is first announced to the service (7604), which may
// refuse it.
#pragma once

#include <QString>
#include <QStringDecoder>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/pages.h"
#include "netmodule/mgmt_client.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace nb::client {

struct ServerEntry;

class ShellPage : public Page {
  Q_OBJECT

 public:
  ShellPage(QWidget* parent, ServerEntry* server);
  // Closes the shell connection and waits for the reader thread.
  ~ShellPage() override;

  // "Send" or Enter: runs the command edit's text. "cls" only empties the
  // output. 1 when the command went to the shell (or the output was
  // emptied); 0 after the message that says why not.
  int SendCommand();
  // Ctrl+C: closes the shell connection at once (the command running in it
  // ends with it); the next command opens a new one.
  void Interrupt();
  // Ctrl+L and "cls".
  void ClearOutput();

  bool shell_open();
  // How many shell connections the page has opened so far.
  int shells_opened() const { return shells_opened_; }
  QLineEdit* command_edit() const { return command_; }
  QPlainTextEdit* output() const { return output_; }
  QPushButton* send_button() const { return send_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Ctrl+C, Ctrl+L and Escape, wherever the focus is on the page.
  bool PageKey(QKeyEvent* event);
  // With mu_ held and no shell: connects, logs in, starts the shell and
  // its reader. 1, or 0 with `*message` to show.
  int OpenShell(QString* message);
  // Joins a reader that has seen its connection end.
  void ReapReader();
  void ReaderLoop(netmod::MgmtClient* mine, int fd);
  // On the window thread: appends what the reader queued.
  void TakeOutput();

  ServerEntry* server_;
  QLineEdit* command_ = nullptr;
  QPushButton* send_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
  int shells_opened_ = 0;

  // The shell connection: sent on by the window thread, received on by the
  // reader (on its socket directly, never through the object), closed by
  // whichever learns first that it ended.
  std::timed_mutex mu_;
  std::unique_ptr<netmod::MgmtClient> shell_;  // guarded by mu_
  std::atomic<bool> dead_{false};              // the reader saw the connection end
  std::thread reader_;                         // started and joined on the window thread

  // Output handed from the reader to the window thread.
  std::mutex out_mu_;
  std::string pending_;  // guarded by out_mu_
  bool posted_ = false;  // guarded by out_mu_
  QStringDecoder decoder_{QStringDecoder::Utf8};
};

}  // namespace nb::client
