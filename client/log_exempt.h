// "Exempt this" on the server: one entry added to a privilege list or one
// keyword removed from its list, through the request code that carries the
// list on the policy pages, then the policy reloaded. No Qt.
#pragma once

#include <string>

#include "client/log_lines.h"
#include "netmodule/mgmt_client.h"

namespace nb::client {

enum ExemptResult : int {
  kExemptApplied = 1,      // stored and the policy reloaded
  kExemptPresent = 2,      // the value is already covered: nothing written
  kExemptAbsent = 3,       // no such keyword in the list: nothing written
  kExemptFull = 4,         // the list has no room: nothing written
  kExemptTooLong = 5,      // the value is longer than an entry may be
  kExemptReadFailed = 6,   // the list could not be read
  kExemptWriteFailed = 7,  // the service refused the changed list
  kExemptReloadFailed = 8, // stored, but the reload did not put it in force
};

// Reads the whole request of `list` for the policy `scope`, changes the list
// (`value`: the URL, address or keyword), turns the list's switch on where
// it has one, writes the request back with every other value as read, and
// reloads the policy (3201).
ExemptResult ApplyExemption(netmod::MgmtClient& client, const std::string& scope, ExemptList list,
                            const std::string& value);

}  // namespace nb::client
