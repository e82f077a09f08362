// Shared set-up of the request tests: an installed default tree in a fresh
// machine root, a policy set loaded from it by the real loader, and a request
// context whose clock and reload pause the test drives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/registry.h"
#include "netmodule/service_request.h"
#include "policy/policy_loader.h"
#include "policy/policy_tree.h"
#include "service/requests.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb::test {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallDefaultTree(root_));
    product_log_ = root_.Host("opt/NBWSS3/PS/Product_Log/Product_test.log");
    set_ = std::make_unique<policy::PolicySet>();
    std::memset(set_.get(), 0, sizeof *set_);
    addendum_ = std::make_unique<policy::PolicyAddendum>();
    std::memset(addendum_.get(), 0, sizeof *addendum_);
    ctx_.set = set_.get();
    ctx_.addendum = addendum_.get();
    ctx_.product_log = [this] { return product_log_; };
    ctx_.tick = [this] { return now_; };
    ctx_.reload_pause = [](uint32_t) {};
    ASSERT_EQ(policy::LoadPolicySet(set_.get(), service::ContextLoaderEnv(ctx_)), 1);
  }

  // A request as the network module hands it over.
  static netmod::ServiceRequest Req(uint32_t code, const char* account, const char* scope,
                                    uint32_t direction = netmod::kDirectionGet) {
    netmod::ServiceRequest r(code);
    if (account != nullptr) r.SetText(netmod::kWordAccount, account);
    if (scope != nullptr) r.SetText(netmod::kWordScope, scope);
    r.SetWord(netmod::kWordDirection, direction);
    return r;
  }
  // An output slot the client asks for.
  static void Want(netmod::ServiceRequest& r, int slot, int32_t kind = netmod::kSlotKindText) {
    r.SetKind(slot, kind);
  }
  // An input text slot (its kind cleared, as the module hands it over).
  static void Give(netmod::ServiceRequest& r, int slot, const std::string& text) {
    r.SetBlockText(slot, text.c_str());
    r.SetKind(slot, netmod::kSlotKindNone);
  }
  // An input list slot: entries, then the empty entry.
  static void GiveList(netmod::ServiceRequest& r, int slot, const std::string& joined_by_nul) {
    r.SetBlockBytes(slot, joined_by_nul.data(), joined_by_nul.size(), 2);
    r.SetKind(slot, netmod::kSlotKindNone);
  }

  int Run(netmod::ServiceRequest& r) { return service::ServeServiceRequest(&r, ctx_); }

  std::string ProductLog() const { return ReadFile(product_log_); }
  std::string GlobalMgmtLog() const { return ReadFile(set_->global.mgmt_log); }

  static std::string PolicyKey(const std::string& key, const std::string& sub = "") {
    std::string k = std::string(kProductKey) + "\\" + key;
    if (!sub.empty()) k += "\\" + sub;
    return k;
  }
  static std::string AccountKey(const std::string& name) {
    return std::string(kProductKey) + "\\Accounts\\" + name;
  }
  static uint32_t Dword(const std::string& key, const char* name) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(RegReadDword(key, name, &v), 1) << key << "\\" << name;
    return v;
  }
  static std::string Text(const std::string& key, const char* name) {
    std::string v;
    EXPECT_EQ(RegReadString(key, name, &v), 1) << key << "\\" << name;
    return v;
  }

  // Creates a user account through the administrator request.
  void AddUser(const char* name, const char* rights) {
    netmod::ServiceRequest r = Req(7113, "admin", name);
    r.SetWord(netmod::kWordAccountKind, 0);
    Give(r, netmod::kWordSlot17, "0123456789abcdef0123456789abcdef");
    Give(r, netmod::kWordSlot18, rights);
    r.SetWord(13, 6);
    r.SetWord(14, 10);
    ASSERT_EQ(Run(r), 1) << name;
  }

  TempRoot root_;
  std::string product_log_;
  std::unique_ptr<policy::PolicySet> set_;
  std::unique_ptr<policy::PolicyAddendum> addendum_;  // the set's attack-detection records
  service::RequestEnv ctx_;
  uint32_t now_ = 5'000'000;
};

}  // namespace nb::test
