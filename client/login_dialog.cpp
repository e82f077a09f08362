/*
 * LoginDialog collects an address text, an account, a password and an account type for the main
 * window, while BatchLoginDialog edits a list of address, port and remark rows and turns the
 * selected ones into one address text. When it is built, the login dialog loads its address and
 * account histories and the saved batch list from the cfg file. On OK it checks the fields through
 * CheckLogin, and only when they pass does it store the histories and the batch list back. The
 * Batch Login button runs the batch dialog modally; on that dialog's OK the edited list is saved
 * and the selected rows' text replaces the address field.
 */
#include "client/login_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/cfg_ini.h"
#include "client/input_dlg.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

// QString::toStdString yields UTF-8, the encoding in which the rule functions count characters.
std::string Std(const QString& s) { return s.toStdString(); }

}  // namespace

LoginDialog::LoginDialog(QWidget* parent, std::string cfg_path)
    : QDialog(parent), cfg_path_(std::move(cfg_path)) {
  setWindowTitle(QStringLiteral("24000=Connect to KTF Server"));
  setObjectName(QStringLiteral("LoginDialog"));
  auto* grid = new QGridLayout;
  address_ = new QComboBox(this);
  address_->setEditable(true);
  account_ = new QComboBox(this);
  account_->setEditable(true);
  // The account and password fields share the kMaxLoginFieldChars limit of 32, which Qt counts in
  // QString characters.
  account_->lineEdit()->setMaxLength(static_cast<int>(kMaxLoginFieldChars));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(static_cast<int>(kMaxLoginFieldChars));
  type_ = new QListWidget(this);
  type_->addItem(QStringLiteral("24011=User Accout"));
  type_->addItem(QStringLiteral("24012=Admin Accout"));
  // Row 1, the admin entry, is preselected. accept maps row 0 to type 0 and any other row,
  // including no selection at all, to 1.
  type_->setCurrentRow(1);
  type_->setMaximumHeight(56);
  grid->addWidget(new QLabel(QStringLiteral("24001=IP:"), this), 0, 0);
  grid->addWidget(address_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("24002=Username:"), this), 1, 0);
  grid->addWidget(account_, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("24003=Password:"), this), 2, 0);
  grid->addWidget(password_, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("24010=Account Type"), this), 3, 0, Qt::AlignTop);
  grid->addWidget(type_, 3, 1);
  auto* buttons = new QHBoxLayout;
  batch_ = new QPushButton(QStringLiteral("24017=Batch Login"), this);
  auto* ok = new QPushButton(QStringLiteral("24004=OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("24005=Cancel"), this);
  ok->setDefault(true);
  buttons->addWidget(batch_);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(grid);
  outer->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &LoginDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &LoginDialog::reject);
  connect(batch_, &QPushButton::clicked, this, &LoginDialog::OpenBatch);
  Localise(this);
  // List-widget entries are not windows of their own: localise them here.
  for (int i = 0; i < type_->count(); ++i) type_->item(i)->setText(LocaliseText(type_->item(i)->text()));
  setMinimumWidth(380);

  // An empty cfg_path_ leaves both histories and the batch list empty, so both combo boxes start
  // without entries.
  if (!cfg_path_.empty()) {
    ip_history_ = ParseHistory(ReadCfg(cfg_path_, kCfgLogin, kCfgIp));
    user_history_ = ParseHistory(ReadCfg(cfg_path_, kCfgLogin, kCfgUser));
    batch_list_ = ReadCfg(cfg_path_, kCfgLogin, kCfgBatchLogin);
  }
  for (const auto& e : ip_history_) address_->addItem(QString::fromStdString(e));
  for (const auto& e : user_history_) account_->addItem(QString::fromStdString(e));
  // Index 0 is the most recent entry, so the last-used address and account show. An index of -1
  // leaves the edit text empty when there is no history.
  address_->setCurrentIndex(ip_history_.empty() ? -1 : 0);
  account_->setCurrentIndex(user_history_.empty() ? -1 : 0);
  // With both fields prefilled, only the password is left to type.
  if (!address_->currentText().isEmpty() && !account_->currentText().isEmpty()) password_->setFocus();
}

