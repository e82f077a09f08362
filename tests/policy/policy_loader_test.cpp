// The policy loader over a real registry store in a temporary machine root,
// seeded with the real default tree: the whole set, one policy in place,
// name resolution, bad values, IP lists and files, and the dynamic white
// list driven by an injected clock.
#include "policy/policy_loader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "policy/ip_list.h"
#include "policy/policy_tree.h"
#include "policy/section.h"
#include "support/temp_root.h"

namespace nb::policy {
namespace {

namespace fs = std::filesystem;

// Builds a registry key under the product key. Key("Global", "IP\\PriviledgeIP") gives the product
// key followed by "\Global\IP\PriviledgeIP", and an empty sub names the policy key itself.
std::string Key(const std::string& policy_key, const std::string& sub) {
  std::string k = std::string(kProductKey) + "\\" + policy_key;
  if (!sub.empty()) k += "\\" + sub;
  return k;
}

// An ASSERT in a void helper ends only the helper. A failed write is reported with its value path,
// but the calling test goes on.
void SetDw(const std::string& sub, const char* name, uint32_t v, const std::string& pk = "Global") {
  ASSERT_EQ(RegWriteDword(Key(pk, sub), name, v), 1) << sub << "\\" << name;
}
void SetSz(const std::string& sub, const char* name, const std::string& v,
           const std::string& pk = "Global") {
  ASSERT_EQ(RegWriteString(Key(pk, sub), name, v), 1) << sub << "\\" << name;
}
// Takes a full key rather than a policy-relative one, so it can also write the product-level
// PrivatePolicy_MB list. The bytes are each string with its NUL, then a closing NUL.
void SetMultiAt(const std::string& key, const char* name, const std::vector<std::string>& v) {
  std::string bytes;
  for (const std::string& s : v) bytes += s + '\0';
  bytes += '\0';
  ASSERT_EQ(RegWriteValue(key, name, REG_MULTI_SZ,
                          {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
            1);
}

std::string Addr(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

uint32_t Ip(const char* s) {
  uint32_t v = 0;
  EXPECT_EQ(ParseIpv4(s, &v), 1);
  return v;
}

// Each test gets a temporary machine root holding the default tree, a clock fixed at now_, and a
// zeroed PolicySet on the heap.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The per-policy log tree and the product log directory must exist before any load writes
    // there.
    ASSERT_TRUE(fs::create_directories(root_.Host("opt/NBWSS3/KTFS")));
    ASSERT_TRUE(fs::create_directories(root_.Host("opt/NBWSS3/PS/Product_Log")));
    // Writes the default policy tree into the store, and every test changes values starting from
    // it.
    ASSERT_EQ(WriteDefaultTree(), 1);
    env_.product_log = root_.Host("opt/NBWSS3/PS/Product_Log/Product_test.log");
    // Pauses are recorded instead of slept. A test can count them, or replace this to look at the
    // set mid-write.
    env_.pause = [this](uint32_t ms) { pauses_.push_back(ms); };
    // Every load time the loader stamps equals now_, 5000, unless a test moves it.
    env_.tick = [this] { return now_; };
    set_ = std::make_unique<PolicySet>();
    // generation, loaded and the private count start at zero, which the publication checks rely
    // on.
    std::memset(set_.get(), 0, sizeof *set_);
  }

  std::string ProductLog() const { return test::ReadFile(env_.product_log); }
  static std::string ErrorLog(const PolicyRecord& r) { return test::ReadFile(r.error_log); }

  test::TempRoot root_;
  LoaderEnv env_;
  std::vector<uint32_t> pauses_;
  // Filled only while env_.reason points at it.
  std::string reason_;  // why the last load was not published
  uint32_t now_ = 5000;
  std::unique_ptr<PolicySet> set_;
};

// Every sub-record's `loaded` word, in record order.
std::vector<std::pair<const char*, int32_t>> LoadedWords(const PolicyRecord& r) {
  // Each word is paired with its name so a failure says which sub-record was not loaded;
  // Bandwidth's word sits inside its rec.
  return {{"ProxyBrowse", r.proxy_browse.loaded},
          {"IPAccessControl", r.ip_access.loaded},
          {"PriviledgeIP", r.priviledge_ip.loaded},
          {"DynamicPriviledgeIP", r.dynamic_priviledge_ip.loaded},
          {"URL", r.url.loaded},
          {"URLLength", r.url.url_length.loaded},
          {"AllowedFileType", r.url.allowed_file_type.loaded},
          {"NonParaURL", r.url.non_para_url.loaded},
          {"ParaURL", r.url.para_url.loaded},
          {"BlackListURL", r.url.black_list_url.loaded},
          {"PriviledgeURL", r.url.priviledge_url.loaded},
          {"BindIPURL", r.bind_ip_url.loaded},
          {"HTTP", r.http.loaded},
          {"POST\\Content", r.post_content.loaded},
          {"PUT\\Content", r.put_content.loaded},
          {"POST\\URL", r.post_url.loaded},
          {"PUT\\URL", r.put_url.loaded},
          {"POST\\PrivilegeURL", r.post_privilege_url.loaded},
          {"COOKIES", r.cookies.loaded},
          {"HotlinkPolicy", r.hotlink.loaded},
          {"ProactiveDefence\\IP", r.proactive_ip.loaded},
          {"ProactiveDefence\\URL", r.proactive_url.loaded},
          {"Response\\Status", r.response_status.loaded},
          {"Response\\Content", r.response_content.loaded},
          {"Bandwidth", r.bandwidth.rec.loaded},
          {"ReverseProxy", r.reverse_proxy.loaded}};
}

// The record's own word and every sub-record's word must all be 1.
void ExpectAllLoaded(const PolicyRecord& r) {
  EXPECT_EQ(r.loaded, 1);
  for (const auto& [name, word] : LoadedWords(r)) EXPECT_EQ(word, 1) << name;
}

// The stored block page is a complete response whose Content-Length is the
// length of the body that follows it.
void ExpectCompleteResponse(const BlockActionHeader& h, const char* body_part) {
  // Sized by page_length; the strlen check shows that a NUL follows right after it.
  const std::string page(h.page, static_cast<size_t>(h.page_length));
  EXPECT_EQ(std::strlen(h.page), page.size());
  // rfind at position 0 is a starts-with test.
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ", 0), 0u);
  const size_t sep = page.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  // The declared length must equal what follows the 4-byte blank line.
  EXPECT_EQ(std::stoul(page.substr(page.find("Content-Length: ") + 16)), page.size() - sep - 4);
  EXPECT_NE(page.find(body_part), std::string::npos) << body_part;
}

// Every start and reload loads the policy again: it goes on writing the
// current error and management logs until one is full, instead of opening a
// new pair each time.
TEST_F(LoaderTest, ReloadsAppendToTheCurrentLogsUntilTheirLimit) {
  // A value of 1 sets a 1 KB management log limit, so a 1025-byte file is past it.
  SetDw("", "MaxSingleMgmtLogFileSize", 1);  // 1 KB
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  const std::string mgmt = set_->global.mgmt_log;
  const std::string err = set_->global.error_log;
  ASSERT_FALSE(mgmt.empty());
  // An error log exists once something went wrong; until then each load
  // names one without creating it.
  ASSERT_TRUE(test::WriteFile(err, "an earlier error\r\n"));
  // Three more loads after the first must each reuse both paths. The management log then holds
  // four headings, one per load.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
    EXPECT_EQ(std::string(set_->global.mgmt_log), mgmt);
    EXPECT_EQ(std::string(set_->global.error_log), err);
  }
  const std::string text = test::ReadFile(mgmt);
  size_t headings = 0;
  const std::string began = "Began to record the policy management log";
  for (size_t at = text.find(began); at != std::string::npos; at = text.find(began, at + 1)) {
    ++headings;
  }
  EXPECT_EQ(headings, 4u);
  // Past its limit the next load starts a new file beside it.
  std::filesystem::resize_file(mgmt, 1025);
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  EXPECT_NE(std::string(set_->global.mgmt_log), mgmt);
  EXPECT_EQ(std::string(set_->global.error_log), err);
  EXPECT_EQ(fs::path(set_->global.mgmt_log).parent_path(), fs::path(mgmt).parent_path());
}

TEST_F(LoaderTest, GlobalLoadsWithItsDefaults) {
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  // LoadPolicySet copies the finished set into the live one once, and each copy asks for one
  // pause.
  EXPECT_EQ(pauses_.size(), 1u) << "one copy into the live set";
  // generation starts at 0 from the memset. The copy moves it to odd while bytes change and back
  // to even afterwards, ending at 2.
  EXPECT_EQ(set_->generation, 2u) << "even again after the copy";
  EXPECT_EQ(set_->loaded, 1);
  EXPECT_EQ(set_->block_private_policy, 0);
  EXPECT_EQ(set_->private_count, 0u);
  const PolicyRecord& g = set_->global;
  ExpectAllLoaded(g);
  EXPECT_STREQ(g.key_name, "Global");
  EXPECT_EQ(g.policy, 1);
  EXPECT_EQ(g.https, 1);
  // Limits are in bytes: 2048 KB for block logs and 1024 KB for the error and management logs.
  EXPECT_EQ(g.block_log_limit, 2048u * 1024);
  EXPECT_EQ(g.error_log_limit, 1024u * 1024);
  EXPECT_EQ(g.mgmt_log_limit, 1024u * 1024);

  // Each policy's logs go under a directory named by its key, with file names starting Error_ or
  // Mgmt_.
  const std::string dir = root_.Host("opt/NBWSS3/KTFS/Global/");
  EXPECT_EQ(std::string(g.error_log).rfind(dir + "Error_", 0), 0u) << g.error_log;
  EXPECT_EQ(std::string(g.mgmt_log).rfind(dir + "Mgmt_", 0), 0u) << g.mgmt_log;
  EXPECT_EQ(std::string(g.block_log_dir), dir + "KTF_Log/");
  EXPECT_STREQ(g.block_log_dir2, g.block_log_dir);
  EXPECT_TRUE(fs::is_directory(g.block_log_dir));
  const std::string mgmt = test::ReadFile(g.mgmt_log);
  // The management log begins with a fixed four-line banner.
  EXPECT_EQ(mgmt.rfind("-------------------------------------------\r\n"
                       "\tNimbrel Web Application Firewall System V1.4\r\n"
                       "\t\tManagement Log File\r\n"
                       "-------------------------------------------\r\n",
                       0),
            0u);
  EXPECT_NE(mgmt.find("\tBegan to record the policy management log...\r\n"), std::string::npos);
  EXPECT_NE(ProductLog().find("\tProduct Initialization -> Policy \"Global\" load successfully.\r\n"),
            std::string::npos);

  // Off by default: loaded, nothing else read.
  EXPECT_EQ(g.ip_access.hdr.flag, 0);
  EXPECT_EQ(g.ip_access.list.addr_count, 0u);
  EXPECT_EQ(g.proxy_browse.hdr.page_length, 0);
  // On by default.
  const UrlLengthPolicy& len = g.url.url_length;
  EXPECT_EQ(len.hdr.flag, 1);
  EXPECT_EQ(len.hdr.keep_connection, 1);
  EXPECT_EQ(len.max_url_length, 1024);
  EXPECT_EQ(len.max_non_para_length, 256);
  // The non-parameter and parameter limits, 256 + 768, add up to the 1024 total.
  EXPECT_EQ(len.max_para_length, 768);
  ExpectCompleteResponse(len.hdr, "The URL length you requested");
  EXPECT_EQ(g.url.non_para_url.keywords.plain_count, 12u);
  EXPECT_STREQ(g.url.non_para_url.keywords.plain[4], ".cdx/");
  // Keyword lists carry the load time taken from env_.tick.
  EXPECT_EQ(g.url.non_para_url.keywords.load_time, now_);
  const ParaUrlPolicy& para = g.url.para_url;
  EXPECT_EQ(para.hdr.flag, 4);
  EXPECT_EQ(para.plc_mask, 0x10000001u);
  EXPECT_EQ(para.permit_kw_flag, 0);
  EXPECT_EQ(para.intercept_kw_flag, 1);
  // 47 plain keywords and 17 expressions from the default list, each within its size limit.
  EXPECT_EQ(para.intercept.plain_count, 47u);
  EXPECT_EQ(para.intercept.expr_count, 17u);
  EXPECT_STREQ(para.intercept.plain[18], "addextendedproc");
  EXPECT_STREQ(para.intercept.expr[0], "%.?[^0-9a-fA-F]");
  EXPECT_EQ(g.url.priviledge_url.enabled, 1);
  EXPECT_EQ(g.url.priviledge_url.urls.count, 1u);
  EXPECT_STREQ(UrlListEntry(g.url.priviledge_url.urls, kUrlWidth, 0), "/WebResource.axd");
  const HttpGroup& http = g.http;
  EXPECT_EQ(http.request_method.count, 2u);
  EXPECT_STREQ(http.request_method.methods[1], "POST");
  EXPECT_EQ(http.response_header.flag, 1);
  uint32_t first = 0;
  // The first four bytes of a header's value slot hold the marker. memcpy reads them without
  // assuming the char array is aligned.
  std::memcpy(&first, http.response_header.values[6], 4);  // "Server:"
  EXPECT_EQ(first, kResponseHeaderDelete);
  // values[0] holds an empty string rather than the marker.
  EXPECT_STREQ(http.response_header.values[0], "");
  EXPECT_EQ(http.deny_malformed.fl.flag, 1);
  EXPECT_EQ(g.response_status.count, 1u);
  EXPECT_EQ(g.response_status.codes[0], 401);
}

// Every sub-record that has a switch is turned on, so each reads its values from the default tree,
// and no default entry may be left out.
TEST_F(LoaderTest, EverySubPolicySwitchedOnLoadsItsValues) {
  for (const char* k : {"ProxyBrowse", "IP\\IPAccessControl", "IP\\DynamicPriviledgeIP",
                        "URL\\AllowedFileType", "URL\\BlackListURL", "URL\\BindIPURL",
                        "POST\\Content", "PUT\\Content", "POST\\URL", "PUT\\URL", "COOKIES",
                        "HotlinkPolicy", "ProactiveDefence\\IP", "ProactiveDefence\\URL",
                        "Response\\Content", "HTTP\\HeaderLength", "HTTP\\GeneralHeader",
                        "HTTP\\RequestHeader", "HTTP\\EntityHeader", "HTTP\\UserDefinedHeader",
                        "Bandwidth", "ReverseProxy"}) {
    // Most keys use Flag as their switch. The values set below use their own names, or are second
    // switches that lists need before they are read.
    SetDw(k, "Flag", 1);
  }
  SetDw("IP\\PriviledgeIP", "Flag", 1);
  SetDw("POST\\PrivilegeURL", "PrivilegeURL", 1);
  SetDw("HotlinkPolicy", "AllowFriendSiteHotlink", 1);
  SetDw("Bandwidth", "BD_AllowExceptionIP", 1);
  SetSz("Bandwidth", "BD_ExceptionIP_MB", "10.0.0.1,10.9.*,");
  SetDw("Bandwidth", "BD_AllowExceptionURL", 1);
  SetDw("ReverseProxy", "FlagNewTimeOut", 1);
  SetDw("ReverseProxy", "UseAddtionalHeader", 1);
  SetDw("ReverseProxy", "UseOriginalIPHeader", 1);
  SetDw("ReverseProxy", "AdjustParaURLCodePage", 1);
  SetDw("ReverseProxy", "FLAG_ESCAPE_PERCENT", 1);
  // Edge values: TimeLimit 0 is checked below as 1000 ms, and a MaxAllowedIP above the cap as
  // kMaxDynamicPrivilegeIps.
  SetDw("IP\\DynamicPriviledgeIP", "TimeLimit", 0);
  SetDw("IP\\DynamicPriviledgeIP", "MaxAllowedIP", 50000);

  PolicyRecord& g = set_->global;
  LoadProblems problems;
  // The problem list is attached for this load only and detached right after, so env_ never points
  // at the local once it goes out of scope.
  env_.problems = &problems;
  // kLoadFresh writes straight into the record, with no pause.
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1) << ErrorLog(g);
  env_.problems = nullptr;
  ExpectAllLoaded(g);
  EXPECT_TRUE(pauses_.empty()) << "only a reload in place pauses";
  EXPECT_EQ(problems.total, 0u) << "every default list loads whole: "
                                << (problems.texts.empty() ? "" : problems.texts[0]);

