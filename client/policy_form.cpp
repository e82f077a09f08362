/*
 * Builds the policy editing pages and moves their values to and from the server. A PolicyForm
 * turns a PageSpec's groups of FieldSpecs into Qt controls, keeps one Bound per field, and gives
 * each group its own list of request codes. BlockActionPanel and ListEditPanel are the compound
 * controls it uses; their changed signals, and the check callbacks set in Connect, feed per-group
 * dirty flags that enable each group's apply button. A load runs Read then Show for each code,
 * under loading_. An apply first runs Take and TakeItems on copies of the last values read, and
 * only then sends any Write. Number words 13–16 and slot words 17–19 map to CodeValues indexes 0–3
 * and 0–2.
 */
#include "client/policy_form.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/session.h"
#include "client/ui_texts.h"
#include "common/diag.h"
#include "policy/ip_list.h"
#include "policy/keyword_expr.h"

namespace nb::client {

using netmod::kDirectionGet;
using netmod::kDirectionSet;
using netmod::kSlotKindList;
using netmod::kSlotKindText;
using netmod::kWordDirection;
using netmod::kWordItem;
using netmod::kWordScope;
using netmod::MgmtClient;
using netmod::ServiceRequest;
using policy::kListComma;
using policy::kListIp;
using policy::kListAccountNames;
using policy::kListSuffix;
using policy::kRangeSet;
using policy::kRangeSpan;
using policy::kRegExpPrefix;
using policy::PolicyTable;
using policy::PolicyValueSpec;

namespace {

// Request that ApplyConfig sends with direction set, the page's scope and word 13 set to 0 when
// the button of the status line is pressed.
constexpr uint32_t kReqApplyConfig = 3201;
// Client texts of the framework.
constexpr uint32_t kTextBadNumber = 10037;   // "Please enter a whole number from %d to %d."
constexpr uint32_t kTextTooLong = 10038;     // "At most %d bytes here."
constexpr uint32_t kTextLeave = 10039;       // unsaved changes: leave?
constexpr uint32_t kTextReloadNote = 10040;  // the change takes effect at the next reload
constexpr uint32_t kTextBadExpr = 10041;     // "%s" does not compile: %s
constexpr uint32_t kTextLongKeyword = 10042; // "%s" longer than %d characters
constexpr uint32_t kTextFullList = 10043;    // at most %d entries
constexpr uint32_t kTextFullKeywords = 10140;     // at most %d plain keywords
constexpr uint32_t kTextFullExpressions = 10141;  // at most %d expressions
constexpr uint32_t kTextBadAddress = 10100;  // "%s" is no address or address pattern
constexpr uint32_t kTextManyPatterns = 10113; // at most %d patterns
// Fixed pixel width of the line edit of a kNumber field; text fields stretch instead.
constexpr int kNumberWidth = 110;
// Byte limit of a block page text when the table gives none for that word; also the number shown
// in every BlockActionPanel hint.
constexpr int kBlockPageBytes = 2048;
// Numbers the table leaves open still travel in 32 bits; the edits keep to
// what a signed int shows.
constexpr int64_t kOpenNumberHigh = std::numeric_limits<int32_t>::max();

// Function-local static, so SetRequestObserver can store an observer before any request is made;
// Call hands every outgoing request to it while one is set.
RequestObserver& Observer() {
  static RequestObserver observer;
  return observer;
}

// Words 17–19 are the three text or list slots of a request; callers index CodeValues texts and
// lists with word - 17.
bool IsSlot(int word) { return word >= 17 && word <= 19; }
// Words 13–16 carry numbers; callers index CodeValues words with word - 13, so word 15 is
// words[2].
bool IsNumberWord(int word) { return word >= 13 && word <= 16; }

// The table's record of what `code` carries in `word`: the white-list
// variant of 3248 shares its words with the black-list one.
const PolicyValueSpec* TableValue(uint32_t code, int word) {
  // Linear scan in which the first match wins; callers treat nullptr as "no table record" and then
  // fall back to the limits in the FieldSpec.
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.request.code == code && s.request.word == word) return &s;
  }
  return nullptr;
}

// Decodes using the explicit size, so the whole std::string is converted as UTF-8 and not only the
// part before an embedded NUL.
QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Content edits show line breaks as '\n'; the server keeps CR LF.
QString FromWireText(const std::string& s) { return Utf8(s).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
// Any existing CR LF is folded to LF first so that it is not doubled; then every LF becomes CR LF.
// For example, "a\r\nb\nc" becomes "a\nb\nc" and then "a\r\nb\r\nc". The result is UTF-8.
std::string ToWireText(const QString& s) {
  QString t = s;
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return t.toStdString();
}

// A scroll area whose content (`*content`) takes the area's width and
// scrolls when the window is lower than the page: a page never makes the
// main window grow.
QScrollArea* Scrolled(QWidget* parent, QWidget** content) {
  // setWidgetResizable lets the content follow the area's width; the content only sets a minimum
  // height, and anything below it scrolls.
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  *content = new QWidget(area);
  area->setWidget(*content);
  return area;
}

// An entry of an IP list (SZ, entries each followed by ","): a dotted
// address or the leading text of one followed by "*"; the patterns of the
// list stay within the table's count. `except` = the row being modified.
QString IpEntryRefusal(const QString& entry, const std::vector<QStringList>& rows, int except,
                       const PolicyValueSpec& spec) {
  // Surrounding blanks do not count. An entry ending in '*' is a pattern and is checked by its
  // head; any other entry must parse as a full address.
  const std::string text = entry.trimmed().toStdString();
  const bool pattern = !text.empty() && text.back() == '*';
  bool valid = false;
  if (pattern) {
    // The head is the text without the '*'. It must be 1 to 15 characters of digits and dots only,
    // so "10.1.*" passes, while a bare "*" or "10.a*" is refused.
    const std::string_view head(text.data(), text.size() - 1);
    valid = !head.empty() && head.size() <= 15 &&
            head.find_first_not_of("0123456789.") == std::string_view::npos;
  } else {
    uint32_t addr = 0;
    // Only a ParseIpv4 result of 1 counts as valid.
    valid = policy::ParseIpv4(text, &addr) == 1;
  }
  if (!valid) return TrFormat(kTextBadAddress, {entry});
  // Counting starts at 1 for the new entry, then adds every other row that ends in '*', skipping
  // row `except`. With max_patterns 2 and two pattern rows already listed, the count is 3 and the
  // entry is refused. A max_patterns of 0 means no pattern limit.
  if (pattern && spec.max_patterns != 0) {
    uint32_t patterns = 1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      if (i != except && rows[static_cast<size_t>(i)].value(0).trimmed().endsWith(QLatin1Char('*'))) ++patterns;
    }
    if (patterns > spec.max_patterns) return TrFormat(kTextManyPatterns, {QString::number(spec.max_patterns)});
  }
  // An empty string means the entry is accepted; every caller tests isEmpty().
  return {};
}

}  // namespace

// Replaces the observer. An empty function turns observing off, because Call tests it before
// calling it.
void SetRequestObserver(RequestObserver observer) { Observer() = std::move(observer); }

// ---- keyword entries --------------------------------------------------------

std::vector<KeywordRow> KeywordRowsOf(const std::vector<std::string>& entries) {
  // rfind(prefix, 0) == 0 means "starts with". Entries that carry kRegExpPrefix become expression
  // rows with the prefix stripped; all other entries stay as plain keywords.
  std::vector<KeywordRow> out;
  for (const std::string& e : entries) {
    if (e.rfind(kRegExpPrefix, 0) == 0) {
      out.push_back({e.substr(kRegExpPrefix.size()), kMethodRegExp});
    } else {
      out.push_back({e, kMethodPlain});
    }
  }
  return out;
}

std::vector<std::string> KeywordEntriesOf(const std::vector<KeywordRow>& rows) {
  std::vector<std::string> out;
  // Inverse of KeywordRowsOf: expression rows get the prefix put back, so converting entries to
  // rows and back returns the same entries.
  for (const KeywordRow& r : rows) out.push_back(r.method == kMethodRegExp ? std::string(kRegExpPrefix) + r.keyword : r.keyword);
  return out;
}

std::string ListWireText(const std::vector<std::string>& entries) {
  // Every entry, the last included, is followed by CR LF; an empty list gives an empty string.
  std::string out;
  for (const std::string& e : entries) out += e + "\r\n";
  return out;
}

// Returns the message to show, or an empty string when the row is acceptable. Lengths are counted
// in bytes of the stored std::string, not in characters.
QString KeywordRefusal(const KeywordRow& row) {
  if (row.method == kMethodRegExp) {
    std::string why;
    // The expression tester's engine and dialect are the filter's.
    if (policy::TestKeywordExpr(row.keyword, "", true) == 0 && !policy::CheckKeywordExpr(row.keyword, &why)) {
      return TrFormat(kTextBadExpr, {Utf8(row.keyword), Utf8(why)});
    }
    // The length check runs only after the expression has compiled, so an expression that is both
    // invalid and too long reports only the compile error.
    if (row.keyword.size() > policy::kMaxExpressionChars) {
      return TrFormat(kTextLongKeyword, {Utf8(row.keyword), QString::number(policy::kMaxExpressionChars)});
    }
    return {};
  }
  // Plain keywords have their own, separate length limit.
  if (row.keyword.size() > policy::kMaxKeywordChars) {
    return TrFormat(kTextLongKeyword, {Utf8(row.keyword), QString::number(policy::kMaxKeywordChars)});
  }
  return {};
}

// ---- BlockActionPanel -------------------------------------------------------

