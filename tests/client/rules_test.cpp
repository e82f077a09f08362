// The login rules, the batch ranges, address and port parsing, the settings
// file, the site table and the expression tester, without windows.
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <fstream>
#include <sstream>

#include "client/cfg_ini.h"
#include "client/login_rules.h"
#include "client/site_table.h"
#include "common/metabase_sites.h"
#include "netmodule/service_request.h"
#include "policy/keyword_expr.h"

namespace nb::client {

using policy::TestKeywordExpr;

using netmod::kTableEntryBytes;
using netmod::kTableHeaderBytes;

namespace {

// Joins with commas so a whole vector compares as one string; an empty vector gives an empty
// string, which is how rows with no output are written.
QString Joined(const std::vector<std::string>& v) {
  QStringList l;
  for (const auto& s : v) l << QString::fromStdString(s);
  return l.join(QLatin1Char(','));
}

// Reads the file in binary mode, so the expected texts below pin its exact bytes, newlines
// included.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Runs under QTEST_GUILESS_MAIN. Each case calls a plain client function and compares its result,
// and none needs a window or a server.
class RulesTest : public QObject {
  Q_OBJECT

 private slots:
  // Each target comes back as an address, a port and a flag. With no port the port is 20011. A
  // port that is not a number or is out of range gives 0 with the flag cleared. Text after a
  // second colon is ignored, and empty pieces between semicolons make no target.
  void Targets_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // address:port|ok per target, ';'-joined
    QTest::newRow("default port") << "10.0.0.5" << "10.0.0.5:20011|1";
    QTest::newRow("own port") << "10.0.0.5:8080" << "10.0.0.5:8080|1";
    QTest::newRow("port not a number") << "10.0.0.5:web" << "10.0.0.5:0|0";
    QTest::newRow("port out of range") << "10.0.0.5:70000" << "10.0.0.5:0|0";
    QTest::newRow("two, empty pieces dropped") << ";10.0.0.5;;10.0.0.6:21;" << "10.0.0.5:20011|1;10.0.0.6:21|1";
    QTest::newRow("after the first colon") << "10.0.0.5:21:22" << "10.0.0.5:21|1";
    QTest::newRow("empty") << "" << "";
  }
  void Targets() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QStringList got;
    for (const LoginTarget& t : ParseLoginTargets(text.toStdString())) {
      // Each target is printed as address:port|flag and the list is joined with ';', so order and
      // count are checked in one comparison.
      got << QStringLiteral("%1:%2|%3").arg(QString::fromStdString(t.address)).arg(t.port).arg(t.port_ok ? 1 : 0);
    }
    QCOMPARE(got.join(QLatin1Char(';')), expected);
  }

