/*
 * The login and batch-login rules are implemented here as plain string functions, used by the
 * dialogs and the main window. Split underlies every parser: it cuts at one separator and keeps
 * empty pieces, which each caller then drops or rejects. LeadingInt reads numbers leniently for
 * ports and batch ranges, while ParseIpv4 converts strictly with std::from_chars. Histories and
 * the batch list are tab-joined strings, and every length rule counts UTF-8 code points through
 * Utf8Length.
 */
#include "client/login_rules.h"

#include <algorithm>
#include <charconv>

#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"

namespace nb::client {

using netmod::kDefaultMgmtPort;
using netmod::kFactoryAdminPassword;

namespace {

// Split always returns at least one piece. An empty text gives one empty piece, and a;;b gives a,
// an empty piece and b.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    // When no separator is left, substr with npos takes the rest of the text.
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A C-style decimal conversion: leading blanks, an optional sign, digits;
// the rest ignored. `*any` says whether a digit was read.
long LeadingInt(std::string_view s, bool* any) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long v = 0;
  *any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    *any = true;
    // Digits stop adding once the value reaches 100000000, so a long run cannot overflow. For
    // example, 123456789012 reads as 123456789, still far above any port.
    if (v < 100000000) v = v * 10 + (s[i] - '0');
  }
  // A sign with no digits returns 0, with *any set to false.
  return neg ? -v : v;
}

}  // namespace

// Every byte that is not a continuation byte (10xxxxxx) is counted, so é, stored in two bytes,
// counts as one.
size_t Utf8Length(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<LoginTarget> ParseLoginTargets(std::string_view text) {
  std::vector<LoginTarget> out;
  for (std::string_view piece : Split(text, ';')) {
    if (piece.empty()) continue;
    LoginTarget t;
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      t.address = std::string(piece);
      t.port = kDefaultMgmtPort;
    } else {
      t.address = std::string(piece.substr(0, colon));
      bool any = false;
      const long p = LeadingInt(piece.substr(colon + 1), &any);
      // host: and host:x read no digit and fail; 0, -5 and 70000 fail by range. A failed port
      // becomes 0 with port_ok set to false.
      t.port_ok = any && p > 0 && p <= 65535;
      t.port = t.port_ok ? static_cast<uint16_t>(p) : 0;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool ParseIpv4(std::string_view text, uint32_t* host_order) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  uint32_t v = 0;
  for (std::string_view p : parts) {
    unsigned n = 0;
    // A part longer than three characters is refused before conversion, so 0001 fails while 001
    // reads as 1.
    if (p.empty() || p.size() > 3) return false;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // For an unsigned type from_chars accepts no sign, so +1 and -1 are refused, as are trailing
    // characters.
    if (ec != std::errc() || ptr != p.data() + p.size() || n > 255) return false;
    v = v << 8 | n;
  }
  if (host_order != nullptr) *host_order = v;
  return true;
}

int ExpandBatchAddress(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return 0;
  const std::string_view last = parts[3];
  // The search starts at index 1, so a leading minus in the last part is read as a sign and not as
  // the range dash.
  const size_t dash = last.find('-', 1);
  if (dash == std::string_view::npos) {
    out->emplace_back(text);
    return 1;
  }
  bool any_first = false, any_last = false;
  long first = LeadingInt(last.substr(0, dash), &any_first);
  long end = LeadingInt(last.substr(dash + 1), &any_last);
  if (!any_first || !any_last) {
    out->emplace_back(text);
    return 1;
  }
  first = std::max(first, 0L);
  end = std::min(end, 255L);
  const std::string prefix =
      std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + ".";
  for (long n = first; n <= end; ++n) out->push_back(prefix + std::to_string(n));
  return 1;
}

std::vector<BatchRow> ParseBatchList(std::string_view saved) {
  std::vector<BatchRow> rows;
  for (std::string_view line : Split(saved, '\t')) {
    // The tab that FormatBatchList writes after the last row leaves an empty final piece, which is
    // skipped here.
    if (line.empty()) continue;
    const auto fields = Split(line, '|');
    BatchRow r;
    // fields[0] always exists because Split never returns an empty vector.
    r.address = std::string(fields[0]);
    if (fields.size() > 1) r.port = std::string(fields[1]);
    if (fields.size() > 2) r.remarks = std::string(fields[2]);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string FormatBatchList(const std::vector<BatchRow>& rows) {
  std::string out;
  // Each row, the last one included, is followed by a tab.
  for (const BatchRow& r : rows) out += r.address + "|" + r.port + "|" + r.remarks + "\t";
  return out;
}

std::string BatchSelectionText(const std::vector<BatchRow>& selected) {
  std::string out;
  for (const BatchRow& r : selected) {
    if (!out.empty()) out += ";";
    out += r.address;
    // An empty port adds no colon, so ParseLoginTargets later gives that address the default port.
    if (!r.port.empty()) out += ":" + r.port;
  }
  return out;
}

std::vector<std::string> ParseHistory(std::string_view saved) {
  std::vector<std::string> out;
  for (std::string_view e : Split(saved, '\t')) {
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

std::string FormatHistory(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\t";
    out += entries[i];
  }
  return out;
}

void RememberInHistory(std::vector<std::string>* entries, std::string_view text) {
  // The limit is counted in characters. A 30-character address is still used for the login but is
  // not remembered.
  if (text.empty() || Utf8Length(text) >= kHistoryMaxChars) return;
  // Tabs separate the entries: a text holding one cannot be stored whole.
  if (text.find('\t') != std::string_view::npos) return;
  // Every equal entry is removed first, so each text appears once and its latest use moves it to
  // the front.
  entries->erase(std::remove(entries->begin(), entries->end(), text), entries->end());
  entries->insert(entries->begin(), std::string(text));
}

LoginCheck CheckLogin(std::string_view address, std::string_view account, std::string_view password) {
  LoginCheck c;
  // An empty field returns message 24006 with no focus and skips the default-password check.
  if (address.empty() || account.empty() || password.empty()) {
    c.message = 24006;
    return c;
  }
  c.warn_default = password == kFactoryAdminPassword;
  // The account is checked before the password, so at most one length message is reported.
  if (Utf8Length(account) < kMinAccountChars) {
    c.message = 24015;
    c.arg = kMinAccountChars;
    c.focus = LoginCheck::kAccount;
  } else if (Utf8Length(password) < kMinPasswordChars) {
    c.message = 24016;
    c.arg = kMinPasswordChars;
    c.focus = LoginCheck::kPassword;
  }
  return c;
}

}  // namespace nb::client
