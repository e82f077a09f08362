// The policy pages, their dialogs and the product system page against the
// real management service in a temporary machine root, driven through their
// widgets: every group of every page round-trips (one table of cases), and
// the edge cases of the pages' wire formats, failures, list rules and
// questions.
#include <sqlite3.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/input_dlg.h"
#include "client/main_window.h"
#include "client/policy_form.h"
#include "client/policy_pages.h"
#include "client/ui_texts.h"
#include "common/registry.h"
#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"
#include "tests/client/service_fixture.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kFactoryAdminPassword;
using netmod::kWordDirection;
using netmod::kWordItem;
using netmod::ServiceRequest;
using policy::kFormItem;
using policy::PolicyTable;
using policy::PolicyValueSpec;
using policy::RequestValues;
using test_fixture::Child;
using test_fixture::StartService;
using test_fixture::StopService;

namespace {

// Registry key of the product's own values. KeyOf builds every product-scope path from it, and
// LoginAddressList reads "LoginIP" straight from it.
constexpr char kProductKey[] = "SOFTWARE\\Nimbrel\\NBWSS3";
// Page ids that take their own paths. Open reaches kSystemPage through the server's root node, not
// the policy container. RoundTrip builds kSupplementDialog as a dialog and accepts it instead of
// pressing Apply. kDynamicWhiteDialog is opened as DynamicWhiteIpDialog and also accepted.
constexpr uint32_t kSystemPage = 10005;
constexpr uint32_t kSupplementDialog = 17070;
constexpr uint32_t kDynamicWhiteDialog = 25000;
// Key of the "Global" policy. RegistryMismatch and IpAccessModeBits join a table spec's subkey to
// it directly, without PolicyKeyPath.
constexpr char kGlobalKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";

// Message boxes answered without showing them; `no_to` are answered No.
struct Messages {
  // Every message text in the order shown, whatever the answer. Tests compare the whole list, so
  // one extra box fails them.
  QStringList seen;
  // Texts answered No. The tests change this set between steps, so one question can be answered No
  // first and Yes later.
  QSet<QString> no_to;
  // Installing the hook replaces any earlier one. A Messages object is meant to live for one test
  // step, and the destructor removes the hook again.
  Messages() {
    SetMessageHook([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
      seen << text;
      // A box offering Yes is answered Yes unless its text is in no_to. Any other box is answered
      // Ok, so warnings and notices never block the test.
      if (buttons & QMessageBox::Yes) return no_to.contains(text) ? QMessageBox::No : QMessageBox::Yes;
      return QMessageBox::Ok;
    });
  }
  // Without the hook, later boxes are shown for real. ComputerControlAsksFirst relies on this,
  // clearing the hook itself while its Messages is still alive.
  ~Messages() { SetMessageHook(nullptr); }
};

// The requests the pages send, in order.
struct Sent {
  // Every request, get or set, in the order sent. The bool is true for a set, read from the
  // direction word.
  std::vector<std::pair<uint32_t, bool>> codes;  // code, set
  // Index i holds block slot 17+i, keyed by request code. Only a set whose slot has text writes
  // here, and a later set of the same code replaces the earlier text.
  std::map<uint32_t, std::string> slot_text[3];  // the last set's slot texts by code
  Sent() {
    // SetRequestObserver holds one observer, so a Sent and a Recorder must not be alive at the
    // same time.
    SetRequestObserver([this](const ServiceRequest& r) {
      const bool set = r.Word(kWordDirection) == static_cast<uint32_t>(kDirectionSet);
      codes.emplace_back(r.Word(0), set);
      for (int i = 0; i < 3; ++i) {
        // A null block text leaves the earlier entry in place, so a slot the last set did not
        // carry still shows the older text.
        if (set && r.BlockText(17 + i) != nullptr) slot_text[i][r.Word(0)] = r.BlockText(17 + i);
      }
    });
  }
  // Clearing the observer stops it from writing into a destroyed object.
  ~Sent() { SetRequestObserver(nullptr); }
  // True when any set of `code` was recorded since `codes` was last cleared. Gets are ignored, so
  // a page that only reads the value still gives false.
  bool SetSent(uint32_t code) const {
    for (const auto& [c, set] : codes) {
      if (c == code && set) return true;
    }
    return false;
  }
};

// ---- the registry side, from the policy table --------------------------------

const PolicyValueSpec* TableValue(uint32_t code, int word) {
  // Linear search for the first spec whose request carries this code and word. Returns nullptr
  // when the table has none, which Mismatch and Change treat as "not in the table" or "nothing to
  // do".
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.request.code == code && s.request.word == word) return &s;
  }
  return nullptr;
}

// Full registry path of a spec. Policy-scope values go through PolicyKeyPath for the "Global"
// policy, giving an empty string when that fails. Product-scope values hang under kProductKey,
// plus "\\" and the spec's subkey when it has one.
std::string KeyOf(const PolicyValueSpec& s) {
  std::string key;
  if (s.scope == policy::kScopePolicy) {
    if (policy::PolicyKeyPath("Global", s.key, &key) != 1) return {};
    return key;
  }
  key = kProductKey;
  if (!s.key.empty()) key += "\\" + std::string(s.key);
  return key;
}

// Path and value name together, used only in failure messages.
std::string Where(const PolicyValueSpec& s) { return KeyOf(s) + "\\" + std::string(s.name); }

// Raw bytes of the stored value, cut to v.size. An unreadable or absent value gives an empty
// vector, which DwordOf reads as 0 and TextOf as "".
std::vector<uint8_t> Stored(const PolicyValueSpec& s) {
  RegValue v;
  if (RegReadValue(KeyOf(s), std::string(s.name), &v) != 1) return {};
  return std::vector<uint8_t>(v.data.begin(), v.data.begin() + static_cast<long>(v.size));
}

// First four bytes in host order. Anything shorter, including a missing value, counts as 0.
uint32_t DwordOf(const std::vector<uint8_t>& b) {
  uint32_t d = 0;
  if (b.size() >= 4) std::memcpy(&d, b.data(), 4);
  return d;
}

// Non-binary text ends at its first NUL, which drops the terminator and anything after it. For
// example, bytes "ab\0" give "ab". Binary values keep every byte.
std::string TextOf(const PolicyValueSpec& s, const std::vector<uint8_t>& b) {
  std::string t(b.begin(), b.end());
  if (s.type != REG_BINARY) t = t.c_str();
  return t;
}

// Splits a multi-string into its entries, stopping at the empty entry that ends the list or at the
// buffer's end. For example, "a\0b\0\0" gives {"a", "b"}.
std::vector<std::string> EntriesOf(const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < b.size() && b[pos] != 0;) {
    const std::string e(reinterpret_cast<const char*>(b.data() + pos));
    out.push_back(e);
    pos += e.size() + 1;
  }
  return out;
}

// Host-order little buffer for a DWORD. Expected values are compared byte for byte with Stored, so
// the order must match DwordOf's.
std::vector<uint8_t> DwordBytes(uint32_t d) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &d, 4);
  return b;
}

// What the service stores for a text. Non-binary values get a terminating NUL. Binary values get
// one only when their request form is kFormPageZ; otherwise the raw bytes stand alone.
std::vector<uint8_t> TextBytes(const PolicyValueSpec& s, const std::string& t) {
  std::vector<uint8_t> b(t.begin(), t.end());
  if (s.type != REG_BINARY || s.request.form == policy::kFormPageZ) b.push_back(0);
  return b;
}

// Each entry followed by a NUL, then one more NUL to end the list. An empty list becomes a single
// NUL byte.
std::vector<uint8_t> ListBytes(const std::vector<std::string>& entries) {
  std::vector<uint8_t> b;
  for (const std::string& e : entries) {
    b.insert(b.end(), e.begin(), e.end());
    b.push_back(0);
  }
  b.push_back(0);
  return b;
}

// Plain-text editors show LF where the wire and registry carry CR LF, so block content is compared
// in this form.
QString Shown(const std::string& wire) { return QString::fromStdString(wire).replace("\r\n", "\n"); }

// The rows a list panel must show for the stored bytes. Multi-strings give one entry per string.
// Other types are split on '|' for suffix lists and ',' otherwise, with empty pieces dropped, so
// "a,b," gives two rows.
std::vector<QStringList> RowsOf(const PolicyValueSpec& s, const FieldSpec& f, const std::vector<uint8_t>& b) {
  std::vector<QStringList> rows;
  std::vector<std::string> entries;
  if (s.type == REG_MULTI_SZ) {
    entries = EntriesOf(b);
  } else {
    const char sep = s.syntax == policy::kListSuffix ? '|' : ',';
    for (const QString& piece : QString::fromStdString(TextOf(s, b)).split(QLatin1Char(sep), Qt::SkipEmptyParts)) {
      entries.push_back(piece.toStdString());
    }
  }
  for (const std::string& e : entries) {
    const QString text = QString::fromStdString(e);
    // A "RegExp|" prefix becomes the Tr(17052) method cell with the prefix removed; any other
    // keyword gets Tr(17051).
    if (f.kind == FieldKind::kKeywords) {
      const bool expr = text.startsWith("RegExp|");
      rows.push_back({expr ? text.mid(7) : text, Tr(expr ? 17052 : 17051)});
    } else if (f.kind == FieldKind::kPairs) {
      // A pair is split at its first '|'. When f.value is 1, the part after the bar is the first
      // cell, so "20|/api/" shows as {"/api/", "20"}.
      const QString a = text.section('|', 0, 0);
      const QString rest = text.section('|', 1);
      rows.push_back(f.value == 1 ? QStringList{rest, a} : QStringList{a, rest});
    } else {
      rows.push_back({text});
    }
  }
  return rows;
}

// Radio and bit fields share a code and word with their siblings, so their value selects the
// control. Every other kind asks with -1.
QWidget* ControlOf(PolicyForm* form, const FieldSpec& f) {
  const bool valued = f.kind == FieldKind::kRadio || f.kind == FieldKind::kBit;
  return form->Control(f.code, f.word, valued ? static_cast<int64_t>(f.value) : -1);
}

// Hints, buttons and fixed texts hold nothing from the registry. The compare, change and clear
// loops skip them.
bool HasValue(const FieldSpec& f) {
  return f.kind != FieldKind::kHint && f.kind != FieldKind::kButton && f.kind != FieldKind::kFixed;
}

// "" when the field's control shows what the registry holds.
QString Mismatch(PolicyForm* form, const FieldSpec& f) {
  // A field with no table spec is reported rather than skipped, so a page field missing from the
  // table fails the round trip.
  const PolicyValueSpec* s = TableValue(f.code, f.word);
  if (s == nullptr) return QStringLiteral("%1/%2 is not in the policy table").arg(f.code).arg(f.word);
  const std::vector<uint8_t> b = Stored(*s);
  QWidget* w = ControlOf(form, f);
  const QString at = QString::fromStdString(Where(*s));
  if (w == nullptr) return at + ": no control";
  // Decoded once for all the numeric kinds below. A missing value is 0, so an unchecked box
  // matches a missing DWORD.
  const uint32_t d = DwordOf(b);
  switch (f.kind) {
    case FieldKind::kCheck:
      return static_cast<QCheckBox*>(w)->isChecked() == (d != 0) ? QString() : at + ": check box";
    case FieldKind::kBit:
      // A bit box is checked exactly when its mask shares a set bit with the stored word.
      return static_cast<QCheckBox*>(w)->isChecked() == ((d & f.value) != 0) ? QString() : at + ": bit";
    case FieldKind::kRadio:
      // A radio is checked exactly when the stored word equals its own value, so a stored value
      // matching no radio leaves all of them unchecked.
      return static_cast<QRadioButton*>(w)->isChecked() == (d == f.value) ? QString() : at + ": radio";
    case FieldKind::kNumber:
      // The number must appear as the decimal of the unsigned DWORD. On a mismatch the shown text
      // goes into the message.
      return static_cast<QLineEdit*>(w)->text() == QString::number(d) ? QString()
                                                                      : at + ": " + static_cast<QLineEdit*>(w)->text();
    case FieldKind::kText:
      return static_cast<QLineEdit*>(w)->text() == QString::fromStdString(TextOf(*s, b)) ? QString() : at + ": text";
    case FieldKind::kContent:
      return static_cast<QPlainTextEdit*>(w)->toPlainText() == Shown(TextOf(*s, b)) ? QString() : at + ": content";
    case FieldKind::kAction: {
      auto* p = static_cast<BlockActionPanel*>(w);
      // A stored 0, 1 or 2 must select that action radio; any larger value must leave none
      // selected. The content shown beside the actions lives in the value the field's word2 names.
      if (p->Action() != (d < 3 ? static_cast<int>(d) : -1)) return at + ": action";
      const PolicyValueSpec* page = TableValue(f.code, f.word2);
      if (page == nullptr || p->Content() != Shown(TextOf(*page, Stored(*page)))) return at + ": block content";
      return {};
    }
    case FieldKind::kList:
    case FieldKind::kKeywords:
    case FieldKind::kPairs:
      // Lists compare the whole row vector, in order and cell by cell, against RowsOf.
      return static_cast<ListEditPanel*>(w)->Rows() == RowsOf(*s, f, b) ? QString() : at + ": list rows";
    default:
      return {};
  }
}

