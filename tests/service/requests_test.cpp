// The request dispatcher in-process over a real registry, a real policy set
// and a real metabase store in a temporary machine root: the checks before a
// code runs, value round trips, reloads into the published set, private
// policies, the site table, configuration protection and the programs.
#include "service/requests.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "common/metabase.h"
#include "common/metabase_sites.h"
#include "common/process.h"
#include "common/registry.h"
#include "policy/default_pages.h"
#include "policy/ip_list.h"
#include "service/accounts.h"
#include "service/requests_internal.h"
#include "service_fixture.h"

namespace nb::test {

using policy::DefaultPage;
using policy::DefaultPageSpecs;
using policy::kParaUrlWhiteRequest;
using policy::PageSpec;
using policy::PolicyTable;
using policy::PolicyValueSpec;
using policy::SplitMultiString;

using netmod::kDirectionSet;
using netmod::kSlotKindList;
using netmod::kSlotKindTable;
using netmod::kSlotKindText;
using netmod::kWordCommandLine;
using netmod::kWordItem;
using netmod::kWordSlot17;
using netmod::kWordSlot18;
using netmod::kWordSlot19;
using netmod::ServiceRequest;

using namespace nb::service;

namespace {

namespace fs = std::filesystem;

// Counts occurrences of needle, overlapping ones included, because each search restarts one
// character past the last hit: "aa" occurs twice in "aaa". The tests compare counts taken before
// and after a request to see whether exactly one new log line was added.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Test base on ServiceFixture, whose Req, Run, Give, Want and registry readers drive the
// dispatcher. The helpers here add a loaded private policy and small executable scripts under the
// machine root.
class RequestsTest : public ServiceFixture {
 protected:
  // Makes shop_2 the private policy of the loaded set.
  void LoadPrivate(const char* name = "shop_2") {
    // 7500 only creates the policy in the registry. The 7502 reload that follows is what brings it
    // into set_, so private_count reads 1 only after both steps, in this order.
    ServiceRequest create = Req(7500, "admin", name);
    ASSERT_EQ(Run(create), 1);
    ServiceRequest reload = Req(7502, "admin", "Global");
    ASSERT_EQ(Run(reload), 1);
    ASSERT_EQ(set_->private_count, 1u);
  }