  EXPECT_EQ(g.ip_access.mode, 0);
  ASSERT_EQ(g.ip_access.list.addr_count, 1u);
  EXPECT_EQ(g.ip_access.list.addrs[0], Ip("192.168.0.1"));
  ASSERT_EQ(g.ip_access.list.pattern_count, 1u);
  // The star is dropped from the stored pattern.
  EXPECT_STREQ(g.ip_access.list.patterns[0], "192.168.6.");
  ExpectCompleteResponse(g.ip_access.hdr, "your IP is blacklisted or not be whitelisted;");
  EXPECT_EQ(g.priviledge_ip.flag, 1);
  EXPECT_EQ(g.priviledge_ip.list.addr_count, 1u);
  // This default IP list ends on a pattern without a comma, and it still loads.
  EXPECT_EQ(g.priviledge_ip.list.pattern_count, 1u) << "the final pattern has no comma";

  const DynamicPriviledgeIpPolicy& dyn = g.dynamic_priviledge_ip;
  EXPECT_EQ(dyn.time_limit_ms, 1000) << "TimeLimit 0 is taken as 1 second";
  EXPECT_EQ(dyn.max_allowed_ip, kMaxDynamicPrivilegeIps);
  EXPECT_EQ(dyn.load_time, now_);
  EXPECT_STREQ(dyn.tunnel_url, "/tunnel.html");
  EXPECT_STREQ(dyn.cancel_url, "/exit-tunnel.html");
  EXPECT_EQ(dyn.add_hdr.flag, 1);
  ExpectCompleteResponse(dyn.add_hdr, "successfully add into dynamic privileged IP list.");
  ExpectCompleteResponse(dyn.del_hdr, "successfully remove from dynamic privileged IP list.");

