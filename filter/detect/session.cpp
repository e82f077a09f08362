#include "filter/detect/session.h"

#include <algorithm>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::HasAt;
using text::HexValue;
using text::IsDigit;
using text::Lower;

constexpr std::string_view kWhyCrossSite =
    "a session identifier planted through a link from another site: the application adopts the "
    "attacker's session for the victim";
constexpr std::string_view kWhyInUrl = "a session identifier in the URL, where it is planted or leaks";

// Names of the session cookies of common platforms, lowercase. `prefix`:
// classic ASP appends eight letters (ASPSESSIONIDQSCTRDTA). `level`: the
// lowest sensitivity that reads it; names an application may well use for
// a parameter of its own (a "sid" of a survey, a conference "session")
// are read at 3 only.
struct SessionName {
  std::string_view name;
  bool prefix;
  int level;
};
constexpr SessionName kNames[] = {
    {"phpsessid", false, 1},       {"jsessionid", false, 1},  {"aspsessionid", true, 1},
    {"asp.net_sessionid", false, 1}, {"cftoken", false, 1},   {"connect.sid", false, 1},
    {"laravel_session", false, 1}, {"ci_session", false, 1},  {"play_session", false, 1},
    {"rack.session", false, 1},    {"sessionid", false, 3},   {"session_id", false, 3},
    {"sessid", false, 3},          {"sess_id", false, 3},     {"sid", false, 3},
    {"session", false, 3},         {"cfid", false, 3},
};
constexpr size_t kNameMax = 24;     // longer names (decoded) are no session cookie's
constexpr size_t kFragmentValue = 64;  // bytes of the value shown with the name

// The name `raw` percent-decoded ('+' a blank in a query) into `out`;
// empty when it is longer than any session name.
std::string_view DecodeName(std::string_view raw, bool plus, char (&out)[kNameMax]) {
  size_t n = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (n == kNameMax) return {};
    char c = raw[i];
    if (c == '%' && HexValue(At(raw, i + 1)) >= 0 && HexValue(At(raw, i + 2)) >= 0) {
      c = static_cast<char>(HexValue(At(raw, i + 1)) * 16 + HexValue(At(raw, i + 2)));
      i += 2;
    } else if (c == '+' && plus) {
      c = ' ';
    }
    out[n++] = c;
  }
  return std::string_view(out, n);
}

// Whether decoded `name` is a session cookie's name read at `level`.
bool SessionNamed(std::string_view name, int level) {
  for (const SessionName& s : kNames) {
    if (s.level > level) continue;
    if (s.prefix ? HasAt(name, 0, s.name) : (name.size() == s.name.size() && HasAt(name, 0, s.name))) return true;
  }
  return false;
}

// The first "name=value" of `list` (separated by `sep`) whose name is a
// session cookie's and whose value is not empty; its span in `list`.
bool FindPair(std::string_view list, char sep, bool plus, int level, size_t* begin, size_t* end, size_t* name_end) {
  for (size_t at = 0; at <= list.size();) {
    size_t stop = list.find(sep, at);
    if (stop == std::string_view::npos) stop = list.size();
    const std::string_view pair = list.substr(at, stop - at);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      char buf[kNameMax];
      const std::string_view name = DecodeName(pair.substr(0, eq), plus, buf);
      if (!name.empty() && SessionNamed(name, level)) {
        *begin = at;
        *name_end = at + eq;
        *end = std::min(stop, at + eq + 1 + kFragmentValue);
        return true;
      }
    }
    at = stop + 1;
  }
  return false;
}

// The host name of an authority ("user@host:port", "[::1]:8080"), without
// user, port and a trailing dot.
std::string_view HostOf(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  authority = authority.substr(0, authority.find(':'));
  if (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  return authority;
}

bool IsAddress(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  for (char c : host) {
    if (!IsDigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

// Second-level labels under which a country's registry hands out names
// (example.co.uk, example.com.au): the site is then three labels.
bool SecondLevel(std::string_view label) {
  for (std::string_view l : {"co", "com", "net", "org", "gov", "edu", "ac", "ne", "or", "go", "mil", "gob"}) {
    if (label.size() == l.size() && HasAt(label, 0, l)) return true;
  }
  return false;
}

// The site of a host name: its last two labels, or three under a
// country's second-level domain; an address whole.
std::string_view SiteOf(std::string_view host) {
  if (IsAddress(host)) return host;
  size_t labels = 2;
  const size_t last = host.rfind('.');
  if (last != std::string_view::npos && host.size() - last - 1 == 2) {
    const size_t before = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
    const size_t from = before == std::string_view::npos ? 0 : before + 1;
    if (SecondLevel(host.substr(from, last - from))) labels = 3;
  }
  size_t cut = host.size();
  for (size_t k = 0; k < labels; ++k) {
    if (cut == 0) return host;
    const size_t dot = host.rfind('.', cut - 1);
    if (dot == std::string_view::npos) return host;
    cut = dot;
  }
  return host.substr(cut + 1);
}

}  // namespace

bool CrossSiteReferer(std::string_view host, std::string_view referer) {
  const std::string_view own = HostOf(text::TrimBlanks(host));
  referer = text::TrimBlanks(referer);
  const size_t scheme = referer.find("://");
  if (own.empty() || scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view authority = referer.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::string_view other = HostOf(authority);
  if (other.empty()) return false;
  return !text::EqualsFold(SiteOf(own), SiteOf(other));
}

SessionResult DetectSessionFixation(const SessionRequest& r, int level) {
  SessionResult out;
  if (r.query.empty() && r.path.find(';') == std::string_view::npos) return out;
  const bool cross = CrossSiteReferer(r.host, r.referer);
  if (!cross && level < 3) return out;
  const std::string_view rule = cross ? "cross-site-session-id" : "session-id-in-url";
  const std::string_view why = cross ? kWhyCrossSite : kWhyInUrl;
  size_t begin = 0;
  size_t end = 0;
  size_t name_end = 0;
  // Path parameters after a ';' in any segment, as servlet containers
  // read ";jsessionid=": each ';' starts a pair, '/' ends one.
  for (size_t semi = r.path.find(';'); semi != std::string_view::npos; semi = r.path.find(';', semi + 1)) {
    std::string_view rest = r.path.substr(semi + 1);
    rest = rest.substr(0, rest.find_first_of(";/"));
    if (FindPair(rest, ';', false, level, &begin, &end, &name_end)) {
      out.hit = text::Hit(rule, why, semi + 1 + begin, semi + 1 + end);
      out.in_path = true;
      out.name = r.path.substr(semi + 1 + begin, name_end - begin);
      return out;
    }
  }
  if (FindPair(r.query, '&', true, level, &begin, &end, &name_end)) {
    out.hit = text::Hit(rule, why, begin, end);
    out.name = r.query.substr(begin, name_end - begin);
  }
  return out;
}

}  // namespace nb::detect
