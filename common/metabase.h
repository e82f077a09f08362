// The metabase store: the web host's configuration tree, kept as a second
// SQLite database under the machine root (MetabaseDbPath()). Keys are paths in
// the IIS 6 form ("/LM/W3SVC/1", "/LM/W3SVC/1/ROOT/", "/LM/W3SVC/Filters/x");
// a trailing slash, doubled slashes and ASCII case do not matter. Each key holds
// properties numbered by metadata identifier, each with a data type, attributes
// and a user type. Every routine opens the database for one operation; failures
// are reported through ReportError (debug channel) and give 0; nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

// Data types of a property, numbered as the metabase numbers them.
enum MbType : uint32_t {
  kMbDword = 1,
  kMbString = 2,
  kMbBinary = 3,
  kMbExpandSz = 4,
  kMbMultiSz = 5,
};

// Metadata identifiers the system uses.
inline constexpr uint32_t kMdKeyType = 1002;
inline constexpr uint32_t kMdServerComment = 1015;   // string: site description
inline constexpr uint32_t kMdServerState = 1016;     // DWORD: 2 running, 4 stopped
inline constexpr uint32_t kMdServerBindings = 1023;  // multi-string "ip:port:host"
inline constexpr uint32_t kMdSecureBindings = 2021;  // multi-string "ip:port:host"
inline constexpr uint32_t kMdFilterLoadOrder = 2040; // string, comma-separated names
inline constexpr uint32_t kMdFilterImagePath = 2041; // string: module path
inline constexpr uint32_t kMdFilterState = 2042;     // DWORD: 1 loaded, 4 unloaded
inline constexpr uint32_t kMdWebSvcExtRestrictionList = 2168;  // multi-string
inline constexpr uint32_t kMdVrPath = 3001;          // string: physical root path
inline constexpr uint32_t kMdScriptMaps = 6014;      // multi-string "ext,path,flags,verbs"
inline constexpr uint32_t kMdAdminAcl = 6027;        // binary
// Identifiers of our own (above the range the metabase reserves for itself).
inline constexpr uint32_t kMdNbTlsCertFile = 66001;  // string: PEM certificate chain path
inline constexpr uint32_t kMdNbTlsKeyFile = 66002;   // string: PEM private key path
inline constexpr uint32_t kMdNbAccessLog = 66003;    // DWORD: 0 = access log off (default on)
inline constexpr uint32_t kMdNbDefaultDocs = 66004;  // string: comma-separated default documents

inline constexpr std::string_view kMbW3svc = "/LM/W3SVC";

// Site states.
inline constexpr uint32_t kMbStateRunning = 2;
inline constexpr uint32_t kMbStateStopped = 4;

// One property as stored.
struct MbRecord {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint32_t user_type = 1;  // 1 = server
  uint32_t type = kMbString;
  std::vector<uint8_t> data;  // strings with their terminating zero(s)
};

// Canonical form of a key path: leading '/', no trailing or doubled '/'.
std::string MbCanonicalPath(std::string_view path);

// 1 = the key exists, 2 = it does not, 0 = error.
int MbKeyExists(std::string_view path);
// Creates a key with any missing parents. 1 or 0.
int MbCreateKey(std::string_view path);
// Deletes a key, its sub-keys and their properties. 1 = deleted, 2 = missing, 0 = error.
int MbDeleteKey(std::string_view path);
// Names (last component, stored case) of the direct sub-keys, in creation order. 1 or 0.
int MbChildKeys(std::string_view path, std::vector<std::string>* names);

// Writes a property; the key must exist. 1 or 0.
int MbSetData(std::string_view path, const MbRecord& rec);
// Reads a property: 1 = read, 2 = the key or the property is missing, 0 = error.
int MbGetData(std::string_view path, uint32_t id, MbRecord* out);
// 1 = deleted, 2 = missing, 0 = error.
int MbDeleteData(std::string_view path, uint32_t id);

// Typed helpers. Setters: 1 or 0. Getters: 1 = read, 2 = missing or of another
// type, 0 = error.
int MbSetDword(std::string_view path, uint32_t id, uint32_t value);
int MbSetString(std::string_view path, uint32_t id, std::string_view value);
int MbSetMultiSz(std::string_view path, uint32_t id, std::span<const std::string> values);
int MbGetDword(std::string_view path, uint32_t id, uint32_t* value);
int MbGetString(std::string_view path, uint32_t id, std::string* value);
int MbGetMultiSz(std::string_view path, uint32_t id, std::vector<std::string>* values);

// Path helpers.
std::string MbSitePath(uint32_t site_id);      // "/LM/W3SVC/<n>"
std::string MbSiteRootPath(uint32_t site_id);  // "/LM/W3SVC/<n>/ROOT"

// The default installation: when /LM/W3SVC holds no site, creates site 1
// "Default Web Site" bound to ":80:", running, root "/var/www/html", and an
// empty service-wide script-map list.
// 1 = created or already present, 0 = error.
int MbEnsureDefaults();

// Ids of every site key (decimal names only), ascending. 1 or 0.
int MbListSiteIds(std::vector<uint32_t>* ids);

}  // namespace nb