// Only the address is trimmed. Spaces around an account name stay and count towards its length
// check and its history entry.
QString LoginDialog::address() const { return address_->currentText().trimmed(); }
QString LoginDialog::account() const { return account_->currentText(); }
QString LoginDialog::password() const { return password_->text(); }

void LoginDialog::accept() {
  const LoginCheck check = CheckLogin(Std(address()), Std(account()), Std(password()));
  // The default-password warning appears before any failed check is reported, so one OK can show
  // both messages in turn.
  if (check.warn_default) Warn(this, Tr(36000));
  if (!check.ok()) {
    // A message with an argument is formatted with it. For example, a two-character account gives
    // message 24015 formatted with 3, the minimum length.
    Warn(this, check.arg != 0 ? TrFormat(check.message, {QString::number(check.arg)}) : Tr(check.message));
    if (check.focus == LoginCheck::kAccount) account_->setFocus();
    if (check.focus == LoginCheck::kPassword) password_->setFocus();
    // Returning without QDialog::accept keeps the dialog open with the fields as typed.
    return;
  }
  RememberInHistory(&ip_history_, Std(address()));
  RememberInHistory(&user_history_, Std(account()));
  // The batch list is written here as well as in OpenBatch, so it is stored on every accepted
  // login.
  if (!cfg_path_.empty()) {
    WriteCfg(cfg_path_, kCfgLogin, kCfgIp, FormatHistory(ip_history_));
    WriteCfg(cfg_path_, kCfgLogin, kCfgUser, FormatHistory(user_history_));
    WriteCfg(cfg_path_, kCfgLogin, kCfgBatchLogin, batch_list_);
  }
  account_type_ = type_->currentRow() == 0 ? 0 : 1;
  QDialog::accept();
}

// The batch dialog starts from the stored list text. A cancelled dialog changes neither the list
// nor the address field.
void LoginDialog::OpenBatch() {
  BatchLoginDialog dlg(this, ParseBatchList(batch_list_));
  if (dlg.exec() != QDialog::Accepted) return;
  batch_list_ = FormatBatchList(dlg.rows());
  if (!cfg_path_.empty()) WriteCfg(cfg_path_, kCfgLogin, kCfgBatchLogin, batch_list_);
  address_->setEditText(dlg.selection_text());
}

BatchLoginDialog::BatchLoginDialog(QWidget* parent, const std::vector<BatchRow>& rows) : QDialog(parent) {
  setWindowTitle(QStringLiteral("32001=Batch Logon Settings"));
  setObjectName(QStringLiteral("BatchLoginDialog"));
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  // Extended selection lets several rows be picked. accept turns exactly the selected rows into
  // the address text.
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setHeaderLabels({QStringLiteral("32020=IP Address"), QStringLiteral("32011=Port"),
                          QStringLiteral("32022=Remarks")});
  for (const BatchRow& r : rows) {
    new QTreeWidgetItem(list_, {QString::fromStdString(r.address), QString::fromStdString(r.port),
                                QString::fromStdString(r.remarks)});
  }
  auto* side = new QVBoxLayout;
  auto* add = new QPushButton(QStringLiteral("32003=Add"), this);
  auto* modify = new QPushButton(QStringLiteral("32004=Modify"), this);
  auto* remove = new QPushButton(QStringLiteral("32005=Delete"), this);
  auto* all = new QPushButton(QStringLiteral("32006=Select All"), this);
  auto* inverse = new QPushButton(QStringLiteral("32007=Inverse"), this);
  auto* ok = new QPushButton(QStringLiteral("32008=OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("32009=Cancel"), this);
  for (QPushButton* b : {add, modify, remove, all, inverse}) side->addWidget(b);
  side->addStretch();
  side->addWidget(ok);
  side->addWidget(cancel);
  auto* body = new QHBoxLayout;
  body->addWidget(list_, 1);
  body->addLayout(side);
  auto* hint = new QLabel(QStringLiteral("32019=Hint"), this);
  hint->setWordWrap(true);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(body);
  outer->addWidget(hint);
  connect(add, &QPushButton::clicked, this, [this] { Edit(false); });
  connect(modify, &QPushButton::clicked, this, [this] { Edit(true); });
  connect(remove, &QPushButton::clicked, this, &BatchLoginDialog::DeleteSelected);
  connect(all, &QPushButton::clicked, list_, &QTreeWidget::selectAll);
  // Each top-level row's selection is flipped one by one, so the previously selected rows end up
  // unselected.
  connect(inverse, &QPushButton::clicked, this, [this] {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = list_->topLevelItem(i);
      it->setSelected(!it->isSelected());
    }
  });
  connect(ok, &QPushButton::clicked, this, &BatchLoginDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &BatchLoginDialog::reject);
  Localise(this);
  list_->header()->resizeSection(0, 160);
  list_->header()->resizeSection(1, 220);
  resize(720, 420);
}

std::vector<BatchRow> BatchLoginDialog::rows() const {
  std::vector<BatchRow> out;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* it = list_->topLevelItem(i);
    out.push_back({Std(it->text(0)), Std(it->text(1)), Std(it->text(2))});
  }
  return out;
}

