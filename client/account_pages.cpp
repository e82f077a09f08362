/*
 * Client pages for managing accounts on a connected server: a dialog that creates or modifies one
 * account, a page listing administrator and user accounts, and a page for changing the logged-in
 * account's password. Every server call goes through the server entry's session Exchange, with a
 * MgmtClient request keyed by the request codes below. The list page reads the account names first
 * and then issues one request per field of each account. Add and Modify open AccountDialog and
 * refresh after it is accepted, while Delete removes the row locally. Site rights travel as
 * comma-terminated names, written by RightsText and split by SplitNames.
 */
#include "client/account_pages.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/main_window.h"
#include "client/session.h"
#include "client/ui_texts.h"
#include "common/diag.h"
#include "netmodule/service_request.h"
#include "netmodule/transport.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kSlotKindText;
using netmod::kWordAccountKind;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::kWordSlot17;
using netmod::kWordSlot18;
using netmod::Md5Hex;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

// Request codes of the account pages; word 3 is the account name.
constexpr uint32_t kReqPassword = 2008;
constexpr uint32_t kReqRights = 2013;
constexpr uint32_t kReqUserList = 7101;
constexpr uint32_t kReqAdminList = 7102;
constexpr uint32_t kReqAllowedFailures = 7106;
constexpr uint32_t kReqLockMinutes = 7108;
constexpr uint32_t kReqCreateAccount = 7113;
constexpr uint32_t kReqDeleteAccount = 7114;
constexpr uint32_t kReqLastLoginTime = 7116;
constexpr uint32_t kReqLastLoginIp = 7117;
constexpr uint32_t kReqAccountState = 7118;
constexpr char kGlobalScope[] = "Global";

// Account states that 7118 writes for the two radio buttons.
constexpr uint32_t kStateDisabled = 1;
constexpr uint32_t kStateActive = 2;
constexpr uint32_t kLastStateText = 5;  // 27060 + state: texts for 0..5

// Values a new account's dialog starts with.
constexpr uint32_t kDefaultFailTimes = 6;
constexpr uint32_t kDefaultLockMinutes = 10;
// Spin box maxima. Stored values above them are clamped when an account is modified.
constexpr int kMaxFailTimes = 9999;
constexpr int kMaxLockMinutes = 99999;

// Delete results that have a text of their own (27066 + result).
constexpr int kDeleteInternalError = 0;
constexpr int kDeleteLastAdmin = 2;

// Length in UTF-8 bytes rather than characters, so every minimum-length check counts "é" as 2.
int Bytes(const QString& s) {
  return static_cast<int>(s.toUtf8().size());
}

// Bold, at 1.2 times the label's default point size.
QLabel* TitleLabel(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  l->setFont(f);
  return l;
}

// setMaxLength caps characters, while the minimum checks count bytes through Bytes.
QLineEdit* PasswordEdit(QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setEchoMode(QLineEdit::Password);
  e->setMaxLength(kPasswordMax);
  return e;
}

// A state without a text of its own reads as unknown (27060).
QString StateText(uint32_t state) {
  // For example, state 2 gives text 27062, and state 9, being above 5, falls back to 27060.
  return Tr(27060 + (state <= kLastStateText ? state : 0));
}

// Header texts are "id=Column" placeholders for Localise to replace. The seven ids 27010 to 27016
// give user lists seven columns, and administrator lists six.
QTreeWidget* AccountList(QWidget* parent, bool admin) {
  auto* list = new QTreeWidget(parent);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAlternatingRowColors(true);
  // Columns keep their text's width; the list scrolls sideways instead.
  list->header()->setStretchLastSection(false);
  QStringList headers;
  for (uint32_t id = 27010; id <= 27016; ++id) {
    if (admin && id == 27013) continue;  // administrators manage every site
    headers << QString::number(id) + QStringLiteral("=Column");
  }
  list->setHeaderLabels(headers);
  return list;
}

}  // namespace

// Splits at commas and drops empty pieces. "a,,b," gives {"a","b"} and "" gives nothing. The loop
// runs while start <= size, so a last name without a trailing comma is still kept.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Each name is followed by a comma, so {"a","b"} gives "a,b," and an empty list gives "".
std::string RightsText(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) out += s + ",";
  return out;
}