BlockActionPanel::BlockActionPanel(QWidget* parent, const uint32_t (&ids)[5], int hint_bytes)
    : QGroupBox(Tr(ids[0]), parent) {
  // ids[0] is the group title, ids[1..3] are the radio captions, and ids[4] is the hint format
  // filled with hint_bytes. Button ids 0–2 in the group are the action numbers that Action
  // returns.
  setObjectName(QStringLiteral("BlockActionPanel"));
  auto* v = new QVBoxLayout(this);
  group_ = new QButtonGroup(this);
  for (int i = 0; i < 3; ++i) {
    radios_[i] = new QRadioButton(Tr(ids[i + 1]), this);
    group_->addButton(radios_[i], i);
    v->addWidget(radios_[i]);
  }
  content_ = new QPlainTextEdit(this);
  content_->setMinimumHeight(70);
  v->addWidget(content_, 1);
  hint_ = new QLabel(TrFormat(ids[4], {QString::number(hint_bytes)}), this);
  hint_->setWordWrap(true);
  v->addWidget(hint_);
  // idToggled fires both for the button that turns off and for the one that turns on; reacting
  // only to the latter sends one changed signal per choice.
  connect(group_, &QButtonGroup::idToggled, this, [this](int, bool on) {
    if (!on) return;
    UpdateContent();
    emit changed();
  });
  connect(content_, &QPlainTextEdit::textChanged, this, &BlockActionPanel::changed);
  // Sets the starting state: the content stays disabled until action 1 is chosen.
  UpdateContent();
}

// Actions 0–2 check their radio. Any larger value leaves no radio checked, so Action then returns
// -1 and PolicyForm::Take keeps the word it had.
void BlockActionPanel::SetAction(uint32_t action) {
  if (action < 3) {
    radios_[action]->setChecked(true);
  } else {
    // None of the three: an exclusive group cannot uncheck its last button.
    group_->setExclusive(false);
    for (QRadioButton* r : radios_) r->setChecked(false);
    group_->setExclusive(true);
  }
  UpdateContent();
}

// QButtonGroup::checkedId returns -1 when no button is checked.
int BlockActionPanel::Action() const { return group_->checkedId(); }

void BlockActionPanel::SetContent(const QString& text) { content_->setPlainText(text); }

QString BlockActionPanel::Content() const { return content_->toPlainText(); }

// The content can be edited only while the panel itself is enabled and action 1 is chosen.
void BlockActionPanel::UpdateContent() { content_->setEnabled(isEnabled() && Action() == 1); }

// ---- ListEditPanel ----------------------------------------------------------

