/*
 * Builds the client's plain pages: a product information grid, a placeholder for tabs without a
 * form, the policy container that holds one scope's policy pages as tabs, and the site list that
 * manages private policies. The container asks the shown tab's ConfirmLeave before a switch and
 * calls Activate on the tab that becomes visible. The site list sends each server request through
 * its session's Exchange and counts a result of 1 or more as success. After creating, modifying or
 * deleting a policy it reloads all policies quietly and calls Refresh, which rebuilds rows_ and
 * the tree together so their indexes match.
 */
#include "client/pages.h"

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/policy_pages.h"
#include "client/session.h"
#include "client/ui_texts.h"
#include "netmodule/service_request.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kSlotKindTable;
using netmod::kTableEntryBytes;
using netmod::kTableHeaderBytes;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::kWordSlot17;
using netmod::kWordSourcePolicy;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

// Request codes of the site list.
constexpr uint32_t kReqSiteTable = 2012;
// Per-scope requests: the three log sizes are read and written in word 14 of 3244 to 3246, and the
// log folder is read through 2010 but written through 7805.
constexpr uint32_t kReqPolicyLogDir = 2010;
constexpr uint32_t kReqBlockLogSize = 3244;
constexpr uint32_t kReqMgmtLogSize = 3245;
constexpr uint32_t kReqErrorLogSize = 3246;
// Create and delete carry the scope name as text, and create also carries its source policy;
// reload-all is sent with an empty scope and word 13 set to 0.
constexpr uint32_t kReqCreatePolicy = 7500;
constexpr uint32_t kReqDeletePolicy = 7501;
constexpr uint32_t kReqReloadAll = 7502;
// Always addressed to the Global scope, word 13, with 1 for on and 0 for off.
constexpr uint32_t kReqIgnorePrivate = 7603;
constexpr uint32_t kReqLogFolder = 7805;
constexpr char kGlobalScope[] = "Global";
constexpr char kTemplateScope[] = "Template";
// Log sizes in KB: the dialogs bound them to 0..1000000, which fits the uint32_t that
// WriteLogSettings casts them to.
constexpr int64_t kDefaultLogKb = 2048;
constexpr int64_t kMaxLogKb = 1000000;

// Bold and 1.2 times the inherited point size, e.g. a 10 pt font becomes 12 pt.
QLabel* TitleLabel(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  l->setFont(f);
  return l;
}

}  // namespace

ProductInfoPage::ProductInfoPage(QWidget* parent) : Page(parent) {
  setObjectName(QStringLiteral("ProductInfoPage"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("10101=Product Name:"), this), 0, 0);
  grid->addWidget(new QLabel(QStringLiteral("10000=Product"), this), 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("10102=Edition:"), this), 1, 0);
  grid->addWidget(new QLabel(QString::fromUtf8(kClientVersionText).trimmed(), this), 1, 1);
  // Column 1 takes the spare width and row 2 the spare height, so the two rows stay at the top
  // left.
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);
  Localise(this);
}

PlaceholderPage::PlaceholderPage(QWidget* parent, uint32_t title_id) : Page(parent) {
  setObjectName(QStringLiteral("PlaceholderPage"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(TitleLabel(this, QString::number(title_id) + QStringLiteral("=Title")));
  auto* note = new QLabel(QStringLiteral("10016=Not available yet"), this);
  note->setWordWrap(true);
  v->addWidget(note);
  v->addStretch();
  Localise(this);
}

// The order of the policy tabs; as a function-local static the vector is built once, on first use.
const std::vector<uint32_t>& PolicyContainer::TabIds() {
  static const std::vector<uint32_t> ids = {12000, 13000, 14000, 15000, 16000, 17000,
                                            18000, 19000, 20000, 26000, 35000, 34000};
  return ids;
}

PolicyContainer::PolicyContainer(QWidget* parent, QString scope, ServerEntry* server)
    : Page(parent), scope_(std::move(scope)) {
  setObjectName(QStringLiteral("PolicyContainer"));
  auto* v = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setUsesScrollButtons(true);
  // MakePolicyPage returns a form for ids that have one; any other id gets a placeholder, so each
  // of the twelve ids gets a tab.
  for (uint32_t id : TabIds()) {
    if (PolicyForm* page = MakePolicyPage(tabs_, id, server, scope_)) {
      tabs_->addTab(page, Tr(id));
      continue;
    }
    auto* tab = new PlaceholderPage(tabs_, id);
    tabs_->addTab(tab, QString::number(id) + QStringLiteral("=Tab"));
  }
  v->addWidget(tabs_);
  Localise(this);
  // A tab is a page of its own: leaving it with unsaved changes asks first,
  // and the tab shown reads its values.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // setCurrentIndex below emits currentChanged again; reverting_ makes that nested call return
    // at once instead of asking the user a second time, and a repeat of the shown index does
    // nothing.
    if (reverting_ || index == shown_) return;
    // If the tab being left refuses, the tab bar is switched back and shown_ keeps the old index.
    if (Page* old = TabPage(shown_); old != nullptr && !old->ConfirmLeave()) {
      reverting_ = true;
      tabs_->setCurrentIndex(shown_);
      reverting_ = false;
      return;
    }
    // shown_ changes only once leaving was allowed, and the new tab reads its values through
    // Activate.
    shown_ = index;
    if (Page* page = TabPage(index)) page->Activate();
  });
}

