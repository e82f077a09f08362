// Sections POST\..., PUT\... and COOKIES: what a request's body and cookies
// are checked against. Plain values come from the policy table's bindings;
// the keyword and URL lists are read here.
#include "policy/load_internal.h"

namespace nb::policy::load {

namespace {

// Sets `kind` first, then fills the key's bound values, and reads the keyword list only when the
// flag those values just set is non-zero. Codes are offsets from `code`: for POST\Content (11570),
// a failed read is 11575 and left-out keywords are 11577.
int LoadBodyContent(const Ctx& c, std::string_view k, int32_t kind, BodyContentPolicy& s,
                    PolicyRecord& r, uint32_t code) {
  s.kind = kind;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0 && !LoadKeywords(c, k, "Content_KW", &s.keywords, code + 5, code + 7)) {
    return kSubFailed;
  }
  // Published last, so a reader that sees `loaded` also sees the finished content.
  Publish(s.loaded, 1);
  return kSubOk;
}

// Same order as the body check, for a URL list: with PUT\URL (11630), a failed read is 11635. A
// list read failure fails the sub-record.
int LoadMethodUrl(const Ctx& c, std::string_view k, int32_t kind, MethodUrlPolicy& s,
                  PolicyRecord& r, uint32_t code) {
  s.kind = kind;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  if (s.hdr.flag != 0 && !LoadUrls(c, k, "URL_MB", kUrlWidth, kMethodUrlMax, &s.urls, code + 5)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace

int LoadPostContent(const Ctx& c, PolicyRecord& r) {
  return LoadBodyContent(c, "POST\\Content", kKindPost, r.post_content, r, 11570);
}
int LoadPostUrl(const Ctx& c, PolicyRecord& r) {
  return LoadMethodUrl(c, "POST\\URL", kKindPost, r.post_url, r, 11590);
}
int LoadPutContent(const Ctx& c, PolicyRecord& r) {
  return LoadBodyContent(c, "PUT\\Content", kKindPut, r.put_content, r, 11610);
}
int LoadPutUrl(const Ctx& c, PolicyRecord& r) {
  return LoadMethodUrl(c, "PUT\\URL", kKindPut, r.put_url, r, 11630);
}

int LoadPostPrivilegeUrl(const Ctx& c, PolicyRecord& r) {
  constexpr std::string_view k = "POST\\PrivilegeURL";
  auto& s = r.post_privilege_url;
  if (!LoadKeyValues(c, k, r)) return kSubFailed;
  // This gate is `enabled`, and only exactly 1 opens it: 2 leaves the list unread, while the other
  // sections accept any non-zero flag.
  if (s.enabled == 1 &&
      !LoadUrls(c, k, "PrivilegeURL_MB", kUrlWidth, kPriviledgeUrlMax, &s.urls, 11601)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

int LoadCookies(const Ctx& c, PolicyRecord& r) {
  auto& s = r.cookies;
  if (!LoadKeyValues(c, "COOKIES", r)) return kSubFailed;
  // Cookie keyword codes are fixed: 11645 for the read, 11646 for left-out entries.
  if (s.hdr.flag != 0 && !LoadKeywords(c, "COOKIES", "COOKIES_KW", &s.keywords, 11645, 11646)) {
    return kSubFailed;
  }
  Publish(s.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
