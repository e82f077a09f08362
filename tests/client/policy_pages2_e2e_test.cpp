// The IP, proactive defence, anti-hotlinking, HTTP header and POST pages
// (and the dynamic white IP dialog) against the real management service in
// a temporary machine root, driven through their widgets: one table of
// groups, each loaded, changed in every control, applied, compared with the
// registry through the policy table, and read again by a fresh page. Then
// the pages' own rules, and their texts in the three languages.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/language.h"
#include "client/main_window.h"
#include "client/policy_pages.h"
#include "client/ui_texts.h"
#include "common/registry.h"
#include "netmodule/client_texts.h"
#include "netmodule/service_request.h"
#include "policy/policy_table.h"
#include "tests/client/service_fixture.h"
#include "support/temp_root.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kFactoryAdminPassword;
using netmod::kWordDirection;
using netmod::kWordItem;
using netmod::ServiceRequest;
using policy::kFormItem;
using policy::PolicyValueSpec;
using policy::RequestValues;
using test_fixture::StartService;
using test_fixture::StopService;

namespace {

// The registry key under which the pages' values are stored; RegistryMismatch appends each
// record's subkey to it.
constexpr char kGlobalKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";
// Passing this as a title makes Open, Reopen and RoundTrip use the dynamic white IP dialog instead
// of a container tab.
constexpr uint32_t kDynamicWhiteDialog = 25000;

struct Messages {
  QStringList seen;
  Messages() {
    // The hook records every message text and answers Yes when Yes is offered, otherwise Ok.
    // Delete questions are therefore accepted without a user, and tests can compare exactly which
    // messages appeared.
    SetMessageHook([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons buttons) {
      seen << text;
      return (buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
  }
  // Removing the hook on destruction keeps the recording scoped to one Messages object.
  ~Messages() { SetMessageHook(nullptr); }
};

// A set request as the page sent it.
struct Sent {
  // words[] holds request words 13 to 16, indexed as word minus 13; texts[] holds text blocks 17
  // to 19, indexed as word minus 17.
  uint32_t code = 0;
  std::string item;
  uint32_t words[4] = {};
  std::string texts[3];
};

struct Recorder {
  std::vector<Sent> sets;
  int gets = 0;
  Recorder() {
    SetRequestObserver([this](const ServiceRequest& r) {
      // Every request that is not a set is only counted, not recorded.
      if (r.Word(kWordDirection) != kDirectionSet) {
        ++gets;
        return;
      }
      Sent s;
      s.code = r.Code();
      s.item = r.TextOrEmpty(kWordItem);
      for (int i = 0; i < 4; ++i) s.words[i] = r.Word(13 + i);
      // A block the request lacks is stored as an empty string, so later comparisons never see
      // null.
      for (int i = 0; i < 3; ++i) s.texts[i] = r.BlockText(17 + i) != nullptr ? r.BlockText(17 + i) : "";
      sets.push_back(std::move(s));
    });
  }
  ~Recorder() { SetRequestObserver(nullptr); }
};

// A list's wire text (entries each ended by CR LF) as lines.
std::string Lines(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A text for a failure message: control bytes as \xNN.
QString Shown(const std::string& s) {
  QString out;
  // Bytes below 0x20 become \xNN, so CR shows as \x0d. Other bytes become the QChar of the same
  // value.
  for (unsigned char c : s) out += c < 0x20 ? QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0')) : QChar(c);
  return out;
}

// Where the registry differs from what the policy table says `s` writes;
// empty when it holds exactly that.
QString RegistryMismatch(const Sent& s) {
  QString out;
  // Every record the policy table lists for the request's code is checked against the registry.
  for (const PolicyValueSpec* rec : RequestValues(s.code)) {
    std::string name(rec->name);
    // Per-item records are compared only for the item the request names. Code 3222 is the
    // exception: its single record is read under the request's item name.
    if (rec->request.form == kFormItem) {
      // A user-defined header's limit has the name the request gives.
      if (s.code == 3222) {
        name = s.item;
      } else if (name != s.item) {
        continue;
      }
    }
    // The full key is the base key, plus a backslash and the record's subkey when it has one.
    const std::string key = std::string(kGlobalKey) + (rec->key.empty() ? "" : "\\" + std::string(rec->key));
    const int w = rec->request.word;
    RegValue v;
    // A value that cannot be read is reported as missing, and its record is not compared further.
    if (RegReadValue(key, name, &v) != 1) {
      out += QStringLiteral("%1 %2 missing; ").arg(QString::fromStdString(key), QString::fromStdString(name));
      continue;
    }
    // The data is cut to the size the read reported before anything is compared.
    v.data.resize(std::min<size_t>(v.data.size(), v.size));
    std::string want;
    std::string got;
    if (rec->type == REG_DWORD) {
      uint32_t d = 0;
      // A DWORD is decoded only when exactly four bytes are present; otherwise 0 is compared with
      // the request word.
      if (v.data.size() == 4) std::memcpy(&d, v.data.data(), 4);
      want = std::to_string(s.words[w - 13]);
      got = std::to_string(d);
    } else if (rec->type == REG_MULTI_SZ) {
      want = Lines(s.texts[w - 17]);
      // For a multi-string, NUL separators become newlines and trailing ones are dropped, so
      // "a\0b\0\0" reads as "a\nb", which is compared with the wire text converted by Lines.
      for (uint8_t c : v.data) got += c == 0 ? '\n' : static_cast<char>(c);
      while (!got.empty() && got.back() == '\n') got.pop_back();
    } else {
      got.assign(v.data.begin(), v.data.end());
      // A single terminating NUL is dropped from REG_SZ text. Other types are compared byte for
      // byte with the text slot.
      if (rec->type == REG_SZ && !got.empty() && got.back() == '\0') got.pop_back();
      // For 3223 the expected value follows words[1]. With 1 it is the fixed marker text, with 2
      // it is the first text slot (for example "none"), and with any other value it is empty.
      want = s.texts[w - 17];
      // A response header's treatment: its kind travels in word 14.
      if (s.code == 3223) want = s.words[1] == 1 ? "NMB_RESPONSEHEADER_DEL" : s.words[1] == 2 ? s.texts[0] : "";
    }
    // All mismatches are appended to one string, so an empty result means every record matched.
    if (want != got) {
      out += QStringLiteral("%1 %2: registry \"%3\", request \"%4\"; ")
                 .arg(QString::fromStdString(key), QString::fromStdString(name), Shown(got), Shown(want));
    }
  }
  return out;
}

// One value a group writes after the change: words as decimal numbers,
// slots as text, lists as their entries one per line.
struct Expect {
  // `item` stays empty for requests that are not sent per item.
  uint32_t code;
  int word;
  std::string item;  // the per-item requests
  std::string value;
};

std::string ValueOf(const Sent& s, int word) {
  // `word` must be 13 to 19. Words come back as decimal text. A slot containing CR LF is turned
  // into lines, while comma-joined lists such as "GET,HEAD,POST," stay as sent.
  if (word >= 13 && word <= 16) return std::to_string(s.words[word - 13]);
  const std::string& slot = s.texts[word - 17];
  return slot.find("\r\n") != std::string::npos ? Lines(slot) : slot;
}

const Sent* Find(const std::vector<Sent>& sets, uint32_t code, const std::string& item) {
  for (const Sent& s : sets) {
    // Returns the first request with this code and item, or null when there is none.
    if (s.code == code && s.item == item) return &s;
  }
  return nullptr;
}

// ---- driving the widgets ----------------------------------------------------

template <typename T>
T* At(PolicyForm* f, uint32_t code, int word, int64_t value = -1) {
  // `value` tells apart radio buttons that share a code and word; -1 is used for every other
  // control. A missing control only prints a warning and returns null.
  T* w = qobject_cast<T*>(f->Control(code, word, value));
  if (w == nullptr) qWarning("no control for %u word %d", code, word);
  return w;
}
// Check uses setChecked, while Choose uses click() so the radio's clicked signal fires as it would
// for a user.
void Check(PolicyForm* f, uint32_t code, int word, bool on) { At<QCheckBox>(f, code, word)->setChecked(on); }
void Choose(PolicyForm* f, uint32_t code, int word, uint32_t value) {
  At<QRadioButton>(f, code, word, value)->click();
}
void Type(PolicyForm* f, uint32_t code, int word, const QString& text) {
  At<QLineEdit>(f, code, word)->setText(text);
}
void Act(PolicyForm* f, uint32_t code, int action, const QString& content) {
  // The block action panel sits at word 14. The radio index picked here is the value the cases
  // expect in word 14, for example Act(…, 2, …) expects "2".
  auto* p = At<BlockActionPanel>(f, code, 14);
  p->radio(action)->click();
  p->content()->setPlainText(content);
}
// Replaces a list's rows through its Delete and Add (the question answered Yes).
void Rows(PolicyForm* f, uint32_t code, int word, const std::vector<QStringList>& rows) {
  auto* l = At<ListEditPanel>(f, code, word);
  // Row 0 is deleted repeatedly. Each Delete must really remove the row, which needs the question
  // answered, or the loop never ends.
  while (l->RowCount() > 0) {
    l->Select(0);
    l->Delete();
  }
  // AddRow returns 1 when the row is accepted.
  for (const QStringList& r : rows) QCOMPARE(l->AddRow(r), 1);
}
// Changes the value cells of the row named `name`.
void Item(PolicyForm* f, uint32_t code, int word, const QString& name, const QStringList& cells) {
  auto* l = At<ListEditPanel>(f, code, word);
  const std::vector<QStringList> rows = l->Rows();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    // Rows are matched by their first cell, and only the first match is changed. The new row is
    // the name followed by the given cells, and QFAIL runs when no row matches.
    if (rows[static_cast<size_t>(i)].value(0) != name) continue;
    l->Select(i);
    QCOMPARE(l->ModifyRow(i, QStringList{name} + cells), 1);
    return;
  }
  QFAIL(qPrintable("no row " + name));
}

struct Case {
  // The title selects a container tab through PolicyContainer::TabIds; `group` is the group index
  // passed to Apply, Dirty and ApplyButton.
  uint32_t title;  // the container tab, or 25000 for the dialog
  int inner_tab;   // -1: none
  int group;
  std::function<void(PolicyForm*)> change;
  std::vector<Expect> expect;
};

// These texts are typed into a post content row's match column. Rows with kRegExp are expected on
// the wire as "RegExp|text" and kPlain rows as the bare text.
const QString kRegExp = QStringLiteral("Regular Expression Match");
const QString kPlain = QStringLiteral("Original Match");

// The list is rebuilt on every call. RoundTrip picks a case by its position, and the names serve
// as data row tags.
std::vector<std::pair<const char*, Case>> Cases() {
  return {
      {"ip access control",
       {13000, -1, 0,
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
       {13000, -1, 0,
        [](PolicyForm* f) {
          Check(f, 3207, 13, true);
          Choose(f, 3207, 15, 2);
          // Choosing white (2) and then the file source (1) is expected to store 3 in word 15.
          Choose(f, 3207, 15, 1);  // the source: a file
          Type(f, 3207, 19, QStringLiteral("/srv/white.ipl"));
        },
        {{3207, 13, "", "1"}, {3207, 15, "", "3"}, {3207, 19, "", "/srv/white.ipl"}}}},
      {"privilege ip",
       {13000, -1, 1,
        [](PolicyForm* f) {
          Check(f, 3208, 13, true);
          // The wildcard entry shows that a trailing * is accepted in this list.
          Rows(f, 3208, 17, {{"10.1.1.1"}, {"10.1.2.*"}});
        },
        {{3208, 13, "", "1"}, {3208, 17, "", "10.1.1.1,10.1.2.*,"}}}},
      {"dynamic white ip",
       {kDynamicWhiteDialog, -1, 0,
        [](PolicyForm* f) {
          Type(f, 3209, 18, QStringLiteral("/welcome.asp"));
          Type(f, 3209, 17, QStringLiteral("/open/"));
          Type(f, 3209, 19, QStringLiteral("/srv/white.ipl"));
          Type(f, 3209, 14, QStringLiteral("30"));
          // Every field of the dialog is typed as text and expected back as that number in its
          // word.
          Type(f, 3209, 13, QStringLiteral("1440"));
        },
        {{3209, 18, "", "/welcome.asp"},
         {3209, 17, "", "/open/"},
         {3209, 19, "", "/srv/white.ipl"},
         {3209, 14, "", "30"},
         {3209, 13, "", "1440"}}}},
      {"ip behaviour",
       {14000, 0, 0,
        [](PolicyForm* f) {
          Check(f, 3210, 13, true);
          Type(f, 3210, 15, QStringLiteral("1200"));
          Act(f, 3210, 0, QStringLiteral("<p>slow down</p>"));
          Check(f, 3211, 13, false);
          Type(f, 3211, 14, QStringLiteral("5"));
          Type(f, 3211, 15, QStringLiteral("200"));
          Check(f, 3212, 13, false);
          Type(f, 3212, 14, QStringLiteral("20"));
          Type(f, 3212, 15, QStringLiteral("40"));
          // The method radios can only be chosen while the switch is on. The switch is therefore
          // turned on, method 1 picked and the switch turned off again, and word 16 must keep the
          // choice.
          Check(f, 3212, 13, true);  // the method radios follow the switch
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
       {14000, 1, 1,
        [](PolicyForm* f) {
          Check(f, 3213, 13, true);
          Act(f, 3213, 2, QStringLiteral("busy"));
          // Rows are entered as (url, count) and are expected stored as "count|url" lines, so
          // /api/ with 20 becomes "20|/api/".
          Rows(f, 3213, 18, {{"/api/", "20"}, {"/", "300"}});
        },
        {{3213, 13, "", "1"}, {3213, 14, "", "2"}, {3213, 17, "", "busy"}, {3213, 18, "", "20|/api/\n300|/"}}}},
      {"anti-hotlinking",
       {15000, -1, 0,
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
       {16000, 0, 0,
        [](PolicyForm* f) {
          Act(f, 3215, 2, QStringLiteral("bad header"));
          Check(f, 3215, 13, false);
        },
        {{3215, 13, "", "0"}, {3215, 14, "", "2"}, {3215, 17, "", "bad header"}}}},
      {"http methods and length",
       {16000, 0, 1,
        [](PolicyForm* f) {
          Check(f, 3216, 13, true);
          Type(f, 3216, 14, QStringLiteral("8192"));
          Check(f, 3217, 13, false);
          Rows(f, 3217, 17, {{"GET"}, {"HEAD"}, {"POST"}});
        },
        {{3216, 13, "", "1"}, {3216, 14, "", "8192"}, {3217, 13, "", "0"}, {3217, 17, "", "GET,HEAD,POST,"}}}},
      {"general headers",
       {16000, 1, 2,
        [](PolicyForm* f) {
          Check(f, 3218, 13, true);
          Item(f, 3218, 14, QStringLiteral("Connection"), {QStringLiteral("64")});
          // A limit of -1 travels as an unsigned 32-bit word, hence 4294967295.
          Item(f, 3218, 14, QStringLiteral("Via"), {QStringLiteral("-1")});
        },
        {{3218, 13, "Connection", "1"},
         {3218, 13, "Warning", "1"},
         {3218, 14, "Connection", "64"},
         {3218, 14, "Via", "4294967295"}}}},
      {"request headers",
       {16000, 2, 3,
        [](PolicyForm* f) {
          Check(f, 3219, 13, true);
          Item(f, 3219, 14, QStringLiteral("Host"), {QStringLiteral("2048")});
        },
        {{3219, 13, "Accept", "1"}, {3219, 14, "Host", "2048"}}}},
      {"entity headers",
       {16000, 3, 4,
        [](PolicyForm* f) {
          Check(f, 3220, 13, true);
          Item(f, 3220, 14, QStringLiteral("Content-Type"), {QStringLiteral("-1")});
        },
        {{3220, 13, "Allow", "1"}, {3220, 14, "Content-Type", "4294967295"}}}},
      {"user-defined headers",
       {16000, 4, 5,
        [](PolicyForm* f) {
          Check(f, 3221, 13, true);
          Item(f, 3222, 13, QStringLiteral("COOKIE"), {QStringLiteral("2048")});
          // X-Trace is new, so it joins the list in word 17 and adds one per-item 3222 request.
          // RoundTrip expects exactly that one extra request for this group.
          QCOMPARE(At<ListEditPanel>(f, 3222, 13)->AddRow({QStringLiteral("X-Trace"), QStringLiteral("100")}), 1);
        },
        {{3221, 13, "", "1"},
         {3221, 17, "", "COOKIE,X-Trace,"},
         {3222, 13, "COOKIE", "2048"},
         {3222, 13, "X-Trace", "100"}}}},
      {"response headers",
       {16000, 5, 6,
        [](PolicyForm* f) {
          Check(f, 3223, 13, false);
          // The three treatments are picked by their shown texts and are expected as kinds 0, 1
          // and 2 in word 14. Only ETag's kind 2 carries a text, "none", in word 17.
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
       {18000, 0, 0,
        [](PolicyForm* f) {
          Check(f, 3235, 13, true);
          Act(f, 3235, 0, QStringLiteral("no post"));
          Rows(f, 3235, 18, {{"/form/"}});
        },
        {{3235, 13, "", "1"}, {3235, 14, "", "0"}, {3235, 17, "", "no post"}, {3235, 18, "", "/form/"}}}},
      {"post content",
       {18000, 1, 1,
        [](PolicyForm* f) {
          // Choosing 1 here keeps the editable keyword list; ListRules shows that choice 2
          // replaces it with the built-in keywords.
          Choose(f, 3234, 13, 1);
          Act(f, 3234, 2, QStringLiteral("bad body"));
          // The entries are expected as lines: the plain match bare, the regular expression
          // prefixed with "RegExp|".
          Rows(f, 3234, 18, {{"evil", kPlain}, {"ev[0-9]+l", kRegExp}});
        },
        {{3234, 13, "", "1"},
         {3234, 14, "", "2"},
         {3234, 17, "", "bad body"},
         {3234, 18, "", "evil\nRegExp|ev[0-9]+l"}}}},
      {"post privilege urls",
       {18000, 2, 2,
        [](PolicyForm* f) {
          Check(f, 3258, 13, true);
          Rows(f, 3258, 17, {{"/upload/"}});
        },
        {{3258, 13, "", "1"}, {3258, 17, "", "/upload/"}}}},
  };
}

}  // namespace

class PolicyPagesE2E : public QObject {
  Q_OBJECT

 private slots:
  // Every test compares against English texts; TextsFitTheirControls switches languages and
  // restores English at its end.
  void initTestCase() { QVERIFY(LoadLanguage("English") == 1); }

  void init() {
    ::setenv("NBWSS3_MGMT_PORT", "0", 1);
    ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
    // Each test gets a fresh temporary root and service, so registry values never carry over
    // between tests.
    root_ = std::make_unique<test::TempRoot>();
    // The service is started after the environment is set; the port it actually listens on comes
    // back in port_.
    QVERIFY(StartService(*root_, &port_));
    server_ = QStringLiteral("127.0.0.1:%1").arg(port_);
    // The address files a client may name must exist on the server.
    QVERIFY(test::WriteFile(root_->Host("srv/white.ipl"), "10.9.9.9\r\n"));
    QVERIFY(test::WriteFile(root_->Host("Web/Dynamic_White_IP/asp/IP.ipl"), ""));
  }

  // Pages and the dialog go before the window because they hold the window's server object. The
  // service is stopped before its root is removed.
  void cleanup() {
    fresh_.reset();
    dialog_.reset();
    window_.reset();
    StopService();
    root_.reset();
  }

  void RoundTrip_data() {
    QTest::addColumn<int>("index");
    const auto cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) QTest::newRow(cases[i].first) << static_cast<int>(i);
  }

  // Load shows the default tree (the page writes back what the registry
  // holds); every control changed and applied lands in the registry as the
  // policy table maps the request; a fresh page reads it again.
  void RoundTrip() {
    QFETCH(int, index);
    // The case is copied out of a freshly built vector.
    const Case c = Cases()[static_cast<size_t>(index)].second;
    Messages m;
    PolicyForm* form = Open(c.title, c.inner_tab);
    QVERIFY(form != nullptr);
    // A newly opened group is not dirty, and its Apply button is missing or disabled.
    QVERIFY(!form->Dirty(c.group));
    QVERIFY(!form->ApplyButton(c.group) || !form->ApplyButton(c.group)->isEnabled());

    std::vector<Sent> before;
    {
      Recorder rec;
      // Apply returns 1 on success; on failure the messages shown are joined into the failure
      // text.
      QVERIFY2(form->Apply(c.group) == 1, qPrintable(m.seen.join(QLatin1Char('|'))));
      before = rec.sets;
    }
    QVERIFY(!before.empty());
    // Applying the unchanged page must write back exactly what the registry already holds.
    for (const Sent& s : before) QVERIFY2(RegistryMismatch(s).isEmpty(), qPrintable(RegistryMismatch(s)));

    c.change(form);
    QVERIFY(form->Dirty(c.group));
    std::vector<Sent> after;
    {
      Recorder rec;
      m.seen.clear();
      // The dialog applies its values when accepted; pages apply through their group's Apply
      // button, which only a change enables.
      if (c.title == kDynamicWhiteDialog) {
        dialog_->accept();
        QCOMPARE(dialog_->result(), static_cast<int>(QDialog::Accepted));
      } else {
        QVERIFY(form->ApplyButton(c.group)->isEnabled());
        form->ApplyButton(c.group)->click();
      }
      after = rec.sets;
    }
    // Applying must show exactly one message, Tr(11039), and nothing else.
    QCOMPARE(m.seen, QStringList{Tr(11039)});
    QVERIFY(!form->Dirty(c.group));
    // Only the user-defined headers group (16000, group 5) sends one request more than before, for
    // the added X-Trace header.
    QCOMPARE(after.size(), before.size() + (c.title == 16000 && c.group == 5 ? 1 : 0));
    for (const Sent& s : after) QVERIFY2(RegistryMismatch(s).isEmpty(), qPrintable(RegistryMismatch(s)));
    for (const Expect& e : c.expect) {
      const Sent* now = Find(after, e.code, e.item);
      QVERIFY2(now != nullptr, qPrintable(QStringLiteral("no request %1 %2").arg(e.code).arg(e.item.c_str())));
      // Each expected value must be present in the matching request, and it must differ from what
      // the unchanged page sent.
      QVERIFY2(ValueOf(*now, e.word) == e.value,
               qPrintable(QStringLiteral("%1 word %2 %3: %4").arg(e.code).arg(e.word).arg(e.item.c_str(), Shown(ValueOf(*now, e.word)))));
      // Every change is away from the default tree.
      if (const Sent* old = Find(before, e.code, e.item)) QVERIFY(ValueOf(*old, e.word) != e.value);
    }

    // A fresh page shows the stored values: it writes back the same requests.
    PolicyForm* again = Reopen(c.title, c.inner_tab);
    QVERIFY(again != nullptr);
    // The reopened page must send the same requests, in the same order, with equal values in words
    // 13 to 19.
    Recorder rec;
    QCOMPARE(again->Apply(c.group), 1);
    QCOMPARE(rec.sets.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
      QCOMPARE(rec.sets[i].code, after[i].code);
      QCOMPARE(rec.sets[i].item, after[i].item);
      for (int w = 13; w <= 19; ++w) QCOMPARE(ValueOf(rec.sets[i], w), ValueOf(after[i], w));
    }
  }

  // The IP access control's word 15: the source bit belongs to the black
  // and white lists only; the dynamic white list writes 4 whatever the
  // source radios last showed, and a stored 3 shows white + file.
  void IpAccessModeBits() {
    Messages m;
    PolicyForm* f = Open(13000, -1);
    QVERIFY(f != nullptr);
    Check(f, 3207, 13, true);
    Choose(f, 3207, 15, 2);
    Choose(f, 3207, 15, 1);
    Type(f, 3207, 19, QStringLiteral("/srv/white.ipl"));
    // With white and file chosen, the source radio is enabled while the list and button 13018 are
    // disabled.
    auto* source_file = At<QRadioButton>(f, 3207, 15, 1);
    QVERIFY(source_file->isEnabled());
    QVERIFY(!At<ListEditPanel>(f, 3207, 18)->isEnabled());
    QVERIFY(!f->ButtonOf(13018)->isEnabled());
    {
      Recorder rec;
      QCOMPARE(f->Apply(0), 1);
      // words[2] is word 15: white (2) plus file (1) gives 3.
      QCOMPARE(rec.sets.at(0).words[2], 3u);
    }
    // Choosing the dynamic white list (4) disables the source radio and enables button 13018, and
    // 4 is written even though the file source was last shown.
    Choose(f, 3207, 15, 4);
    QVERIFY(!source_file->isEnabled());
    QVERIFY(f->ButtonOf(13018)->isEnabled());
    {
      Recorder rec;
      QCOMPARE(f->Apply(0), 1);
      QCOMPARE(rec.sets.at(0).words[2], 4u);
    }
    uint32_t mode = 0;
    // The stored Policy value must be 4. Writing 3 directly and reopening must show both white and
    // file checked, and the dynamic choice unchecked.
    QCOMPARE(RegReadDword(std::string(kGlobalKey) + "\\IP\\IPAccessControl", "Policy", &mode), 1);
    QCOMPARE(mode, 4u);
    QVERIFY(RegWriteDword(std::string(kGlobalKey) + "\\IP\\IPAccessControl", "Policy", 3) == 1);
    PolicyForm* again = Reopen(13000, -1);
    QVERIFY(At<QRadioButton>(again, 3207, 15, 2)->isChecked());
    QVERIFY(At<QRadioButton>(again, 3207, 15, 1)->isChecked());
    QVERIFY(!At<QRadioButton>(again, 3207, 15, 4)->isChecked());
  }

  // Numbers and entries the pages refuse before anything is sent.
  void RefusedBeforeSending_data() {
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
    // Each branch opens one page and puts one out-of-range value in it; `group` selects which
    // group is applied.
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
        f = Open(16000, 1);
        group = 2;
        // Stored by another client: the page shows it and refuses to send it.
        auto* l = At<ListEditPanel>(f, 3218, 14);
        std::vector<QStringList> rows = l->Rows();
        // SetRows bypasses the row editor's checks, as if the value had been stored by another
        // client.
        rows[0][1] = QStringLiteral("-2");
        l->SetRows(rows);
        break;
      }
      case 3:
        f = Open(kDynamicWhiteDialog, -1);
        Type(f, 3209, 14, QStringLiteral("0"));
        break;
      case 4: {
        f = Open(16000, 5);
        group = 6;
        auto* l = At<ListEditPanel>(f, 3223, 14);
        std::vector<QStringList> rows = l->Rows();
        rows[0][1] = Tr(16034);
        // Row 0 is given the replacing treatment and a 32-character replacement, which the page
        // must refuse.
        rows[0][2] = QString(32, QLatin1Char('x'));
        l->SetRows(rows);
        break;
      }
    }
    QVERIFY(f != nullptr);
    Recorder rec;
    m.seen.clear();
    // A refusal returns 0, sends no set request and shows exactly one message, which must not be
    // Tr(11036).
    QCOMPARE(f->Apply(group), 0);
    QCOMPARE(rec.sets.size(), size_t{0});
    QCOMPARE(m.seen.size(), 1);
    QVERIFY(m.seen[0] != Tr(11036));
  }

  // List rules: 16 addresses at most, no malformed address, a header name
  // once; the built-in POST keywords shown when chosen.
  void ListRules() {
    Messages m;
    PolicyForm* ip = Open(13000, -1);
    auto* list = At<ListEditPanel>(ip, 3208, 17);
    Check(ip, 3208, 13, true);
    QCOMPARE(list->AddRow({QStringLiteral("10.0.0.300")}), 0);
    QCOMPARE(list->AddRow({QStringLiteral("10.0.0.*")}), 1);
    QCOMPARE(list->AddRow({QStringLiteral("abc*")}), 0);
    while (list->RowCount() < 16) QCOMPARE(list->AddRow({QStringLiteral("10.1.0.%1").arg(list->RowCount())}), 1);
    QCOMPARE(list->AddRow({QStringLiteral("10.2.0.1")}), 0);
    // The 17th address is refused, with message 10043 formatted with 16.
    QCOMPARE(m.seen.last(), TrFormat(10043, {QStringLiteral("16")}));

    PolicyForm* http = Open(16000, 4);
    auto* user = At<ListEditPanel>(http, 3222, 13);
    // Header names are compared without regard to case, so "cookie" clashes with COOKIE. A
    // non-numeric limit is refused as well.
    QCOMPARE(user->AddRow({QStringLiteral("cookie"), QStringLiteral("10")}), 0);  // COOKIE is there
    QCOMPARE(m.seen.last(), Tr(21030));
    QCOMPARE(user->AddRow({QStringLiteral("X-A"), QStringLiteral("x")}), 0);
    // The general headers list keeps its Add button hidden.
    QVERIFY(At<ListEditPanel>(Open(16000, 1), 3218, 14)->add_button()->isHidden());

    PolicyForm* post = Open(18000, 1);
    Choose(post, 3234, 13, 2);
    auto* keywords = At<ListEditPanel>(post, 3234, 18);
    // Choice 2 shows one row per built-in POST keyword in a disabled list, and Apply sends 2 in
    // word 13.
    QCOMPARE(keywords->RowCount(), static_cast<int>(policy::PostContentKeywordList().size()));
    QVERIFY(!keywords->isEnabled());
    Recorder rec;
    QCOMPARE(post->Apply(1), 1);
    QCOMPARE(rec.sets.at(0).words[0], 2u);
  }

  // Every page and inner tab of this set, and the dialog, in the three
  // languages: no empty caption, no text wider than its control.
  void TextsFitTheirControls() {
    for (const char* language : kLanguageChoice) {
      QVERIFY(LoadLanguage(language) == 1);
      // The window, dialog and fresh page are dropped so that every page is rebuilt with the newly
      // loaded language's texts.
      fresh_.reset();
      dialog_.reset();
      window_.reset();
      for (uint32_t title : {13000u, 14000u, 15000u, 16000u, 18000u}) {
        PolicyForm* f = Open(title, -1);
        QVERIFY(f != nullptr);
        const int tabs = f->inner_tabs() != nullptr ? f->inner_tabs()->count() : 1;
        for (int t = 0; t < tabs; ++t) {
          if (f->inner_tabs() != nullptr) f->inner_tabs()->setCurrentIndex(t);
          QApplication::processEvents();
          const QString where = QStringLiteral("%1 %2 tab %3").arg(language).arg(title).arg(t);
          // Only the current inner tab's page, or the whole form when it has none, is measured.
          const QString bad = Misfits(f->inner_tabs() != nullptr ? f->inner_tabs()->currentWidget() : f);
          QVERIFY2(bad.isEmpty(), qPrintable(where + ": " + bad));
        }
      }
      PolicyForm* d = Open(kDynamicWhiteDialog, -1);
      dialog_->show();
      QApplication::processEvents();
      const QString bad = Misfits(d);
      QVERIFY2(bad.isEmpty(), qPrintable(QString::fromUtf8(language) + " dynamic white IP: " + bad));
      QVERIFY(!dialog_->windowTitle().isEmpty());
    }
    // English is restored so that later tests compare against English texts.
    QVERIFY(LoadLanguage("English") == 1);
  }

 private:
  // The main window logged in to the test's service, created on first use.
  MainWindow* Window() {
    // The window is created once per test, since cleanup resets it. A failed connection returns
    // null, but window_ stays set.
    if (!window_) {
      window_ = std::make_unique<MainWindow>(std::string());
      window_->show();
      if (window_->ConnectTargets(server_, "admin", kFactoryAdminPassword, kAccountAdministrator) != 1) return nullptr;
    }
    return window_.get();
  }

  // The page of `title` in the public policy's container (its inner tab
  // shown), or the dynamic white IP dialog's page.
  PolicyForm* Open(uint32_t title, int inner_tab) {
    MainWindow* w = Window();
    if (w == nullptr) return nullptr;
    if (title == kDynamicWhiteDialog) {
      // A new dialog replaces any earlier one; it uses the window as parent and the window's first
      // server.
      dialog_ = std::make_unique<DynamicWhiteIpDialog>(w, w->servers().front().get(), QStringLiteral("Global"));
      return dialog_->form();
    }
    // The first child of the first child of the first top-level tree item is taken as the Global
    // policy. Selecting it makes the page area show its container.
    QTreeWidgetItem* global = w->tree()->topLevelItem(0)->child(0)->child(0);
    w->tree()->setCurrentItem(global);
    auto* container = qobject_cast<PolicyContainer*>(w->page_area()->currentWidget());
    if (container == nullptr) return nullptr;
    const auto& ids = PolicyContainer::TabIds();
    // The tab index is the title's position in TabIds.
    const int tab = static_cast<int>(std::find(ids.begin(), ids.end(), title) - ids.begin());
    container->tabs()->setCurrentIndex(tab);
    auto* form = qobject_cast<PolicyForm*>(container->TabPage(tab));
    // An inner tab is chosen only when inner_tab is 0 or more, and the form must then have inner
    // tabs.
    if (form != nullptr && inner_tab >= 0) form->inner_tabs()->setCurrentIndex(inner_tab);
    return form;
  }

  // A page built anew (nothing kept from the one that applied).
  PolicyForm* Reopen(uint32_t title, int inner_tab) {
    MainWindow* w = Window();
    if (title == kDynamicWhiteDialog) return Open(title, inner_tab);
    // The page is built without a parent and owned by fresh_; the previous fresh page is deleted
    // first.
    fresh_.reset(MakePolicyPage(nullptr, title, w->servers().front().get(), QStringLiteral("Global")));
    if (!fresh_) return nullptr;
    // Inner tab 0 or none calls Activate instead of setting the index.
    if (inner_tab > 0) {
      fresh_->inner_tabs()->setCurrentIndex(inner_tab);
    } else {
      fresh_->Activate();
    }
    return fresh_.get();
  }

  // Captions that are empty or wider than their controls, under `root`.
  static QString Misfits(QWidget* root) {
    QString out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
      // Hidden widgets and children of a tab bar are skipped.
      if (!w->isVisibleTo(root) || qobject_cast<QTabBar*>(w->parentWidget()) != nullptr) continue;
      QString text;
      bool fits = true;
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text();
        // Buttons, and labels that do not wrap, get one pixel of slack; a wrapped label always
        // fits.
        fits = b->sizeHint().width() <= b->width() + 1;
      } else if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
        fits = l->wordWrap() || l->sizeHint().width() <= l->width() + 1;
      } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = g->title();
        // A group title must be strictly narrower than its box. Boxes with no title are skipped
        // altogether, so they are never reported as empty.
        fits = QFontMetrics(g->font()).horizontalAdvance(g->title()) < g->width();
        if (g->title().isEmpty()) continue;
      } else {
        continue;
      }
      // Empty text is reported even when it fits; a widget can yield both messages.
      if (text.trimmed().isEmpty()) out += QStringLiteral("[%1 without text] ").arg(w->metaObject()->className());
      if (!fits) out += QStringLiteral("[\"%1\" clipped] ").arg(text);
    }
    return out;
  }

  std::unique_ptr<test::TempRoot> root_;
  uint16_t port_ = 0;
  QString server_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<DynamicWhiteIpDialog> dialog_;
  std::unique_ptr<PolicyForm> fresh_;
};

}  // namespace nb::client

QTEST_MAIN(nb::client::PolicyPagesE2E)
#include "policy_pages2_e2e_test.moc"