  // A stand-in program under the machine root that writes its arguments to
  // <root>/ran-<name>.
  std::string StandIn(const std::string& folder, const std::string& name) {
    // The script writes to ran-<name> under the machine root, not next to itself, so a test can
    // wait for that file and see which arguments the program was run with. The returned path is
    // that output file.
    const std::string out = root_.Host("ran-" + name);
    EXPECT_TRUE(
        WriteFile(root_.Host(folder + "/" + name), "#!/bin/sh\necho \"run $*\" > '" + out + "'\n"));
    ::chmod(root_.Host(folder + "/" + name).c_str(), 0755);
    return out;
  }
};

// A scope of 520 characters passes the length check, while one of 521 is refused before anything
// else and logged as too long.
TEST_F(RequestsTest, ScopeLongerThan520IsRefused) {
  ServiceRequest at_limit = Req(3203, "admin", std::string(520, 'a').c_str());
  ServiceRequest over = Req(3203, "admin", std::string(521, 'a').c_str());
  EXPECT_EQ(Run(over), 0);
  EXPECT_NE(ProductLog().find("scope longer than 520 characters"), std::string::npos);
  // At the limit the request goes on (and fails later: no such policy).
  const size_t before = ProductLog().size();
  EXPECT_EQ(Run(at_limit), 0);
  EXPECT_EQ(ProductLog().find("scope longer than 520 characters", before), std::string::npos);
}

// Every defined code, both directions, with missing, empty and odd words and
// slots: a result in the defined range, never a crash.
TEST_F(RequestsTest, EveryCodeSurvivesOddInput) {
  // Four shapes of input: everything absent; empty texts with an all-ones word; names of nothing
  // that exists; and plausible values.
  struct Shape {
    const char* scope;
    const char* item;
    const char* slot_text;
    uint32_t word;
  };
  const Shape shapes[] = {{nullptr, nullptr, nullptr, 0},
                          {"", "", "", 0xFFFFFFFFu},
                          {"no_such_9", "Server:", "/nonexistent/x.ipl", 3},
                          {"Global", "Host", "a,b,", 1}};
  // Each table accessor returns entries that cover a range of codes from first to last, inclusive.
  // Every code in every range is run with every shape and three direction words, so each handler
  // the tables reach is exercised.
  for (auto table :
       {LoginRequestTable, EnableLogRequestTable, PolicyRequestTable, SystemRequestTable}) {
    for (const RequestEntry& e : table()) {
      for (uint32_t code = e.first; code <= e.last; ++code) {
        for (const Shape& shape : shapes) {
          for (uint32_t direction : {0u, 1u, 7u}) {
            SCOPED_TRACE(std::to_string(code) + " dir " + std::to_string(direction) + " scope " +
                         (shape.scope ? shape.scope : "(null)"));
            ServiceRequest r = Req(code, "admin", shape.scope, direction);
            if (shape.item != nullptr) r.SetText(kWordItem, shape.item);
            // Words 7, 8 and 13 to 16 all get the shape's number, 0xFFFFFFFF included, so a
            // handler that reads a count or index from any of them meets an out-of-range value.
            for (int w : {7, 8, 13, 14, 15, 16}) r.SetWord(w, shape.word);
            // A shape without slot text asks for the three slots as answers instead of giving
            // them, so get and set paths both meet slots they did not expect.
            for (int slot : {17, 18, 19}) {
              if (shape.slot_text != nullptr) {
                Give(r, slot, shape.slot_text);
              } else {
                Want(r, slot);
              }
            }
            const int result = Run(r);
            // The test checks only that the result stays between -1 and 6 and that the process
            // survives every combination.
            EXPECT_GE(result, -1);
            EXPECT_LE(result, 6);
          }
        }
      }
    }
  }
}

// The table's request bindings and the rows that serve them agree: a row
// served by its bound values has some (else it would answer 1 for nothing),
// and every code the table binds a value to is served by a row (else the
// value could not be read or written).
TEST_F(RequestsTest, EveryBoundCodeHasARowAndEveryBoundRowHasValues) {
  // Collects every code any table serves, so the policy table's bindings can be checked against it
  // below.
  std::set<uint32_t> rows;
  for (auto table :
       {LoginRequestTable, EnableLogRequestTable, PolicyRequestTable, SystemRequestTable}) {
    for (const RequestEntry& e : table()) {
      for (uint32_t code = e.first; code <= e.last; ++code) rows.insert(code);
      // A row whose handler answers from bound fields, but has none bound, would report success
      // while reading or writing nothing.
      if (e.handler == BoundRequestHandler) {
        EXPECT_FALSE(BoundFields(e.first).empty()) << e.first;
      }
    }
  }
  for (const PolicyValueSpec& s : PolicyTable()) {
    // Code 0 marks a policy value that no request is bound to.
    if (s.request.code == 0) continue;
    // The WhiteKW supplement is 3248 with word 15 = 3.
    const uint32_t row = s.request.code == kParaUrlWhiteRequest ? 3248 : s.request.code;
    EXPECT_EQ(rows.count(row), 1u) << s.key << "\\" << s.name << " bound to " << s.request.code;
  }
}

TEST_F(RequestsTest, CodesNobodyDefines) {
  // None of the tables serves these codes, and each must answer 0; 3202 must also be logged as
  // unknown.
  for (uint32_t code :
       {0u, 1999u, 2000u, 2014u, 3000u, 3023u, 3202u, 3259u, 5000u, 7001u, 7806u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    ServiceRequest r = Req(code, "admin", "Global");
    EXPECT_EQ(Run(r), 0);
  }
  EXPECT_NE(ProductLog().find("unknown request code 3202"), std::string::npos);
}

// A user whose Rights name one private policy.
TEST_F(RequestsTest, UserRightsCoverItsOwnPolicyOnly) {
  LoadPrivate("shop_2");
  AddUser("bob", "shop_2,");

  // bob's Rights name only shop_2, so a set on shop_2 passes the rights check. Its values live
  // under the registry key "2", which is where PolicyKey("2") reads them.
  ServiceRequest own = Req(3203, "bob", "shop_2", kDirectionSet);
  own.SetWord(13, 2);
  EXPECT_EQ(Run(own), 1);
  EXPECT_EQ(Dword(PolicyKey("2"), "Policy"), 2u);

  struct Case {
    uint32_t code;
    const char* scope;
  };
  // Each case lies outside bob's rights: another policy, a scope that is no policy, or a code bob
  // may not run even on his own scope, such as 7805 on shop_2. Each must answer 0 and leave a
  // permission line naming that scope and code.
  for (const Case& c : {Case{3203, "Global"}, Case{3203, "other_3"}, Case{7000, "Global"},
                        Case{7502, "Global"}, Case{7805, "shop_2"}, Case{5000, "Global"}}) {
    SCOPED_TRACE(c.code);
    ServiceRequest r = Req(c.code, "bob", c.scope, kDirectionSet);
    r.SetWord(13, 0);
    const int result = Run(r);
    // 5000 is no defined code. The rights check lets it through and the dispatcher then refuses
    // it, so no permission line is expected for it.
    if (c.code == 5000) {
      EXPECT_EQ(result, 0);  // allowed through the check, then no such code
      continue;
    }
    EXPECT_EQ(result, 0);
    char line[256];
    std::snprintf(line, sizeof line,
                  "Permissions check fails, the current logged-on user name:bob ,related sites:%s "
                  ",command to execute:%u\r\n",
                  c.scope, c.code);
    EXPECT_NE(ProductLog().find(line), std::string::npos) << line;
  }
  // Every refused set carried word 13 = 0. Global's Policy still reading 1 and LimitLoginFlag
  // still reading 1 show that none of them was written.
  EXPECT_EQ(Dword(PolicyKey("Global"), "Policy"), 1u);
  EXPECT_EQ(Dword(kProductKey, "LimitLoginFlag"), 1u);

  // Queries are open to every account; another account's digest is not.
  ServiceRequest name = Req(2001, "bob", nullptr);
  // 2001 is answered for any account.
  Want(name, kWordSlot17);
  EXPECT_EQ(Run(name), 1);
  // bob may read his own digest through 2008, but the same get aimed at admin is refused.
  ServiceRequest own_psw = Req(2008, "bob", "bob");
  EXPECT_EQ(Run(own_psw), 1);
  ServiceRequest admin_psw = Req(2008, "bob", "admin");
  EXPECT_EQ(Run(admin_psw), 0);
  // The account that Rights restricts cannot widen them: the set answers 0 and bob keeps
  // "shop_2,".
  ServiceRequest rights = Req(2013, "bob", "bob", kDirectionSet);
  Give(rights, kWordSlot17, "Global,shop_2,");
  EXPECT_EQ(Run(rights), 0);
  EXPECT_EQ(Text(AccountKey("bob"), "Rights"), "shop_2,");
}

// Set, then get back into fresh words and slots: every field of a code lands
// where its get reads it.
TEST_F(RequestsTest, ValueRoundTrips) {
  // A word of 0 is sent but not checked on the way back. A null slot is neither sent nor asked
  // for. list marks a slot that is carried as a list instead of a text.
  struct Case {
    uint32_t code;
    const char* scope;
    uint32_t words[4];     // 13-16
    const char* slots[3];  // 17-19, null = not sent
    bool list[3];
  };
  const Case cases[] = {
      {3001, "Global", {0, 0, 0, 0}, {}, {}},
      {3203, "Global", {2, 0, 0, 0}, {}, {}},
      {3204, "Global", {0, 0, 0, 0}, {}, {}},
      {3206, "Global", {1, 1, 0, 0}, {"<html>blocked</html>"}, {}},
      {3208, "Global", {1, 0, 0, 0}, {"10.0.0.1,10.2.*,"}, {}},
      {3210, "Global", {1, 0, 77, 0}, {"page"}, {}},
      {3212, "Global", {1, 20, 30, 2}, {}, {}},
      {3213, "Global", {1, 1, 0, 0}, {"pg", "10|/a.asp\n20|/b.asp"}, {false, true}},
      {3214,
       "Global",
       {1, 0, 1, 0},
       {"p", "/img/\n/down/", "a.example\nb.example"},
       {false, true, true}},
      {3216, "Global", {1, 4096, 0, 0}, {}, {}},
      {3225, "Global", {1, 2048, 0, 0}, {}, {}},
      {3229, "Global", {3, 1, 0x0F, 0xF0}, {"x"}, {}},
      {3233, "Global", {1, 0, 0, 0}, {"p", "htm|html|"}, {}},
      {3241, "Global", {1, 0, 0, 0}, {"100|/big/\n200|/huge/"}, {true}},
      {3247, "Global", {4096, 0, 0, 0}, {}, {}},
      {3251, "Global", {1, 8080, 0, 0}, {"10.1.1.1"}, {}},
      {3253, "Global", {1, 10, 20, 30}, {}, {}},
      {3256, "Global", {0, 0, 0, 0}, {"<b>added</b>"}, {}},
      {7000, "Global", {0, 0, 0, 0}, {"127.0.0.1,"}, {}},
      {7003, "Global", {1, 0, 0, 0}, {"starting"}, {}},
      {7106, "admin", {0, 9, 0, 0}, {}, {}},
      {7117, "admin", {0, 0, 0, 0}, {"10.9.9.9"}, {}},
      {7603, "Global", {1, 0, 0, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ServiceRequest set = Req(c.code, "admin", c.scope, kDirectionSet);
    for (int i = 0; i < 4; ++i) set.SetWord(13 + i, c.words[i]);
    // In the table a list's entries are separated by '\n'.
    auto entries = [](const char* joined) {
      std::string out(joined);
      for (char& ch : out) ch = ch == '\n' ? '\0' : ch;
      return out;
    };
    for (int i = 0; i < 3; ++i) {
      if (c.slots[i] == nullptr) continue;
      if (c.list[i]) {
        GiveList(set, 17 + i, entries(c.slots[i]));
      } else {
        Give(set, 17 + i, c.slots[i]);
      }
    }
    // The set must succeed before anything is read back, or the get would be compared against the
    // defaults.
    ASSERT_EQ(Run(set), 1);

    // A fresh request without the set direction, so the words and slots it returns come only from
    // what the get fills in.
    ServiceRequest get = Req(c.code, "admin", c.scope);
    for (int i = 0; i < 3; ++i) {
      if (c.slots[i] != nullptr) Want(get, 17 + i, c.list[i] ? kSlotKindList : kSlotKindText);
    }
    ASSERT_EQ(Run(get), 1);
    for (int i = 0; i < 4; ++i) {
      if (c.words[i] != 0) {
        EXPECT_EQ(get.Word(13 + i), c.words[i]) << "word " << 13 + i;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (c.slots[i] == nullptr) continue;
      const char* block = get.BlockText(17 + i);
      ASSERT_NE(block, nullptr) << "slot " << 17 + i;
      const std::string want = entries(c.slots[i]);
      // The block holds the entries and ends with an empty one.
      EXPECT_EQ(std::string(block, want.size()), want) << "slot " << 17 + i;
      EXPECT_EQ(block[want.size()], '\0');
      if (c.list[i]) {
        EXPECT_EQ(block[want.size() + 1], '\0');
      }
    }
  }
  // Lists keep the registry type the loader reads.
  RegValue v;
  // Bandwidth lists must be REG_MULTI_SZ, and pages REG_BINARY with a size that excludes any
  // terminator. So "<html>blocked</html>" is stored as 20 bytes and "<b>added</b>" as 12.
  ASSERT_EQ(RegReadValue(PolicyKey("Global", "Bandwidth"), "LimitBandwidth_MB", &v), 1);
  EXPECT_EQ(v.type, REG_MULTI_SZ);
  ASSERT_EQ(RegReadValue(PolicyKey("Global", "ProxyBrowse"), "Sendinfo", &v), 1);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.size, std::strlen("<html>blocked</html>"));  // page without terminator
  ASSERT_EQ(RegReadValue(PolicyKey("Global", "IP\\DynamicPriviledgeIP\\Add"), "Sendinfo", &v), 1);
  EXPECT_EQ(v.size, std::strlen("<b>added</b>"));  // stored like every page: no terminator
  // Both management lines come from sets in the cases above. One is a value of Global; the other
  // is a product-wide value, which is logged under "Product System".
  EXPECT_NE(GlobalMgmtLog().find(
                "Account: admin modify config: Global -> HTTP header length policy.\r\n"),
            std::string::npos);
  EXPECT_NE(
      GlobalMgmtLog().find(
          "Account: admin modify config: Product System -> Limit client login - IP Policy.\r\n"),
      std::string::npos);
}

TEST_F(RequestsTest, SwitchOutOfRangeFailsTheGet) {
  struct Case {
    uint32_t code;
    // word15 selects within 3248: 0 addresses the black keywords, 3 the white-keyword supplement.
    uint32_t word15;  // 3248: 3 addresses the white-keyword supplement
    const char* key;
    const char* name;
    uint32_t value;
  };
  const Case cases[] = {
      {3216, 0, "HTTP\\HeaderLength", "Flag", 3},
      {3212, 0, "ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod", 0},
      {3248, 0, "URL\\ParaURL\\BlackKW", "Permit_KW_Flag", 3},
      {3248, 0, "URL\\ParaURL\\BlackKW", "Intercept_KW_Flag", 7},
      {3248, 3, "URL\\ParaURL\\WhiteKW", "Permit_KW_Flag", 3},
      {3248, 3, "URL\\ParaURL\\WhiteKW", "Intercept_KW_Flag", 0xFFFFFFFFu},
      {3252, 0, "ReverseProxy", "AdjustParaURLCodePage", 3},
      {3253, 0, "ReverseProxy", "FlagNewTimeOut", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "\\" + c.name);
    // The present value is saved first and written back after the failing get. Each case therefore
    // leaves the tree as it found it, and the later get and the next case see a valid key.
    uint32_t kept = 0;
    ASSERT_EQ(RegReadDword(PolicyKey("Global", c.key), c.name, &kept), 1);
    ASSERT_EQ(RegWriteDword(PolicyKey("Global", c.key), c.name, c.value), 1);
    ServiceRequest get = Req(c.code, "admin", "Global");
    get.SetWord(15, c.word15);
    // The value was written straight to the registry, past the set's checks. The get must notice
    // it is outside the switch's range and answer 0.
    EXPECT_EQ(Run(get), 0);
    ASSERT_EQ(RegWriteDword(PolicyKey("Global", c.key), c.name, kept), 1);
    ServiceRequest again = Req(c.code, "admin", "Global");
    again.SetWord(15, c.word15);
    // With the value restored, the same get answers 1, which shows the earlier 0 came from the
    // out-of-range value.
    EXPECT_EQ(Run(again), 1) << "the get fails for another reason";
  }
}

// A client of this platform holds page text in its 8-bit code page, UTF-8
// (the protocol's wide strings convert from it). Every default page that a
// request reaches comes back from such a read and save with the bytes it was
// installed with.
TEST_F(RequestsTest, EveryDefaultPageSurvivesAClientsReadAndSave) {
  // UTF-8 -> UTF-16 -> UTF-8 as a client's text handling does; false when the
  // bytes are not UTF-8 text at all.
  auto through_client = [](std::string_view in, std::string* out) {
    // Converts with iconv. It returns false when the converter cannot be opened, a sequence is
    // invalid, or input is left over, such as a multi-byte character cut off at the end.
    auto convert = [](const char* to, const char* from, std::string_view text, std::string* result) {
      iconv_t cd = ::iconv_open(to, from);
      if (cd == reinterpret_cast<iconv_t>(-1)) return false;
      // Four bytes of room per input byte, plus 16, exceeds what either direction can produce, and
      // the extra 16 keeps the buffer non-empty for an empty text. The output length is the buffer
      // size minus what is left unused.
      std::string buf(text.size() * 4 + 16, '\0');
      char* src = const_cast<char*>(text.data());
      size_t src_left = text.size();
      char* dst = buf.data();
      size_t dst_left = buf.size();
      const size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
      ::iconv_close(cd);
      if (r == static_cast<size_t>(-1) || src_left != 0) return false;
      result->assign(buf.data(), buf.size() - dst_left);
      return true;
    };
    std::string wide;
    // The second conversion runs only when the first succeeded; a page passes only if it survives
    // both.
    return convert("UTF-16LE", "UTF-8", in, &wide) && convert("UTF-8", "UTF-16LE", wide, out);
  };
  struct Route {
    std::string_view key;  // the page's key (policy sub-key or IISDATA value)
    uint32_t code;
  };
  const Route routes[] = {
      {"ProxyBrowse", 3206},           {"IP\\IPAccessControl", 3207},
      {"ProactiveDefence\\IP", 3210},  {"ProactiveDefence\\URL", 3213},
      {"HotlinkPolicy", 3214},         {"HTTP", 3215},
      {"URL\\URLLength", 3224},        {"URL\\NonParaURL", 3228},
      {"URL\\ParaURL", 3229},          {"URL\\BlackListURL", 3230},
      {"URL\\BindIPURL", 3232},        {"URL\\AllowedFileType", 3233},
      {"POST\\Content", 3234},         {"POST\\URL", 3235},
      {"COOKIES", 3236},               {"Response\\Status", 3237},
      {"Response\\Content", 3239},     {"PUT\\Content", 3249},
      {"PUT\\URL", 3250},              {"IP\\DynamicPriviledgeIP\\Add", 3256},
      {"IP\\DynamicPriviledgeIP\\DEL", 3257}, {"NMB_IISDATA_4", 7003},
      {"NMB_IISDATA_7", 7004},         {"NMB_IISDATA_6", 7005},
      {"AttackDetection", 3300},
  };
  size_t checked = 0;
  for (const PageSpec& spec : DefaultPageSpecs()) {
    SCOPED_TRACE(std::string(spec.key));
    const Route* route = nullptr;
    // Scans all routes and keeps the one whose key matches the page; no match leaves null.
    for (const Route& r : routes) route = r.key == spec.key ? &r : route;
    if (route == nullptr) {
      // The list-full page of the dynamic privilege list has no request.
      EXPECT_EQ(spec.key, "IP\\DynamicPriviledgeIP");
      continue;
    }
    // Pages whose key starts with NMB_IISDATA_ are values of that name under the IISDATA key.
    // Every other page is the Sendinfo value of its sub-key under Global.
    const bool iisdata = spec.key.starts_with("NMB_IISDATA_");
    const std::string key = iisdata ? PolicyKey("IISDATA") : PolicyKey("Global", std::string(spec.key));
    const std::string name = iisdata ? std::string(spec.key) : "Sendinfo";
    RegValue installed;
    ASSERT_EQ(RegReadValue(key, name, &installed), 1);

    ServiceRequest get = Req(route->code, "admin", "Global");
    Want(get, kWordSlot17);
    ASSERT_EQ(Run(get), 1);
    ASSERT_NE(get.BlockText(kWordSlot17), nullptr);
    const std::string read = get.BlockText(kWordSlot17);
    // The get must give back exactly the default page text that was installed.
    EXPECT_EQ(read, DefaultPage(spec.id));
    std::string saved;
    ASSERT_TRUE(through_client(read, &saved)) << "not UTF-8 text: a client cannot keep it";

    ServiceRequest set = Req(route->code, "admin", "Global", kDirectionSet);
    // Words 13 to 16 are copied from the get, so the set rewrites the page with the switches it
    // already had; only slot 17 carries what the client saved.
    for (int w = 13; w <= 16; ++w) set.SetWord(w, get.Word(w));
    Give(set, kWordSlot17, saved);
    ASSERT_EQ(Run(set), 1);
    RegValue after;
    ASSERT_EQ(RegReadValue(key, name, &after), 1);
    // The type and the first size bytes must match what was installed: a read and save through a
    // client changes nothing.
    EXPECT_EQ(after.type, installed.type);
    EXPECT_EQ(std::string(after.data.begin(), after.data.begin() + after.size),
              std::string(installed.data.begin(), installed.data.begin() + installed.size));
    ++checked;
  }
  // The number of pages checked must equal the number of routes.
  EXPECT_EQ(checked, std::size(routes));
}

TEST_F(RequestsTest, ResponseHeaderKinds) {
  struct Case {
    uint32_t kind;
    const char* text;
    const char* stored;
  };
  // Kind 0 stores an empty text, kind 1 the marker NMB_RESPONSEHEADER_DEL whatever text was sent,
  // and kind 2 the sent text. The get gives the kind back in word 14.
  for (const Case& c : {Case{0, "", ""}, Case{1, "", "NMB_RESPONSEHEADER_DEL"},
                        Case{2, "nginx-like", "nginx-like"}}) {
    SCOPED_TRACE(c.kind);
    ServiceRequest set = Req(3223, "admin", "Global", kDirectionSet);
    set.SetText(kWordItem, "Server:");
    set.SetWord(13, 1);
    set.SetWord(14, c.kind);
    Give(set, kWordSlot17, c.text);
    ASSERT_EQ(Run(set), 1);
    RegValue v;
    ASSERT_EQ(RegReadValue(PolicyKey("Global", "HTTP\\ResponseHeader"), "Server:", &v), 1);
    // The stored size counts the terminator: 1 for kind 0, 23 for the 22-character marker, 11 for
    // "nginx-like".
    EXPECT_EQ(v.size, std::strlen(c.stored) + 1);
    ServiceRequest get = Req(3223, "admin", "Global");
    get.SetText(kWordItem, "Server:");
    Want(get, kWordSlot17);
    ASSERT_EQ(Run(get), 1);
    EXPECT_EQ(get.Word(14), c.kind);
    // Only kind 2 answers with the text itself, so only then is slot 17 compared.
    if (c.kind == 2) {
      EXPECT_STREQ(get.BlockText(kWordSlot17), c.text);
    }
  }
}

// Per-item names may not overwrite the key's other values with another type.
TEST_F(RequestsTest, ItemNamesCannotRetypeOtherValues) {
  // An item named Flag would turn the key's DWORD switch into text. The set answers 0 and Flag
  // keeps its 1.
  ServiceRequest retype_flag = Req(3223, "admin", "Global", kDirectionSet);
  retype_flag.SetText(kWordItem, "Flag");
  retype_flag.SetWord(13, 1);
  retype_flag.SetWord(14, 2);
  Give(retype_flag, kWordSlot17, "text");
  EXPECT_EQ(Run(retype_flag), 0);
  EXPECT_EQ(Dword(PolicyKey("Global", "HTTP\\ResponseHeader"), "Flag"), 1u);

  // UserDefinedHeader_MB is the key's list value, so a per-item DWORD of that name is refused.
  ServiceRequest retype_list = Req(3222, "admin", "Global", kDirectionSet);
  retype_list.SetText(kWordItem, "UserDefinedHeader_MB");
  retype_list.SetWord(13, 5);
  EXPECT_EQ(Run(retype_list), 0);

  // An ordinary header name becomes a DWORD of that name under the key.
  ServiceRequest member = Req(3222, "admin", "Global", kDirectionSet);
  member.SetText(kWordItem, "X-Custom");
  member.SetWord(13, 5);
  EXPECT_EQ(Run(member), 1);
  EXPECT_EQ(Dword(PolicyKey("Global", "HTTP\\UserDefinedHeader"), "X-Custom"), 5u);

  // The whole policy still loads.
  ServiceRequest reload = Req(3201, "admin", "Global");
  // Reloading Global after these writes must succeed; a retyped Flag or list would stop it from
  // loading.
  EXPECT_EQ(Run(reload), 1);
}

// Every set is checked against the policy table before anything is stored:
// a value the loader would refuse (and with it the whole policy, or every
// policy) is refused with result 0 and a management-log line.
TEST_F(RequestsTest, SetsOutsideThePolicyTableAreRefused) {
  struct Case {
    uint32_t code;
    const char* scope;
    const char* item;  // word 4, or null
    int word;
    uint32_t value;
    int result;
    std::string key;
    const char* name;
  };
  // g is Global's key. Each case names the value it touches, so that value can be read before and
  // after the request.
  const std::string g = PolicyKey("Global");
  // Each case sends one word; result 0 means the policy table refuses the value, 1 that it is
  // stored. For example, ProxyBrowse Flag 4 is stored while 5 and 7 are refused, and AccountState
  // 3 is stored while 0 and 6 are refused.
  const Case cases[] = {
      {3001, "Global", nullptr, 14, 2, 0, g + "\\IP\\IPAccessControl", "EnableLog"},
      {3001, "Global", nullptr, 14, 1, 1, g + "\\IP\\IPAccessControl", "EnableLog"},
      {3203, "Global", nullptr, 13, 3, 0, g, "Policy"},
      {3203, "Global", nullptr, 13, 2, 1, g, "Policy"},
      {3206, "Global", nullptr, 13, 7, 0, g + "\\ProxyBrowse", "Flag"},
      {3206, "Global", nullptr, 13, 5, 0, g + "\\ProxyBrowse", "Flag"},
      {3206, "Global", nullptr, 13, 4, 1, g + "\\ProxyBrowse", "Flag"},
      {3206, "Global", nullptr, 14, 4, 0, g + "\\ProxyBrowse", "Action"},
      {3208, "Global", nullptr, 13, 2, 0, g + "\\IP\\PriviledgeIP", "Flag"},
      {3211, "Global", nullptr, 13, 0xFFFFFFFFu, 0, g + "\\ProactiveDefence\\IP\\AccessExistPage",
       "Flag"},
      {3229, "Global", nullptr, 13, 1, 0, g + "\\URL\\ParaURL", "Flag"},
      {3229, "Global", nullptr, 13, 3, 1, g + "\\URL\\ParaURL", "Flag"},
      {3218, "Global", "Flag", 14, 2, 0, g + "\\HTTP\\GeneralHeader", "Flag"},
      {3218, "Global", "Cache-Control", 14, 4096, 1, g + "\\HTTP\\GeneralHeader", "Cache-Control"},
      {3222, "Global", "UserDefinedHeader_MB", 13, 5, 0, g + "\\HTTP\\UserDefinedHeader",
       "UserDefinedHeader_MB"},
      {3223, "Global", "Server:", 13, 2, 0, g + "\\HTTP\\ResponseHeader", "Flag"},
      {7603, "Global", nullptr, 13, 2, 0, std::string(kProductKey), "BlockPrivatePolicy"},
      {7603, "Global", nullptr, 13, 1, 1, std::string(kProductKey), "BlockPrivatePolicy"},
      {7603, "Global", nullptr, 13, 0, 1, std::string(kProductKey), "BlockPrivatePolicy"},
      {7118, "admin", nullptr, 14, 6, 0, AccountKey("admin"), "AccountState"},
      {7118, "admin", nullptr, 14, 0, 0, AccountKey("admin"), "AccountState"},
      {7118, "admin", nullptr, 14, 3, 1, AccountKey("admin"), "AccountState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.name + " = " + std::to_string(c.value));
    RegValue before;
    // The value must already exist, so a refusal can be shown to leave its type and data as they
    // were.
    ASSERT_EQ(RegReadValue(c.key, c.name, &before), 1);
    const size_t refusals = Count(GlobalMgmtLog(), "modify config refused");
    ServiceRequest set = Req(c.code, "admin", c.scope, kDirectionSet);
    if (c.item != nullptr) set.SetText(kWordItem, c.item);
    // 3223 takes a header kind; word 14 = 0 keeps this case about the Flag sent in word 13.
    if (c.code == 3223) set.SetWord(14, 0);
    set.SetWord(c.word, c.value);
    EXPECT_EQ(Run(set), c.result);
    RegValue after;
    ASSERT_EQ(RegReadValue(c.key, c.name, &after), 1);
    const std::string log = GlobalMgmtLog();
    // A refusal stores nothing and adds exactly one "modify config refused" line naming the value.
    // An accepted case stores a DWORD and adds no such line.
    if (c.result == 0) {
      EXPECT_EQ(after.type, before.type);
      EXPECT_EQ(after.data, before.data) << "nothing was stored";
      EXPECT_EQ(Count(log, "modify config refused"), refusals + 1);
      EXPECT_NE(log.find(std::string(c.name)), std::string::npos);
    } else {
      EXPECT_EQ(after.type, static_cast<uint32_t>(REG_DWORD));
      EXPECT_EQ(Dword(c.key, c.name), c.value);
      EXPECT_EQ(Count(log, "modify config refused"), refusals);
    }
  }
  // Whatever was accepted still loads, and the set stays in force.
  ServiceRequest all = Req(7502, "admin", "Global");
  // The accepted values must load together: after a full reload, Policy 2 and ParaURL Flag 3 are
  // in the published Global policy.
  EXPECT_EQ(Run(all), 1);
  EXPECT_EQ(set_->loaded, 1);
  EXPECT_EQ(set_->global.loaded, 1);
  EXPECT_EQ(set_->global.policy, 2);
  EXPECT_EQ(set_->global.url.para_url.hdr.flag, 3);
}

// A reload whose values do not load publishes nothing: the last good policy
// stays in force, and the caller gets result 2 and the reason in slot 17.
TEST_F(RequestsTest, FailedReloadKeepsThePolicyAndSaysWhy) {
  // Two values are written past the service: a ProxyBrowse Flag the set would refuse, and HTTPS as
  // a string instead of a DWORD. The reload is expected to name HTTPS in its answer.
  ASSERT_EQ(RegWriteDword(PolicyKey("Global", "ProxyBrowse"), "Flag", 7), 1);
  ASSERT_EQ(RegWriteString(PolicyKey("Global"), "HTTPS", "1"), 1);
  // Both reload codes, one for a policy and one for the whole set, must answer 2, keep the
  // generation, keep Global loaded and say why in slot 17.
  for (uint32_t code : {3201u, 7502u}) {
    SCOPED_TRACE(code);
    // The generation is read for each code, so each reload is checked on its own.
    const uint32_t generation = set_->generation;
    ServiceRequest reload = Req(code, "admin", "Global", kDirectionSet);
    Want(reload, kWordSlot17);
    EXPECT_EQ(Run(reload), 2);
    ASSERT_NE(reload.BlockText(kWordSlot17), nullptr);
    EXPECT_NE(std::string(reload.BlockText(kWordSlot17)).find("HTTPS"), std::string::npos)
        << reload.BlockText(kWordSlot17);
    EXPECT_EQ(set_->generation, generation);
    EXPECT_EQ(set_->global.loaded, 1);
    EXPECT_NE(GlobalMgmtLog().find("KTF reload not applied: "), std::string::npos);
  }
  // Writes still work, and fix it.
  ServiceRequest https = Req(3204, "admin", "Global", kDirectionSet);
  // 3204 with word 13 = 0 writes HTTPS as a DWORD again. With the ProxyBrowse Flag also put back
  // to 0, the next reload answers 1 and publishes https 0.
  https.SetWord(13, 0);
  EXPECT_EQ(Run(https), 1);
  ASSERT_EQ(RegWriteDword(PolicyKey("Global", "ProxyBrowse"), "Flag", 0), 1);
  ServiceRequest reload = Req(7502, "admin", "Global", kDirectionSet);
  EXPECT_EQ(Run(reload), 1);
  EXPECT_EQ(set_->global.https, 0);
}

// The entries of a list block (NUL-terminated, ended by an empty entry).
std::vector<std::string> ListSlot(const ServiceRequest& r, int slot) {
  // Walks the block one entry at a time, each step passing the entry's bytes and its NUL. It stops
  // at the empty entry, or at once when the slot has no block, which gives an empty vector.
  std::vector<std::string> out;
  for (const char* e = r.BlockText(slot); e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    out.emplace_back(e);
  }
  return out;
}

// Joins entries with a NUL after each, then drops the last one. For example, {"a","b"} becomes
// "a\0b", and an empty vector gives "".
std::string Joined(const std::vector<std::string>& entries) {
  std::string s;
  for (const std::string& e : entries) s += e + '\0';
  if (!s.empty()) s.pop_back();
  return s;
}

// A keyword list whose entry the filter could not use as written is refused
// whole (result 0, nothing stored), and the refusal names the entry in the
// policy's error log: a cut keyword would match more than was written.
TEST_F(RequestsTest, KeywordListWritesRefuseWhatCouldNotLoad) {
  // 65 plain keywords, k0 to k64: one more than the 64 allowed, so the refusal names k64.
  std::vector<std::string> plain65;
  for (int i = 0; i < 65; ++i) plain65.push_back("k" + std::to_string(i));
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t word15;
    const char* sub;
    const char* value;
    int slot;
    std::vector<std::string> entries;
    // The first case sits at the limits: a 63-character expression is stored, while the
    // 64-character one below is refused.
    std::string refusal;  // "" = stored; else the start of the reason after the value's name
  } cases[] = {
      {"entries that fit", 3236, 0, "COOKIES", "COOKIES_KW", 18,
       {"union", "addextendedproc", "RegExp|[]x", "RegExp|" + std::string(63, 'r')}, ""},
      {"24-character keyword", 3236, 0, "COOKIES", "COOKIES_KW", 18,
       {"union", "abcdefghijklmnopqrstuvwx"},
       "keyword longer than 15 characters, refused: abcdefghijklmnopqrstuvwx"},
      {"unclosed expression", 3234, 0, "POST\\Content", "Content_KW", 18,
       {"eval(", "RegExp|(unclosed"}, "expression does not compile ("},
      {"64-character expression", 3228, 0, "URL\\NonParaURL", "NonParaURLInspect_KW", 18,
       {"RegExp|" + std::string(64, 'r')}, "expression longer than 63 characters, refused: "},
      {"white permit list of the supplement", 3248, 3, "URL\\ParaURL\\WhiteKW", "Permit_KW", 17,
       {"RegExp|[z"}, "expression does not compile ("},
      {"65 plain keywords", 3239, 0, "Response\\Content", "ResponseContent_KW", 18, plain65,
       "more than 64 keywords, refused: k64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = PolicyKey("Global", c.sub);
    RegValue before;
    ASSERT_EQ(RegReadValue(key, c.value, &before), 1);
    // The policy's error log is removed before each case, so the read after the request sees only
    // this case's lines.
    std::filesystem::remove(set_->global.error_log);

    ServiceRequest set = Req(c.code, "admin", "Global", kDirectionSet);
    // Words 13 and 14 are set to 1, and word 15 picks the supplement for 3248. The slot not under
    // test gets a filler list: "union" for 3248, a page otherwise.
    set.SetWord(13, 1);
    set.SetWord(14, 1);
    set.SetWord(15, c.word15);
    for (int slot : {17, 18}) {
      if (slot == c.slot) {
        GiveList(set, slot, Joined(c.entries));
      } else {
        GiveList(set, slot, c.code == 3248 ? "union" : "<p>blocked</p>");
      }
    }
    RegValue after;
    if (c.refusal.empty()) {
      EXPECT_EQ(Run(set), 1);
      ASSERT_EQ(RegReadValue(key, c.value, &after), 1);
      // The stored entries must be the written ones, in order, as read back through the
      // multi-string splitter.
      EXPECT_EQ(SplitMultiString(after.data), std::vector<std::string_view>(
                                                   c.entries.begin(), c.entries.end()));
      continue;
    }
    // A refusal answers 0 and leaves the value's data as before. It writes an error 31113 line
    // whose detail names key\value and the reason.
    EXPECT_EQ(Run(set), 0);
    ASSERT_EQ(RegReadValue(key, c.value, &after), 1);
    EXPECT_EQ(after.data, before.data) << "nothing stored";
    const std::string err = ReadFile(set_->global.error_log);
    EXPECT_NE(err.find("Error occoured at: 31113\r\n"), std::string::npos);
    EXPECT_NE(err.find(std::string("附加信息: ") + key + "\\" + c.value + ": " + c.refusal),
              std::string::npos)
        << err;
  }
}

// A reload that leaves list entries out still succeeds, and answers which
// ones in slot 19 (they are in the policy's error log as well).
TEST_F(RequestsTest, ReloadAnswersWhatTheLoadLeftOut) {
  const std::string cookies = PolicyKey("Global", "COOKIES");
  // A reload of the default tree asks for slot 19 as a list but gets no block, since nothing was
  // left out.
  ServiceRequest clean = Req(3201, "admin", "Global");
  Want(clean, kWordSlot19, kSlotKindList);
  ASSERT_EQ(Run(clean), 1);
  EXPECT_EQ(clean.BlockText(kWordSlot19), nullptr) << "nothing left out, nothing answered";

  // Written past the service, as another tool could.
  ASSERT_EQ(RegWriteDword(cookies, "Flag", 1), 1);
  // The explicit length 49 keeps the embedded NULs: "union" takes 6 bytes, the 24-letter keyword
  // 25, "RegExp|(unclosed" 17, and the final NUL 1. Built from a plain pointer, the text would end
  // after "union".
  const std::string kw = std::string("union\0abcdefghijklmnopqrstuvwx\0RegExp|(unclosed\0\0", 49);
  ASSERT_EQ(RegWriteValue(cookies, "COOKIES_KW", REG_MULTI_SZ,
                          {reinterpret_cast<const uint8_t*>(kw.data()), kw.size()}),
            1);
  // An address list with one bad address; the switch below turns it on so the loader reads it.
  ASSERT_EQ(RegWriteString(PolicyKey("Global", "IP\\PriviledgeIP"), "IP", "10.0.0.1,999.1.1.1,"),
            1);
  ASSERT_EQ(RegWriteDword(PolicyKey("Global", "IP\\PriviledgeIP"), "Flag", 1), 1);
  for (uint32_t code : {3201u, 7502u}) {
    SCOPED_TRACE(code);
    ServiceRequest reload = Req(code, "admin", "Global");
    Want(reload, kWordSlot19, kSlotKindList);
    ASSERT_EQ(Run(reload), 1);
    EXPECT_EQ(set_->global.cookies.keywords.plain_count, 1u);
    EXPECT_EQ(set_->global.cookies.keywords.expr_count, 0u);
    EXPECT_EQ(set_->global.priviledge_ip.list.addr_count, 1u);
    // Three reasons come back: the address first, then the two keyword entries in list order. The
    // compile error text varies, so only its start is checked.
    const std::vector<std::string> answer = ListSlot(reload, kWordSlot19);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0], PolicyKey("Global", "IP\\PriviledgeIP") +
                             "\\IP: bad IP address, not loaded: 999.1.1.1");
    EXPECT_EQ(answer[1], cookies + "\\COOKIES_KW: keyword longer than 15 characters, not loaded: "
                                   "abcdefghijklmnopqrstuvwx");
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(answer[2].rfind(cookies + "\\COOKIES_KW: expression does not compile (", 0), 0u);
    const std::string err = ReadFile(set_->global.error_log);
    // Each answered reason is also written to the policy's error log.
    for (const std::string& t : answer) EXPECT_NE(err.find(t), std::string::npos) << t;
  }
}

TEST_F(RequestsTest, IpAccessFileMustBeAnIplFile) {
  // Files under lists/ in the machine root, named in the requests by paths from that root's top.
  ASSERT_TRUE(WriteFile(root_.Host("lists/good.ipl"), "10.0.0.1\r\n"));
  ASSERT_TRUE(WriteFile(root_.Host("lists/bad.txt"), "10.0.0.1\r\n"));
  // Captured once. The refused cases come before any accepted one, so IPFile still holds this
  // value when they are checked.
  const std::string before = Text(PolicyKey("Global", "IP\\IPAccessControl"), "IPFile");
  struct Case {
    uint32_t mode;
    const char* file;
    int result;
  };
  // Word 15 is a mode. With mode 1 a .txt file is refused and with mode 3 a missing .ipl file is
  // refused, while mode 0 stores the same .txt path.
  for (const Case& c : {Case{1, "/lists/bad.txt", 0}, Case{3, "/lists/missing.ipl", 0},
                        Case{1, "/lists/good.ipl", 1}, Case{0, "/lists/bad.txt", 1}}) {
    SCOPED_TRACE(c.file);
    ServiceRequest set = Req(3207, "admin", "Global", kDirectionSet);
    set.SetWord(13, 1);
    set.SetWord(15, c.mode);
    Give(set, kWordSlot17, "page");
    Give(set, kWordSlot18, "");
    Give(set, kWordSlot19, c.file);
    EXPECT_EQ(Run(set), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Text(PolicyKey("Global", "IP\\IPAccessControl"), "IPFile"), before);
    } else {
      EXPECT_EQ(Text(PolicyKey("Global", "IP\\IPAccessControl"), "IPFile"), c.file);
    }
  }
}

TEST_F(RequestsTest, LogDirPath) {
  // A directory that does not exist under the machine root answers 2 and stores nothing.
  ServiceRequest missing = Req(7805, "admin", "Global", kDirectionSet);
  Give(missing, kWordSlot17, "/var/nowhere/");
  EXPECT_EQ(Run(missing), 2);
  EXPECT_EQ(Text(PolicyKey("Global"), "LogDirPath"), "");

  // Once the directory exists under the machine root, the path is stored as given.
  ASSERT_TRUE(fs::create_directories(root_.Host("var/ktflogs")));
  ServiceRequest there = Req(7805, "admin", "Global", kDirectionSet);
  Give(there, kWordSlot17, "/var/ktflogs/");
  EXPECT_EQ(Run(there), 1);
  EXPECT_EQ(Text(PolicyKey("Global"), "LogDirPath"), "/var/ktflogs/");

  // An empty path is accepted and clears LogDirPath.
  ServiceRequest empty = Req(7805, "admin", "Global", kDirectionSet);
  Give(empty, kWordSlot17, "");
  EXPECT_EQ(Run(empty), 1);
  EXPECT_EQ(Text(PolicyKey("Global"), "LogDirPath"), "");
}

// A set changes the registry only; the published set follows at a reload.
TEST_F(RequestsTest, SetIsPublishedByReload) {
  // After the set the registry holds 2, but the published Global policy still has 1. Only the 3201
  // reload brings the 2 in and logs the reload line.
  ServiceRequest set = Req(3203, "admin", "Global", kDirectionSet);
  set.SetWord(13, 2);
  ASSERT_EQ(Run(set), 1);
  EXPECT_EQ(set_->global.policy, 1);

  ServiceRequest reload = Req(3201, "admin", "Global");
  ASSERT_EQ(Run(reload), 1);
  EXPECT_EQ(set_->global.policy, 2);
  EXPECT_EQ(set_->global.loaded, 1);
  EXPECT_NE(GlobalMgmtLog().find("Account: admin require KTF reload policy: Global\r\n"),
            std::string::npos);

  // A private policy that is not in the set cannot be reloaded.
  ServiceRequest absent = Req(3201, "admin", "shop_9");
  // shop_9 was never created or loaded, so there is nothing to reload and the answer is 0.
  EXPECT_EQ(Run(absent), 0);

  // The whole set: a private policy's value after 7502.
  LoadPrivate("shop_2");
  // The private set stores https 0, but set_ keeps 1 until 7502 reloads the whole set.
  ServiceRequest https = Req(3204, "admin", "shop_2", kDirectionSet);
  https.SetWord(13, 0);
  ASSERT_EQ(Run(https), 1);
  EXPECT_EQ(set_->private_policy.https, 1);
  ServiceRequest all = Req(7502, "admin", "Global");
  ASSERT_EQ(Run(all), 1);
  EXPECT_EQ(set_->private_policy.https, 0);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin require KTF reload all policies.\r\n"),
            std::string::npos);
}

TEST_F(RequestsTest, PrivatePolicyCreateAndDelete) {
  // The private policy shop_2 is stored under the key "2".
  ServiceRequest create = Req(7500, "admin", "shop_2");
  ASSERT_EQ(Run(create), 1);
  EXPECT_EQ(RegKeyExists(PolicyKey("2")), 1);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin create a private policy: shop_2\r\n"),
            std::string::npos);

