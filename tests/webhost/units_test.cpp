// The web host's plain pieces: URL handling, ranges, dates, bindings, routing,
// server variables and the metabase store they read from.
#include "common/metabase.h"
#include "support/temp_root.h"
#include "webhost/http_util.h"
#include "webhost/request.h"
#include "webhost/sites.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace nb::web {
namespace {

// Each case runs the two stages in turn. PercentDecodePath gives 1 for these decoded paths, 0 for
// a malformed escape (a non-hex digit, or a cut-off "%4" or "%") and -1 for "%2f", "%5c" and
// "%00". Only a result of 1 goes on to NormalizePath, which should reject any ".." that climbs
// above the root: by plain segments, by "%2e%2e" once decoded, or by backslashes. For example,
// "/a/./b/../c" drops "." and cancels "b/..", giving "/a/c".
TEST(WebHttpUtil, DecodeAndNormalise) {
  struct Case {
    const char* in;
    int decode;        // PercentDecodePath result
    int normal;        // NormalizePath result (when decoded)
    const char* out;
  } cases[] = {
      {"/a/b.html", 1, 1, "/a/b.html"},
      {"/a%20b", 1, 1, "/a b"},
      {"/a/./b/../c", 1, 1, "/a/c"},
      {"/a//b/", 1, 1, "/a/b/"},
      {"/a/..", 1, 1, "/"},
      {"/..", 1, 0, ""},
      {"/a/../../x", 1, 0, ""},
      {"/%2e%2e/x", 1, 0, ""},
      {"/a\\..\\..\\x", 1, 0, ""},
      {"/a%2fb", -1, 0, ""},
      {"/a%5cb", -1, 0, ""},
      {"/a%00", -1, 0, ""},
      {"/a%zz", 0, 0, ""},
      {"/a%4", 0, 0, ""},
      {"/a%", 0, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    std::string d;
    ASSERT_EQ(PercentDecodePath(k.in, &d), k.decode);
    // When decoding does not give 1, the normal and out columns are never read, which is why those
    // rows hold 0 and "".
    if (k.decode != 1) continue;
    std::string n;
    EXPECT_EQ(NormalizePath(d, &n), k.normal);
    // The output is compared only on success; on failure, whatever is left in n is not checked.
    if (k.normal == 1) {
      EXPECT_EQ(n, k.out);
    }
  }
}

// ParseByteRange gives 1 with the first byte and length, -1 for the two rows that start at the
// size or ask for a zero-length suffix, and 0 for syntax it refuses. Worked rows for size 10:
// "bytes=-3" is a suffix, so first = 10 - 3 = 7 and len = 3. "bytes=-30" is cut to the whole file
// (0, 10). "bytes=5-100" ends at byte 9, so len = 5. Reversed bounds, two ranges, a number too big
// for 64 bits and a unit other than bytes all give 0.
TEST(WebHttpUtil, Ranges) {
  struct Case {
    const char* h;
    uint64_t size;
    int rc;
    uint64_t first, len;
  } cases[] = {
      {"bytes=0-0", 10, 1, 0, 1},      {"bytes=2-", 10, 1, 2, 8},
      {"bytes=-3", 10, 1, 7, 3},       {"bytes=-30", 10, 1, 0, 10},
      {"bytes=5-100", 10, 1, 5, 5},    {"bytes=10-", 10, -1, 0, 0},
      {"bytes=-0", 10, -1, 0, 0},      {"bytes=5-2", 10, 0, 0, 0},
      {"bytes=1-2,4-5", 10, 0, 0, 0},  {"bytes=a-b", 10, 0, 0, 0},
      {"bytes=99999999999999999999-", 10, 0, 0, 0}, {"lines=1-2", 10, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.h);
    uint64_t f = 0;
    uint64_t l = 0;
    ASSERT_EQ(ParseByteRange(k.h, k.size, &f, &l), k.rc);
    // f and l are meaningful only when the parse succeeded, so they are checked only then.
    if (k.rc == 1) {
      EXPECT_EQ(f, k.first);
      EXPECT_EQ(l, k.len);
    }
  }
}

// One instant is checked in three spellings: the fixed-width form the formatter writes, a dashed
// form with a two-digit year, and a form with a space-padded day and the year last. The formatted
// string is 29 characters, so the 30-byte buffer holds it and its terminator. Free text and an
// over-long string of 200 bytes both give -1.
TEST(WebHttpUtil, DatesRoundTrip) {
  char buf[30];
  FormatHttpDate(784111777, buf);
  EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate(buf), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("yesterday"), -1);
  EXPECT_EQ(ParseHttpDate(std::string(200, 'x')), -1);
}

// ParseBinding splits "ip:port:host". An IPv6 address comes in brackets that are stripped, and the
// secure argument lands in b.secure. An empty ip field parses as "".
TEST(WebSites, BindingsAndRouting) {
  Binding b;
  ASSERT_EQ(ParseBinding("10.0.0.1:8080:www.example", false, &b), 1);
  EXPECT_EQ(b.ip, "10.0.0.1");
  EXPECT_EQ(b.port, 8080);
  EXPECT_EQ(b.host, "www.example");
  ASSERT_EQ(ParseBinding("[::1]:443:", true, &b), 1);
  EXPECT_EQ(b.ip, "::1");
  EXPECT_TRUE(b.secure);
  ASSERT_EQ(ParseBinding(":80:", false, &b), 1);
  EXPECT_EQ(b.ip, "");
  // Rejected inputs: empty text, fewer than two separators, a port that is not a number, 70000
  // (above the 16-bit port range) and a bracket that is never closed.
  for (const char* bad : {"", "80", "1.2.3.4:", "1.2.3.4:x:", "1.2.3.4:70000:", "[::1:80:"}) {
    EXPECT_EQ(ParseBinding(bad, false, &b), 0) << bad;
  }
  // The four sites go from catch-all to ip plus host. Site 3 also has a secure binding on 443 for
  // any address.
  std::vector<SiteConfig> sites(4);
  sites[0].bindings = {{"", 80, "", false}};
  sites[1].bindings = {{"", 80, "a.example", false}};
  sites[2].bindings = {{"10.0.0.2", 80, "", false}};
  sites[3].bindings = {{"10.0.0.2", 80, "a.example", false}, {"", 443, "", true}};
  struct Case {
    const char* ip;
    uint16_t port;
    bool secure;
    const char* host;
    int site;
  } cases[] = {
      {"10.0.0.1", 80, false, "b.example", 0}, {"10.0.0.1", 80, false, "A.example:80", 1},
      {"10.0.0.2", 80, false, "b.example", 2}, {"10.0.0.2", 80, false, "a.example", 3},
      {"10.0.0.2", 443, true, "x", 3},         {"10.0.0.2", 443, false, "x", -1},
      {"10.0.0.1", 81, false, "a.example", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    EXPECT_EQ(RouteRequest(sites, k.ip, k.port, k.secure, k.host), k.site);
  }
}

// Every variable the host computes answers to its name in any case (the
// look-up compares eight bytes at a time before it folds case), and a name
// that differs in its first, a middle or its last byte, or in length, is
// not taken for it.
TEST(WebServerVars, FixedNamesInAnyCaseAndNearMisses) {
  RequestInfo r;
  r.method = "GET";
  r.raw_url = "/p?q=1";
  r.url = "/p";
  r.query = "q=1";
  r.version = 10;
  r.headers = {{"Host", "example:81"}, {"Content-Type", "text/x"}};
  r.remote_ip = "10.1.2.3";
  r.remote_port = 4321;
  r.local_ip = "10.9.9.9";
  r.local_port = 81;
  r.site_id = 12;
  r.content_length = 5;
  r.physical_path = "/srv/p";
  // The expected values come from r. SERVER_NAME is the Host header without ":81". Version 10
  // prints as "HTTP/1.0". Site id 12 gives INSTANCE_ID and the "/LM/W3SVC/12" meta path.
  // REMOTE_HOST repeats the address.
  const std::pair<const char*, const char*> cases[] = {
      {"URL", "/p"},
      {"HTTPS", "off"},
      {"HTTP_URL", "/p?q=1"},
      {"PATH_INFO", "/p"},
      {"LOCAL_ADDR", "10.9.9.9"},
      {"REMOTE_ADDR", "10.1.2.3"},
      {"REMOTE_HOST", "10.1.2.3"},
      {"REMOTE_PORT", "4321"},
      {"SCRIPT_NAME", "/p"},
      {"HTTP_METHOD", "GET"},
      {"INSTANCE_ID", "12"},
      {"SERVER_PORT", "81"},
      {"SERVER_NAME", "example"},
      {"QUERY_STRING", "q=1"},
      {"HTTP_VERSION", "HTTP/1.0"},
      {"CONTENT_TYPE", "text/x"},
      {"REQUEST_METHOD", "GET"},
      {"CONTENT_LENGTH", "5"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"PATH_TRANSLATED", "/srv/p"},
      {"SERVER_SOFTWARE", "nbwebhost/1.4"},
      {"SERVER_PORT_SECURE", "0"},
      {"INSTANCE_META_PATH", "/LM/W3SVC/12"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = name;
    // The mixed spelling lowers only the final byte, so "URL" becomes "URl".
    mixed.back() = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed.back())));
    for (const std::string& spelling : {std::string(name), lower, mixed}) {
      std::string v;
      ASSERT_EQ(ServerVariable(r, spelling, &v), 1) << spelling;
      EXPECT_EQ(v, want) << spelling;
      // scratch is declared inside this iteration, so a view that refers to it is still alive when
      // ref is compared.
      std::string scratch;
      std::string_view ref;
      ASSERT_EQ(ServerVariableRef(r, spelling, &ref, &scratch), 1) << spelling;
      EXPECT_EQ(ref, want) << spelling;
    }
    const std::string n = name;
    // The first, middle and last byte are altered in turn; for "URL" these are positions 0, 1 and
    // 2. A byte becomes 'Q', or 'R' if it already was 'Q', so the name always changes (for example
    // "QUERY_STRING" becomes "RUERY_STRING").
    for (size_t at : {size_t{0}, n.size() / 2, n.size() - 1}) {
      std::string miss = n;
      miss[at] = miss[at] == 'Q' ? 'R' : 'Q';
      std::string v;
      // A changed name that still begins with HTTP_ or HEADER_ is skipped. For example, "HTTP_URL"
      // with its last byte changed is "HTTP_URQ", which names a request header rather than a fixed
      // variable.
      if (miss.rfind("HTTP_", 0) == 0 || miss.rfind("HEADER_", 0) == 0) continue;  // header look-ups
      EXPECT_EQ(ServerVariable(r, miss, &v), 0) << miss;
    }
    std::string v;
    // The length checks are left out for HTTP_ names for the same reason: "HTTP_URLX" would be
    // read as a header look-up. For the others, one byte more ("URLX") or one byte fewer ("RL")
    // must both miss.
    if (n.rfind("HTTP_", 0) != 0) {
      EXPECT_EQ(ServerVariable(r, n + "X", &v), 0);
      EXPECT_EQ(ServerVariable(r, n.substr(1), &v), 0);
    }
  }
}