  EXPECT_EQ(g.url.allowed_file_type.count, 24u);
  EXPECT_STREQ(g.url.allowed_file_type.suffixes[23], "xml");
  EXPECT_EQ(g.url.black_list_url.urls.count, 2u);
  // Four bound-IP entries; the third binds /db/ to a single address.
  ASSERT_EQ(g.bind_ip_url.count, 4u);
  EXPECT_STREQ(g.bind_ip_url.entries[0].url, "/admin/");
  EXPECT_EQ(g.bind_ip_url.entries[0].pattern_count, 2u);
  EXPECT_STREQ(g.bind_ip_url.entries[2].url, "/db/");
  EXPECT_EQ(g.bind_ip_url.entries[2].addrs[0], Ip("127.0.0.1"));

  EXPECT_EQ(g.http.general_header.limits[8], 256);   // Warning
  EXPECT_EQ(g.http.request_header.limits[13], 16);   // Max-Forwards
  EXPECT_EQ(g.http.entity_header.limits[5], 48);     // Content-MD5
  ASSERT_EQ(g.http.user_defined_header.count, 1u);
  EXPECT_STREQ(g.http.user_defined_header.headers[0].name, "COOKIE");
  EXPECT_EQ(g.http.user_defined_header.headers[0].limit, 1024);

  EXPECT_EQ(g.post_content.kind, kKindPost);
  EXPECT_EQ(g.put_content.kind, kKindPut);
  // Plain keywords and expressions counted together.
  EXPECT_EQ(g.post_content.keywords.plain_count + g.post_content.keywords.expr_count, 78u);
  EXPECT_STREQ(g.post_content.keywords.plain[0], "<%execute");
  EXPECT_EQ(g.put_content.keywords.expr_count, 2u);
  EXPECT_STREQ(g.put_content.debug_file, "/__nmb_put_debug_.txt");
  EXPECT_EQ(g.post_url.urls.count, 4u);
  EXPECT_EQ(g.put_url.kind, kKindPut);
  EXPECT_EQ(g.post_privilege_url.urls.count, 1u);
  EXPECT_EQ(g.cookies.keywords.plain_count, 46u) << "the base list without ';'";

  EXPECT_EQ(g.hotlink.hotlink_urls.count, 2u);
  EXPECT_EQ(g.hotlink.friend_sites.count, 6u);
  // Durations are stored in milliseconds: 600000 is ten minutes.
  EXPECT_EQ(g.proactive_ip.blocking_time_ms, 600000);
  EXPECT_EQ(g.proactive_ip.exist_page.time_range_ms, 3000);
  EXPECT_EQ(g.proactive_ip.exist_page.max_allowed_access_times, 100);
  EXPECT_EQ(g.proactive_ip.non_exist_page.check_method, 2);
  ASSERT_EQ(g.proactive_url.urls.count, 3u);
  EXPECT_EQ(g.proactive_url.urls.entries[0].number, 500);
  EXPECT_STREQ(g.proactive_url.urls.entries[2].url, "/bbs/user/search.asp");

  EXPECT_EQ(g.response_content.limit_file_suffixes, 1);
  EXPECT_EQ(g.response_content.suffix_count, 7u);
  EXPECT_EQ(g.response_content.keywords.plain_count, 1u);

  const BandwidthPolicy& bw = g.bandwidth.rec;
  ASSERT_EQ(bw.limits.count, 4u);
  // Bandwidth limits go through the bandwidth count parse, so a registry 256 is stored as 256 *
  // 1024.
  EXPECT_EQ(bw.limits.entries[0].number, 256 * 1024);
  EXPECT_EQ(bw.limits.entries[3].number, 32 * 1024);
  EXPECT_EQ(bw.exception_ips.addr_count, 1u);
  EXPECT_EQ(bw.exception_ips.pattern_count, 1u);
  EXPECT_EQ(bw.exception_urls.count, 2u);

