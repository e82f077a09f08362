#include "client/log_lines.h"
#include "client/file_page.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/session.h"
#include "client/ui_texts.h"
#include "common/diag.h"
#include "netmodule/mgmt_client.h"

namespace nb::client {

using netmod::FolderListing;
using netmod::MgmtClient;

namespace {

// Texts of the page.
constexpr uint32_t kTextTitle = 29000;
constexpr uint32_t kTextDirectory = 29001;
constexpr uint32_t kTextDelete = 29003;
constexpr uint32_t kTextNewFolder = 29004;
constexpr uint32_t kTextRename = 29005;
constexpr uint32_t kTextUpload = 29006;
constexpr uint32_t kTextDownload = 29007;
constexpr uint32_t kTextParent = 29008;
constexpr uint32_t kTextRefresh = 29009;
constexpr uint32_t kTextSelectFile = 29010;
constexpr uint32_t kTextFolderName = 29011;
constexpr uint32_t kTextExists = 29012;
constexpr uint32_t kTextNewFolderFailed = 29013;
constexpr uint32_t kTextNoFolder = 29014;
constexpr uint32_t kTextRenameTitle = 29015;
constexpr uint32_t kTextNewName = 29016;
constexpr uint32_t kTextSelectToRename = 29017;
constexpr uint32_t kTextRenameFailed = 29018;
constexpr uint32_t kTextRootRefused = 29019;
constexpr uint32_t kTextDeleteFailed = 29020;
constexpr uint32_t kTextFileType = 10084;
constexpr uint32_t kTextUploadChoose = 10095;
constexpr uint32_t kTextDownloadChoose = 10096;
constexpr uint32_t kTextListFailed = 10097;
constexpr uint32_t kTextSure = 11037;

constexpr int kColName = 0;
constexpr int kColTime = 1;
constexpr int kColType = 2;
constexpr int kColSize = 3;

// A path as the page keeps it: '/' separators, a Windows drive letter
// dropped ("C:\x" is "/x" on this server), no trailing '/' but on the root.
QString NormalPath(QString p) {
  p = p.trimmed();
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter()) p = p.mid(2);
  if (!p.isEmpty() && !p.startsWith(QLatin1Char('/'))) p.prepend(QLatin1Char('/'));
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  return p;
}

// A name the server takes as one entry of the current folder.
bool PlainName(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

}  // namespace

FilePage::FilePage(QWidget* parent, ServerEntry* server) : Page(parent), server_(server) {
  setObjectName(QStringLiteral("FilePage"));
  auto* v = new QVBoxLayout(this);
  auto* title = new QLabel(QString::number(kTextTitle) + QStringLiteral("=File Management"), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  title->setFont(f);
  v->addWidget(title);
  auto* path_row = new QHBoxLayout;
  path_row->addWidget(new QLabel(QStringLiteral("29002=Current Path"), this));
  path_edit_ = new QLineEdit(this);
  path_row->addWidget(path_edit_, 1);
  v->addLayout(path_row);
  auto* buttons = new QHBoxLayout;
  const struct {
    uint32_t id;
    const char* text;
    QStyle::StandardPixmap icon;
  } defs[] = {{kTextParent, "Parent Directory", QStyle::SP_FileDialogToParent},
              {kTextRefresh, "Refresh", QStyle::SP_BrowserReload},
              {kTextDelete, "Del", QStyle::SP_TrashIcon},
              {kTextNewFolder, "New Folder", QStyle::SP_FileDialogNewFolder},
              {kTextRename, "Rename", QStyle::SP_FileLinkIcon},
              {kTextUpload, "Upload...", QStyle::SP_ArrowUp},
              {kTextDownload, "Download...", QStyle::SP_ArrowDown}};
  for (const auto& d : defs) {
    auto* b = new QPushButton(QString::number(d.id) + QLatin1Char('=') + QString::fromLatin1(d.text), this);
    b->setIcon(style()->standardIcon(d.icon));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    buttons_.emplace_back(static_cast<int>(d.id), b);
  }
  buttons->addStretch();
  v->addLayout(buttons);
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setHeaderLabels({QStringLiteral("10080=Name"), QStringLiteral("10081=Modify Time"),
                          QStringLiteral("10082=Type"), QStringLiteral("10083=Size")});
  list_->installEventFilter(this);
  v->addWidget(list_, 1);
  Localise(this);
  list_->header()->resizeSection(kColName, 300);
  list_->header()->resizeSection(kColTime, 150);

  connect(button(kTextParent), &QPushButton::clicked, this, &FilePage::GoUp);
  connect(button(kTextRefresh), &QPushButton::clicked, this, &FilePage::Refresh);
  connect(button(kTextDelete), &QPushButton::clicked, this, &FilePage::DeleteSelected);
  connect(button(kTextNewFolder), &QPushButton::clicked, this, &FilePage::NewFolder);
  connect(button(kTextRename), &QPushButton::clicked, this, &FilePage::RenameSelected);
  connect(button(kTextUpload), &QPushButton::clicked, this, &FilePage::ChooseUpload);
  connect(button(kTextDownload), &QPushButton::clicked, this, &FilePage::ChooseDownload);
  connect(path_edit_, &QLineEdit::returnPressed, this, [this] { OpenPath(path_edit_->text()); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) { OpenRow(row); });
}

QPushButton* FilePage::button(int text_id) const {
  for (const auto& [id, b] : buttons_) {
    if (id == text_id) return b;
  }
  return nullptr;
}

QString FilePage::ChildPath(const QString& name) const {
  if (path_.isEmpty()) return name;  // a mount point is a whole path
  return path_.endsWith(QLatin1Char('/')) ? path_ + name : path_ + QLatin1Char('/') + name;
}

QTreeWidgetItem* FilePage::Row(const QString& name) const {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->text(kColName) == name) return list_->topLevelItem(i);
  }
  return nullptr;
}

