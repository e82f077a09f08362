// The client's one download engine over the network module's handler 1: the
// stream read message by message with progress, a stop that can come from
// another thread at any time, and where the bytes go (files in a local
// folder for the file and log pages' transfers, or the log viewer's lines).
// No Qt: it runs on worker threads; the connection it runs on logs in with
// OpenSecondConnection (client/file_transfer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netmodule/mgmt_client.h"

namespace nb::client {

// Where a download stream goes. Each call returns 1 to go on, 0 to stop the
// transfer (the sink says why through its own state).
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // A folder the server announces (relative, '/'-separated).
  virtual int Folder(const std::string& rel) = 0;
  // A file of `size` bytes begins; its bytes follow in Data.
  virtual int BeginFile(const std::string& rel, int64_t size) = 0;
  virtual int Data(const uint8_t* data, size_t size) = 0;
  // The file ended: `complete` is false when it ended short (a stop, an
  // error), and the sink then removes what it wrote of it.
  virtual void EndFile(bool complete) = 0;
};

// Writes the stream under a local folder: announced folders are created,
// each file is written as it arrives, a file that ends short is deleted, and
// a file larger than the free space of the local disk stops the transfer.
class FolderSink : public DownloadSink {
 public:
  explicit FolderSink(std::string local_dir) : dir_(std::move(local_dir)) {}
  ~FolderSink() override;
  int Folder(const std::string& rel) override;
  int BeginFile(const std::string& rel, int64_t size) override;
  int Data(const uint8_t* data, size_t size) override;
  void EndFile(bool complete) override;

  // Free bytes for a file of the folder (statvfs); tests put in their own.
  std::function<uint64_t(const std::string& dir)> free_space;

  // Why the sink stopped: 0 none, or the reasons below; `failed_name` is
  // the file's relative name.
  enum Stop { kStopNone = 0, kStopNoSpace = 1, kStopWrite = 2, kStopName = 3 };
  Stop stop() const { return stop_; }
  const std::string& failed_name() const { return failed_name_; }
  // The local paths of the files written whole.
  const std::vector<std::string>& written() const { return written_; }

 private:
  std::string dir_;
  int fd_ = -1;
  std::string current_;
  Stop stop_ = kStopNone;
  std::string failed_name_;
  std::vector<std::string> written_;
};

struct DownloadProgress {
  std::string file;       // the current file, relative
  int64_t file_done = 0;  // its bytes so far
  int64_t file_size = 0;
  int64_t total_done = 0;  // every file's bytes so far
  int64_t total = 0;       // the total the server announced
};

// Runs handler 1 for `paths` on a logged-in connection and hands the stream
// to `sink`. `progress` (optional) is called after each message; `stop` is
// read between messages (cut the connection's socket to end a wait). 1 when
// the stream ended normally, 0 when it was stopped, the sink refused, or the
// connection failed. The connection is unusable after 0.
int RunDownload(netmod::MgmtClient& client, const std::vector<std::string>& paths, DownloadSink& sink,
                const std::atomic<bool>& stop, const std::function<void(const DownloadProgress&)>& progress);

}  // namespace nb::client
