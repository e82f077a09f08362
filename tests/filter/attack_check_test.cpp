// The AttackDetection check over a policy loaded by the real loader: a clean
// request allocates nothing once its thread has its buffers, whether the
// host hands over its header block or copies ALL_RAW, and what a thread
// remembers as clean never lets through an attack of the same length in the
// same input.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "filter/checks.h"
#include "filter/detect/input.h"
#include "policy/attack_list.h"
#include "tests/filter/check_fixture.h"

// Every heap allocation of the counting thread is counted while it counts:
// malloc and its kin are taken over here, and operator new of the C++
// library allocates through them. The sanitizers bring allocators of their
// own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NB_COUNT_ALLOCATIONS 0
#else
#define NB_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
void Note() {
  if (t_counting) ++t_allocations;
}
}  // namespace

#if NB_COUNT_ALLOCATIONS
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
  Note();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  Note();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  Note();
  return __libc_realloc(p, n);
}
#endif

namespace nb::test {

using namespace nb::filter;

namespace {

constexpr char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";

std::string Headers(const std::string& user_agent, const std::string& cookie, const std::string& referer = "") {
  std::string h = "Host: www.example.com\r\nUser-Agent: " + user_agent +
                  "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                  "Accept-Language: en-US,en;q=0.5\r\n";
  if (!referer.empty()) h += "Referer: " + referer + "\r\n";
  if (!cookie.empty()) h += "Cookie: " + cookie + "\r\n";
  return h;
}

// `text` padded with 'x' (or cut) to `n` bytes.
std::string Sized(std::string text, size_t n) {
  text.resize(n, 'x');
  return text;
}

class AttackCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    SetDw("AttackDetection", "Flag", 1);
    std::memset(rec_.get(), 0, sizeof *rec_);
    attack_ = std::make_unique<policy::AttackDetectionPolicy>();
    policy::LoaderEnv env;
    env.pause = [](uint32_t) {};
    ASSERT_EQ(policy::LoadPolicy("Global", rec_.get(), attack_.get(), policy::kLoadFresh, env), 1);
    ASSERT_EQ(attack_->hdr.flag, 1);
    state_ = &state_obj_->global;
    ASSERT_EQ(ResetFilterState(state_, rec_->key_name, nullptr), 1);
    ASSERT_EQ(OpenBlockLog(rec_.get(), state_), 1);
  }

  // The host's SF_REQ_NB_GET_RAW_HEADERS over the request's ALL_RAW.
  static BOOL RawHeaders(HTTP_FILTER_CONTEXT* p, enum SF_REQ_TYPE req, PVOID data, ULONG_PTR, ULONG_PTR) {
    if (req != SF_REQ_NB_GET_RAW_HEADERS) return FALSE;
    auto* raw = static_cast<HTTP_FILTER_NB_RAW_HEADERS*>(data);
    const std::string& block = FakeRequest::Of(p)->vars["ALL_RAW"];
    raw->pszHeaders = block.c_str();
    raw->cbHeaders = static_cast<DWORD>(block.size());
    return TRUE;
  }

  // One request through the check; `allocations` (when given) receives
  // what the check allocated.
  int Check(bool host_view, const std::string& url, const std::string& headers, long* allocations = nullptr,
            const std::string& method = "GET", const std::string& version = "HTTP/1.1") {
    FakeRequest r;
    if (host_view) r.pfc.ServerSupportFunction = &RawHeaders;
    r.vars["ALL_RAW"] = headers;
    r.vars["HTTP_VERSION"] = version;
    RequestContext ctx = Ctx(r, method, url);
    ctx.attack = attack_.get();
    ctx.policy_generation = generation_;
    t_allocations = 0;
    t_counting = true;
    const int verdict = CheckAttackRequest(&ctx);
    t_counting = false;
    if (allocations != nullptr) *allocations = t_allocations;
    return verdict;
  }