ListEditPanel::ListEditPanel(QWidget* parent, const QString& caption, std::vector<Column> columns)
    : QWidget(parent), caption_(caption), columns_(std::move(columns)) {
  // With no columns the panel uses a single-column QListWidget; otherwise it uses a QTreeWidget
  // with one header per column. Exactly one of list_box_ and list_view_ is set, and every method
  // branches on list_box_.
  setObjectName(QStringLiteral("ListEditPanel"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(caption_, this);
  title->setWordWrap(true);
  v->addWidget(title);
  auto* row = new QHBoxLayout;
  if (columns_.empty()) {
    list_box_ = new QListWidget(this);
    list_box_->setSelectionMode(QAbstractItemView::SingleSelection);
    row->addWidget(list_box_, 1);
    connect(list_box_, &QListWidget::itemDoubleClicked, this, &ListEditPanel::Modify);
  } else {
    list_view_ = new QTreeWidget(this);
    list_view_->setRootIsDecorated(false);
    list_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    QStringList headers;
    for (const Column& c : columns_) headers << c.title;
    list_view_->setHeaderLabels(headers);
    // The first column takes the spare width; when there is more than one column, the last is
    // sized to its content.
    list_view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_view_->header()->setStretchLastSection(false);
    if (columns_.size() > 1) {
      list_view_->header()->setSectionResizeMode(static_cast<int>(columns_.size()) - 1,
                                                 QHeaderView::ResizeToContents);
    }
    row->addWidget(list_view_, 1);
    connect(list_view_, &QTreeWidget::itemDoubleClicked, this, &ListEditPanel::Modify);
  }
  auto* buttons = new QVBoxLayout;
  // The three buttons call Add, Modify and Delete; SetFixedRows can hide Add and Delete.
  add_ = new QPushButton(Tr(21020), this);
  modify_ = new QPushButton(Tr(21021), this);
  delete_ = new QPushButton(Tr(21022), this);
  buttons->addWidget(add_);
  buttons->addWidget(modify_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  row->addLayout(buttons);
  v->addLayout(row, 1);
  connect(add_, &QPushButton::clicked, this, &ListEditPanel::Add);
  connect(modify_, &QPushButton::clicked, this, &ListEditPanel::Modify);
  connect(delete_, &QPushButton::clicked, this, &ListEditPanel::Delete);
}

// Replaces every row. The list box form uses only the first value of each row, and values missing
// from a row show as empty because of QStringList::value.
void ListEditPanel::SetRows(const std::vector<QStringList>& rows) {
  if (list_box_ != nullptr) {
    list_box_->clear();
    for (const QStringList& r : rows) list_box_->addItem(r.value(0));
  } else {
    list_view_->clear();
    for (const QStringList& r : rows) {
      auto* it = new QTreeWidgetItem(list_view_);
      for (int c = 0; c < static_cast<int>(columns_.size()); ++c) it->setText(c, r.value(c));
    }
  }
}

// Reads the rows back in display order; in the list box form every row has exactly one element.
std::vector<QStringList> ListEditPanel::Rows() const {
  std::vector<QStringList> out;
  if (list_box_ != nullptr) {
    for (int i = 0; i < list_box_->count(); ++i) out.push_back(QStringList{list_box_->item(i)->text()});
  } else {
    for (int i = 0; i < list_view_->topLevelItemCount(); ++i) {
      QStringList r;
      for (int c = 0; c < static_cast<int>(columns_.size()); ++c) r << list_view_->topLevelItem(i)->text(c);
      out.push_back(r);
    }
  }
  return out;
}

int ListEditPanel::RowCount() const {
  return list_box_ != nullptr ? list_box_->count() : list_view_->topLevelItemCount();
}

// In the tree form, an index with no item clears the selection.
void ListEditPanel::Select(int row) {
  if (list_box_ != nullptr) {
    list_box_->setCurrentRow(row);
  } else if (QTreeWidgetItem* it = list_view_->topLevelItem(row)) {
    list_view_->setCurrentItem(it);
  } else {
    list_view_->setCurrentItem(nullptr);
  }
}

// Returns the index of the selected row, or -1 when nothing is selected; Modify, Delete and the
// check lambdas rely on the -1.
int ListEditPanel::Selected() const {
  if (list_box_ != nullptr) {
    const QList<QListWidgetItem*> sel = list_box_->selectedItems();
    return sel.isEmpty() ? -1 : list_box_->row(sel.front());
  }
  const QList<QTreeWidgetItem*> sel = list_view_->selectedItems();
  return sel.isEmpty() ? -1 : list_view_->indexOfTopLevelItem(sel.front());
}

// Compares whole rows exactly and case-sensitively, skipping row `except`; an `except` of -1
// compares against every row.
bool ListEditPanel::Duplicate(const QStringList& row, int except) const {
  const std::vector<QStringList> rows = Rows();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (i != except && rows[static_cast<size_t>(i)] == row) return true;
  }
  return false;
}

// An index at or past the end appends a row; any other index overwrites that row. The row is then
// selected.
void ListEditPanel::SetRow(int index, const QStringList& row) {
  if (list_box_ != nullptr) {
    if (index >= list_box_->count()) {
      list_box_->addItem(row.value(0));
    } else {
      list_box_->item(index)->setText(row.value(0));
    }
    list_box_->setCurrentRow(index);
    return;
  }
  // In the tree form, cells past the row's length are set to empty.
  QTreeWidgetItem* it = index < list_view_->topLevelItemCount() ? list_view_->topLevelItem(index)
                                                                 : new QTreeWidgetItem(list_view_);
  for (int c = 0; c < static_cast<int>(columns_.size()); ++c) it->setText(c, row.value(c));
  list_view_->setCurrentItem(it);
}

// Returns 1 when the row is appended and 0 when it is a duplicate or `check` refuses it; changed
// is emitted only after a real append.
int ListEditPanel::AddRow(const QStringList& row) {
  if (Duplicate(row, -1)) {
    Warn(this, Tr(21030));
    return 0;
  }
  if (check && !check(row, true)) return 0;
  SetRow(RowCount(), row);
  emit changed();
  return 1;
}

// An index out of range returns 0 without any message. `check` gets false, so checks that skip the
// selected row compare against the others.
int ListEditPanel::ModifyRow(int index, const QStringList& row) {
  if (index < 0 || index >= RowCount()) return 0;
  if (Duplicate(row, index)) {
    Warn(this, Tr(21031));
    return 0;
  }
  if (check && !check(row, false)) return 0;
  SetRow(index, row);
  emit changed();
  return 1;
}

// Only Add and Delete are hidden; Modify stays, so the values of fixed-name rows can still be
// edited.
void ListEditPanel::SetFixedRows(bool fixed) {
  add_->setVisible(!fixed);
  delete_->setVisible(!fixed);
}

// Edits *row in a CInputDlg. ids[c] holds the dialog ids of column c: one text id, one id per
// choice, or none for a fixed column, which is only shown as a caption. Returns false on cancel
// and leaves *row untouched.
bool ListEditPanel::Ask(const QString& title, QStringList* row) {
  CInputDlg dlg(this, title);
  dlg.setObjectName(QStringLiteral("ListEditDialog"));
  std::vector<std::vector<int>> ids(columns_.empty() ? 1 : columns_.size());
  if (columns_.empty()) {
    ids[0].push_back(dlg.AddText(caption_, row->value(0)));
  } else {
    for (size_t c = 0; c < columns_.size(); ++c) {
      const Column& col = columns_[c];
      if (col.fixed) {
        dlg.AddCaption(col.title + QStringLiteral(": ") + row->value(static_cast<int>(c)), true);
        continue;
      }
      if (col.choices.isEmpty()) {
        ids[c].push_back(dlg.AddText(col.title, row->value(static_cast<int>(c))));
        continue;
      }
      dlg.AddCaption(col.title);
      // The current value's choice is preselected; a value that is not among the choices gives
      // indexOf -1, so the first choice is used instead.
      const int chosen = std::max<qsizetype>(0, col.choices.indexOf(row->value(static_cast<int>(c))));
      for (int k = 0; k < col.choices.size(); ++k) ids[c].push_back(dlg.AddChoice(col.choices[k], k == chosen));
    }
  }
  if (dlg.exec() != QDialog::Accepted) return false;
  QStringList out;
  for (size_t c = 0; c < ids.size(); ++c) {
    // Fixed columns are copied back unchanged.
    if (!columns_.empty() && columns_[c].fixed) {
      out << row->value(static_cast<int>(c));
      continue;
    }
    // A text column gives its trimmed text; in the list box form ids has one entry.
    if (ids[c].size() == 1 && (columns_.empty() || columns_[c].choices.isEmpty())) {
      out << dlg.Text(ids[c][0]).trimmed();
      continue;
    }
    // Starts from the first choice; if several are reported chosen, the last one wins.
    QString value = columns_[c].choices.value(0);
    for (size_t k = 0; k < ids[c].size(); ++k) {
      if (dlg.Chosen(ids[c][k])) value = columns_[c].choices[static_cast<int>(k)];
    }
    out << value;
  }
  *row = out;
  return true;
}

void ListEditPanel::Add() {
  QStringList row;
  // An empty row with one cell per column, and at least one cell for the list box form.
  for (size_t c = 0; c < std::max<size_t>(1, columns_.size()); ++c) row << QString();
  if (!Ask(Tr(21023) + caption_, &row)) return;
  // A row whose first value is empty is dropped without a message.
  if (row.value(0).isEmpty()) return;
  AddRow(row);
}

void ListEditPanel::Modify() {
  const int index = Selected();
  if (index < 0) {
    // The warning differs depending on whether the list is empty or just has no selection.
    Warn(this, Tr(RowCount() == 0 ? 21040 : 21025));
    return;
  }
  QStringList row = Rows()[static_cast<size_t>(index)];
  if (!Ask(Tr(21024) + caption_, &row)) return;
  if (row.value(0).isEmpty()) return;
  ModifyRow(index, row);
}

void ListEditPanel::Delete() {
  const int index = Selected();
  if (index < 0) {
    Warn(this, Tr(21027));
    return;
  }
  // The row is removed only after the user answers yes; takeItem and takeTopLevelItem give up
  // ownership, so the row is deleted here.
  if (!AskYesNo(this, Tr(21026))) return;
  if (list_box_ != nullptr) {
    delete list_box_->takeItem(index);
  } else {
    delete list_view_->takeTopLevelItem(index);
  }
  emit changed();
}

// ---- PolicyForm: building ---------------------------------------------------

PolicyForm::PolicyForm(QWidget* parent, const PageSpec& spec, ServerEntry* server, QString scope)
    : Page(parent), spec_(spec), server_(server), scope_(std::move(scope)) {
  // The object name comes from the spec's title id.
  setObjectName(QStringLiteral("PolicyForm%1").arg(spec.title));
  Build();
}

// Lays the groups out either in inner tabs or in one scrolled body, adds the apply buttons and the
// status line, and then connects every binding. The order of the steps matters; see the comments
// below.
void PolicyForm::Build() {
  auto* page = new QVBoxLayout(this);
  if (spec_.title_label) {
    auto* title = new QLabel(Tr(spec_.title), this);
    QFont f = title->font();
    f.setBold(true);
    // The page title is shown bold at 1.2 times the normal point size.
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title->setFont(f);
    page->addWidget(title);
  }
  // Inner tabs, in the order their first group names them.
  std::vector<uint32_t> tab_ids;
  std::vector<QVBoxLayout*> tab_layouts;
  for (const GroupSpec& g : spec_.groups) {
    // A group with tab 0 belongs to no tab. Tabs appear in the order of their first group, and
    // TabOf repeats this same order.
    if (g.tab != 0 && std::find(tab_ids.begin(), tab_ids.end(), g.tab) == tab_ids.end()) tab_ids.push_back(g.tab);
  }
  if (!tab_ids.empty()) {
    tabs_ = new QTabWidget(this);
    tabs_->setUsesScrollButtons(true);
    for (uint32_t id : tab_ids) {
      QWidget* w = nullptr;
      tabs_->addTab(Scrolled(tabs_, &w), Tr(id));
      tab_layouts.push_back(new QVBoxLayout(w));
    }
    page->addWidget(tabs_, 1);
  }
  // Without inner tabs the groups sit in a scrolled body of their own.
  QWidget* body = this;
  QVBoxLayout* body_layout = page;
  // When there are tabs, groups with tab 0 go straight into the page layout; only a page without
  // tabs gets a scrolled body.
  if (tabs_ == nullptr) {
    page->addWidget(Scrolled(this, &body), 1);
    body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(0, 0, 0, 0);
  }
  // Both vectors are indexed by group number; dirty_ starts with every group clean.
  groups_.resize(spec_.groups.size());
  dirty_.assign(spec_.groups.size(), false);
  for (size_t gi = 0; gi < spec_.groups.size(); ++gi) {
    const GroupSpec& g = spec_.groups[gi];
    QVBoxLayout* host = body_layout;
    QWidget* host_widget = body;
    if (g.tab != 0) {
      // Position of the group's tab in tab_ids, which is also the tab's index in tabs_.
      const size_t t = static_cast<size_t>(std::find(tab_ids.begin(), tab_ids.end(), g.tab) - tab_ids.begin());
      host = tab_layouts[t];
      // The tab's scrolled content widget becomes the parent of the group box.
      host_widget = host->parentWidget();
    }
    QWidget* box = nullptr;
    if (g.title != 0) {
      box = new QGroupBox(Tr(g.title), host_widget);
    } else {
      box = new QWidget(host_widget);
    }
    groups_[gi].box = box;
    auto* v = new QVBoxLayout(box);
    if (g.title == 0) v->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout* row = nullptr;
    bool stretchy = false;
    for (const FieldSpec& f : g.fields) {
      Bound b;
      b.spec = &f;
      b.group = static_cast<int>(gi);
      // Buttons and fields with no code read nothing. Each code is added once per group in order
      // of first use, and a names code goes before its item code, so Load fills in the item names
      // before LoadItems reads the items by name.
      if (f.code != 0 && f.kind != FieldKind::kButton) {
        b.table = TableValue(f.code, f.word);
        // The names of a per-item list are read before the items.
        if (f.names_code != 0 && std::find(groups_[gi].codes.begin(), groups_[gi].codes.end(), f.names_code) ==
                                     groups_[gi].codes.end()) {
          groups_[gi].codes.push_back(f.names_code);
        }
        if (std::find(groups_[gi].codes.begin(), groups_[gi].codes.end(), f.code) == groups_[gi].codes.end()) {
          groups_[gi].codes.push_back(f.code);
        }
      }
      // MakeControl runs before the push because a radio uses bound_.size() as its id and looks
      // through the earlier bindings. A null widget (kFixed) still keeps its binding.
      QWidget* w = MakeControl(b, box);
      bound_.push_back(b);
      if (w == nullptr) continue;
      const bool grows = f.kind == FieldKind::kList || f.kind == FieldKind::kKeywords ||
                         f.kind == FieldKind::kPairs || f.kind == FieldKind::kContent ||
                         f.kind == FieldKind::kAction || f.kind == FieldKind::kItems ||
                         f.kind == FieldKind::kTreatments;
      stretchy = stretchy || grows;
      // A field flagged kFieldBeside joins the previous row; any other field starts a new row,
      // indented by 24 pixels when it is flagged kFieldIndent.
      if (row == nullptr || (f.flags & kFieldBeside) == 0) {
        row = new QHBoxLayout;
        if ((f.flags & kFieldIndent) != 0) row->addSpacing(24);
        v->addLayout(row, grows ? 1 : 0);
      }
      // Growing controls, text edits and hints take the spare width of their row.
      row->addWidget(w, grows || f.kind == FieldKind::kText || f.kind == FieldKind::kHint ? 1 : 0);
    }
    // Rows of short controls keep to the left.
    for (int i = 0; i < v->count(); ++i) {
      // Rows in which no item has a stretch get a trailing stretch, so their short controls stay
      // at the left.
      auto* r = qobject_cast<QHBoxLayout*>(v->itemAt(i)->layout());
      if (r == nullptr) continue;
      bool any_wide = false;
      for (int k = 0; k < r->count(); ++k) any_wide = any_wide || r->stretch(k) > 0;
      if (!any_wide) r->addStretch(1);
    }
    // The apply button stays disabled until SetDirty marks its group.
    if (g.apply != 0) {
      auto* bottom = new QHBoxLayout;
      bottom->addStretch(1);
      auto* apply = new QPushButton(Tr(g.apply), box);
      apply->setObjectName(QStringLiteral("apply%1").arg(gi));
      bottom->addWidget(apply);
      v->addLayout(bottom);
      groups_[gi].apply = apply;
      apply->setEnabled(false);
      const int index = static_cast<int>(gi);
      connect(apply, &QPushButton::clicked, this, [this, index] { Apply(index); });
    }
    // A group that holds a growing control takes the spare height of its tab or body.
    host->addWidget(box, stretchy ? 1 : 0);
  }
  // A tab without any stretching group gets a trailing stretch, so its groups stay at the top.
  for (QVBoxLayout* l : tab_layouts) {
    bool any_stretch = false;
    for (int i = 0; i < l->count(); ++i) any_stretch = any_stretch || l->stretch(i) > 0;
    if (!any_stretch) l->addStretch(1);
  }
  if (tabs_ == nullptr) {
    bool any_stretch = false;
    for (int i = 0; i < body_layout->count(); ++i) any_stretch = any_stretch || body_layout->stretch(i) > 0;
    if (!any_stretch) body_layout->addStretch(1);
  }
  // The status line after an apply.
  note_row_ = new QWidget(this);
  // The status line is shown by Apply when spec_.reload_note is set, and hidden again by
  // ApplyConfig.
  auto* nr = new QHBoxLayout(note_row_);
  nr->setContentsMargins(0, 0, 0, 0);
  note_ = new QLabel(Tr(kTextReloadNote), note_row_);
  note_->setWordWrap(true);
  note_button_ = new QPushButton(Tr(12001), note_row_);
  nr->addWidget(note_, 1);
  nr->addWidget(note_button_);
  page->addWidget(note_row_);
  note_row_->setVisible(false);
  connect(note_button_, &QPushButton::clicked, this, [this] { ApplyConfig(); });
  // Connect runs only after bound_ has reached its final size, because the check lambdas keep
  // pointers to its elements.
  for (Bound& b : bound_) Connect(b);
  // Leaving a tab asks for confirmation when any group on it is dirty. On refusal the tab switches
  // back under loading_, so this same handler ignores the switch it causes.
  if (tabs_ != nullptr) {
    shown_tab_ = tabs_->currentIndex();
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
      if (loading_ || index == shown_tab_) return;
      bool dirty = false;
      for (int g = 0; g < GroupCount(); ++g) dirty = dirty || (Dirty(g) && TabOf(g) == shown_tab_);
      if (dirty && !AskYesNo(this, Tr(kTextLeave))) {
        loading_ = true;
        tabs_->setCurrentIndex(shown_tab_);
        loading_ = false;
        return;
      }
      // Leaving discards the edits of the old tab, and Activate reloads the groups of the new one.
      for (int g = 0; g < GroupCount(); ++g) {
        if (TabOf(g) == shown_tab_) SetDirty(g, false);
      }
      shown_tab_ = index;
      Activate();
    });
  }
  // Sets the starting enabled state from the gate checkboxes and the conditions.
  UpdateEnabled();
}