  const ReverseProxyPolicy& rp = g.reverse_proxy;
  EXPECT_EQ(rp.port, 81);
  // The address is UTF-16 text of nine characters, starting and ending in '1', then the
  // terminator.
  EXPECT_EQ(rp.ip[0], u'1');
  EXPECT_EQ(rp.ip[8], u'1');
  EXPECT_EQ(rp.ip[9], 0);
  EXPECT_EQ(rp.resolve_timeout, 60000);
  EXPECT_EQ(rp.receive_timeout, 30000);
  EXPECT_EQ(rp.additional_headers_flag, 0xA0000000u);
  EXPECT_EQ(rp.additional_headers[0], 'N');
  // The header text is kept as UTF-16LE bytes in a byte array, so 'N' is followed by a zero byte.
  EXPECT_EQ(rp.additional_headers[1], 0) << "UTF-16LE bytes as stored";
  EXPECT_STREQ(rp.add_original_ip, "X-Forwarded-For: ");
  EXPECT_EQ(rp.para_url_new_code_page, 65001);
  EXPECT_EQ(rp.max_response_header_size, 1048576);
  EXPECT_EQ(rp.flag_escape_percent, 1);
  EXPECT_EQ(rp.flag_escape_disable, 0);
  // Areas the layout leaves zero stay zero.
  const auto* tail = g.bandwidth.zero_tail;
  EXPECT_TRUE(std::all_of(tail, tail + sizeof g.bandwidth.zero_tail, [](uint8_t b) { return b == 0; }));
}

// A private policy for site 3 is created and loaded beside Global. Names then resolve by the part
// after their last underscore.
TEST_F(LoaderTest, PrivatePolicyListedInPrivatePolicyMbAppears) {
  // The name's site number, 3, becomes the registry key, as private_key_name shows.
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  // Policy 2 in key 3, against Global's 1, tells the two records apart.
  SetDw("", "Policy", 2, "3");
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  EXPECT_EQ(set_->private_count, 1u);
  EXPECT_STREQ(set_->private_key_name, "3");
  ExpectAllLoaded(set_->private_policy);
  EXPECT_STREQ(set_->private_policy.key_name, "3");
  EXPECT_EQ(set_->private_policy.policy, 2);
  EXPECT_EQ(set_->global.policy, 1);
  EXPECT_EQ(std::string(set_->private_policy.error_log).rfind(root_.Host("opt/NBWSS3/KTFS/3/"), 0),
            0u);
  EXPECT_NE(ProductLog().find("Policy \"shop_3\" load successfully."), std::string::npos);

  // "blog_3" and "a_b_3" reach the same record as "shop_3" because only the site number counts.
  // "other_4" has no record and falls back to Global, "Global" matches in any case, and a name
  // with no underscore or nothing after one fails.
  struct Case {
    const char* name;
    int result;
    const PolicyRecord* rec;
  } cases[] = {
      {"shop_3", kResolveFound, &set_->private_policy},
      {"blog_3", kResolveFound, &set_->private_policy},  // same site number, same key
      {"3", kResolveFound, &set_->private_policy},
      {"a_b_3", kResolveFound, &set_->private_policy},
      {"other_4", kResolveGlobalFallback, &set_->global},
      {"Global", kResolveFound, &set_->global},
      {"gLoBaL", kResolveFound, &set_->global},
      {"nounderscore", kResolveFailed, nullptr},
      {"trailing_", kResolveFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PolicyRecord* rec = nullptr;
    EXPECT_EQ(ResolvePolicy(*set_, c.name, &rec), c.result);
    if (c.result != kResolveFailed) {
      EXPECT_EQ(rec, c.rec);
    }
  }
  std::string mgmt, err;
  // PolicyLogPaths resolves the same way and returns that record's two log paths.
  EXPECT_EQ(PolicyLogPaths(*set_, "shop_3", &mgmt, &err), kResolveFound);
  EXPECT_EQ(mgmt, set_->private_policy.mgmt_log);
  EXPECT_EQ(err, set_->private_policy.error_log);

  // A corrupt count makes every resolution fail rather than trust the record.
  set_->private_count = 2;
  const PolicyRecord* rec = nullptr;
  EXPECT_EQ(ResolvePolicy(*set_, "shop_3", &rec), kResolveFailed);
  EXPECT_EQ(ResolvePolicy(*set_, "Global", &rec), kResolveFailed);
  set_->private_count = 1;
  set_->loaded = 0;
  EXPECT_EQ(ResolvePolicy(*set_, "Global", &rec), kResolveFailed);
}

// Private policies are tried in PrivatePolicy_MB order until one loads. bad_5 fails on an
// out-of-range HTTPS, Template and a name resolving to Global are skipped, nokey_9 has no key,
// shop_4 loads from its copied template, and late_3 is never reached.
TEST_F(LoaderTest, FirstLoadablePrivatePolicyWinsAndLaterOnesAreNeverTried) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  ASSERT_EQ(RegCopyTree(Key("Template", ""), Key("4", "")), 1);
  ASSERT_EQ(RegCopyTree(Key("Template", ""), Key("5", "")), 1);
  SetDw("", "HTTPS", 7, "5");  // the first listed policy fails to load
  SetMultiAt(std::string(kProductKey), "PrivatePolicy_MB",
             {"bad_5", "Template", "x_global", "nokey_9", "shop_4", "late_3"});
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  EXPECT_EQ(set_->private_count, 1u);
  EXPECT_STREQ(set_->private_key_name, "4");
  ExpectAllLoaded(set_->private_policy);
  const std::string log = ProductLog();
  EXPECT_NE(log.find("Policy \"bad_5\" failed to load."), std::string::npos);
  EXPECT_NE(log.find("Policy \"nokey_9\" failed to load."), std::string::npos);
  EXPECT_EQ(log.find("Policy \"Template\""), std::string::npos) << "Template is never loaded";
  EXPECT_EQ(log.find("Policy \"x_global\""), std::string::npos) << "nor Global as a private policy";
  EXPECT_EQ(log.find("late_3"), std::string::npos) << "the walk ends at the first success";
  // No directory for key 3 was made, since nothing for it was loaded.
  EXPECT_FALSE(fs::exists(root_.Host("opt/NBWSS3/KTFS/3")));
}

// With BlockPrivatePolicy set to 1, Global loads and no private policy is loaded, even though one
// is listed.
TEST_F(LoaderTest, BlockPrivatePolicy) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  ASSERT_EQ(RegWriteDword(std::string(kProductKey), "BlockPrivatePolicy", 1), 1);
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  EXPECT_EQ(set_->loaded, 1);
  EXPECT_EQ(set_->block_private_policy, 1);
  EXPECT_EQ(set_->private_count, 0u);
  EXPECT_EQ(set_->private_policy.loaded, 0);
  EXPECT_EQ(set_->global.loaded, 1);

  // Neither 0 nor 1, or not a DWORD: the set in force stays, with a reason.
  env_.reason = &reason_;
  const uint32_t generation = set_->generation;
  // An invalid switch fails the whole load. generation keeps its value, which shows the live set
  // was never written.
  ASSERT_EQ(RegWriteDword(std::string(kProductKey), "BlockPrivatePolicy", 2), 1);
  EXPECT_EQ(LoadPolicySet(set_.get(), env_), 0);
  EXPECT_NE(reason_.find("BlockPrivatePolicy is neither 0 nor 1: 2"), std::string::npos) << reason_;
  EXPECT_EQ(set_->generation, generation) << "nothing was published";
  EXPECT_EQ(set_->loaded, 1);
  EXPECT_EQ(set_->global.loaded, 1) << "the last good set stays";
  EXPECT_EQ(set_->block_private_policy, 1);

  // The value must be a DWORD; a REG_SZ "0" counts as missing.
  ASSERT_EQ(RegWriteString(std::string(kProductKey), "BlockPrivatePolicy", "0"), 1);
  EXPECT_EQ(LoadPolicySet(set_.get(), env_), 0) << "a string is a missing DWORD";
  EXPECT_EQ(set_->global.loaded, 1);

  // With no good set to keep, nothing is loaded.
  std::memset(set_.get(), 0, sizeof *set_);
  EXPECT_EQ(LoadPolicySet(set_.get(), env_), 0);
  EXPECT_EQ(set_->loaded, 0);
  EXPECT_EQ(set_->global.loaded, 0) << "nothing is loaded";
  EXPECT_EQ(set_->private_count, 0u);
}

