/*
 * Registers a request filter and a wildcard script map in the metabase store, using only the
 * store's routines, so each edit opens the store anew. InstallFilter makes <scope>/Filters/<name>
 * and rewrites the comma-separated load order with CommaListRemove and then CommaListInsert;
 * RemoveFilter undoes both. SetWildcardExtension edits multi-string lists through EditList, which
 * drops every entry containing the module path before adding one, so a repeated add leaves a
 * single entry.
 */
#include "common/metabase_install.h"

#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/metabase.h"

namespace nb {

namespace {

// The entries of a comma list: the text before each comma, plus the text
// after the last comma when the list does not end in one.
std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // A trailing comma ends the loop with start at the size. So "A,B," and "A,B" both give {A,B},
  // "A,,B" gives {A,"",B}, and "" gives no entries.
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(list.substr(start));
      break;
    }
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Lengths are compared first, so "ab" never matches "abc".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A site id is a decimal key name; anything else would address another key.
bool ValidSiteId(const char* id) {
  if (id == nullptr || *id == '\0') return false;
  size_t n = 0;
  for (const char* p = id; *p != '\0'; ++p, ++n) {
    // n counts the digits already seen, so up to ten digits are accepted.
    if (*p < '0' || *p > '9' || n >= 10) return false;
  }
  return true;
}

// "/LM/W3SVC/<id>" or "/LM/W3SVC" for the service-wide scope; empty for a bad id.
std::string ScopePath(const char* site_id) {
  if (site_id == nullptr) return std::string(kMbW3svc);
  if (!ValidSiteId(site_id)) return {};
  return std::string(kMbW3svc) + "/" + site_id;
}

// The multi-string `id` of `path` without every entry containing
// `module_path`, plus `entry` when adding. 1 = written, 2 = the key or the
// list is missing (nothing to do), 0 = error.
int EditList(const std::string& path, uint32_t id, std::string_view module_path, bool add,
             const std::string& entry, bool create_missing) {
  std::vector<std::string> list;
  const int got = MbGetMultiSz(path, id, &list);
  if (got == 0) return ReportError(4602, kReportDebug, nullptr, path.c_str());
  // With create_missing, a missing list on an existing key starts empty so that an add writes it.
  // Otherwise a missing list stays missing and gives 2.
  if (got == 2) {
    if (!create_missing || MbKeyExists(path) != 1) return 2;
    list.clear();
  }
  std::vector<std::string> kept;
  for (std::string& e : list) {
    // This is a substring match: any entry that names the module path anywhere is dropped.
    if (e.find(module_path) == std::string::npos) kept.push_back(std::move(e));
  }
  if (add) kept.push_back(entry);
  if (got == 2 && kept.empty()) return 2;  // removing from a list that is not there
  if (MbSetMultiSz(path, id, kept) != 1) return ReportError(4603, kReportDebug, nullptr, path.c_str());
  return 1;
}

int EditScriptMaps(const std::string& path, std::string_view module_path, bool add,
                   const std::string& entry) {
  // Maps EditList's 2 to 1, so a key with no script maps counts as done; only an error gives 0.
  return EditList(path, kMdScriptMaps, module_path, add, entry, false) != 0;
}

// The site's ROOT and each of its direct child keys.
int WalkSiteRoot(const std::string& site_path, std::string_view module_path, bool add,
                 const std::string& entry) {
  const std::string root = site_path + "/ROOT";
  const int exists = MbKeyExists(root);
  if (exists == 0) return ReportError(4604, kReportDebug, nullptr, root.c_str());
  // A site without ROOT counts as done. Only ROOT's direct children are visited.
  if (exists == 2) return 1;
  if (EditScriptMaps(root, module_path, add, entry) == 0) return 0;
  std::vector<std::string> children;
  if (MbChildKeys(root, &children) != 1) return ReportError(4605, kReportDebug, nullptr, root.c_str());
  for (const std::string& child : children) {
    if (EditScriptMaps(root + "/" + child, module_path, add, entry) == 0) return 0;
  }
  return 1;
}

}  // namespace

int MetabaseInstalled() {
  struct stat st {};
  return ::stat(MetabaseDbPath().c_str(), &st) == 0 ? 1 : -1;
}

int CommaListPosition(std::string_view list, std::string_view name) {
  if (name.empty()) return 0;
  const std::vector<std::string_view> entries = Entries(list);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (SameName(entries[i], name)) return static_cast<int>(i + 1);
  }
  return 0;
}

// Running while start <= size visits the text after the last comma, even when it is empty. A
// matched entry is dropped but its comma is kept, so "N," gives "," and only "N" gives "".
std::string CommaListRemove(std::string_view list, std::string_view name) {
  std::string out;
  out.reserve(list.size());
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    const bool last = comma == std::string_view::npos;
    if (last) comma = list.size();
    const std::string_view entry = list.substr(start, comma - start);
    if (name.empty() || !SameName(entry, name)) out.append(entry);
    if (last) break;
    out.push_back(',');
    start = comma + 1;
  }
  return out;
}