  // Only one private policy: a second is refused without a line.
  ServiceRequest second = Req(7500, "admin", "blog_3");
  // A second private policy is refused: answer 0, no key "3" (RegKeyExists answers 2 for an absent
  // key), and no creation line.
  EXPECT_EQ(Run(second), 0);
  EXPECT_EQ(RegKeyExists(PolicyKey("3")), 2);
  EXPECT_EQ(GlobalMgmtLog().find("create a private policy: blog_3"), std::string::npos);

  // Deleting removes the key "2" and logs the deletion.
  ServiceRequest del = Req(7501, "admin", "shop_2");
  ASSERT_EQ(Run(del), 1);
  EXPECT_EQ(RegKeyExists(PolicyKey("2")), 2);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin delete a private policy: shop_2\r\n"),
            std::string::npos);
}

TEST_F(RequestsTest, SiteTable) {
  // Before MbEnsureDefaults there are no sites, and 2012 answers -1.
  ServiceRequest none = Req(2012, "admin", nullptr);
  Want(none, kWordSlot17, kSlotKindTable);
  EXPECT_EQ(Run(none), -1);  // no web host installed

  // After the defaults, site 1 is listed. Site 2 is added with its comment and state, and shop_2
  // is loaded so that site 2 is listed under the private policy.
  ASSERT_EQ(MbEnsureDefaults(), 1);
  ASSERT_EQ(MbCreateKey(MbSitePath(2)), 1);
  ASSERT_EQ(MbSetString(MbSitePath(2), kMdServerComment, "Shop"), 1);
  ASSERT_EQ(MbSetDword(MbSitePath(2), kMdServerState, 4), 1);
  LoadPrivate("shop_2");

  // This account name is not one the fixture created, and the table is still answered.
  ServiceRequest r = Req(2012, "bob-or-anyone", nullptr);
  Want(r, kWordSlot17, kSlotKindTable);
  ASSERT_EQ(Run(r), 1);
  const auto* table = static_cast<const uint8_t*>(r.Block(kWordSlot17));
  ASSERT_NE(table, nullptr);
  uint32_t count = 0;
  // The entry count is the block's first four bytes, copied out rather than read through a cast.
  std::memcpy(&count, table, 4);
  ASSERT_EQ(count, 2u);
  struct Expect {
    const char* id;
    const char* state;
    const char* policy;
    int32_t kind;
  };
  const Expect expect[] = {{"1", "Running", "Global", 1}, {"2", "Stopped", "Private", 2}};
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // Entries start 12 bytes into the block and are 1428 bytes apart, so entry 1 starts at byte
    // 1440.
    const uint8_t* e = table + 12 + 1428 * i;
    EXPECT_STREQ(reinterpret_cast<const char*>(e), expect[i].id);
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 32), expect[i].state);
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 96), expect[i].policy);
    // -9 is a marker value, so a copy that did not happen cannot pass the comparison.
    int32_t kind = -9;
    std::memcpy(&kind, e + 1424, 4);
    EXPECT_EQ(kind, expect[i].kind);
  }
  // Site 2's comment text sits 96 + 32 + 260 = 388 bytes into its entry, which is byte 1828 of the
  // block.
  EXPECT_STREQ(reinterpret_cast<const char*>(table + 12 + 1428 + 96 + 32 + 260), "Shop");
}