// One bad value at a time must fail the whole Global load and leave an error record naming its
// site and the value.
TEST_F(LoaderTest, BadValueFailsOnlyThatPolicyLoad) {
  struct Case {
    const char* name;
    const char* sub;
    const char* value;
    enum { kDword, kString, kDelete } how;
    uint32_t dword;
    uint32_t code;  // reported in the error log
  };
  const Case cases[] = {
      {"Policy out of range", "", "Policy", Case::kDword, 3, 11104},
      {"HTTPS as a string", "", "HTTPS", Case::kString, 0, 11106},
      {"ParaURL Flag 1", "URL\\ParaURL", "Flag", Case::kDword, 1, 11380},
      {"URLLength Flag 5", "URL\\URLLength", "Flag", Case::kDword, 5, 11320},
      {"EnableLog 2", "URL\\NonParaURL", "EnableLog", Case::kDword, 2, 11361},
      {"Action 4", "Response\\Status", "Action", Case::kDword, 4, 11712},
      {"Sendinfo missing", "HTTP", "Sendinfo", Case::kDelete, 0, 11464},
      {"keyword list of the wrong type", "URL\\NonParaURL", "NonParaURLInspect_KW", Case::kString,
       0, 11365},
      {"log size missing", "", "MaxSingleErrLogFileSize", Case::kDelete, 0, 11111},
      {"switch out of range", "URL\\PriviledgeURL", "PriviledgeURL", Case::kDword, 2, 11420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults are restored so that earlier cases' changes do not count.
    ASSERT_EQ(WriteDefaultTree(), 1);
    if (c.how == Case::kDword) SetDw(c.sub, c.value, c.dword);
    if (c.how == Case::kString) SetSz(c.sub, c.value, "1");
    if (c.how == Case::kDelete) {
      ASSERT_EQ(RegDeleteValue(Key("Global", c.sub), c.value), 1);
    }
    PolicyRecord& g = set_->global;
    EXPECT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 0);
    EXPECT_EQ(g.loaded, 0);
    const std::string err = ErrorLog(g);
    EXPECT_NE(err.find("Error occoured at: " + std::to_string(c.code) + "\r\n"), std::string::npos)
        << err;
    // The value's name must appear in the error log.
    EXPECT_NE(err.find(c.value), std::string::npos);
  }
  EXPECT_NE(ProductLog().find("Product Initialization -> Policy \"Global\" failed to load.\r\n"),
            std::string::npos);
}

// Sub-records load in order and the first failure ends the load. Those before COOKIES stay loaded,
// while COOKIES and every later one do not.
TEST_F(LoaderTest, FailingSubRecordLeavesEarlierOnesAndEndsTheLoad) {
  // Action is read only when Flag is 1, so both are set.
  SetDw("COOKIES", "Flag", 1);
  SetDw("COOKIES", "Action", 9);
  PolicyRecord& g = set_->global;
  EXPECT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 0);
  EXPECT_EQ(g.loaded, 0);
  EXPECT_EQ(g.put_url.loaded, 1) << "loaded before COOKIES";
  EXPECT_EQ(g.cookies.loaded, 0);
  EXPECT_EQ(g.hotlink.loaded, 0) << "never reached";
  EXPECT_EQ(g.reverse_proxy.loaded, 0);
  EXPECT_NE(ErrorLog(g).find("Error occoured at: 11162\r\n"), std::string::npos);
}

// These flags are off by default, so junk in Action, a missing Sendinfo and a bad bandwidth list
// are never read.
TEST_F(LoaderTest, FlagZeroIgnoresEverythingElseOfItsKey) {
  SetSz("ProxyBrowse", "Action", "junk");
  ASSERT_EQ(RegDeleteValue(Key("Global", "ProxyBrowse"), "Sendinfo"), 1);
  SetSz("Bandwidth", "LimitBandwidth_MB", "not a list");
  PolicyRecord& g = set_->global;
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1) << ErrorLog(g);
  EXPECT_EQ(g.proxy_browse.loaded, 1);
  EXPECT_EQ(g.proxy_browse.hdr.action, 0);
}

// A policy name may be up to 63 characters. 61 + "_3" loads once key 3 exists, while 62 + "_3" (64
// characters) fails.
TEST_F(LoaderTest, LongNamesAndUnmappableNamesFail) {
  PolicyRecord& r = set_->private_policy;
  EXPECT_EQ(LoadPolicy(std::string(61, 'a') + "_3", &r, kLoadFresh, env_), 0)
      << "key 3 does not exist yet";
  EXPECT_EQ(LoadPolicy("nounderscore", &r, kLoadFresh, env_), 0);
  EXPECT_EQ(r.loaded, 0);
  ASSERT_EQ(RegCopyTree(Key("Template", ""), Key("3", "")), 1);
  EXPECT_EQ(LoadPolicy(std::string(61, 'a') + "_3", &r, kLoadFresh, env_), 1) << "63 characters";
  EXPECT_EQ(LoadPolicy(std::string(62, 'a') + "_3", &r, kLoadFresh, env_), 0) << "64 characters";
  EXPECT_EQ(r.loaded, 0);
}

// Counters the table below uses to check what each list kept.
uint32_t PriviledgeAddrs(const PolicyRecord& r) { return r.priviledge_ip.list.addr_count; }
uint32_t CookiePlain(const PolicyRecord& r) { return r.cookies.keywords.plain_count; }
uint32_t CookieExprs(const PolicyRecord& r) { return r.cookies.keywords.expr_count; }
uint32_t ExceptionAddrs(const PolicyRecord& r) { return r.bandwidth.rec.exception_ips.addr_count; }

