// The rules of the login and batch-login dialogs as plain functions: where a
// typed address text connects to, how a batch range expands, the remembered
// histories and the checks on OK. The dialogs call these; the tests call
// them without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::client {

// One server to log in to, as the address text names it.
struct LoginTarget {
  std::string address;  // what precedes the first ':' (or the whole piece)
  uint16_t port = 0;    // the number after it; 20011 without a ':'
  bool port_ok = true;  // false when the text after ':' is not a port number
};

// Splits an address text at ';' (empty pieces dropped) into targets.
// "10.0.0.5" is port 20011, "10.0.0.5:8080" port 8080; a piece whose text
// after the colon is not a number gets port 0, which no connect reaches.
std::vector<LoginTarget> ParseLoginTargets(std::string_view text);

// A dotted IPv4 address of four decimal numbers 0-255 (no name lookup).
bool ParseIpv4(std::string_view text, uint32_t* host_order = nullptr);

// One row of the batch-login list.
struct BatchRow {
  std::string address;
  std::string port;  // empty: the default port
  std::string remarks;
  bool operator==(const BatchRow&) const = default;
};

// Expands the batch dialog's address field: it must split at '.' into
// exactly four parts (else 0: the caller shows "Please enter valid IP").
// A last part "first-last" gives one address per number first..last (last
// above 255 counts as 255, first below 0 as 0; none when first > last);
// anything else is one address as typed. 1 with `*out` filled.
int ExpandBatchAddress(std::string_view text, std::vector<std::string>* out);

// The saved batch list: rows "address|port|remarks" each followed by a tab.
// Reading keeps at most the first three fields of a row.
std::vector<BatchRow> ParseBatchList(std::string_view saved);
std::string FormatBatchList(const std::vector<BatchRow>& rows);
// The address text the selected rows give: "address[:port]" joined by ';'.
std::string BatchSelectionText(const std::vector<BatchRow>& selected);

// A login history: most recent first, entries separated by tabs.
std::vector<std::string> ParseHistory(std::string_view saved);
std::string FormatHistory(const std::vector<std::string>& entries);
// Puts `text` at the head of `entries` (an equal entry moves there). Empty
// texts and texts of 30 or more characters are used but never stored.
void RememberInHistory(std::vector<std::string>* entries, std::string_view text);
inline constexpr size_t kHistoryMaxChars = 30;

// Lengths the login dialog asks for.
inline constexpr size_t kMinAccountChars = 3;
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr size_t kMaxLoginFieldChars = 32;

// What OK in the login dialog finds. `message` is the text id to show (0 =
// none); `focus` says which field gets the focus after it; `warn_default`
// asks for the default-password warning first (the login goes on after it).
struct LoginCheck {
  uint32_t message = 0;
  uint32_t arg = 0;      // the number the message is formatted with
  enum Focus { kNone, kAccount, kPassword } focus = kNone;
  bool warn_default = false;
  bool ok() const { return message == 0; }
};
// Lengths are counted in characters (UTF-8 code points).
LoginCheck CheckLogin(std::string_view address, std::string_view account, std::string_view password);

size_t Utf8Length(std::string_view s);

}  // namespace nb::client