// Creates the widget for one field, stores the control that holds the value in b.widget, and
// returns the widget to lay out. For edits with a label these two differ: the returned widget is a
// wrapper around the label and the edit.
QWidget* PolicyForm::MakeControl(Bound& b, QWidget* parent) {
  const FieldSpec& f = *b.spec;
  switch (f.kind) {
    case FieldKind::kCheck:
    case FieldKind::kBit:
      b.widget = new QCheckBox(Tr(f.text), parent);
      return b.widget;
    case FieldKind::kRadio: {
      // A radio joins the group of any earlier radio with the same code, word and mask; otherwise
      // it starts a new exclusive group. Its id is the index its binding will have in bound_.
      auto* r = new QRadioButton(Tr(f.text), parent);
      // Radio buttons of one word are one exclusive group.
      for (const Bound& o : bound_) {
        if (o.spec->kind == FieldKind::kRadio && o.spec->code == f.code && o.spec->word == f.word &&
            o.spec->mask == f.mask) {
          b.radios = o.radios;
        }
      }
      if (b.radios == nullptr) b.radios = new QButtonGroup(this);
      b.radios->addButton(r, static_cast<int>(bound_.size()));
      b.widget = r;
      return r;
    }
    case FieldKind::kNumber:
    case FieldKind::kText: {
      auto* w = new QWidget(parent);
      auto* h = new QHBoxLayout(w);
      h->setContentsMargins(0, 0, 0, 0);
      if (f.text != 0) {
        auto* l = new QLabel(Tr(f.text), w);
        h->addWidget(l);
      }
      auto* e = new QLineEdit(w);
      if (f.kind == FieldKind::kNumber) {
        e->setFixedWidth(kNumberWidth);
        h->addWidget(e);
      } else {
        h->addWidget(e, 1);
      }
      // b.widget is the edit itself; UpdateEnabled climbs to the wrapper so that the label is
      // disabled too.
      b.widget = e;
      return w;
    }
    case FieldKind::kContent: {
      auto* w = new QWidget(parent);
      auto* v = new QVBoxLayout(w);
      v->setContentsMargins(0, 0, 0, 0);
      if (f.text != 0) {
        auto* l = new QLabel(Tr(f.text), w);
        l->setWordWrap(true);
        v->addWidget(l);
      }
      auto* e = new QPlainTextEdit(w);
      e->setMinimumHeight(70);
      v->addWidget(e, 1);
      // The hint is filled with f.value, which Take also uses as the content's byte limit when the
      // table gives none.
      if (f.ids[4] != 0) {
        auto* hint = new QLabel(TrFormat(f.ids[4], {QString::number(f.value)}), w);
        hint->setWordWrap(true);
        v->addWidget(hint);
      }
      b.widget = e;
      return w;
    }
    case FieldKind::kAction: {
      // The hint names the page size the filter answers with.
      auto* p = new BlockActionPanel(parent, f.ids, kBlockPageBytes);
      b.widget = p;
      return p;
    }
    case FieldKind::kList:
      b.widget = new ListEditPanel(parent, Tr(f.text), {});
      return b.widget;
    case FieldKind::kKeywords:
      // The second column offers two methods; the second choice (17052) means expression in every
      // check and in Take.
      b.widget = new ListEditPanel(parent, Tr(f.text),
                                   {{Tr(f.ids[0]), {}}, {Tr(f.ids[1]), {Tr(17051), Tr(17052)}}});
      return b.widget;
    case FieldKind::kPairs:
      b.widget = new ListEditPanel(parent, Tr(f.text), {{Tr(f.ids[0]), {}}, {Tr(f.ids[1]), {}}});
      return b.widget;
    case FieldKind::kItems:
    case FieldKind::kTreatments: {
      // The name column is fixed when the names come from the table, that is, when names_code is
      // 0. Treatments offer three choices (ids[2..4], stored as words 0, 1 and 2) plus a column
      // for the replacement text.
      std::vector<ListEditPanel::Column> columns{{Tr(f.ids[0]), {}, f.names_code == 0}, {Tr(f.ids[1]), {}}};
      if (f.kind == FieldKind::kTreatments) {
        columns[1].choices = {Tr(f.ids[2]), Tr(f.ids[3]), Tr(f.ids[4])};
        columns.push_back({Tr(f.extra), {}});
      }
      auto* panel = new ListEditPanel(parent, Tr(f.text), std::move(columns));
      if (f.names_code == 0) {
        // The items the server keeps for this code, in the table's order.
        std::vector<QStringList> rows;
        // One row per item the table lists for this code, with its value left empty until
        // LoadItems reads it.
        for (const PolicyValueSpec& s : PolicyTable()) {
          if (s.request.code == f.code && s.request.form == policy::kFormItem) {
            QStringList row{Utf8(std::string(s.name)), QString()};
            if (f.kind == FieldKind::kTreatments) row << QString();
            rows.push_back(row);
          }
        }
        panel->SetRows(rows);
        panel->SetFixedRows(true);
      }
      b.widget = panel;
      return panel;
    }
    // kFixed fields get no widget; their binding only adds their code to the group.
    case FieldKind::kFixed:
      return nullptr;
    case FieldKind::kHint: {
      // A hint with a non-zero value uses its text id as a format filled with that value.
      auto* l = new QLabel(f.value != 0 ? TrFormat(f.text, {QString::number(f.value)}) : Tr(f.text), parent);
      l->setWordWrap(true);
      b.widget = l;
      return l;
    }
    case FieldKind::kButton: {
      auto* button = new QPushButton(Tr(f.text), parent);
      const uint32_t id = f.text;
      // The action is looked up at click time, so OnButton can register it after Build; the
      // button's text id is the key.
      connect(button, &QPushButton::clicked, this, [this, id] {
        if (auto it = buttons_.find(id); it != buttons_.end() && it->second) it->second();
      });
      button_widgets_.emplace_back(id, button);
      b.widget = button;
      return button;
    }
  }
  return nullptr;
}