// Null for index -1 or for any widget that is not a Page.
Page* PolicyContainer::TabPage(int index) const { return qobject_cast<Page*>(tabs_->widget(index)); }

// Resyncs shown_ with the tab bar, since the currentChanged handler compares every change against
// it.
void PolicyContainer::Activate() {
  shown_ = tabs_->currentIndex();
  if (Page* page = TabPage(shown_)) page->Activate();
}

// Only the current tab is asked, because leaving any tab with changes has to pass its ConfirmLeave
// first.
bool PolicyContainer::HasUnsavedChanges() const {
  const Page* page = TabPage(tabs_->currentIndex());
  return page != nullptr && page->HasUnsavedChanges();
}

bool PolicyContainer::ConfirmLeave() {
  Page* page = TabPage(tabs_->currentIndex());
  return page == nullptr || page->ConfirmLeave();
}

SiteListPage::SiteListPage(QWidget* parent, ServerEntry* server, SiteTreeHost* host)
    : Page(parent), server_(server), host_(host) {
  setObjectName(QStringLiteral("SiteListPage"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(TitleLabel(this, QStringLiteral("11000=Site List")));
  auto* top = new QHBoxLayout;
  total_ = new QLabel(QStringLiteral("11001=Total sites"), this);
  auto* refresh = new QPushButton(QStringLiteral("11002=Refresh"), this);
  top->addWidget(total_);
  top->addStretch();
  top->addWidget(refresh);
  v->addLayout(top);
  ignore_ = new QCheckBox(QStringLiteral("11013=Ignore all Private Policy"), this);
  v->addWidget(ignore_);
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QStringList headers;
  // Eight headers, 11003 to 11010: column 0 for the running number, columns 1 to 7 for the site
  // fields that Refresh fills.
  for (uint32_t id = 11003; id <= 11010; ++id) headers << QString::number(id) + QStringLiteral("=Column");
  list_->setHeaderLabels(headers);
  v->addWidget(list_, 1);
  auto* buttons = new QHBoxLayout;
  use_ = new QPushButton(QStringLiteral("11014=Use Private Policy..."), this);
  modify_ = new QPushButton(QStringLiteral("11015=Modify..."), this);
  delete_ = new QPushButton(QStringLiteral("11016=Delete Private Policy"), this);
  reload_ = new QPushButton(QStringLiteral("11017=Reload all Policy"), this);
  buttons->addWidget(use_);
  buttons->addWidget(modify_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  buttons->addWidget(reload_);
  v->addLayout(buttons);
  Localise(this);
  total_->setText(TrFormat(11001, {QStringLiteral("0")}));
  connect(refresh, &QPushButton::clicked, this, &SiteListPage::Refresh);
  connect(use_, &QPushButton::clicked, this, &SiteListPage::UsePrivatePolicy);
  connect(modify_, &QPushButton::clicked, this, &SiteListPage::Modify);
  connect(delete_, &QPushButton::clicked, this, &SiteListPage::DeletePrivatePolicy);
  connect(reload_, &QPushButton::clicked, this, [this] { ReloadAll(true); });
  // setting_box_ is raised around the programmatic setChecked calls in Refresh and SetIgnoreAll,
  // so only a user's click writes request 7603.
  connect(ignore_, &QCheckBox::toggled, this, [this](bool on) {
    if (!setting_box_) SetIgnoreAll(on);
  });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &SiteListPage::UpdateButtons);
  // With nothing selected the mode is -1, so all three row buttons start disabled.
  UpdateButtons();
}

// Refresh builds the tree rows and rows_ in the same order, so the selection's top-level index is
// its index into rows_; no selection or an index out of range gives null.
const SiteRow* SiteListPage::Selected() const {
  const QList<QTreeWidgetItem*> sel = list_->selectedItems();
  if (sel.isEmpty()) return nullptr;
  const int index = list_->indexOfTopLevelItem(sel.front());
  return index >= 0 && static_cast<size_t>(index) < rows_.size() ? &rows_[static_cast<size_t>(index)] : nullptr;
}

void SiteListPage::SelectRow(int index) {
  if (QTreeWidgetItem* it = list_->topLevelItem(index)) {
    list_->clearSelection();
    it->setSelected(true);
    list_->setCurrentItem(it);
  }
}

// -1 matches no mode: Use needs a public site, Delete a private one, and Modify either.
void SiteListPage::UpdateButtons() {
  const SiteRow* row = Selected();
  const int mode = row != nullptr ? row->mode : -1;
  use_->setEnabled(mode == kSiteModePublic);
  modify_->setEnabled(mode == kSiteModePublic || mode == kSiteModePrivate);
  delete_->setEnabled(mode == kSiteModePrivate);
}

void SiteListPage::Refresh() {
  ServerSession* s = server_->session.get();
  std::vector<SiteRow> rows;
  // The lambda returns the call's own result, or -2 when a positive answer lacks its table or the
  // table does not parse, so only a -1 from the call gets warning 11012 below.
  const int result = s->Exchange([&rows](MgmtClient& c) {
    ServiceRequest r(kReqSiteTable);
    r.SetKind(kWordSlot17, kSlotKindTable);
    const int res = c.Call(&r);
    if (res < 1) return res;
    const void* block = r.Block(kWordSlot17);
    if (block == nullptr) return -2;  // a positive answer without its table
    // The block starts with a uint32_t entry count n, from which the size given to ParseSiteTable
    // is the header plus n entries; e.g. n = 3 gives kTableHeaderBytes + 3 * kTableEntryBytes.
    uint32_t n = 0;
    std::memcpy(&n, block, sizeof n);
    return ParseSiteTable(block, kTableHeaderBytes + static_cast<size_t>(n) * kTableEntryBytes, &rows) == 1 ? res
                                                                                                            : -2;
  });
  // The current row's position is kept so the same position is selected again after a successful
  // read, if the new list is long enough.
  const int old_index = list_->indexOfTopLevelItem(list_->currentItem());
  list_->clear();
  rows_.clear();
  // On either failure the tree and rows_ stay empty and the total shows 0.
  if (result == -1) {
    Warn(this, Tr(11012));
  } else if (result < 1) {
    Warn(this, Tr(11011));
  } else {
    rows_ = std::move(rows);
    int n = 0;
    for (const SiteRow& r : rows_) {
      auto* it = new QTreeWidgetItem(list_);
      const std::string* cols[] = {&r.binding, &r.policy, &r.state, &r.description, &r.id, &r.root, &r.https};
      it->setText(0, QString::number(++n));
      for (int c = 0; c < 7; ++c) it->setText(c + 1, QString::fromStdString(*cols[c]));
      // Column 0 also carries the site's mode under Qt::UserRole.
      it->setData(0, Qt::UserRole, r.mode);
    }
    if (old_index >= 0 && old_index < list_->topLevelItemCount()) SelectRow(old_index);
  }
  total_->setText(TrFormat(11001, {QString::number(rows_.size())}));
  uint32_t ignore = 0;
  // The box changes only when the read succeeds; otherwise it keeps its last state.
  if (s->Exchange([&ignore](MgmtClient& c) { return c.ReadNumber(kReqIgnorePrivate, kGlobalScope, 13, &ignore); }) >= 1) {
    setting_box_ = true;
    ignore_->setChecked(ignore != 0);
    setting_box_ = false;
  }
  for (int c = 0; c < list_->columnCount(); ++c) list_->resizeColumnToContents(c);
  UpdateButtons();
}

// Writes the three sizes to word 14 in the order block, management, error, then the folder; the
// first failure shows its own message and returns 0, leaving earlier writes in place, and a full
// success returns 1.
int SiteListPage::WriteLogSettings(const std::string& scope, int64_t block_kb, int64_t mgmt_kb, int64_t error_kb,
                                   const QString& folder) {
  ServerSession* s = server_->session.get();
  const struct {
    uint32_t code;
    int64_t value;
    uint32_t failure;
  } sizes[] = {{kReqBlockLogSize, block_kb, 11033}, {kReqMgmtLogSize, mgmt_kb, 11030}, {kReqErrorLogSize, error_kb, 11031}};
  for (const auto& step : sizes) {
    const uint32_t value = static_cast<uint32_t>(step.value);
    if (s->Exchange([&](MgmtClient& c) { return c.WriteNumber(step.code, scope, 14, value); }) < 1) {
      Warn(this, Tr(step.failure));
      return 0;
    }
  }
  const std::string path = folder.toStdString();
  const int r = s->Exchange([&](MgmtClient& c) { return c.WriteText(kReqLogFolder, scope, path); });
  // A result of 2 would pass the >= 1 test, so it is caught first and gets its own message 11034.
  if (r == 2) {
    Warn(this, Tr(11034));
    return 0;
  }
  if (r < 1) {
    Warn(this, Tr(11032));
    return 0;
  }
  return 1;
}

void SiteListPage::UsePrivatePolicy() {
  const SiteRow* row = Selected();
  if (row == nullptr || row->mode != kSiteModePublic) return;
  const QString scope = QString::fromStdString(row->ScopeName());
  CInputDlg dlg(this, Tr(11028));
  dlg.setObjectName(QStringLiteral("UsePrivatePolicyDialog"));
  dlg.AddCaption(TrFormat(11020, {scope}), true);
  dlg.AddSeparator();
  dlg.AddCaption(Tr(11021));
  std::vector<std::pair<int, QString>> templates;
  // Each entry pairs the id returned by AddChoice with its scope name: Global (added with true),
  // Template, then each private policy in rows_.
  templates.emplace_back(dlg.AddChoice(QString::fromLatin1(kGlobalScope), true), QString::fromLatin1(kGlobalScope));
  templates.emplace_back(dlg.AddChoice(QString::fromLatin1(kTemplateScope)), QString::fromLatin1(kTemplateScope));
  for (const SiteRow& r : rows_) {
    if (r.mode != kSiteModePrivate) continue;
    const QString name = QString::fromStdString(r.ScopeName());
    templates.emplace_back(dlg.AddChoice(name), name);
  }
  dlg.AddSeparator();
  const int block = dlg.AddNumber(Tr(11022), kDefaultLogKb, 0, kMaxLogKb);
  const int mgmt = dlg.AddNumber(Tr(11023), kDefaultLogKb, 0, kMaxLogKb);
  const int error = dlg.AddNumber(Tr(11024), kDefaultLogKb, 0, kMaxLogKb);
  const int folder = dlg.AddText(Tr(11025), QString());
  if (dlg.exec() != QDialog::Accepted) return;
  QString source = QString::fromLatin1(kGlobalScope);
  // Each chosen entry overwrites source, so the last one wins; with none chosen the copy comes
  // from Global.
  for (const auto& [id, name] : templates) {
    if (dlg.Chosen(id)) source = name;
  }
  const std::string new_scope = scope.toStdString();
  const std::string from = source.toStdString();
  ServerSession* s = server_->session.get();
  const int created = s->Exchange([&](MgmtClient& c) {
    ServiceRequest r(kReqCreatePolicy);
    r.SetWord(kWordDirection, kDirectionSet);
    r.SetText(kWordScope, new_scope.c_str());
    r.SetText(kWordSourcePolicy, from.c_str());
    return c.Call(&r);
  });
  if (created < 1) {
    Warn(this, Tr(11018));
    return;
  }
  // The log settings go to the new scope only after its creation succeeded.
  if (WriteLogSettings(new_scope, dlg.Number(block), dlg.Number(mgmt), dlg.Number(error), dlg.Text(folder)) != 1) {
    return;
  }
  // The quiet reload and Refresh come first, so the tree node is added only when the refreshed
  // list shows this scope as private.
  ReloadAll(false);
  Refresh();
  for (const SiteRow& r : rows_) {
    if (r.mode == kSiteModePrivate && r.ScopeName() == new_scope) host_->AddSiteNode(server_, scope);
  }
}

void SiteListPage::Modify() {
  const SiteRow* row = Selected();
  if (row == nullptr || (row->mode != kSiteModePublic && row->mode != kSiteModePrivate)) return;
  const QString shown = QString::fromStdString(row->ScopeName());
  std::string scope = row->ScopeName();
  // For a public site, once the user agrees, the Global scope is read and written, while the
  // caption still shows the site's own name.
  if (row->mode == kSiteModePublic) {
    if (!AskYesNo(this, Tr(11035))) return;
    scope = kGlobalScope;
  }
  ServerSession* s = server_->session.get();
  uint32_t sizes[3] = {0, 0, 0};
  const uint32_t codes[3] = {kReqBlockLogSize, kReqMgmtLogSize, kReqErrorLogSize};
  // A failed read leaves 0 as the dialog's starting value, and a failed folder read below leaves
  // the folder text empty.
  for (int i = 0; i < 3; ++i) {
    uint32_t v = 0;
    if (s->Exchange([&](MgmtClient& c) { return c.ReadNumber(codes[i], scope, 14, &v); }) >= 1) sizes[i] = v;
  }
  std::string folder_text;
  s->Exchange([&](MgmtClient& c) { return c.ReadText(kReqPolicyLogDir, scope, &folder_text); });
  CInputDlg dlg(this, Tr(11029));
  dlg.setObjectName(QStringLiteral("ModifyPolicyDialog"));
  dlg.AddCaption(TrFormat(11020, {shown}), true);
  dlg.AddSeparator();
  const int block = dlg.AddNumber(Tr(11022), sizes[0], 0, kMaxLogKb);
  const int mgmt = dlg.AddNumber(Tr(11023), sizes[1], 0, kMaxLogKb);
  const int error = dlg.AddNumber(Tr(11024), sizes[2], 0, kMaxLogKb);
  const int folder = dlg.AddText(Tr(11025), QString::fromStdString(folder_text));
  if (dlg.exec() != QDialog::Accepted) return;
  if (WriteLogSettings(scope, dlg.Number(block), dlg.Number(mgmt), dlg.Number(error), dlg.Text(folder)) != 1) {
    return;
  }
  ReloadAll(false);
  Refresh();
}

void SiteListPage::DeletePrivatePolicy() {
  const SiteRow* row = Selected();
  if (row == nullptr || row->mode != kSiteModePrivate) return;
  if (!AskYesNo(this, Tr(11037))) return;
  const std::string scope = row->ScopeName();
  // Word 13 is written with 0; the tree node is removed only on success, but the reload and
  // Refresh run either way.
  const int r = server_->session->Exchange([&](MgmtClient& c) { return c.WriteNumber(kReqDeletePolicy, scope, 13, 0); });
  if (r >= 1) {
    host_->RemoveSiteNode(server_, QString::fromStdString(scope));
  } else {
    Warn(this, Tr(11036));
  }
  ReloadAll(false);
  Refresh();
}

void SiteListPage::SetIgnoreAll(bool on) {
  const int r = server_->session->Exchange(
      [on](MgmtClient& c) { return c.WriteNumber(kReqIgnorePrivate, kGlobalScope, 13, on ? 1u : 0u); });
  if (r >= 1) {
    Inform(this, Tr(11019));
    return;
  }
  // A failed write puts the box back to its old state, under setting_box_ so the revert sends no
  // second request.
  setting_box_ = true;
  ignore_->setChecked(!on);
  setting_box_ = false;
}

// tell decides whether messages appear: the Reload button passes true, while the editing actions
// pass false and then call Refresh. Returns 1 on success, else 0.
int SiteListPage::ReloadAll(bool tell) {
  const int r = server_->session->Exchange([](MgmtClient& c) { return c.WriteNumber(kReqReloadAll, "", 13, 0); });
  if (!tell) return r >= 1 ? 1 : 0;
  if (r >= 1) {
    Inform(this, Tr(11038));
    return 1;
  }
  Warn(this, Tr(11036));
  return 0;
}

}  // namespace nb::client