// 3205 stores what it is given and protects (or releases) the sites of the
// policy in the metabase store.
TEST_F(RequestsTest, ConfigProtection) {
  ASSERT_EQ(MbEnsureDefaults(), 1);
  ASSERT_EQ(MbCreateKey(MbSitePath(2)), 1);
  LoadPrivate("shop_2");
  const std::string site1 = MbSitePath(1);
  const std::string site2 = MbSitePath(2);

  // Setting 3205 on shop_2 stores IISCfgProtect 1 and marks only site 2. Site 1 gets no mark:
  // MbGetDword answers 2, absent.
  ServiceRequest on = Req(3205, "admin", "shop_2", kDirectionSet);
  on.SetWord(13, 1);
  ASSERT_EQ(Run(on), 1);
  EXPECT_EQ(Dword(PolicyKey("2"), "IISCfgProtect"), 1u);
  uint32_t mark = 0;
  EXPECT_EQ(MbGetDword(site2, kMdNbProtected, &mark), 1);
  EXPECT_EQ(mark, 1u);
  EXPECT_EQ(MbGetDword(site1, kMdNbProtected, &mark), 2);  // Global's site untouched

  // The get reads the stored switch back in word 13.
  ServiceRequest get = Req(3205, "admin", "shop_2");
  ASSERT_EQ(Run(get), 1);
  EXPECT_EQ(get.Word(13), 1u);

  // Releasing stores 0 and removes the mark. It leaves no admin ACL on site 2, which had none of
  // its own before protection.
  ServiceRequest off = Req(3205, "admin", "shop_2", kDirectionSet);
  off.SetWord(13, 0);
  ASSERT_EQ(Run(off), 1);
  EXPECT_EQ(Dword(PolicyKey("2"), "IISCfgProtect"), 0u);
  EXPECT_EQ(MbGetDword(site2, kMdNbProtected, &mark), 2);
  MbRecord acl;
  EXPECT_EQ(MbGetData(site2, kMdAdminAcl, &acl), 2);  // no descriptor of its own before

  // Global protects the web service but leaves the private policy's site.
  ServiceRequest global = Req(3205, "admin", "Global", kDirectionSet);
  // Global protects the web service node, while site 2 stays unmarked.
  global.SetWord(13, 1);
  ASSERT_EQ(Run(global), 1);
  EXPECT_EQ(MbGetDword(std::string(kMbW3svc), kMdNbProtected, &mark), 1);
  EXPECT_EQ(MbGetDword(site2, kMdNbProtected, &mark), 2);
  EXPECT_EQ(CheckConfigProtection(kProductKey), 2);

  // A private policy that is not in the set: refused, nothing stored.
  ServiceRequest absent = Req(3205, "admin", "blog_3", kDirectionSet);
  // blog_3 is not in the set, so the set answers 0.
  absent.SetWord(13, 1);
  EXPECT_EQ(Run(absent), 0);
}

