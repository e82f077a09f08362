/*
 * Downloads handler 1's stream into a sink. RunDownload sends the path list, reads the announced
 * total, then takes one item per message: a folder, a file header followed by its data messages,
 * or any other kind, which ends the stream. FolderSink writes under a local folder with one open
 * file at a time (fd_, current_); stop_ and failed_name_ record why it refused. For each file,
 * BeginFile, Data and EndFile come in that order, and only files closed whole enter written_.
 */
#include "client/transfer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/diag.h"
#include "netmodule/archive.h"
#include "netmodule/client_texts.h"

namespace nb::client {

using netmod::ArchiveReader;
using netmod::ArchiveWriter;
using netmod::IsSafeRelativePath;
using netmod::kHandlerDownload;
using netmod::MgmtClient;

namespace {

// Stream item kinds of handler 1.
constexpr int32_t kItemFile = 1;
constexpr int32_t kItemFolder = 2;
constexpr size_t kMaxPaths = 4096;

// Bytes available to an unprivileged writer: free blocks times fragment size, e.g. 1000 blocks of
// 4096 bytes give 4,096,000. A failed statvfs yields UINT64_MAX, so the space check passes and a
// full disk shows up later as a write error.
uint64_t StatFree(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;  // unknown: let the write tell
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace

// A file still open when the sink is destroyed ended short, so it is closed and deleted.
FolderSink::~FolderSink() {
  if (fd_ >= 0) EndFile(false);
}

int FolderSink::Folder(const std::string& rel) {
  if (!IsSafeRelativePath(rel)) {
    stop_ = kStopName;
    failed_name_ = rel;
    ReportError(31644, kReportDebug, nullptr, "download: a folder name that leaves the target");
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/" + rel, ec);
  if (ec) {
    stop_ = kStopWrite;
    failed_name_ = rel;
    ReportError(31645, kReportDebug, nullptr, "download: a folder could not be created");
    return 0;
  }
  return 1;
}

int FolderSink::BeginFile(const std::string& rel, int64_t size) {
  // The name is stored before any check, so every refusal of this file, including lack of space,
  // reports it.
  failed_name_ = rel;
  if (!IsSafeRelativePath(rel)) {
    stop_ = kStopName;
    ReportError(31646, kReportDebug, nullptr, "download: a file name that leaves the target");
    return 0;
  }
  // free_space, when set, is asked instead of statvfs; a zero-byte file skips the space check.
  const uint64_t free = free_space ? free_space(dir_) : StatFree(dir_);
  if (size > 0 && free < static_cast<uint64_t>(size)) {
    stop_ = kStopNoSpace;
    return 0;
  }
  current_ = dir_ + "/" + rel;
  // A link planted where the file goes is not followed.
  fd_ = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    stop_ = kStopWrite;
    ReportError(31647, kReportDebug, current_.c_str(), "download: the local file could not be created");
    return 0;
  }
  return 1;
}

// Loops until the whole buffer is written, retrying EINTR and short writes; a full disk is told
// apart as kStopNoSpace, any other failure as kStopWrite.
int FolderSink::Data(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop_ = errno == ENOSPC ? kStopNoSpace : kStopWrite;
      ReportError(31648, kReportDebug, current_.c_str(), "download: the local file could not be written");
      return 0;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

void FolderSink::EndFile(bool complete) {
  if (fd_ < 0) return;
  // A close that fails counts as an incomplete file: it is deleted and left out of written_.
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (complete && closed) {
    written_.push_back(current_);
    return;
  }
  // What arrived of a file that ended short is no file: it goes.
  ::unlink(current_.c_str());
}

// The request is the handler id, the path count, then each path; only 1 to 4096 paths are
// accepted, otherwise 0 is returned without sending. A negative announced total is taken as 0.
int RunDownload(MgmtClient& client, const std::vector<std::string>& paths, DownloadSink& sink,
                const std::atomic<bool>& stop, const std::function<void(const DownloadProgress&)>& progress) {
  if (paths.empty() || paths.size() > kMaxPaths) return 0;
  ArchiveWriter out(true);
  out.Int(kHandlerDownload);
  out.Int(static_cast<int32_t>(paths.size()));
  for (const std::string& p : paths) out.String(p);
  std::vector<uint8_t> body;
  if (client.Send(out) != 1 || client.Receive(&body) != 1) return 0;
  DownloadProgress pg;
  {
    ArchiveReader in(body);
    int32_t total = 0;
    if (!in.Int(&total)) return 0;
    pg.total = total > 0 ? total : 0;
  }
  for (;;) {
    if (stop.load()) return 0;
    if (client.Receive(&body) != 1) return 0;
    ArchiveReader in(body);
    int32_t kind = 0;
    std::string rel;
    if (!in.Int(&kind)) return 0;
    if (kind != kItemFile && kind != kItemFolder) return 1;  // the end of the stream
    if (!in.String(&rel)) return 0;
    if (kind == kItemFolder) {
      if (sink.Folder(rel) != 1) return 0;
      continue;
    }
    int32_t size = 0;
    // A file item also carries its size; a negative size ends the transfer.
    if (!in.Int(&size) || size < 0) return 0;
    pg.file = rel;
    pg.file_size = size;
    pg.file_done = 0;
    if (sink.BeginFile(rel, size) != 1) return 0;
    if (progress) progress(pg);
    // Each data message must be non-empty and fit what is left: for a 10-byte file, messages of 6
    // and 4 bytes complete it, while 6 then 5 fails because 5 exceeds the remaining 4, and the
    // partial file is dropped through EndFile(false).
    while (pg.file_done < size) {
      if (stop.load() || client.Receive(&body) != 1 || body.empty() ||
          static_cast<int64_t>(body.size()) > size - pg.file_done || sink.Data(body.data(), body.size()) != 1) {
        sink.EndFile(false);
        return 0;
      }
      pg.file_done += static_cast<int64_t>(body.size());
      pg.total_done += static_cast<int64_t>(body.size());
      if (progress) progress(pg);
    }
    sink.EndFile(true);
  }
}

}  // namespace nb::client