// Header variables: "HTTP_" plus the header name matches in any case, with the dash written as an
// underscore or as the header spells it. "HEADER_" plus the exact name also finds a name that has
// underscores in it. A present but empty header gives 1 and "", while a missing one (Cookie) gives
// 0. ALL_RAW joins every header as "Name: value\r\n" in order, and SERVER_NAME drops ":8080".
TEST(WebServerVars, NamesAndSizes) {
  RequestInfo r;
  r.method = "POST";
  r.raw_url = "/a%20b?x=1";
  r.url = "/a b";
  r.query = "x=1";
  r.headers = {{"Host", "h:8080"}, {"User-Agent", "UA"}, {"__NMB_INTERNAL", ""}};
  r.remote_ip = "::1";
  r.site_id = 7;
  std::string v;
  ASSERT_EQ(ServerVariable(r, "http_user_agent", &v), 1);
  EXPECT_EQ(v, "UA");
  ASSERT_EQ(ServerVariable(r, "HTTP_User-Agent", &v), 1) << "the header's own spelling works too";
  EXPECT_EQ(v, "UA");
  ASSERT_EQ(ServerVariable(r, "HEADER___NMB_INTERNAL", &v), 1);
  EXPECT_EQ(v, "");
  ASSERT_EQ(ServerVariable(r, "ALL_RAW", &v), 1);
  EXPECT_EQ(v, "Host: h:8080\r\nUser-Agent: UA\r\n__NMB_INTERNAL: \r\n");
  ASSERT_EQ(ServerVariable(r, "SERVER_NAME", &v), 1);
  EXPECT_EQ(v, "h");
  EXPECT_EQ(ServerVariable(r, "HTTP_COOKIE", &v), 0);
  EXPECT_EQ(ServerVariable(r, "NO_SUCH_THING", &v), 0);

  // CopyOutString takes the capacity in size and hands back the bytes needed, terminator included.
  // "1234567" needs 8 and fits exactly. "12345678" needs 9, so it gives 0 with errno ENOBUFS and
  // size 9. An empty string with no buffer still needs 1.
  char buf[8];
  uint32_t size = sizeof buf;
  EXPECT_EQ(CopyOutString("1234567", buf, &size), 1);  // exactly fits with its zero
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(buf, "1234567");
  size = sizeof buf;
  errno = 0;
  EXPECT_EQ(CopyOutString("12345678", buf, &size), 0);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(size, 9u);
  size = 0;
  EXPECT_EQ(CopyOutString("", nullptr, &size), 0);
  EXPECT_EQ(size, 1u);
}