// The address is trimmed before expansion. A text that does not split into four dot-separated
// parts is refused with message 32018, and the list stays unchanged.
int BatchLoginDialog::AddRows(const QString& address, int port, const QString& remarks, int replace) {
  std::vector<std::string> addresses;
  if (ExpandBatchAddress(Std(address.trimmed()), &addresses) != 1) {
    Warn(this, Tr(32018));
    return 0;
  }
  // Port 0 means no port was entered. It is stored as empty text, which BatchSelectionText then
  // omits.
  const QString port_text = port > 0 ? QString::number(port) : QString();
  int at = replace >= 0 ? replace : list_->topLevelItemCount();
  if (replace >= 0) delete list_->takeTopLevelItem(replace);
  for (const std::string& a : addresses) {
    list_->insertTopLevelItem(at++, new QTreeWidgetItem({QString::fromStdString(a), port_text, remarks}));
  }
  return 1;
}

void BatchLoginDialog::Edit(bool modify) {
  // Add starts from empty fields. Modify needs a current row and starts from its three texts.
  QTreeWidgetItem* current = modify ? list_->currentItem() : nullptr;
  if (modify && current == nullptr) return;
  CInputDlg dlg(this, Tr(32001));
  const int address = dlg.AddText(Tr(32010), current != nullptr ? current->text(0) : QString());
  // The number field is bounded to 0..65535. A stored port text that is not a number starts the
  // field at 0.
  const int port = dlg.AddNumber(Tr(32011), current != nullptr ? current->text(1).toInt() : 0, 0, 65535);
  const int remarks = dlg.AddText(Tr(32022), current != nullptr ? current->text(2) : QString());
  if (dlg.exec() != QDialog::Accepted) return;
  // The row index is looked up after the input dialog has closed, so it names the edited row as it
  // stands at that moment.
  AddRows(dlg.Text(address), static_cast<int>(dlg.Number(port)), dlg.Text(remarks),
          current != nullptr ? list_->indexOfTopLevelItem(current) : -1);
}

void BatchLoginDialog::DeleteSelected() {
  // Nothing is asked when no row is selected.
  if (list_->selectedItems().isEmpty() || !AskYesNo(this, Tr(32017))) return;
  // Deleting a QTreeWidgetItem also removes it from its tree, so no separate take call is needed.
  qDeleteAll(list_->selectedItems());
}

// Selected rows are collected in list order, not in the order they were clicked, so the address
// text follows the order shown.
void BatchLoginDialog::accept() {
  std::vector<BatchRow> selected;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* it = list_->topLevelItem(i);
    if (it->isSelected()) selected.push_back({Std(it->text(0)), Std(it->text(1)), Std(it->text(2))});
  }
  // With nothing selected, the dialog warns with message 32016 and stays open, so selection_text
  // is only set by a completed OK.
  if (selected.empty()) {
    Warn(this, Tr(32016));
    return;
  }
  selection_ = QString::fromStdString(BatchSelectionText(selected));
  QDialog::accept();
}

}  // namespace nb::client
