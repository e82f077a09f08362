// The log page's plain rules: folder texts, the kind filters, sizes and
// times, block-log lines in every detail form (and lines written to mislead
// the reader), the viewer's filters over indexed records, and the list edits
// of an exemption.
#include <stdlib.h>
#include <time.h>

#include <QtTest>

#include <string>
#include <vector>

#include "client/log_lines.h"

namespace nb::client {

namespace {

// A full stamp with three-digit milliseconds and a tab, put before each block-line body; the "bad
// stamp" row shows that a stamp without milliseconds is not parsed.
constexpr char kStamp[] = "2024-05-01 13:45:07.120\t";

// Prefixes a body with the stamp, as each line in a block log begins.
std::string Line(const std::string& body) { return std::string(kStamp) + body; }

}  // namespace

class LogLinesTest : public QObject {
  Q_OBJECT

 private slots:
  // Fixes the time zone, so any time text made through the C time functions is the same on every
  // machine.
  void initTestCase() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // A trailing separator is added: a slash when the folder holds only slashes, a backslash when it
  // holds any backslash or no separator at all; a folder already ending in one is kept, and an
  // empty folder stays empty.
  void FolderSeparator_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("windows form") << "C:\\Logs" << "C:\\Logs\\";
    QTest::newRow("windows form kept") << "C:\\Logs\\" << "C:\\Logs\\";
    QTest::newRow("linux form") << "/opt/NBWSS3/KTFS/Global/KTF_Log" << "/opt/NBWSS3/KTFS/Global/KTF_Log/";
    QTest::newRow("linux form kept") << "/var/log/" << "/var/log/";
    QTest::newRow("mixed takes backslash") << "C:/a\\b" << "C:/a\\b\\";
    QTest::newRow("bare name") << "Logs" << "Logs\\";
    QTest::newRow("empty") << "" << "";
  }
  void FolderSeparator() {
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(FolderWithSeparator(folder.toStdString())), expected);
  }

  void KindFilters_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("expected");
    // Management keeps only names that start with "Mgmt_", case counting, so "mgmt_2.log" falls
    // out while "Mgmt_.log" stays.
    QTest::newRow("management") << int{kLogManagement} << QStringList{"Mgmt_1.log", "Mgmt_.log"};
    // Error keeps every name that management does not, in the given order.
    QTest::newRow("error") << int{kLogError} << QStringList{"Error_1.log", "mgmt_2.log", "KTF_x.log"};
    QTest::newRow("block") << int{kLogBlock}
                           << QStringList{"Mgmt_1.log", "Error_1.log", "mgmt_2.log", "Mgmt_.log", "KTF_x.log"};
    QTest::newRow("product") << int{kLogProduct}
                             << QStringList{"Mgmt_1.log", "Error_1.log", "mgmt_2.log", "Mgmt_.log", "KTF_x.log"};
  }
  void KindFilters() {
    QFETCH(int, kind);
    QFETCH(QStringList, expected);
    const std::vector<std::string> names = {"Mgmt_1.log", "Error_1.log", "mgmt_2.log", "Mgmt_.log", "KTF_x.log"};
    QStringList got;
    for (const std::string& n : FilesOfKind(static_cast<LogKind>(kind), names)) got << QString::fromStdString(n);
    QCOMPARE(got, expected);
    // Each kind asks for its folder with its own request number.
    QCOMPARE(LogFolderRequest(kLogBlock), 2009u);
    QCOMPARE(LogFolderRequest(kLogManagement), 2010u);
    QCOMPARE(LogFolderRequest(kLogError), 2011u);
    QCOMPARE(LogFolderRequest(kLogProduct), 7801u);
  }

  void Sizes_data() {
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");
    // Sizes step by 1024 through bytes, KB, MB and GB.
    QTest::newRow("zero") << 0.0 << "0 bytes";
    QTest::newRow("bytes") << 1023.0 << "1023 bytes";
    QTest::newRow("one KB") << 1024.0 << "1 KB";
    QTest::newRow("1.5 KB") << 1536.0 << "1.5 KB";
    // 1,000,000 / 1024 = 976.56, shown as "977 KB".
    QTest::newRow("three digits") << 1000000.0 << "977 KB";
    // 1,048,000 / 1024 = 1023.4 needs four digits, so it moves to MB: 1,048,000 / 1,048,576 =
    // 0.99945, shown as "0.999 MB".
    QTest::newRow("four digits take the next unit") << 1048000.0 << "0.999 MB";
    QTest::newRow("50 MB") << 52428800.0 << "50 MB";
    QTest::newRow("GB") << 3.5 * 1024 * 1024 * 1024 << "3.5 GB";
    // A negative size shows as "0 bytes".
    QTest::newRow("negative") << -5.0 << "0 bytes";
  }
  void Sizes() {
    QFETCH(double, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(ShortByteSize(bytes)), text);
  }

  void OleDates() {
    // 2024-05-01 13:45:07 UTC is day 45413 and a fraction.
    const double day = 45413.0 + (13 * 3600 + 45 * 60 + 7) / 86400.0;
    QCOMPARE(QString::fromStdString(OleDateText(day)), QStringLiteral("24-05-01 13:45:07"));
    // Day 25569.0 is the start of the Unix epoch.
    QCOMPARE(QString::fromStdString(OleDateText(25569.0)), QStringLiteral("70-01-01 00:00:00"));
    // A day number far out of range gives an empty text.
    QCOMPARE(QString::fromStdString(OleDateText(1e300)), QString());
  }

  void BlockLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("host_url");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<int>("exempt");
    QTest::addColumn<int>("list");
    // Adds one row; an unparsed line expects empty fields, kFamilyNone, kExemptNone and
    // kListNoList.
    auto row = [](const char* name, const std::string& line, bool parsed, int family, const char* client,
                  const char* method, const char* host_url, const char* extra, int exempt, int list) {
      QTest::newRow(name) << QString::fromStdString(line) << parsed << family << client << method << host_url << extra
                          << exempt << list;
    };
    row("black list IP", Line("Blacklist IP ! IP: 10.0.0.7 -> GET shop/a.html"), true, kFamilyIpAccess, "10.0.0.7",
        "GET", "shop/a.html", "", kExemptPrivilegeIp, kListPrivilegeIp);
    // The trailing CR is not part of the URL.
    row("CR LF ending", Line("Not whitelist IP ! IP: 10.0.0.8 -> GET /x\r"), true, kFamilyIpAccess, "10.0.0.8", "GET",
        "/x", "", kExemptPrivilegeIp, kListPrivilegeIp);
    row("proactive", Line("Access too fast! IP: 10.0.0.9 -> GET h/"), true, kFamilyProactive, "10.0.0.9", "GET", "h/",
        "", kExemptPrivilegeIp, kListPrivilegeIp);
    // An IPv6 client gets no privilege-IP exemption or list.
    row("IPv6 client: no privilege IP", Line("Blacklist IP ! IP: ::1 -> GET h/"), true, kFamilyIpAccess, "::1", "GET",
        "h/", "", kExemptNone, kListNoList);
    // The extra is the keyword between "keyword: " and " , IP:".
    row("path keyword", Line("Non-parametric part of the URL contains a banned keyword: $ , IP: 127.0.0.1 -> GET "
                             "127.0.0.1:8080/sale$.html"),
        true, kFamilyUrl, "127.0.0.1", "GET", "127.0.0.1:8080/sale$.html", "$", kExemptKeyword, kListPathKeywords);
    row("query keyword", Line("Parametric part of the URL contains a banned keyword: union , IP: 1.2.3.4 -> GET "
                              "h/q?id=1 union select"),
        true, kFamilyUrl, "1.2.3.4", "GET", "h/q?id=1 union select", "union", kExemptKeyword, kListQueryKeywords);
    // A query tail written to look like another address: the place whose
    // extra ends the URL is the one the filter wrote.
    row("query tail that fakes an address",
        Line("Parametric part of the URL contains a banned keyword: <x , IP: 10.9.9.9 -> GET /h , IP: 6.6.6.6 -> "
             "GET host/p?a=<x , IP: 10.9.9.9 -> GET /h"),
        true, kFamilyUrl, "6.6.6.6", "GET", "host/p?a=<x , IP: 10.9.9.9 -> GET /h", "<x , IP: 10.9.9.9 -> GET /h",
        kExemptKeyword, kListQueryKeywords);
    // Same family as the POST row; the method alone chooses between the PUT and POST lists.
    row("PUT body keyword goes to the PUT list",
        Line("POST/PUT request contains illegal keyword: exec , IP: 1.2.3.4 -> PUT h/up"), true, kFamilyPostPut,
        "1.2.3.4", "PUT", "h/up", "exec", kExemptKeyword, kListPutKeywords);
    row("POST body keyword", Line("POST/PUT request contains illegal keyword: exec , IP: 1.2.3.4 -> POST h/up"), true,
        kFamilyPostPut, "1.2.3.4", "POST", "h/up", "exec", kExemptKeyword, kListPostKeywords);
    row("cookie", Line("COOKIE contains a banned keyword: select , IP: 1.2.3.4 -> GET h/"), true, kFamilyCookie,
        "1.2.3.4", "GET", "h/", "select", kExemptKeyword, kListCookieKeywords);
    row("response content",
        Line("HTTP return content that contains at least one prohibited keywords: bad , IP: 1.2.3.4 -> GET h/"), true,
        kFamilyResponse, "1.2.3.4", "GET", "h/", "bad", kExemptKeyword, kListResponseKeywords);
    // The status code is the extra, and no exemption is offered.
    row("status", Line("Abnormal HTTP status code: 500 , IP: 1.2.3.4 -> GET h/e"), true, kFamilyResponse, "1.2.3.4",
        "GET", "h/e", "500", kExemptNone, kListNoList);
    row("header name", Line("The length of a HTTP header over limit! Too long member names: X-Long , IP: 1.2.3.4 -> "
                            "GET h/"),
        true, kFamilyHeader, "1.2.3.4", "GET", "h/", "X-Long", kExemptNone, kListNoList);
    // The client follows "Hotlinking source:", and the double blank before "->" is not part of it.
    row("hotlink", Line("Hotlinking access! Hotlinking source: 1.2.3.4  -> GET h/i.png"), true, kFamilyHotlink,
        "1.2.3.4", "GET", "h/i.png", "", kExemptNone, kListNoList);
    // A URL over the length limit is exempted through the privilege URL list.
    row("URL length", Line("URL total length over limit! IP: 1.2.3.4 -> GET h/very/long?x=1"), true, kFamilyUrl,
        "1.2.3.4", "GET", "h/very/long?x=1", "", kExemptPrivilegeUrl, kListPrivilegeUrl);
    row("black list URL: no exemption", Line("Blacklist URL ! IP: 1.2.3.4 -> GET h/admin"), true, kFamilyUrl,
        "1.2.3.4", "GET", "h/admin", "", kExemptNone, kListNoList);
    // A line without a stamp, such as the file's header, is not parsed.
    row("header of the file", "\tNimbrel Web Application Firewall System V1.4", false, kFamilyNone, "", "", "", "",
        kExemptNone, kListNoList);
    row("began line", Line("Began to record KTF blocking logs..."), false, kFamilyNone, "", "", "", "", kExemptNone,
        kListNoList);
    row("unknown reason", Line("Something else! IP: 1.2.3.4 -> GET h/"), false, kFamilyNone, "", "", "", "",
        kExemptNone, kListNoList);
    // Without "->" and the request part the line is not parsed.
    row("detail cut short", Line("Blacklist IP ! IP: 1.2.3.4"), false, kFamilyNone, "", "", "", "", kExemptNone,
        kListNoList);
    row("bad stamp", "2024-05-01 13:45:07\tBlacklist IP ! IP: 1.2.3.4 -> GET h/", false, kFamilyNone, "", "", "", "",
        kExemptNone, kListNoList);
    row("empty", "", false, kFamilyNone, "", "", "", "", kExemptNone, kListNoList);
  }
  void BlockLines() {
    QFETCH(QString, line);
    QFETCH(bool, parsed);
    QFETCH(int, family);
    QFETCH(QString, client);
    QFETCH(QString, method);
    QFETCH(QString, host_url);
    QFETCH(QString, extra);
    QFETCH(int, exempt);
    QFETCH(int, list);
    const std::string text = line.toStdString();
    BlockLineInfo info;
    // ParseBlockLine returns 1 for a parsed line.
    QCOMPARE(ParseBlockLine(text, &info) == 1, parsed);
    // The family is checked on every row, so an unparsed line must leave kFamilyNone.
    QCOMPARE(int{info.family}, family);
    // The fields are string_views into `text`, which stays alive for every compare.
    auto s = [](std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); };
    if (parsed) {
      QCOMPARE(s(info.stamp), QStringLiteral("2024-05-01 13:45:07.120"));
      QCOMPARE(s(info.client), client);
      QCOMPARE(s(info.method), method);
      QCOMPARE(s(info.host_url), host_url);
      QCOMPARE(s(info.extra), extra);
    }
    // Exemption and list are checked on every row, parsed or not.
    QCOMPARE(int{info.exempt}, exempt);
    QCOMPARE(int{info.list}, list);
  }

  void LoggedPaths() {
    // The host before the first slash and the query after "?" are dropped.
    QCOMPARE(std::string(LoggedPath("127.0.0.1:8080/a/b.html?x=1")), std::string("/a/b.html"));
    QCOMPARE(std::string(LoggedPath("/a")), std::string("/a"));
    // Text with no slash has no path.
    QCOMPARE(std::string(LoggedPath("hostonly")), std::string());
  }

  void TimeBounds_data() {
    QTest::addColumn<QString>("bound");
    QTest::addColumn<bool>("valid");
    // The empty bound and every prefix of a full stamp that ends on a field boundary are valid.
    for (const char* ok : {"", "2024", "2024-05", "2024-05-01", "2024-05-01 13", "2024-05-01 13:45",
                           "2024-05-01 13:45:07", "2024-05-01 13:45:07.120"}) {
      QTest::newRow(ok[0] != '\0' ? ok : "none") << ok << true;
    }
    // Invalid: a two-digit year, a one-digit month, a "T" separator, a cut field, a word, and a
    // single millisecond digit.
    for (const char* bad : {"24", "2024-5", "2024-05-01T13", "2024-05-01 13:4", "yesterday", "2024-05-01 13:45:07.1"}) {
      QTest::newRow(bad) << bad << false;
    }
  }
  void TimeBounds() {
    QFETCH(QString, bound);
    QFETCH(bool, valid);
    QCOMPARE(ValidTimeBound(bound.toStdString()), valid);
  }

  void Filters_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QList<int>>("shown");  // the line numbers that pass
    QTest::newRow("none") << "" << -1 << "" << "" << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("address") << "10.0.0.7" << -1 << "" << "" << QList<int>{1, 3};
    QTest::newRow("address is whole") << "10.0.0.1" << -1 << "" << "" << QList<int>{};
    QTest::newRow("address prefix") << "10.0.0.*" << -1 << "" << "" << QList<int>{1, 3, 4};
    QTest::newRow("family") << "" << int{kFamilyUrl} << "" << "" << QList<int>{3, 4};
    // A bound of only a day starts at that day's first moment.
    QTest::newRow("from a day") << "" << -1 << "2024-05-02" << "" << QList<int>{3, 4};
    QTest::newRow("to an hour, inclusive") << "" << -1 << "" << "2024-05-02 09" << QList<int>{1, 2, 3};
    QTest::newRow("all together") << "10.0.0.7" << int{kFamilyUrl} << "2024-05-02" << "2024-05-02" << QList<int>{3};
  }
  void Filters() {
    QFETCH(QString, client);
    QFETCH(int, family);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<int>, shown);
    const std::string text =
        "-------------------------------------------\r\n"
        "2024-05-01 23:59:59.999\tBlacklist IP ! IP: 10.0.0.7 -> GET h/\r\n"
        "2024-05-01 08:00:00.000\tAccess too fast! IP: 192.168.1.1 -> GET h/\r\n"
        "2024-05-02 09:59:59.000\tBlacklist URL ! IP: 10.0.0.7 -> GET h/admin\r\n"
        "2024-05-02 10:00:00.000\tURL total length over limit! IP: 10.0.0.70 -> GET h/x\r\n";
    std::vector<LineRecord> records;
    // Returns the number of bytes used, here all of the text.
    QCOMPARE(IndexLastLines(text, 0, true, &records), text.size());
    // The separator line and the four stamped lines.
    QCOMPARE(records.size(), size_t{5});
    LineFilter f;
    f.client = client.toStdString();
    f.family = family;
    f.from = from.toStdString();
    f.to = to.toStdString();
    QList<int> got;
    for (size_t i = 0; i < records.size(); ++i) {
      // A record holds only where its line lies, so the whole text goes with it.
      if (RecordPasses(f, records[i], text)) got << static_cast<int>(i);
    }
    QCOMPARE(got, shown);
  }

  // Pieces end at line breaks: what IndexLines leaves is indexed with the
  // next piece, and the records point into the whole text.
  void IndexInPieces() {
    const std::string text = "a\r\nbb\nccc\r\nlast-without-break";
    // Every cut point, from empty to the whole text.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      std::vector<LineRecord> records;
      // IndexLines keeps only lines ended by a break and returns how far it read.
      const size_t used = IndexLines(std::string_view(text).substr(0, cut), 0, false, &records);
      // The rest is indexed from `used`, so its offsets point into the whole text; the last line
      // has no break and is still taken.
      const size_t rest = IndexLastLines(std::string_view(text).substr(used), static_cast<uint32_t>(used), false,
                                         &records);
      QCOMPARE(used + rest, text.size());
      QStringList lines;
      // Record lengths leave out the CR LF or LF.
      for (const LineRecord& r : records) lines << QString::fromStdString(text.substr(r.offset, r.length));
      QCOMPARE(lines, (QStringList{"a", "bb", "ccc", "last-without-break"}));
    }
    std::vector<LineRecord> none;
    // Text without a break gives 0 bytes used and no records.
    QCOMPARE(IndexLines("no break yet", 0, false, &none), size_t{0});
    QVERIFY(none.empty());
  }

  void PrivilegeUrlEdits() {
    const ExemptListSpec& spec = ListSpec(kListPrivilegeUrl);
    std::vector<std::string> list = {"/WebResource.axd"};
    // A new entry goes to the end of the list.
    QCOMPARE(AddPrivilegeUrl(&list, "/shop/sale.html", spec), kEditDone);
    QCOMPARE(list.back(), std::string("/shop/sale.html"));
    QCOMPARE(AddPrivilegeUrl(&list, "/SHOP/sale.html", spec), kEditPresent);  // matched without case
    QCOMPARE(AddPrivilegeUrl(&list, "/webresource.axd/x", spec), kEditPresent);  // a prefix covers it
    // "/" and 127 letters make 128 characters, too long for this list.
    QCOMPARE(AddPrivilegeUrl(&list, "/" + std::string(127, 'a'), spec), kEditTooLong);
    while (list.size() < spec.max_entries) list.push_back("/p" + std::to_string(list.size()));
    QCOMPARE(AddPrivilegeUrl(&list, "/one-more", spec), kEditFull);
  }

  void PrivilegeIpEdits_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("edit");
    QTest::addColumn<QString>("after");
    // Entries are comma-separated; a missing comma is added before the new address, and each entry
    // ends in a comma.
    QTest::newRow("no trailing comma") << "192.168.0.2,192.168.8.*" << "10.0.0.7" << int{kEditDone}
                                       << "192.168.0.2,192.168.8.*,10.0.0.7,";
    QTest::newRow("trailing comma") << "192.168.0.2," << "10.0.0.7" << int{kEditDone} << "192.168.0.2,10.0.0.7,";
    QTest::newRow("empty") << "" << "10.0.0.7" << int{kEditDone} << "10.0.0.7,";
    // Blanks around an entry do not keep it from matching; the text is left as it was.
    QTest::newRow("present with blanks") << "1.1.1.1, 10.0.0.7 ," << "10.0.0.7" << int{kEditPresent}
                                         << "1.1.1.1, 10.0.0.7 ,";
    QTest::newRow("a longer address is another") << "10.0.0.70," << "10.0.0.7" << int{kEditDone}
                                                  << "10.0.0.70,10.0.0.7,";
    QString full;
    for (int i = 0; i < 16; ++i) full += QStringLiteral("10.1.0.%1,").arg(i);
    // Sixteen entries already count as full, and the text is unchanged.
    QTest::newRow("full") << full << "10.0.0.7" << int{kEditFull} << full;
  }
  void PrivilegeIpEdits() {
    QFETCH(QString, before);
    QFETCH(QString, address);
    QFETCH(int, edit);
    QFETCH(QString, after);
    std::string text = before.toStdString();
    QCOMPARE(int{AddPrivilegeIp(&text, address.toStdString(), ListSpec(kListPrivilegeIp))}, edit);
    QCOMPARE(QString::fromStdString(text), after);
  }

  void KeywordEdits() {
    std::vector<std::string> list = {";", "$", "RegExp|un.*ion", "SELECT"};
    QCOMPARE(RemoveKeyword(&list, "$"), kEditDone);
    QCOMPARE(RemoveKeyword(&list, "$"), kEditAbsent);
    // An entry written as "RegExp|" and an expression is matched by the expression alone.
    QCOMPARE(RemoveKeyword(&list, "un.*ion"), kEditDone);  // an expression as the log names it
    // Case is ignored, so "select" removes "SELECT".
    QCOMPARE(RemoveKeyword(&list, "select"), kEditDone);
    // An empty keyword matches nothing.
    QCOMPARE(RemoveKeyword(&list, ""), kEditAbsent);
    QCOMPARE(list, (std::vector<std::string>{";"}));
  }
};

}  // namespace nb::client

// Nothing here needs widgets, so the test runs without a GUI.
QTEST_GUILESS_MAIN(nb::client::LogLinesTest)
#include "log_lines_test.moc"
