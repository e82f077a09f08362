// Shared set-up of the check-family unit tests: a Global policy loaded by the
// real loader from the real default tree in a temporary machine root, a real
// state record with a real block log, and a small stand-in for the web
// host's filter context (server variables, request memory, WriteClient and
// the pre-processed header functions), which records what the checks do to
// the request. The host itself is exercised by the end-to-end tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "filter/block_log.h"
#include "filter/checks.h"
#include "filter/filter_types.h"
#include "filter/ktf_module.h"
#include "policy/ip_list.h"
#include "policy/policy_loader.h"
#include "policy/policy_tree.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb::test {

// What a request looks like to a check, and what the check did to it.
struct FakeRequest {
  std::map<std::string, std::string> vars;  // server variables by exact name
  std::vector<std::pair<std::string, std::string>> set_headers;  // SetHeader calls
  std::vector<std::pair<std::string, std::string>> added_headers;
  std::string written;  // WriteClient bytes
  std::deque<std::vector<char>> memory;
  bool fail_set_header = false;
  std::string failing_var;  // a variable whose read fails outright

  HTTP_FILTER_CONTEXT pfc{};
  HTTP_FILTER_PREPROC_HEADERS headers{};

  static FakeRequest* Of(HTTP_FILTER_CONTEXT* p) { return static_cast<FakeRequest*>(p->ServerContext); }