// Returns the text id of the first problem, or 0. A mismatch (27034) is checked before a short
// password (27035), so "ab" against "ac" reports the mismatch.
uint32_t PasswordProblem(const QString& password, const QString& repeat) {
  if (password != repeat) return 27034;
  if (Bytes(password) < kPasswordMin) return 27035;
  return 0;
}

// ---- the account dialog ---------------------------------------------------------

AccountDialog::AccountDialog(QWidget* parent, ServerEntry* server, bool admin,
                             const AccountRow* existing, const std::vector<std::string>& sites)
    : QDialog(parent), server_(server), admin_(admin), modifying_(existing != nullptr) {
  setObjectName(QStringLiteral("AccountDialog"));
  // Modify sends every write to this stored name, never to the name field.
  if (modifying_) account_ = existing->name;
  auto* v = new QVBoxLayout(this);

  auto* name_form = new QFormLayout;
  name_ = new QLineEdit(this);
  name_->setMaxLength(kAccountNameMax);
  auto* name_label = new QLabel(QStringLiteral("27021=Username"), this);
  name_form->addRow(name_label, name_);
  v->addLayout(name_form);

  // When modifying, each group's title is the check box that switches it on.
  password_group_ = new QGroupBox(
      modifying_ ? QStringLiteral("27040=Reset Password") : QStringLiteral("10050=Login password"),
      this);
  auto* pf = new QFormLayout(password_group_);
  password_ = PasswordEdit(password_group_);
  repeat_ = PasswordEdit(password_group_);
  auto* password_label = new QLabel(QStringLiteral("27022=Password"), password_group_);
  pf->addRow(password_label, password_);
  pf->addRow(new QLabel(QStringLiteral("27023=Confirm Password"), password_group_), repeat_);
  v->addWidget(password_group_);

  state_group_ = new QGroupBox(QStringLiteral("27024=Active or not"), this);
  auto* sh = new QHBoxLayout(state_group_);
  active_ = new QRadioButton(QStringLiteral("27030=Active"), state_group_);
  disable_ = new QRadioButton(QStringLiteral("27031=Disable"), state_group_);
  sh->addWidget(active_);
  sh->addWidget(disable_);
  sh->addStretch();
  v->addWidget(state_group_);

  failure_group_ = new QGroupBox(QStringLiteral("27025=Login failure lock"), this);
  auto* ff = new QFormLayout(failure_group_);
  fail_times_ = new QSpinBox(failure_group_);
  fail_times_->setRange(1, kMaxFailTimes);
  lock_minutes_ = new QSpinBox(failure_group_);
  lock_minutes_->setRange(0, kMaxLockMinutes);
  ff->addRow(new QLabel(QStringLiteral("27026=Allowed consecutive failures"), failure_group_),
             fail_times_);
  ff->addRow(new QLabel(QStringLiteral("27027=Lock minutes"), failure_group_), lock_minutes_);
  v->addWidget(failure_group_);

  // The site group and list exist only for non-administrator accounts. CheckSite, SiteText,
  // GroupOn and the checkable-group loop all test them for null.
  if (!admin_) {
    sites_group_ = new QGroupBox(QStringLiteral("27045=Sites it can manage"), this);
    auto* tv = new QVBoxLayout(sites_group_);
    sites_ = new QTreeWidget(sites_group_);
    sites_->setHeaderHidden(true);
    sites_->setRootIsDecorated(false);
    sites_->setMinimumHeight(110);
    // Names the account holds that are no site now stay listed (checked),
    // so writing the site group keeps them unless they are unchecked.
    std::vector<std::string> names = sites;
    const std::vector<std::string> held =
        modifying_ ? SplitNames(existing->rights) : std::vector<std::string>{};
    for (const std::string& h : held) {
      if (std::find(names.begin(), names.end(), h) == names.end()) names.push_back(h);
    }
    for (const std::string& n : names) {
      auto* it = new QTreeWidgetItem(sites_);
      it->setText(0, QString::fromStdString(n));
      it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
      // A site starts checked only if the account already holds it, so a new account starts with
      // none.
      const bool on = std::find(held.begin(), held.end(), n) != held.end();
      it->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
    tv->addWidget(sites_);
    v->addWidget(sites_group_, 1);
  }

  auto* box = new QDialogButtonBox(this);
  auto* ok = box->addButton(QStringLiteral("21035=OK"), QDialogButtonBox::AcceptRole);
  box->addButton(QStringLiteral("21036=Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(box);

  Localise(this);
  // These labels are set after Localise, from their ids with the length limits filled in.
  name_label->setText(
      TrFormat(27021, {QString::number(kAccountNameMin), QString::number(kAccountNameMax)}));
  password_label->setText(TrFormat(modifying_ ? 27041 : 27022,
                                   {QString::number(kPasswordMin), QString::number(kPasswordMax)}));
  if (modifying_) {
    const QString who = QString::fromStdString(account_);
    setWindowTitle(TrFormat(admin_ ? 27039 : 27051, {who}));
    name_->setText(who);
    name_->setReadOnly(true);
    // Any state other than disabled shows as active.
    const bool disabled = existing->state == kStateDisabled;
    (disabled ? disable_ : active_)->setChecked(true);
    // Besides clamping to the spin box range, std::min keeps the uint32_t value within int before
    // the cast.
    fail_times_->setValue(
        static_cast<int>(std::min<uint32_t>(existing->fail_times, kMaxFailTimes)));
    lock_minutes_->setValue(
        static_cast<int>(std::min<uint32_t>(existing->lock_minutes, kMaxLockMinutes)));
    // In modify mode every group starts unchecked, so Modify writes nothing the user has not
    // ticked.
    for (QGroupBox* g : {password_group_, state_group_, failure_group_, sites_group_}) {
      if (g == nullptr) continue;
      g->setCheckable(true);
      g->setChecked(false);
    }
  } else {
    setWindowTitle(Tr(admin_ ? 27020 : 27050));
    active_->setChecked(true);
    fail_times_->setValue(kDefaultFailTimes);
    lock_minutes_->setValue(kDefaultLockMinutes);
  }
  setMinimumWidth(460);
}

// Ticks or unticks the first item whose text equals scope. Returns false when there is no site
// list or no such site.
bool AccountDialog::CheckSite(const QString& scope, bool on) {
  if (sites_ == nullptr) return false;
  for (int i = 0; i < sites_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = sites_->topLevelItem(i);
    if (it->text(0) != scope) continue;
    it->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    return true;
  }
  return false;
}

// Rights text from the checked items in list order. It is "" for administrators, who have no list.
std::string AccountDialog::SiteText() const {
  std::vector<std::string> checked;
  if (sites_ != nullptr) {
    for (int i = 0; i < sites_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = sites_->topLevelItem(i);
      if (it->checkState(0) == Qt::Checked) checked.push_back(it->text(0).toStdString());
    }
  }
  return RightsText(checked);
}

// A missing group counts as off. A group that is not checkable counts as on.
bool AccountDialog::GroupOn(QGroupBox* g) const {
  return g != nullptr && (!g->isCheckable() || g->isChecked());
}

void AccountDialog::accept() {
  // The dialog closes only when Add or Modify returns 1; otherwise it stays open with its warning
  // shown.
  if ((modifying_ ? Modify() : Add()) == 1) QDialog::accept();
}

int AccountDialog::Add() {
  const QString name = name_->text();
  // The name's minimum is counted in UTF-8 bytes.
  if (Bytes(name) < kAccountNameMin) {
    Warn(this, TrFormat(27036, {QString::number(kAccountNameMin)}));
    name_->setFocus();
    return 0;
  }
  if (const uint32_t problem = PasswordProblem(password_->text(), repeat_->text())) {
    Warn(this, problem == 27035 ? TrFormat(27035, {QString::number(kPasswordMin)}) : Tr(problem));
    password_->setFocus();
    return 0;
  }
  // The new account is sent the Md5Hex digest of the password, and an empty digest is treated as a
  // failure.
  const std::string digest = Md5Hex(password_->text().toStdString());
  const std::string account = name.toStdString();
  if (digest.empty()) {
    ReportError(31630, kReportDebug, account.c_str(), "no digest of the new password");
    Warn(this, Tr(11036));
    return 0;
  }
  const std::string rights = SiteText();
  const bool admin = admin_;
  const uint32_t fail_times = static_cast<uint32_t>(fail_times_->value());
  const uint32_t lock_minutes = static_cast<uint32_t>(lock_minutes_->value());
  // Exchange runs the lambda with the session's client. Any result below 1 counts as a failure,
  // and the dialog stays open.
  const int r = server_->session->Exchange([&](MgmtClient& c) {
    ServiceRequest req(kReqCreateAccount);
    req.SetWord(kWordDirection, kDirectionSet);
    req.SetText(kWordScope, account.c_str());
    // Words 13 and 14 carry the failure count and lock minutes. Site rights go in slot 18 only for
    // non-administrators.
    req.SetWord(kWordAccountKind, admin ? 1u : 0u);
    req.SetWord(13, fail_times);
    req.SetWord(14, lock_minutes);
    req.SetKind(kWordSlot17, kSlotKindText);
    req.SetBlockText(kWordSlot17, digest.c_str());
    if (!admin) {
      req.SetKind(kWordSlot18, kSlotKindText);
      req.SetBlockText(kWordSlot18, rights.c_str());
    }
    return c.Call(&req);
  });
  if (r < 1) {
    ReportError(31631, kReportDebug, account.c_str(), "the service did not create the account");
    Warn(this, Tr(11036));
    return 0;
  }
  return 1;
}

// Handles the groups in order: password, sites, lock settings, then state. Only a password failure
// returns 0. The other failures warn and continue, and the dialog still closes.
int AccountDialog::Modify() {
  ServerSession* s = server_->session.get();
  const std::string account = account_;
  if (GroupOn(password_group_)) {
    if (const uint32_t problem = PasswordProblem(password_->text(), repeat_->text())) {
      Warn(this, problem == 27035 ? TrFormat(27035, {QString::number(kPasswordMin)}) : Tr(problem));
      password_->setFocus();
      return 0;
    }
    const std::string password = password_->text().toStdString();
    int result = 0;
    // Unlike Add, this hands ChangePassword the text itself. Only the call's return value is
    // checked, not result.
    if (s->Exchange([&](MgmtClient& c) { return c.ChangePassword(account, password, &result); }) !=
        1) {
      ReportError(31632, kReportDebug, account.c_str(),
                  "the service did not take the new password");
      Warn(this, Tr(11036) + QStringLiteral("password"));
      return 0;
    }
    // The session logs in again with it (Reconnect).
    if (account == server_->account) server_->password = password;
  }
  // Each write that fails says so; the others still go.
  if (GroupOn(sites_group_)) {
    const std::string rights = SiteText();
    if (s->Exchange([&](MgmtClient& c) { return c.WriteText(kReqRights, account, rights); }) < 1) {
      ReportError(31633, kReportDebug, account.c_str(), "the service did not take the rights");
      Warn(this, Tr(11036) + QStringLiteral("AccountRightsInfo"));
    }
  }
  if (GroupOn(failure_group_)) {
    // Two separate requests, each carrying its value in word 14. A failure of the first does not
    // stop the second.
    const uint32_t values[2] = {static_cast<uint32_t>(fail_times_->value()),
                                static_cast<uint32_t>(lock_minutes_->value())};
    const uint32_t codes[2] = {kReqAllowedFailures, kReqLockMinutes};
    for (int i = 0; i < 2; ++i) {
      if (s->Exchange(
              [&](MgmtClient& c) { return c.WriteNumber(codes[i], account, 14, values[i]); }) < 1) {
        ReportError(31634, kReportDebug, account.c_str(),
                    "the service did not take a lock setting");
        Warn(this, Tr(11036));
      }
    }
  }
  if (GroupOn(state_group_)) {
    // Active writes 2; otherwise 1.
    const uint32_t state = active_->isChecked() ? kStateActive : kStateDisabled;
    if (s->Exchange([&](MgmtClient& c) {
          return c.WriteNumber(kReqAccountState, account, 14, state);
        }) < 1) {
      ReportError(31635, kReportDebug, account.c_str(),
                  "the service did not take the account state");
      Warn(this, Tr(11036));
    }
  }
  return 1;
}

// ---- the user management page -----------------------------------------------------

UserManagerPage::UserManagerPage(QWidget* parent, ServerEntry* server)
    : Page(parent), server_(server) {
  setObjectName(QStringLiteral("UserManagerPage"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(TitleLabel(this, QStringLiteral("27000=User Management")));
  // The administrator group is built first. Each group's widgets go to the admin_* or user_*
  // members by the flag, and the lambdas capture the flag, so one set of handlers serves both
  // lists.
  for (bool admin : {true, false}) {
    auto* group = new QGroupBox(
        admin ? QStringLiteral("27001=Admins Group") : QStringLiteral("27002=Users Group"), this);
    auto* gv = new QVBoxLayout(group);
    QTreeWidget* list = AccountList(group, admin);
    gv->addWidget(list, 1);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("27005=Add"), group);
    auto* modify = new QPushButton(QStringLiteral("27006=Modify"), group);
    auto* del = new QPushButton(QStringLiteral("27007=Del"), group);
    buttons->addWidget(add);
    buttons->addWidget(modify);
    buttons->addWidget(del);
    buttons->addStretch();
    gv->addLayout(buttons);
    // Stretch 2 against 3 gives the user list the larger share of height.
    v->addWidget(group, admin ? 2 : 3);
    (admin ? admins_ : users_) = list;
    (admin ? admin_add_ : user_add_) = add;
    (admin ? admin_modify_ : user_modify_) = modify;
    (admin ? admin_delete_ : user_delete_) = del;
    connect(add, &QPushButton::clicked, this, [this, admin] { AddAccount(admin); });
    connect(modify, &QPushButton::clicked, this, [this, admin] { ModifyAccount(admin); });
    connect(del, &QPushButton::clicked, this, [this, admin] { DeleteAccount(admin); });
    connect(list, &QTreeWidget::itemSelectionChanged, this, &UserManagerPage::UpdateButtons);
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this, admin] { ModifyAccount(admin); });
  }
  Localise(this);
  UpdateButtons();
}

// Modify and Delete are enabled only while their list has a valid selected row. Add is never
// disabled here.
void UserManagerPage::UpdateButtons() {
  for (bool admin : {true, false}) {
    const bool selected = SelectedIndex(admin) >= 0;
    modify_button(admin)->setEnabled(selected);
    delete_button(admin)->setEnabled(selected);
  }
}

// Returns -1 when nothing is selected, or when the selected item's position has no matching entry
// in rows.
int UserManagerPage::SelectedIndex(bool admin) const {
  const QList<QTreeWidgetItem*> sel = list(admin)->selectedItems();
  if (sel.isEmpty()) return -1;
  const int index = list(admin)->indexOfTopLevelItem(sel.front());
  return index >= 0 && static_cast<size_t>(index) < rows(admin).size() ? index : -1;
}

// Returns false when the list has no item at index; otherwise it makes that item the only selected
// and current one.
bool UserManagerPage::SelectRow(bool admin, int index) {
  QTreeWidgetItem* it = list(admin)->topLevelItem(index);
  if (it == nullptr) return false;
  list(admin)->clearSelection();
  it->setSelected(true);
  list(admin)->setCurrentItem(it);
  return true;
}

void UserManagerPage::Refresh() {
  ServerSession* s = server_->session.get();
  for (bool admin : {true, false}) {
    std::string names;
    const uint32_t code = admin ? kReqAdminList : kReqUserList;
    // A failed list read is treated as empty, so that group shows no rows.
    if (s->Exchange([&](MgmtClient& c) { return c.ReadText(code, kGlobalScope, &names); }) < 1) {
      ReportError(31636, kReportDebug, admin ? "Admin_Account_MB" : "Account_MB",
                  "the account list was not read");
      names.clear();
    }
    std::vector<AccountRow>& rows = admin ? admin_rows_ : user_rows_;
    rows.clear();
    // One request per cell; a failed read leaves its text empty, its number 0.
    for (std::string& name : SplitNames(names)) {
      AccountRow row;
      row.name = std::move(name);
      const std::string& a = row.name;
      // Both helpers send one Exchange keyed by the account name a.
      auto number = [&](uint32_t req, uint32_t* out) {
        if (s->Exchange([&](MgmtClient& c) { return c.ReadNumber(req, a, 14, out); }) < 1) *out = 0;
      };
      auto text = [&](uint32_t req, std::string* out) {
        if (s->Exchange([&](MgmtClient& c) { return c.ReadText(req, a, out); }) < 1) out->clear();
      };
      number(kReqAccountState, &row.state);
      // Rights are read only for users, matching the extra column in their list.
      if (!admin) text(kReqRights, &row.rights);
      text(kReqLastLoginIp, &row.last_ip);
      text(kReqLastLoginTime, &row.last_time);
      // Trailing CR and LF are stripped from the time text before it is shown.
      while (!row.last_time.empty() &&
             (row.last_time.back() == '\n' || row.last_time.back() == '\r')) {
        row.last_time.pop_back();
      }
      number(kReqAllowedFailures, &row.fail_times);
      number(kReqLockMinutes, &row.lock_minutes);
      rows.push_back(std::move(row));
    }
    Fill(admin);
  }
  UpdateButtons();
}

// Cells follow the AccountList header order: running number from 1, state, name, rights (users
// only), last IP, last time, and the lock settings formatted with 27070.
void UserManagerPage::Fill(bool admin) {
  QTreeWidget* l = list(admin);
  l->clear();
  int n = 0;
  for (const AccountRow& r : rows(admin)) {
    auto* it = new QTreeWidgetItem(l);
    QStringList cells;
    cells << QString::number(++n) << StateText(r.state) << QString::fromStdString(r.name);
    if (!admin) cells << QString::fromStdString(r.rights);
    cells << QString::fromStdString(r.last_ip) << QString::fromStdString(r.last_time)
          << TrFormat(27070, {QString::number(r.fail_times), QString::number(r.lock_minutes)});
    for (int c = 0; c < cells.size(); ++c) it->setText(c, cells[c]);
  }
  for (int c = 0; c < l->columnCount(); ++c) {
    l->resizeColumnToContents(c);
    // Adds 12 pixels to each fitted width.
    l->setColumnWidth(c, l->columnWidth(c) + 12);  // room between neighbouring texts
  }
}

// On failure the list is empty, so the dialog lists only the names the account already holds.
std::vector<std::string> UserManagerPage::SiteScopes() const {
  std::vector<SiteRow> rows;
  if (server_->session->Exchange([&](MgmtClient& c) { return ReadSiteTable(c, &rows); }) < 1) {
    ReportError(31637, kReportDebug, "2012", "no site table for the account dialog");
    return {};
  }
  std::vector<std::string> out;
  for (const SiteRow& r : rows) out.push_back(r.ScopeName());
  return out;
}

void UserManagerPage::AddAccount(bool admin) {
  // Administrators get no site list, so no site table request is made for them.
  AccountDialog dlg(this, server_, admin, nullptr,
                    admin ? std::vector<std::string>{} : SiteScopes());
  if (dlg.exec() == QDialog::Accepted) Refresh();
}

void UserManagerPage::ModifyAccount(bool admin) {
  const int index = SelectedIndex(admin);
  if (index < 0) return;
  // The row is copied before the dialog runs, and Refresh rebuilds the rows after it is accepted.
  const AccountRow row = rows(admin)[static_cast<size_t>(index)];
  AccountDialog dlg(this, server_, admin, &row, admin ? std::vector<std::string>{} : SiteScopes());
  if (dlg.exec() == QDialog::Accepted) Refresh();
}

void UserManagerPage::DeleteAccount(bool admin) {
  const int index = SelectedIndex(admin);
  if (index < 0) return;
  // The service refuses it too; the client does not even ask.
  if (admin && admin_rows_.size() <= 1) {
    Warn(this, Tr(27076));
    return;
  }
  if (!AskYesNo(this, Tr(27075), true)) return;
  const std::string account = rows(admin)[static_cast<size_t>(index)].name;
  const int r = server_->session->Exchange([&](MgmtClient& c) {
    ServiceRequest req(kReqDeleteAccount);
    req.SetWord(kWordDirection, kDirectionSet);
    req.SetText(kWordScope, account.c_str());
    req.SetWord(kWordAccountKind, admin ? 1u : 0u);
    return c.Call(&req);
  });
  // Any result but 1 fails. Result 2 shows text 27068, and anything else shows 27066.
  if (r != 1) {
    ReportError(31638, kReportDebug, account.c_str(), "the service did not delete the account");
    // Results without a text of their own (a lost connection) read as an internal error.
    Warn(this, Tr(27066 + static_cast<uint32_t>(r == kDeleteLastAdmin ? kDeleteLastAdmin
                                                                      : kDeleteInternalError)));
    return;
  }
  std::vector<AccountRow>& rows = admin ? admin_rows_ : user_rows_;
  // On success the row is removed locally, without another read, at the index SelectedIndex
  // checked.
  rows.erase(rows.begin() + index);
  Fill(admin);
  UpdateButtons();
}

// ---- the change-password page -----------------------------------------------------

ChangePasswordPage::ChangePasswordPage(QWidget* parent, ServerEntry* server)
    : Page(parent), server_(server) {
  setObjectName(QStringLiteral("ChangePasswordPage"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(TitleLabel(this, QStringLiteral("28000=Change Password")));
  auto* form = new QFormLayout;
  original_ = PasswordEdit(this);
  new_ = PasswordEdit(this);
  repeat_ = PasswordEdit(this);
  form->addRow(new QLabel(QStringLiteral("28001=Original Password"), this), original_);
  form->addRow(new QLabel(QStringLiteral("28002=New Password"), this), new_);
  form->addRow(new QLabel(QStringLiteral("28003=Confirm New Password"), this), repeat_);
  for (QLineEdit* e : {original_, new_, repeat_}) e->setFixedWidth(280);
  v->addLayout(form);
  auto* row = new QHBoxLayout;
  change_ = new QPushButton(QStringLiteral("28000=Change Password"), this);
  change_->setDefault(true);
  row->addWidget(change_);
  row->addStretch();
  v->addLayout(row);
  v->addStretch();
  Localise(this);
  connect(change_, &QPushButton::clicked, this, [this] { Change(); });
}

int ChangePasswordPage::Change() {
  // The original and new passwords are checked for minimum byte length. The repeat is checked only
  // for being equal to the new one.
  for (QLineEdit* e : {original_, new_}) {
    if (Bytes(e->text()) < kPasswordMin) {
      Warn(this, TrFormat(24016, {QString::number(kPasswordMin)}));
      e->setFocus();
      return 0;
    }
  }
  if (new_->text() != repeat_->text()) {
    Warn(this, Tr(27034));
    repeat_->setFocus();
    return 0;
  }
  ServerSession* s = server_->session.get();
  const std::string account = server_->account;
  std::string stored;
  // Reads the stored digest with kReqPassword and compares it to the Md5Hex of the text typed as
  // the original password.
  if (s->Exchange([&](MgmtClient& c) { return c.ReadText(kReqPassword, account, &stored); }) < 1)
    stored.clear();
  // An unreadable digest matches nothing: the password stays as it is.
  if (stored.empty() || stored != Md5Hex(original_->text().toStdString())) {
    Warn(this, Tr(28004));
    original_->setFocus();
    return 0;
  }
  const std::string password = new_->text().toStdString();
  int result = 0;
  if (s->Exchange([&](MgmtClient& c) { return c.ChangePassword(account, password, &result); }) !=
      1) {
    ReportError(31639, kReportDebug, account.c_str(), "the service did not take the new password");
    Warn(this, Tr(11036));
    return 0;
  }
  server_->password = password;  // for Reconnect
  // The fields are cleared only after the service has taken the new password.
  for (QLineEdit* e : {original_, new_, repeat_}) e->clear();
  Inform(this, Tr(28005));
  return 1;
}

}  // namespace nb::client
