// Sections HotlinkPolicy and ProactiveDefence\...: referrer and request-rate
// defences. Plain values come from the policy table's bindings; the URL
// lists are read here.
#include "policy/load_internal.h"

namespace nb::policy::load {

int LoadHotlink(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "HotlinkPolicy";
  auto& s = r.hotlink;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  // Both lists are read only after the bound values, so the flag and `allow_friend_sites` checked
  // here come from this load.
  if (s.hdr.flag != 0) {
    if (!LoadUrls(c, k, "Hotlink_MB", kUrlWidth, kHotlinkUrlMax, &s.hotlink_urls, 11655)) {
      return kSubFailed;
    }
    // Friend sites need the main flag on and `allow_friend_sites` exactly 1; a missing friend list
    // fails the whole sub-record.
    if (s.allow_friend_sites == 1 &&
        !LoadUrls(c, k, "FriendSite_MB", kFriendSiteWidth, kFriendSiteMax, &s.friend_sites,
                  11657)) {
      return kSubFailed;
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadProactiveIp(const Ctx& c, PolicyRecord& r) {
  auto& s = r.proactive_ip;
  if (!LoadKeyValues(c, "ProactiveDefence\\IP", r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    // The two counters, each with its own Flag.
    if (!LoadKeyValues(c, "ProactiveDefence\\IP\\AccessExistPage", r)) return kSubFailed;
    // Each counter's `loaded` is published as soon as its values are in; the parent's `loaded` is
    // published last, after both.
    Publish(s.exist_page.loaded, 1);
    if (!LoadKeyValues(c, "ProactiveDefence\\IP\\AccessNonExistPage", r)) return kSubFailed;
    Publish(s.non_exist_page.loaded, 1);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadProactiveUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "ProactiveDefence\\URL";
  auto& s = r.proactive_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    // `raw` must outlive `e`: the entries are views into its bytes.
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "ProactiveDefence_URL_MB", &raw, &e, 11705)) return kSubFailed;
    // List problems don't fail the load; left-out entries go to the error log under 11706.
    ParseCountUrlList(e, kCountUrlMax, false, c.now, &s.urls, c.err, 11706);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
