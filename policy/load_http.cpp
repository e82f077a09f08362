// Section HTTP: the common block action and the header sub-records. Flags,
// limits and the response-header rules come from the policy table's
// bindings; the method list and the user-defined headers are read here.
#include "policy/load_internal.h"

namespace nb::policy::load {

namespace {

// One Flag/Log sub-record of the group: its bound values and, while it is
// on, `extra`. A failure is recorded under `code` too. 1 or 0.
template <typename Sub>
int LoadChild(const Ctx& c, std::string_view k, PolicyRecord& r, Sub& s, uint32_t code,
              int (*extra)(const Ctx&, std::string_view, Sub&) = nullptr) {
  if (!LoadKeyValues(c, k, r) || (extra != nullptr && s.fl.flag != 0 && !extra(c, k, s))) {
    return Fail(c, code, std::string(k));
  }
  Publish(s.loaded, 1);
  return 1;
}

int Methods(const Ctx& c, std::string_view k, RequestMethodPolicy& s) {
  std::string text;
  if (!ReadSz(c, k, "RequestMethod", &text, 11482)) return 0;
  const auto items = SplitTerminatedList(text, ',');
  s.count = CopyToSlots(items, &s.methods[0][0], kRequestMethodSize, kRequestMethodMax);
  return 1;
}

// The names listed, each with a DWORD limit of the same name.
int UserHeaders(const Ctx& c, std::string_view k, UserDefinedHeaderPolicy& s) {
  std::string text;
  if (!ReadSz(c, k, "UserDefinedHeader_MB", &text, 11522)) return 0;
  s.count = 0;
  for (std::string_view name : SplitTerminatedList(text, ',')) {
    if (s.count >= kUserHeaderMax) break;
    uint32_t limit = 0;
    if (!RegReadDword(KeyOf(c, k), name, &limit)) {
      // A listed header without its limit is skipped, not fatal.
      Fail(c, 11523, ValuePath(c, k, name) + " is missing or not a REG_DWORD");
      continue;
    }
    UserHeaderLimit& slot = s.headers[s.count++];
    slot.limit = static_cast<int32_t>(limit);
    CopyCut(name, slot.name, kUserHeaderNameSize);
  }
  return 1;
}

}  // namespace

int LoadHttpGroup(const Ctx& c, PolicyRecord& r) {
  auto& g = r.http;
  if (!LoadKeyValues(c, "HTTP", r)) return kSubFailed;
  if (g.hdr.flag == 0) {
    Publish(g.loaded, 1);
    return kSubOk;
  }
  if (!LoadChild(c, "HTTP\\HeaderLength", r, g.header_length, 11468) ||
      !LoadChild(c, "HTTP\\RequestMethod", r, g.request_method, 11478, Methods) ||
      !LoadChild(c, "HTTP\\GeneralHeader", r, g.general_header, 11489) ||
      !LoadChild(c, "HTTP\\RequestHeader", r, g.request_header, 11499) ||
      !LoadChild(c, "HTTP\\EntityHeader", r, g.entity_header, 11509) ||
      !LoadChild(c, "HTTP\\UserDefinedHeader", r, g.user_defined_header, 11518, UserHeaders)) {
    return kSubFailed;
  }
  // The response-header rules: a Flag and one text per header, all bound.
  if (!LoadKeyValues(c, "HTTP\\ResponseHeader", r)) {
    return Fail(c, 11538, "HTTP\\ResponseHeader");
  }
  Publish(g.response_header.loaded, 1);
  if (!LoadKeyValues(c, "HTTP\\DenyMalformedHTTP", r)) {
    return Fail(c, 11559, "HTTP\\DenyMalformedHTTP");
  }
  Publish(g.deny_malformed.loaded, 1);
  Publish(g.loaded, 1);
  return kSubOk;
}

}  // namespace nb::policy::load
