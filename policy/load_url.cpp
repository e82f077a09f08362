// Sections URL\... (the URL group) and URL\BindIPURL. Plain values come from
// the policy table's bindings; the lists are read here.
#include "policy/load_internal.h"

namespace nb::policy::load {

namespace {

int LoadUrlLength(const Ctx& c, PolicyRecord& r) {
  // Only bound values; this sub-record has no lists.
  if (!LoadKeyValues(c, "URL\\URLLength", r)) return kSubFailed;
  Publish(r.url.url_length.loaded, 1);
  return kSubOk;
}

int LoadAllowedFileType(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\AllowedFileType";
  auto& s = r.url.allowed_file_type;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    std::string text;
    if (!ReadSz(c, k, "AllowedFileType", &text, 11345)) return kSubFailed;
    // Suffixes split at '|' go into fixed slots; `count` is what CopyToSlots stored, so it is
    // never more than kSuffixMax.
    const auto items = SplitTerminatedList(text, '|');
    s.count = CopyToSlots(items, &s.suffixes[0][0], kSuffixSize, kSuffixMax);
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadNonParaUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\NonParaURL";
  auto& s = r.url.non_para_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  // The keyword list is read only while the flag is on. Its entries are left out and reported
  // under 11366, not failed.
  if (s.hdr.flag != 0 &&
      !LoadKeywords(c, k, "NonParaURLInspect_KW", &s.keywords, 11365, 11366)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadParaUrl(const Ctx& c, PolicyRecord& r) {
  auto& s = r.url.para_url;
  if (!LoadKeyValues(c, "URL\\ParaURL", r)) return kSubFailed;
  // Here the flag is also the mode. 3 selects WhiteKW and 4 selects BlackKW; any other non-zero
  // value fails with 11385. For example, flag 3 loads WhiteKW's values, then Permit_KW if
  // permit_kw_flag is 1.
  if (s.hdr.flag != 0) {
    if (s.hdr.flag != 3 && s.hdr.flag != 4) {
      return Fail(c, 11385, "URL\\ParaURL\\Flag must be 0, 3 or 4: " + std::to_string(s.hdr.flag));
    }
    // The mode chooses the key; both fill the same fields.
    const std::string_view k = s.hdr.flag == 3 ? "URL\\ParaURL\\WhiteKW" : "URL\\ParaURL\\BlackKW";
    // Loaded before the keyword lists, so the switches tested below hold this load's values
    // wherever this key binds them.
    if (!LoadKeyValues(c, k, r)) return kSubFailed;
    if (s.permit_kw_flag == 1 && !LoadKeywords(c, k, "Permit_KW", &s.permit, 11388, 11391)) {
      return kSubFailed;
    }
    // Intercept uses 11390 for the read and 11392 for left-out entries; permit uses 11388 and
    // 11391.
    if (s.intercept_kw_flag == 1 &&
        !LoadKeywords(c, k, "Intercept_KW", &s.intercept, 11390, 11392)) {
      return kSubFailed;
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadBlackListUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\BlackListURL";
  auto& s = r.url.black_list_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0 &&
      !LoadUrls(c, k, "BlackListURL_MB", kUrlWidth, kBlackListUrlMax, &s.urls, 11405)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadPriviledgeUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\PriviledgeURL";
  auto& s = r.url.priviledge_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  // Gated on `enabled` being exactly 1, like the POST privilege list.
  if (s.enabled == 1 &&
      !LoadUrls(c, k, "PriviledgeURL_MB", kUrlWidth, kPriviledgeUrlMax, &s.urls, 11421)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace

// A child's kSubFailed is logged again under the group's code, 11310 to 11315. Fail returns 0,
// which equals kSubFailed. Because Fail keeps only the first text in `detail`, the child's own
// message stays the reason. The group's `loaded` is published only after all six children.
int LoadUrlGroup(const Ctx& c, PolicyRecord& r) {
  // Children in record order; the first failure ends the group.
  if (LoadUrlLength(c, r) != kSubOk) return Fail(c, 11310, "URL\\URLLength");
  if (LoadAllowedFileType(c, r) != kSubOk) return Fail(c, 11311, "URL\\AllowedFileType");
  if (LoadNonParaUrl(c, r) != kSubOk) return Fail(c, 11312, "URL\\NonParaURL");
  if (LoadParaUrl(c, r) != kSubOk) return Fail(c, 11313, "URL\\ParaURL");
  if (LoadBlackListUrl(c, r) != kSubOk) return Fail(c, 11314, "URL\\BlackListURL");
  if (LoadPriviledgeUrl(c, r) != kSubOk) return Fail(c, 11315, "URL\\PriviledgeURL");
  Publish(r.url.loaded, 1);
  return kSubOk;
}

int LoadBindIpUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "URL\\BindIPURL";
  auto& s = r.bind_ip_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0) {
    RegValue raw;
    std::vector<std::string_view> e;
    if (!ReadMulti(c, k, "BindIPURL_MB", &raw, &e, 11445)) return kSubFailed;
    // The count is reset before the list is refilled, so earlier entries don't linger.
    s.count = 0;
    const ListOf list(c, k, "BindIPURL_MB", 11446);
    size_t parsed = 0;
    // Bad entries are reported through `list.report` and take no slot. The loop stops when the
    // slots are full, leaving `parsed` on the first entry not tried. For example, with 5 valid
    // entries and 3 slots, `parsed` ends at 3.
    for (; parsed < e.size() && s.count < kBindIpUrlMax; ++parsed) {
      if (ParseBindIpUrlEntry(e[parsed], &s.entries[s.count], list.report)) ++s.count;
    }
    // Overflow is reported but doesn't fail the load. In the example above the text says 2 not
    // loaded, quoting at most 200 characters of e[3].
    if (parsed < e.size()) {
      const std::string text = list.name + ": list full (" + std::to_string(kBindIpUrlMax) +
                               " entries), " + std::to_string(e.size() - parsed) +
                               " not loaded, from: " + std::string(e[parsed].substr(0, 200));
      Fail(c, 11447, text);
      // The problem list is optional here.
      if (c.env->problems != nullptr) c.env->problems->Add(text);
    }
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
