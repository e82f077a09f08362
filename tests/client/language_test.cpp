// The language table: the loader against the file's edge cases, and the
// language file the client carries.
#include <QtTest>

#include <set>
#include <string>

#include "client/language.h"
#include "client/ui_texts.h"
#include "netmodule/client_texts.h"

namespace nb::client {

using netmod::ClientText;
using netmod::kLoginReasonTexts;
using netmod::kLoginReasonWrongPassword;
using netmod::kLoginWrongAnswerTextId;
using netmod::LoginRefusalTextId;

namespace {

// A language file in UTF-16LE with its byte-order mark, from UTF-8 lines.
std::string Utf16File(const QString& text) {
  // The mark FF FE comes first; each UTF-16 unit follows as its low byte then its high byte, so
  // 'A' (0x0041) becomes 0x41 0x00.
  std::string out("\xFF\xFE", 2);
  for (QChar c : text) {
    out.push_back(static_cast<char>(c.unicode() & 0xFF));
    out.push_back(static_cast<char>(c.unicode() >> 8));
  }
  return out;
}

// The first line names the three sections with a ';' after each and ends in CR LF; the Loader and
// MissingSectionLeavesTheTableEmpty tests put it ahead of their sections.
const char kHead[] = "LanguageCount=Chinese-Simplified(中文-简体);Chinese-Traditional(中文-繁體);English;\r\n";

}  // namespace

class LanguageTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the body of the English section, the id looked up, whether the table has it and
  // its text; absent ids give an empty text.
  void Loader_data() {
    QTest::addColumn<QString>("section");  // the lines after the first, inside <English>
    QTest::addColumn<uint>("id");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text");
    // The trailing blank is kept as part of the text.
    QTest::newRow("plain") << "10001=Web Application Firewall " << 10001u << true << "Web Application Firewall ";
    // A blank before "=" is allowed in the id; the blank after "=" stays in the text.
    QTest::newRow("blank each side of =") << "36000 = Change it soon" << 36000u << true << " Change it soon";
    QTest::newRow("leading blanks dropped") << "   \t10002=Public Policy" << 10002u << true << "Public Policy";
    // The line is split at its first "=" only.
    QTest::newRow("text after the first =") << "11020=a=b" << 11020u << true << "a=b";
    QTest::newRow("comment with an id") << "// 10003=Private Policy" << 10003u << false << "";
    QTest::newRow("indented comment") << "  //10003=Private Policy" << 10003u << false << "";
    // A repeated id keeps the later line's text.
    QTest::newRow("repeated id keeps the second") << "10004=first\r\n10004=second" << 10004u << true << "second";
    // The two-character sequences \r and \n in the file become a real CR and LF.
    QTest::newRow("escaped line break") << "10005=one\\r\\ntwo" << 10005u << true << "one\r\ntwo";
    QTest::newRow("empty lines ignored") << "\r\n\r\n10006=x\r\n" << 10006u << true << "x";
    // Without a number nothing is stored, so id 0 stays absent.
    QTest::newRow("no digits") << "abc=x" << 0u << false << "";
    QTest::newRow("after the closing line") << "10007=in\r\n</English>\r\n10008=out" << 10008u << false << "";
    QTest::newRow("closing line with blanks") << "10007=in\r\n  </English>  \r\n10008=out" << 10008u << false << "";
    // Id 10009 exists only in the other language's section, so reading stops at the English
    // closing line and the table lacks it.
    QTest::newRow("other section not read") << "</English>\r\n<Other>\r\n10009=x" << 10009u << false << "";
  }
  void Loader() {
    QFETCH(QString, section);
    QFETCH(uint, id);
    QFETCH(bool, present);
    QFETCH(QString, text);
    // Another language's section comes first, and the English opening line has blanks on both
    // sides, so the loader must find its section by name.
    const QString file = QString::fromUtf8(kHead) + "<Chinese-Simplified(中文-简体)>\r\n10009=zh\r\n" +
                         "</Chinese-Simplified(中文-简体)>\r\n  <English>  \r\n" + section + "\r\n</English>\r\n";
    LanguageTable t;
    // Load returns 1 when the named section was read.
    QCOMPARE(t.Load(Utf16File(file), "English"), 1);
    QCOMPARE(t.Has(id), present);
    QCOMPARE(QString::fromStdString(t.Text(id)), text);
  }