// Changes the field's control to a value other than the stored one and
// records what the registry must then hold.
using Expected = std::map<const PolicyValueSpec*, std::vector<uint8_t>>;
// Moves one control away from its value and records the bytes the registry must then hold. The
// starting point is an earlier change already recorded for the same spec, or else the stored
// bytes. That is how several bits of one word add up: with a stored 0 and bits 1 and 4, the record
// goes 1 and then 5.
void Change(PolicyForm* form, const FieldSpec& f, Expected* expected, std::set<std::pair<uint32_t, int>>* radios) {
  const PolicyValueSpec* s = TableValue(f.code, f.word);
  QWidget* w = ControlOf(form, f);
  if (s == nullptr || w == nullptr) return;
  const std::vector<uint8_t> before = expected->count(s) != 0 ? (*expected)[s] : Stored(*s);
  const uint32_t d = DwordOf(before);
  switch (f.kind) {
    case FieldKind::kCheck: {
      auto* c = static_cast<QCheckBox*>(w);
      // The box is turned on when the stored word is 0, writing the field's value; otherwise it is
      // turned off, writing 0.
      c->setChecked(d == 0);
      (*expected)[s] = DwordBytes(d == 0 ? f.value : 0);
      break;
    }
    case FieldKind::kBit:
      static_cast<QCheckBox*>(w)->setChecked((d & f.value) == 0);
      (*expected)[s] = DwordBytes(d ^ f.value);
      break;
    case FieldKind::kRadio: {
      // One radio per code and word is chosen: the first whose value differs from the current one.
      // A radio equal to the current value frees the slot again. With a stored 0 and radios 0, 3
      // and 4, radio 0 is passed over, 3 is chosen, and 4 is skipped.
      if (!radios->insert({f.code, f.word}).second || f.value == d) {
        if (f.value == d) radios->erase({f.code, f.word});
        break;
      }
      // A control the change of another one disabled still takes its value.
      static_cast<QRadioButton*>(w)->setChecked(true);
      (*expected)[s] = DwordBytes(f.value);
      break;
    }
    case FieldKind::kNumber:
      // The new number is the stored one plus 7, so it always differs from the stored value.
      static_cast<QLineEdit*>(w)->setText(QString::number(d + 7));
      (*expected)[s] = DwordBytes(d + 7);
      break;
    case FieldKind::kText:
      static_cast<QLineEdit*>(w)->setText(QStringLiteral("127.0.0.9"));
      (*expected)[s] = TextBytes(*s, "127.0.0.9");
      break;
    case FieldKind::kContent:
      static_cast<QPlainTextEdit*>(w)->setPlainText(QStringLiteral("line one\nline two"));
      (*expected)[s] = TextBytes(*s, "line one\r\nline two");
      break;
    case FieldKind::kAction: {
      auto* p = static_cast<BlockActionPanel*>(w);
      // A stored 1 becomes 2 and anything else becomes 1, so the action always changes and always
      // lands on a valid radio.
      const uint32_t action = d == 1 ? 2 : 1;
      p->radio(static_cast<int>(action))->setChecked(true);
      p->SetContent(QStringLiteral("<b>blocked</b>\nby the test"));
      (*expected)[s] = DwordBytes(action);
      const PolicyValueSpec* page = TableValue(f.code, f.word2);
      // The action's content lives in a second spec, recorded too, with its line break as CR LF.
      if (page != nullptr) (*expected)[page] = TextBytes(*page, "<b>blocked</b>\r\nby the test");
      break;
    }
    case FieldKind::kList:
    case FieldKind::kKeywords:
    case FieldKind::kPairs: {
      auto* panel = static_cast<ListEditPanel*>(w);
      QStringList row;
      std::string entry;
      // The entry added depends on the list's kind and syntax, so each list gets a row its own
      // checks accept: an expression keyword, a count with a URL, an address with a URL, a status
      // code, an address, a file suffix or a URL.
      if (f.kind == FieldKind::kKeywords) {
        row = {QStringLiteral("chang.d"), Tr(17052)};
        entry = "RegExp|chang.d";
      } else if (f.kind == FieldKind::kPairs && s->syntax == policy::kListCountUrl) {
        row = f.value == 1 ? QStringList{"/changed/", "64"} : QStringList{"64", "/changed/"};
        entry = "64|/changed/";
      } else if (f.kind == FieldKind::kPairs) {
        row = f.value == 1 ? QStringList{"/changed/", "10.0.0.9,"} : QStringList{"10.0.0.9,", "/changed/"};
        entry = "10.0.0.9,|/changed/";
      } else if (s->name == "ExceptionStatus") {
        row = {QStringLiteral("503")};
        entry = "503";
      } else if (s->syntax == policy::kListIp) {
        row = {QStringLiteral("10.0.0.9")};
        entry = "10.0.0.9";
      } else if (s->syntax == policy::kListSuffix) {
        row = {QStringLiteral("tmp")};
        entry = "tmp";
      } else {
        row = {QStringLiteral("/changed/")};
        entry = "/changed/";
      }
      // AddRow returns 1 only when the panel took the row. A refused row would make the recorded
      // bytes wrong, so it fails here.
      QCOMPARE(panel->AddRow(row), 1);
      if (s->type == REG_MULTI_SZ) {
        std::vector<std::string> entries = EntriesOf(before);
        entries.push_back(entry);
        (*expected)[s] = ListBytes(entries);
      } else {
        const char sep = s->syntax == policy::kListSuffix ? '|' : ',';
        std::string joined;
        for (const QStringList& r : RowsOf(*s, f, before)) joined += r.value(0).toStdString() + sep;
        (*expected)[s] = TextBytes(*s, joined + entry + sep);
      }
      break;
    }
    default:
      break;
  }
}

// Failure text for two byte buffers. Printable ASCII stays as it is; other bytes become "\x"
// followed by the decimal value, so NUL shows as "\x0".
std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += (c >= 32 && c < 127) ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
  return out;
}

// Makes the registry refuse every write of the value `name` (a trigger in
// the store's database): the service then fails the request that writes it.
bool RefuseWritesOf(const std::string& name_fold) {
  // Opens the registry's SQLite store directly and adds two triggers, one before each update and
  // one before each insert of a reg_value row whose name_fold equals the argument. RAISE(ABORT)
  // makes that statement fail, so the service's write fails. The caller passes the folded,
  // lower-case name. It returns false when the store does not open or the statements fail. The
  // triggers stay in the store until cleanup removes the root.
  sqlite3* db = nullptr;
  if (sqlite3_open(RegistryDbPath().c_str(), &db) != SQLITE_OK) return false;
  const std::string sql =
      "CREATE TRIGGER test_refuse_u BEFORE UPDATE ON reg_value WHEN NEW.name_fold = '" + name_fold +
      "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
      "CREATE TRIGGER test_refuse_i BEFORE INSERT ON reg_value WHEN NEW.name_fold = '" + name_fold +
      "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
  // sqlite3_exec runs both CREATE TRIGGER statements of the one string in turn.
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // The connection is closed whether or not the triggers were made.
  sqlite3_close(db);
  return ok;
}

// ---- groups changed by hand ----------------------------------------------------

// A set request as the page sent it.
struct SetRequest {
  // Words 13 to 16 go in words[0..3], block slots 17 to 19 in texts[0..2], and item holds the
  // request's item text, empty for whole-group requests.
  uint32_t code = 0;
  std::string item;
  uint32_t words[4] = {};
  std::string texts[3];
};

// Keeps the full content of every set and only counts gets. Each instance replaces the request
// observer, so the tests scope one per Apply in its own block.
struct Recorder {
  std::vector<SetRequest> sets;
  int gets = 0;
  Recorder() {
    SetRequestObserver([this](const ServiceRequest& r) {
      if (r.Word(kWordDirection) != kDirectionSet) {
        ++gets;
        return;
      }
      SetRequest s;
      s.code = r.Code();
      s.item = r.TextOrEmpty(kWordItem);
      for (int i = 0; i < 4; ++i) s.words[i] = r.Word(13 + i);
      // A slot the request did not carry is stored as "", so an absent slot and an empty one look
      // the same.
      for (int i = 0; i < 3; ++i) s.texts[i] = r.BlockText(17 + i) != nullptr ? r.BlockText(17 + i) : "";
      sets.push_back(std::move(s));
    });
  }
  ~Recorder() { SetRequestObserver(nullptr); }
};