// Every list entry a load leaves out is an error-log record of the policy and
// a text in the caller's problem list, named by the value it came from; the
// load itself succeeds.
TEST_F(LoaderTest, ListEntriesLeftOutAreReportedUnderTheirValuesName) {
  // Each case turns on the switches its list needs and plants a bad list value. The load must
  // succeed with a reduced count, and each problem text must start with the full value path.
  struct Case {
    const char* name;
    const char* sub;
    std::vector<const char*> switches;  // set to 1 so the list is read
    const char* value;
    std::vector<std::string> multi;  // REG_MULTI_SZ entries, or else
    std::string text;                // a REG_SZ
    uint32_t site;
    uint32_t (*count)(const PolicyRecord&);
    uint32_t want_count;
    std::vector<std::string> left_out;  // after "<value path>: "
  } cases[] = {
      {"IP list without its trailing comma loads every address", "IP\\PriviledgeIP", {"Flag"},
       "IP", {}, "10.0.0.1,10.0.0.2", 11262, PriviledgeAddrs, 2, {}},
      {"bad addresses skipped and reported", "IP\\PriviledgeIP", {"Flag"}, "IP", {},
       "999.1.1.1,not-an-ip,10.0.0.1,", 11262, PriviledgeAddrs, 1,
       {"bad IP address, not loaded: 999.1.1.1", "bad IP address, not loaded: not-an-ip"}},
      {"bandwidth exception list", "Bandwidth", {"Flag", "BD_AllowExceptionIP"},
       "BD_ExceptionIP_MB", {},
       "1.2.3.4,1.2.3", 11756, ExceptionAddrs, 1, {"bad IP address, not loaded: 1.2.3"}},
      {"24-character keyword refused, not cut", "COOKIES", {"Flag"}, "COOKIES_KW",
       {"union", "abcdefghijklmnopqrstuvwx"}, "", 11646, CookiePlain, 1,
       {"keyword longer than 15 characters, not loaded: abcdefghijklmnopqrstuvwx"}},
      {"unclosed expression refused", "COOKIES", {"Flag"}, "COOKIES_KW",
       {"RegExp|ok+", "RegExp|(unclosed"}, "", 11646, CookieExprs, 1,
       {"expression does not compile ("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteDefaultTree(), 1);
    for (const char* sw : c.switches) SetDw(c.sub, sw, 1);
    if (c.multi.empty()) {
      SetSz(c.sub, c.value, c.text);
    } else {
      SetMultiAt(Key("Global", c.sub), c.value, c.multi);
    }
    PolicyRecord& g = set_->global;
    // Removing the previous log leaves only this load's records in it.
    std::filesystem::remove(g.error_log);
    LoadProblems problems;
    env_.problems = &problems;
    ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
    env_.problems = nullptr;
    ExpectAllLoaded(g);
    EXPECT_EQ(c.count(g), c.want_count);
    ASSERT_EQ(problems.texts.size(), c.left_out.size());
    // Texts begin with the full value path: the product key, then "\Global\IP\PriviledgeIP\IP: "
    // for the first case.
    const std::string path = Key("Global", c.sub) + "\\" + c.value + ": ";
    const std::string err = ErrorLog(g);
    for (size_t i = 0; i < c.left_out.size(); ++i) {
      EXPECT_EQ(problems.texts[i].rfind(path + c.left_out[i], 0), 0u) << problems.texts[i];
      EXPECT_NE(err.find("附加信息: " + problems.texts[i] + "\t"), std::string::npos)
          << problems.texts[i];
    }
    if (!c.left_out.empty()) {
      EXPECT_NE(err.find("Error occoured at: " + std::to_string(c.site) + "\r\n"),
                std::string::npos);
    }
  }
}

class IpListLoadTest : public LoaderTest {
 protected:
  // Turns access control on in the given mode and points its IPFile at rel; mode 4 takes the file
  // name from the DynamicWhiteIP subkey. rel is stored as given and maps under the temporary root,
  // and a null content leaves the file absent.
  void UseFile(int mode, const std::string& rel, const std::string* content) {
    SetDw("IP\\IPAccessControl", "Flag", 1);
    SetDw("IP\\IPAccessControl", "Policy", static_cast<uint32_t>(mode));
    if (mode == 4) {
      SetSz("IP\\IPAccessControl\\DynamicWhiteIP", "IPFile", rel);
    } else {
      SetSz("IP\\IPAccessControl", "IPFile", rel);
    }
    if (content != nullptr) {
      ASSERT_TRUE(test::WriteFile(root_.Host(rel), *content));
    }
  }
};

TEST_F(IpListLoadTest, ListOf20481AddressesKeepsTheFirst20480) {
  // The 20481st address is the smallest: kept, it would sort first.
  std::string reg, file;
  for (uint32_t i = 1; i <= kIpAccessAddrMax; ++i) {
    reg += Addr(0x0A000000u + i) + ",";
    file += Addr(0x0A000000u + i) + "\r\n";
  }
  reg += "1.1.1.1,";
  file += "1.1.1.1\r\n";
  SetDw("IP\\IPAccessControl", "Flag", 1);
  SetSz("IP\\IPAccessControl", "IP", reg);
  PolicyRecord& g = set_->global;
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  EXPECT_EQ(g.ip_access.list.addr_count, kIpAccessAddrMax);
  EXPECT_EQ(g.ip_access.list.addrs[0], 0x0A000001u);
  EXPECT_EQ(g.ip_access.list.addrs[kIpAccessAddrMax - 1], 0x0A000000u + kIpAccessAddrMax);

  // Mode 3 reads the same list from a file with CR LF ends.
  UseFile(3, "/lists/white.ipl", &file);
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  EXPECT_EQ(g.ip_access.mode, 3);
  EXPECT_STREQ(g.ip_access.ip_file, "/lists/white.ipl");
  EXPECT_EQ(g.ip_access.list.addr_count, kIpAccessAddrMax);
  EXPECT_EQ(g.ip_access.list.addrs[0], 0x0A000001u);
}

// A missing list file fails only the IP access sub-record. The policy still loads, and so do later
// sub-records.
TEST_F(IpListLoadTest, MissingFileFailsOnlyItsSubRecord) {
  UseFile(1, "/lists/missing.ipl", nullptr);
  PolicyRecord& g = set_->global;
  LoadProblems problems;
  env_.problems = &problems;
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  env_.problems = nullptr;
  // The caller's problem list names the sub-record the policy goes without.
  EXPECT_EQ(problems.texts,
            std::vector<std::string>{"sub-policy IP\\IPAccessControl of Global failed to load"})
      << "the caller hears of the list it goes without";
  EXPECT_EQ(g.loaded, 1);
  EXPECT_EQ(g.ip_access.loaded, 0);
  EXPECT_EQ(g.ip_access.list.addr_count, 0u);
  EXPECT_EQ(g.priviledge_ip.loaded, 1) << "later sub-records still load";
  EXPECT_EQ(g.reverse_proxy.loaded, 1);
  const std::string err = ErrorLog(g);
  // Two error records at different sites, and the file's name, must be in the log.
  EXPECT_NE(err.find("Error occoured at: 11229\r\n"), std::string::npos);
  EXPECT_NE(err.find("Error occoured at: 11151\r\n"), std::string::npos);
  EXPECT_NE(err.find("missing.ipl"), std::string::npos);

  // Mode 4 without its file likewise.
  UseFile(4, "/dyn/none.ipl", nullptr);
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  EXPECT_EQ(g.ip_access.loaded, 0);
}

// The complete lines of a cut file load, and the trailing partial address is reported with the
// file named.
TEST_F(IpListLoadTest, FileCutMidLineKeepsItsCompleteLines) {
  const std::string content = "1.2.3.4\r\n10.1.*\r\n5.6.7";
  UseFile(1, "/lists/cut.ipl", &content);
  PolicyRecord& g = set_->global;
  LoadProblems problems;
  env_.problems = &problems;
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  env_.problems = nullptr;
  EXPECT_EQ(g.ip_access.loaded, 1);
  ASSERT_EQ(g.ip_access.list.addr_count, 1u);
  EXPECT_EQ(g.ip_access.list.addrs[0], Ip("1.2.3.4"));
  EXPECT_EQ(g.ip_access.list.pattern_count, 1u);
  // The partial line is not loaded, but not dropped silently either.
  const std::string want = Key("Global", "IP\\IPAccessControl") +
                           "\\IPFile (/lists/cut.ipl): last line without its line end (may be "
                           "still being written), not loaded: 5.6.7";
  EXPECT_EQ(problems.texts, std::vector<std::string>{want});
  EXPECT_NE(ErrorLog(g).find("附加信息: " + want + "\t"), std::string::npos);

  const std::string empty;
  UseFile(1, "/lists/empty.ipl", &empty);
  ASSERT_EQ(LoadPolicy("Global", &g, kLoadFresh, env_), 1);
  EXPECT_EQ(g.ip_access.loaded, 1) << "an empty file is an empty list";
  EXPECT_EQ(g.ip_access.list.addr_count, 0u);
}

// An in-place reload writes the new record while generation is odd and never clears loaded, so a
// reader never sees a half-written or unloaded record.
TEST_F(LoaderTest, ReloadPublishesACompleteRecordWithoutEverShowingItUnloaded) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  SetDw("", "Policy", 0);
  struct Seen {
    uint32_t generation;
    int32_t loaded;
  };
  std::vector<Seen> seen;
  // The pause runs mid-write, so capturing the state there shows what a reader could meet.
  env_.pause = [&](uint32_t) { seen.push_back({set_->generation, set_->global.loaded}); };
  // "GLOBAL" resolves to Global regardless of case.
  ASSERT_EQ(ReloadPolicyInPlace(set_.get(), "GLOBAL", env_), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].generation % 2, 1u) << "odd while the bytes change";
  EXPECT_EQ(seen[0].loaded, 1) << "never marked unloaded";
  EXPECT_EQ(set_->generation % 2, 0u);
  EXPECT_EQ(set_->global.loaded, 1);
  EXPECT_EQ(set_->global.policy, 0) << "the new value is in";

  // A private policy reloads by any name carrying its site number, or by the bare number. A name
  // outside the set fails rather than falling back to Global.
  EXPECT_EQ(ReloadPolicyInPlace(set_.get(), "blog_3", env_), 1);
  EXPECT_EQ(set_->private_policy.loaded, 1);
  EXPECT_EQ(ReloadPolicyInPlace(set_.get(), "3", env_), 1) << "a bare site number";
  EXPECT_EQ(set_->private_policy.loaded, 1);
  EXPECT_STREQ(set_->private_policy.key_name, "3");
  EXPECT_EQ(ReloadPolicyInPlace(set_.get(), "other_4", env_), 0) << "not in the set";
  EXPECT_EQ(set_->global.loaded, 1) << "nothing else was touched";
}

