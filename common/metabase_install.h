// Registering a request filter with the web host through the metabase store:
// the filter and its load order, the wildcard script map with the web service
// extension list, and the comma-list edits the load order needs. Setup,
// Uninstall and nbsite share these routines, so the load order looks the same
// whoever wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// The product's title as the web service extension list and the script maps
// carry it.
inline constexpr char kWebSvcExtTitle[] = "Nimbrel Web Application Firewall V1.4";
// The request filter's name in the load order.
inline constexpr char kKtfsFilterName[] = "Nimbrel_KTFS";

// 1 when the web host is installed (its metabase store exists), -1 when not.
// The routines below need no session: every call opens the store for one
// operation. Callers check this first, as they would open the metabase.
int MetabaseInstalled();

// ---- comma lists (load orders): entries compared without regard to ASCII
// case. An entry is the text before a comma; a list that does not end in a
// comma has one more entry after its last comma.

// 1-based position of the first entry equal to `name`, 0 when absent. An
// empty name is never found.
int CommaListPosition(std::string_view list, std::string_view name);

// Every entry equal to `name` loses its characters; the commas stay, so an
// empty entry remains in its place ("A,N,B," gives "A,,B,").
std::string CommaListRemove(std::string_view list, std::string_view name);

// Inserts `name` as the `position`-th entry (1-based); 0 or a position past
// the end appends it. Every entry of the result is followed by a comma:
// appending N to "A,B" gives "A,B,N,", to "" gives "N,".
std::string CommaListInsert(std::string_view list, std::string_view name, uint32_t position);

// ---- filters

// Installs the filter `name` with the module `module_path` (root-relative)
// for the site `site_id` (null: the service-wide filters) at `position` of
// the load order (0 = the end). The site key must exist. Installing again
// moves the name: its old entry is left empty. 1 or 0 (reported).
int InstallFilter(const char* site_id, std::string_view name, std::string_view module_path,
                  uint32_t position);

// Removes the filter `name` of the site (null: service-wide). A missing site,
// Filters key or load order, or a name not in the load order, succeeds with
// nothing done. The load order is written back whenever anything (commas
// included) is left of it, deleted when it becomes empty; then the filter key
// goes. 1 or 0 (reported).
int RemoveFilter(const char* site_id, std::string_view name);

// Adds (or removes) the wildcard script map "<extension>,<module>,<flags>,<verbs>"
// of the site's ROOT (null: the service-wide /LM/W3SVC), which must exist,
// and the entry "1,<module>,1,<description>,<description>" of the web service
// extension list (2168) of /LM/W3SVC. Every entry that contains the module
// path is removed first, so adding twice leaves one entry. A key without
// script maps counts as done. With `all_sites`, the script maps of every
// site's ROOT and its direct child keys (or, with a site given, that site's
// ROOT and its children) get the same treatment, so a site with maps of its
// own runs the module too. 1 or 0 (reported).
int SetWildcardExtension(const char* site_id, bool add, std::string_view description,
                         std::string_view extension, std::string_view module_path, uint32_t flags,
                         std::string_view verbs, bool all_sites);

}  // namespace nb
