// Shared by the loader's files (policy_loader.cpp and one load_<section>.cpp
// per group of policy keys): what one policy load carries, the registry reads
// that report into the policy's error log, and the generic walk that fills
// every value the policy table binds to a record field. Not for other users.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "policy/ip_list.h"
#include "policy/policy_loader.h"
#include "policy/policy_set.h"

namespace nb::policy::load {

// The image is read by other processes while we write it: the words that
// tell them what is valid are stored with release order, after the content.
template <typename T>
void Publish(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// What a load learned about its own failures, for the caller's reason.
struct LoadNotes {
  std::string detail;  // the first failure text of the sub-record being loaded
  std::string reason;  // why the record failed or is incomplete ("" = neither)
  int partial = 0;     // 1 when a sub-record failed alone (the record still loaded)
};

// Everything one policy load needs.
struct Ctx {
  const LoaderEnv* env;
  std::string name;  // policy name as given
  std::string root;  // SOFTWARE\Nimbrel\NBWSS3\<key>
  const char* err;   // the policy's error log (host path)
  uint32_t now;      // tick at which the record is built
  LoadNotes* notes;  // never null inside a load
  AttackDetectionPolicy* attack;  // the record's attack-detection record (zeroed with it)
};

std::string KeyOf(const Ctx& c, std::string_view sub);
std::string ValuePath(const Ctx& c, std::string_view sub, std::string_view name);
// Records `text` under `code` in the policy's error log (the first one of a
// sub-record is its reason). Returns 0.
int Fail(const Ctx& c, uint32_t code, const std::string& text);

// A DWORD of the policy: must exist with type REG_DWORD and lie in the range
// the policy table gives for it.
int ReadDw(const Ctx& c, std::string_view sub, std::string_view name, uint32_t* out,
           uint32_t code);
int ReadSz(const Ctx& c, std::string_view sub, std::string_view name, std::string* out,
           uint32_t code);
// A multi-string value; `raw` keeps the bytes the returned views point into.
int ReadMulti(const Ctx& c, std::string_view sub, std::string_view name, RegValue* raw,
              std::vector<std::string_view>* entries, uint32_t code);

// Reads every value of the policy key `sub` that the policy table binds to a
// field of `r`, in table order, each only while its gate is on, and stores
// it as its binding says. 1, or 0 at the first failure (reported).
int LoadKeyValues(const Ctx& c, std::string_view sub, PolicyRecord& r);

int32_t SecondsToMs(uint32_t s);

// How a list of the policy reports what it leaves out: into the policy's
// error log and the caller's problem list, under the value's full name.
struct ListOf {
  std::string name;
  ListReport report;
  ListOf(const Ctx& c, std::string_view sub, std::string_view value, uint32_t code)
      : name(ValuePath(c, sub, value)), report{c.err, code, name, c.env->problems} {}
  ListOf(const ListOf&) = delete;
  ListOf& operator=(const ListOf&) = delete;
};

// Reads the keyword list `value` of `sub` (code) into `out`; left-out
// entries are reported under `list_code`.
int LoadKeywords(const Ctx& c, std::string_view sub, std::string_view value, KeywordList* out,
                 uint32_t code, uint32_t list_code);
// Reads the URL list `value` of `sub` into `out`: `max` entries of `width`.
int LoadUrls(const Ctx& c, std::string_view sub, std::string_view value, uint32_t width,
             uint32_t max, UrlList* out, uint32_t code);

IpListSink SinkOf(IpAccessList& l);
IpListSink SinkOf(IpPatternList& l, uint32_t addr_max, uint32_t pat_max);

// Sub-record results: ok, failed (ends the policy load), or failed alone (the
// sub-record stays unloaded and the load goes on; used when only an external
// list file is at fault, not the policy's own values).
inline constexpr int kSubFailed = 0;
inline constexpr int kSubOk = 1;
inline constexpr int kSubFailedAlone = 2;

// ---- the sections, in record order (one file each group) ---------------------

// load_proxy.cpp
int LoadProxyBrowse(const Ctx& c, PolicyRecord& r);
int LoadBandwidth(const Ctx& c, PolicyRecord& r);
int LoadReverseProxy(const Ctx& c, PolicyRecord& r);
// load_ip.cpp
int LoadIpAccessControl(const Ctx& c, PolicyRecord& r);
int LoadPriviledgeIp(const Ctx& c, PolicyRecord& r);
int LoadDynamicPriviledgeIp(const Ctx& c, PolicyRecord& r);
// load_url.cpp
int LoadUrlGroup(const Ctx& c, PolicyRecord& r);
int LoadBindIpUrl(const Ctx& c, PolicyRecord& r);
// load_http.cpp
int LoadHttpGroup(const Ctx& c, PolicyRecord& r);
// load_body.cpp
int LoadPostContent(const Ctx& c, PolicyRecord& r);
int LoadPostUrl(const Ctx& c, PolicyRecord& r);
int LoadPostPrivilegeUrl(const Ctx& c, PolicyRecord& r);
int LoadPutContent(const Ctx& c, PolicyRecord& r);
int LoadPutUrl(const Ctx& c, PolicyRecord& r);
int LoadCookies(const Ctx& c, PolicyRecord& r);
// load_defence.cpp
int LoadHotlink(const Ctx& c, PolicyRecord& r);
int LoadProactiveIp(const Ctx& c, PolicyRecord& r);
int LoadProactiveUrl(const Ctx& c, PolicyRecord& r);
// load_response.cpp
int LoadResponseStatus(const Ctx& c, PolicyRecord& r);
int LoadResponseContent(const Ctx& c, PolicyRecord& r);
// load_attack.cpp
int LoadAttackDetection(const Ctx& c, PolicyRecord& r);

}  // namespace nb::policy::load
