// The policy page framework: a page is a table of groups, each group a table
// of fields, each field naming the control that shows it and the request code
// and word (13-16) or buffer slot (17-19) that carries it. One PolicyForm
// builds any such page, reads it (each group's codes in order), writes it
// (the group's codes in the same order, stopping at the first failure) and
// keeps the apply buttons enabled only while their group has unsaved changes.
// Ranges, text limits and list syntax come from the server's policy table
// (policy/policy_table.h) through the code and word, so they are named once.
// docs/client.md describes how to write a page's table.
#pragma once

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "client/pages.h"
#include "netmodule/service_request.h"
#include "policy/policy_table.h"

class QButtonGroup;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

namespace nb::client {

struct ServerEntry;

// ---- the shared panels ------------------------------------------------------

// "Treatment On Denyed Requests": three actions (0, 1, 2), a content edit
// enabled only for action 1 and the hint with its byte limit.
class BlockActionPanel : public QGroupBox {
  Q_OBJECT

 public:
  // `ids`: the title, the three action texts and the hint (with one %d).
  BlockActionPanel(QWidget* parent, const uint32_t (&ids)[5], int hint_bytes);
  void SetAction(uint32_t action);  // another value selects none
  // The chosen action, or -1 when none is chosen.
  int Action() const;
  void SetContent(const QString& text);
  QString Content() const;
  QRadioButton* radio(int action) const { return radios_[action]; }
  QPlainTextEdit* content() const { return content_; }
  QLabel* hint() const { return hint_; }

 signals:
  void changed();

 private:
  void UpdateContent();
  QButtonGroup* group_ = nullptr;
  QRadioButton* radios_[3] = {};
  QPlainTextEdit* content_ = nullptr;
  QLabel* hint_ = nullptr;
};

// A list with Add / Modify / Delete. Without columns it is a plain list box
// of texts; with columns a list view whose rows have one text per column. A
// column with choices is edited as a choice among them.
class ListEditPanel : public QWidget {
  Q_OBJECT

 public:
  struct Column {
    QString title;
    QStringList choices;  // empty: a text field
    bool fixed = false;   // shown in the dialog, not edited (a row's name)
  };
  ListEditPanel(QWidget* parent, const QString& caption, std::vector<Column> columns);

  void SetRows(const std::vector<QStringList>& rows);
  std::vector<QStringList> Rows() const;
  int RowCount() const;
  void Select(int row);
  int Selected() const;  // -1 = none

  // The buttons' actions (the dialogs are CInputDlg).
  void Add();
  void Modify();
  void Delete();
  // What the dialogs end in: 1 when the row was taken; 0 after the refusal
  // was shown (an equal row exists, or `check` refused it).
  int AddRow(const QStringList& row);
  int ModifyRow(int index, const QStringList& row);
  // Rows that the program names (the headers of a per-header list): only
  // Modify is offered.
  void SetFixedRows(bool fixed);

  // Checks a new or changed row before it is taken; returns false after
  // showing why (set by the form: keyword expressions, lengths, counts).
  std::function<bool(const QStringList& row, bool adding)> check;