// Every change made outside loading_ marks the field's group dirty and re-evaluates which controls
// are enabled. List panels also get a check that runs before AddRow or ModifyRow changes a row.
void PolicyForm::Connect(Bound& b) {
  const int group = b.group;
  auto changed = [this, group] {
    if (loading_) return;
    MarkDirty(group);
    UpdateEnabled();
  };
  // kButton fields are skipped here because their click runs an action and changes no value.
  // Checkboxes and radios signal through toggled.
  if (auto* c = qobject_cast<QAbstractButton*>(b.widget); c != nullptr && b.spec->kind != FieldKind::kButton) {
    connect(c, &QAbstractButton::toggled, this, changed);
  } else if (auto* e = qobject_cast<QLineEdit*>(b.widget)) {
    connect(e, &QLineEdit::textChanged, this, changed);
  } else if (auto* t = qobject_cast<QPlainTextEdit*>(b.widget)) {
    connect(t, &QPlainTextEdit::textChanged, this, changed);
  } else if (auto* p = qobject_cast<BlockActionPanel*>(b.widget)) {
    connect(p, &BlockActionPanel::changed, this, changed);
  } else if (auto* l = qobject_cast<ListEditPanel*>(b.widget)) {
    connect(l, &ListEditPanel::changed, this, changed);
    if (b.spec->kind == FieldKind::kItems || b.spec->kind == FieldKind::kTreatments) {
      const Bound* item = &b;
      l->check = [this, l, item](const QStringList& row, bool adding) {
        QString why = ItemRefusal(*item, row);
        const std::vector<QStringList> rows = l->Rows();
        // Names are compared case-insensitively. When a row is modified, the selected row is
        // skipped so that it does not clash with itself.
        for (int i = 0; why.isEmpty() && i < static_cast<int>(rows.size()); ++i) {
          // One row per name: a name differing only in its value is the same item.
          if ((adding || i != l->Selected()) &&
              rows[static_cast<size_t>(i)].value(0).compare(row.value(0), Qt::CaseInsensitive) == 0) {
            why = Tr(adding ? 21030 : 21031);
          }
        }
        // The item limit applies only when a row is added; modifying a row never changes the
        // count.
        if (why.isEmpty() && adding && item->spec->most != 0 && static_cast<uint32_t>(l->RowCount()) >= item->spec->most) {
          why = TrFormat(kTextFullList, {QString::number(item->spec->most)});
        }
        if (why.isEmpty()) return true;
        Warn(l, why);
        return false;
      };
    } else if (b.spec->kind == FieldKind::kKeywords) {
      // Every check in this lambda uses the rules that Take applies again on apply.
      l->check = [l](const QStringList& row, bool adding) {
        const KeywordRow k{row.value(0).toStdString(), row.value(1) == Tr(17052) ? kMethodRegExp : kMethodPlain};
        QString why = KeywordRefusal(k);
        if (why.isEmpty()) {
          // The filter loads at most so many keywords of each method and
          // leaves the rest out: a row past that would protect nothing.
          const bool expr = k.method == kMethodRegExp;
          const uint32_t most = expr ? policy::kMaxExpressions : policy::kMaxPlainKeywords;
          const std::vector<QStringList> rows = l->Rows();
          uint32_t same = 0;
          for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            // Counts the rows with the same method, skipping the selected row when modifying.
            // Adding is refused once the count reaches the limit of that method.
            if ((adding || i != l->Selected()) && (rows[static_cast<size_t>(i)].value(1) == Tr(17052)) == expr) ++same;
          }
          if (same >= most) why = TrFormat(expr ? kTextFullExpressions : kTextFullKeywords, {QString::number(most)});
        }
        if (why.isEmpty()) return true;
        Warn(l, why);
        return false;
      };
    } else {
      const PolicyValueSpec* spec = b.table;
      const FieldSpec* field = b.spec;
      l->check = [l, spec, field](const QStringList& row, bool adding) {
        // The field's own limit goes before the table's max_entries; 0 from both means the list
        // has no limit.
        const uint32_t most = field->most != 0 ? field->most : spec != nullptr ? spec->max_entries : 0;
        if (adding && most != 0 && static_cast<uint32_t>(l->RowCount()) >= most) {
          Warn(l, TrFormat(kTextFullList, {QString::number(most)}));
          return false;
        }
        // The number of a count-and-URL pair ("500|/"), when the page gives its range.
        if (field->kind == FieldKind::kPairs && field->lo <= field->hi) {
          bool ok = false;
          const qlonglong n = row.value(field->value == 1 ? 1 : 0).trimmed().toLongLong(&ok);
          if (!ok || n < field->lo || n > field->hi) {
            Warn(l, TrFormat(kTextBadNumber, {QString::number(field->lo), QString::number(field->hi)}));
            return false;
          }
        }
        if (spec == nullptr) return true;
        // An IP list checks the trimmed first column; when modifying, the selected row is not
        // counted among the patterns.
        if (spec->syntax == kListIp) {
          const QString why = IpEntryRefusal(row.value(0), l->Rows(), adding ? -1 : l->Selected(), *spec);
          if (!why.isEmpty()) {
            Warn(l, why);
            return false;
          }
        }
        // Every column is measured in UTF-8 bytes against the table's max_chars.
        for (const QString& part : row) {
          if (spec->max_chars != 0 && static_cast<uint32_t>(part.toUtf8().size()) > spec->max_chars) {
            Warn(l, TrFormat(kTextTooLong, {QString::number(spec->max_chars)}));
            return false;
          }
        }
        return true;
      };
    }
  }
}

// Recomputes a group's tab index with the same first-occurrence order Build used, and returns -1
// when the page has no tabs.
int PolicyForm::TabOf(int group) const {
  if (tabs_ == nullptr) return -1;
  const uint32_t id = spec_.groups[static_cast<size_t>(group)].tab;
  int index = -1;
  std::vector<uint32_t> seen;
  for (const GroupSpec& g : spec_.groups) {
    if (g.tab != 0 && std::find(seen.begin(), seen.end(), g.tab) == seen.end()) seen.push_back(g.tab);
    if (g.tab == id) {
      index = static_cast<int>(std::find(seen.begin(), seen.end(), id) - seen.begin());
      break;
    }
  }
  return index;
}

void PolicyForm::MarkDirty(int group) { SetDirty(group, true); }

// The apply button's enabled state always follows the group's dirty flag.
void PolicyForm::SetDirty(int group, bool dirty) {
  dirty_[static_cast<size_t>(group)] = dirty;
  if (QPushButton* a = groups_[static_cast<size_t>(group)].apply) a->setEnabled(dirty);
}

bool PolicyForm::HasUnsavedChanges() const {
  return std::any_of(dirty_.begin(), dirty_.end(), [](bool d) { return d; });
}

// After a yes, every dirty flag is cleared, so a later ConfirmLeave or tab switch does not ask
// again.
bool PolicyForm::ConfirmLeave() {
  if (!HasUnsavedChanges()) return true;
  if (!AskYesNo(this, Tr(kTextLeave))) return false;
  // The next showing reads the server's values again.
  for (int g = 0; g < GroupCount(); ++g) SetDirty(g, false);
  return true;
}

// The first binding of code and word that can decide gives the answer. Unchecked radios do not
// decide, so the scan goes on to the next one. When nothing decides, the answer is false.
bool PolicyForm::Holds(uint32_t code, int word, uint32_t value) const {
  for (const Bound& b : bound_) {
    const FieldSpec& f = *b.spec;
    if (f.code != code || f.word != word) continue;
    switch (f.kind) {
      case FieldKind::kRadio:
        if (static_cast<QRadioButton*>(b.widget)->isChecked()) return f.value == value;
        break;
      case FieldKind::kCheck:
        return (static_cast<QCheckBox*>(b.widget)->isChecked() ? f.value : 0) == value;
      case FieldKind::kAction:
        return static_cast<BlockActionPanel*>(b.widget)->Action() == static_cast<int>(value);
      case FieldKind::kNumber:
        return static_cast<QLineEdit*>(b.widget)->text().trimmed().toLongLong() == value;
      default:
        break;
    }
  }
  return false;
}

// A group's gate is its last field flagged kFieldGate, and it is cast to QCheckBox. While the gate
// is unchecked, every other control of the group is disabled. The gate itself is never disabled
// here.
void PolicyForm::UpdateEnabled() {
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Bound* gate = nullptr;
    for (const Bound& b : bound_) {
      if (b.group == static_cast<int>(gi) && (b.spec->flags & kFieldGate) != 0) gate = &b;
    }
    const bool open = gate == nullptr || static_cast<QCheckBox*>(gate->widget)->isChecked();
    for (const Bound& b : bound_) {
      if (b.group != static_cast<int>(gi) || b.widget == nullptr || &b == gate) continue;
      bool on = open;
      if (b.spec->when_code != 0) on = on && WhenHolds(b);
      // A number or text edit sits in a row with its label.
      QWidget* w = b.widget;
      // Climbs from the edit to its labelled row, but never up to the group box itself.
      if ((b.spec->kind == FieldKind::kNumber || b.spec->kind == FieldKind::kText ||
           b.spec->kind == FieldKind::kContent) &&
          w->parentWidget() != nullptr && w->parentWidget() != groups_[gi].box) {
        w = w->parentWidget();
      }
      w->setEnabled(on);
      // A panel's content also needs action 1, as in BlockActionPanel::UpdateContent.
      if (auto* p = qobject_cast<BlockActionPanel*>(b.widget)) p->content()->setEnabled(on && p->Action() == 1);
    }
  }
}

// Returns the first binding of code and word that has a widget. A value of 0 or more picks the
// radio or bit whose value matches; -1 takes any of them.
QWidget* PolicyForm::Control(uint32_t code, int word, int64_t value) const {
  for (const Bound& b : bound_) {
    if (b.spec->code != code || b.spec->word != word || b.widget == nullptr) continue;
    if (value >= 0 && (b.spec->kind == FieldKind::kRadio || b.spec->kind == FieldKind::kBit) &&
        b.spec->value != static_cast<uint32_t>(value)) {
      continue;
    }
    return b.widget;
  }
  return nullptr;
}

QWidget* PolicyForm::ButtonOf(uint32_t text) const {
  for (const auto& [id, w] : button_widgets_) {
    if (id == text) return w;
  }
  return nullptr;
}

// Fixed words go with every read of that code, and their number words are also written by Take.
void PolicyForm::SetFixedWord(uint32_t code, int word, uint32_t value) { fixed_[{code, word}] = value; }

void PolicyForm::OnButton(uint32_t text, std::function<void()> action) { buttons_[text] = std::move(action); }

void PolicyForm::SetTextCheck(uint32_t code, int word, std::function<QString(const QString&)> why) {
  text_checks_[{code, word}] = std::move(why);
}

// ---- PolicyForm: values -----------------------------------------------------

bool PolicyForm::Listed(const Bound& b) const {
  // The table's REG_MULTI_SZ type decides; without a table record, every field kind except text
  // and content counts as a list.
  if (b.table != nullptr) return b.table->type == REG_MULTI_SZ;
  return b.spec->kind != FieldKind::kText && b.spec->kind != FieldKind::kContent;
}