bool FilePage::Exists(const QString& name) const { return Row(name) != nullptr; }

QStringList FilePage::SelectedNames() const {
  QStringList out;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->isSelected()) out << list_->topLevelItem(i)->text(kColName);
  }
  return out;
}

void FilePage::SelectNames(const QStringList& names) {
  list_->clearSelection();
  for (const QString& n : names) {
    if (QTreeWidgetItem* row = Row(n)) {
      row->setSelected(true);
      list_->setCurrentItem(row, 0, QItemSelectionModel::Select);
    }
  }
}

int FilePage::Refresh() { return OpenPath(path_); }

int FilePage::OpenPath(const QString& wanted) {
  const QString path = NormalPath(wanted);
  const std::string server_path = path.toStdString();
  ServerSession* s = server_->session.get();
  FolderListing listing;
  if (s->Exchange([&](MgmtClient& c) { return c.List(server_path, &listing); }) != 1) {
    ReportError(31668, kReportDebug, server_path.c_str(), s->last_error().c_str());
    path_edit_->setText(path_);
    Warn(this, TrFormat(kTextListFailed, {path.isEmpty() ? QStringLiteral("/") : path}));
    return 0;
  }
  path_ = path;
  path_edit_->setText(path_);
  list_->clear();
  const QIcon folder_icon = style()->standardIcon(path_.isEmpty() ? QStyle::SP_DriveHDIcon : QStyle::SP_DirIcon);
  const QIcon file_icon = style()->standardIcon(QStyle::SP_FileIcon);
  for (size_t i = 0; i < listing.folders.size(); ++i) {
    auto* row = new QTreeWidgetItem(list_);
    row->setText(kColName, QString::fromStdString(listing.folders[i]));
    row->setIcon(kColName, folder_icon);
    // At the top the second list holds each mount point's file-system kind.
    row->setText(kColType, path_.isEmpty() ? (i < listing.files.size() ? QString::fromStdString(listing.files[i])
                                                                       : QString())
                                           : Tr(kTextDirectory));
    row->setData(kColName, Qt::UserRole, kRowFolder);
  }
  if (path_.isEmpty()) return 1;
  for (const std::string& name : listing.files) {
    auto* row = new QTreeWidgetItem(list_);
    const QString qname = QString::fromStdString(name);
    row->setText(kColName, qname);
    row->setIcon(kColName, file_icon);
    row->setText(kColType, Tr(kTextFileType));
    row->setData(kColName, Qt::UserRole, kRowFile);
    row->setTextAlignment(kColSize, Qt::AlignRight | Qt::AlignVCenter);
    // One exchange per file: each has the whole wait of its own.
    const std::string child = ChildPath(qname).toStdString();
    double bytes = 0, modified = 0;
    if (s->Exchange([&](MgmtClient& c) { return c.Size(child, &bytes, nullptr, nullptr, &modified); }) == 1) {
      row->setText(kColTime, QString::fromStdString(OleDateText(modified)));
      row->setText(kColSize, QString::fromStdString(ShortByteSize(bytes)));
    }
  }
  return 1;
}