TEST_F(RequestsTest, ProtectKeyAclKeepsAndRestoresTheDescriptor) {
  ASSERT_EQ(MbEnsureDefaults(), 1);
  const std::string site = MbSitePath(1);
  MbRecord own;
  own.id = kMdAdminAcl;
  own.type = kMbBinary;
  // "NBSD", owner 1000, 2 entries: allow 0xFFFF to 1000, deny 0x2 to everyone.
  own.data = {'N', 'B', 'S',  'D', 0xE8, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0,    0,    0xFF, 0xFF,
              0,   0,   0xE8, 3,   0,    0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The site gets an ACL of its own before protection, so the saved and restored copies can be
  // compared against it.
  ASSERT_EQ(MbSetData(site, own), 1);
  // Protection rewrites the descriptor at the same size and keeps the original under
  // kMdNbSavedAdminAcl.
  ASSERT_EQ(ProtectKeyAcl(site, true), 1);
  MbRecord now;
  ASSERT_EQ(MbGetData(site, kMdAdminAcl, &now), 1);
  ASSERT_EQ(now.data.size(), own.data.size());
  EXPECT_EQ(now.data[4], 0);      // owner: the local system account
  EXPECT_EQ(now.data[16], 0x89);  // allow entry reduced to the read rights
  EXPECT_EQ(now.data[17], 0);
  EXPECT_EQ(now.data[28], 2);  // deny entry unchanged
  // Twice: nothing changes.
  ASSERT_EQ(ProtectKeyAcl(site, true), 1);
  // After a second protect, the saved copy is still the first original, not the already protected
  // descriptor; a release can therefore still return to the original.
  MbRecord saved;
  ASSERT_EQ(MbGetData(site, kMdNbSavedAdminAcl, &saved), 1);
  EXPECT_EQ(saved.data, own.data);
  // Releasing writes the original back and removes the saved copy.
  ASSERT_EQ(UnprotectKeyAcl(site), 1);
  ASSERT_EQ(MbGetData(site, kMdAdminAcl, &now), 1);
  EXPECT_EQ(now.data, own.data);
  EXPECT_EQ(MbGetData(site, kMdNbSavedAdminAcl, &saved), 2);
}

TEST_F(RequestsTest, ServerProgramsRunOnlyFromTheMachineRoot) {
  ASSERT_TRUE(fs::create_directories(root_.Host("usr/sbin")));
  // Both scripts live under usr/sbin in the machine root. reset serves three codes and power
  // serves one.
  const std::string reset = StandIn("usr/sbin", "nbiisreset");
  const std::string power = StandIn("usr/sbin", "poweroff");

  // Restarting or powering off the machine needs the installation's opt-in,
  // which a test root lacks: refused with the reason, and nothing runs.
  for (uint32_t code : {7008u, 7009u}) {
    // Without kMachinePowerValue, the reboot and power-off codes answer 0 and log the reason. They
    // run nothing and write no execute line.
    SCOPED_TRACE(code);
    const size_t before = ProductLog().size();
    ServiceRequest r = Req(code, "admin", "Global");
    EXPECT_EQ(Run(r), 0);
    EXPECT_NE(ProductLog().find("refused: the installation has not opted in", before), std::string::npos)
        << ProductLog().substr(before);
  }
  EXPECT_FALSE(fs::exists(reset));
  EXPECT_FALSE(fs::exists(power));
  EXPECT_EQ(GlobalMgmtLog().find("execute: Restart Computer"), std::string::npos);
  EXPECT_EQ(GlobalMgmtLog().find("execute: Shutdown Computer"), std::string::npos);
  // Opting in through the product key lets 7008 and 7009 run in the loop below.
  ASSERT_EQ(RegWriteDword(kProductKey, kMachinePowerValue, 1), 1);

  struct Case {
    uint32_t code;
    const std::string* out;
    const char* args;
    const char* label;
  };
  // Each code runs its program with the argument shown. The script's echo "run $*" gives "run
  // /restart" and, when there are no arguments, "run " with a trailing space.
  for (const Case& c :
       {Case{7006, &reset, "run /restart\n", "Restart IIS"}, Case{7007, &reset, "run /stop\n", "Stop IIS"},
        Case{7008, &reset, "run /reboot\n", "Restart Computer"},
        Case{7009, &power, "run \n", "Shutdown Computer"}}) {
    SCOPED_TRACE(c.code);
    // Three codes share one output file, so it is removed first; otherwise a case could read the
    // previous run's line.
    fs::remove(*c.out);
    ServiceRequest r = Req(c.code, "admin", "Global");
    ASSERT_EQ(Run(r), 1);
    // The test waits, with a limit of 5000, for a line ending in a newline instead of reading the
    // file at once.
    EXPECT_EQ(WaitForText(*c.out, "\n", 5000), c.args);
    EXPECT_NE(
        GlobalMgmtLog().find(std::string("Admin Account: admin execute: ") + c.label + " .\r\n"),
        std::string::npos);
  }

  // A program that fails is a failed request, with its exit status.
  ASSERT_TRUE(WriteFile(root_.Host("usr/sbin/nbiisreset"), "#!/bin/sh\nexit 3\n"));
  // The script is replaced by one that exits 3, so 7008 answers 0. The exit status appears in the
  // product log, with the program path shown inside the machine root.
  const size_t before = ProductLog().size();
  ServiceRequest refused = Req(7008, "admin", "Global");
  EXPECT_EQ(Run(refused), 0);
  EXPECT_NE(ProductLog().find("/usr/sbin/nbiisreset /reboot failed with exit status 3", before),
            std::string::npos)
      << ProductLog().substr(before);

  // A link that leads out of the machine root is never followed.
  fs::remove(root_.Host("usr/sbin/poweroff"));
  // A link pointing to /bin/true, outside the machine root, must not be run, so 7009 answers 0.
  // With the link removed the program is missing, and the answer is still 0.
  fs::create_symlink("/bin/true", root_.Host("usr/sbin/poweroff"));
  ServiceRequest escape = Req(7009, "admin", "Global");
  EXPECT_EQ(Run(escape), 0);
  fs::remove(root_.Host("usr/sbin/poweroff"));
  ServiceRequest missing = Req(7009, "admin", "Global");
  EXPECT_EQ(Run(missing), 0);
}

TEST_F(RequestsTest, CommandLineRunsTheMachineRootsShell) {
  ASSERT_TRUE(fs::create_directories(root_.Host("bin")));
  // bin/sh in the machine root is the writing script here, so its output shows the arguments 7601
  // hands to the shell.
  const std::string out = StandIn("bin", "sh");
  ServiceRequest r = Req(7601, "admin", "Global");
  r.SetText(kWordCommandLine, "echo \"a b\"");
  ASSERT_EQ(Run(r), 1);
  // The shell gets -c and the whole command line as one argument. $* joins them into "-c echo "a
  // b"", so the command keeps its quotes.
  EXPECT_EQ(WaitForText(out, "\n", 5000), "run -c echo \"a b\"\n");
  EXPECT_NE(
      GlobalMgmtLog().find("Admin Account: admin execute a CMD.exe command: echo \"a b\"\r\n"),
      std::string::npos);
}

// The network module asks for its address before anyone logs in.
TEST_F(RequestsTest, BindAddressForTheModule) {
  // 2007 needs no logged-in account. With no name it answers the tree's default port 20011 and
  // address 0.0.0.0.
  ServiceRequest r = Req(2007, nullptr, "Global");
  Want(r, kWordSlot17);
  ASSERT_EQ(Run(r), 1);
  EXPECT_EQ(r.Word(13), 20011u);
  EXPECT_STREQ(r.BlockText(kWordSlot17), "0.0.0.0");

  AddUser("bob", "Global,");
  // A user may not change the binding. An administrator's set stores the port in the product key
  // and logs it under Product System.
  ServiceRequest by_user = Req(2007, "bob", "Global", kDirectionSet);
  by_user.SetWord(13, 1);
  Give(by_user, kWordSlot17, "10.0.0.1");
  EXPECT_EQ(Run(by_user), 0);
  ServiceRequest by_admin = Req(2007, "admin", "Global", kDirectionSet);
  by_admin.SetWord(13, 20012);
  Give(by_admin, kWordSlot17, "127.0.0.1");
  EXPECT_EQ(Run(by_admin), 1);
  EXPECT_EQ(Dword(kProductKey, "Port"), 20012u);
  EXPECT_NE(GlobalMgmtLog().find("Account: admin modify config: Product System -> Server binding "
                                 "IP and listening port.\r\n"),
            std::string::npos);
}

TEST_F(RequestsTest, ShellCommandApproval) {
  // 7604 accepts a short command and logs it; a 261-character command is refused.
  ServiceRequest ok = Req(7604, "admin", "Global");
  ok.SetText(kWordCommandLine, "ls -l");
  EXPECT_EQ(Run(ok), 1);
  EXPECT_NE(GlobalMgmtLog().find("Admin Account: admin execute a CMD.exe command: ls -l\r\n"),
            std::string::npos);
  ServiceRequest long_one = Req(7604, "admin", "Global");
  long_one.SetText(kWordCommandLine, std::string(261, 'x').c_str());
  EXPECT_EQ(Run(long_one), 0);
}

TEST_F(RequestsTest, PathsAreShownInsideTheMachineRoot) {
  // Paths are answered as seen from the machine root's top, not as host paths under the temporary
  // root.
  ServiceRequest product = Req(7801, "admin", "Global");
  Want(product, kWordSlot17);
  ASSERT_EQ(Run(product), 1);
  EXPECT_STREQ(product.BlockText(kWordSlot17), "/opt/NBWSS3/PS/Product_Log/");
  ServiceRequest block = Req(2009, "admin", "Global");
  Want(block, kWordSlot17);
  ASSERT_EQ(Run(block), 1);
  EXPECT_STREQ(block.BlockText(kWordSlot17), "/opt/NBWSS3/KTFS/Global/KTF_Log/");
}

}  // namespace
}  // namespace nb::test