  QListWidget* list_box() const { return list_box_; }
  QTreeWidget* list_view() const { return list_view_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* modify_button() const { return modify_; }
  QPushButton* delete_button() const { return delete_; }
  const QString& caption() const { return caption_; }

 signals:
  void changed();

 private:
  bool Duplicate(const QStringList& row, int except) const;
  bool Ask(const QString& title, QStringList* row);
  void SetRow(int index, const QStringList& row);

  QString caption_;
  std::vector<Column> columns_;
  QListWidget* list_box_ = nullptr;
  QTreeWidget* list_view_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* modify_ = nullptr;
  QPushButton* delete_ = nullptr;
};

// Keyword lists: an entry "RegExp|<pattern>" is an expression; the list view
// shows the pattern with the method 17052, other entries with 17051.
inline constexpr int kMethodPlain = 0;
inline constexpr int kMethodRegExp = 1;
struct KeywordRow {
  std::string keyword;
  int method = kMethodPlain;
};
std::vector<KeywordRow> KeywordRowsOf(const std::vector<std::string>& entries);
std::vector<std::string> KeywordEntriesOf(const std::vector<KeywordRow>& rows);
// A list as it travels (kind -2): every entry followed by CR LF.
std::string ListWireText(const std::vector<std::string>& entries);
// Why a keyword entry cannot be stored ("" when it can): an expression that
// does not compile (with the engine's message) or a keyword too long.
QString KeywordRefusal(const KeywordRow& row);

// ---- the page table ---------------------------------------------------------

enum class FieldKind : uint8_t {
  kCheck,    // check box: `value` when set, 0 when not
  kRadio,    // radio button: `value` when chosen (one group per code+word)
  kBit,      // check box: bit `value` of the word
  kNumber,   // number edit, validated before anything is sent
  kText,     // one-line text (slot)
  kContent,  // multi-line text (slot); `value` = the byte limit its hint names
  kAction,   // BlockActionPanel: action in `word`, content in `word2`
  kList,     // plain ListEditPanel (slot); joined as the table's list syntax says
  kKeywords, // keyword ListEditPanel (slot, kind -2)
  kPairs,    // two-column ListEditPanel of "a|b" entries; `value` 1 = columns swapped
  kFixed,    // no control: the word carries what the page's context says
  kHint,     // a label; `value` (when not 0) fills its %d
  kButton,   // a push button whose action the page sets (PolicyForm::OnButton)
  kItems,    // one row per item name (word 4), the number in `word` of each item's request
  kTreatments, // one row per response header: kind in `word` (0 keep, 1 delete, 2 replace), text in `word2`
};

// Field flags.
inline constexpr uint8_t kFieldGate = 1;     // this check box enables the rest of its group
inline constexpr uint8_t kFieldBeside = 2;   // placed right of the field before it
inline constexpr uint8_t kFieldIndent = 4;   // indented below the field before it

struct FieldSpec {
  FieldKind kind = FieldKind::kHint;
  uint32_t text = 0;  // caption id (panel title for kAction, list caption for lists)
  uint32_t code = 0;
  uint8_t word = 0;
  uint8_t word2 = 0;  // kAction: the content slot
  uint8_t flags = 0;
  uint32_t value = 1;
  int64_t lo = 0, hi = -1;  // number range; lo > hi: the policy table's
  uint32_t ids[5] = {};     // kAction: title, actions 0-2, hint; lists: column titles
  // Enabled only while the control of (when_code, when_word) holds when_value.
  uint32_t when_code = 0;
  uint8_t when_word = 0;
  uint32_t when_value = 0;
  // Compare only these bits of the word for When (0: the control's value).
  uint32_t when_mask = 0;
  // kRadio: the bits of the word its group owns (0 = the whole word); a
  // group whose When does not hold writes those bits as 0.
  uint32_t mask = 0;
  // Lists: at most this many entries (0 = the policy table's limit).
  uint32_t most = 0;
  // kItems: the item names are the entries of this code's slot (0 = the
  // names the policy table binds to the field's code).
  uint32_t names_code = 0;
  uint8_t names_word = 0;
  uint32_t extra = 0;  // kTreatments: the replacement text column's title

