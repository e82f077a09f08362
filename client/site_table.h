// The site table of request 2012 (slot 17, kind -3) as the site list shows
// it, and the scope name of a site's private policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nb::netmod {
class MgmtClient;
}

namespace nb::client {

// Policy modes of a site.
inline constexpr int32_t kSiteModeUnknown = 0;
inline constexpr int32_t kSiteModePublic = 1;
inline constexpr int32_t kSiteModePrivate = 2;

struct SiteRow {
  std::string id, state, policy, https, description, binding, root;
  int32_t mode = kSiteModeUnknown;
  // Description "_" id: the policy scope of the site's private policy and
  // the text of its tree node.
  std::string ScopeName() const { return description + "_" + id; }
};

// Reads a table block of `size` bytes (12-byte header, then entries of 1428
// bytes). 1 with the rows, 0 when the block is short or its count does not
// fit the size.
int ParseSiteTable(const void* block, size_t size, std::vector<SiteRow>* rows);

// Request 2012 on a logged-in connection: the service's result (below 1:
// refused, -1 no web server) with `*rows` filled, or -2 when a positive
// answer came without a table that parses.
int ReadSiteTable(netmod::MgmtClient& client, std::vector<SiteRow>* rows);

}  // namespace nb::client