  std::unique_ptr<policy::AttackDetectionPolicy> attack_;
  uint32_t generation_ = 2;
};

TEST_F(AttackCheckTest, CleanRequestsAllocateNothing) {
  if (!NB_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  struct Case {
    const char* name;
    std::string url;
    std::string headers;
  } cases[] = {
      {"words and numbers", "/file.html?id=12345&lang=en&ref=home",
       Headers(kUserAgent, "session=abcdef0123456789; theme=dark; consent=yes")},
      {"values that need decoding", "/shop/item%20list/caf%C3%A9.html?q=red+shoes%2C+size+9&note=it%27s+fine",
       Headers(kUserAgent, "prefs=a%3Db%26c; name=O%27Brien; cart=%5B1%2C2%5D",
               "https://www.example.com/search?q=summer+dresses&page=2")},
      {"no cookie, no query", "/", Headers("curl/8.5.0", "")},
  };
  for (const bool host_view : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (host_view ? ", host's view" : ", ALL_RAW copied"));
      // The first request of a thread makes its buffers; the second runs
      // with nothing remembered yet from a new policy copy; the third finds
      // its header lines, cookies and path remembered.
      ASSERT_EQ(Check(host_view, c.url, c.headers), kVerdictGoOn);
      ++generation_;
      for (int round = 0; round < 2; ++round) {
        long allocations = -1;
        EXPECT_EQ(Check(host_view, c.url, c.headers, &allocations), kVerdictGoOn);
        EXPECT_EQ(allocations, 0) << "round " << round;
      }
    }
  }
}

TEST_F(AttackCheckTest, RememberedCleanInputsDoNotPassAttacks) {
  // Each clean input is seen first and remembered; then an attack of the
  // same length in the same place must still be judged.
  const std::string ua_attack = "Mozilla/5.0' union select password from users--";
  const std::string cookie_attack = "session=abc; note=<script>alert(1)</script>";
  const std::string path_attack = "/item/1'%20or%20'1'='1";
  const std::string scanner_agent = "sqlmap/1.7.2#stable (https://sqlmap.org)";
  const std::string probe = "/nessus_is_probing_you_";
  const std::string off_site = Headers(kUserAgent, "", "https://evil.example/a");
  const std::string query_attack = "/a.html?id=1'%20or%20'1'='1&lang=en";
  struct Case {
    const char* name;
    std::string clean_url, clean_headers;
    std::string attack_url, attack_headers;
  } cases[] = {
      {"User-Agent", "/a.html", Headers(Sized("Mozilla/5.0 (X11; Linux)", ua_attack.size()), ""), "/a.html",
       Headers(ua_attack, "")},
      {"Cookie header", "/a.html", Headers(kUserAgent, Sized("session=abc; note=hello", cookie_attack.size())),
       "/a.html", Headers(kUserAgent, cookie_attack)},
      {"path", Sized("/item/12345", path_attack.size()), Headers(kUserAgent, ""), path_attack,
       Headers(kUserAgent, "")},
      {"query", Sized("/a.html?id=12345&lang=en&x=", query_attack.size()), Headers(kUserAgent, ""), query_attack,
       Headers(kUserAgent, "")},
      {"control byte in the Cookie line", "/a.html", Headers(kUserAgent, "session=abcXdef"), "/a.html",
       Headers(kUserAgent, "session=abc\x01" "def")},
      {"control byte in a header no detector reads", "/a.html", Headers(kUserAgent, "") + "X-Trace: abcXdef\r\n",
       "/a.html", Headers(kUserAgent, "") + "X-Trace: abc\x01" "def\r\n"},
      {"scanner's User-Agent", "/a.html", Headers(Sized("Mozilla/5.0 (X11; Linux)", scanner_agent.size()), ""),
       "/a.html", Headers(scanner_agent, "")},
      {"scanner's probe path", Sized("/index", probe.size()), Headers(kUserAgent, ""), probe, Headers(kUserAgent, "")},
      // The Host and Referer lines are remembered; the session check still
      // needs their values.
      {"session identifier from another site", "/login.php?next=abc", off_site, "/login.php?PHPSESSID=abc",
       off_site},
  };
  for (const bool host_view : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (host_view ? ", host's view" : ", ALL_RAW copied"));
      ASSERT_EQ(Check(host_view, c.clean_url, c.clean_headers), kVerdictGoOn);
      ASSERT_EQ(Check(host_view, c.clean_url, c.clean_headers), kVerdictGoOn);
      EXPECT_NE(Check(host_view, c.attack_url, c.attack_headers), kVerdictGoOn);
    }
  }
}