std::string CommaListInsert(std::string_view list, std::string_view name, uint32_t position) {
  const std::vector<std::string_view> entries = Entries(list);
  // For "A,B", position 1 gives at=0 and "N,A,B,"; position 0 or 3 gives at=2 and "A,B,N,".
  const size_t at = (position == 0 || position > entries.size()) ? entries.size() : position - 1;
  std::string out;
  out.reserve(list.size() + name.size() + 2);
  for (size_t i = 0; i <= entries.size(); ++i) {
    if (i == at) out.append(name).push_back(',');
    if (i < entries.size()) out.append(entries[i]).push_back(',');
  }
  return out;
}

int InstallFilter(const char* site_id, std::string_view name, std::string_view module_path,
                  uint32_t position) {
  const std::string path = ScopePath(site_id);
  // A comma would split the load order entry, and a slash or backslash would name a key below
  // Filters.
  if (path.empty() || name.empty() || name.find_first_of(",/\\") != std::string_view::npos) {
    return ReportError(4606, kReportDebug, nullptr, std::string(name).c_str());
  }
  if (MbKeyExists(path) != 1) return ReportError(4607, kReportDebug, nullptr, path.c_str());
  const std::string filters = path + "/Filters";
  const std::string key = filters + "/" + std::string(name);
  if (MbCreateKey(key) != 1 || MbSetString(key, kMdFilterImagePath, module_path) != 1 ||
      MbSetString(key, kMdKeyType, "IIsFilter") != 1) {
    return ReportError(4608, kReportDebug, nullptr, key.c_str());
  }
  std::string order;
  const int got = MbGetString(filters, kMdFilterLoadOrder, &order);
  if (got == 0) return ReportError(4609, kReportDebug, nullptr, filters.c_str());
  // A missing load order is an empty one: the name alone, with its comma.
  const std::string updated =
      CommaListInsert(got == 1 ? CommaListRemove(order, name) : std::string(), name, position);
  // Reinstalling N with the order "A,N,B," and position 0 writes "A,,B,N,".
  if (MbSetString(filters, kMdFilterLoadOrder, updated) != 1 ||
      MbSetString(filters, kMdKeyType, "IIsFilters") != 1) {
    return ReportError(4610, kReportDebug, nullptr, filters.c_str());
  }
  return 1;
}

int RemoveFilter(const char* site_id, std::string_view name) {
  const std::string path = ScopePath(site_id);
  if (path.empty() || name.empty()) return ReportError(4611, kReportDebug, nullptr, std::string(name).c_str());
  const int exists = MbKeyExists(path);
  if (exists == 2) return 1;
  if (exists != 1) return ReportError(4612, kReportDebug, nullptr, path.c_str());
  const std::string filters = path + "/Filters";
  std::string order;
  const int got = MbGetString(filters, kMdFilterLoadOrder, &order);
  if (got == 0) return ReportError(4613, kReportDebug, nullptr, filters.c_str());
  // A name missing from the load order leaves its filter key in place.
  if (got == 2 || CommaListPosition(order, name) == 0) return 1;
  const std::string rest = CommaListRemove(order, name);
  // MbDeleteData's 2 (already gone) passes; only 0 fails.
  const int written = rest.empty() ? MbDeleteData(filters, kMdFilterLoadOrder)
                                   : MbSetString(filters, kMdFilterLoadOrder, rest);
  if (written == 0) return ReportError(4614, kReportDebug, nullptr, filters.c_str());
  if (MbDeleteKey(filters + "/" + std::string(name)) == 0) {
    return ReportError(4615, kReportDebug, nullptr, (filters + "/" + std::string(name)).c_str());
  }
  return 1;
}

int SetWildcardExtension(const char* site_id, bool add, std::string_view description,
                         std::string_view extension, std::string_view module_path, uint32_t flags,
                         std::string_view verbs, bool all_sites) {
  const std::string scope = ScopePath(site_id);
  if (scope.empty() || module_path.empty()) {
    return ReportError(4616, kReportDebug, nullptr, site_id != nullptr ? site_id : "");
  }
  const std::string target = site_id == nullptr ? scope : scope + "/ROOT";
  const int exists = MbKeyExists(target);
  if (exists != 1) return ReportError(4617, kReportDebug, nullptr, target.c_str());
  // Example: "*", "/opt/NBWSS3/m.so", 0 and "GET" give "*,/opt/NBWSS3/m.so,0,GET".
  const std::string map = std::string(extension) + "," + std::string(module_path) + "," +
                          std::to_string(flags) + "," + std::string(verbs);
  if (EditScriptMaps(target, module_path, add, map) == 0) return 0;
  const std::string ext = "1," + std::string(module_path) + ",1," + std::string(description) + "," +
                          std::string(description);
  // The extension list lives on /LM/W3SVC for every scope and, unlike the script maps, is created
  // when missing.
  if (EditList(std::string(kMbW3svc), kMdWebSvcExtRestrictionList, module_path, add, ext, true) == 0) {
    return 0;
  }
  if (!all_sites) return 1;
  // The walk edits the given site's ROOT a second time. Because matching entries are removed
  // before the add, this still leaves one entry.
  if (site_id != nullptr) return WalkSiteRoot(scope, module_path, add, map);
  std::vector<uint32_t> ids;
  if (MbListSiteIds(&ids) != 1) return ReportError(4618, kReportDebug, nullptr, "sites");
  for (uint32_t id : ids) {
    if (WalkSiteRoot(MbSitePath(id), module_path, add, map) == 0) return 0;
  }
  return 1;
}

}  // namespace nb
