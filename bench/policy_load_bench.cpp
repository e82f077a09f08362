// Load-time figures of the policy image (run by hand, not a test):
//  1. loading the whole default set (Global, then Global + one private
//     policy) from a real registry store (a reload publishes without any pause);
//  2. parsing a dynamic white-list file of 20480 addresses, alone and through
//     the refresh pass that publishes it.
// Everything happens in a temporary machine root that is removed afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "policy/ip_list.h"
#include "policy/policy_loader.h"
#include "policy/policy_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
void Measure(const char* what, int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - start));
  }
  const double first = t.front();
  std::sort(t.begin(), t.end());
  std::printf("%-52s first %8.3f ms  median %8.3f ms  min %8.3f ms  (%d runs)\n", what, first,
              t[t.size() / 2], t.front(), runs);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/nbbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = std::string(tmpl) + "/";
  ::setenv("NBWSS3_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "opt/NBWSS3/KTFS");
  if (nb::policy::WriteDefaultTree() != 1) {
    std::fprintf(stderr, "cannot write the default tree\n");
    return 1;
  }

  nb::policy::LoaderEnv env;
  env.pause = [](uint32_t) {};  // the publish hook does nothing here
  auto set = std::make_unique<nb::policy::PolicySet>();
  Measure("whole default set (Global)", 20, [&] { nb::policy::LoadPolicySet(set.get(), env); });
  if (set->loaded != 1 || set->global.loaded != 1) std::fprintf(stderr, "load failed!\n");

  nb::policy::CreatePrivatePolicy("site_1", "");
  Measure("whole set, Global + one private policy", 20,
          [&] { nb::policy::LoadPolicySet(set.get(), env); });
  if (set->private_count != 1) std::fprintf(stderr, "private policy not loaded!\n");

  // Every sub-policy switched on: the most the loader reads and parses.
  for (const char* k : {"ProxyBrowse", "IP\\IPAccessControl", "IP\\DynamicPriviledgeIP",
                        "URL\\AllowedFileType", "URL\\BlackListURL", "URL\\BindIPURL",
                        "POST\\Content", "PUT\\Content", "POST\\URL", "PUT\\URL", "COOKIES",
                        "HotlinkPolicy", "ProactiveDefence\\IP", "ProactiveDefence\\URL",
                        "Response\\Content", "HTTP\\HeaderLength", "HTTP\\GeneralHeader",
                        "HTTP\\RequestHeader", "HTTP\\EntityHeader", "HTTP\\UserDefinedHeader",
                        "Bandwidth", "ReverseProxy", "IP\\PriviledgeIP"}) {
    for (const char* pk : {"Global", "1"}) {
      nb::RegWriteDword(std::string(nb::kProductKey) + "\\" + pk + "\\" + k, "Flag", 1);
    }
  }
  Measure("whole set, every sub-policy on (Global + private)", 20,
          [&] { nb::policy::LoadPolicySet(set.get(), env); });
  if (set->global.loaded != 1 || set->private_policy.loaded != 1) {
    std::fprintf(stderr, "full load failed!\n");
  }

  // 20480 addresses and a few patterns, one per CR LF line.
  std::string text;
  for (uint32_t i = 0; i < nb::policy::kIpAccessAddrMax; ++i) {
    const uint32_t a = 0x0A000000u + i * 7919u % 0x00FFFFFFu;  // scattered, unsorted
    text += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
            std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "\r\n";
  }
  for (int i = 0; i < 16; ++i) text += "172.16." + std::to_string(i) + ".*\r\n";
  const std::string file_rel = "Web/Dynamic_White_IP/asp/IP.ipl";
  std::filesystem::create_directories(root + "Web/Dynamic_White_IP/asp");
  std::ofstream(root + file_rel, std::ios::binary) << text;
  std::printf("dynamic list file: %zu bytes, %u addresses\n", text.size(),
              nb::policy::kIpAccessAddrMax);

  auto list = std::make_unique<nb::policy::IpAccessList>();
  Measure("parse 20480-address list (in memory)", 20, [&] {
    std::memset(list.get(), 0, sizeof *list);
    nb::policy::IpListSink sink{std::span<uint32_t>(list->addrs),
                                std::span<char[nb::policy::kIpPatternSize]>(list->patterns)};
    nb::policy::ParseIpList(text, nb::policy::IpTextForm::kFile, &sink, nullptr, 11999);
  });
  Measure("read + parse 20480-address file", 20, [&] {
    std::string t;
    nb::policy::ReadIpFile(root + file_rel, &t, nullptr, 11996);
    std::memset(list.get(), 0, sizeof *list);
    nb::policy::IpListSink sink{std::span<uint32_t>(list->addrs),
                                std::span<char[nb::policy::kIpPatternSize]>(list->patterns)};
    nb::policy::ParseIpList(t, nb::policy::IpTextForm::kFile, &sink, nullptr, 11999);
  });

  // The refresh pass end to end: stat, read, parse, publish into the record.
  const std::string k = std::string(nb::kProductKey) + "\\Global\\IP\\IPAccessControl";
  nb::RegWriteDword(k, "Flag", 1);
  nb::RegWriteDword(k, "Policy", 4);
  nb::policy::LoadPolicy("Global", &set->global, nb::policy::kLoadFresh, env);
  uint32_t now = nb::policy::TickMs();
  Measure("refresh pass publishing the 20480-address file", 10, [&] {
    set->global.ip_access.file_stamp = 0;  // force a re-read each run
    nb::policy::RefreshDynamicWhiteList(&set->global, ++now, nullptr);
  });
  std::printf("published: %u addresses, %u patterns\n", set->global.ip_access.list.addr_count,
              set->global.ip_access.list.pattern_count);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