void FilePage::OpenRow(QTreeWidgetItem* row) {
  if (row == nullptr || row->data(kColName, Qt::UserRole).toInt() != kRowFolder) return;
  OpenPath(ChildPath(row->text(kColName)));
}

void FilePage::GoUp() {
  if (path_.isEmpty()) return;
  if (path_ == QStringLiteral("/")) {
    OpenPath(QString());
    return;
  }
  const int slash = path_.lastIndexOf(QLatin1Char('/'));
  OpenPath(slash <= 0 ? QStringLiteral("/") : path_.left(slash));
}

void FilePage::keyPressEvent(QKeyEvent* event) {
  // Backspace goes up, except while the path is being edited. Enter and
  // Escape are taken here so that they never reach a window to close.
  if (event->key() == Qt::Key_Backspace && !path_edit_->hasFocus()) {
    GoUp();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  Page::keyPressEvent(event);
}

bool FilePage::eventFilter(QObject* watched, QEvent* event) {
  // The list would take Backspace for its type-ahead search.
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backspace) {
    GoUp();
    return true;
  }
  return Page::eventFilter(watched, event);
}

void FilePage::DeleteSelected() {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextRootRefused));
    return;
  }
  const QStringList names = SelectedNames();
  if (names.isEmpty()) {
    Warn(this, Tr(kTextSelectFile));
    return;
  }
  if (!AskYesNo(this, Tr(kTextSure))) return;
  ServerSession* s = server_->session.get();
  QStringList failed;
  for (const QString& name : names) {
    const std::string target = ChildPath(name).toStdString();
    if (s->Exchange([&](MgmtClient& c) { return c.Delete(target); }) != 1) {
      ReportError(31669, kReportDebug, target.c_str(), "delete refused by the server");
      failed << name;
    }
  }
  Refresh();
  if (!failed.isEmpty()) Warn(this, Tr(kTextDeleteFailed) + QLatin1Char('\n') + failed.join(QLatin1Char('\n')));
}

void FilePage::NewFolder() {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextNoFolder));
    return;
  }
  CInputDlg dlg(this, Tr(kTextNewFolder));
  dlg.setObjectName(QStringLiteral("NewFolderDialog"));
  const int field = dlg.AddText(Tr(kTextFolderName), QString());
  if (dlg.exec() != QDialog::Accepted) return;
  const QString name = dlg.Text(field).trimmed();
  if (name.isEmpty()) return;
  if (Exists(name)) {
    Warn(this, TrFormat(kTextExists, {name}));
    return;
  }
  const std::string target = ChildPath(name).toStdString();
  if (!PlainName(name) ||
      server_->session->Exchange([&](MgmtClient& c) { return c.MakeFolder(target); }) != 1) {
    ReportError(31674, kReportDebug, target.c_str(), "new folder refused");
    Warn(this, Tr(kTextNewFolderFailed));
    return;
  }
  Refresh();
}