  constexpr FieldSpec At(uint32_t c, uint8_t w) const {
    FieldSpec f = *this;
    f.code = c;
    f.word = w;
    return f;
  }
  constexpr FieldSpec Range(int64_t l, int64_t h) const {
    FieldSpec f = *this;
    f.lo = l;
    f.hi = h;
    return f;
  }
  constexpr FieldSpec Flags(uint8_t fl) const {
    FieldSpec f = *this;
    f.flags = static_cast<uint8_t>(f.flags | fl);
    return f;
  }
  constexpr FieldSpec Gate() const { return Flags(kFieldGate); }
  constexpr FieldSpec Beside() const { return Flags(kFieldBeside); }
  constexpr FieldSpec Indent() const { return Flags(kFieldIndent); }
  constexpr FieldSpec When(uint32_t c, uint8_t w, uint32_t v) const {
    FieldSpec f = *this;
    f.when_code = c;
    f.when_word = w;
    f.when_value = v;
    return f;
  }
  constexpr FieldSpec WhenBits(uint32_t c, uint8_t w, uint32_t m, uint32_t v) const {
    FieldSpec f = When(c, w, v);
    f.when_mask = m;
    return f;
  }
  constexpr FieldSpec Bits(uint32_t m) const {
    FieldSpec f = *this;
    f.mask = m;
    return f;
  }
  constexpr FieldSpec Most(uint32_t n) const {
    FieldSpec f = *this;
    f.most = n;
    return f;
  }
  constexpr FieldSpec NamesFrom(uint32_t c, uint8_t slot) const {
    FieldSpec f = *this;
    f.names_code = c;
    f.names_word = slot;
    return f;
  }
  constexpr FieldSpec Value(uint32_t v) const {
    FieldSpec f = *this;
    f.value = v;
    return f;
  }
  constexpr FieldSpec Columns(uint32_t a, uint32_t b) const {
    FieldSpec f = *this;
    f.ids[0] = a;
    f.ids[1] = b;
    return f;
  }
  constexpr FieldSpec Texts(uint32_t title, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t hint) const {
    FieldSpec f = *this;
    f.ids[0] = title;
    f.ids[1] = a0;
    f.ids[2] = a1;
    f.ids[3] = a2;
    f.ids[4] = hint;
    return f;
  }
};

// The builders a page table is written with.
constexpr FieldSpec Check(uint32_t text) { return FieldSpec{FieldKind::kCheck, text}; }
constexpr FieldSpec Radio(uint32_t text, uint32_t value) { return FieldSpec{FieldKind::kRadio, text}.Value(value); }
constexpr FieldSpec Bit(uint32_t text, uint32_t bit) { return FieldSpec{FieldKind::kBit, text}.Value(bit); }
constexpr FieldSpec Number(uint32_t label) { return FieldSpec{FieldKind::kNumber, label}; }
constexpr FieldSpec Text(uint32_t label) { return FieldSpec{FieldKind::kText, label}.Value(0); }
// A multi-line text; `hint` (when not 0) is shown below it with `bytes` in its %d.
constexpr FieldSpec Content(uint32_t label, uint32_t hint = 0, uint32_t bytes = 0) {
  FieldSpec f = FieldSpec{FieldKind::kContent, label}.Value(bytes);
  f.ids[4] = hint;
  return f;
}
// The usual block action: title 21001, actions 21002-21004, hint 21010;
// action in word 14, content in slot 17.
constexpr FieldSpec Action(uint32_t code) {
  FieldSpec f = FieldSpec{FieldKind::kAction, 21001}.At(code, 14).Texts(21001, 21002, 21003, 21004, 21010);
  f.word2 = 17;
  return f;
}
constexpr FieldSpec List(uint32_t caption) { return FieldSpec{FieldKind::kList, caption}; }
constexpr FieldSpec Keywords(uint32_t caption) {
  return FieldSpec{FieldKind::kKeywords, caption}.Columns(17012, 17013);
}
constexpr FieldSpec Pairs(uint32_t caption, uint32_t col_a, uint32_t col_b, bool swapped) {
  return FieldSpec{FieldKind::kPairs, caption}.Columns(col_a, col_b).Value(swapped ? 1 : 0);
}
constexpr FieldSpec Fixed() { return FieldSpec{FieldKind::kFixed, 0}; }
constexpr FieldSpec Hint(uint32_t text, uint32_t arg = 0) { return FieldSpec{FieldKind::kHint, text}.Value(arg); }
constexpr FieldSpec Button(uint32_t text) { return FieldSpec{FieldKind::kButton, text}; }
// Per-item numbers (word 4 names the item): columns `name` and `value`; a
// value of -1 travels as 0xFFFFFFFF. The range is .Range(lo, hi), else -1
// to 2^31-1.
constexpr FieldSpec Items(uint32_t caption, uint32_t name, uint32_t value) {
  return FieldSpec{FieldKind::kItems, caption}.Columns(name, value);
}
// Per-header treatments: columns `name`, `treatment` (choices keep, remove,
// replace) and `text`; kind in word 14, replacement in slot 17.
constexpr FieldSpec Treatments(uint32_t caption, uint32_t name, uint32_t treatment, uint32_t keep,
                               uint32_t remove, uint32_t replace, uint32_t text) {
  FieldSpec f = FieldSpec{FieldKind::kTreatments, caption}.Texts(name, treatment, keep, remove, replace);
  f.extra = text;
  f.word2 = 17;
  return f;
}

struct GroupSpec {
  uint32_t tab = 0;    // inner tab caption id; 0 = the page has no inner tabs
  uint32_t title = 0;  // group box title id; 0 = no box
  uint32_t apply = 0;  // apply button text id; 0 = no apply button (buttons only)
  std::span<const FieldSpec> fields;
  uint32_t success = 11039;  // message after every write succeeded
};

struct PageSpec {
  uint32_t title = 0;
  std::span<const GroupSpec> groups;
  bool reload_note = true;   // after an apply: the status line with "Apply Config"
  bool title_label = false;  // a title line above the page (pages outside the policy container)
};

// ---- the page ---------------------------------------------------------------

// The values one request code carried at its last read: words 13-16 and the
// slots 17-19 (a text, or a list's entries).
struct CodeValues {
  uint32_t words[4] = {0, 0, 0, 0};
  std::string texts[3];
  std::vector<std::string> lists[3];
};

// Tests see every request a page sends, before it is sent.
using RequestObserver = std::function<void(const netmod::ServiceRequest&)>;
void SetRequestObserver(RequestObserver observer);

class PolicyForm : public Page {
  Q_OBJECT

 public:
  // `server` null: nothing is ever sent (the page only shows).
  PolicyForm(QWidget* parent, const PageSpec& spec, ServerEntry* server, QString scope);

  // Reads the groups of the shown inner tab (all groups without inner tabs).
  void Activate() override;
  bool HasUnsavedChanges() const override;
  bool ConfirmLeave() override;

  // Reads one group's codes in order; 1 when every read succeeded.
  int Load(int group);
  // Writes one group; 1 when every request succeeded (the message shown).
  int Apply(int group);
  // Sends "Apply Config" (3201) for the page's scope.
  int ApplyConfig();
  // Sends one request over the page's server (the observer sees it first);
  // the service's result, 0 without a server.
  int Call(netmod::ServiceRequest* request);