QString PolicyForm::ListSeparator(const Bound& b) const {
  if (b.table != nullptr && b.table->syntax == kListSuffix) return QStringLiteral("|");
  return QStringLiteral(",");
}

// Table records mark the slots of code first. Bindings then add slots the table leaves out; such a
// slot is a list only when it is the binding's main word and Listed says so, while a word2 slot is
// always text.
void PolicyForm::SlotsOf(uint32_t code, bool used[3], bool list[3]) const {
  for (int i = 0; i < 3; ++i) used[i] = list[i] = false;
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.request.code != code || !IsSlot(s.request.word)) continue;
    used[s.request.word - 17] = true;
    list[s.request.word - 17] = s.type == REG_MULTI_SZ;
  }
  for (const Bound& b : bound_) {
    if (b.spec->code != code) continue;
    for (int w : {static_cast<int>(b.spec->word), static_cast<int>(b.spec->word2)}) {
      if (!IsSlot(w) || b.spec->kind == FieldKind::kButton) continue;
      if (!used[w - 17]) list[w - 17] = w == b.spec->word && Listed(b);
      used[w - 17] = true;
    }
  }
}

// Fills the bindings of group that belong to code from the values read. The names of a per-item
// list arrive under their own code and are handled first.
void PolicyForm::Show(int group, uint32_t code, const CodeValues& v) {
  for (Bound& b : bound_) {
    const FieldSpec& f = *b.spec;
    if (b.group == group && f.kind == FieldKind::kItems && f.names_code == code && IsSlot(f.names_word)) {
      // The names of a per-item list; their values come with the item reads.
      const PolicyValueSpec* names = TableValue(f.names_code, f.names_word);
      const QString sep = names != nullptr && names->syntax == kListSuffix ? QStringLiteral("|") : QStringLiteral(",");
      auto* panel = static_cast<ListEditPanel*>(b.widget);
      std::vector<QStringList> rows;
      // The names text is split on the table's separator, with empty parts dropped; a name already
      // shown keeps its value until LoadItems reads it again.
      for (const QString& name : Utf8(v.texts[f.names_word - 17]).split(sep, Qt::SkipEmptyParts)) {
        QString value;
        for (const QStringList& old : panel->Rows()) {
          if (old.value(0) == name) value = old.value(1);
        }
        rows.push_back({name, value});
      }
      panel->SetRows(rows);
      continue;
    }
    if (b.group != group || f.code != code || b.widget == nullptr) continue;
    // Slot fields have no number word; they read 0 here.
    const uint32_t word = IsNumberWord(f.word) ? v.words[f.word - 13] : 0;
    const int slot = IsSlot(f.word) ? f.word - 17 : -1;
    switch (f.kind) {
      case FieldKind::kCheck:
        static_cast<QCheckBox*>(b.widget)->setChecked(word != 0);
        break;
      case FieldKind::kBit:
        static_cast<QCheckBox*>(b.widget)->setChecked((word & f.value) != 0);
        break;
      case FieldKind::kRadio: {
        // A stored value no button stands for selects none of them.
        QAbstractButton* pick = nullptr;
        // With a mask, only the masked bits pick the radio. For example, mask 0x30 and word 0x13
        // give 0x10, which checks the radio whose value is 0x10.
        const uint32_t part = f.mask != 0 ? word & f.mask : word;
        for (const Bound& o : bound_) {
          if (o.radios == b.radios && o.spec->value == part) pick = static_cast<QAbstractButton*>(o.widget);
        }
        // Each radio sets its own check with exclusivity off, so a value that no radio stands for
        // leaves them all unchecked.
        b.radios->setExclusive(false);
        static_cast<QRadioButton*>(b.widget)->setChecked(b.widget == pick);
        b.radios->setExclusive(true);
        break;
      }
      case FieldKind::kNumber:
        // Shows the unsigned word, so 0xFFFFFFFF appears as 4294967295.
        static_cast<QLineEdit*>(b.widget)->setText(QString::number(word));
        break;
      case FieldKind::kText:
        if (slot >= 0) static_cast<QLineEdit*>(b.widget)->setText(Utf8(v.texts[slot]));
        break;
      case FieldKind::kContent:
        if (slot >= 0) static_cast<QPlainTextEdit*>(b.widget)->setPlainText(FromWireText(v.texts[slot]));
        break;
      case FieldKind::kAction: {
        auto* p = static_cast<BlockActionPanel*>(b.widget);
        p->SetAction(word);
        if (IsSlot(f.word2)) p->SetContent(FromWireText(v.texts[f.word2 - 17]));
        break;
      }
      case FieldKind::kList: {
        if (slot < 0) break;
        std::vector<QStringList> rows;
        if (Listed(b)) {
          for (const std::string& e : v.lists[slot]) rows.push_back({Utf8(e)});
        } else {
          // A list stored as a single text is split on its separator; the trailing separator Take
          // writes leaves an empty last part, which is dropped.
          for (const QString& piece : Utf8(v.texts[slot]).split(ListSeparator(b), Qt::SkipEmptyParts)) {
            rows.push_back({piece});
          }
        }
        static_cast<ListEditPanel*>(b.widget)->SetRows(rows);
        break;
      }
      case FieldKind::kKeywords: {
        if (slot < 0) break;
        std::vector<QStringList> rows;
        for (const KeywordRow& k : KeywordRowsOf(v.lists[slot])) {
          rows.push_back({Utf8(k.keyword), Tr(k.method == kMethodRegExp ? 17052 : 17051)});
        }
        static_cast<ListEditPanel*>(b.widget)->SetRows(rows);
        break;
      }
      case FieldKind::kPairs: {
        if (slot < 0) break;
        std::vector<QStringList> rows;
        for (const std::string& e : v.lists[slot]) {
          const QString text = Utf8(e);
          // Splits at the first '|' only; an entry without one fills the first part and leaves the
          // second empty. With value 1 the columns are swapped.
          const qsizetype bar = text.indexOf(QLatin1Char('|'));
          const QString a = bar < 0 ? text : text.left(bar);
          const QString rest = bar < 0 ? QString() : text.mid(bar + 1);
          rows.push_back(f.value == 1 ? QStringList{rest, a} : QStringList{a, rest});
        }
        static_cast<ListEditPanel*>(b.widget)->SetRows(rows);
        break;
      }
      default:
        break;
    }
  }
}

// Brings the offending control into view and warns. The tab switch happens under loading_, so the
// tab handler neither asks nor reloads. Always returns false, so every caller of the form
// "Refuse(...) ? 1 : 0" returns 0.
bool PolicyForm::Refuse(QWidget* focus, const QString& why) {
  if (focus != nullptr) {
    if (tabs_ != nullptr) {
      for (int t = 0; t < tabs_->count(); ++t) {
        if (tabs_->widget(t)->isAncestorOf(focus)) {
          loading_ = true;
          tabs_->setCurrentIndex(t);
          shown_tab_ = t;
          loading_ = false;
        }
      }
    }
    focus->setFocus();
  }
  Warn(this, why);
  return false;
}

