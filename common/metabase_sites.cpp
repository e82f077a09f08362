/*
 * Reads the web host's sites out of the metabase into fixed-size records, checks registry policies
 * that protect the host's configuration, and puts a read-only admin descriptor on metabase keys or
 * takes it off again. ListSites and FindSite first check that the metabase store file exists, then
 * FillSite reads each site's properties one by one, cutting each text to its array. A protected
 * key carries two product properties: a saved copy of its own MD_ADMIN_ACL and a DWORD mark.
 * ProtectKeyAcl writes these and UnprotectKeyAcl reads them back, with the mark deciding whether
 * either one acts. SetSubtreeProtection runs one of them over a whole subtree through Walk.
 */
#include "common/metabase_sites.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/registry.h"

namespace nb {

namespace {

// Each filter name is matched against the load-order list and is also used as a subkey under the
// site's /Filters key.
constexpr char kKtdsFilter[] = "Nimbrel_KTDS";
constexpr char kKtfsFilter[] = "Nimbrel_KTFS";
// The %s receives a policy name, which ConfigProtectionMessage cuts to 256 characters.
constexpr char kProtectedMessage[] =
    "Site:%s has Enable \"IIS Config Protection\" Policy\r\n\r\nYou Must use the client of product "
    "to cancel the \"IIS Config Protection\" Policy before continuing!";

template <size_t N>
void CopyCut(char (&dst)[N], std::string_view src) {
  // Copies at most N-1 bytes and always terminates: with N = 32, a 40-character source keeps 31
  // characters plus the NUL, and an empty source gives an empty string.
  const size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool WebHostInstalled() {
  struct stat st {};
  // Any stat failure reads as "not installed", whether the file is missing or cannot be reached.
  return ::stat(MetabaseDbPath().c_str(), &st) == 0;
}

// Only non-empty, all-decimal key names are taken as site ids; ListSites skips every other child
// of W3SVC.
bool AllDigitsName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const char* StateText(int got, uint32_t state) {
  static constexpr const char* kStates[] = {"Not Run", "Starting",   "Running", "Stopping",
                                            "Stopped", "Suspending", "Suspend", "Continuing"};
  // `got` is MbGetDword's result, and only 1 means the value was read; for example state 2 gives
  // "Running", while 8 or more gives "Unknown".
  if (got != 1 || state >= std::size(kStates)) return "Unknown";
  return kStates[state];
}

// Compares each comma-separated entry without regard to case, skipping empty ones; with `<=` the
// text after the last comma is still checked. For example "a,,B" with "b" tests "a", skips "",
// then matches "B"; an empty list tests only "" and returns false.
bool CommaListContains(const std::string& list, const std::string& name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string entry = list.substr(start, comma - start);
    if (!entry.empty() && ::strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    start = comma + 1;
  }
  return false;
}

const char* FilterStatus(const std::string& site_path, const std::string& load_order, int got_order,
                         const char* filter) {
  // The filter counts as installed only when the load order was read and names it; then state 1
  // gives Loaded and 4 gives UnLoad, and any other state or a failed read gives Unknown.
  if (got_order != 1 || !CommaListContains(load_order, filter)) return "Not Installed";
  uint32_t state = 0;
  if (MbGetDword(site_path + "/Filters/" + filter, kMdFilterState, &state) != 1) return "Unknown";
  if (state == 1) return "Loaded";
  if (state == 4) return "UnLoad";
  return "Unknown";
}

int FillSite(const std::string& id, SiteRecord* rec) {
  // Zeroed first, so every field whose property is absent or unreadable stays an empty string;
  // only state and id are always written. Always returns 1.
  std::memset(rec, 0, sizeof *rec);
  const std::string path = std::string(kMbW3svc) + "/" + id;
  std::string text;
  std::vector<std::string> multi;
  if (MbGetString(path, kMdServerComment, &text) == 1) CopyCut(rec->description, text);
  if (MbGetMultiSz(path, kMdServerBindings, &multi) == 1 && !multi.empty()) {
    CopyCut(rec->binding, multi.front());
  }
  uint32_t state = 0;
  const int got_state = MbGetDword(path, kMdServerState, &state);
  CopyCut(rec->state, StateText(got_state, state));
  // Cleared so the list holds only what the secure-bindings read puts into it.
  multi.clear();
  if (MbGetMultiSz(path, kMdSecureBindings, &multi) == 1 && !multi.empty()) {
    CopyCut(rec->secure_binding, multi.front());
  }
  CopyCut(rec->id, id);
  if (MbGetString(path + "/ROOT", kMdVrPath, &text) == 1) CopyCut(rec->root_path, text);
  std::string order;
  // `order` stays empty when this read fails, and got_order lets FilterStatus report Not Installed
  // without searching it.
  const int got_order = MbGetString(path + "/Filters", kMdFilterLoadOrder, &order);
  if (got_order == 1) CopyCut(rec->load_order, order);
  CopyCut(rec->ktds_status, FilterStatus(path, order, got_order, kKtdsFilter));
  CopyCut(rec->ktfs_status, FilterStatus(path, order, got_order, kKtfsFilter));
  return 1;
}

bool Counts(const char* status) {
  // FilterStatus yields only four texts, so this is true just for Loaded and UnLoad, which are the
  // sites the SiteList counters count.
  return std::strcmp(status, "Not Installed") != 0 && std::strcmp(status, "Unknown") != 0;
}

// ---- descriptors ----

struct AclEntry {
  uint32_t kind;
  uint32_t mask;
  uint32_t trustee;
};

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Parses a descriptor; false for anything that is not one (counts checked
// against the size before any entry is read).
bool ParseAcl(const std::vector<uint8_t>& data, uint32_t* owner, std::vector<AclEntry>* entries) {
  if (data.size() < 12 || std::memcmp(data.data(), "NBSD", 4) != 0) return false;
  *owner = Get32(data.data() + 4);
  const uint32_t count = Get32(data.data() + 8);
  // Bounds the count by the bytes actually present, and the division avoids overflowing 12*count:
  // 36 bytes allow (36-12)/12 = 2 entries, so a count of 3 is refused. Bytes after the last entry
  // are ignored. `*owner` is already written even when this check fails.
  if (count > (data.size() - 12) / 12) return false;
  entries->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data.data() + 12 + 12 * i;
    entries->push_back({Get32(p), Get32(p + 4), Get32(p + 8)});
  }
  return true;
}

std::vector<uint8_t> BuildAcl(uint32_t owner, const std::vector<AclEntry>& entries) {
  // Writes a 12-byte header and then 12 bytes per entry, the same layout ParseAcl reads.
  std::vector<uint8_t> out{'N', 'B', 'S', 'D'};
  Put32(&out, owner);
  Put32(&out, static_cast<uint32_t>(entries.size()));
  for (const AclEntry& e : entries) {
    Put32(&out, e.kind);
    Put32(&out, e.mask);
    Put32(&out, e.trustee);
  }
  return out;
}

// A read-only copy owned by the local system account: allow entries keep
// only the read rights, deny entries stay as they are. Data that is not a
// descriptor gives the read-only descriptor for everyone.
std::vector<uint8_t> ReducedAcl(const std::vector<uint8_t>* source) {
  uint32_t owner = 0;
  std::vector<AclEntry> entries;
  if (source == nullptr || !ParseAcl(*source, &owner, &entries)) {
    // Used for missing or unparsable data, then narrowed by the loop below like any parsed allow
    // entry.
    entries = {{kAclAllow, kAclReadOnlyMask, kAclEveryone}};
  }
  for (AclEntry& e : entries) {
    // Deny entries keep their full mask, so the reduction never takes away a denial.
    if (e.kind == kAclAllow) e.mask &= kAclReadOnlyMask;
  }
  // Owner 0 is the local system account, whatever owner the source had.
  return BuildAcl(0, entries);
}

MbRecord AclRecord(uint32_t id, std::vector<uint8_t> data, uint32_t attributes,
                   uint32_t user_type) {
  MbRecord r;
  r.id = id;
  r.attributes = attributes;
  r.user_type = user_type;
  r.type = kMbBinary;
  r.data = std::move(data);
  return r;
}

// Writes DWORD 1 in little-endian bytes with the secure attribute, and returns MbSetData's result.
int MarkProtected(const std::string& path) {
  MbRecord mark;
  mark.id = kMdNbProtected;
  mark.attributes = kMdAttrSecure;
  mark.user_type = kMdNbUserType;
  mark.type = kMbDword;
  mark.data = {1, 0, 0, 0};
  return MbSetData(path, mark);
}

// For example "/LM/W3SVC/1" gives "/LM/W3SVC", then "/LM", then "" because the slash sits at
// position 0. A path without a slash also gives "", which ends the ancestor loop in ProtectKeyAcl.
std::string ParentPath(const std::string& canon) {
  const size_t p = canon.rfind('/');
  if (p == 0 || p == std::string::npos) return "";
  return canon.substr(0, p);
}

// Visits keys in preorder, changing each key before listing its children, and stops at the first
// failure; keys already visited stay changed. Only the top key gets walk_start and the skip list,
// so only its direct children can be skipped, and only it may copy an ancestor's descriptor.
int Walk(const std::string& path, bool protect, bool start, std::string_view skip_children) {
  if (protect ? ProtectKeyAcl(path, start) == 0 : UnprotectKeyAcl(path) == 0) return 0;
  std::vector<std::string> children;
  if (MbChildKeys(path, &children) == 0)
    return ReportError(4510, kReportDebug, nullptr, path.c_str());
  for (const std::string& child : children) {
    if (start && CommaListContains(std::string(skip_children), child)) continue;
    if (Walk(path + "/" + child, protect, false, {}) == 0) return 0;
  }
  return 1;
}

}  // namespace

// The whole list is zeroed before the install check, so a -1 result still leaves count 0.
int ListSites(SiteList* list) {
  std::memset(list, 0, sizeof *list);
  if (!WebHostInstalled()) return -1;
  std::vector<std::string> names;
  if (MbChildKeys(kMbW3svc, &names) == 0)
    return ReportError(4501, kReportDebug, nullptr, "/LM/W3SVC");
  for (const std::string& name : names) {
    // The length is checked before the digit filter, so an overlong name of any kind ends the
    // listing; records filled before it stay in `list`.
    if (name.size() > kMaxSiteKeyNameChars) {
      return ReportError(4502, kReportDebug, nullptr, name.substr(0, kMaxSiteKeyNameChars).c_str());
    }
    if (!AllDigitsName(name)) continue;
    if (list->count >= kMaxListedSites) break;
    SiteRecord& rec = list->sites[list->count];
    // The record is filled in place and counted only afterwards, so a failed fill is not counted.
    if (FillSite(name, &rec) == 0) return 0;
    ++list->count;
    if (Counts(rec.ktds_status)) ++list->ktds_count;
    if (Counts(rec.ktfs_status)) ++list->ktfs_count;
  }
  return 1;
}

int FindSite(uint32_t site_id, SiteRecord* rec) {
  if (!WebHostInstalled()) return -1;
  const int exists = MbKeyExists(MbSitePath(site_id));
  // MbKeyExists gives 1 for an existing key and 2 for a missing one; any other value is reported.
  // `rec` is written only on the last line.
  if (exists != 1) return exists == 2 ? 2 : ReportError(4503, kReportDebug, nullptr, "site");
  return FillSite(std::to_string(site_id), rec);
}

std::string ConfigProtectionMessage(std::string_view policy) {
  char msg[1024];
  // The name is cut to 256 characters, and snprintf cuts the whole message to the 1023 characters
  // the buffer holds.
  std::snprintf(msg, sizeof msg, kProtectedMessage, std::string(policy.substr(0, 256)).c_str());
  return msg;
}

int CheckConfigProtection(std::string_view root_key, std::string* policy) {
  const int root = RegKeyExists(root_key);
  // A missing policy root means no policy can protect the configuration.
  if (root == 2) return 1;
  if (root != 1) return ReportError(4504, kReportDebug, nullptr, std::string(root_key).c_str());
  std::vector<std::string> names{"Global"};
  RegValue list;
  if (RegReadValue(root_key, "PrivatePolicy_MB", &list) == 1 && list.type == REG_MULTI_SZ) {
    const char* p = reinterpret_cast<const char*>(list.data.data());
    size_t pos = 0;
    // Walks the REG_MULTI_SZ strings and stops at the first empty one, which is the list
    // terminator. strnlen is bounded by the bytes left, so a last string without a NUL is still
    // taken whole.
    while (pos < list.size) {
      const size_t len = ::strnlen(p + pos, list.size - pos);
      if (len == 0) break;
      names.emplace_back(p + pos, len);
      pos += len + 1;
    }
  }
  for (const std::string& name : names) {
    // Checked once per name, so -1 can be returned before any policy value has been read.
    if (!WebHostInstalled()) return -1;
    const size_t us = name.rfind('_');
    // The registry key is the part after the last underscore, so "Site_5" is looked up under
    // root_key\5; "Global" and names without an underscore are used whole.
    const std::string key =
        (name == "Global" || us == std::string::npos) ? name : name.substr(us + 1);
    uint32_t protect = 0;
    if (RegReadDword(std::string(root_key) + "\\" + key, "IISCfgProtect", &protect) == 1 &&
        protect != 0) {
      // The first policy with a nonzero IISCfgProtect wins, and its full name, not the suffix,
      // goes into the message and `*policy`.
      DebugOutput(ConfigProtectionMessage(name).c_str());
      if (policy != nullptr) *policy = name;
      return 2;
    }
  }
  return 1;
}

int ProtectKeyAcl(std::string_view path_in, bool walk_start) {
  const std::string path = MbCanonicalPath(path_in);
  MbRecord rec;
  int got = MbGetData(path, kMdNbProtected, &rec);
  if (got == 0) return ReportError(4505, kReportDebug, nullptr, path.c_str());
  // An already marked key is left alone. A second protect would otherwise save the reduced copy
  // over the saved original.
  if (got == 1) return 1;
  MbRecord own;
  got = MbGetData(path, kMdAdminAcl, &own);
  if (got == 0) return ReportError(4506, kReportDebug, nullptr, path.c_str());
  if (got == 1) {
    // The original is saved before anything else and the reduced copy is written last, so the
    // original is never lost. A failure partway can still leave the saved copy or the mark
    // written.
    if (MbSetData(path, AclRecord(kMdNbSavedAdminAcl, own.data, kMdAttrSecure, kMdNbUserType)) ==
            0 ||
        MarkProtected(path) == 0 ||
        MbSetData(path, AclRecord(kMdAdminAcl, ReducedAcl(&own.data),
                                  kMdAttrInherit | kMdAttrSecure, 1)) == 0) {
      return ReportError(4507, kReportDebug, nullptr, path.c_str());
    }
    return 1;
  }
  // Inside a walk, a key without its own descriptor stays unchanged.
  if (!walk_start) return 1;
  MbRecord ancestor;
  bool found = false;
  // Only the nearest ancestor that has its own descriptor decides. If that ancestor is marked, the
  // key is left unmarked and unchanged.
  for (std::string up = ParentPath(path); !up.empty(); up = ParentPath(up)) {
    const int r = MbGetData(up, kMdAdminAcl, &ancestor);
    if (r == 0) return ReportError(4508, kReportDebug, nullptr, up.c_str());
    if (r == 1) {
      MbRecord mark;
      if (MbGetData(up, kMdNbProtected, &mark) == 1) return 1;
      found = true;
      break;
    }
  }
  // No saved copy is written here, so UnprotectKeyAcl later deletes this key's descriptor instead
  // of restoring one.
  if (MarkProtected(path) == 0 ||
      MbSetData(path, AclRecord(kMdAdminAcl, ReducedAcl(found ? &ancestor.data : nullptr),
                                kMdAttrInherit | kMdAttrSecure, 1)) == 0) {
    return ReportError(4509, kReportDebug, nullptr, path.c_str());
  }
  return 1;
}

int UnprotectKeyAcl(std::string_view path_in) {
  const std::string path = MbCanonicalPath(path_in);
  MbRecord mark;
  int got = MbGetData(path, kMdNbProtected, &mark);
  if (got == 0) return ReportError(4511, kReportDebug, nullptr, path.c_str());
  // Only the mark decides: an unmarked key is unchanged, even if it holds a saved descriptor.
  if (got == 2) return 1;
  MbRecord saved;
  got = MbGetData(path, kMdNbSavedAdminAcl, &saved);
  if (got == 0) return ReportError(4512, kReportDebug, nullptr, path.c_str());
  // With a saved copy, it is restored and then deleted. Without one, the descriptor came from an
  // ancestor copy and is simply deleted.
  if (got == 1) {
    if (MbSetData(path, AclRecord(kMdAdminAcl, saved.data, kMdAttrInherit | kMdAttrSecure, 1)) ==
            0 ||
        MbDeleteData(path, kMdNbSavedAdminAcl) == 0) {
      return ReportError(4513, kReportDebug, nullptr, path.c_str());
    }
  } else if (MbDeleteData(path, kMdAdminAcl) == 0) {
    return ReportError(4514, kReportDebug, nullptr, path.c_str());
  }
  // The mark is removed last, so after an earlier failure the key still reads as protected and a
  // later undo runs the whole sequence again.
  if (MbDeleteData(path, kMdNbProtected) == 0)
    return ReportError(4515, kReportDebug, nullptr, path.c_str());
  return 1;
}

int SetSubtreeProtection(std::string_view path_in, bool protect, std::string_view skip_children) {
  // Unlike ListSites and FindSite, a missing store here is reported as an error rather than
  // returned as -1.
  if (!WebHostInstalled()) return ReportError(4516, kReportDebug, nullptr, "metabase");
  const std::string path = MbCanonicalPath(path_in);
  const int exists = MbKeyExists(path);
  if (exists == 2) return 2;
  if (exists != 1) return ReportError(4517, kReportDebug, nullptr, path.c_str());
  return Walk(path, protect, true, skip_children);
}

}  // namespace nb