// A list's wire text (entries each ended by CR LF) as lines.
std::string Lines(std::string text) {
  // CR LF becomes LF, then trailing newlines are dropped. For example, "a\r\nb\r\n" gives "a\nb",
  // while a comma list passes through unchanged.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A text for a failure message: control bytes as \xNN.
QString Escaped(const std::string& s) {
  QString out;
  // Bytes below 0x20 become "\x" with two lower-case hex digits, so CR shows as "\x0d". Every
  // other byte becomes the character of the same code.
  for (unsigned char c : s) out += c < 0x20 ? QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0')) : QChar(c);
  return out;
}

// Where the registry differs from what the policy table says `s` writes;
// empty when it holds exactly that.
QString RegistryMismatch(const SetRequest& s) {
  // Checks each table spec the request's code writes. Item-form specs belong to one header row, so
  // a spec is used only for a request whose item has its name. Code 3222 is the exception: the
  // value takes the request's item as its name.
  QString out;
  for (const PolicyValueSpec* rec : RequestValues(s.code)) {
    std::string name(rec->name);
    if (rec->request.form == kFormItem) {
      // A user-defined header's limit has the name the request gives.
      if (s.code == 3222) {
        name = s.item;
      } else if (name != s.item) {
        continue;
      }
    }
    // Read from the Global key plus the spec's subkey. A value that cannot be read is reported as
    // missing, and the check goes on to the next spec.
    const std::string key = std::string(kGlobalKey) + (rec->key.empty() ? "" : "\\" + std::string(rec->key));
    const int w = rec->request.word;
    RegValue v;
    if (RegReadValue(key, name, &v) != 1) {
      out += QStringLiteral("%1 %2 missing; ").arg(QString::fromStdString(key), QString::fromStdString(name));
      continue;
    }
    // The buffer may be longer than the stored value, so it is cut to v.size before any
    // comparison.
    v.data.resize(std::min<size_t>(v.data.size(), v.size));
    std::string want;
    std::string got;
    if (rec->type == REG_DWORD) {
      uint32_t d = 0;
      // A DWORD value of any other length reads as 0. The request side is the word at index
      // word-13.
      if (v.data.size() == 4) std::memcpy(&d, v.data.data(), 4);
      want = std::to_string(s.words[w - 13]);
      got = std::to_string(d);
    } else if (rec->type == REG_MULTI_SZ) {
      want = Lines(s.texts[w - 17]);
      // Each NUL becomes a newline, and trailing ones are trimmed. Stored "a\0b\0\0" thus reads
      // "a\nb", the same as Lines of the slot text "a\r\nb\r\n".
      for (uint8_t c : v.data) got += c == 0 ? '\n' : static_cast<char>(c);
      while (!got.empty() && got.back() == '\n') got.pop_back();
    } else {
      got.assign(v.data.begin(), v.data.end());
      // REG_SZ drops its terminating NUL. Other text types are compared with every byte they hold.
      if (rec->type == REG_SZ && !got.empty() && got.back() == '\0') got.pop_back();
      want = s.texts[w - 17];
      // A response header's treatment: its kind travels in word 14.
      if (s.code == 3223) want = s.words[1] == 1 ? "NMB_RESPONSEHEADER_DEL" : s.words[1] == 2 ? s.texts[0] : "";
    }
    // Each difference adds one "key name: registry ..., request ..." part, so every mismatch of a
    // request is reported at once.
    if (want != got) {
      out += QStringLiteral("%1 %2: registry \"%3\", request \"%4\"; ")
                 .arg(QString::fromStdString(key), QString::fromStdString(name), Escaped(got), Escaped(want));
    }
  }
  return out;
}

// One value a group writes after the change: words as decimal numbers,
// slots as text, lists as their entries one per line.
struct Expect {
  // Word 13 to 16 is compared as a decimal number; 17 to 19 as slot text, with lists one entry per
  // line. item is empty except for the header groups, whose requests each name one row.
  uint32_t code;
  int word;
  std::string item;  // the per-item requests
  std::string value;
};

// Words 13 to 16 give their decimal value. Slots 17 to 19 give their text, and a slot holding CR
// LF is turned into lines, so "20|/api/\r\n300|/\r\n" becomes "20|/api/\n300|/".
std::string ValueOf(const SetRequest& s, int word) {
  if (word >= 13 && word <= 16) return std::to_string(s.words[word - 13]);
  const std::string& slot = s.texts[word - 17];
  return slot.find("\r\n") != std::string::npos ? Lines(slot) : slot;
}

// The first set with this code and item. Returns nullptr when none was sent, which the callers
// report or skip.
const SetRequest* Find(const std::vector<SetRequest>& sets, uint32_t code, const std::string& item) {
  for (const SetRequest& s : sets) {
    if (s.code == code && s.item == item) return &s;
  }
  return nullptr;
}

// ---- driving the widgets ----------------------------------------------------

template <typename T>
T* At(PolicyForm* f, uint32_t code, int word, int64_t value = -1) {
  // qobject_cast gives nullptr when the control is missing or of another type. The warning then
  // names the code and word before the caller uses the pointer.
  T* w = qobject_cast<T*>(f->Control(code, word, value));
  if (w == nullptr) qWarning("no control for %u word %d", code, word);
  return w;
}
// setChecked changes the box without a click, so it emits toggled but not clicked. Choose and Act
// use click so handlers tied to the click run as they would for a user.
void Check(PolicyForm* f, uint32_t code, int word, bool on) { At<QCheckBox>(f, code, word)->setChecked(on); }
void Choose(PolicyForm* f, uint32_t code, int word, uint32_t value) {
  At<QRadioButton>(f, code, word, value)->click();
}
void Type(PolicyForm* f, uint32_t code, int word, const QString& text) {
  At<QLineEdit>(f, code, word)->setText(text);
}
void Act(PolicyForm* f, uint32_t code, int action, const QString& content) {
  // The block action panel of a group sits at word 14. The radio is clicked first, so the content
  // editor is enabled before it is filled.
  auto* p = At<BlockActionPanel>(f, code, 14);
  p->radio(action)->click();
  p->content()->setPlainText(content);
}
// Replaces a list's rows through its Delete and Add (the question answered Yes).
void Rows(PolicyForm* f, uint32_t code, int word, const std::vector<QStringList>& rows) {
  // Each Delete asks a question, which the tests' Messages answers Yes. A row that stays would
  // loop here forever. Each new row must then be accepted.
  auto* l = At<ListEditPanel>(f, code, word);
  while (l->RowCount() > 0) {
    l->Select(0);
    l->Delete();
  }
  for (const QStringList& r : rows) QCOMPARE(l->AddRow(r), 1);
}
// Changes the value cells of the row named `name`.
void Item(PolicyForm* f, uint32_t code, int word, const QString& name, const QStringList& cells) {
  // The row is found by its first cell, selected, and given the same name with new value cells.
  // When no row has that name, QFAIL records the failure and leaves this helper.
  auto* l = At<ListEditPanel>(f, code, word);
  const std::vector<QStringList> rows = l->Rows();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (rows[static_cast<size_t>(i)].value(0) != name) continue;
    l->Select(i);
    QCOMPARE(l->ModifyRow(i, QStringList{name} + cells), 1);
    return;
  }
  QFAIL(qPrintable("no row " + name));
}

// A group whose controls are changed by hand (bits of one word, per-item
// requests, a list's own rules): what to change and which values the
// requests then carry. The registry is compared with what the policy table
// says each request writes.
struct Scripted {
  // Run on the open form to make the edits.
  std::function<void(PolicyForm*)> change;
  // The values the group's requests must carry after Apply. Each must also differ from what the
  // unchanged page sent.
  std::vector<Expect> expect;
};

// Literal English method texts. initTestCase loads English, and the "post content" rows are built
// from these texts rather than from Tr.
const QString kRegExp = QStringLiteral("Regular Expression Match");
const QString kPlain = QStringLiteral("Original Match");

const std::map<std::string, Scripted>& ScriptedCases() {
  // Built once on first use. The names are the keys RoundTrip_data passes, so a name changed here
  // must change there too.
  static const std::map<std::string, Scripted> cases = {
      {"ip access control",
       {
        [](PolicyForm* f) {
          Check(f, 3207, 13, true);
          Choose(f, 3207, 15, 2);  // white list, from the list
          Act(f, 3207, 2, QStringLiteral("<b>denied</b>"));
          Rows(f, 3207, 18, {{"10.0.0.1"}, {"10.0.0.2"}});
          Type(f, 3207, 19, QStringLiteral("/srv/list.ipl"));
        },
        {{3207, 13, "", "1"},
         {3207, 14, "", "2"},
         {3207, 15, "", "2"},
         {3207, 17, "", "<b>denied</b>"},
         {3207, 18, "", "10.0.0.1,10.0.0.2,"},
         {3207, 19, "", "/srv/list.ipl"}}}},
      {"ip access control from a file",
       {
        [](PolicyForm* f) {
          Check(f, 3207, 13, true);
          Choose(f, 3207, 15, 2);
          // White list (2) and then file source (1) make word 15 carry 3 after Apply, as
          // IpAccessModeBits also checks.
          Choose(f, 3207, 15, 1);  // the source: a file
          Type(f, 3207, 19, QStringLiteral("/srv/white.ipl"));
        },
        {{3207, 13, "", "1"}, {3207, 15, "", "3"}, {3207, 19, "", "/srv/white.ipl"}}}},
      {"privilege ip",
       {
        [](PolicyForm* f) {
          Check(f, 3208, 13, true);
          Rows(f, 3208, 17, {{"10.1.1.1"}, {"10.1.2.*"}});
        },
        {{3208, 13, "", "1"}, {3208, 17, "", "10.1.1.1,10.1.2.*,"}}}},
      {"dynamic white ip",
       {
        [](PolicyForm* f) {
          Type(f, 3209, 18, QStringLiteral("/welcome.asp"));
          Type(f, 3209, 17, QStringLiteral("/open/"));
          Type(f, 3209, 19, QStringLiteral("/srv/white.ipl"));
          // Words 14 and 13 are numbers typed as text; the requests carry them as 30 and 1440.
          Type(f, 3209, 14, QStringLiteral("30"));
          Type(f, 3209, 13, QStringLiteral("1440"));
        },
        {{3209, 18, "", "/welcome.asp"},
         {3209, 17, "", "/open/"},
         {3209, 19, "", "/srv/white.ipl"},
         {3209, 14, "", "30"},
         {3209, 13, "", "1440"}}}},
      {"ip behaviour",
       {
        [](PolicyForm* f) {
          Check(f, 3210, 13, true);
          Type(f, 3210, 15, QStringLiteral("1200"));
          // Action 0 with content still sends the content in slot 17, as the expected values show.
          Act(f, 3210, 0, QStringLiteral("<p>slow down</p>"));
          Check(f, 3211, 13, false);
          Type(f, 3211, 14, QStringLiteral("5"));
          Type(f, 3211, 15, QStringLiteral("200"));
          Check(f, 3212, 13, false);
          Type(f, 3212, 14, QStringLiteral("20"));
          Type(f, 3212, 15, QStringLiteral("40"));
          Check(f, 3212, 13, true);  // the method radios follow the switch
          // The method radio can be clicked only while its switch is on. Turning the switch off
          // afterwards still leaves 1 in word 16 of the request.
          Choose(f, 3212, 16, 1);
          Check(f, 3212, 13, false);
        },
        {{3210, 13, "", "1"},
         {3210, 15, "", "1200"},
         {3210, 14, "", "0"},
         {3210, 17, "", "<p>slow down</p>"},
         {3211, 13, "", "0"},
         {3211, 14, "", "5"},
         {3211, 15, "", "200"},
         {3212, 13, "", "0"},
         {3212, 14, "", "20"},
         {3212, 15, "", "40"},
         {3212, 16, "", "1"}}}},
      {"url visit limit",
       {
        [](PolicyForm* f) {
          Check(f, 3213, 13, true);
          Act(f, 3213, 2, QStringLiteral("busy"));
          // Rows are {URL, count}, but each entry is written count first, giving "20|/api/" and
          // "300|/".
          Rows(f, 3213, 18, {{"/api/", "20"}, {"/", "300"}});
        },
        {{3213, 13, "", "1"}, {3213, 14, "", "2"}, {3213, 17, "", "busy"}, {3213, 18, "", "20|/api/\n300|/"}}}},
      {"anti-hotlinking",
       {
        [](PolicyForm* f) {
          Check(f, 3214, 13, true);
          Act(f, 3214, 0, QStringLiteral("no"));
          Rows(f, 3214, 18, {{"/media/"}});
          Check(f, 3214, 15, true);
          Rows(f, 3214, 19, {{"http://friend.example/"}, {"http://partner.example/"}});
        },
        {{3214, 13, "", "1"},
         {3214, 14, "", "0"},
         {3214, 17, "", "no"},
         {3214, 18, "", "/media/"},
         {3214, 15, "", "1"},
         {3214, 19, "", "http://friend.example/\nhttp://partner.example/"}}}},
      {"http switch",
       {
        [](PolicyForm* f) {
          Act(f, 3215, 2, QStringLiteral("bad header"));
          Check(f, 3215, 13, false);
        },
        {{3215, 13, "", "0"}, {3215, 14, "", "2"}, {3215, 17, "", "bad header"}}}},
      {"http methods and length",
       {
        [](PolicyForm* f) {
          Check(f, 3216, 13, true);
          Type(f, 3216, 14, QStringLiteral("8192"));
          Check(f, 3217, 13, false);
          Rows(f, 3217, 17, {{"GET"}, {"HEAD"}, {"POST"}});
        },
        {{3216, 13, "", "1"}, {3216, 14, "", "8192"}, {3217, 13, "", "0"}, {3217, 17, "", "GET,HEAD,POST,"}}}},
      {"general headers",
       {
        [](PolicyForm* f) {
          Check(f, 3218, 13, true);
          Item(f, 3218, 14, QStringLiteral("Connection"), {QStringLiteral("64")});
          // "-1" typed as a limit travels as the unsigned 32-bit word 4294967295. The group's
          // switch goes out in each row's request, which is why "Warning" carries word 13 = 1 too.
          Item(f, 3218, 14, QStringLiteral("Via"), {QStringLiteral("-1")});
        },
        {{3218, 13, "Connection", "1"},
         {3218, 13, "Warning", "1"},
         {3218, 14, "Connection", "64"},
         {3218, 14, "Via", "4294967295"}}}},
      {"request headers",
       {
        [](PolicyForm* f) {
          Check(f, 3219, 13, true);
          Item(f, 3219, 14, QStringLiteral("Host"), {QStringLiteral("2048")});
        },
        {{3219, 13, "Accept", "1"}, {3219, 14, "Host", "2048"}}}},
      {"entity headers",
       {
        [](PolicyForm* f) {
          Check(f, 3220, 13, true);
          Item(f, 3220, 14, QStringLiteral("Content-Type"), {QStringLiteral("-1")});
        },
        {{3220, 13, "Allow", "1"}, {3220, 14, "Content-Type", "4294967295"}}}},
      {"user-defined headers",
       {
        [](PolicyForm* f) {
          Check(f, 3221, 13, true);
          // COOKIE's limit changes, and X-Trace is a new row. The list of names goes in 3221's
          // slot 17 as "COOKIE,X-Trace,", and each name gets its own 3222 request. The added row
          // is the one extra request RoundTripScripted allows for this group.
          Item(f, 3222, 13, QStringLiteral("COOKIE"), {QStringLiteral("2048")});
          QCOMPARE(At<ListEditPanel>(f, 3222, 13)->AddRow({QStringLiteral("X-Trace"), QStringLiteral("100")}), 1);
        },
        {{3221, 13, "", "1"},
         {3221, 17, "", "COOKIE,X-Trace,"},
         {3222, 13, "COOKIE", "2048"},
         {3222, 13, "X-Trace", "100"}}}},
      {"response headers",
       {
        [](PolicyForm* f) {
          Check(f, 3223, 13, false);
          // The treatment cell picks the word 14 code: Tr(16032) gives 0, Tr(16033) gives 1 and
          // Tr(16034) gives 2. Only the third kind sends its text, "none", in slot 17.
          Item(f, 3223, 14, QStringLiteral("Server:"), {Tr(16032), QString()});
          Item(f, 3223, 14, QStringLiteral("Age:"), {Tr(16033), QString()});
          Item(f, 3223, 14, QStringLiteral("ETag:"), {Tr(16034), QStringLiteral("none")});
        },
        {{3223, 13, "Vary:", "0"},
         {3223, 14, "Server:", "0"},
         {3223, 14, "Age:", "1"},
         {3223, 14, "ETag:", "2"},
         {3223, 17, "ETag:", "none"}}}},
      {"post urls",
       {
        [](PolicyForm* f) {
          Check(f, 3235, 13, true);
          Act(f, 3235, 0, QStringLiteral("no post"));
          Rows(f, 3235, 18, {{"/form/"}});
        },
        {{3235, 13, "", "1"}, {3235, 14, "", "0"}, {3235, 17, "", "no post"}, {3235, 18, "", "/form/"}}}},
      {"post content",
       {
        [](PolicyForm* f) {
          Choose(f, 3234, 13, 1);
          Act(f, 3234, 2, QStringLiteral("bad body"));
          // Rows pair a keyword with its method. The expression row is written with its "RegExp|"
          // prefix, and the plain one is written bare.
          Rows(f, 3234, 18, {{"evil", kPlain}, {"ev[0-9]+l", kRegExp}});
        },
        {{3234, 13, "", "1"},
         {3234, 14, "", "2"},
         {3234, 17, "", "bad body"},
         {3234, 18, "", "evil\nRegExp|ev[0-9]+l"}}}},
      {"post privilege urls",
       {
        [](PolicyForm* f) {
          Check(f, 3258, 13, true);
          Rows(f, 3258, 17, {{"/upload/"}});
        },
        {{3258, 13, "", "1"}, {3258, 17, "", "/upload/"}}}},
  };
  return cases;
}

}  // namespace