// A failed load or reload must leave both old records in force and generation unchanged, with a
// reason naming what failed.
TEST_F(LoaderTest, FailedReloadKeepsTheLastGoodPolicyAndSaysWhy) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  env_.reason = &reason_;
  struct Case {
    const char* name;
    const char* policy;  // reloaded by name; "" = the whole set
    const char* sub;
    const char* value;
    uint32_t dword;
    const char* pk;       // policy key the bad value is planted in
    const char* because;  // part of the reason
  } cases[] = {
      {"Flag 7 in Global", "Global", "ProxyBrowse", "Flag", 7, "Global",
       "ProxyBrowse\\Flag is out of range: 7"},
      {"Flag 7, whole set", "", "ProxyBrowse", "Flag", 7, "Global", "is out of range: 7"},
      {"private policy", "shop_3", "COOKIES", "Action", 9, "3", "(sub-policy COOKIES)"},
      {"private policy, whole set", "", "", "HTTPS", 5, "3", "policy \"shop_3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteDefaultTree(), 1);
    // Key 3 is deleted and recreated so each case starts from a fresh private policy.
    RegDeleteTree(Key("3", ""));
    ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
    // Policy 2 is the good state. Policy 0 is set afterwards, so a bad load that got published
    // would show 0.
    SetDw("", "Policy", 2);
    SetDw("", "Policy", 2, "3");
    ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1) << reason_;
    // COOKIES' Action is read only when its Flag is 1.
    if (std::string(c.sub) == "COOKIES") SetDw(c.sub, "Flag", 1, c.pk);
    SetDw(c.sub, c.value, c.dword, c.pk);
    SetDw("", "Policy", 0);
    SetDw("", "Policy", 0, "3");
    const uint32_t generation = set_->generation;
    // An empty policy name means a full set load instead of a single reload.
    const int r = *c.policy == '\0' ? LoadPolicySet(set_.get(), env_)
                                      : ReloadPolicyInPlace(set_.get(), c.policy, env_);
    EXPECT_EQ(r, 0);
    EXPECT_NE(reason_.find(c.because), std::string::npos) << reason_;
    EXPECT_EQ(set_->generation, generation) << "nothing was published";
    EXPECT_EQ(set_->global.loaded, 1);
    EXPECT_EQ(set_->global.policy, 2) << "the old Global is in force";
    EXPECT_EQ(set_->private_count, 1u);
    EXPECT_EQ(set_->private_policy.policy, 2) << "the old private policy is in force";
  }
}

// A reader thread copies the set while the main thread reloads it 20 times, and every copy must be
// whole.
TEST_F(LoaderTest, ReadersCopyOnlyWholeSetsWhileReloadsRun) {
  SetDw("ReverseProxy", "Flag", 1);
  ASSERT_EQ(LoadPolicySet(set_.get(), env_), 1);
  // Policy sits in the first half of the record, the reverse proxy's port in
  // the second: a copy taken across a write would pair them wrongly.
  env_.pause = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::atomic<int> done{0};
  std::atomic<int> copies{0};
  std::atomic<int> mismatched{0};
  std::thread reader([&] {
    auto copy = std::make_unique<PolicySet>();
    while (done.load() == 0) {
      uint32_t generation = 0;
      // Any result but 1 means no consistent copy this time, and the reader tries again.
      if (CopyConsistentSet(*set_, copy.get(), &generation) != 1) continue;
      ++copies;
      const PolicyRecord& g = copy->global;
      // Only pairs the writer produces are valid: 0 with 8000 and 2 with 8002, or the default 1
      // with 81 from the first load.
      const bool paired = (g.policy == 0 && g.reverse_proxy.port == 8000) ||
                          (g.policy == 2 && g.reverse_proxy.port == 8002) ||
                          (g.policy == 1 && g.reverse_proxy.port == 81);
      // A copy with an odd generation would be one taken mid-write.
      if (g.loaded != 1 || copy->loaded != 1 || !paired || generation % 2 != 0) ++mismatched;
    }
  });
  for (uint32_t i = 0; i < 20; ++i) {
    // Each reload waits (bounded) for the reader to finish a copy, so the
    // copies interleave with the writes even on a loaded machine.
    const int seen = copies.load();
    // Waits up to about 2000 ms for the reader to finish a new copy.
    for (int w = 0; w < 2000 && copies.load() == seen; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Policy alternates 0 and 2, and the port alternates 8000 and 8002 with it.
    const uint32_t policy = (i % 2) * 2;
    SetDw("", "Policy", policy);
    SetDw("ReverseProxy", "Port", 8000 + policy);
    // Rounds alternate two in-place reloads and two full loads.
    ASSERT_EQ(i % 4 < 2 ? ReloadPolicyInPlace(set_.get(), "Global", env_) : LoadPolicySet(set_.get(), env_), 1);
  }
  done = 1;
  reader.join();
  EXPECT_GT(copies.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
}

// The fixture loads Global in mode 4 with a two-address file, a 10-minute clean interval and a
// reload value of 1, which becomes 3000 ms.
class DynamicListTest : public IpListLoadTest {
 protected:
  void SetUp() override {
    IpListLoadTest::SetUp();
    SetDw("IP\\IPAccessControl\\DynamicWhiteIP", "KTFCleanIPFileFrequence", 10);  // minutes
    SetDw("IP\\IPAccessControl\\DynamicWhiteIP", "KTFReloadIPFileFrequence", 1);  // raised to 3
    const std::string first = "1.1.1.1\r\n2.2.2.2\r\n";
    UseFile(4, kFile, &first);
    ASSERT_EQ(LoadPolicy("Global", &rec(), kLoadFresh, env_), 1);
    ASSERT_EQ(rec().ip_access.loaded, 1);
  }
  PolicyRecord& rec() { return set_->global; }
  IpAccessControlPolicy& acl() { return rec().ip_access; }
  void Rewrite(const std::string& content) {
    ASSERT_TRUE(test::WriteFile(root_.Host(kFile), content));
  }
  // A path relative to the temporary root.
  static constexpr const char* kFile = "/Web/Dynamic_White_IP/asp/IP.ipl";
};

TEST_F(DynamicListTest, ReReadOnChangeKeptWhenEmptyEmptiedByTheCleanInterval) {
  EXPECT_EQ(acl().mode, 4);
  // A reload value of 1 is raised to 3000 ms, and the 10-minute clean interval is 600000 ms.
  EXPECT_EQ(acl().reload_interval_ms, 3000u);
  EXPECT_EQ(acl().clean_interval_ms, 600000u);
  EXPECT_EQ(acl().last_clean_time, now_);
  EXPECT_STREQ(acl().allowed_url, "/Dynamic_White_IP/asp/");
  EXPECT_STREQ(acl().redirect, "/Dynamic_White_IP/asp/default.asp");
  // redirect_length counts the 33 characters of redirect.
  EXPECT_EQ(acl().redirect_length, 33);
  EXPECT_EQ(acl().list.addr_count, 2u);
  EXPECT_NE(acl().file_stamp, 0u);

  // 2000 ms later the file is unchanged, but the check time still moves to t.
  uint32_t t = now_ + 2000;
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshUnchanged);
  EXPECT_EQ(acl().check_time, t);

  Rewrite("9.9.9.9\r\n3.3.3.3\r\n4.4.4.4\r\n10.2.*\r\n");
  t += 3000;
  ASSERT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshPublished);
  ASSERT_EQ(acl().list.addr_count, 3u);
  EXPECT_EQ(acl().list.addrs[0], Ip("3.3.3.3"));
  EXPECT_EQ(acl().list.addrs[2], Ip("9.9.9.9"));
  // The slot after the new count reads zero.
  EXPECT_EQ(acl().list.addrs[3], 0u) << "the old tail is wiped";
  EXPECT_EQ(acl().list.pattern_count, 1u);
  const uint32_t stamp = acl().file_stamp;
  // Same file, same stamp: nothing to publish.
  t += 3000;
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshUnchanged);

  // An empty file is not published; the current list and stamp stay.
  Rewrite("");
  t += 3000;
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshUnchanged);
  EXPECT_EQ(acl().list.addr_count, 3u) << "an empty file leaves the list until the next clean";
  EXPECT_EQ(acl().file_stamp, stamp);

  Rewrite("5.5.5.5\r\n");
  // At the clean interval since the load, cleaning wins over the changed file. List and stamp are
  // cleared, last_clean_time moves to t, and the file itself is emptied.
  t = now_ + 600000;  // the clean interval since the load
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshCleaned);
  EXPECT_EQ(acl().list.addr_count, 0u);
  EXPECT_EQ(acl().list.pattern_count, 0u);
  EXPECT_EQ(acl().list.addrs[0], 0u);
  EXPECT_EQ(acl().file_stamp, 0u);
  EXPECT_EQ(acl().last_clean_time, t);
  EXPECT_EQ(fs::file_size(root_.Host(kFile)), 0u);
}

