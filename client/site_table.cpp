/*
 * Decodes the site table block that request 2012 returns in slot 17. The block starts with a
 * 32-bit entry count in the header, followed by that many fixed-size entries. Each entry holds a
 * SiteRecord followed by a mode value. ReadSiteTable fetches the block and passes it to
 * ParseSiteTable, which turns each entry into a SiteRow.
 */
#include "client/site_table.h"

#include <cstring>

#include "common/metabase_sites.h"
#include "netmodule/mgmt_client.h"
#include "netmodule/service_request.h"

namespace nb::client {

using netmod::kTableEntryBytes;
using netmod::kTableHeaderBytes;
using netmod::kTableMaxEntries;
using netmod::kSlotKindTable;
using netmod::kWordSlot17;

namespace {

// Reads at most N bytes and stops at the first NUL, so a field that fills its whole array still
// yields N characters.
template <size_t N>
std::string Field(const char (&f)[N]) {
  return std::string(f, ::strnlen(f, N));
}

}  // namespace

int ParseSiteTable(const void* block, size_t size, std::vector<SiteRow>* rows) {
  rows->clear();
  if (block == nullptr || size < kTableHeaderBytes) return 0;
  const auto* bytes = static_cast<const uint8_t*>(block);
  uint32_t count = 0;
  std::memcpy(&count, bytes, sizeof count);
  // Checking count against the maximum first keeps the size product bounded. For example, a count
  // of 3 needs the header plus 3 entry sizes.
  if (count > kTableMaxEntries || size < kTableHeaderBytes + static_cast<size_t>(count) * kTableEntryBytes) {
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + kTableHeaderBytes + static_cast<size_t>(i) * kTableEntryBytes;
    SiteRecord rec;
    std::memcpy(&rec, entry, sizeof rec);
    SiteRow row;
    row.id = Field(rec.id);
    row.state = Field(rec.state);
    row.policy = Field(rec.ktfs_status);
    row.https = Field(rec.secure_binding);
    row.description = Field(rec.description);
    row.binding = Field(rec.binding);
    row.root = Field(rec.root_path);
    // The mode is stored right after the SiteRecord inside the same entry.
    std::memcpy(&row.mode, entry + sizeof(SiteRecord), sizeof row.mode);
    rows->push_back(std::move(row));
  }
  return 1;
}

int ReadSiteTable(netmod::MgmtClient& client, std::vector<SiteRow>* rows) {
  rows->clear();
  netmod::ServiceRequest r(2012);
  r.SetKind(kWordSlot17, kSlotKindTable);
  const int result = client.Call(&r);
  // Failures from Call are passed through unchanged. A missing or malformed block gives -2.
  if (result < 1) return result;
  const void* block = r.Block(kWordSlot17);
  if (block == nullptr) return -2;
  uint32_t n = 0;
  std::memcpy(&n, block, sizeof n);
  if (n > kTableMaxEntries) return -2;
  return ParseSiteTable(block, kTableHeaderBytes + static_cast<size_t>(n) * kTableEntryBytes, rows) == 1 ? result : -2;
}

}  // namespace nb::client