// One service and machine root per test function. init starts them, and cleanup tears them down,
// so no test sees another's registry.
class PolicyPagesE2E : public QObject {
  Q_OBJECT

 private slots:
  // English texts are needed because tests compare shown strings with Tr results and English
  // literals.
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  // Runs before every test function and every data row, with the filter site off.
  // UrlBlackListReachesTheFilter restarts with it on.
  void init() { Start(false); }

  // Starts the service in a new machine root (site 1 served by the real web
  // host with KTF when `filter_site`) and logs the window in.
  void Start(bool filter_site) {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    // StartService fills port_ with the port the service took. The port variable is 0, so the
    // service picks one, and the bind address keeps it on loopback.
    root_ = std::make_unique<test::TempRoot>();
    QVERIFY(StartService(*root_, &port_, filter_site));
    // The address files a client may name must exist on the server.
    QVERIFY(test::WriteFile(root_->Host("srv/white.ipl"), "10.9.9.9\r\n"));
    QVERIFY(test::WriteFile(root_->Host("Web/Dynamic_White_IP/asp/IP.ipl"), ""));
    window_ = std::make_unique<MainWindow>(std::string());
    // A fixed size, so the pages' layout is the same in every run.
    window_->resize(1120, 700);
    window_->show();
    // Scoped to the login, so any box shown while connecting is answered and the hook is gone
    // before the test's own Messages.
    Messages m;
    QCOMPARE(window_->ConnectTargets(QStringLiteral("127.0.0.1:%1").arg(port_), "admin", kFactoryAdminPassword,
                                     kAccountAdministrator),
             1);
  }

  void cleanup() {
    // Pages and the dialog go before the window whose server entry they were built on. The service
    // stops before its root is removed.
    fresh_.reset();
    dialog_.reset();
    window_.reset();
    StopService();
    root_.reset();
  }

  // One row per page and group; a new page adds its rows here.
  void RoundTrip_data() {
    // Each row runs RoundTrip on one group: the page id and the index of the group in the page's
    // spec.
    QTest::addColumn<uint>("page");
    QTest::addColumn<int>("group");
    // Empty: every control of the group changed from its field table;
    // else the name of the group's case in ScriptedCases().
    QTest::addColumn<QString>("script");
    QTest::newRow("control: blocking mode") << 12000u << 1 << QString();
    QTest::newRow("control: HTTPS") << 12000u << 2 << QString();
    QTest::newRow("control: IIS configuration protection") << 12000u << 3 << QString();
    QTest::newRow("control: proxy access") << 12000u << 4 << QString();
    QTest::newRow("URL: length") << 17000u << 0 << QString();
    QTest::newRow("URL: non-para") << 17000u << 1 << QString();
    QTest::newRow("URL: para") << 17000u << 2 << QString();
    QTest::newRow("URL: black list") << 17000u << 3 << QString();
    QTest::newRow("URL: privilege") << 17000u << 4 << QString();
    QTest::newRow("URL: URL+IP") << 17000u << 5 << QString();
    QTest::newRow("URL: file types") << 17000u << 6 << QString();
    QTest::newRow("URL: custom supplement (black)") << kSupplementDialog << 0 << QString();
    QTest::newRow("COOKIES: content filter") << 19000u << 0 << QString();
    QTest::newRow("IIS response: status codes") << 20000u << 0 << QString();
    QTest::newRow("IIS response: content") << 20000u << 1 << QString();
    QTest::newRow("bandwidth") << 26000u << 0 << QString();
    QTest::newRow("dynamic privileged IP") << 35000u << 0 << QString();
    QTest::newRow("reverse proxy: back-end server") << 34000u << 0 << QString();
    QTest::newRow("reverse proxy: code page") << 34000u << 1 << QString();
    QTest::newRow("reverse proxy: time-outs") << 34000u << 2 << QString();
    QTest::newRow("system: login addresses") << kSystemPage << 0 << QString();
    QTest::newRow("system: bind address and port") << kSystemPage << 1 << QString();
    QTest::newRow("system: filter priority") << kSystemPage << 2 << QString();
    QTest::newRow("system: while initialising") << kSystemPage << 4 << QString();
    QTest::newRow("system: after an internal error") << kSystemPage << 5 << QString();
    QTest::newRow("system: block all") << kSystemPage << 6 << QString();
    // A scripted row's name is both the row name and the key into ScriptedCases().
    const auto scripted = [](const char* name, uint32_t page, int group) {
      QTest::newRow(name) << uint(page) << group << QString::fromLatin1(name);
    };
    scripted("ip access control", 13000, 0);
    scripted("ip access control from a file", 13000, 0);
    scripted("privilege ip", 13000, 1);
    scripted("dynamic white ip", kDynamicWhiteDialog, 0);
    scripted("ip behaviour", 14000, 0);
    scripted("url visit limit", 14000, 1);
    scripted("anti-hotlinking", 15000, 0);
    scripted("http switch", 16000, 0);
    scripted("http methods and length", 16000, 1);
    scripted("general headers", 16000, 2);
    scripted("request headers", 16000, 3);
    scripted("entity headers", 16000, 4);
    scripted("user-defined headers", 16000, 5);
    scripted("response headers", 16000, 6);
    scripted("post urls", 18000, 0);
    scripted("post content", 18000, 1);
    scripted("post privilege urls", 18000, 2);
  }

  void RoundTrip() {
    QFETCH(uint, page);
    QFETCH(int, group);
    QFETCH(QString, script);
    if (!script.isEmpty()) {
      // Scripted groups take their own path and skip the field-table walk below.
      RoundTripScripted(page, group, ScriptedCases().at(script.toStdString()));
      return;
    }
    Messages m;
    std::unique_ptr<UrlSupplementDialog> dialog;
    PolicyForm* form = nullptr;
    if (page == kSupplementDialog) {
      // The supplement dialog is built directly on the first server for the "Global" policy,
      // rather than opened from a page.
      dialog = std::make_unique<UrlSupplementDialog>(window_.get(), window_->servers()[0].get(), "Global", 4);
      form = dialog->form();
    } else {
      form = Open(page, group);
    }
    QVERIFY(form != nullptr);
    // The group's field table drives all three passes below: compare, change and compare again.
    const std::span<const FieldSpec> fields = form->spec().groups[static_cast<size_t>(group)].fields;
    // Load shows the default tree.
    for (const FieldSpec& f : fields) {
      if (HasValue(f)) QVERIFY2(Mismatch(form, f).isEmpty(), qPrintable(Mismatch(form, f)));
    }
    // A page just loaded must not count as edited, and its Apply must start disabled. A dialog has
    // no Apply button, so that check is skipped.
    QVERIFY(!form->Dirty(group));
    if (QPushButton* apply = form->ApplyButton(group)) QVERIFY(!apply->isEnabled());
    // Every control to another value.
    Expected expected;
    std::set<std::pair<uint32_t, int>> radios;
    for (const FieldSpec& f : fields) {
      // Change records one expected value per spec, so fields sharing a spec (bits, radios, action
      // plus content) end with one combined value.
      if (HasValue(f)) Change(form, f, &expected, &radios);
    }
    // A group with nothing to change would pass without testing anything, so an empty record
    // fails.
    QVERIFY(!expected.empty());
    QVERIFY(form->Dirty(group));
    if (dialog) {
      // Accepting the dialog is its write; for a page, Apply must be enabled before and disabled
      // after.
      dialog->accept();
      QCOMPARE(dialog->result(), int(QDialog::Accepted));
    } else {
      QVERIFY(form->ApplyButton(group)->isEnabled());
      form->ApplyButton(group)->click();
      QVERIFY(!form->ApplyButton(group)->isEnabled());
    }
    // Exactly one message, the group's own success text, so no warning or failure may appear on
    // the way.
    QCOMPARE(m.seen, QStringList{Tr(form->spec().groups[static_cast<size_t>(group)].success)});
    // The registry holds exactly those values.
    for (const auto& [spec, bytes] : expected) {
      const std::vector<uint8_t> stored = Stored(*spec);
      QVERIFY2(stored == bytes, (Where(*spec) + ": " + Hex(stored) + " != " + Hex(bytes)).c_str());
    }
    // Shown again after a reload.
    for (const FieldSpec& f : fields) ClearControl(form, f);
    form->Activate();
    for (const FieldSpec& f : fields) {
      if (HasValue(f)) QVERIFY2(Mismatch(form, f).isEmpty(), qPrintable(Mismatch(form, f)));
    }
  }

