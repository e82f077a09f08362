// The account pages: the user management page of administrators (both
// account lists, the account dialog for adding and modifying, delete) and
// the change-password page of user accounts. Passwords leave the client
// only as their digest (the login exchange's MD5 hex).
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "client/pages.h"

class QGroupBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace nb::client {

// Limits of the account dialog and the change-password page, in bytes.
inline constexpr int kAccountNameMin = 3;
inline constexpr int kAccountNameMax = 32;
inline constexpr int kPasswordMin = 8;
inline constexpr int kPasswordMax = 32;

// One row of either list: the values its cells show.
struct AccountRow {
  std::string name;
  uint32_t state = 0;         // 7118; 0 when the read failed
  std::string rights;         // 2013 (user accounts)
  std::string last_ip;        // 7117
  std::string last_time;      // 7116, without its line end
  uint32_t fail_times = 0;    // 7106
  uint32_t lock_minutes = 0;  // 7108
};

// The names of a comma-separated list ("a,b," or "a,b"), empty pieces dropped.
std::vector<std::string> SplitNames(const std::string& list);
// The rights text of `scopes`: each name followed by ",".
std::string RightsText(const std::vector<std::string>& scopes);
// The language-table id of the password checks' message, or 0 when the two
// texts pass: they differ (27034), or the password is too short (27035).
uint32_t PasswordProblem(const QString& password, const QString& repeat);

// Add (no `existing`) or modify an account. On OK the dialog checks the
// fields and writes them; it closes when the writes are done (a failed
// password write keeps it open).
class AccountDialog : public QDialog {
  Q_OBJECT

 public:
  // `sites`: the scope names the site tree offers (user accounts only).
  AccountDialog(QWidget* parent, ServerEntry* server, bool admin, const AccountRow* existing,
                const std::vector<std::string>& sites);
  void accept() override;

  bool modifying() const { return modifying_; }
  QLineEdit* name_edit() const { return name_; }
  QLineEdit* password_edit() const { return password_; }
  QLineEdit* repeat_edit() const { return repeat_; }
  // Checkable when modifying: each switches its group on.
  QGroupBox* password_group() const { return password_group_; }
  QGroupBox* state_group() const { return state_group_; }
  QGroupBox* failure_group() const { return failure_group_; }
  QGroupBox* sites_group() const { return sites_group_; }  // null for an administrator
  QRadioButton* active_button() const { return active_; }
  QRadioButton* disable_button() const { return disable_; }
  QSpinBox* fail_times_box() const { return fail_times_; }
  QSpinBox* lock_minutes_box() const { return lock_minutes_; }
  QTreeWidget* site_tree() const { return sites_; }
  // Checks the site item named `scope`; false when there is none.
  bool CheckSite(const QString& scope, bool on = true);
  // The checked sites in tree order, each followed by ",".
  std::string SiteText() const;

 private:
  int Add();
  int Modify();
  bool GroupOn(QGroupBox* g) const;

  ServerEntry* server_;
  bool admin_;
  bool modifying_;
  std::string account_;
  QLineEdit* name_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* repeat_ = nullptr;
  QGroupBox* password_group_ = nullptr;
  QGroupBox* state_group_ = nullptr;
  QGroupBox* failure_group_ = nullptr;
  QGroupBox* sites_group_ = nullptr;
  QRadioButton* active_ = nullptr;
  QRadioButton* disable_ = nullptr;
  QSpinBox* fail_times_ = nullptr;
  QSpinBox* lock_minutes_ = nullptr;
  QTreeWidget* sites_ = nullptr;
};

// The "User Manager" node's page.
class UserManagerPage : public Page {
  Q_OBJECT

 public:
  UserManagerPage(QWidget* parent, ServerEntry* server);
  void Activate() override { Refresh(); }

  // Reads both lists and every cell.
  void Refresh();
  void AddAccount(bool admin);
  void ModifyAccount(bool admin);
  void DeleteAccount(bool admin);

  QTreeWidget* list(bool admin) const { return admin ? admins_ : users_; }
  QPushButton* add_button(bool admin) const { return admin ? admin_add_ : user_add_; }
  QPushButton* modify_button(bool admin) const { return admin ? admin_modify_ : user_modify_; }
  QPushButton* delete_button(bool admin) const { return admin ? admin_delete_ : user_delete_; }
  const std::vector<AccountRow>& rows(bool admin) const { return admin ? admin_rows_ : user_rows_; }
  // Selects row `index` of a list; false when there is none.
  bool SelectRow(bool admin, int index);
  // The scope names of the server's sites (request 2012); empty on failure.
  std::vector<std::string> SiteScopes() const;

 private:
  void Fill(bool admin);
  void UpdateButtons();
  int SelectedIndex(bool admin) const;

  ServerEntry* server_;
  std::vector<AccountRow> admin_rows_, user_rows_;
  QTreeWidget* admins_ = nullptr;
  QTreeWidget* users_ = nullptr;
  QPushButton* admin_add_ = nullptr;
  QPushButton* admin_modify_ = nullptr;
  QPushButton* admin_delete_ = nullptr;
  QPushButton* user_add_ = nullptr;
  QPushButton* user_modify_ = nullptr;
  QPushButton* user_delete_ = nullptr;
};

// The "Change Password" node's page (user accounts).
class ChangePasswordPage : public Page {
  Q_OBJECT

 public:
  ChangePasswordPage(QWidget* parent, ServerEntry* server);

  // The button: checks, compares the original password's digest with the
  // stored one, writes the new digest. 1 when the password was changed.
  int Change();

  QLineEdit* original_edit() const { return original_; }
  QLineEdit* new_edit() const { return new_; }
  QLineEdit* repeat_edit() const { return repeat_; }
  QPushButton* change_button() const { return change_; }

 private:
  ServerEntry* server_;
  QLineEdit* original_ = nullptr;
  QLineEdit* new_ = nullptr;
  QLineEdit* repeat_ = nullptr;
  QPushButton* change_ = nullptr;
};

}  // namespace nb::client