namespace nb::test {
namespace {

// Attack detection through its own codes: every value written by a set is
// read back by a get, loaded by a reload into the policy's record in the
// set's addendum, and what the loader could not use is refused when written.
TEST_F(RequestsTest, AttackDetectionRoundTrip) {
  // rec refers into the fixture's addendum, so after each reload it shows the newly published
  // values without another lookup.
  const policy::AttackDetectionPolicy& rec = addendum_->global;
  ASSERT_EQ(policy::AddendumPresent(*addendum_), 1);
  EXPECT_EQ(rec.loaded, 1);
  EXPECT_EQ(rec.hdr.flag, 0);  // off in the default tree

  // Header words: 13 is Flag, 14 Action, 15 KeepConnection and 16 EnableLog; the block page goes
  // in slot 17.
  ServiceRequest header = Req(3300, "admin", "Global", kDirectionSet);
  header.SetWord(13, 1);  // Flag
  header.SetWord(14, 2);  // Action: log only
  header.SetWord(15, 0);  // KeepConnection
  header.SetWord(16, 1);  // EnableLog
  Give(header, 17, "<html>attack</html>");
  ASSERT_EQ(Run(header), 1);
  ServiceRequest sens = Req(3301, "admin", "Global", kDirectionSet);
  // Sensitivity 3 is stored, while 4 is refused further down.
  sens.SetWord(13, 3);
  ASSERT_EQ(Run(sens), 1);
  ServiceRequest off = Req(3302, "admin", "Global", kDirectionSet);
  // The switch request names its detector in the item word, and word 14 carries the new state.
  off.SetText(netmod::kWordItem, "CrossSiteScripting");
  off.SetWord(14, 0);
  ASSERT_EQ(Run(off), 1);
  ServiceRequest ex = Req(3303, "admin", "Global", kDirectionSet);
  // 38 bytes: "SQLInjection|id|/search/" with its NUL is 25, and "*|cookie:sid" with its NUL is
  // 13. The explicit length keeps the NUL between the two entries.
  GiveList(ex, 17, std::string("SQLInjection|id|/search/\0*|cookie:sid\0", 38));
  ASSERT_EQ(Run(ex), 1);

  ServiceRequest get = Req(3300, "admin", "Global");
  Want(get, 17);
  ASSERT_EQ(Run(get), 1);
  EXPECT_EQ(get.Word(13), 1u);
  EXPECT_EQ(get.Word(14), 2u);
  EXPECT_EQ(get.Word(15), 0u);
  EXPECT_EQ(get.Word(16), 1u);
  EXPECT_STREQ(get.BlockText(17), "<html>attack</html>");
  ServiceRequest get_switch = Req(3302, "admin", "Global");
  // The item is given in lowercase and still finds the switch that was written as
  // CrossSiteScripting.
  get_switch.SetText(netmod::kWordItem, "crosssitescripting");
  ASSERT_EQ(Run(get_switch), 1);
  EXPECT_EQ(get_switch.Word(14), 0u);
  ServiceRequest get_ex = Req(3303, "admin", "Global");
  Want(get_ex, 17, kSlotKindList);
  ASSERT_EQ(Run(get_ex), 1);
  // The list comes back as the same 38 bytes.
  EXPECT_EQ(std::string(get_ex.BlockText(17), 38), std::string("SQLInjection|id|/search/\0*|cookie:sid\0", 38));

  // Written is not yet in force; a reload publishes it into the addendum.
  EXPECT_EQ(rec.hdr.flag, 0);
  // Before this reload the published flag is still 0; after it, the record holds every value
  // written above.
  ServiceRequest reload = Req(3201, "admin", "Global");
  ASSERT_EQ(Run(reload), 1);
  EXPECT_EQ(rec.loaded, 1);
  EXPECT_EQ(rec.hdr.flag, 1);
  EXPECT_EQ(rec.hdr.action, 2);
  EXPECT_EQ(rec.hdr.keep_connection, 0);
  EXPECT_NE(std::string(rec.hdr.page).find("<html>attack</html>"), std::string::npos);
  EXPECT_EQ(rec.sensitivity, 3);
  // The switched-off detector reads 0 at index 1, while index 0 stays 1.
  EXPECT_EQ(rec.detectors[0], 1);
  EXPECT_EQ(rec.detectors[1], 0);
  ASSERT_EQ(rec.exclusion_count, 2u);
  // The SQLInjection exclusion gives detector mask 1, and "*" gives every bit, 0xFFFFFFFF. The
  // second entry has no URL part and sets only its input.
  EXPECT_EQ(rec.exclusions[0].detectors, 1u);
  EXPECT_STREQ(rec.exclusions[0].input, "id");
  EXPECT_STREQ(rec.exclusions[0].url_prefix, "/search/");
  EXPECT_EQ(rec.exclusions[1].detectors, 0xFFFFFFFFu);
  EXPECT_STREQ(rec.exclusions[1].input, "cookie:sid");
  EXPECT_NE(GlobalMgmtLog().find("Account: admin modify config: Global -> Attack detection - exclusions.\r\n"),
            std::string::npos);

  // What the loader could not use is never stored.
  struct Refused {
    const char* name;
    uint32_t code;
    const char* item;
    uint32_t w13;
    uint32_t w14;
    std::string list;
    const char* why;
  } refused[] = {
      {"sensitivity out of range", 3301, nullptr, 4, 0, {}, "Sensitivity = 4 is out of range"},
      {"switch of no detector", 3302, "Telepathy", 0, 1, {}, "AttackDetection\\Telepathy: no such detector switch"},
      {"switch not 0 or 1", 3302, "SQLInjection", 0, 2, {}, "SQLInjection = 2 is out of range"},
      {"unknown detector", 3303, nullptr, 0, 0, std::string("Nope|id\0", 8), "unknown detector \"Nope\""},
      {"no input", 3303, nullptr, 0, 0, std::string("SQLInjection\0", 13), "no input"},
      {"URL without slash", 3303, nullptr, 0, 0, std::string("*|id|search\0", 12), "URL prefix not starting with /"},
  };
  // Each refused write answers 0 and leaves its reason in the management log. None changes the
  // tree, so the sensitivity is still 3 and a reload still yields two exclusions.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    ServiceRequest bad = Req(r.code, "admin", "Global", kDirectionSet);
    if (r.item != nullptr) bad.SetText(netmod::kWordItem, r.item);
    bad.SetWord(13, r.w13);
    bad.SetWord(14, r.w14);
    // An empty list means slot 17 is not given at all.
    if (!r.list.empty()) GiveList(bad, 17, r.list);
    EXPECT_EQ(Run(bad), 0);
    EXPECT_NE(GlobalMgmtLog().find(r.why), std::string::npos) << GlobalMgmtLog();
  }
  EXPECT_EQ(Dword(PolicyKey("Global", "AttackDetection"), "Sensitivity"), 3u);
  // The same reload request object is run a second time.
  ASSERT_EQ(Run(reload), 1);
  EXPECT_EQ(rec.exclusion_count, 2u);
}

}  // namespace
}  // namespace nb::test