  // Keyword lists go over the wire as entries each ended by CR LF, with expressions prefixed
  // "RegExp|", and are stored as a multi-string.
  void KeywordListWireText() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(17000, 1);
    auto* panel = static_cast<ListEditPanel*>(form->Control(3228, 18));
    // SetRows replaces the rows without the panel's checks or questions, so the list starts empty.
    panel->SetRows({});
    QCOMPARE(panel->AddRow({"select", Tr(17051)}), 1);
    QCOMPARE(panel->AddRow({"union.*select", Tr(17052)}), 1);
    form->ApplyButton(1)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    // Slot 18 is index 1 of slot_text.
    QCOMPARE(sent.slot_text[1][3228], std::string("select\r\nRegExp|union.*select\r\n"));
    const PolicyValueSpec* kw = TableValue(3228, 18);
    QVERIFY(Stored(*kw) == ListBytes({"select", "RegExp|union.*select"}));

    // An expression that does not compile is refused with the engine's
    // text, when added and when written (nothing is sent).
    m.seen.clear();
    // An expression that does not compile is refused when added. The one message starts with the
    // pattern and is longer than that opening, so the engine's own reason follows it.
    QCOMPARE(panel->AddRow({"union(select", Tr(17052)}), 0);
    QCOMPARE(m.seen.size(), 1);
    QVERIFY2(m.seen[0].startsWith("The regular expression \"union(select\" cannot be used: ") &&
                 m.seen[0].size() > 60,
             qPrintable(m.seen[0]));
    // SetRows skips the checks, so the bad row reaches Apply. The gate is toggled so the group
    // holds an edit to write.
    panel->SetRows({{"union(select", Tr(17052)}});
    static_cast<QCheckBox*>(form->Control(3228, 13))->toggle();
    sent.codes.clear();
    m.seen.clear();
    // Apply returns 0 and sends no set of 3228, with the pattern named in its single message.
    QCOMPARE(form->Apply(1), 0);
    QVERIFY(!sent.SetSent(3228));
    QCOMPARE(m.seen.size(), 1);
    QVERIFY(m.seen[0].contains("union(select"));
  }

  void DuplicateRowsAndMethods() {
    Messages m;
    PolicyForm* form = Open(17000, 1);
    auto* panel = static_cast<ListEditPanel*>(form->Control(3228, 18));
    panel->SetRows({{"select", Tr(17051)}});
    // Through the dialog: keyword "select", method as chosen.
    auto add = [panel](const QString& keyword, uint32_t method) {
      bool seen = false;
      QTimer::singleShot(0, [&seen, keyword, method] {
        auto* dlg = qobject_cast<CInputDlg*>(QApplication::activeModalWidget());
        if (dlg == nullptr) return;
        seen = true;
        static_cast<QLineEdit*>(dlg->Editor(0))->setText(keyword);
        for (int i = 0; i < dlg->FieldCount(); ++i) {
          if (dlg->Text(i) == Tr(method)) static_cast<QAbstractButton*>(dlg->Editor(i))->setChecked(true);
        }
        dlg->accept();
      });
      panel->Add();
      return seen;
    };
    QVERIFY(add("select", 17051));
    // The same keyword with the same method is refused with one Tr(21030) message, and the row
    // count stays 1.
    QCOMPARE(m.seen, QStringList{Tr(21030)});
    QCOMPARE(panel->RowCount(), 1);
    // The same keyword with the other method is a different row and is accepted without a message.
    QVERIFY(add("select", 17052));
    QCOMPARE(m.seen.size(), 1);
    QCOMPARE(panel->Rows().back(), (QStringList{"select", Tr(17052)}));
    // Modifying a row into its neighbour is refused too; the selection rules.
    panel->Select(1);
    // Changing row 1 into a copy of row 0 is refused with Tr(21031).
    QCOMPARE(panel->ModifyRow(1, {"select", Tr(17051)}), 0);
    QCOMPARE(m.seen.last(), Tr(21031));
    // With no row selected, Modify and Delete each show their own message and do nothing.
    panel->Select(-1);
    panel->Modify();
    QCOMPARE(m.seen.last(), Tr(21025));
    panel->Delete();
    QCOMPARE(m.seen.last(), Tr(21027));
    panel->Select(0);
    // Delete asks Tr(21026). Answered No it keeps both rows; answered Yes it removes the selected
    // one.
    m.no_to.insert(Tr(21026));
    panel->Delete();
    QCOMPARE(m.seen.last(), Tr(21026));
    QCOMPARE(panel->RowCount(), 2);
    m.no_to.clear();
    panel->Delete();
    QCOMPARE(panel->RowCount(), 1);
  }

  void ParaUrlModeRadios() {
    Messages m;
    std::string key;
    // The registry path of the parameter URL group's "Flag", written directly before each reload.
    QVERIFY(policy::PolicyKeyPath("Global", "URL\\ParaURL", &key) == 1);
    const struct {
      uint32_t stored;
      int checked;  // index of the radio, -1 = none
    } cases[] = {{3, 1}, {0, 0}, {4, 2}, {1, -1}};
    for (const auto& c : cases) {
      QCOMPARE(RegWriteDword(key, "Flag", c.stored), 1);
      // Open returns the same page each time; Activate reloads it after the write.
      PolicyForm* form = Open(17000, 2);
      form->Activate();
      const uint32_t values[] = {0, 3, 4};
      for (int i = 0; i < 3; ++i) {
        auto* r = static_cast<QRadioButton*>(form->Control(3229, 13, values[i]));
        QVERIFY2(r->isChecked() == (i == c.checked), qPrintable(QString::number(c.stored)));
      }
      // The white-list classes only for 3, the black-list masks only for 4.
      QCOMPARE(form->Control(3229, 15, 0x01)->isEnabled(), c.stored == 3);
      QCOMPARE(form->Control(3229, 16, 0x10000002)->isEnabled(), c.stored == 4);
    }
    // Loading any of these values, including the one with no radio, shows no message.
    QCOMPARE(m.seen, QStringList());
  }

  // The length group writes 3224, 3225, 3226 and 3227 in that order. The trigger fails the third,
  // and the message ends with the step number, "3".
  void UrlLengthFailsAtStepThree() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(17000, 0);
    QVERIFY(RefuseWritesOf("maxurlnonparalength"));
    // Two edits make sure 3226 and 3227 both have something to write.
    static_cast<QLineEdit*>(form->Control(3226, 14))->setText("300");
    static_cast<QLineEdit*>(form->Control(3227, 14))->setText("700");
    sent.codes.clear();
    form->ApplyButton(0)->click();
    QCOMPARE(m.seen, QStringList{Tr(11036) + "3"});
    // The requests before the failure went out and the one after it did not.
    QVERIFY(sent.SetSent(3224) && sent.SetSent(3225) && sent.SetSent(3226));
    QVERIFY(!sent.SetSent(3227));
    // A failed apply keeps the group unsaved, so the user can apply again.
    QVERIFY(form->ApplyButton(0)->isEnabled());  // still unsaved
    // Earlier writes stay; the refused one and the one after it did not happen.
    const PolicyValueSpec* para = TableValue(3227, 14);
    // 768 is the value the fresh root held, untouched because 3227 was never sent.
    QCOMPARE(DwordOf(Stored(*para)), 768u);
  }

  void NumbersCheckedBeforeSending() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(kSystemPage, 1);
    auto* port = static_cast<QLineEdit*>(form->Control(2007, 13));
    // Out of range, zero, not a number and empty all give the same range message with 1 and 65535,
    // and no set of 2007.
    for (const char* bad : {"70000", "0", "port", ""}) {
      port->setText(QString::fromLatin1(bad));
      sent.codes.clear();
      m.seen.clear();
      QCOMPARE(form->Apply(1), 0);
      QCOMPARE(m.seen, QStringList{TrFormat(10037, {"1", "65535"})});
      QVERIFY(!sent.SetSent(2007));
    }
  }

  // Numbers out of the range of their control stop the apply: nothing of
  // the group is sent.
  void NumberRanges_data() {
    // Each row puts `text` into one number field and expects the range message naming `lo` and
    // `hi`.
    QTest::addColumn<uint>("page");
    QTest::addColumn<int>("group");
    QTest::addColumn<uint>("code");
    QTest::addColumn<int>("word");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lo");
    QTest::addColumn<QString>("hi");
    QTest::newRow("privileged IPs: none") << 35000u << 0 << 3254u << 14 << "0" << "1" << "20000";
    QTest::newRow("privileged IPs: above the filter's cap") << 35000u << 0 << 3254u << 14 << "20001" << "1" << "20000";
    QTest::newRow("time limit: 0 s") << 35000u << 0 << 3254u << 15 << "0" << "1" << "2147483";
    QTest::newRow("time limit: beyond 31 bits of ms") << 35000u << 0 << 3254u << 15 << "2147484" << "1" << "2147483";
    QTest::newRow("back-end port") << 34000u << 0 << 3251u << 14 << "65536" << "1" << "65535";
    QTest::newRow("code page") << 34000u << 1 << 3252u << 14 << "0" << "1" << "65535";
    QTest::newRow("connect time-out: negative") << 34000u << 2 << 3253u << 14 << "-1" << "0" << "2147483647";
    QTest::newRow("receive time-out: not a number") << 34000u << 2 << 3253u << 16 << "30s" << "0" << "2147483647";
  }
  void NumberRanges() {
    QFETCH(uint, page);
    QFETCH(int, group);
    QFETCH(uint, code);
    QFETCH(int, word);
    QFETCH(QString, text);
    QFETCH(QString, lo);
    QFETCH(QString, hi);
    Messages m;
    Sent sent;
    PolicyForm* form = Open(page, group);
    static_cast<QLineEdit*>(form->Control(code, word))->setText(text);
    sent.codes.clear();
    QCOMPARE(form->Apply(group), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(10037, {lo, hi})});
    // Not only the field's own code: no set request of any code may go out.
    for (const auto& [c, set] : sent.codes) QVERIFY2(!set, qPrintable(QString::number(c)));
  }

  // What a list row must look like for the filter to use it: refused rows
  // are not taken and say why.
  void ListRowChecks_data() {
    // Each row offers one new row to the list at word 17 of `code`. `refusal` is the one message
    // expected, or empty when the row must be taken.
    QTest::addColumn<uint>("page");
    QTest::addColumn<int>("group");
    QTest::addColumn<uint>("code");
    QTest::addColumn<QStringList>("row");
    QTest::addColumn<QString>("refusal");  // empty: accepted
        QTest::newRow("status code") << 20000u << 0 << 3238u << QStringList{"503"} << QString();
    QTest::newRow("status code: two digits") << 20000u << 0 << 3238u << QStringList{"99"} << TrFormat(10122, {"99"});
    QTest::newRow("status code: a letter") << 20000u << 0 << 3238u << QStringList{"5O3"} << TrFormat(10122, {"5O3"});
    QTest::newRow("status code: 600") << 20000u << 0 << 3238u << QStringList{"600"} << TrFormat(10122, {"600"});
    QTest::newRow("file type") << 20000u << 1 << 3240u << QStringList{"shtml"} << QString();
    QTest::newRow("file type: with its bar") << 20000u << 1 << 3240u << QStringList{"htm|"} << Tr(10131);
    QTest::newRow("file type: with a dot") << 20000u << 1 << 3240u << QStringList{".asp"} << Tr(10131);
    // Every refused bandwidth row gives this same text, naming the bounds 4 and 4194303.
    const QString bandwidth = TrFormat(10129, {"4", "4194303"});
    QTest::newRow("bandwidth") << 26000u << 0 << 3241u << QStringList{"/video/", "4"} << QString();
    QTest::newRow("bandwidth: below 4096 bytes") << 26000u << 0 << 3241u << QStringList{"/video/", "3"} << bandwidth;
    QTest::newRow("bandwidth: beyond 32 bits of bytes")
        << 26000u << 0 << 3241u << QStringList{"/video/", "4194304"} << bandwidth;
    QTest::newRow("bandwidth: not a number") << 26000u << 0 << 3241u << QStringList{"/video/", "fast"} << bandwidth;
    QTest::newRow("exception IP") << 26000u << 0 << 3242u << QStringList{"10.1.2.3"} << QString();
    QTest::newRow("exception IP prefix") << 26000u << 0 << 3242u << QStringList{"10.1.*"} << QString();
    QTest::newRow("exception IP: 300") << 26000u << 0 << 3242u << QStringList{"10.1.2.300"} << TrFormat(10130, {"10.1.2.300"});
    QTest::newRow("exception IP: a name") << 26000u << 0 << 3242u << QStringList{"host.example"}
                                          << TrFormat(10130, {"host.example"});
    QTest::newRow("exception IP: a lone star") << 26000u << 0 << 3242u << QStringList{"*"} << TrFormat(10130, {"*"});
  }
  void ListRowChecks() {
    QFETCH(uint, page);
    QFETCH(int, group);
    QFETCH(uint, code);
    QFETCH(QStringList, row);
    QFETCH(QString, refusal);
    Messages m;
    PolicyForm* form = Open(page, group);
    // Every list in these rows sits at word 17.
    auto* panel = static_cast<ListEditPanel*>(form->Control(code, 17));
    // The count must grow by one when the row is taken and stay put when it is refused.
    const int before = panel->RowCount();
    QCOMPARE(panel->AddRow(row), refusal.isEmpty() ? 1 : 0);
    QCOMPARE(panel->RowCount(), before + (refusal.isEmpty() ? 1 : 0));
    QCOMPARE(m.seen, refusal.isEmpty() ? QStringList() : QStringList{refusal});
  }

  void StatusCodeListHoldsSixteen() {
    Messages m;
    PolicyForm* form = Open(20000, 0);
    auto* panel = static_cast<ListEditPanel*>(form->Control(3238, 17));
    panel->SetRows({});
    // 400 to 415 are sixteen codes, all taken. The seventeenth is refused with Tr(10043) naming
    // 16.
    for (int code = 400; code < 416; ++code) QCOMPARE(panel->AddRow({QString::number(code)}), 1);
    QCOMPARE(panel->AddRow({"416"}), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(10043, {"16"})});
    // The gate is switched on before Apply. The stored text then holds the sixteen codes, each
    // followed by a comma.
    static_cast<QCheckBox*>(form->Control(3238, 13))->setChecked(true);
    form->ApplyButton(0)->click();
    const PolicyValueSpec* list = TableValue(3238, 17);
    QCOMPARE(TextOf(*list, Stored(*list)),
             std::string("400,401,402,403,404,405,406,407,408,409,410,411,412,413,414,415,"));
  }

  // The POST body and COOKIES filters alike: 0 off, 1 the own keywords, 2
  // the built-in list, shown and written when chosen (the filter reads only
  // the list); the own rows come back when the own keywords are chosen again.
  void BuiltInKeywords_data() {
    QTest::addColumn<uint>("page");
    QTest::addColumn<int>("group");
    QTest::addColumn<uint>("code");
    QTest::newRow("POST content") << 18000u << 1 << 3234u;
    QTest::newRow("COOKIES") << 19000u << 0 << 3236u;
  }
  void BuiltInKeywords() {
    QFETCH(uint, page);
    QFETCH(int, group);
    QFETCH(uint, code);
    // The built-in list for the group, from the policy library, is what choosing 2 must show and
    // write.
    const std::span<const std::string_view> builtin =
        code == 3234 ? policy::PostContentKeywordList() : policy::CookieKeywordList();
    Messages m;
    PolicyForm* form = Open(page, group);
    auto* panel = static_cast<ListEditPanel*>(form->Control(code, 18));
    auto* off = static_cast<QRadioButton*>(form->Control(code, 13, 0));
    auto* own = static_cast<QRadioButton*>(form->Control(code, 13, 1));
    auto* built_in = static_cast<QRadioButton*>(form->Control(code, 13, 2));
    // Off (0) disables the panel. Own keywords (1) enable it. Built-in (2) disables it and shows
    // exactly the built-in rows. Returning to 1 brings back the own rows set before.
    off->click();
    QVERIFY(!panel->isEnabled());
    own->click();
    QVERIFY(panel->isEnabled());
    panel->SetRows({{"evil", Tr(17051)}, {"ev.l", Tr(17052)}});
    built_in->click();
    QVERIFY(!panel->isEnabled());
    QCOMPARE(panel->RowCount(), static_cast<int>(builtin.size()));
    own->click();
    QCOMPARE(panel->Rows(), (std::vector<QStringList>{{"evil", Tr(17051)}, {"ev.l", Tr(17052)}}));
    // The own keywords are written as they are.
    form->ApplyButton(group)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    const PolicyValueSpec* flag = TableValue(code, 13);
    const PolicyValueSpec* keywords = TableValue(code, 18);
    QCOMPARE(DwordOf(Stored(*flag)), 1u);
    QVERIFY(Stored(*keywords) == ListBytes({"evil", "RegExp|ev.l"}));
    // Choosing built-in alone is a change to apply.
    built_in->click();
    QVERIFY(form->ApplyButton(group)->isEnabled());
    m.seen.clear();
    form->ApplyButton(group)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    QCOMPARE(DwordOf(Stored(*flag)), 2u);
    std::vector<std::string> expected(builtin.begin(), builtin.end());
    QVERIFY(Stored(*keywords) == ListBytes(expected));
    // Emptying the panel and reloading shows that the reload refills the built-in rows from the
    // stored flag.
    panel->SetRows({});
    form->Activate();
    QVERIFY(built_in->isChecked() && !panel->isEnabled());
    QCOMPARE(panel->RowCount(), static_cast<int>(expected.size()));
  }

  // The filter loads at most 64 plain keywords and 32 expressions of a
  // list: Add and Modify refuse a row past that with the limit named.
  void KeywordListLimits() {
    Messages m;
    PolicyForm* form = Open(18000, 1);
    // The own-keywords radio is clicked first; the panel is disabled otherwise.
    static_cast<QRadioButton*>(form->Control(3234, 13, 1))->click();
    auto* panel = static_cast<ListEditPanel*>(form->Control(3234, 18));
    panel->SetRows({});
    // 64 plain keywords are taken, and the 65th is refused with Tr(10140) naming 64.
    for (int i = 0; i < 64; ++i) QCOMPARE(panel->AddRow({QStringLiteral("kw%1").arg(i), Tr(17051)}), 1);
    QCOMPARE(panel->AddRow({"one-more", Tr(17051)}), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(10140, {"64"})});
    // Expressions have their own count: 32 are taken next, and the 33rd is refused with Tr(10141)
    // naming 32.
    for (int i = 0; i < 32; ++i) QCOMPARE(panel->AddRow({QStringLiteral("ex%1.y").arg(i), Tr(17052)}), 1);
    m.seen.clear();
    QCOMPARE(panel->AddRow({"ex.more", Tr(17052)}), 0);
    QCOMPARE(m.seen, QStringList{TrFormat(10141, {"32"})});
    // A plain row turned into an expression counts with the expressions;
    // an expression changed in place does not count itself.
    panel->Select(0);
    // Row 0 is plain, and turning it into an expression would make a 33rd, so it is refused. Row
    // 64 is the first expression, and changing it keeps the count, so it is accepted.
    QCOMPARE(panel->ModifyRow(0, {"kw0", Tr(17052)}), 0);
    panel->Select(64);
    QCOMPARE(panel->ModifyRow(64, {"ex0.z", Tr(17052)}), 1);
    QCOMPARE(panel->RowCount(), 96);
    m.seen.clear();
    form->ApplyButton(1)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
  }

  // The back-end address is checked before anything of its group is sent.
  void ReverseProxyAddress_data() {
    // Each row is an address for the back-end field, taken or not.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::newRow("IPv4") << "10.0.0.5" << true;
    QTest::newRow("IPv6") << "fd00::5" << true;
    QTest::newRow("host name") << "backend-1.example" << true;
    QTest::newRow("octet 300") << "10.0.0.300" << false;
    QTest::newRow("three octets") << "10.0.5" << false;
    QTest::newRow("a URL") << "http://10.0.0.5" << false;
    QTest::newRow("with its port") << "10.0.0.5:8080" << false;
    QTest::newRow("a blank") << "back end" << false;
    QTest::newRow("empty") << "" << false;
  }
  void ReverseProxyAddress() {
    QFETCH(QString, text);
    QFETCH(bool, taken);
    Messages m;
    Sent sent;
    PolicyForm* form = Open(34000, 0);
    static_cast<QCheckBox*>(form->Control(3251, 13))->setChecked(true);
    static_cast<QLineEdit*>(form->Control(3251, 17))->setText(text);
    sent.codes.clear();
    // A taken address gives Apply 1, a 3251 set and the success message. A refused one gives 0, no
    // set, and Tr(10142) naming the text.
    QCOMPARE(form->Apply(0), taken ? 1 : 0);
    QCOMPARE(sent.SetSent(3251), taken);
    QCOMPARE(m.seen, QStringList{taken ? Tr(11039) : TrFormat(10142, {text})});
    // The stored text must be exactly what was typed.
    if (taken) QCOMPARE(TextOf(*TableValue(3251, 17), Stored(*TableValue(3251, 17))), text.toStdString());
  }

  // "Restore Defaults" fills the three time-outs from the policy table; the
  // name-resolution time-out, which no request carries, is named.
  void ReverseProxyRestoreDefaults() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(34000, 2);
    static_cast<QCheckBox*>(form->Control(3253, 13))->setChecked(true);
    // All three time-outs are set to 5 and applied first, so the defaults differ from what the
    // page shows.
    for (int word = 14; word <= 16; ++word) static_cast<QLineEdit*>(form->Control(3253, word))->setText("5");
    form->ApplyButton(2)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    QVERIFY(!form->Dirty(2));
    sent.codes.clear();
    // The restore button only fills the fields. Nothing is sent, but the group becomes unsaved.
    static_cast<QPushButton*>(form->ButtonOf(34012))->click();
    QVERIFY(sent.codes.empty());  // nothing sent until applied
    QVERIFY(form->Dirty(2));
    form->ApplyButton(2)->click();
    for (int word = 14; word <= 16; ++word) {
      const PolicyValueSpec* s = TableValue(3253, word);
      // After Apply each field shows, and the registry holds, the table's default DWORD. The gate
      // keeps the 1 applied before.
      QCOMPARE(static_cast<QLineEdit*>(form->Control(3253, word))->text(), QString::number(s->dword));
      QCOMPARE(DwordOf(Stored(*s)), s->dword);
    }
    QCOMPARE(DwordOf(Stored(*TableValue(3253, 13))), 1u);
    const PolicyValueSpec* resolve = policy::FindPolicyValue(policy::kScopePolicy, "ReverseProxy", "ResolveTimeout");
    QVERIFY(resolve != nullptr);
    bool named = false;
    // Some label must read Tr(34007) formatted with the table's ResolveTimeout default.
    for (QLabel* l : form->findChildren<QLabel*>()) {
      named = named || l->text() == TrFormat(34007, {QString::number(resolve->dword)});
    }
    QVERIFY(named);
  }

  void LoginAddressList() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(kSystemPage, 0);
    auto* list = static_cast<ListEditPanel*>(form->Control(7000, 17));
    // The list is emptied, so the two rows below are all it holds.
    list->SetRows({});
    QCOMPARE(list->AddRow({"10.0.0.1"}), 1);
    QCOMPARE(list->AddRow({"10.0.0.2"}), 1);
    form->ApplyButton(0)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    // Slot 17 is index 0; the list goes out as comma-ended addresses.
    QCOMPARE(sent.slot_text[0][7000], std::string("10.0.0.1,10.0.0.2,"));
    std::string stored;
    QCOMPARE(RegReadString(kProductKey, "LoginIP", &stored), 1);
    QCOMPARE(stored, std::string("10.0.0.1,10.0.0.2,"));
    // Empty pieces are dropped when the text is read.
    QCOMPARE(RegWriteString(kProductKey, "LoginIP", "1.2.3.4,,5.6.7.8"), 1);
    form->Activate();
    QCOMPARE(list->Rows(), (std::vector<QStringList>{{"1.2.3.4"}, {"5.6.7.8"}}));
  }

  void ComputerControlAsksFirst() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(kSystemPage, 3);
    sent.codes.clear();
    // Answered No, the button's question stops it before any request.
    m.no_to.insert(Tr(23043));
    static_cast<QPushButton*>(form->ButtonOf(23022))->click();
    QCOMPARE(m.seen, QStringList{Tr(23043)});
    QVERIFY(sent.codes.empty());
    // The real question box: No is its default button.
    SetMessageHook(nullptr);
    bool checked = false;
    QTimer::singleShot(0, [&checked] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      checked = box->defaultButton() == box->button(QMessageBox::No) && box->text() == Tr(23044);
      box->button(QMessageBox::No)->click();
    });
    static_cast<QPushButton*>(form->ButtonOf(23023))->click();
    QVERIFY(checked);
    QVERIFY(sent.codes.empty());
  }

  void InitialisingContentFollowsTheValue() {
    Messages m;
    const std::string iis = std::string(kProductKey) + "\\IISDATA";
    // The content editor follows the stored value on load: enabled only for 2. Clicking the radio
    // with value 2 enables it whatever was stored.
    for (uint32_t v : {2u, 0u, 1u}) {
      QCOMPARE(RegWriteDword(iis, "NMB_IISDATA_2", v), 1);
      PolicyForm* form = Open(kSystemPage, 4);
      form->Activate();
      QCOMPARE(form->Control(7003, 17)->isEnabled(), v == 2);
      // Choosing "return content" enables it at once.
      static_cast<QRadioButton*>(form->Control(7003, 13, 2))->click();
      QVERIFY(form->Control(7003, 17)->isEnabled());
    }
    QCOMPARE(m.seen, QStringList());
  }

  void BlockActionContentOnlyForActionOne() {
    Messages m;
    PolicyForm* form = Open(12000, 4);
    auto* gate = static_cast<QCheckBox*>(form->Control(3206, 13));
    auto* panel = static_cast<BlockActionPanel*>(form->Control(3206, 14));
    // With the gate on, action 1 enables the content and action 0 disables it. With the gate off,
    // the whole panel is disabled even after clicking 1.
    gate->setChecked(true);
    panel->radio(1)->click();
    QVERIFY(panel->content()->isEnabled());
    panel->radio(0)->click();
    QVERIFY(!panel->content()->isEnabled());
    gate->setChecked(false);
    panel->radio(1)->click();
    QVERIFY(!panel->isEnabled());
    // The hint text is compared literally in English.
    QCOMPARE(panel->hint()->text(), QStringLiteral("Tip: No more than 2048 bytes.\nYou can enter HTML code."));
  }

  // Unsaved changes: the apply button, the questions on leaving, and the
  // status line whose button reloads the policy.
  void UnsavedChangesAndApplyConfig() {
    Messages m;
    Sent sent;
    PolicyForm* form = Open(12000, 2);
    QTreeWidgetItem* policy_node = window_->tree()->currentItem();
    auto* https = static_cast<QCheckBox*>(form->Control(3204, 13));
    QVERIFY(!form->ApplyButton(2)->isEnabled());
    // The page tracks edits, not values: toggling back to the stored state still leaves Apply
    // enabled.
    https->toggle();
    QVERIFY(form->ApplyButton(2)->isEnabled());
    https->toggle();  // back to the stored value: still an edit to apply
    QVERIFY(form->ApplyButton(2)->isEnabled());
    // Another node, answered No: the page stays with its edit.
    ServerEntry* server = window_->servers()[0].get();
    // Leaving for another tree node asks Tr(10039). Answered No, the tree returns to the policy
    // node and the edit stays.
    m.no_to.insert(Tr(10039));
    window_->tree()->setCurrentItem(server->firewall);
    QCOMPARE(m.seen, QStringList{Tr(10039)});
    QCOMPARE(window_->tree()->currentItem(), policy_node);
    QVERIFY(form->ApplyButton(2)->isEnabled());
    // Another container tab, answered No.
    auto* container = qobject_cast<PolicyContainer*>(window_->page_area()->currentWidget());
    QVERIFY(container != nullptr);
    // Switching the container's tab also asks, and No keeps tab 0. That makes two questions so
    // far.
    container->tabs()->setCurrentIndex(5);
    QCOMPARE(container->tabs()->currentIndex(), 0);
    QCOMPARE(m.seen.size(), 2);
    // Apply: the status line, then Apply Config.
    QVERIFY(!form->reload_note()->isVisible());
    // Apply shows the reload note. Its button sends 3201, shows Tr(12045) and hides the note.
    form->ApplyButton(2)->click();
    QCOMPARE(m.seen.last(), Tr(11039));
    QVERIFY(form->reload_note()->isVisible());
    sent.codes.clear();
    form->reload_button()->click();
    QCOMPARE(m.seen.last(), Tr(12045));
    QVERIFY(sent.SetSent(3201));
    QVERIFY(!form->reload_note()->isVisible());
    // Nothing unsaved: leaving asks nothing; an edit answered Yes leaves.
    const int asked = m.seen.size();
    window_->tree()->setCurrentItem(server->firewall);
    QCOMPARE(m.seen.size(), asked);
    // The page is opened again because the tree moved away. An edit answered Yes then lets the
    // tree leave.
    form = Open(12000, 2);
    static_cast<QCheckBox*>(form->Control(3204, 13))->toggle();
    m.no_to.clear();
    window_->tree()->setCurrentItem(server->firewall);
    QCOMPARE(m.seen.last(), Tr(10039));
    QCOMPARE(window_->tree()->currentItem(), server->firewall);
  }

  // The IP access control's word 15: the source bit belongs to the black
  // and white lists only; the dynamic white list writes 4 whatever the
  // source radios last showed, and a stored 3 shows white + file.
  void IpAccessModeBits() {
    Messages m;
    PolicyForm* f = Open(13000, 0);
    QVERIFY(f != nullptr);
    Check(f, 3207, 13, true);
    // White list (2) and then file source (1). The list panel and button 13018 are disabled while
    // the source is a file.
    Choose(f, 3207, 15, 2);
    Choose(f, 3207, 15, 1);
    Type(f, 3207, 19, QStringLiteral("/srv/white.ipl"));
    auto* source_file = At<QRadioButton>(f, 3207, 15, 1);
    QVERIFY(source_file->isEnabled());
    QVERIFY(!At<ListEditPanel>(f, 3207, 18)->isEnabled());
    QVERIFY(!f->ButtonOf(13018)->isEnabled());
    {
      Recorder rec;
      QCOMPARE(f->Apply(0), 1);
      // words[2] is word 15; white plus file is sent as 3.
      QCOMPARE(rec.sets.at(0).words[2], 3u);
    }
    // Choosing 4 disables the source radio and enables button 13018. Word 15 is then sent and
    // stored as 4, whatever the source radio showed.
    Choose(f, 3207, 15, 4);
    QVERIFY(!source_file->isEnabled());
    QVERIFY(f->ButtonOf(13018)->isEnabled());
    {
      Recorder rec;
      QCOMPARE(f->Apply(0), 1);
      QCOMPARE(rec.sets.at(0).words[2], 4u);
    }
    uint32_t mode = 0;
    QCOMPARE(RegReadDword(std::string(kGlobalKey) + "\\IP\\IPAccessControl", "Policy", &mode), 1);
    QCOMPARE(mode, 4u);
    // A stored 3 read by a page built anew checks both the white list and the file source, and not
    // 4.
    QVERIFY(RegWriteDword(std::string(kGlobalKey) + "\\IP\\IPAccessControl", "Policy", 3) == 1);
    PolicyForm* again = Fresh(13000, 0);
    QVERIFY(At<QRadioButton>(again, 3207, 15, 2)->isChecked());
    QVERIFY(At<QRadioButton>(again, 3207, 15, 1)->isChecked());
    QVERIFY(!At<QRadioButton>(again, 3207, 15, 4)->isChecked());
  }

  // Numbers and entries the pages refuse before anything is sent.
  void RefusedBeforeSending_data() {
    // `which` selects one case of the switch in RefusedBeforeSending.
    QTest::addColumn<int>("which");
    QTest::newRow("block time 0") << 0;
    QTest::newRow("period 0") << 1;
    QTest::newRow("header limit -2") << 2;
    QTest::newRow("reload period 0") << 3;
    QTest::newRow("replacement too long") << 4;
  }
  void RefusedBeforeSending() {
    QFETCH(int, which);
    Messages m;
    PolicyForm* f = nullptr;
    int group = 0;
    switch (which) {
      case 0:
        f = Open(14000, 0);
        Type(f, 3210, 15, QStringLiteral("0"));
        break;
      case 1:
        f = Open(14000, 0);
        Type(f, 3212, 14, QStringLiteral("0"));
        break;
      case 2: {
        f = Open(16000, 2);
        group = 2;
        // Stored by another client: the page shows it and refuses to send it.
        auto* l = At<ListEditPanel>(f, 3218, 14);
        std::vector<QStringList> rows = l->Rows();
        // Row 0's limit becomes -2 through SetRows, which skips the checks Add and Modify apply.
        rows[0][1] = QStringLiteral("-2");
        l->SetRows(rows);
        break;
      }
      case 3:
        f = Open(kDynamicWhiteDialog, 0);
        Type(f, 3209, 14, QStringLiteral("0"));
        break;
      case 4: {
        f = Open(16000, 6);
        group = 6;
        auto* l = At<ListEditPanel>(f, 3223, 14);
        std::vector<QStringList> rows = l->Rows();
        // Row 0 gets the Tr(16034) treatment with a 32-character replacement.
        rows[0][1] = Tr(16034);
        rows[0][2] = QString(32, QLatin1Char('x'));
        l->SetRows(rows);
        break;
      }
    }
    QVERIFY(f != nullptr);
    // Created after the edits, so only what Apply sends is recorded.
    Recorder rec;
    m.seen.clear();
    QCOMPARE(f->Apply(group), 0);
    QCOMPARE(rec.sets.size(), size_t{0});
    QCOMPARE(m.seen.size(), 1);
    // One message, and not the step-failure text Tr(11036), so the page refused before sending
    // rather than the service failing.
    QVERIFY(m.seen[0] != Tr(11036));
  }

  // List rules: 16 addresses at most, no malformed address, a header name
  // once.
  void ListRules() {
    Messages m;
    PolicyForm* ip = Open(13000, 1);
    auto* list = At<ListEditPanel>(ip, 3208, 17);
    Check(ip, 3208, 13, true);
    // An octet of 300 and "abc*" are refused; the wildcard "10.0.0.*" is taken.
    QCOMPARE(list->AddRow({QStringLiteral("10.0.0.300")}), 0);
    QCOMPARE(list->AddRow({QStringLiteral("10.0.0.*")}), 1);
    QCOMPARE(list->AddRow({QStringLiteral("abc*")}), 0);
    while (list->RowCount() < 16) QCOMPARE(list->AddRow({QStringLiteral("10.1.0.%1").arg(list->RowCount())}), 1);
    QCOMPARE(list->AddRow({QStringLiteral("10.2.0.1")}), 0);
    QCOMPARE(m.seen.last(), TrFormat(10043, {QStringLiteral("16")}));

    PolicyForm* http = Open(16000, 5);
    auto* user = At<ListEditPanel>(http, 3222, 13);
    // Names are compared regardless of case, so "cookie" meets the stored COOKIE and is refused
    // with Tr(21030). A limit of "x" is refused too.
    QCOMPARE(user->AddRow({QStringLiteral("cookie"), QStringLiteral("10")}), 0);  // COOKIE is there
    QCOMPARE(m.seen.last(), Tr(21030));
    QCOMPARE(user->AddRow({QStringLiteral("X-A"), QStringLiteral("x")}), 0);
    // The general headers list offers no Add button.
    QVERIFY(At<ListEditPanel>(Open(16000, 2), 3218, 14)->add_button()->isHidden());
  }

  // From the page to the filter: an entry added to the URL black list of
  // the public policy and "Apply Config" from the status line make the real
  // web host with KTF block a request it served before, and the block log
  // names the entry.
  void UrlBlackListReachesTheFilter() {
    // The test needs the filter site, so the default start from init is torn down and redone.
    cleanup();
    Start(true);
    QVERIFY(test::WriteFile(root_->Host("www/members/page.html"), "<html>members</html>"));
    test::WebHostProcess host;
    QVERIFY(host.Start());
    // Each call opens a new connection for one GET and returns the parsed reply.
    const auto get = [&host](const std::string& target) {
      test::HttpConnection c(host.Port());
      c.Send(test::Request("GET", target));
      return c.Read();
    };
    // The filter answers once the service has published the policy.
    QTRY_VERIFY_WITH_TIMEOUT(get("/index.html").status == 200, 15000);
    QCOMPARE(get("/members/page.html").body, std::string("<html>members</html>"));

    Messages m;
    PolicyForm* form = Open(17000, 3);
    QVERIFY(form != nullptr);
    // Group 3's inner tab must be the one shown, titled Tr(17016).
    QCOMPARE(form->inner_tabs()->tabText(form->inner_tabs()->currentIndex()), Tr(17016));
    static_cast<QCheckBox*>(form->Control(3230, 13))->setChecked(true);
    QCOMPARE(static_cast<ListEditPanel*>(form->Control(3230, 18))->AddRow({"/members/"}), 1);
    form->ApplyButton(3)->click();
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    // Applied but not yet loaded: the filter still serves the page.
    QCOMPARE(get("/members/page.html").body, std::string("<html>members</html>"));
    QVERIFY(form->reload_note()->isVisible());
    form->reload_button()->click();
    QCOMPARE(m.seen.last(), Tr(12045));
    // After the reload the body must change within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(get("/members/page.html").body != "<html>members</html>", 10000);
    // Looks through every block log for a "Blacklist URL" text whose line, up to the next newline,
    // names the blocked path.
    const auto logged = [this] {
      for (const std::string& f : test::BlockLogs(root_->Host("opt/NBWSS3/KTFS/Global/KTF_Log/"))) {
        const std::string text = test::ReadFile(f);
        for (size_t at = text.find("Blacklist URL"); at != std::string::npos; at = text.find("Blacklist URL", at + 1)) {
          const std::string line = text.substr(at, text.find('\n', at) - at);
          if (line.find("/members/page.html") != std::string::npos) return true;
        }
      }
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(logged(), 10000);
    // Other pages are still served.
    QCOMPARE(get("/index.html").status, 200);
    QVERIFY(host.Stop());
  }

  // The screenshot walk renders every policy page's inner tabs and dialogs
  // in each language.
  void ScreenshotsOfThePages() {
    const std::string dir = root_->Host("shots");
    const std::string pw = root_->Host("pw");
    QVERIFY(test::WriteFile(pw, std::string(kFactoryAdminPassword) + "\n"));
    std::string out;
    // Runs the client program with the offscreen platform against this test's service. Its output,
    // stderr included, is shown when it fails.
    const int rc = test::RunCommand("QT_QPA_PLATFORM=offscreen " + test::BuiltProgram("client/KTF-Client") +
                                        " --screenshots " + dir + " --server 127.0.0.1:" + std::to_string(port_) +
                                        " --user admin --password-file " + pw + " 2>&1",
                                    &out);
    QVERIFY2(rc == 0, out.c_str());
    // NB_TEST_KEEP_SHOTS=DIR keeps the pictures for a look.
    if (const char* keep = std::getenv("NB_TEST_KEEP_SHOTS")) test::RunCommand("cp -r " + dir + "/. " + keep);
    const QStringList files = QDir(QString::fromStdString(dir)).entryList({"*.png"}, QDir::Files);
    // Each language's files are named "<prefix><digits>-<name>.png". Each listed name must appear
    // exactly once per language.
    for (const char* lang : {"en-", "zh-hans-", "zh-hant-"}) {
      const QStringList mine = files.filter(QRegularExpression(QStringLiteral("^%1\\d+-").arg(lang)));
      for (const char* name :
           {"policy-12000-1", "policy-13000-1", "dynamic-white-ip", "policy-14000-2", "policy-15000-1",
            "policy-16000-6", "policy-17000-1", "policy-17000-7", "policy-17000-2-list-add", "url-custom-supplement",
            "policy-18000-3", "policy-19000-1", "policy-20000-2", "policy-26000-1", "policy-34000-1", "policy-35000-1",
            "product-system-1", "product-system-2"}) {
        QVERIFY2(mine.filter(QRegularExpression(QStringLiteral("-%1\\.png$").arg(name))).size() == 1,
                 qPrintable(QString::fromLatin1(lang) + name));
      }
    }
  }

 private:
  // A scripted row: load shows the default tree (the page writes back what
  // the registry holds); the changed controls, applied, land in the registry
  // as the policy table maps each request; a fresh page reads them again.
  void RoundTripScripted(uint32_t page, int group, const Scripted& c) {
    // Applying the unchanged page must succeed. Each request it writes must match the registry, so
    // the load showed what is stored.
    Messages m;
    PolicyForm* form = Open(page, group);
    QVERIFY(form != nullptr);
    QVERIFY(!form->Dirty(group));
    // A dialog has no Apply button, hence the null test.
    QVERIFY(!form->ApplyButton(group) || !form->ApplyButton(group)->isEnabled());

    std::vector<SetRequest> before;
    {
      Recorder rec;
      // On failure, the messages shown are joined with '|' into the report.
      QVERIFY2(form->Apply(group) == 1, qPrintable(m.seen.join(QLatin1Char('|'))));
      before = rec.sets;
    }
    QVERIFY(!before.empty());
    for (const SetRequest& s : before) QVERIFY2(RegistryMismatch(s).isEmpty(), qPrintable(RegistryMismatch(s)));

    c.change(form);
    QVERIFY(form->Dirty(group));
    std::vector<SetRequest> after;
    {
      Recorder rec;
      m.seen.clear();
      // The dynamic white dialog is written by accepting it; pages by their Apply button.
      if (page == kDynamicWhiteDialog) {
        dialog_->accept();
        QCOMPARE(dialog_->result(), static_cast<int>(QDialog::Accepted));
      } else {
        QVERIFY(form->ApplyButton(group)->isEnabled());
        form->ApplyButton(group)->click();
      }
      after = rec.sets;
    }
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    QVERIFY(!form->Dirty(group));
    // The same requests as before, except the user-defined headers group, whose added row brings
    // one more.
    QCOMPARE(after.size(), before.size() + (page == 16000 && group == 5 ? 1 : 0));
    for (const SetRequest& s : after) QVERIFY2(RegistryMismatch(s).isEmpty(), qPrintable(RegistryMismatch(s)));
    // Each expected value must be in the matching request and must differ from the value the
    // unchanged page sent.
    for (const Expect& e : c.expect) {
      const SetRequest* now = Find(after, e.code, e.item);
      QVERIFY2(now != nullptr, qPrintable(QStringLiteral("no request %1 %2").arg(e.code).arg(e.item.c_str())));
      QVERIFY2(ValueOf(*now, e.word) == e.value,
               qPrintable(QStringLiteral("%1 word %2 %3: %4").arg(e.code).arg(e.word).arg(e.item.c_str(), Escaped(ValueOf(*now, e.word)))));
      // Every change is away from the default tree.
      if (const SetRequest* old = Find(before, e.code, e.item)) QVERIFY(ValueOf(*old, e.word) != e.value);
    }

    // A fresh page shows the stored values: it writes back the same requests.
    PolicyForm* again = Fresh(page, group);
    QVERIFY(again != nullptr);
    Recorder rec;
    QCOMPARE(again->Apply(group), 1);
    QCOMPARE(rec.sets.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
      QCOMPARE(rec.sets[i].code, after[i].code);
      QCOMPARE(rec.sets[i].item, after[i].item);
      for (int w = 13; w <= 19; ++w) QCOMPARE(ValueOf(rec.sets[i], w), ValueOf(after[i], w));
    }
  }

  // Shows the page (tree node, container tab, inner tab of `group`), or
  // opens the dynamic white IP dialog.
  PolicyForm* Open(uint32_t page, int group) {
    // All pages are for the first server's "Global" policy.
    ServerEntry* e = window_->servers()[0].get();
    PolicyForm* form = nullptr;
    // A new dialog replaces and destroys the one kept from an earlier call.
    if (page == kDynamicWhiteDialog) {
      dialog_ = std::make_unique<DynamicWhiteIpDialog>(window_.get(), e, QStringLiteral("Global"));
      return dialog_->form();
    }
    if (page == kSystemPage) {
      // The system page hangs under the server's root node. The other pages are tabs of the
      // container under the firewall node, found by their index in TabIds.
      window_->tree()->setCurrentItem(Child(e->root, Tr(10005)));
      form = qobject_cast<PolicyForm*>(window_->page_area()->currentWidget());
    } else {
      window_->tree()->setCurrentItem(Child(e->firewall, Tr(10002)));
      auto* container = qobject_cast<PolicyContainer*>(window_->page_area()->currentWidget());
      if (container == nullptr) return nullptr;
      const auto& ids = PolicyContainer::TabIds();
      const int index = static_cast<int>(std::find(ids.begin(), ids.end(), page) - ids.begin());
      container->tabs()->setCurrentIndex(index);
      form = qobject_cast<PolicyForm*>(container->TabPage(index));
    }
    // Pages with inner tabs show the tab that holds `group`.
    if (form != nullptr && form->inner_tabs() != nullptr) form->inner_tabs()->setCurrentIndex(form->TabOf(group));
    return form;
  }

  // A page built anew (nothing kept from the one that applied), showing the
  // inner tab of `group`.
  PolicyForm* Fresh(uint32_t page, int group) {
    // The dialog is always built anew by Open, so it needs no separate path.
    if (page == kDynamicWhiteDialog) return Open(page, group);
    // Built without a parent and owned by fresh_; the next call destroys the previous one.
    fresh_.reset(MakePolicyPage(nullptr, page, window_->servers()[0].get(), QStringLiteral("Global")));
    if (!fresh_) return nullptr;
    const int tab = fresh_->inner_tabs() != nullptr ? fresh_->TabOf(group) : 0;
    // A tab above 0 is selected. Tab 0 is already current in a new page, so Activate is called
    // instead.
    if (tab > 0) {
      fresh_->inner_tabs()->setCurrentIndex(tab);
    } else {
      fresh_->Activate();
    }
    return fresh_.get();
  }

  // Puts a control to a state no load leaves it in, so a reload must fill it.
  static void ClearControl(PolicyForm* form, const FieldSpec& f) {
    // Text, content and list controls are set to values a load replaces. Check boxes and radios
    // are left as they are.
    QWidget* w = ControlOf(form, f);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText("x");
    if (auto* t = qobject_cast<QPlainTextEdit*>(w)) t->setPlainText("x");
    if (auto* l = qobject_cast<ListEditPanel*>(w)) l->SetRows({});
    if (auto* p = qobject_cast<BlockActionPanel*>(w)) p->SetContent("x");
  }

  // The machine root for this test, removed last in cleanup.
  std::unique_ptr<test::TempRoot> root_;
  std::unique_ptr<MainWindow> window_;
  // Set only by Open for the dynamic white IP dialog.
  std::unique_ptr<DynamicWhiteIpDialog> dialog_;
  // The page Fresh builds, kept until the next Fresh or cleanup.
  std::unique_ptr<PolicyForm> fresh_;
  // The service's management port, filled by StartService and used for login and the screenshot
  // walk.
  uint16_t port_ = 0;
};

}  // namespace nb::client

// Creates the application and runs each private slot, with init and cleanup around each. The moc
// include supplies the Q_OBJECT code for a class defined in this file.
QTEST_MAIN(nb::client::PolicyPagesE2E)
#include "policy_pages_e2e_test.moc"
