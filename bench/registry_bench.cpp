// Times the registry store on a policy-sized tree (40 keys, 360 values, built
// in a temporary machine root): one DWORD read, and reading every value of the
// policy the way the loader does (value by value), by enumeration, and as one
// tree snapshot. Run by hand; prints the figures.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"

namespace {

using namespace nb;

using Clock = std::chrono::steady_clock;

// Every key BuildPolicy creates lies under this key, and the enumeration, snapshot and
// single-DWORD timings all start from it.
constexpr const char kPolicy[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";

// Times are in microseconds.
struct Figures {
  double mean_us = 0, min_us = 0, max_us = 0;
};

// Runs f the given number of times and times each call on the steady clock. rounds must be
// positive, because the mean divides by the count and the min and max read the first element.
template <typename F>
Figures Time(int rounds, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Figures r;
  for (double u : us) r.mean_us += u;
  r.mean_us /= static_cast<double>(us.size());
  r.min_us = *std::min_element(us.begin(), us.end());
  r.max_us = *std::max_element(us.begin(), us.end());
  return r;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-52s mean %9.1f us   min %9.1f us   max %9.1f us\n", what, f.mean_us, f.min_us,
              f.max_us);
}

// Key path and value name of one written value, so the value-by-value pass reads back exactly what
// was written.
struct Item {
  std::string key;
  std::string name;
};

// 40 keys of 9 values each: 5 DWORDs, a string, a keyword list, a block page
// and a small binary, like the sub-policies of a real policy.
bool BuildPolicy(std::vector<Item>* items) {
  std::vector<uint8_t> page(1800, 'x');
  // A REG_MULTI_SZ list: each of the 64 keywords ends in a NUL, and the extra NUL pushed after the
  // loop closes the list.
  std::vector<uint8_t> list;
  for (int i = 0; i < 64; ++i) {
    std::string kw = "keyword" + std::to_string(i);
    list.insert(list.end(), kw.begin(), kw.end());
    list.push_back(0);
  }
  list.push_back(0);
  for (int k = 0; k < 40; ++k) {
    std::string key = std::string(kPolicy);
    // Key 0 is the policy key itself. Keys 1 to 39 go under Group<k/8>\Sub<k>, so k=17 gives
    // Group2\Sub17 and Groups 0 to 4 hold the subkeys.
    if (k > 0) key += "\\Group" + std::to_string(k / 8) + "\\Sub" + std::to_string(k);
    // The first failed create or write stops the build, and main then exits with 1.
    if (RegCreateKey(key) != 1) return false;
    const char* dwords[] = {"Flag", "EnableLog", "Action", "KeepConnection", "Policy"};
    for (const char* d : dwords) {
      if (RegWriteDword(key, d, 1) != 1) return false;
      items->push_back({key, d});
    }
    if (RegWriteString(key, "IP", "192.168.0.1,192.168.6.*,") != 1) return false;
    if (RegWriteValue(key, "Intercept_KW", nb::REG_MULTI_SZ, list) != 1) return false;
    if (RegWriteValue(key, "Sendinfo", nb::REG_BINARY, page) != 1) return false;
    if (RegWriteValue(key, "Mask", nb::REG_BINARY, std::vector<uint8_t>(16, 1)) != 1) return false;
    // Five DWORDs and four other values give nine items per key, so 40 keys yield the 360 reads
    // timed below.
    for (const char* n : {"IP", "Intercept_KW", "Sendinfo", "Mask"}) items->push_back({key, n});
  }
  return true;
}

// Depth-first count of every value under key and its descendants. A key whose values cannot be
// enumerated adds nothing, but its subkeys are still visited.
void EnumAll(const std::string& key, size_t* count) {
  std::vector<nb::RegNamedValue> values;
  std::vector<std::string> subs;
  if (nb::RegEnumValues(key, &values) == 1) *count += values.size();
  if (nb::RegEnumSubKeys(key, &subs) == 1) {
    for (const auto& s : subs) EnumAll(key + "\\" + s, count);
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/nbregbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("NBWSS3_ROOT", tmpl, 1);
  std::vector<Item> items;
  if (!BuildPolicy(&items)) {
    std::fprintf(stderr, "building the policy failed\n");
    return 1;
  }
  std::printf("policy: 40 keys, %zu values, store under %s\n\n", items.size(), tmpl);

  uint32_t v = 0;
  Print("one DWORD (RegReadDword), warm", Time(20000, [&] { RegReadDword(kPolicy, "Flag", &v); }));

  size_t bad = 0;
  // bad accumulates over all 300 rounds, so one unreadable value raises it by 300. The exit code
  // depends on it being 0.
  Figures by_value = Time(300, [&] {
    RegValue val;
    for (const Item& it : items) bad += RegReadValue(it.key, it.name, &val) == 1 ? 0 : 1;
  });
  Print("whole policy, value by value (RegReadValue x 360)", by_value);

  size_t count = 0;
  Print("whole policy, by enumeration (keys + values)", Time(300, [&] {
          // Reset each round, so after timing count holds the total of a single pass, which is
          // printed at the end.
          count = 0;
          EnumAll(kPolicy, &count);
        }));

  std::vector<RegTreeKey> tree;
  Print("whole policy, one snapshot (RegReadTree)",
        Time(300, [&] { RegReadTree(kPolicy, &tree); }));

  // A new thread opens its own connection on its first call.
  Figures cold = Time(20, [&] {
    // A new thread is started and joined inside each timed call, so the figure includes thread
    // creation as well as the first read.
    std::thread t([&] { RegReadDword(kPolicy, "Flag", &v); });
    t.join();
  });
  Print("first DWORD read in a new thread (opens connection)", cold);

  // Writes an increasing number to one value, each call in its own transaction, starting from
  // whatever the last read left in v.
  Print("one DWORD write (own transaction)",
        Time(500, [&] { RegWriteDword(kPolicy, "Counter", v++); }));

  std::printf("\nvalues seen by enumeration: %zu, failed reads: %zu\n", count, bad);
  // The target is judged on the mean of the value-by-value pass alone, the way the loader reads.
  std::printf("whole-policy read target < 5000 us: %s\n",
              by_value.mean_us < 5000 ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return bad == 0 ? 0 : 1;
}
