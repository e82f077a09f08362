// Scanner signatures: the User-Agents, headers and probe paths of
// vulnerability scanners and attack tools, against the User-Agents of
// browsers, command line clients, libraries, monitoring agents and
// crawlers, ordinary headers and pages about the tools.
#include <gtest/gtest.h>

#include <string>

#include "filter/detect/scanner.h"
#include "tests/filter/detect_tables.h"

namespace nb::detect {
namespace {

using test::Attack;

// Each row gives a User-Agent, the rule it is expected under and the text expected as the match,
// spelt as in the agent: NESSUS in capitals, the three words of Fuzz Faster U Fool. The last two
// rows name only a callback domain.
const Attack kAgents[] = {
    {"sqlmap/1.7.2#stable (https://sqlmap.org)", "scanner-agent", "sqlmap"},
    {"Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:000562)", "scanner-agent", "Nikto"},
    {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1) Havij", "scanner-agent", "Havij"},
    {"Arachni/v1.5.1", "scanner-agent", "Arachni"},
    {"w3af.org", "scanner-agent", "w3af"},
    {"NESSUS", "scanner-agent", "NESSUS"},
    {"Mozilla/5.0 [en] (X11, U; OpenVAS-VT 22.4.1)", "scanner-agent", "OpenVAS"},
    {"Mozilla/5.0 (compatible; Nmap Scripting Engine; https://nmap.org/book/nse.html)", "scanner-agent", "Nmap"},
    {"WPScan v3.8.25 (https://wpscan.com/wordpress-security-scanner)", "scanner-agent", "WPScan"},
    {"DirBuster-1.0-RC1 (http://www.owasp.org/index.php/Category:OWASP_DirBuster_Project)", "scanner-agent",
     "DirBuster"},
    {"gobuster/3.6", "scanner-agent", "gobuster"},
    {"Fuzz Faster U Fool v2.1.0-dev", "scanner-agent", "Fuzz Faster U Fool"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Nuclei - Open-source project (github.com/projectdiscovery/nuclei)",
     "scanner-agent", "Nuclei"},
    {"masscan/1.3 (https://github.com/robertdavidgraham/masscan)", "scanner-agent", "masscan"},
    {"Mozilla/5.0 zgrab/0.x", "scanner-agent", "zgrab"},
    {"Mozilla/5.0 (compatible; Netsparker)", "scanner-agent", "Netsparker"},
    {"commix/v3.8-stable (https://commixproject.com)", "scanner-agent", "commix"},
    {"Wfuzz/3.1.0", "scanner-agent", "Wfuzz"},
    {"x.abcdef123.burpcollaborator.net", "scanner-agent", "burpcollaborator"},
    {"() { :; }; echo; id; a3f9.oastify.com", "scanner-agent", "oastify"},
};

// Agents that must not be flagged: browsers, command line clients, libraries, crawlers and health
// checks. Near misses are included: Nucleus starts like Nuclei, and ModSecurity CRS 3 Tests names
// a security project. The empty agent must pass too.
const char* const kBenignAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (Linux; Android 7.1.1; Nexus 5X Build/NMF26F) AppleWebKit/537.36 (KHTML, like Gecko)",
    "curl/8.5.0",
    "Wget/1.21.4",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "okhttp/4.12.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "UptimeRobot/2.0; http://www.uptimerobot.com/",
    "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)",
    "Datadog Agent/7.50.3",
    "check_http/v2.3.3 (nagios-plugins 2.3.3)",
    "Zabbix",
    "Prometheus/2.48.1",
    "kube-probe/1.28",
    "ELB-HealthChecker/2.0",
    "Nucleus/1.0 CMS fetcher",
    "ModSecurity CRS 3 Tests",
    "",
};

// The lambda adapts DetectScannerAgent to the one-argument callable the table helper takes; the
// first string labels the set.
TEST(DetectScanner, CatchesEachAgent) {
  test::ExpectEachCaught("scanner agents", kAgents, [](std::string_view in) { return DetectScannerAgent(in); });
}

// The same adapter runs over the ordinary agents, none of which may be flagged.
TEST(DetectScanner, PassesOrdinaryAgents) {
  test::ExpectNoneFlagged("scanner agents", kBenignAgents,
                          [](std::string_view in) { return DetectScannerAgent(in); });
}

// Rows are header names, not values, and both spellings of acunetix are caught. The benign list
// shows that a known name as a prefix is not enough: X-Scanner is caught but X-Scanner-Id is not,
// and X-WIPP is caught but X-Wippet is not.
TEST(DetectScanner, Headers) {
  const Attack headers[] = {
      {"Acunetix-Product", "scanner-header", "Acunetix"},
      {"acunetix-aspect-queries", "scanner-header", "acunetix"},
      {"X-Scanner", "scanner-header", "X-Scanner"},
      {"X-WIPP", "scanner-header", "X-WIPP"},
      {"X-Scan-Memo", "scanner-header", "X-Scan-Memo"},
      {"X-RequestManager-Memo", "scanner-header", "X-RequestManager-Memo"},
      {"X-Nessus-Id", "scanner-header", "Nessus"},
  };
  const char* const benign[] = {"User-Agent", "X-Requested-With", "X-Scanner-Id", "X-Forwarded-For",
                                "X-Request-ID", "X-Document-Scanner", "Sec-Fetch-Mode", "X-Wippet", ""};
  test::ExpectEachCaught("scanner headers", headers, [](std::string_view in) { return DetectScannerHeader(in); });
  test::ExpectNoneFlagged("scanner headers", benign, [](std::string_view in) { return DetectScannerHeader(in); });
}

// The default level behaves like level 2 as PathLevels pins it. /nessus_is_probing_you_ is caught
// here and at level 2 but not at 1, and /blog/how-to-use-sqlmap passes here though level 3 catches
// it. A tool name is caught as a whole probe path (/sqlmap) but not inside a page about it.
TEST(DetectScanner, ProbePaths) {
  const Attack probes[] = {
      {"/nessus_is_probing_you_", "scanner-probe", "nessus"},
      {"/nessustest", "scanner-probe", "nessus"},
      {"/AppScan_fingerprint/MAC_ADDRESS_01234567890.html", "scanner-probe", "AppScan"},
      {"/cgi-bin/acunetix_wvs_security_test", "scanner-probe", "acunetix"},
      {"/w3af/remoteFileInclude.html", "scanner-probe", "w3af"},
      {"/Netsparker4a2b8c", "scanner-probe", "Netsparker"},
      {"/sqlmap", "scanner-probe", "sqlmap"},
  };
  const char* const benign[] = {
      "/blog/how-to-use-sqlmap",    "/docs/nikto-tutorial.html", "/tools/nessus.html",
      "/blog/nuclei/cell-biology",  "/nmap.png",                 "/index.html",
      "/products/scanner/app.html", "/images/nessus-vs-openvas.png", "/",
  };
  test::ExpectEachCaught("scanner probes", probes, [](std::string_view in) { return DetectScannerPath(in); });
  test::ExpectNoneFlagged("scanner probes", benign, [](std::string_view in) { return DetectScannerPath(in); });
}

// Level 1 reads no path; level 3 also a tool named in a page's name.
TEST(DetectScanner, PathLevels) {
  // Expected detected flag at sensitivity levels 1, 2 and 3.
  struct Case {
    const char* path;
    bool at1, at2, at3;
  } cases[] = {
      {"/nessus_is_probing_you_", false, true, true},
      {"/blog/how-to-use-sqlmap", false, false, true},
      {"/tools/nikto.html", false, false, true},
      {"/blog/nuclei/cell-biology", false, false, true},
      {"/blog/nucleic-acids", false, false, false},
      {"/index.html", false, false, false},
  };
  // The nuclei rows show that the level-3 match needs the name to stand apart:
  // /blog/nuclei/cell-biology is flagged and /blog/nucleic-acids is not. /tools/nikto.html shows
  // that a file extension does not hide it.
  for (const Case& c : cases) {
    // Names the path in any failure from this iteration.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DetectScannerPath(c.path, 1).detected, c.at1);
    EXPECT_EQ(DetectScannerPath(c.path, 2).detected, c.at2);
    EXPECT_EQ(DetectScannerPath(c.path, 3).detected, c.at3);
  }
}

}  // namespace
}  // namespace nb::detect