TEST(WebHeaders, SetAddRemoveAndBlocks) {
  std::vector<Header> hs;
  // Parsing stops at the blank line, so "C: after-end" is never read. "bad line" has no colon and
  // is skipped, and "B:2" with no space is accepted, so the count is 2.
  EXPECT_EQ(ParseHeaderBlock("A: 1\r\nbad line\r\nB:2\r\n\r\nC: after-end\r\n", &hs, 10), 2u);
  // Names match without regard to case or a trailing colon, so "a:" updates the parsed "A".
  // AddHeader then puts a second "A" after it, and FindHeader gives the first one, "x".
  SetHeader(&hs, "a:", "x");
  AddHeader(&hs, "A", "y");
  ASSERT_NE(FindHeader(hs, "A:"), nullptr);
  EXPECT_EQ(FindHeader(hs, "a")->value, "x");
  SetHeader(&hs, "A", "z");  // one left, the first
  int count = 0;
  for (const auto& h : hs) count += h.name == "A" ? 1 : 0;
  EXPECT_EQ(count, 1);
  SetHeader(&hs, "B", "");  // removed
  EXPECT_EQ(FindHeader(hs, "B"), nullptr);
  std::vector<Header> many;
  std::string block;
  for (int i = 0; i < 50; ++i) block += "H" + std::to_string(i) + ": v\r\n";
  // The limit argument caps the headers kept: 16 of the 50 lines.
  EXPECT_EQ(ParseHeaderBlock(block, &many, 16), 16u);
}

