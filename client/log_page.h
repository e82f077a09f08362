// The log page of every "Log" node: view a log file of a policy scope (or the
// product logs), manage the log files (list with time and size, delete,
// download into a local folder), and choose which policy families write
// block-log lines. Files come over the network module's file handlers;
// downloads run on worker threads with logged-in connections of their own.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/file_transfer.h"
#include "client/log_lines.h"
#include "client/pages.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTabWidget;
class QTreeWidget;

namespace nb::client {

struct ServerEntry;

// The lines of the viewed file, shown one per row: the text is kept once,
// each line as a compact record, and a filter is a list of row numbers, so a
// large log neither sits in a text document nor is parsed twice.
class LogLinesModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit LogLinesModel(QObject* parent) : QAbstractTableModel(parent) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Empties the model for a file of `size` bytes.
  void Begin(int64_t size, bool block_log);
  // Appends a piece: its bytes and the records of its lines (offsets from
  // the start of the file).
  void Append(const QByteArray& bytes, const std::vector<LineRecord>& records);
  void SetFilter(const LineFilter& filter);

  bool block_log() const { return block_log_; }
  size_t total_lines() const { return records_.size(); }
  size_t shown_lines() const { return filtered_ ? visible_.size() : records_.size(); }
  // The line of row `row` as it is in the file (8-bit, no line break).
  std::string_view Line(int row) const;
  // Lines per family (kFamilyNone: lines that are no block line).
  const std::array<size_t, kFamilyCount>& family_counts() const { return counts_; }
  size_t longest_line() const { return longest_; }

 private:
  uint32_t RecordOf(int row) const { return filtered_ ? visible_[static_cast<size_t>(row)] : static_cast<uint32_t>(row); }

  QByteArray text_;
  std::vector<LineRecord> records_;
  std::vector<uint32_t> visible_;
  LineFilter filter_;
  bool filtered_ = false;
  bool block_log_ = false;
  std::array<size_t, kFamilyCount> counts_{};
  size_t longest_ = 0;
};

