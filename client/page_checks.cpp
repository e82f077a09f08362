/*
 * Implements the header's row checks with plain character scans, each returning an empty QString
 * when the entry is accepted and a translated message from Tr or TrFormat otherwise. IPv4 parsing
 * goes to ParseIpv4 and IPv6 to inet_pton. AddRowCheck chains a check in front of a list panel's
 * existing check closure.
 */
#include "client/page_checks.h"

#include <arpa/inet.h>

#include "client/login_rules.h"
#include "client/policy_form.h"
#include "client/ui_texts.h"

namespace nb::client {

namespace {

constexpr uint32_t kTextBadStatus = 10122;     // "%s" is not a status code
constexpr uint32_t kTextBadBandwidth = 10129;  // a whole number of KB/s from %d to %d
constexpr uint32_t kTextBadIp = 10130;         // "%s" is neither an address nor a prefix
constexpr uint32_t kTextBadSuffix = 10131;     // no dot, "|", "," or blank
constexpr uint32_t kTextBadBackend = 10142;    // "%s" is no address or host name

// Accepts only a non-empty run of ASCII digits, so an empty entry never counts as a number.
bool AllDigits(const QString& s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

}  // namespace

QString StatusCodeRefusal(const QString& entry) {
  // Example: "404" passes; "99" fails the size test, "600" the range, and "4a4" AllDigits.
  if (entry.size() == 3 && AllDigits(entry) && entry.toInt() >= 100 && entry.toInt() <= 599) return {};
  return TrFormat(kTextBadStatus, {entry});
}

QString IpEntryRefusal(const QString& entry) {
  const std::string text = entry.toStdString();
  if (ParseIpv4(text)) return {};
  // A prefix: the address's leading text, then "*" (for example "192.168.6.*").
  if (entry.size() >= 2 && entry.endsWith(QLatin1Char('*'))) {
    const QString lead = entry.left(entry.size() - 1);
    bool ok = lead.front() != QLatin1Char('.') && !lead.contains(QStringLiteral(".."));
    int dots = 0;
    for (QChar c : lead) {
      if (c == QLatin1Char('.')) {
        ++dots;
      } else if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
        ok = false;
      }
    }
    if (ok && dots <= 3) return {};
  }
  return TrFormat(kTextBadIp, {entry});
}

QString BackendAddressRefusal(const QString& text) {
  const std::string s = text.toStdString();
  in6_addr v6{};
  if (ParseIpv4(s) || inet_pton(AF_INET6, s.c_str(), &v6) == 1) return {};
  bool name = !s.empty() && s.size() <= 253 && s.front() != '.' && s.front() != '-';
  bool letter = false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      name = name && label > 0;
      label = 0;
      continue;
    }
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    letter = letter || alpha;
    // Because && short-circuits, ++label runs only while the name is still valid. A dot after an
    // empty label, as in "a..b", clears name at the next dot.
    name = name && (alpha || (c >= '0' && c <= '9') || c == '-') && ++label <= 63;
  }
  // "10.0.0.300" is no name: without a letter it had to be an address.
  if (name && letter) return {};
  return TrFormat(kTextBadBackend, {text});
}

QString SuffixRefusal(const QString& entry) {
  for (QChar c : entry) {
    if (c == QLatin1Char('.') || c == QLatin1Char('|') || c == QLatin1Char(',') || c.isSpace()) {
      return Tr(kTextBadSuffix);
    }
  }
  return {};
}

QString BandwidthRefusal(const QString& kbps) {
  bool ok = AllDigits(kbps);
  // AllDigits keeps signs and blanks out, and toULongLong still reports overflow; the accepted
  // range is 4 to 4194303, since 0xFFFFFFFF / 1024 truncates.
  const qulonglong n = ok ? kbps.toULongLong(&ok) : 0;
  if (ok && n >= kMinBandwidthKb && n <= kMaxBandwidthKb) return {};
  return TrFormat(kTextBadBandwidth, {QString::number(kMinBandwidthKb), QString::number(kMaxBandwidthKb)});
}

void AddRowCheck(PolicyForm* form, uint32_t code, int word, std::function<QString(const QStringList& row)> why) {
  auto* panel = qobject_cast<ListEditPanel*>(form->Control(code, word));
  if (panel == nullptr) return;
  auto earlier = panel->check;
  // The new closure captures the previous check, so repeated calls stack with the newest running
  // first. A refusal shows a warning and skips the earlier checks.
  panel->check = [panel, earlier, why](const QStringList& row, bool adding) {
    if (const QString refusal = why(row); !refusal.isEmpty()) {
      Warn(panel, refusal);
      return false;
    }
    return !earlier || earlier(row, adding);
  };
}

}  // namespace nb::client