  // A word the page's context supplies (kFixed fields), e.g. the Para URL
  // mode that request 3248 carries in word 15.
  void SetFixedWord(uint32_t code, int word, uint32_t value);
  // The action of a kButton field, by its text id.
  void OnButton(uint32_t text, std::function<void()> action);
  // A check of the kText field at (code, word) when its group is applied
  // (while the field is enabled): a non-empty text refuses the value, and
  // nothing of the group is sent.
  void SetTextCheck(uint32_t code, int word, std::function<QString(const QString&)> why);

  const PageSpec& spec() const { return spec_; }
  const QString& scope() const { return scope_; }
  ServerEntry* server() const { return server_; }
  int GroupCount() const { return static_cast<int>(spec_.groups.size()); }
  bool Dirty(int group) const { return dirty_[static_cast<size_t>(group)]; }
  QPushButton* ApplyButton(int group) const { return groups_[static_cast<size_t>(group)].apply; }
  QWidget* GroupWidget(int group) const { return groups_[static_cast<size_t>(group)].box; }
  QTabWidget* inner_tabs() const { return tabs_; }
  QLabel* reload_note() const { return note_; }
  QPushButton* reload_button() const { return note_button_; }
  // The control of a field: the first whose code and word match (and, for
  // radio buttons and bits, whose value matches when `value` is given).
  QWidget* Control(uint32_t code, int word, int64_t value = -1) const;
  QWidget* ButtonOf(uint32_t text) const;
  // The inner tab index of a group (-1 without inner tabs).
  int TabOf(int group) const;

 private:
  struct Bound {
    const FieldSpec* spec = nullptr;
    const policy::PolicyValueSpec* table = nullptr;  // null: not in the policy table
    int group = 0;
    QWidget* widget = nullptr;
    QButtonGroup* radios = nullptr;
  };
  struct Group {
    QWidget* box = nullptr;
    QPushButton* apply = nullptr;
    std::vector<uint32_t> codes;  // in order of first appearance
  };

  void Build();
  QWidget* MakeControl(Bound& b, QWidget* parent);
  void Connect(Bound& b);
  void MarkDirty(int group);
  void SetDirty(int group, bool dirty);
  void UpdateEnabled();
  bool Holds(uint32_t code, int word, uint32_t value) const;
  // Moves the values of `code` into / out of the group's controls.
  void Show(int group, uint32_t code, const CodeValues& v);
  // 1, or 0 after showing why a control's value cannot be sent.
  int Take(int group, uint32_t code, CodeValues* v);
  // `item` (not empty) goes in word 4: the per-item requests.
  int Read(uint32_t code, CodeValues* out, const std::string& item = {});
  int Write(uint32_t code, const CodeValues& v, const std::string& item = {});
  // The kItems / kTreatments field of a group that carries `code` (null: none).
  const Bound* ItemsOf(int group, uint32_t code) const;
  // Reads every row's item; 1 when every read succeeded.
  int LoadItems(int group, const Bound& b);
  struct Pending {
    uint32_t code;
    CodeValues values;
    std::string item;
  };
  // One write per row, the group's other words from `base`; 0 after a refusal.
  int TakeItems(const Bound& b, const CodeValues& base, std::vector<Pending>* out);
  // Why a row's cells cannot be sent ("" when they can).
  QString ItemRefusal(const Bound& b, const QStringList& row) const;
  // The word as the controls hold it now (masked radios, checks, bits, numbers).
  uint32_t CurrentWord(uint32_t code, int word) const;
  bool WhenHolds(const Bound& b) const;
  // The slots a code carries and whether each is a list (kind -2).
  void SlotsOf(uint32_t code, bool used[3], bool list[3]) const;
  bool Listed(const Bound& b) const;
  QString ListSeparator(const Bound& b) const;
  bool Refuse(QWidget* focus, const QString& why);

  const PageSpec& spec_;
  ServerEntry* server_;
  QString scope_;
  std::vector<Bound> bound_;
  std::vector<Group> groups_;
  std::vector<bool> dirty_;
  std::map<uint32_t, CodeValues> last_;  // the last read of each code
  std::map<std::pair<uint32_t, int>, uint32_t> fixed_;
  std::map<uint32_t, std::function<void()>> buttons_;
  std::map<std::pair<uint32_t, int>, std::function<QString(const QString&)>> text_checks_;
  std::vector<std::pair<uint32_t, QPushButton*>> button_widgets_;
  QTabWidget* tabs_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* note_button_ = nullptr;
  QWidget* note_row_ = nullptr;
  bool loading_ = false;
  int shown_tab_ = -1;
};

}  // namespace nb::client