// TempRoot gives each test its own empty metabase. Among existence and get calls, 1 means found
// and 2 means absent, or stored with a different type.
TEST(WebMetabase, KeysPropertiesAndDefaults) {
  nb::test::TempRoot root;
  EXPECT_EQ(MbKeyExists("/LM/W3SVC/1"), 2);
  ASSERT_EQ(MbEnsureDefaults(), 1);
  std::string s;
  ASSERT_EQ(MbGetString("/lm/w3svc/1/", kMdServerComment, &s), 1);  // case and slashes do not matter
  EXPECT_EQ(s, "Default Web Site");
  std::vector<std::string> list;
  ASSERT_EQ(MbGetMultiSz(MbSitePath(1), kMdServerBindings, &list), 1);
  EXPECT_EQ(list, std::vector<std::string>{":80:"});
  uint32_t d = 0;
  ASSERT_EQ(MbGetDword(MbSitePath(1), kMdServerState, &d), 1);
  EXPECT_EQ(d, kMbStateRunning);
  // A second call leaves an existing installation alone.
  ASSERT_EQ(MbSetString(MbSitePath(1), kMdServerComment, "Mine"), 1);
  ASSERT_EQ(MbEnsureDefaults(), 1);
  ASSERT_EQ(MbGetString(MbSitePath(1), kMdServerComment, &s), 1);
  EXPECT_EQ(s, "Mine");

  // Types: a value read as another type counts as missing.
  EXPECT_EQ(MbGetDword(MbSitePath(1), kMdServerComment, &d), 2);
  EXPECT_EQ(MbGetString(MbSitePath(1), kMdServerState, &s), 2);
  EXPECT_EQ(MbGetString(MbSitePath(1), 424242, &s), 2);
  EXPECT_EQ(MbSetString("/LM/W3SVC/99", kMdServerComment, "x"), 0);  // key must exist

  // Children, deletion of a subtree, names that look like wildcards.
  ASSERT_EQ(MbCreateKey("/LM/W3SVC/12/ROOT/app"), 1);
  ASSERT_EQ(MbCreateKey("/LM/W3SVC/1_%/ROOT"), 1);
  ASSERT_EQ(MbSetString("/LM/W3SVC/12/ROOT", kMdVrPath, "/srv"), 1);
  std::vector<uint32_t> ids;
  ASSERT_EQ(MbListSiteIds(&ids), 1);
  // Only the numeric site keys are listed, so "1_%" is not among them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 12}));
  ASSERT_EQ(MbDeleteKey("/LM/W3SVC/1"), 1);
  EXPECT_EQ(MbKeyExists("/LM/W3SVC/12/ROOT/app"), 1);  // "/1" is not a prefix of "/12"
  EXPECT_EQ(MbKeyExists("/LM/W3SVC/1_%/ROOT"), 1);
  EXPECT_EQ(MbGetString("/LM/W3SVC/1", kMdServerComment, &s), 2);
  ASSERT_EQ(MbDeleteKey("/LM/W3SVC/12"), 1);
  EXPECT_EQ(MbKeyExists("/LM/W3SVC/12/ROOT/app"), 2);
  EXPECT_EQ(MbGetString("/LM/W3SVC/12/ROOT", kMdVrPath, &s), 2);
  // Deleting a key that is already gone, or data that was never set, gives 2 rather than 0.
  EXPECT_EQ(MbDeleteKey("/LM/W3SVC/12"), 2);
  EXPECT_EQ(MbDeleteData("/LM/W3SVC", kMdServerComment), 2);

  // Multi-strings drop empty entries instead of ending the list early.
  ASSERT_EQ(MbSetMultiSz("/LM/W3SVC", kMdScriptMaps, std::vector<std::string>{"a", "", "b"}), 1);
  ASSERT_EQ(MbGetMultiSz("/LM/W3SVC", kMdScriptMaps, &list), 1);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// nbsite prints one tab-separated line per site: id, comment, state, bindings joined by commas
// with secure ones prefixed "s:", and root. Site 1 defaults to running in the metabase but lists
// as "Stopped (the web host is not running)", while site 2, set to stopped, lists as plain
// "Stopped". The paths passed to the tool ("/srv/shop", "/c", "/k", "/a.so") are files created
// under root.Host, that is, inside the temporary root.
TEST(WebMetabase, SiteToolRoundTrip) {
  nb::test::TempRoot root;
  std::string tool = nb::test::BuiltProgram("webhost/nbsite");
  std::string out;
  ASSERT_EQ(nb::test::RunCommand(tool + " list", &out), 0);
  EXPECT_EQ(out, "1\tDefault Web Site\tStopped (the web host is not running)\t:80:\t/var/www/html\n");
  // What nbsite is given must be there: the root, a certificate with its
  // key, the modules.
  ASSERT_EQ(nb::test::RunCommand("mkdir -p " + root.Host("srv/shop") + " " + root.Host("opt/NBWSS3/KTFS") +
                                 " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=shop -keyout " +
                                 root.Host("k") + " -out " + root.Host("c") + " 2>/dev/null"),
            0);
  for (const char* m : {"a", "b", "a2"}) {
    ASSERT_EQ(nb::test::RunCommand("cp " + nb::test::BuiltProgram("webhost/testmods/test_filter.so") + " " +
                                   root.Host(std::string(m) + ".so")),
              0);
  }
  ASSERT_EQ(nb::test::RunCommand("cp " + nb::test::BuiltProgram("webhost/testmods/test_extension.so") + " " +
                                 root.Host("opt/NBWSS3/KTFS/KTF.so")),
            0);
  ASSERT_EQ(nb::test::RunCommand(tool + " add 2 --name 'Shop' --root /srv/shop --binding 127.0.0.1:8080:shop "
                                        "--binding :8081: --secure-binding :8443: --cert /c --key /k"),
            0);
  // Adding an id that already exists fails, and so does a binding that does not parse.
  EXPECT_NE(nb::test::RunCommand(tool + " add 2 --root /x --binding :1:"), 0);  // exists
  EXPECT_NE(nb::test::RunCommand(tool + " add 3 --root /x --binding nonsense 2>/dev/null"), 0);
  ASSERT_EQ(nb::test::RunCommand(tool + " change 2 --state stopped --log off"), 0);
  out.clear();
  ASSERT_EQ(nb::test::RunCommand(tool + " list", &out), 0);
  EXPECT_NE(out.find("2\tShop\tStopped\t127.0.0.1:8080:shop,:8081:,s::8443:\t/srv/shop\n"), std::string::npos)
      << out;
  uint32_t log = 1;
  ASSERT_EQ(MbGetDword(MbSitePath(2), kMdNbAccessLog, &log), 1);
  EXPECT_EQ(log, 0u);
  // Filters keep the installer's load-order form: a filter installed again
  // leaves an empty entry where it was.
  ASSERT_EQ(nb::test::RunCommand(tool + " filter add 2 A /a.so"), 0);
  ASSERT_EQ(nb::test::RunCommand(tool + " filter add 2 B /b.so"), 0);
  ASSERT_EQ(nb::test::RunCommand(tool + " filter add 2 A /a2.so"), 0);
  std::string order;
  ASSERT_EQ(MbGetString(MbSitePath(2) + "/Filters", kMdFilterLoadOrder, &order), 1);
  EXPECT_EQ(order, ",B,A,");
  ASSERT_EQ(nb::test::RunCommand(tool + " filter remove 2 B"), 0);
  ASSERT_EQ(MbGetString(MbSitePath(2) + "/Filters", kMdFilterLoadOrder, &order), 1);
  EXPECT_EQ(order, ",,A,");
  // A global wildcard writes one script map, "*,<module>,1,All", on the W3SVC key.
  ASSERT_EQ(nb::test::RunCommand(tool + " wildcard set global /opt/NBWSS3/KTFS/KTF.so"), 0);
  std::vector<std::string> maps;
  ASSERT_EQ(MbGetMultiSz(kMbW3svc, kMdScriptMaps, &maps), 1);
  EXPECT_EQ(maps, std::vector<std::string>{"*,/opt/NBWSS3/KTFS/KTF.so,1,All"});
  // After remove, the site key is gone, so a second remove fails.
  ASSERT_EQ(nb::test::RunCommand(tool + " remove 2"), 0);
  EXPECT_EQ(MbKeyExists(MbSitePath(2)), 2);
  EXPECT_NE(nb::test::RunCommand(tool + " remove 2 2>/dev/null"), 0);
}

}  // namespace
}  // namespace nb::web