TEST_F(DynamicListTest, NeverCleanedWithTheNeverInterval) {
  SetDw("IP\\IPAccessControl\\DynamicWhiteIP", "KTFCleanIPFileFrequence", kCleanNever);
  ASSERT_EQ(LoadPolicy("Global", &rec(), kLoadFresh, env_), 1);
  EXPECT_EQ(acl().clean_interval_ms, kCleanNever);
  // With kCleanNever no time cleans: not the interval, not an elapsed time near 2^31, and not now_
  // - 1, whose unsigned elapsed time is 0xFFFFFFFF.
  for (uint32_t t : {now_ + 600000u, now_ + 0x7FFFFFFFu, now_ - 1}) {
    EXPECT_EQ(RefreshDynamicWhiteList(&rec(), t, nullptr), kRefreshUnchanged);
  }
  EXPECT_EQ(acl().list.addr_count, 2u);
  EXPECT_GT(fs::file_size(root_.Host(kFile)), 0u);
}

// 5000 addresses, far more than the two loaded, are all published in order.
TEST_F(DynamicListTest, PublishesEveryAddressOfALongList) {
  std::string content;
  for (uint32_t i = 1; i <= 5000; ++i) content += Addr(0x0B000000u + i) + "\r\n";
  Rewrite(content);
  ASSERT_EQ(RefreshDynamicWhiteList(&rec(), now_ + 1, nullptr), kRefreshPublished);
  ASSERT_EQ(acl().list.addr_count, 5000u);
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(acl().list.addrs[i], 0x0B000001u + i) << i;
  }
}

// Outside mode 4 a refresh does nothing. With stop set it abandons before publishing, leaving the
// two-address list in place despite the new file.
TEST_F(DynamicListTest, IdleWhenNotInModeFourOrStopping) {
  acl().mode = 2;
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), now_ + 1, nullptr), kRefreshIdle);
  acl().mode = 4;
  Rewrite("7.7.7.7\r\n");
  std::atomic<int> stop{1};
  EXPECT_EQ(RefreshDynamicWhiteList(&rec(), now_ + 2, &stop), kRefreshAbandoned);
  EXPECT_EQ(acl().list.addr_count, 2u);
}

// The thread sleeps through clock.sleep, which here advances clock_ms instead of waiting. The file
// changes after the third sleep, and the run stops after a clean or after 700000 ms.
TEST_F(DynamicListTest, ThreadRunsOnAnInjectedClock) {
  std::atomic<int> stop{0};
  uint32_t clock_ms = now_;
  std::vector<uint32_t> sleeps;
  bool published = false;
  RefreshClock clock;
  clock.tick = [&] { return clock_ms; };
  clock.sleep = [&](uint32_t ms) {
    sleeps.push_back(ms);
    clock_ms += ms;
    if (acl().list.addr_count == 1 && acl().list.addrs[0] == Ip("8.8.8.8")) published = true;
    if (sleeps.size() == 3) Rewrite("8.8.8.8\r\n");
    // last_clean_time moves away from now_ only when a clean happens. The time bound stops the
    // loop even if no clean ever comes.
    if (acl().last_clean_time != now_ || clock_ms - now_ > 700000) stop = 1;  // one clean
  };
  RunDynamicWhiteListThread(&rec(), &stop, clock);
  ASSERT_GE(sleeps.size(), 4u);
  // The first wait is kRefreshWakeMs, then the 3000 ms reload interval.
  EXPECT_EQ(sleeps[0], kRefreshWakeMs);
  EXPECT_EQ(sleeps[1], 3000u) << "the reload interval after a pass";
  EXPECT_TRUE(published) << "the changed file was published before the clean";
  EXPECT_EQ(acl().list.addr_count, 0u) << "cleaned";
  EXPECT_EQ(fs::file_size(root_.Host(kFile)), 0u);
  EXPECT_GE(acl().last_clean_time, now_ + 600000);
}

// The set is loaded into the shared section. A forked child opens it read-only and checks it, and
// a separate dump tool must print it.
TEST_F(LoaderTest, AnotherProcessMapsTheSectionAndSeesTheSet) {
  ASSERT_EQ(CreatePrivatePolicy("shop_3", ""), 1);
  PolicySection section;
  ASSERT_EQ(OpenOrCreatePolicySection(&section), 1);
  ASSERT_EQ(LoadPolicySet(section.set(), env_), 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports each failed check by its own exit code, 10 to 14. It uses _exit so gtest's
  // and the parent's exit handlers do not run in the copy.
  if (child == 0) {
    PolicySection r;
    if (OpenPolicySectionReadOnly(&r) != 1) ::_exit(10);
    const PolicySet& s = *r.set();
    if (s.loaded != 1 || s.global.loaded != 1) ::_exit(11);
    if (std::strcmp(s.global.key_name, "Global") != 0) ::_exit(12);
    if (s.private_count != 1 || std::strcmp(s.private_key_name, "3") != 0) ::_exit(13);
    const PolicyRecord* rec = nullptr;
    // The resolved record must be the private record inside the child's own mapping.
    if (ResolvePolicy(s, "shop_3", &rec) != kResolveFound || rec != &s.private_policy) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string out;
  // stderr is merged so the tool's errors appear in the failure message.
  ASSERT_EQ(test::RunCommand(test::BuiltProgram("tools/ktfs-dumpset") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("set loaded: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[Global] loaded: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[3] loaded: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("NonParaURL"), std::string::npos) << out;
}

}  // namespace
}  // namespace nb::policy
