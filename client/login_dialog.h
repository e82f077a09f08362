// The login dialog (with its remembered histories and account type) and
// the batch-login dialog.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

#include "client/login_rules.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QTreeWidget;
class QPushButton;

namespace nb::client {

class LoginDialog : public QDialog {
  Q_OBJECT

 public:
  // `cfg_path` empty: nothing is read or stored (the screenshot walk).
  LoginDialog(QWidget* parent, std::string cfg_path);

  QString address() const;
  QString account() const;
  QString password() const;
  int account_type() const { return account_type_; }

  QComboBox* address_box() const { return address_; }
  QComboBox* account_box() const { return account_; }
  QLineEdit* password_edit() const { return password_; }
  QListWidget* type_list() const { return type_; }
  QPushButton* batch_button() const { return batch_; }

  void accept() override;

 private:
  void OpenBatch();

  std::string cfg_path_;
  QComboBox* address_ = nullptr;
  QComboBox* account_ = nullptr;
  QLineEdit* password_ = nullptr;
  QListWidget* type_ = nullptr;
  QPushButton* batch_ = nullptr;
  std::vector<std::string> ip_history_, user_history_;
  std::string batch_list_;
  int account_type_ = 1;
};

class BatchLoginDialog : public QDialog {
  Q_OBJECT

 public:
  BatchLoginDialog(QWidget* parent, const std::vector<BatchRow>& rows);

  // After OK: every row, and the address text of the selected ones.
  std::vector<BatchRow> rows() const;
  QString selection_text() const { return selection_; }
  QTreeWidget* list() const { return list_; }

  // The Add / Modify step after CInputDlg: appends (or, for `replace` >= 0,
  // replaces that row by) the rows an address field gives. 0 when the
  // address is refused (the message has been shown).
  int AddRows(const QString& address, int port, const QString& remarks, int replace = -1);
  void accept() override;

 private:
  void Edit(bool modify);
  void DeleteSelected();

  QTreeWidget* list_ = nullptr;
  QString selection_;
};

}  // namespace nb::client