  // Only four dot-separated decimal parts, each 0 to 255, pass. A name, a missing or empty part
  // and a sign are refused.
  void Ipv4_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("three parts") << "10.0.5" << false;
    QTest::newRow("a name") << "localhost" << false;
    QTest::newRow("over 255") << "10.0.0.256" << false;
    QTest::newRow("empty part") << "10..0.1" << false;
    QTest::newRow("sign") << "10.0.0.+1" << false;
  }
  void Ipv4() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(ParseIpv4(text.toStdString()), ok);
  }

  // The last part may be a range first-last. 254-300 is cut at 255 and gives two addresses. A
  // first above its last still returns 1 but adds nothing. Only a count of parts other than four
  // returns 0.
  void BatchRanges_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("rows");
    QTest::newRow("range") << "192.168.1.1-3" << 1 << "192.168.1.1,192.168.1.2,192.168.1.3";
    QTest::newRow("last above 255") << "192.168.1.254-300" << 1 << "192.168.1.254,192.168.1.255";
    QTest::newRow("first above last") << "192.168.1.9-3" << 1 << "";
    QTest::newRow("one address") << "192.168.1.7" << 1 << "192.168.1.7";
    QTest::newRow("single-number range") << "10.0.0.4-4" << 1 << "10.0.0.4";
    QTest::newRow("three parts refused") << "192.168.1" << 0 << "";
    QTest::newRow("five parts refused") << "1.2.3.4.5" << 0 << "";
  }
  void BatchRanges() {
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(QString, rows);
    std::vector<std::string> out;
    QCOMPARE(ExpandBatchAddress(text.toStdString(), &out), result);
    QCOMPARE(Joined(out), rows);
  }

  // Rows end in tabs and fields are split on '|'. A fourth field is dropped and empty fields stay.
  // The selection text joins address:port with ';' and leaves out the colon when the port is
  // empty.
  void BatchListKeepsThreeFields() {
    const std::vector<BatchRow> rows = ParseBatchList("10.0.0.1|8080|web\t10.0.0.2||\t10.0.0.3|1|a|extra\t");
    QCOMPARE(rows.size(), size_t{3});
    QCOMPARE(rows[0], (BatchRow{"10.0.0.1", "8080", "web"}));
    QCOMPARE(rows[1], (BatchRow{"10.0.0.2", "", ""}));
    QCOMPARE(rows[2], (BatchRow{"10.0.0.3", "1", "a"}));
    QCOMPARE(FormatBatchList(rows), std::string("10.0.0.1|8080|web\t10.0.0.2||\t10.0.0.3|1|a\t"));
    QCOMPARE(BatchSelectionText({rows[0], rows[1]}), std::string("10.0.0.1:8080;10.0.0.2"));
  }

  // The list is newest first and holds no duplicate, so remembering c moves it to the front. The
  // 30- and 29-character entries show that the stored limit lies between them. It is counted in
  // characters, since 12 Chinese characters of 36 bytes are kept.
  void History() {
    std::vector<std::string> h = ParseHistory("b\tc\t");
    RememberInHistory(&h, "c");
    QCOMPARE(Joined(h), QStringLiteral("c,b"));
    RememberInHistory(&h, "a");
    // FormatHistory writes no trailing tab, although ParseHistory accepts one.
    QCOMPARE(FormatHistory(h), std::string("a\tc\tb"));
    RememberInHistory(&h, std::string(30, 'x'));  // used, never stored
    // An empty entry is not stored either.
    RememberInHistory(&h, "");
    QCOMPARE(Joined(h), QStringLiteral("a,c,b"));
    RememberInHistory(&h, std::string(29, 'y'));
    QCOMPARE(h.front(), std::string(29, 'y'));
    RememberInHistory(&h, "十个汉字十个汉字十个汉字");  // 12 characters, 36 bytes
    QCOMPARE(h.front(), std::string("十个汉字十个汉字十个汉字"));
  }

  // Any empty field gives 24006 with focus 0. An account under 3 characters gives 24015 with focus
  // 1, and a password under 8 gives 24016 with focus 2. The factory-password rows set the warning
  // flag, and the last row shows the warning does not stop the account rule.
  void LoginChecks_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("password");
    QTest::addColumn<uint>("message");
    QTest::addColumn<int>("focus");
    QTest::addColumn<bool>("warn");
    QTest::newRow("fine") << "10.0.0.1" << "admin" << "long-enough" << 0u << 0 << false;
    QTest::newRow("no address") << "" << "admin" << "long-enough" << 24006u << 0 << false;
    QTest::newRow("no account") << "10.0.0.1" << "" << "long-enough" << 24006u << 0 << false;
    QTest::newRow("no password") << "10.0.0.1" << "admin" << "" << 24006u << 0 << false;
    QTest::newRow("short account") << "10.0.0.1" << "ab" << "long-enough" << 24015u << 1 << false;
    QTest::newRow("three is enough") << "10.0.0.1" << "abc" << "12345678" << 0u << 0 << false;
    QTest::newRow("short password") << "10.0.0.1" << "admin" << "1234567" << 24016u << 2 << false;
    QTest::newRow("factory password warns and goes on") << "10.0.0.1" << "admin" << "tulip-70412" << 0u << 0 << true;
    QTest::newRow("warning, then the account rule") << "10.0.0.1" << "ad" << "tulip-70412" << 24015u << 1 << true;
  }
  void LoginChecks() {
    QFETCH(QString, address);
    QFETCH(QString, account);
    QFETCH(QString, password);
    QFETCH(uint, message);
    QFETCH(int, focus);
    QFETCH(bool, warn);
    const LoginCheck c = CheckLogin(address.toStdString(), account.toStdString(), password.toStdString());
    QCOMPARE(c.message, message);
    QCOMPARE(static_cast<int>(c.focus), focus);
    QCOMPARE(c.warn_default, warn);
    // For the two length messages, arg carries the minimum that the message reports: 3 for the
    // account and 8 for the password.
    if (message == 24015) QCOMPARE(c.arg, 3u);
    if (message == 24016) QCOMPARE(c.arg, 8u);
  }

  // ReadCfg falls back to the given default while the file is missing. WriteCfg returns 1 on
  // success and writes a [Section] line with Key=Value lines under it. It appends a new section
  // after a blank line and rewrites an existing key in place.
  void SettingsFile() {
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("sub/cfg.ini")).toStdString();
    QCOMPARE(ReadCfg(path, kCfgLocale, kCfgLanguage, "English"), std::string("English"));
    QCOMPARE(WriteCfg(path, kCfgLocale, kCfgLanguage, "English"), 1);  // creates the folder and file
    QCOMPARE(ReadAll(path), std::string("[Locale]\nLanguage=English\n"));
    QCOMPARE(WriteCfg(path, kCfgLogin, kCfgIp, "10.0.0.1\t10.0.0.2"), 1);
    QCOMPARE(WriteCfg(path, kCfgLocale, kCfgLanguage, "Chinese-Simplified(中文-简体)"), 1);
    QCOMPARE(ReadAll(path), std::string("[Locale]\nLanguage=Chinese-Simplified(中文-简体)\n\n[Login]\nIP=10.0.0.1\t10.0.0.2\n"));
    // Names match without regard to case; other lines stay.
    QCOMPARE(ReadCfg(path, "login", "ip"), std::string("10.0.0.1\t10.0.0.2"));
    QCOMPARE(WriteCfg(path, kCfgLogin, kCfgUser, "admin"), 1);
    QCOMPARE(ReadCfg(path, kCfgLogin, kCfgUser), std::string("admin"));
    QCOMPARE(ReadCfg(path, kCfgLogin, kCfgIp), std::string("10.0.0.1\t10.0.0.2"));
    // A value holding a newline is refused with 0, and the stored value is left as it was.
    QCOMPARE(WriteCfg(path, kCfgLogin, kCfgUser, "two\nlines"), 0);
    QCOMPARE(ReadCfg(path, kCfgLogin, kCfgUser), std::string("admin"));
  }

  void ConfigPathFollowsTheEnvironment() {
    const QByteArray saved = qgetenv("NBWSS3_CLIENT_CFG");
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("NBWSS3_CLIENT_CFG");
    qputenv("XDG_CONFIG_HOME", "/tmp/xdg-test");
    QCOMPARE(ClientConfigPath(), std::string("/tmp/xdg-test/nbwss3/cfg.ini"));
    qputenv("NBWSS3_CLIENT_CFG", "/tmp/own.ini");
    QCOMPARE(ClientConfigPath(), std::string("/tmp/own.ini"));
    qputenv("NBWSS3_CLIENT_CFG", saved);
    if (xdg.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", xdg);
  }

  void SiteTable() {
    // The block is a header followed by two fixed-size entries. Its first four bytes are the entry
    // count in host byte order, and the second entry stays all zeros.
    std::vector<uint8_t> block(kTableHeaderBytes + 2 * kTableEntryBytes, 0);
    const uint32_t n = 2;
    std::memcpy(block.data(), &n, 4);
    SiteRecord rec{};
    std::strcpy(rec.id, "1");
    std::strcpy(rec.description, "Default Web Site");
    std::strcpy(rec.ktfs_status, "Private");
    std::memset(rec.binding, 'b', sizeof rec.binding);  // no terminator inside: cut at the field
    std::memcpy(block.data() + kTableHeaderBytes, &rec, sizeof rec);
    const int32_t mode = 2;
    // The 32-bit value written 1424 bytes into the first entry is what ParseSiteTable returns as
    // rows[0].mode; the zeroed second entry gives mode 0.
    std::memcpy(block.data() + kTableHeaderBytes + 1424, &mode, 4);
    std::vector<SiteRow> rows;
    QCOMPARE(ParseSiteTable(block.data(), block.size(), &rows), 1);
    QCOMPARE(rows.size(), size_t{2});
    // The scope name is the description, an underscore and the id, and policy is taken from
    // ktfs_status.
    QCOMPARE(rows[0].ScopeName(), std::string("Default Web Site_1"));
    QCOMPARE(rows[0].mode, 2);
    QCOMPARE(rows[0].policy, std::string("Private"));
    QCOMPARE(rows[0].binding.size(), size_t{260});
    QCOMPARE(rows[1].mode, 0);
    QCOMPARE(ParseSiteTable(block.data(), block.size() - 1, &rows), 0);  // count does not fit
    // A block holding only the count word is refused too.
    QCOMPARE(ParseSiteTable(block.data(), 4, &rows), 0);
  }

  // TestKeywordExpr returns 1 on a match, 2 when the pattern compiles but does not match, and 0
  // when it does not compile. In the filter's dialect, [] matches nothing and $ does not match
  // before a final newline.
  void ExpressionTester_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ignore_case");
    QTest::addColumn<int>("result");
    QTest::newRow("match") << "union.*select" << "id=1 union all select" << false << 1;
    QTest::newRow("case kept") << "union.*select" << "UNION SELECT" << false << 2;
    QTest::newRow("case ignored") << "union.*select" << "UNION SELECT" << true << 1;
    QTest::newRow("grammar error") << "(unclosed" << "x" << false << 0;
    QTest::newRow("the filter's dialect: \\uHHHH") << "\\u0041" << "A" << false << 1;
    QTest::newRow("the filter's dialect: empty class") << "[]" << "x" << false << 2;
    QTest::newRow("$ only at the very end") << "a$" << "a\n" << false << 2;
  }
  void ExpressionTester() {
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    QFETCH(bool, ignore_case);
    QFETCH(int, result);
    QCOMPARE(TestKeywordExpr(pattern.toStdString(), text.toStdString(), ignore_case), result);
  }
};

}  // namespace nb::client

QTEST_GUILESS_MAIN(nb::client::RulesTest)
#include "rules_test.moc"
