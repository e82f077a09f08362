// The pages of the page area: the product information page, the site list,
// the policy container and the placeholder of pages still to come.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "client/site_table.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace nb::client {

class ServerSession;
struct ServerEntry;

// A page shows again (and reloads its values) each time its node is selected.
class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(QWidget* parent) : QWidget(parent) {}
  virtual void Activate() {}
  // Pages that edit values: true while an edit is not applied yet.
  virtual bool HasUnsavedChanges() const { return false; }
  // Before the page is left: asks when there are unsaved changes; false
  // keeps the page.
  virtual bool ConfirmLeave() { return true; }
};

class ProductInfoPage : public Page {
  Q_OBJECT

 public:
  explicit ProductInfoPage(QWidget* parent);
};

// A node whose page comes with a later version: its title and a note.
class PlaceholderPage : public Page {
  Q_OBJECT

 public:
  PlaceholderPage(QWidget* parent, uint32_t title_id);
};

// The page of every "Public Policy" / "Private Policy" node: one tab per
// policy family, each reading word 3 of its requests from `scope`. Without
// a server the pages are built but send nothing.
class PolicyContainer : public Page {
  Q_OBJECT

 public:
  PolicyContainer(QWidget* parent, QString scope, ServerEntry* server = nullptr);
  void Activate() override;
  bool HasUnsavedChanges() const override;
  bool ConfirmLeave() override;
  const QString& scope() const { return scope_; }
  QTabWidget* tabs() const { return tabs_; }
  // The page of tab `index` (a policy page or a placeholder).
  Page* TabPage(int index) const;
  // The tab captions' ids, in tab order.
  static const std::vector<uint32_t>& TabIds();

 private:
  QString scope_;
  QTabWidget* tabs_ = nullptr;
  int shown_ = 0;
  bool reverting_ = false;
};

// What the site list asks of the window that owns the tree.
class SiteTreeHost {
 public:
  virtual ~SiteTreeHost() = default;
  virtual void AddSiteNode(ServerEntry* server, const QString& scope) = 0;
  virtual void RemoveSiteNode(ServerEntry* server, const QString& scope) = 0;
};

class SiteListPage : public Page {
  Q_OBJECT

 public:
  SiteListPage(QWidget* parent, ServerEntry* server, SiteTreeHost* host);
  void Activate() override { Refresh(); }

  void Refresh();
  void UsePrivatePolicy();
  void Modify();
  void DeletePrivatePolicy();
  void SetIgnoreAll(bool on);
  // 1 when the service reloaded every policy (the message is shown).
  int ReloadAll(bool tell);

  QTreeWidget* list() const { return list_; }
  QCheckBox* ignore_box() const { return ignore_; }
  QLabel* total_label() const { return total_; }
  QPushButton* use_button() const { return use_; }
  QPushButton* modify_button() const { return modify_; }
  QPushButton* delete_button() const { return delete_; }
  QPushButton* reload_button() const { return reload_; }
  const std::vector<SiteRow>& rows() const { return rows_; }
  // Selects row `index` (tests and the screenshot walk).
  void SelectRow(int index);

 private:
  void UpdateButtons();
  const SiteRow* Selected() const;
  // Writes the three log sizes and the log folder of `scope`; 1, or 0 after
  // showing the message of the step that failed.
  int WriteLogSettings(const std::string& scope, int64_t block_kb, int64_t mgmt_kb, int64_t error_kb,
                       const QString& folder);

  ServerEntry* server_;
  SiteTreeHost* host_;
  std::vector<SiteRow> rows_;
  QLabel* total_ = nullptr;
  QCheckBox* ignore_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* use_ = nullptr;
  QPushButton* modify_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* reload_ = nullptr;
  bool setting_box_ = false;
};

}  // namespace nb::client
