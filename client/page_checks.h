// Checks of list rows that the policy table's limits do not cover: what an
// entry must look like for the filter to use it (a status code, a bandwidth
// figure, an address or address prefix, a file type). Each returns "" when
// the row is usable, else the text that says why not; AddRowCheck puts one
// in front of a page's list panel, before the framework's own checks.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace nb::client {

class PolicyForm;

// A response status code: three digits, 100-599.
QString StatusCodeRefusal(const QString& entry);
// An entry of an IP list: a dotted IPv4 address, or the leading text of one
// (digits and dots) followed by "*".
QString IpEntryRefusal(const QString& entry);
// A file type of a suffix list: no dot, "|", "," or blank.
QString SuffixRefusal(const QString& entry);
// The reverse proxy's back-end: an IPv4 or IPv6 address, or a host name the
// filter can look up (letters, digits, '-' and '.'; a name of digits and
// dots only must be a whole IPv4 address).
QString BackendAddressRefusal(const QString& text);
// A bandwidth figure in KB/s that the filter keeps as a 32-bit byte count,
// at least its 4096-byte floor.
QString BandwidthRefusal(const QString& kbps);
inline constexpr uint32_t kMinBandwidthKb = 4;
inline constexpr uint32_t kMaxBandwidthKb = 0xFFFFFFFFu / 1024;

// Makes the list panel of (code, word) refuse a new or changed row for which
// `why` says something (shown as a warning); the panel's earlier checks run
// after it.
void AddRowCheck(PolicyForm* form, uint32_t code, int word, std::function<QString(const QStringList& row)> why);

}  // namespace nb::client