// The viewer's worker thread, which may outlive a bounded wait: its shared state keeps
// what it uses alive, and it hands results to the window thread only while
// no stop was asked, so nothing reaches a page after it stopped it.
class TransferThread {
 public:
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int fd = -1;        // guarded by mu: the connection's socket, cut on stop
    // Runs `post` (which queues work for the window thread) unless a stop
    // was asked; under the lock, so Stop cannot pass in between.
    void Post(const std::function<void()>& post);
    void SetSocket(int socket);
  };

  TransferThread() = default;
  ~TransferThread() { Stop(kStopWaitMs); }
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  void Start(std::function<void(Shared&)> body);
  // Asks the worker to stop, cuts its socket and waits at most `wait_ms`
  // for it to end; a worker that does not end in time is left to end alone.
  void Stop(int wait_ms);
  bool running() const { return thread_.joinable(); }

  static constexpr int kStopWaitMs = 30000;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class LogPage : public Page {
  Q_OBJECT

 public:
  // `scope`: the policy whose logs the page shows; `product`: the
  // product-log page (no logging objects).
  LogPage(QWidget* parent, ServerEntry* server, QString scope, bool product);
  ~LogPage() override;
  void Activate() override;

  // View Logs.
  void ListViewerFiles();
  void GetSelectedFile();
  void StopViewer();
  void ApplyFilter();
  void ExemptSelected();
  // Log Files Management.
  void ListFiles();
  void DeleteSelected();
  void DownloadSelected();
  // Logging Object Management.
  void LoadLoggingObjects();
  void SelectAllObjects();
  void InvertObjects();
  void WriteLoggingObjects();

  void SetViewerKind(LogKind kind);
  void SetFilesKind(LogKind kind);
  // Selects the viewer's row `row` (tests and the screenshot walk).
  void SelectLine(int row);
  // Selects the file rows whose names are given.
  void SelectFiles(const QStringList& names);

  const QString& scope() const { return scope_; }
  bool product() const { return product_; }
  bool viewer_busy() const { return viewer_.running() && !viewer_done_; }
  QTabWidget* tabs() const { return tabs_; }
  QComboBox* file_combo() const { return file_combo_; }
  QProgressBar* viewer_bar() const { return viewer_bar_; }
  QLabel* viewer_percent() const { return viewer_percent_; }
  QTableView* viewer() const { return viewer_view_; }
  LogLinesModel* lines() const { return lines_; }
  QLineEdit* client_filter() const { return client_edit_; }
  QComboBox* family_filter() const { return family_combo_; }
  QLineEdit* from_filter() const { return from_edit_; }
  QLineEdit* to_filter() const { return to_edit_; }
  QLabel* count_label() const { return count_label_; }
  QPushButton* exempt_button() const { return exempt_; }
  QTreeWidget* file_list() const { return file_list_; }
  QTreeWidget* objects() const { return objects_; }
  // The folder of the last listing, with its separator.
  const std::string& viewer_folder() const { return viewer_folder_; }
  const std::string& files_folder() const { return files_folder_; }

  // The local folder a download goes to (a folder browser unless set).
  std::function<QString()> choose_folder;
  // Free bytes of a local folder (statvfs unless set).
  std::function<uint64_t(const std::string&)> free_space;
  // Called with each transfer dialog just before it runs (tests).
  std::function<void(TransferDialog*, FileTransfer*)> on_transfer;
  // Called when a viewer download ends, with 1 when the file arrived whole.
  std::function<void(int)> on_viewer_done;

  // The logging objects' request codes and texts, in order.
  static constexpr int kLoggingObjects = 22;
  static constexpr uint32_t kFirstObjectRequest = 3001;
  static constexpr uint32_t kFirstObjectText = 22030;

 private:
  // Reads the folder of `kind` (1), or 0 with `*folder` empty.
  int ReadFolder(LogKind kind, std::string* folder);
  // The names of `kind` in its folder; 1, or 0 when the folder or listing failed.
  int ListKind(LogKind kind, std::string* folder, std::vector<std::string>* names);
  void ViewerBegin(int64_t size, bool block_log);
  void ViewerPiece(const QByteArray& bytes, const std::vector<LineRecord>& records);
  void ViewerProgress(int percent);
  void ViewerDone(int ok);
  void UpdateFamilyCounts();
  void UpdateCount();
  void UpdateExemptButton();
  QWidget* BuildViewTab();
  QWidget* BuildFilesTab();
  QWidget* BuildObjectsTab();

  ServerEntry* server_;
  QString scope_;
  bool product_;
  QTabWidget* tabs_ = nullptr;
  QButtonGroup* viewer_kinds_ = nullptr;
  QButtonGroup* files_kinds_ = nullptr;
  QComboBox* file_combo_ = nullptr;
  QProgressBar* viewer_bar_ = nullptr;
  QLabel* viewer_percent_ = nullptr;
  QWidget* filter_row_ = nullptr;
  QLineEdit* client_edit_ = nullptr;
  QComboBox* family_combo_ = nullptr;
  QLineEdit* from_edit_ = nullptr;
  QLineEdit* to_edit_ = nullptr;
  QLabel* count_label_ = nullptr;
  QPushButton* exempt_ = nullptr;
  QTableView* viewer_view_ = nullptr;
  LogLinesModel* lines_ = nullptr;
  QTreeWidget* file_list_ = nullptr;
  QTreeWidget* objects_ = nullptr;
  QWidget* objects_tab_ = nullptr;
  std::string viewer_folder_;
  std::string files_folder_;
  std::vector<std::string> files_names_;
  TransferThread viewer_;
  bool viewer_done_ = true;
  int viewer_percent_value_ = 0;
  bool viewer_block_ = false;
};

}  // namespace nb::client