  static BOOL GetVar(HTTP_FILTER_CONTEXT* p, LPSTR name, LPVOID buf, LPDWORD size) {
    FakeRequest* r = Of(p);
    if (r->failing_var == name) {
      errno = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    auto it = r->vars.find(name);
    if (it == r->vars.end()) {
      errno = ERROR_INVALID_INDEX;
      return FALSE;
    }
    const DWORD need = static_cast<DWORD>(it->second.size() + 1);
    if (buf == nullptr || *size < need) {
      *size = need;
      errno = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
    std::memcpy(buf, it->second.c_str(), need);
    *size = need;
    return TRUE;
  }
  static BOOL Write(HTTP_FILTER_CONTEXT* p, LPVOID buf, LPDWORD n, DWORD) {
    Of(p)->written.append(static_cast<const char*>(buf), *n);
    return TRUE;
  }
  static LPVOID Alloc(HTTP_FILTER_CONTEXT* p, DWORD n, DWORD) {
    Of(p)->memory.emplace_back(n);
    return Of(p)->memory.back().data();
  }
  static BOOL Set(HTTP_FILTER_CONTEXT* p, LPSTR name, LPSTR value) {
    if (Of(p)->fail_set_header) return FALSE;
    Of(p)->set_headers.emplace_back(name, value);
    return TRUE;
  }
  static BOOL Add(HTTP_FILTER_CONTEXT* p, LPSTR name, LPSTR value) {
    Of(p)->added_headers.emplace_back(name, value);
    return TRUE;
  }

  FakeRequest() {
    pfc.cbSize = sizeof pfc;
    pfc.Revision = HTTP_FILTER_REVISION;
    pfc.ServerContext = this;
    pfc.GetServerVariable = &GetVar;
    pfc.WriteClient = &Write;
    pfc.AllocMem = &Alloc;
    headers.SetHeader = &Set;
    headers.AddHeader = &Add;
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  // The value last set for `name` by SetHeader, or "<unset>".
  std::string SetValue(const std::string& name) const {
    std::string v = "<unset>";
    for (const auto& [n, val] : set_headers) {
      if (n == name) v = val;
    }
    return v;
  }
};

inline std::string PolicyKey(const std::string& sub) {
  std::string k = std::string(kProductKey) + "\\Global";
  if (!sub.empty()) k += "\\" + sub;
  return k;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallDefaultTree(root_));
    static bool writers = [] { return filter::StartBlockLogWriters(1) == 1; }();
    ASSERT_TRUE(writers);
    state_obj_ = std::make_unique<filter::FilterStateObject>();
    std::memset(state_obj_.get(), 0, sizeof *state_obj_);
    filter::InitFilterStateObject(state_obj_.get());
    rec_ = std::make_unique<policy::PolicyRecord>();
  }
  void TearDown() override {
    if (state_obj_ != nullptr) filter::ResetFilterState(&state_obj_->global, "~unused~", nullptr);
  }

  void SetDw(const std::string& sub, const char* name, uint32_t v) {
    ASSERT_EQ(RegWriteDword(PolicyKey(sub), name, v), 1) << sub << "\\" << name;
  }
  void SetSz(const std::string& sub, const char* name, const std::string& v) {
    ASSERT_EQ(RegWriteString(PolicyKey(sub), name, v), 1) << sub << "\\" << name;
  }
  void SetMulti(const std::string& sub, const char* name, const std::vector<std::string>& v) {
    std::string bytes;
    for (const std::string& s : v) bytes += s + '\0';
    bytes += '\0';
    ASSERT_EQ(RegWriteValue(PolicyKey(sub), name, REG_MULTI_SZ,
                            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              1);
  }

  // Loads the Global policy with the real loader into a fresh record and
  // gives it a fresh state record with an open block log.
  void Load() {
    std::memset(rec_.get(), 0, sizeof *rec_);
    policy::LoaderEnv env;
    env.pause = [](uint32_t) {};
    ASSERT_EQ(policy::LoadPolicy("Global", rec_.get(), policy::kLoadFresh, env), 1)
        << "Global failed to load";
    state_ = &state_obj_->global;
    ASSERT_EQ(filter::ResetFilterState(state_, rec_->key_name, nullptr), 1);
    ASSERT_EQ(filter::OpenBlockLog(rec_.get(), state_), 1);
  }

  // A filter request in the pre-processed-headers phase. `raw_url` is the URL
  // as sent; the path and query are split at the first "?".
  filter::RequestContext Ctx(FakeRequest& r, const std::string& method, const std::string& raw_url,
                     const std::string& ip = "10.0.0.7") {
    r.vars["HTTP_URL"] = raw_url;
    const size_t q = raw_url.find('?');
    r.vars["URL"] = raw_url.substr(0, q);
    r.vars["QUERY_STRING"] = q == std::string::npos ? "" : raw_url.substr(q + 1);
    r.vars["HTTP_METHOD"] = method;
    r.vars["REMOTE_ADDR"] = ip;
    filter::RequestContext c{};
    c.filter_context = &r.pfc;
    c.notification_type = SF_NOTIFY_PREPROC_HEADERS;
    c.notification = &r.headers;
    c.policy = rec_.get();
    c.state = state_;
    std::snprintf(c.client_ip_text, sizeof c.client_ip_text, "%s", ip.c_str());
    uint32_t addr = 0;
    policy::ParseIpv4(ip, &addr);
    c.client_ip = addr;
    std::snprintf(c.method, sizeof c.method, "%s", method.c_str());
    c.host = "www.example.com";
    c.host_length = 16;
    c.raw_url = Keep(r, r.vars["HTTP_URL"]);
    c.raw_url_length = static_cast<uint32_t>(r.vars["HTTP_URL"].size() + 1);
    c.url = Keep(r, r.vars["URL"]);
    c.url_length = static_cast<uint32_t>(r.vars["URL"].size() + 1);
    c.query = Keep(r, r.vars["QUERY_STRING"]);
    c.query_length = static_cast<uint32_t>(r.vars["QUERY_STRING"].size() + 1);
    return c;
  }

  static const char* Keep(FakeRequest& r, const std::string& s) {
    r.memory.emplace_back(s.begin(), s.end());
    r.memory.back().push_back('\0');
    return r.memory.back().data();
  }

  // The block-log lines written so far (without their time stamps).
  std::vector<std::string> LogLines() {
    for (int i = 0; i < 500 && filter::PendingBlockLogWrites() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::string> lines;
    const std::string dir(rec_->block_log_dir);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string text = ReadFile(e.path().string());
      size_t at = text.find("Began to record KTF blocking logs...\r\n");
      if (at == std::string::npos) continue;
      at += std::strlen("Began to record KTF blocking logs...\r\n");
      while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        const size_t tab = line.find('\t');
        lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        at = end + 2;
      }
    }
    return lines;
  }

  TempRoot root_;
  std::unique_ptr<policy::PolicyRecord> rec_;
  std::unique_ptr<filter::FilterStateObject> state_obj_;
  filter::FilterState* state_ = nullptr;
};

}  // namespace nb::test