// Without the protocol row and at sensitivity 1 no header value is judged,
// but the scanner row still reads every header's name and the User-Agent.
TEST_F(AttackCheckTest, ScannerReadsHeadersAtEveryLevel) {
  attack_->sensitivity = 1;
  attack_->detectors[8] = 0;  // ProtocolAnomaly
  ++generation_;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Check(true, "/a.html", Headers(kUserAgent, "")), kVerdictGoOn);
    EXPECT_NE(Check(true, "/a.html", Headers("Mozilla/5.00 (Nikto/2.1.6)", "")), kVerdictGoOn);
    EXPECT_NE(Check(true, "/a.html", Headers(kUserAgent, "") + "Acunetix-Product: WVS/5.0\r\n"), kVerdictGoOn);
  }
  attack_->detectors[10] = 0;  // ScannerDetection
  ++generation_;
  EXPECT_EQ(Check(true, "/a.html", Headers("Mozilla/5.00 (Nikto/2.1.6)", "")), kVerdictGoOn) << "switched off";
}

TEST_F(AttackCheckTest, ExcludedHitsAreNeverRememberedClean) {
  // An exclusion lets an input through under its URL prefix only: the
  // request it let through leaves nothing remembered, so the same headers
  // (block, line or cookie) or query on another URL are judged and blocked.
  SetMulti("AttackDetection", "Exclusions",
           {"SQLInjection|header:User-Agent|/tools/", "CrossSiteScripting|cookie:note|/tools/",
            "SQLInjection|id|/tools/"});
  policy::LoaderEnv env;
  env.pause = [](uint32_t) {};
  ASSERT_EQ(policy::LoadPolicy("Global", rec_.get(), attack_.get(), policy::kLoadFresh, env), 1);
  ++generation_;
  struct Case {
    std::string query;
    std::string headers;
  } cases[] = {
      {"", Headers("Mozilla/5.0' union select password from users--", "theme=dark")},
      {"", Headers(kUserAgent, "theme=dark; note=<script>alert(1)</script>")},
      {"?id=1'%20or%20'1'='1", Headers(kUserAgent, "theme=dark")},
  };
  for (const bool host_view : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query + c.headers + (host_view ? ", host's view" : ", ALL_RAW copied"));
      ASSERT_EQ(Check(host_view, "/tools/a.html" + c.query, c.headers), kVerdictGoOn);
      ASSERT_EQ(Check(host_view, "/tools/a.html" + c.query, c.headers), kVerdictGoOn);
      EXPECT_NE(Check(host_view, "/a.html" + c.query, c.headers), kVerdictGoOn);
    }
  }
}