// Writes the controls of group for code into *v, which starts from the last values read. Returns
// 1, or 0 after a refusal whose message has already been shown.
int PolicyForm::Take(int group, uint32_t code, CodeValues* v) {
  for (const auto& [key, value] : fixed_) {
    // Fixed number words are set first; a binding on the same word written later overrides them.
    if (key.first == code && IsNumberWord(key.second)) v->words[key.second - 13] = value;
  }
  for (const Bound& b : bound_) {
    const FieldSpec& f = *b.spec;
    if (b.group == group && f.kind == FieldKind::kItems && f.names_code == code && IsSlot(f.names_word)) {
      const PolicyValueSpec* names = TableValue(f.names_code, f.names_word);
      const std::string sep = names != nullptr && names->syntax == kListSuffix ? "|" : ",";
      std::string joined;
      for (const QStringList& row : static_cast<ListEditPanel*>(b.widget)->Rows()) {
        // Each name is followed by the separator, so names a and b become "a,b,".
        joined += row.value(0).toStdString() + sep;
      }
      if (names != nullptr && names->max_chars != 0) {
        for (const QStringList& row : static_cast<ListEditPanel*>(b.widget)->Rows()) {
          if (static_cast<uint32_t>(row.value(0).toUtf8().size()) > names->max_chars) {
            return Refuse(b.widget, TrFormat(kTextTooLong, {QString::number(names->max_chars)})) ? 1 : 0;
          }
        }
      }
      v->texts[f.names_word - 17] = joined;
      continue;
    }
    if (b.group != group || f.code != code || b.widget == nullptr) continue;
    uint32_t* word = IsNumberWord(f.word) ? &v->words[f.word - 13] : nullptr;
    const int slot = IsSlot(f.word) ? f.word - 17 : -1;
    const uint32_t text_limit = b.table != nullptr ? b.table->max_chars : 0;
    switch (f.kind) {
      case FieldKind::kCheck:
        if (word != nullptr) *word = static_cast<QCheckBox*>(b.widget)->isChecked() ? f.value : 0;
        break;
      case FieldKind::kBit:
        if (word != nullptr) {
          *word &= ~f.value;
          if (static_cast<QCheckBox*>(b.widget)->isChecked()) *word |= f.value;
        }
        break;
      case FieldKind::kRadio:
        if (word == nullptr) break;
        // An unchecked radio leaves the word alone, so only the checked radio of the group sets
        // the masked bits. For example, mask 0x30, value 0x20 and word 0x13 give 0x23.
        if (f.mask != 0) {
          // Bits of options that do not apply now are written as 0.
          if (!WhenHolds(b)) {
            *word &= ~f.mask;
          } else if (static_cast<QRadioButton*>(b.widget)->isChecked()) {
            *word = (*word & ~f.mask) | f.value;
          }
        } else if (static_cast<QRadioButton*>(b.widget)->isChecked()) {
          *word = f.value;
        }
        break;
      case FieldKind::kNumber: {
        if (word == nullptr) break;
        int64_t lo = f.lo;
        int64_t hi = f.hi;
        // A lo above hi means the page gives no range. The table's span is used next, then the
        // smallest and largest members of its set, and otherwise 0 to kOpenNumberHigh.
        if (lo > hi && b.table != nullptr && b.table->range == kRangeSpan) {
          lo = b.table->lo;
          hi = b.table->hi;
        } else if (lo > hi && b.table != nullptr && b.table->range == kRangeSet && b.table->set_count > 0) {
          lo = *std::min_element(b.table->set, b.table->set + b.table->set_count);
          hi = *std::max_element(b.table->set, b.table->set + b.table->set_count);
        } else if (lo > hi) {
          lo = 0;
          hi = kOpenNumberHigh;
        }
        auto* e = static_cast<QLineEdit*>(b.widget);
        bool ok = false;
        const qlonglong n = e->text().trimmed().toLongLong(&ok);
        if (!ok || n < lo || n > hi) {
          return Refuse(e, TrFormat(kTextBadNumber, {QString::number(lo), QString::number(hi)})) ? 1 : 0;
        }
        *word = static_cast<uint32_t>(n);
        break;
      }
      case FieldKind::kText:
      case FieldKind::kContent: {
        if (slot < 0) break;
        const QString text = f.kind == FieldKind::kText ? static_cast<QLineEdit*>(b.widget)->text()
                                                        : static_cast<QPlainTextEdit*>(b.widget)->toPlainText();
        const std::string bytes = f.kind == FieldKind::kText ? text.toStdString() : ToWireText(text);
        // A one-line text has only the table's limit; `value` is a content's byte limit.
        const uint32_t limit = text_limit != 0 ? text_limit : f.kind == FieldKind::kContent ? f.value : 0;
        if (limit != 0 && bytes.size() > limit) {
          return Refuse(b.widget, TrFormat(kTextTooLong, {QString::number(limit)})) ? 1 : 0;
        }
        // Registered text checks run only while the control is enabled.
        if (auto check = text_checks_.find({f.code, f.word}); check != text_checks_.end() && b.widget->isEnabled()) {
          if (const QString why = check->second(text); !why.isEmpty()) return Refuse(b.widget, why) ? 1 : 0;
        }
        v->texts[slot] = bytes;
        break;
      }
      case FieldKind::kAction: {
        auto* p = static_cast<BlockActionPanel*>(b.widget);
        // With no action chosen (-1), the word keeps the value it had.
        if (word != nullptr && p->Action() >= 0) *word = static_cast<uint32_t>(p->Action());
        if (IsSlot(f.word2)) {
          const PolicyValueSpec* page = TableValue(f.code, f.word2);
          const uint32_t limit = page != nullptr && page->max_chars != 0 ? page->max_chars : kBlockPageBytes;
          const std::string bytes = ToWireText(p->Content());
          if (bytes.size() > limit) return Refuse(p->content(), TrFormat(kTextTooLong, {QString::number(limit)})) ? 1 : 0;
          v->texts[f.word2 - 17] = bytes;
        }
        break;
      }
      case FieldKind::kList:
      case FieldKind::kPairs: {
        if (slot < 0) break;
        std::vector<std::string> entries;
        for (const QStringList& r : static_cast<ListEditPanel*>(b.widget)->Rows()) {
          if (f.kind == FieldKind::kList) {
            entries.push_back(r.value(0).toStdString());
          } else {
            // Pairs go back to wire order, "first|second", undoing the column swap Show applies
            // when value is 1.
            const QStringList parts = f.value == 1 ? QStringList{r.value(1), r.value(0)} : r;
            entries.push_back((parts.value(0) + QLatin1Char('|') + parts.value(1)).toStdString());
          }
        }
        if (Listed(b)) {
          v->lists[slot] = entries;
        } else {
          std::string joined;
          const std::string sep = ListSeparator(b).toStdString();
          for (const std::string& e : entries) joined += e + sep;
          v->texts[slot] = joined;
        }
        break;
      }
      case FieldKind::kKeywords: {
        // Keyword rows are checked again because rows read from the server never passed the
        // panel's check.
        if (slot < 0) break;
        std::vector<KeywordRow> rows;
        for (const QStringList& r : static_cast<ListEditPanel*>(b.widget)->Rows()) {
          KeywordRow k{r.value(0).toStdString(), r.value(1) == Tr(17052) ? kMethodRegExp : kMethodPlain};
          const QString why = KeywordRefusal(k);
          if (!why.isEmpty()) return Refuse(b.widget, why) ? 1 : 0;
          rows.push_back(k);
        }
        v->lists[slot] = KeywordEntriesOf(rows);
        break;
      }
      default:
        break;
    }
  }
  return 1;
}

// Sends a get request for code, with the scope and item when they are not empty, the fixed words
// and the kind of each slot in use. Returns 1, or 0 on failure, in which case *out may hold
// nothing useful.
int PolicyForm::Read(uint32_t code, CodeValues* out, const std::string& item) {
  if (server_ == nullptr || !server_->session) return 0;
  bool used[3];
  bool list[3];
  SlotsOf(code, used, list);
  ServiceRequest r(code);
  r.SetWord(kWordDirection, kDirectionGet);
  const std::string scope = scope_.toStdString();
  if (!scope.empty()) r.SetText(kWordScope, scope.c_str());
  if (!item.empty()) r.SetText(kWordItem, item.c_str());
  for (const auto& [key, value] : fixed_) {
    if (key.first == code) r.SetWord(key.second, value);
  }
  for (int i = 0; i < 3; ++i) {
    if (used[i]) r.SetKind(17 + i, list[i] ? kSlotKindList : kSlotKindText);
  }
  if (Call(&r) < 1) {
    ReportError(31610, kReportDebug, nullptr, ("policy page: read of request " + std::to_string(code) + " failed").c_str());
    return 0;
  }
  // All four number words are copied, whether or not the page shows them.
  for (int i = 0; i < 4; ++i) out->words[i] = r.Word(13 + i);
  for (int i = 0; i < 3; ++i) {
    out->texts[i].clear();
    out->lists[i].clear();
    const char* block = r.BlockText(17 + i);
    if (!used[i] || block == nullptr) continue;
    if (list[i]) {
      // A list block is a run of NUL-terminated entries that ends at an empty entry.
      for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) out->lists[i].emplace_back(e);
    } else {
      out->texts[i] = block;
    }
  }
  return 1;
}

// Sends all four number words and every slot in use. Returns the result of Call: below 1 means
// failure.
int PolicyForm::Write(uint32_t code, const CodeValues& v, const std::string& item) {
  if (server_ == nullptr || !server_->session) return 0;
  bool used[3];
  bool list[3];
  SlotsOf(code, used, list);
  ServiceRequest r(code);
  r.SetWord(kWordDirection, kDirectionSet);
  const std::string scope = scope_.toStdString();
  if (!scope.empty()) r.SetText(kWordScope, scope.c_str());
  if (!item.empty()) r.SetText(kWordItem, item.c_str());
  for (int i = 0; i < 4; ++i) r.SetWord(13 + i, v.words[i]);
  for (int i = 0; i < 3; ++i) {
    if (!used[i]) continue;
    if (list[i]) {
      // One text whose entries each end with CR LF: the wire form of a list.
      r.SetKind(17 + i, kSlotKindList);
      r.SetBlockText(17 + i, ListWireText(v.lists[i]).c_str());
    } else {
      r.SetKind(17 + i, kSlotKindText);
      r.SetBlockText(17 + i, v.texts[i].c_str());
    }
  }
  return Call(&r);
}

int PolicyForm::Call(ServiceRequest* request) {
  if (server_ == nullptr || !server_->session) return 0;
  if (Observer()) Observer()(*request);
  // The observer sees each request just before it is sent; without a session nothing is sent and
  // nothing is observed.
  return server_->session->Exchange([request](MgmtClient& c) { return c.Call(request); });
}

// Reads every code of group in order, under loading_ so that filling the controls marks nothing
// dirty. A failed read leaves last_ unchanged for that code and makes the result 0, but the other
// codes still load.
int PolicyForm::Load(int group) {
  const Group& g = groups_[static_cast<size_t>(group)];
  int all = 1;
  loading_ = true;
  for (uint32_t code : g.codes) {
    if (const Bound* items = ItemsOf(group, code)) {
      if (LoadItems(group, *items) != 1) all = 0;
      continue;
    }
    CodeValues v;
    if (Read(code, &v) != 1) {
      all = 0;  // a failed read leaves the controls as they were
      continue;
    }
    last_[code] = v;
    Show(group, code, v);
  }
  loading_ = false;
  // The group is marked clean even after a failed read.
  SetDirty(group, false);
  UpdateEnabled();
  return all;
}