  void MissingSectionLeavesTheTableEmpty_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("language");
    const QByteArray good = QByteArray(kHead) + "<English>\r\n10000=x\r\n</English>\r\n";
    // A name missing from the first line is not loaded, even with a good file.
    QTest::newRow("not on the first line") << good << "Klingon";
    QTest::newRow("named but no section")
        << QByteArray("LanguageCount=English;Klingon;\r\n<English>\r\n10000=x\r\n</English>\r\n") << "Klingon";
    QTest::newRow("empty file") << QByteArray() << "English";
    QTest::newRow("empty name") << good << "";
  }
  void MissingSectionLeavesTheTableEmpty() {
    QFETCH(QByteArray, file);
    QFETCH(QString, language);
    LanguageTable t;
    // Load takes a string_view, built here over the array's own bytes.
    QCOMPARE(t.Load(std::string_view(file.constData(), static_cast<size_t>(file.size())), language.toStdString()), 0);
    QCOMPARE(t.size(), size_t{0});
    // An empty table gives an empty text for any id.
    QCOMPARE(t.Text(10000), std::string());
  }

  void EightBitFileIsReadAsItIs() {
    // Without the byte-order mark the file is 8-bit text; LF alone ends lines.
    const std::string file = std::string(kHead) + "<English>\n10000=Title \n</English>\n";
    LanguageTable t;
    QCOMPARE(t.Load(file, "English"), 1);
    QCOMPARE(t.Text(10000), std::string("Title "));
  }

  void LanguageCommands_data() {
    QTest::addColumn<uint>("command");
    QTest::addColumn<int>("index");
    // 16, 32 and 48 map to 0, 1 and 2; every other command maps to -1.
    QTest::newRow("16") << 16u << 0;
    QTest::newRow("32") << 32u << 1;
    QTest::newRow("48 Chinese-Simplified") << 48u << 2;
    QTest::newRow("64 passed on") << 64u << -1;
    QTest::newRow("0") << 0u << -1;
    QTest::newRow("low bits only") << 15u << -1;
    QTest::newRow("close command") << 0xF060u << -1;
  }
  void LanguageCommands() {
    QFETCH(uint, command);
    QFETCH(int, index);
    QCOMPARE(LanguageCommandIndex(command), index);
  }

  // LeadingNumber reads the digits at the start of a text after leading blanks, and gives 0 when
  // there are none there.
  void TemplateNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("number");
    QTest::newRow("template") << "24001=网址/IP：" << 24001u;
    QTest::newRow("zero keeps its text") << "0" << 0u;
    QTest::newRow("no digits") << "OK" << 0u;
    // Digits after other text do not count, so this gives 0.
    QTest::newRow("digits later") << "Port 20011" << 0u;
    QTest::newRow("blank first") << " 11002=Refresh" << 11002u;
  }
  void TemplateNumbers() {
    QFETCH(QString, text);
    QFETCH(uint, number);
    QCOMPARE(LeadingNumber(text.toStdString()), number);
  }

  void Format() {
    // Each %d or %s takes the next argument in order.
    QCOMPARE(FormatText("Total sites: %d", {"3"}), std::string("Total sites: 3"));
    QCOMPARE(FormatText("A %s%s B", {"", " V1.4"}), std::string("A  V1.4 B"));
    // "%%" becomes a single "%".
    QCOMPARE(FormatText("100%% %s", {"x"}), std::string("100% x"));
    // A placeholder with no argument left stays as written.
    QCOMPARE(FormatText("%s and %s", {"one"}), std::string("one and %s"));
  }

  // The file the program carries: UTF-16LE with its mark, the three
  // sections with the same ids, every id in the client's range.
  void BuiltInFile() {
    const QByteArray bytes = LanguageFileBytes();
    QVERIFY(bytes.size() > 2);
    // The first two bytes are the mark FF FE.
    QCOMPARE(static_cast<uint8_t>(bytes[0]), 0xFF);
    QCOMPARE(static_cast<uint8_t>(bytes[1]), 0xFE);
    const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
    const std::vector<std::string> lines = LanguageFileLines(view);
    QVERIFY(!lines.empty());
    // The first line matches the header without its CR LF.
    QCOMPARE(QString::fromStdString(lines[0]),
             QString::fromUtf8("LanguageCount=Chinese-Simplified(中文-简体);Chinese-Traditional(中文-繁體);English;"));
    std::vector<uint32_t> english;
    // Loads every language the client offers and checks it against the first one loaded.
    for (const char* name : kLanguageChoice) {
      LanguageTable t;
      QVERIFY2(t.Load(view, name) == 1, name);
      const std::vector<uint32_t> ids = t.Ids();
      // The first language's ids become the list every other language must match exactly.
      if (english.empty()) english = ids;
      QVERIFY2(ids == english, name);
      for (uint32_t id : ids) {
        // Every id lies within 10000 to 36000.
        QVERIFY(id >= 10000 && id <= 36000);
        QVERIFY2(!t.Text(id).empty(), (std::string(name) + " " + std::to_string(id)).c_str());
      }
      // The login refusals the service sends each have a text.
      for (const ClientText& r : kLoginReasonTexts) {
        if (r.code == kLoginReasonWrongPassword) continue;  // 10020, checked below
        QVERIFY2(t.Has(LoginRefusalTextId(r.code)), r.text);
      }
      // Code 0 and the wrong-answer text must have texts as well.
      QVERIFY(t.Has(LoginRefusalTextId(0)) && t.Has(kLoginWrongAnswerTextId));
    }
    LanguageTable en;
    QCOMPARE(en.Load(view, "English"), 1);
    QVERIFY(en.Text(36000).rfind(' ', 0) == 0);  // a blank on each side of its "="
    // The trailing blank of id 10000 is kept as written.
    QCOMPARE(en.Text(10000), std::string("Nimbrel Web Application Firewall "));
    // Id 36000 holds an escaped line break, which the loader turns into CR LF.
    QVERIFY(en.Text(36000).find("\r\n") != std::string::npos);
  }
};

}  // namespace nb::client

// Nothing here needs widgets, so the test runs without a GUI.
QTEST_GUILESS_MAIN(nb::client::LanguageTest)
#include "language_test.moc"