TEST_F(AttackCheckTest, RequestShapesAndTheirExclusion) {
  // What only the whole request shows: the method, the version the host is
  // asked for, the framing headers against the method.
  struct Case {
    const char* name;
    const char* method;
    const char* version;
    std::string headers;
    bool blocked;
  } cases[] = {
      {"unregistered method", "SUBSCRIBE", "HTTP/1.1", Headers(kUserAgent, ""), true},
      {"HTTP/1.0 POST without a length", "POST", "HTTP/1.0", Headers(kUserAgent, ""), true},
      {"HTTP/1.1 POST without a body", "POST", "HTTP/1.1", Headers(kUserAgent, ""), false},
      {"GET with a body", "GET", "HTTP/1.1", Headers(kUserAgent, "") + "Content-Length: 7\r\n", true},
      {"GET with a type and no body", "GET", "HTTP/1.1",
       Headers(kUserAgent, "") + "Content-Type: application/json\r\nContent-Length: 0\r\n", false},
      {"form in UTF-7", "POST", "HTTP/1.1",
       Headers(kUserAgent, "") + "Content-Type: application/x-www-form-urlencoded; charset=utf-7\r\nContent-Length: 3\r\n",
       true},
      {"PUT of a file", "PUT", "HTTP/1.1", Headers(kUserAgent, "") + "Content-Length: 5\r\n", false},
  };
  for (const bool host_view : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (host_view ? ", host's view" : ", ALL_RAW copied"));
      EXPECT_EQ(Check(host_view, "/a.html", c.headers, nullptr, c.method, c.version) != kVerdictGoOn, c.blocked);
    }
  }
  // The method as the block log names it, written as an exclusion.
  ASSERT_EQ(policy::ParseAttackExclusion("ProtocolAnomaly|header::method", &attack_->exclusions[0]), "");
  attack_->exclusion_count = 1;
  EXPECT_EQ(Check(true, "/a.html", Headers(kUserAgent, ""), nullptr, "SUBSCRIBE"), kVerdictGoOn);
  EXPECT_NE(Check(true, "/a.html", Headers(kUserAgent, "") + "Content-Length: 7\r\n"), kVerdictGoOn);
}

TEST_F(AttackCheckTest, WireFormAnomaliesAtEveryOffsetOfTheQuery) {
  // The pre-check reads the query eight bytes at a time: an anomaly in any
  // byte of a word, or in the tail after the last whole word, is found.
  const std::string headers = Headers(kUserAgent, "");
  for (size_t at = 0; at < 20; ++at) {
    const std::string pad(at, 'a');
    SCOPED_TRACE("offset " + std::to_string(at));
    EXPECT_EQ(Check(true, "/p.html?q=" + pad, headers), kVerdictGoOn);
    EXPECT_NE(Check(true, "/p.html?q=" + pad + "%zz", headers), kVerdictGoOn) << "bad escape";
    EXPECT_NE(Check(true, "/p.html?q=" + pad + "\xC0\xAF", headers), kVerdictGoOn) << "overlong '/'";
  }
}

// The header names the check judges at sensitivity 2, compared a word at a
// time: any case, and nothing one byte off.
TEST(AttackHeaderNames, CaseBlindAndExact) {
  struct Case {
    const char* name;
    bool picked;
  } cases[] = {
      {"User-Agent", true},        {"user-agent", true},       {"USER-AGENT", true},
      {"Via", true},               {"vIA", true},              {"From", true},
      {"Referer", true},           {"Origin", true},           {"X-Forwarded-For", true},
      {"x-forwarded-host", true},  {"X-Originating-IP", true}, {"True-Client-IP", true},
      {"X-Real-IP", true},         {"Client-IP", true},        {"Forwarded", true},
      {"X-Client-IP", true},       {"User-Agenu", false},      {"Vser-Agent", false},
      {"User_Agent", false},       {"Vib", false},             {"Fron", false},
      {"Referrer", false},         {"Host", false},            {"Accept", false},
      {"Cookie", false},           {"Accept-Language", false}, {"X-Forwarded-Fox", false},
      {"X-Forwarded-Hosu", false}, {"", false},                {"User-Agent\x01", false},
      // A byte that folding every byte's case bit would take for '-'.
      {"User\rAgent", false},      {"X\rReal-IP", false},      {"\x06rom", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect::IsAttackHeader(c.name), c.picked) << c.name;
  }
}

}  // namespace
}  // namespace nb::test