int PolicyForm::Apply(int group) {
  const Group& g = groups_[static_cast<size_t>(group)];
  if (server_ == nullptr || !server_->session) return 0;
  // Every value is taken and checked before the first write: a refused
  // number sends nothing. Words and slots of a code that the page shows no
  // control for keep what the server sent at the last read. A per-item code
  // is one write per item.
  std::vector<Pending> writes;
  for (uint32_t code : g.codes) {
    const Bound* items = ItemsOf(group, code);
    CodeValues v;
    if (auto it = last_.find(code); it != last_.end()) {
      v = it->second;
    } else if (items != nullptr) {
      // Without an item name there is nothing to read; the rows carry it all.
    } else if (Read(code, &v) == 1) {
      last_[code] = v;
    } else {
      // Without the server's values the words the page does not show
      // would be overwritten with zeros.
      QString text = Tr(11036);
      // With more than one code, the message gets the number of the code that failed, counted from
      // 1.
      if (g.codes.size() > 1) text += QString::number(writes.size() + 1);
      Warn(this, text);
      return 0;
    }
    if (Take(group, code, &v) != 1) return 0;
    if (items != nullptr) {
      if (TakeItems(*items, v, &writes) != 1) return 0;
    } else {
      writes.push_back({code, v, {}});
    }
  }
  // Writes go in order and stop at the first failure. Earlier writes have already reached the
  // server, and last_ is updated for them.
  for (size_t i = 0; i < writes.size(); ++i) {
    if (Write(writes[i].code, writes[i].values, writes[i].item) < 1) {
      ReportError(31611, kReportDebug, nullptr,
                  ("policy page: write of request " + std::to_string(writes[i].code) + " failed").c_str());
      QString text = Tr(11036);
      if (writes.size() > 1) text += QString::number(i + 1);
      Warn(this, text);
      return 0;
    }
    last_[writes[i].code] = writes[i].values;
  }
  SetDirty(group, false);
  Inform(this, Tr(spec_.groups[static_cast<size_t>(group)].success));
  // The status line offers ApplyConfig so that the change can take effect.
  if (spec_.reload_note) note_row_->setVisible(true);
  return 1;
}

// Returns the item or treatment binding whose code is code in group, or nullptr when that code is
// written as a single request.
const PolicyForm::Bound* PolicyForm::ItemsOf(int group, uint32_t code) const {
  for (const Bound& b : bound_) {
    if (b.group == group && b.spec->code == code &&
        (b.spec->kind == FieldKind::kItems || b.spec->kind == FieldKind::kTreatments)) {
      return &b;
    }
  }
  return nullptr;
}

// Reads each row's item by its name and puts the value into the row. The first successful read
// also supplies the words all items share, which go to Show and last_.
int PolicyForm::LoadItems(int group, const Bound& b) {
  const FieldSpec& f = *b.spec;
  auto* panel = static_cast<ListEditPanel*>(b.widget);
  std::vector<QStringList> rows = panel->Rows();
  int all = 1;
  bool shown = false;
  for (QStringList& row : rows) {
    CodeValues v;
    if (Read(f.code, &v, row.value(0).toStdString()) != 1) {
      all = 0;  // the row keeps what it showed
      continue;
    }
    if (!shown) {
      // The words every item's request carries alike (a switch).
      last_[f.code] = v;
      Show(group, f.code, v);
      shown = true;
    }
    const uint32_t word = IsNumberWord(f.word) ? v.words[f.word - 13] : 0;
    if (f.kind == FieldKind::kItems) {
      // Item values are shown as signed numbers, so a word of 0xFFFFFFFF shows as -1.
      row[1] = QString::number(static_cast<int32_t>(word));
    } else {
      // Word 1 maps to ids[3], word 2 to ids[4], and any other word to ids[2]; only word 2 carries
      // a replacement text.
      row[1] = Tr(word == 1 ? f.ids[3] : word == 2 ? f.ids[4] : f.ids[2]);
      row[2] = word == 2 && IsSlot(f.word2) ? Utf8(v.texts[f.word2 - 17]) : QString();
    }
  }
  panel->SetRows(rows);
  return all;
}

// Returns the message that refuses row, or an empty string when the row is acceptable.
QString PolicyForm::ItemRefusal(const Bound& b, const QStringList& row) const {
  const FieldSpec& f = *b.spec;
  if (f.kind == FieldKind::kItems) {
    // Without a page range (lo above hi), items accept -1 to kOpenNumberHigh.
    const int64_t lo = f.lo <= f.hi ? f.lo : -1;
    const int64_t hi = f.lo <= f.hi ? f.hi : kOpenNumberHigh;
    bool ok = false;
    const qlonglong n = row.value(1).trimmed().toLongLong(&ok);
    if (!ok || n < lo || n > hi) return TrFormat(kTextBadNumber, {QString::number(lo), QString::number(hi)});
    if (f.names_code != 0) {
      const PolicyValueSpec* names = TableValue(f.names_code, f.names_word);
      if (names != nullptr && names->max_chars != 0 &&
          static_cast<uint32_t>(row.value(0).toUtf8().size()) > names->max_chars) {
        return TrFormat(kTextTooLong, {QString::number(names->max_chars)});
      }
    }
    return {};
  }
  // A replacement text: the limit of the header's value in the table.
  const PolicyValueSpec* header = nullptr;
  // The limit comes from the table's item record whose name exactly matches the row's first
  // column; when several match, the last one counts.
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.request.code == f.code && s.request.form == policy::kFormItem &&
        QString::fromUtf8(s.name.data(), static_cast<qsizetype>(s.name.size())) == row.value(0)) {
      header = &s;
    }
  }
  const uint32_t limit = header != nullptr ? header->max_chars : 0;
  // The replacement text is measured only when the row's choice is the one at ids[4].
  if (row.value(1) == Tr(f.ids[4]) && limit != 0 && static_cast<uint32_t>(row.value(2).toUtf8().size()) > limit) {
    return TrFormat(kTextTooLong, {QString::number(limit)});
  }
  return {};
}

// Turns each row into one pending write carrying a copy of base and the row's name as the item.
// Returns 1, or 0 after refusing a row, which is selected first.
int PolicyForm::TakeItems(const Bound& b, const CodeValues& base, std::vector<Pending>* out) {
  const FieldSpec& f = *b.spec;
  auto* panel = static_cast<ListEditPanel*>(b.widget);
  const std::vector<QStringList> rows = panel->Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const QStringList& row = rows[i];
    const QString why = ItemRefusal(b, row);
    if (!why.isEmpty()) {
      panel->Select(static_cast<int>(i));
      return Refuse(panel, why) ? 1 : 0;
    }
    Pending p{f.code, base, row.value(0).toStdString()};
    // When the field's word is not a number word, the row adds no write.
    if (!IsNumberWord(f.word)) continue;
    uint32_t& word = p.values.words[f.word - 13];
    if (f.kind == FieldKind::kItems) {
      word = static_cast<uint32_t>(row.value(1).trimmed().toLongLong());
    } else {
      // Inverse of the mapping in LoadItems: ids[3] gives 1, ids[4] gives 2, and anything else
      // gives 0. The text is sent only for 2.
      word = row.value(1) == Tr(f.ids[3]) ? 1 : row.value(1) == Tr(f.ids[4]) ? 2 : 0;
      if (IsSlot(f.word2)) p.values.texts[f.word2 - 17] = word == 2 ? row.value(2).toStdString() : std::string();
    }
    out->push_back(std::move(p));
  }
  return 1;
}

// Starts from the word last read and applies every control of code and word in bound_ order, so
// the edits not yet applied count. Unlike Holds, kBit bindings take part.
uint32_t PolicyForm::CurrentWord(uint32_t code, int word) const {
  uint32_t w = 0;
  if (auto it = last_.find(code); it != last_.end() && IsNumberWord(word)) w = it->second.words[word - 13];
  for (const Bound& b : bound_) {
    const FieldSpec& f = *b.spec;
    if (f.code != code || f.word != word || b.widget == nullptr) continue;
    switch (f.kind) {
      case FieldKind::kRadio:
        if (static_cast<QRadioButton*>(b.widget)->isChecked()) w = f.mask != 0 ? (w & ~f.mask) | f.value : f.value;
        break;
      case FieldKind::kCheck:
        w = static_cast<QCheckBox*>(b.widget)->isChecked() ? f.value : 0;
        break;
      case FieldKind::kBit:
        w = static_cast<QCheckBox*>(b.widget)->isChecked() ? w | f.value : w & ~f.value;
        break;
      case FieldKind::kNumber:
        w = static_cast<uint32_t>(static_cast<QLineEdit*>(b.widget)->text().trimmed().toLongLong());
        break;
      case FieldKind::kAction:
        if (static_cast<BlockActionPanel*>(b.widget)->Action() >= 0) {
          w = static_cast<uint32_t>(static_cast<BlockActionPanel*>(b.widget)->Action());
        }
        break;
      default:
        break;
    }
  }
  return w;
}

bool PolicyForm::WhenHolds(const Bound& b) const {
  const FieldSpec& f = *b.spec;
  if (f.when_code == 0) return true;
  // With a mask, the masked bits of the current word must equal when_value; without one, Holds
  // decides.
  if (f.when_mask != 0) return (CurrentWord(f.when_code, f.when_word) & f.when_mask) == f.when_value;
  return Holds(f.when_code, f.when_word, f.when_value);
}

int PolicyForm::ApplyConfig() {
  if (server_ == nullptr || !server_->session) return 0;
  ServiceRequest r(kReqApplyConfig);
  r.SetWord(kWordDirection, kDirectionSet);
  const std::string scope = scope_.toStdString();
  // Unlike Read and Write, the scope is set even when it is empty.
  r.SetText(kWordScope, scope.c_str());
  r.SetWord(13, 0);
  if (Call(&r) >= 1) {
    note_row_->setVisible(false);
    Inform(this, Tr(12045));
    return 1;
  }
  ReportError(31612, kReportDebug, nullptr, "policy page: Apply Config (3201) failed");
  Warn(this, Tr(11036));
  return 0;
}

// Without tabs every group loads; with tabs only the groups whose tab is the current one load.
void PolicyForm::Activate() {
  for (int g = 0; g < GroupCount(); ++g) {
    if (tabs_ == nullptr || TabOf(g) == tabs_->currentIndex()) Load(g);
  }
}

}  // namespace nb::client