void FilePage::RenameSelected() {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextRootRefused));
    return;
  }
  QTreeWidgetItem* row = list_->currentItem();
  if (row == nullptr || !row->isSelected()) {
    const QStringList names = SelectedNames();
    row = names.isEmpty() ? nullptr : Row(names.front());
  }
  if (row == nullptr) {
    Warn(this, Tr(kTextSelectToRename));
    return;
  }
  const QString old_name = row->text(kColName);
  CInputDlg dlg(this, Tr(kTextRenameTitle));
  dlg.setObjectName(QStringLiteral("RenameDialog"));
  const int field = dlg.AddText(Tr(kTextNewName), old_name);
  if (dlg.exec() != QDialog::Accepted) return;
  const QString name = dlg.Text(field).trimmed();
  if (name.isEmpty() || name == old_name) return;
  if (Exists(name)) {
    Warn(this, TrFormat(kTextExists, {name}));
    return;
  }
  const std::string source = ChildPath(old_name).toStdString();
  const std::string new_name = name.toStdString();
  // A bare name renames in place; a name with a slash would move the entry.
  if (!PlainName(name) || server_->session->Exchange([&](MgmtClient& c) {
        return c.FileOperation(netmod::kFileRename, {source}, new_name);
      }) != 1) {
    ReportError(31675, kReportDebug, source.c_str(), "rename refused");
    Warn(this, Tr(kTextRenameFailed));
    return;
  }
  Refresh();
  SelectNames({name});
}

FileTransfer::Outcome FilePage::RunTransfer(FileTransfer* transfer, bool upload) {
  TransferDialog dlg(this, upload);
  if (on_transfer) on_transfer(&dlg, transfer);
  return dlg.Run(transfer);
}

int FilePage::Upload(const QStringList& local_paths) {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextNoFolder));
    return 0;
  }
  if (local_paths.isEmpty()) return 0;
  std::vector<std::string> sources;
  for (const QString& p : local_paths) {
    QString clean = p;
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
    const QString name = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
    // Upload never overwrites: an entry of the same name is named instead.
    if (Exists(name)) {
      Warn(this, TrFormat(kTextExists, {name}));
      return 0;
    }
    sources.push_back(clean.toStdString());
  }
  FileTransfer transfer(SecondLoginOf(*server_), true, std::move(sources), path_.toStdString());
  const FileTransfer::Outcome out = RunTransfer(&transfer, true);
  if (out == FileTransfer::kCancelled || out == FileTransfer::kFailed) {
    // What arrived only in part is not left behind on the server.
    const std::string short_file = transfer.short_server_file();
    if (!short_file.empty() &&
        server_->session->Exchange([&](MgmtClient& c) { return c.Delete(short_file); }) != 1) {
      ReportError(31670, kReportDebug, short_file.c_str(), "the short file of a cut upload could not be deleted");
    }
  }
  Refresh();
  if (out == FileTransfer::kFailed && !transfer.message().isEmpty()) Warn(this, transfer.message());
  return out == FileTransfer::kDone ? 1 : 0;
}

int FilePage::Download(const QString& local_dir) {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextRootRefused));
    return 0;
  }
  const QStringList names = SelectedNames();
  if (names.isEmpty()) {
    Warn(this, Tr(kTextSelectFile));
    return 0;
  }
  if (local_dir.isEmpty()) return 0;
  std::vector<std::string> sources;
  for (const QString& n : names) {
    // Download never overwrites a local file or folder either.
    if (QFileInfo::exists(local_dir + QLatin1Char('/') + n) || QFileInfo(local_dir + QLatin1Char('/') + n).isSymLink()) {
      Warn(this, TrFormat(kTextExists, {n}));
      return 0;
    }
    sources.push_back(ChildPath(n).toStdString());
  }
  FileTransfer transfer(SecondLoginOf(*server_), false, std::move(sources), local_dir.toStdString());
  const FileTransfer::Outcome out = RunTransfer(&transfer, false);
  if (out == FileTransfer::kFailed && !transfer.message().isEmpty()) Warn(this, transfer.message());
  return out == FileTransfer::kDone ? 1 : 0;
}

void FilePage::ChooseUpload() {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextNoFolder));
    return;
  }
  const QStringList files = QFileDialog::getOpenFileNames(this, Tr(kTextUploadChoose));
  if (!files.isEmpty()) Upload(files);
}

void FilePage::ChooseDownload() {
  if (path_.isEmpty()) {
    Warn(this, Tr(kTextRootRefused));
    return;
  }
  if (SelectedNames().isEmpty()) {
    Warn(this, Tr(kTextSelectFile));
    return;
  }
  const QString dir = QFileDialog::getExistingDirectory(this, Tr(kTextDownloadChoose));
  if (!dir.isEmpty()) Download(dir);
}

}  // namespace nb::client
